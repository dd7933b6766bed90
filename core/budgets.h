// The memory budgets of a run's caches and lists.
#pragma once

#include <cstddef>

namespace fairpack {

// The memory a run may give to sharing tails. Past each budget the run
// forms again what it cannot keep: the states, searched per demand pair;
// the grouped candidates, built per evaluation; the tails, evaluated as the
// states come, keeping a bounded number.
struct sharing_budgets {
  std::size_t state_list_bytes = std::size_t{8} << 20;
  std::size_t group_cache_bytes = std::size_t{32} << 20;
  // Fill vectors that get a number and a tail of their own per demand pair.
  std::size_t fill_vectors = 8192;
  // The unit tables of the numbered fill vectors, shared by every thread.
  std::size_t unit_table_bytes = std::size_t{16} << 20;
  // Tails kept when the fill vectors are more than that.
  std::size_t tail_cache_entries = 1024;
  // States in a window of a run too large to list its states: the workers
  // form the lines of a window each, from the first state of every window,
  // kept within window_list_bytes (0 states: no windows).
  std::size_t window_states = 2048;
  std::size_t window_list_bytes = std::size_t{8} << 20;
  // What the workers that compress a table may take in all, their contexts
  // and buffers: at the default level it holds 9 of them, a higher level
  // fewer; a compressed run's group caches take half their budget, so that
  // the run stays within the memory of a plain one and 24 MiB.
  std::size_t compression_bytes = std::size_t{24} << 20;
};

}  // namespace fairpack
