// Worker threads that evaluate the tails of demand pairs, and the writer
// that forms and appends their lines in walk order.
#include "parallel.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <csignal>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "params.h"
#include "profile.h"
#include "stop.h"

namespace fairpack {

int default_workers() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return std::clamp(cpus, 1, workers_max);
}

namespace {

// Bytes of the lines of one demand pair, generously: a tail is some 40 to
// 80 bytes.
double pair_bytes(const shared_fills& shared) {
  return static_cast<double>(shared.prefixes().size()) + 100.0 * shared.state_count();
}

}  // namespace

int workers_for(const shared_fills& shared, const run_params& params,
                const variant_profile& profile, int available) {
  const demand_range r1 = d1_range(params, profile);
  const demand_range r2 = d2_range(params, profile);
  const double pairs = static_cast<double>(r1.last - r1.first + 1) * (r2.last - r2.first + 1);
  const double workers = pairs * pair_bytes(shared) / static_cast<double>(run_bytes_per_worker);
  // Clamped while still a double: a large run's estimate is far beyond
  // what an int holds.
  return static_cast<int>(std::clamp(workers, 1.0, static_cast<double>(std::max(available, 1))));
}

namespace {

// Stack of a worker thread.
constexpr std::size_t worker_stack_bytes = std::size_t{256} * 1024;

// A wait in the system is bounded, so that an abort or a stop request,
// which only set a flag, are seen within this time by a thread that sleeps;
// a stop signal ends the writer's wait at once.
constexpr long wait_slice_ns = 20'000'000;

// The sequence word of a slot, on which threads wait with the system's
// futex: a 32-bit word, lock-free, so that the atomic is the word itself.
using sequence = std::atomic<std::uint32_t>;
static_assert(sequence::is_always_lock_free && sizeof(sequence) == sizeof(std::uint32_t));

// Waits while the word holds seen (or until the slice has passed, or a
// signal came).
void wait_while(sequence& word, std::uint32_t seen) {
  const timespec slice{0, wait_slice_ns};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &slice,
          nullptr, 0);
}

void wake_all(sequence& word) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

// One slot of the ring: pair p of the run goes to slot p modulo the ring's
// size. Its sequence is 2 p while the slot is free for pair p and 2 p + 1
// once it holds the tails of pair p (modulo 2^32: only a slot's successive
// values are compared). The worker that evaluates pair p waits for 2 p,
// writes the tails and publishes 2 p + 1 (release); the writer waits for
// 2 p + 1 (acquire), forms the pair's lines and frees the slot for pair
// p + size by publishing 2 (p + size).
struct ring_slot {
  demand_tails tails;
  sequence seq{0};
  // In a run taken in windows, the slots hold windows of lines instead:
  // chunk c is window c % W of pair c / W, W windows a pair.
  std::vector<char> text;
  std::size_t used = 0;
  std::size_t lines = 0;
};

// The tails of a pair whose windows are formed, shared by the workers that
// form them: 3 p free for pair p, 3 p + 1 while one worker evaluates them,
// 3 p + 2 once they are there (modulo 2^32). The writer frees the slot for
// a later pair once it has written the pair's last window.
struct pair_tails_slot {
  demand_tails tails;
  sequence seq{0};
};
std::uint32_t tails_free(std::int64_t pair) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(pair) * 3);
}
std::uint32_t tails_busy(std::int64_t pair) { return tails_free(pair) + 1; }
std::uint32_t tails_ready(std::int64_t pair) { return tails_free(pair) + 2; }

std::uint32_t free_for(std::int64_t pair) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(pair) * 2);
}
std::uint32_t holding(std::int64_t pair) { return free_for(pair) + 1; }

// Slots each worker has: what the budget gives, by the bytes of one pair's
// tails.
int slots_per_worker(const shared_fills& shared, int workers) {
  const double tails_bytes = 100.0 * static_cast<double>(shared.fill_count()) + 1.0;
  const double fits = static_cast<double>(slot_budget_bytes) / (tails_bytes * workers);
  return static_cast<int>(std::clamp(fits, static_cast<double>(slots_per_worker_min),
                                     static_cast<double>(slots_per_worker_max)));
}

// A unit is a run of consecutive demand pairs, so that a worker's group
// cache sees the demands in the order that lets it reuse their groups. A
// worker's share of the pairs comes in this many units at least; how far
// the workers run ahead of the writer is bounded by the ring.
constexpr std::int64_t units_per_worker = 16;

struct unit_plan {
  std::int64_t pairs;
  std::int64_t per_unit;
  std::int64_t units;
  int d1_first;
  int d2_first;
  std::int64_t d2_count;
};

