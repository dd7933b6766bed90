// The memory of a run: one bound for the whole process, and the budgets of
// its caches and lists, sized within it from the run's own work.
#pragma once

#include <cstddef>
#include <limits>

namespace fairpack {

// The most a run takes in all, whatever m and the number of workers: the
// caches below, the rings between the threads, the compressing contexts,
// the threads' stacks and the output buffer. A run whose shared tables need
// more than the bound leaves gives them up and forms what they hold as it
// goes (fairpack4 -r 1 from m = 27 or so: its unit tables grow with m^4).
constexpr std::size_t memory_bound_default = std::size_t{128} << 20;

// Under a limit on the address space (ulimit -v), a run keeps to this share
// of it: the rest is the program's code, the allocator's reserve and the
// threads' stacks.
constexpr std::size_t address_space_share = 2;

// What the process takes besides the budgets: its code and static data,
// the threads' stacks, the output buffer and what the allocator keeps.
constexpr std::size_t process_base_bytes = std::size_t{16} << 20;

// The tails of demand pairs that workers have evaluated ahead of the
// writer, in all.
constexpr std::size_t tails_ring_bytes = std::size_t{8} << 20;

constexpr std::size_t no_cap = std::numeric_limits<std::size_t>::max();

// The memory a run may give to sharing tails. As settings they are caps:
// a run takes what its work needs up to the cap, within its memory bound
// (plan_budgets). Past each budget the run forms again what it cannot
// keep: the states, searched per demand pair; the grouped candidates, built
// per evaluation; the tails, evaluated as the states come, keeping a
// bounded number. A test sets a cap to 0 to take the path without it.
struct sharing_budgets {
  // The states in walk order, as prefix texts with their fill numbers.
  std::size_t state_list_bytes = no_cap;
  // The grouped candidates kept between demand pairs, by all the workers.
  std::size_t group_cache_bytes = no_cap;
  // Fill vectors that get a number and a tail of their own per demand
  // pair: a count, which keeps a pair's tails within the ring that hands
  // them on (some 100 bytes a tail).
  std::size_t fill_vectors = 8192;
  // The unit tables of the numbered fill vectors, shared by every thread.
  std::size_t unit_table_bytes = no_cap;
  // Tails kept when the fill vectors are not numbered.
  std::size_t tail_cache_entries = 1024;
  // States in a window of a run too large to list its states: the workers
  // form the lines of a window each, from the first state of every window,
  // kept within window_list_bytes (0 states: no windows).
  std::size_t window_states = 2048;
  std::size_t window_list_bytes = std::size_t{8} << 20;
  // The shared tables in all: the state list, the unit tables and the
  // group caches take their bytes from this one sum, in that order.
  std::size_t shared_bytes = no_cap;
  // Bytes of lines in one block that a worker forms for the writer.
  std::size_t block_bytes = std::size_t{1} << 20;
  // Whether the compressing contexts fit every worker: the workers of a
  // compressed run are as many as fit this.
  std::size_t compression_bytes = no_cap;
};

// The blocks of lines a run's workers form ahead of the writer, at most,
// within bound bytes for the whole process.
std::size_t blocks_bytes(std::size_t bound, int workers);

// The budgets of a run within bound bytes for the whole process, on
// workers threads, each compressing with a context of compressor_bytes (0:
// a plain table), taking the least of each cap and of what the bound gives.
sharing_budgets plan_budgets(const sharing_budgets& caps, std::size_t bound, int workers,
                             std::size_t compressor_bytes);

// What the group caches may hold once the shared tables have taken
// shared_used of the shared bytes.
std::size_t group_cache_within(const sharing_budgets& budgets, std::size_t shared_used);

// The memory bound of this process: the default, or the share of the
// address-space limit when that is less.
std::size_t process_memory_bound();

// The seam for a failed allocation. Where a run, a record table or the
// decisions take a large share of their memory (the shared tables, a
// worker's evaluator, the crew, the output buffer, a record chunk, a
// compressor) they pass an allocation point first. A test arms the nth
// point reached (counting from 1, on any thread) to throw std::bad_alloc
// there, as the allocator would; 0 disarms it.
void fail_allocation_at(long long nth);
void allocation_point();

}  // namespace fairpack
