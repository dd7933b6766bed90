// Evaluating tails and forming lines on worker threads. Workers take runs
// of consecutive demand pairs, or windows of one pair's states, evaluate
// the tails of each pair and form the lines; the writer appends the blocks
// of lines in walk order, so that no one thread touches every byte of the
// table. The bytes are the same whatever the number of workers, and a stop
// cuts between whole lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bounds.h"
#include "function_ref.h"
#include "tail_sharing.h"

namespace fairpack {

struct run_params;
struct variant_profile;

// Workers for a run on this machine: one per CPU the process may use (its
// affinity), at most task_cpus when that is given (a Slurm task's count,
// which a cluster without CPU binding does not show in the affinity), at
// most workers_max; 1 on one CPU.
int default_workers(int task_cpus);

// Demand pairs whose tails each worker may have evaluated ahead of the
// writer: as many as fit tails_ring_bytes over all workers, within these
// bounds.
constexpr int slots_per_worker_min = 2;
constexpr int slots_per_worker_max = 64;

// A short run does not pay for starting many threads: one worker per this
// many bytes of result, at least one, at most the CPUs' worth.
constexpr std::size_t run_bytes_per_worker = std::size_t{2} << 20;
int workers_for(const shared_fills& shared, const run_params& params,
                const variant_profile& profile, int available);

enum class parallel_end {
  done,
  stopped,        // a stop request
  write_failed,   // the writer's emission failed (it has said why)
  out_of_memory,  // a worker could not get memory
  not_started,    // no thread could be started; nothing was written
};

// Forms and appends the lines of one demand pair from its tails; false
// when that failed or a stop cut it short.
using pair_emitter = function_ref<bool(const demand_tails& tails)>;

// Appends a block that workers formed: whole lines, or whole zstd frames of
// them (length bytes holding plain_length bytes of lines, lines of them);
// false when that failed or a stop cut it short.
using block_emitter = function_ref<bool(const char* data, std::size_t length,
                                        std::size_t plain_length, std::size_t lines)>;

// The lines of a listed run, or of a run too large to list its states
// (shared.windowed()), formed by the workers in blocks and, when
// params.zstd_level asks for it, compressed into frames there; this thread
// appends the blocks in walk order and forms nothing. Demand pairs whose
// lines fit a block and a half (budgets.block_bytes) go in units of
// consecutive pairs,
// each unit a worker's, which evaluates their tails; a pair larger than
// that, and every pair of a run in windows, is cut into windows of its
// states, which read the tails that the first worker to need them
// evaluates, while the others evaluate those of the pairs after it. A
// compressed unit or window is held as its frames only, and a compressed
// listed run keeps whole pairs in its units, however large.
parallel_end run_blocks_in_parallel(const shared_fills& shared, const run_params& params,
                                    const variant_profile& profile, const sharing_budgets& budgets,
                                    int workers, block_emitter emit);

// Plain bytes of lines in a compressed unit of pairs, at most, unless one
// pair holds more: its frames are held in the ring, some forty times
// smaller.
constexpr std::size_t unit_plain_bytes_max = std::size_t{4} << 20;

// A step the worker that evaluated a pair's tails takes on them before
// the pair is handed on (forming them into records, say), given the pair's
// place among the run's pairs (0 its first); false ends the run. Called on
// every worker at once: it keeps nothing of its own.
using tails_step = function_ref<bool(std::int64_t pair, demand_tails& tails)>;

// Every demand pair of the run, in walk order, handed to emit on this
// thread, after the step, when given: for a run whose lines this thread
// forms itself (states searched again per pair, or records). Each worker
// has its own evaluator and its share of the group cache budget, and takes
// units of consecutive pairs, of at most unit_pairs_max when that is given.
parallel_end run_in_parallel(const shared_fills& shared, const run_params& params,
                             const variant_profile& profile, const sharing_budgets& budgets,
                             int workers, pair_emitter emit, const tails_step* after = nullptr,
                             std::int64_t unit_pairs_max = 0);

// Every demand pair of the run in walk order on this thread alone, with one
// evaluator: what a run does where no worker runs (one worker, or none that
// the system would start). emit is given the pair's tails, after the step
// when given, and the evaluator, which finds the tail of each state of a
// run whose fill vectors are not numbered.
using serial_pair_emitter =
    function_ref<bool(const demand_tails& tails, tail_evaluator& evaluator)>;
parallel_end run_pairs_on_this_thread(const shared_fills& shared, const run_params& params,
                                      const variant_profile& profile,
                                      const sharing_budgets& budgets, serial_pair_emitter emit,
                                      const tails_step* after = nullptr);

// A walk of every demand pair's tails for a caller that keeps what it
// needs of each state itself (records, sums): the shared fills prepared
// with no list of states and no windows, the budgets planned for workers
// and the group caches given what the shared tables leave.
enum class pair_tails_setup {
  ready,
  stopped,       // a stop request while preparing
  empty,         // the walk has no pair or no state
  not_numbered,  // the fill vectors are too many to number: no tails to share
};
pair_tails_setup prepare_pair_tails(const run_params& params, const variant_profile& profile,
                                    int workers, shared_fills& shared, sharing_budgets& budgets);
inline constexpr const char* fills_not_numbered_text =
    "the fill vectors of this run are too many to share their tails";

// The pairs' tails that run_pair_tails holds at once on workers threads
// (one on this thread alone): each with what its step keeps of it.
int pair_slots(const shared_fills& shared, int workers);

// Every pair's tails of such a walk through step, on the worker that
// evaluated them, then emit, on this thread in walk order: on workers
// threads, or on this thread alone where one is asked for or the system
// starts none. The workers take units of at most unit_pairs_max pairs
// when that is given: a step that keeps what it forms until emit has
// passed it (records in their chunks) sizes the units to what it holds,
// since a unit is formed whole before emit can pass it.
parallel_end run_pair_tails(const shared_fills& shared, const run_params& params,
                            const variant_profile& profile, const sharing_budgets& budgets,
                            int workers, pair_emitter emit, const tails_step& step,
                            std::int64_t unit_pairs_max = 0);

}  // namespace fairpack