unit_plan plan_units(const run_params& params, const variant_profile& profile, int workers,
                     int slots) {
  const demand_range r1 = d1_range(params, profile);
  const demand_range r2 = d2_range(params, profile);
  unit_plan plan{};
  plan.d1_first = r1.first;
  plan.d2_first = r2.first;
  plan.d2_count = r2.last - r2.first + 1;
  plan.pairs = static_cast<std::int64_t>(r1.last - r1.first + 1) * plan.d2_count;
  // A worker evaluates a unit while the writer takes the one it evaluated
  // before: a unit fills at most half of its slots.
  const std::int64_t balanced = plan.pairs / (units_per_worker * workers);
  plan.per_unit = std::max<std::int64_t>(1, std::min<std::int64_t>(balanced, slots / 2));
  plan.units = (plan.pairs + plan.per_unit - 1) / plan.per_unit;
  return plan;
}

// The pipeline: workers take units of consecutive pairs in order with one
// fetch_add and evaluate each pair into its slot of the ring; the writer
// takes the pairs in order from their slots. A worker ahead of the writer
// by the whole ring waits for its slot, which bounds the memory.
class pipeline {
 public:
  pipeline(const shared_fills& shared, const run_params& params, const variant_profile& profile,
           const sharing_budgets& budgets, int workers, bool windows)
      : shared_(shared),
        params_(params),
        profile_(profile),
        budgets_(budgets),
        windows_(windows),
        slots_per_worker_(windows ? slots_per_worker_min : slots_per_worker(shared, workers)),
        plan_(plan_units(params, profile, workers, slots_per_worker_)),
        ring_(static_cast<std::size_t>(workers) * static_cast<std::size_t>(slots_per_worker_)),
        pair_windows_(windows ? static_cast<std::int64_t>(shared.window_starts().size()) : 1),
        // Pairs whose tails are evaluated ahead: enough for every worker to
        // take one while the windows of the pair before are formed.
        pair_tails_(windows ? ring_.size() / static_cast<std::size_t>(pair_windows_) +
                                  static_cast<std::size_t>(workers) + 3
                            : 0) {
    // The workers share a quarter of the group cache a single thread keeps:
    // the slots take their share of the run's memory, and with the work
    // spread over the workers the cache matters less.
    budgets_.group_cache_bytes /= 4 * static_cast<std::size_t>(workers);
    for (std::size_t i = 0; i < ring_.size(); ++i) {
      ring_[i].seq.store(free_for(static_cast<std::int64_t>(i)), std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < pair_tails_.size(); ++i) {
      pair_tails_[i].seq.store(tails_free(static_cast<std::int64_t>(i)), std::memory_order_relaxed);
    }
    // A unit fills at most half of the slots of a worker, so that every
    // worker can go on while the writer takes what it evaluated before.
    assert(plan_.per_unit >= 1 && 2 * plan_.per_unit <= slots_per_worker_);
  }

  parallel_end run(int workers, pair_emitter emit, window_emitter emit_window) {
    // Where the system gives fewer threads than asked (a limit on processes
    // or on address space), the run goes on with those it got: units are
    // claimed, not assigned. With none, the caller runs on its own thread.
    // The workers' stacks are small: their calls nest a few levels only.
    std::vector<pthread_t> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    // Stop signals go to the writer, which waits in the system (for a slot,
    // for the file's lock, for a reader) and must see them there: the
    // workers are started with them blocked, so that none can land on a
    // worker.
    sigset_t previous;
    block_stop_signals(&previous);
    for (int w = 0; w < workers; ++w) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &pipeline::enter, this) != 0) break;
      threads.push_back(thread);  // within the reserved room: cannot throw
    }
    restore_signal_mask(&previous);
    pthread_attr_destroy(&attributes);
    if (threads.empty()) return parallel_end::not_started;
    // Every worker is joined before the pipeline goes, whatever ends the
    // writer.
    parallel_end end = parallel_end::done;
    try {
      end = windows_ ? write_windows(emit_window) : write_all(emit);
    } catch (...) {
      abort();
      for (pthread_t t : threads) pthread_join(t, nullptr);
      throw;
    }
    abort();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    if (end == parallel_end::done && out_of_memory_.load()) return parallel_end::out_of_memory;
    return end;
  }

 private:
  // Every waiting thread wakes and leaves.
  void abort() {
    aborted_.store(true);
    for (ring_slot& s : ring_) wake_all(s.seq);
    for (pair_tails_slot& t : pair_tails_) wake_all(t.seq);
  }

  static void* enter(void* argument) {
    static_cast<pipeline*>(argument)->work();
    return nullptr;
  }

  void work() {
    try {
      tail_evaluator tails(shared_, params_, profile_, budgets_);
      if (windows_) {
        form_windows(tails);
      } else {
        form_units(tails);
      }
    } catch (const std::bad_alloc&) {
      // The whole run is cancelled: the other workers leave their searches
      // too, and the writer says why.
      out_of_memory_.store(true);
      cancel_run();
      abort();
    }
  }

  ring_slot& slot_of(std::int64_t pair) {
    return ring_[static_cast<std::size_t>(pair) % ring_.size()];
  }

  // Waits until the slot's sequence is value (acquire); false when the run
  // is aborted or stopped first. The writer stops for a signal only: a
  // worker that cancels the run aborts the pipeline itself.
  bool wait_for(ring_slot& s, std::uint32_t value, bool writer) {
    for (;;) {
      const std::uint32_t seen = s.seq.load(std::memory_order_acquire);
      if (seen == value) return true;
      if (aborted_.load()) return false;
      if (writer ? stop_signal() != 0 : stop_requested()) return false;
      wait_while(s.seq, seen);
    }
  }

  static void publish(ring_slot& s, std::uint32_t value) {
    s.seq.store(value, std::memory_order_release);
    wake_all(s.seq);
  }

  void form_units(tail_evaluator& tails) {
    for (;;) {
      const std::int64_t u = next_unit_.fetch_add(1);
      if (u >= plan_.units) return;
      const std::int64_t first = u * plan_.per_unit;
      const std::int64_t last = std::min(first + plan_.per_unit, plan_.pairs);
      for (std::int64_t pair = first; pair < last; ++pair) {
        ring_slot& s = slot_of(pair);
        if (!wait_for(s, free_for(pair), false)) return;
        const int d1 = plan_.d1_first + static_cast<int>(pair / plan_.d2_count);
        const int d2 = plan_.d2_first + static_cast<int>(pair % plan_.d2_count);
        if (!tails.start_demand(d1, d2, s.tails)) return abort();
        publish(s, holding(pair));
      }
    }
  }

  // The tails of a pair for its windows: evaluated by the first worker that
  // needs them, read by every other. Null when the run is aborted or
  // stopped first.
  // Evaluates the tails of pair when its slot is free for it and no other
  // worker has taken them; false when a stop cut the evaluation short.
  bool evaluate_if_free(std::int64_t pair, tail_evaluator& tails) {
    pair_tails_slot& t = pair_tails_[static_cast<std::size_t>(pair) % pair_tails_.size()];
    std::uint32_t seen = tails_free(pair);
    if (!t.seq.compare_exchange_strong(seen, tails_busy(pair), std::memory_order_acquire)) {
      return true;
    }
    const int d1 = plan_.d1_first + static_cast<int>(pair / plan_.d2_count);
    const int d2 = plan_.d2_first + static_cast<int>(pair % plan_.d2_count);
    if (!tails.start_demand(d1, d2, t.tails)) return false;
    t.seq.store(tails_ready(pair), std::memory_order_release);
    wake_all(t.seq);
    return true;
  }

  // A worker that would wait for another to evaluate a pair's tails
  // evaluates those of the pairs after it instead, as far as their slots
  // are free.
  const demand_tails* tails_for(std::int64_t pair, tail_evaluator& tails) {
    pair_tails_slot& t = pair_tails_[static_cast<std::size_t>(pair) % pair_tails_.size()];
    for (;;) {
      if (!evaluate_if_free(pair, tails)) return nullptr;
      const std::uint32_t seen = t.seq.load(std::memory_order_acquire);
      if (seen == tails_ready(pair)) return &t.tails;
      if (aborted_.load() || stop_requested()) return nullptr;
      bool helped = false;
      const auto ahead = static_cast<std::int64_t>(pair_tails_.size());
      for (std::int64_t next = pair + 1; next < pair + ahead && next < plan_.pairs; ++next) {
        pair_tails_slot& n = pair_tails_[static_cast<std::size_t>(next) % pair_tails_.size()];
        if (n.seq.load(std::memory_order_relaxed) != tails_free(next)) continue;
        if (!evaluate_if_free(next, tails)) return nullptr;
        helped = true;
        break;
      }
      if (!helped) wait_while(t.seq, seen);
    }
  }

  // The lines of one window into its slot: from the window's first state,
  // window_states() states or up to the last.
  bool form_window(ring_slot& s, std::size_t window, const demand_tails& tails) {
    s.used = 0;
    s.lines = 0;
    const std::size_t count = shared_.window_states();
    bool stopped = false;
    visit_admitted_states_from(
        params_, profile_, shared_.window_starts()[window], [&](const scenario& state) {
          if (s.lines == count) return false;
          if (s.text.size() < s.used + line_bytes_max + short_copy) {
            s.text.resize(std::max(2 * s.text.size(), s.used + line_bytes_max + short_copy));
          }
          char prefix[std::size_t{occupied_bins_max} * 2 * (int_text_max + 1) + short_copy];
          const std::size_t length =
              static_cast<std::size_t>(put_occupancy_prefix(prefix, state, profile_) - prefix);
          const tail_text tail = tails.of(shared_.id_of(state, profile_));
          s.used = static_cast<std::size_t>(
              put_result_line(s.text.data() + s.used, prefix, length, tail) - s.text.data());
          if (++s.lines % 1024 == 0 && stop_requested()) stopped = true;
          return !stopped;
        });
    return !stopped;
  }

  void form_windows(tail_evaluator& tails) {
    const std::int64_t chunks = plan_.pairs * pair_windows_;
    for (;;) {
      const std::int64_t c = next_unit_.fetch_add(1);
      if (c >= chunks) return;
      const std::int64_t pair = c / pair_windows_;
      const demand_tails* pair_tails = tails_for(pair, tails);
      if (pair_tails == nullptr) return abort();
      ring_slot& s = slot_of(c);
      if (!wait_for(s, free_for(c), false)) return;
      if (!form_window(s, static_cast<std::size_t>(c % pair_windows_), *pair_tails)) {
        return abort();
      }
      publish(s, holding(c));
    }
  }

  // The writer of a run taken in windows: every window in order.
  parallel_end write_windows(window_emitter emit) {
    const auto size = static_cast<std::int64_t>(ring_.size());
    const auto tails_size = static_cast<std::int64_t>(pair_tails_.size());
    const std::int64_t chunks = plan_.pairs * pair_windows_;
    for (std::int64_t c = 0; c < chunks; ++c) {
      ring_slot& s = slot_of(c);
      if (!wait_for(s, holding(c), true)) {
        if (stop_signal() != 0) return parallel_end::stopped;
        return out_of_memory_.load() ? parallel_end::out_of_memory : parallel_end::stopped;
      }
      const bool emitted = emit(s.text.data(), s.used, s.lines);
      publish(s, free_for(c + size));
      if (c % pair_windows_ == pair_windows_ - 1) {
        // Every window of the pair is written: its tails make room.
        const std::int64_t pair = c / pair_windows_;
        pair_tails_slot& t = pair_tails_[static_cast<std::size_t>(pair % tails_size)];
        assert(t.seq.load() == tails_ready(pair));
        t.seq.store(tails_free(pair + tails_size), std::memory_order_release);
        wake_all(t.seq);
      }
      if (!emitted) return parallel_end::write_failed;
    }
    return parallel_end::done;
  }

  // The writer: every pair in order.
  parallel_end write_all(pair_emitter emit) {
    const auto size = static_cast<std::int64_t>(ring_.size());
    for (std::int64_t pair = 0; pair < plan_.pairs; ++pair) {
      ring_slot& s = slot_of(pair);
      if (!wait_for(s, holding(pair), true)) {
        if (stop_signal() != 0) return parallel_end::stopped;
        return out_of_memory_.load() ? parallel_end::out_of_memory : parallel_end::stopped;
      }
      const bool emitted = emit(s.tails);
      publish(s, free_for(pair + size));
      if (!emitted) return parallel_end::write_failed;
    }
    return parallel_end::done;
  }

  const shared_fills& shared_;
  const run_params& params_;
  const variant_profile& profile_;
  sharing_budgets budgets_;
  const bool windows_;
  const int slots_per_worker_;
  const unit_plan plan_;
  std::vector<ring_slot> ring_;
  const std::int64_t pair_windows_;
  std::vector<pair_tails_slot> pair_tails_;
  std::atomic<std::int64_t> next_unit_{0};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> out_of_memory_{false};
};

