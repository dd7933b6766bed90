// Sizing a run's budgets within the memory bound of its process.
#include "budgets.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace fairpack {

namespace {

// Blocks of lines each worker may have formed ahead of the writer: two, so
// that the share below makes the blocks large and their hand-overs few
// (each costs the worker and the writer a wake-up: with three of 0.7 MiB a
// worker, fairpack4 -m 16 -r 1 to /dev/null took 102,000 of them and 3.4
// CPU-seconds, with two of 1.1 MiB 77,000 and 2.95).
constexpr std::size_t blocks_per_worker = 2;
// The blocks in flight take this share of the bound at most, each between
// the two sizes: smaller blocks would cost the writer a system call for a
// few lines, larger ones would add nothing but memory.
constexpr std::size_t block_share = 4;
constexpr std::size_t block_bytes_min = std::size_t{64} << 10;
constexpr std::size_t block_bytes_max = std::size_t{2048} << 10;

std::size_t block_bytes_within(std::size_t bound, std::size_t crew) {
  return std::clamp(bound / block_share / (crew * blocks_per_worker), block_bytes_min,
                    block_bytes_max);
}

}  // namespace

std::size_t blocks_bytes(std::size_t bound, int workers) {
  const auto crew = static_cast<std::size_t>(std::max(workers, 1));
  return crew * blocks_per_worker * block_bytes_within(bound, crew);
}

sharing_budgets plan_budgets(const sharing_budgets& caps, std::size_t bound, int workers,
                             std::size_t compressor_bytes) {
  sharing_budgets b = caps;
  const auto crew = static_cast<std::size_t>(std::max(workers, 1));
  // The cap may go below the least size: a test cuts a pair into windows
  // of a few lines so.
  b.block_bytes = std::min(caps.block_bytes, block_bytes_within(bound, crew));
  const std::size_t above_base = bound > process_base_bytes ? bound - process_base_bytes : 0;
  // Every worker compresses while their contexts take half of what the
  // bound leaves at most; then as many as fit that half.
  const std::size_t compression = std::min(crew * compressor_bytes, above_base / 2);
  b.compression_bytes = std::min(caps.compression_bytes, compression);
  // A compressed block is held as frames, some twenty to forty times
  // smaller than its lines; its lines are in the context's bytes.
  const std::size_t blocks =
      crew * blocks_per_worker * (compressor_bytes > 0 ? block_bytes_max / 16 : b.block_bytes);
  const std::size_t reserved = compression + blocks + tails_ring_bytes;
  b.shared_bytes = std::min(caps.shared_bytes, above_base > reserved ? above_base - reserved : 0);
  return b;
}

std::size_t group_cache_within(const sharing_budgets& budgets, std::size_t shared_used) {
  const std::size_t left =
      budgets.shared_bytes > shared_used ? budgets.shared_bytes - shared_used : 0;
  // Half of what is left: the searches that fill the caches take working
  // memory of their own on every worker, as large as the groups of their
  // largest scenario, and the allocator's arenas hold more than the bytes
  // the caches count.
  return std::min(budgets.group_cache_bytes, left / 2);
}

std::size_t process_memory_bound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return memory_bound_default;
  }
  return std::min<std::size_t>(memory_bound_default, limit.rlim_cur / address_space_share);
}

namespace {

std::atomic<long long> allocation_armed{0};
std::atomic<long long> allocation_points_seen{0};

}  // namespace

void fail_allocation_at(long long nth) {
  allocation_points_seen.store(0);
  allocation_armed.store(nth);
}

void allocation_point() {
  const long long armed = allocation_armed.load(std::memory_order_relaxed);
  if (armed == 0) return;
  if (allocation_points_seen.fetch_add(1) + 1 == armed) throw std::bad_alloc();
}

}  // namespace fairpack
