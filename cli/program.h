// A program's process, from its command line to its exit status.
#pragma once

namespace fairpack {

struct variant_profile;

// The whole program: parse, name the files, run, print the final line.
int run_program(int argc, char** argv, const variant_profile& profile);

// The CPUs a Slurm task was given (SLURM_CPUS_PER_TASK), which a cluster
// without CPU binding does not show in the affinity; 0 where none is said.
int slurm_task_cpus();

}  // namespace fairpack