// Without memory for the slots nothing has started: the caller runs on its
// own thread.
parallel_end start_pipeline(const shared_fills& shared, const run_params& params,
                            const variant_profile& profile, const sharing_budgets& budgets,
                            int workers, pair_emitter emit, window_emitter emit_window,
                            bool windows) {
  std::unique_ptr<pipeline> p;
  try {
    p = std::make_unique<pipeline>(shared, params, profile, budgets, workers, windows);
  } catch (const std::bad_alloc&) {
    return parallel_end::not_started;
  }
  return p->run(workers, emit, emit_window);
}

// The emitter of the other mode, never called.
constexpr auto no_pairs = [](const demand_tails&) { return false; };
constexpr auto no_windows = [](const char*, std::size_t, std::size_t) { return false; };

}  // namespace

parallel_end run_in_parallel(const shared_fills& shared, const run_params& params,
                             const variant_profile& profile, const sharing_budgets& budgets,
                             int workers, pair_emitter emit) {
  return start_pipeline(shared, params, profile, budgets, workers, emit, no_windows, false);
}

parallel_end run_windows_in_parallel(const shared_fills& shared, const run_params& params,
                                     const variant_profile& profile, const sharing_budgets& budgets,
                                     int workers, window_emitter emit) {
  return start_pipeline(shared, params, profile, budgets, workers, no_pairs, emit, true);
}

}  // namespace fairpack
