// The run driver: one run, the same for every program, told apart by the
// program's variant profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "budgets.h"
#include "file_names.h"
#include "output.h"
#include "profile.h"
#include "run_end.h"

namespace fairpack {

struct trace_sink;

// How a run may use the machine: its memory budgets, and the threads that
// evaluate tails and form lines (0: one per CPU the process may use).
struct run_settings {
  sharing_budgets budgets;  // caps on what the run sizes within its bound
  int workers = 0;
  // The CPUs the process was given where the affinity may not show them
  // (a Slurm task's count); 0: none said. Caps the workers of workers = 0.
  int task_cpus = 0;
  std::size_t memory_bytes = memory_bound_default;  // the bound of the whole process
  // The workers form the lines of a plain table whatever it is written to
  // (the tests take their pipelines so); else this thread forms them for a
  // regular file.
  bool workers_form_lines = false;
  // Whether the run's messages end on a terminal, when they go through
  // another stream first (a run among others at once): 0 or 1; -1: the
  // messages' own stream says.
  int messages_terminal = -1;
  // Leaves a cancellation by an earlier run in the process as it is: the
  // runs of a sweep at once start together, and one that fails cancels
  // them all.
  bool keeps_cancellation = false;
};

struct run_outcome {
  run_end end;
  std::int64_t choices;  // candidate lines read for the last admitted scenario
};

// The workers a run on settings may start: as many as asked, else one per
// CPU the process may use (default_workers).
int available_workers(const run_settings& settings);

// The memory a run of params takes beyond the process's base and its
// blocks of lines (which its workers take, a share each), as a run alone
// on settings would size it: its shared tables (prepared here, the states
// walked once), as much again for its group caches, and the tails its
// workers hand on. 0 when a stop came first.
std::size_t run_bytes_needed(const run_params& params, const variant_profile& profile,
                             const run_settings& settings);

// Walks the scenarios and appends one result line per admitted scenario.
// Failures are reported on messages as "<program>: <what went wrong>".
run_outcome run_scenarios(const run_params& params, const variant_profile& profile,
                          const file_names& names, trace_sink* trace, std::FILE* messages,
                          const run_settings& settings = {});

}  // namespace fairpack
