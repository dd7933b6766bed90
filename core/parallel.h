// Evaluating tails and forming result lines on worker threads. Workers take
// runs of consecutive demand pairs, evaluate their tails and form their
// lines in blocks of whole lines; one writer appends the finished blocks in
// walk order, straight from the workers' buffers. The bytes are the same
// whatever the number of workers, and a stop cuts between blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "function_ref.h"
#include "tail_sharing.h"

namespace fairpack {

struct run_params;
struct variant_profile;

// Workers for a run on this machine: one per CPU the process may use, with
// a cap that keeps the run's memory within its budget; 1 on one CPU.
int default_workers();
constexpr int workers_max = 16;

// Bytes of one block of lines, and blocks each worker may have formed
// ahead of the writer. Large blocks let the writer keep up with writing
// the bytes; with the cap on workers they take at most 24 MiB. A short run
// takes smaller blocks, some blocks_per_run of them over the whole run at
// the least, so that the writer starts early and the workers reuse pages
// they have touched.
constexpr std::size_t block_bytes = 512 * 1024;
constexpr std::size_t block_bytes_min = 64 * 1024;
constexpr int blocks_per_worker = 3;
constexpr int blocks_per_run = 8;
static_assert(workers_max * blocks_per_worker * block_bytes <= (std::size_t{24} << 20));

// A short run does not pay for starting many threads: one worker per this
// many bytes of result, at least one, at most the CPUs' worth.
constexpr std::size_t run_bytes_per_worker = std::size_t{2} << 20;
int workers_for(const shared_fills& shared, const run_params& params,
                const variant_profile& profile, int available);

enum class parallel_end {
  done,
  stopped,        // a stop request
  write_failed,   // the writer's append failed
  out_of_memory,  // a worker could not get memory
  not_started,    // no thread could be started; nothing was written
};

// Writes one block of whole lines; false when the write failed.
using block_writer = function_ref<bool(const char* data, std::size_t length)>;
// Called by the writer with the lines written so far.
using lines_written = function_ref<void(double lines)>;

// The lines of every demand pair of the run, from the listed states.
// Needs shared.listed(). Each worker has its own evaluator and its share of
// the group cache budget.
parallel_end run_in_parallel(const shared_fills& shared, const run_params& params,
                             const variant_profile& profile, const sharing_budgets& budgets,
                             int workers, block_writer write, lines_written progress);

}  // namespace fairpack
