// Worker threads that evaluate the tails of demand pairs, and the writer
// that forms and appends their lines in walk order.
#include "parallel.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "budgets.h"
#include "crew.h"
#include "params.h"
#include "profile.h"
#include "stop.h"
#include "zstd_frames.h"

namespace fairpack {

int default_workers(int task_cpus) {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (task_cpus > 0) cpus = std::min(cpus, task_cpus);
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
  const auto pairs = static_cast<double>(plan_pairs(params, profile).pairs);
  const double workers = pairs * pair_bytes(shared) / static_cast<double>(run_bytes_per_worker);
  // Clamped while still a double: a large run's estimate is far beyond
  // what an int holds.
  return static_cast<int>(std::clamp(workers, 1.0, static_cast<double>(std::max(available, 1))));
}

namespace {

// A wait in the system is bounded, so that an abort or a stop request,
// which only set a flag, are seen within this time by a thread that sleeps,
// also one that began to wait just after the flag was set; a stop signal
// that lands on the writer while it waits ends the wait at once.
constexpr long wait_slice_ns = 20'000'000;

// The sequence word of a slot, on which threads wait with the system's
// futex: a 32-bit word, lock-free, so that the atomic is the word itself.
using sequence = std::atomic<std::uint32_t>;
static_assert(sequence::is_always_lock_free && sizeof(sequence) == sizeof(std::uint32_t));

// A sequence word with the count of threads that sleep on it: a change is
// told to the system only when someone sleeps, since a wake-up costs a
// system call even with no sleeper, and a ring hands on items far more
// often than a thread has to wait for one. The sleeper counts itself
// before the system compares the word, the changer changes the word before
// it reads the count (both sequentially consistent): either the changer
// sees the sleeper, or the system sees the change and does not sleep.
struct waitable {
  sequence word{0};
  std::atomic<std::uint32_t> sleepers{0};
};

// Waits while the word holds seen (or until the slice has passed, or a
// signal came).
void wait_while(waitable& w, std::uint32_t seen) {
  const timespec slice{0, wait_slice_ns};
  w.sleepers.fetch_add(1);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w.word), FUTEX_WAIT_PRIVATE, seen, &slice,
          nullptr, 0);
  w.sleepers.fetch_sub(1);
}

void wake_all(waitable& w) {
  if (w.sleepers.load() == 0) return;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w.word), FUTEX_WAKE_PRIVATE, INT_MAX,
          nullptr, nullptr, 0);
}

// The one mechanism between the threads: a ring of slots, item i of a
// sequence going to slot i modulo the ring's size, each slot with a
// sequence word that passes through the item's phases, phases words an
// item: phase k of item i is i * phases + k (modulo 2^32; only a slot's
// successive values are compared). Phase 0 is "free for item i"; whoever
// takes the slot's payload for item i waits for its phase with acquire,
// and whoever hands it on publishes the next phase with release. When the
// last phase is done, the slot is freed for item i + size.
template <typename Payload, std::uint32_t phases>
class sequence_ring {
 public:
  explicit sequence_ring(std::size_t size) : slots_(size) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].seq.word.store(word(static_cast<std::int64_t>(i), 0), std::memory_order_relaxed);
    }
  }

  std::size_t size() const { return slots_.size(); }
  Payload& payload(std::int64_t item) { return slot(item).payload; }

  static std::uint32_t word(std::int64_t item, std::uint32_t phase) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(item) * phases + phase);
  }
  std::uint32_t seen(std::int64_t item, std::memory_order order = std::memory_order_acquire) {
    return slot(item).seq.word.load(order);
  }
  bool at(std::int64_t item, std::uint32_t phase) { return seen(item) == word(item, phase); }

  // Waits until item is at phase (acquire); false when give_up() says so
  // first.
  template <typename GiveUp>
  bool wait_for(std::int64_t item, std::uint32_t phase, GiveUp give_up) {
    waitable& seq = slot(item).seq;
    for (bool slept = false;; slept = true) {
      const std::uint32_t now = seq.word.load(std::memory_order_acquire);
      if (now == word(item, phase)) {
        // Woken for its item, a thread wakes whoever sleeps on the next,
        // when that is at the same phase already: the threads woken for a
        // run of items wake one another, not each by the one who freed
        // them.
        if (slept) {
          waitable& next = slot(item + 1).seq;
          if (next.word.load() == word(item + 1, phase)) wake_all(next);
        }
        return true;
      }
      if (give_up()) return false;
      wait_while(seq, now);
    }
  }
  // Waits for a change of what the slot of item held (a slice at most).
  void wait_for_change(std::int64_t item, std::uint32_t now) { wait_while(slot(item).seq, now); }

  // Hands item on at phase (release, and before the count of sleepers is
  // read), waking whoever waits for it.
  void publish(std::int64_t item, std::uint32_t phase) {
    waitable& seq = slot(item).seq;
    seq.word.store(word(item, phase));
    wake_all(seq);
  }
  // Takes item from phase from to phase to, when no other thread did.
  bool claim(std::int64_t item, std::uint32_t from, std::uint32_t to) {
    std::uint32_t expected = word(item, from);
    return slot(item).seq.word.compare_exchange_strong(expected, word(item, to),
                                                       std::memory_order_acquire);
  }
  // The last phase of item is done: the slot is free for the item a ring
  // later.
  void release(std::int64_t item) { publish(item + static_cast<std::int64_t>(slots_.size()), 0); }
  // Frees the slot of item as release does, but wakes no one yet: whoever
  // sleeps on it is woken by wake_released, which reads the count of
  // sleepers after this store, as publish does.
  void release_quietly(std::int64_t item) {
    slot(item).seq.word.store(word(item + static_cast<std::int64_t>(slots_.size()), 0));
  }
  // Wakes whoever sleeps on the slots of the items from first up to last.
  void wake_released(std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i < last; ++i) wake_all(slot(i).seq);
  }
  // Wakes the first of those slots that has a sleeper, who passes the wake
  // on (wait_for).
  void wake_first_released(std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i < last; ++i) {
      waitable& w = slot(i).seq;
      if (w.sleepers.load() != 0) {
        wake_all(w);
        return;
      }
    }
  }
  void wake_everyone() {
    for (ring_slot& s : slots_) wake_all(s.seq);
  }

 private:
  struct ring_slot {
    Payload payload;
    waitable seq;
  };
  ring_slot& slot(std::int64_t item) {
    return slots_[static_cast<std::size_t>(item) % slots_.size()];
  }
  std::vector<ring_slot> slots_;
};

// Bytes of one pair's tails, some 100 a fill vector.
double pair_tails_bytes(const shared_fills& shared) {
  return 100.0 * static_cast<double>(shared.fill_count()) + 1.0;
}

// Slots each worker has: what the budget gives, by the bytes of one pair's
// tails.
int slots_per_worker(const shared_fills& shared, int workers) {
  const double tails_bytes = pair_tails_bytes(shared);
  const double fits = static_cast<double>(tails_ring_bytes) / (tails_bytes * workers);
  return static_cast<int>(std::clamp(fits, static_cast<double>(slots_per_worker_min),
                                     static_cast<double>(slots_per_worker_max)));
}

}  // namespace

// Workers whose slots, the fewest each has, hold their pairs' tails within
// the ring's bytes: a run of many fill vectors takes fewer of them.
int pair_workers(const shared_fills& shared, int workers) {
  const double fit =
      static_cast<double>(tails_ring_bytes) / (slots_per_worker_min * pair_tails_bytes(shared));
  return std::max(1, std::min(workers, static_cast<int>(fit)));
}

int pair_slots(const shared_fills& shared, int workers) {
  const int crew = pair_workers(shared, workers);
  return crew > 1 ? crew * slots_per_worker(shared, crew) : 1;
}

namespace {

// A unit is a run of consecutive demand pairs, so that a worker's group
// cache sees the demands in the order that lets it reuse their groups. A
// worker's share of the pairs comes in this many units at least; how far
// the workers run ahead of the writer is bounded by the ring.
constexpr std::int64_t units_per_worker = 16;

// What the pipelines share: the run, the next unit of work that a worker
// takes with one fetch_add, and the flags that end the run. The workers
// share the group cache a single thread would keep.
struct crew_state {
  crew_state(const shared_fills& shared_in, const run_params& params_in,
             const variant_profile& profile_in, const sharing_budgets& budgets_in, int workers)
      : shared(shared_in),
        params(params_in),
        profile(profile_in),
        budgets(budgets_in),
        plan(plan_pairs(params_in, profile_in)) {
    allocation_point();
    // The groups of saturated demands, which every worker meets, are kept
    // once for all of them in three quarters of the cache budget; the rest
    // is shared out for what each keeps of its own. (Half and half, the
    // kept groups counted by what they hold: fairpack4 -m 16 -r 2 took 5.0
    // CPU-seconds, against 3.2 so and 2.8 at nine tenths, which costs the
    // runs of smaller m a tenth more.)
    if (shared.numbered() && !shared.has_unit_tables() && workers > 1) {
      const std::size_t kept_for_all = budgets.group_cache_bytes / 4 * 3;
      saturated = std::make_unique<shared_groups>(
          shared.fill_count(), static_cast<std::size_t>(plan.d2_first + plan.d2_count),
          kept_for_all);
      if (saturated->usable()) budgets.group_cache_bytes -= kept_for_all;
    }
    budgets.group_cache_bytes /= static_cast<std::size_t>(workers);
  }
  const shared_fills& shared;
  const run_params& params;
  const variant_profile& profile;
  sharing_budgets budgets;
  const pair_plan plan;
  std::unique_ptr<shared_groups> saturated;  // null: each worker keeps its own
  const tails_step* after = nullptr;         // the step on a pair's tails, when given
  std::int64_t unit_pairs_max = 0;           // pairs a unit holds at most (0: no bound)
  std::atomic<std::int64_t> next_unit{0};
  std::atomic<bool> aborted{false};
  std::atomic<bool> out_of_memory{false};

  // What a waiting thread gives up for: the run aborted, stopped or
  // cancelled (by a run beside it in the process, too: the runs of a sweep
  // at once end together).
  bool gives_up() const { return aborted.load() || stop_requested(); }
  parallel_end writer_stopped() const {
    if (stop_signal() != 0) return parallel_end::stopped;
    return out_of_memory.load() ? parallel_end::out_of_memory : parallel_end::stopped;
  }
};

// The writer's loop of every pipeline: the items in walk order from the
// ring, each handed to put (which says whether it was written) and then
// released; a stop or an abort ends it between items.
//
// The slots it frees are not told to their sleepers one at a time: the
// writer wakes the first sleeper of each half ring it has freed, who wakes
// the next (wait_for), and wakes whoever is still asleep before it waits
// itself and a half ring later. A wake-up costs the thread that gives it
// some 10 us on a virtual machine, more than a window of lines takes to
// append to a device; a writer that woke the sleeper of every slot it
// freed fell behind a crew that forms lines as fast, so that every worker
// slept for its next slot and had to be woken again (fairpack4 -m 16 -r 1
// to /dev/null on 15 workers: 76,000 wake-ups, one a window, 0.72 s;
// now 0.46 s).
template <typename Ring, typename Put>
parallel_end write_in_order(const crew_state& crew, Ring& ring, std::uint32_t holding,
                            std::int64_t items, Put put) {
  auto give_up = [&crew] { return crew.gives_up(); };
  const auto batch = std::max<std::int64_t>(1, static_cast<std::int64_t>(ring.size()) / 2);
  std::int64_t lagging = 0;  // the first item freed whose slot's sleepers may not be woken
  std::int64_t unwoken = 0;  // the first item freed whose slot's sleepers are not woken
  auto wake = [&](std::int64_t up_to) {
    ring.wake_released(lagging, up_to);
    lagging = unwoken = up_to;
  };
  auto start_waking = [&](std::int64_t up_to) {
    ring.wake_released(lagging, unwoken);
    ring.wake_first_released(unwoken, up_to);
    lagging = unwoken;
    unwoken = up_to;
  };
  for (std::int64_t i = 0; i < items; ++i) {
    if (!ring.at(i, holding)) wake(i);
    if (!ring.wait_for(i, holding, give_up)) {
      wake(i);
      return crew.writer_stopped();
    }
    const bool written = put(i, ring.payload(i));
    ring.release_quietly(i);
    if (!written) {
      wake(i + 1);
      return parallel_end::write_failed;
    }
    if (i + 1 - unwoken >= batch) start_waking(i + 1);
  }
  wake(items);
  return parallel_end::done;
}

// Listed or searched pairs: the workers take units of consecutive pairs in
// order and evaluate each pair's tails into its slot of the ring; the
// writer takes the pairs in order from their slots. A worker ahead of the
// writer by the whole ring waits for its slot, which bounds the memory.
class pair_pipeline {
 public:
  static constexpr std::uint32_t free = 0;
  static constexpr std::uint32_t holding = 1;

  pair_pipeline(crew_state& crew, int workers)
      : crew_(crew),
        slots_per_worker_(slots_per_worker(crew.shared, workers)),
        per_unit_(std::max<std::int64_t>(
            1, std::min<std::int64_t>(
                   {crew.plan.pairs / (units_per_worker * workers), slots_per_worker_ / 2,
                    crew.unit_pairs_max > 0 ? crew.unit_pairs_max : crew.plan.pairs}))),
        ring_(static_cast<std::size_t>(workers) * static_cast<std::size_t>(slots_per_worker_)) {
    // A worker evaluates a unit while the writer takes the one it evaluated
    // before: a unit fills at most half of its slots.
    assert(per_unit_ >= 1 && 2 * per_unit_ <= slots_per_worker_);
  }

  void wake_everyone() { ring_.wake_everyone(); }

  void work(tail_evaluator& tails) {
    const std::int64_t units = crew_.plan.units(per_unit_);
    auto give_up = [this] { return crew_.gives_up(); };
    for (;;) {
      const std::int64_t u = crew_.next_unit.fetch_add(1);
      if (u >= units) return;
      const std::int64_t last = std::min((u + 1) * per_unit_, crew_.plan.pairs);
      for (std::int64_t pair = u * per_unit_; pair < last; ++pair) {
        if (!ring_.wait_for(pair, free, give_up)) return;
        demand_tails& out = ring_.payload(pair);
        if (!tails.start_demand(crew_.plan.d1(pair), crew_.plan.d2(pair), out) ||
            (crew_.after != nullptr && !(*crew_.after)(pair, out))) {
          crew_.aborted.store(true);
          return;
        }
        ring_.publish(pair, holding);
      }
    }
  }

  parallel_end write(pair_emitter emit) {
    return write_in_order(crew_, ring_, holding, crew_.plan.pairs,
                          [&](std::int64_t, const demand_tails& tails) { return emit(tails); });
  }

 private:
  crew_state& crew_;
  const int slots_per_worker_;
  const std::int64_t per_unit_;
  sequence_ring<demand_tails, 2> ring_;
};

// Puts the lines of listed states next up to last into text from used on,
// growing it as they need, and counts them in lines; asks stop() between
// runs of lines and returns false when it says so.
template <typename Stop>
bool append_listed_lines(std::vector<char>& text, std::size_t& used, std::size_t& lines,
                         const shared_fills& shared, const demand_tails& tails, std::size_t next,
                         std::size_t last, Stop stop) {
  while (next < last) {
    if (text.size() < used + shared.line_room() + short_copy) {
      text.resize(std::max(2 * text.size(), used + shared.line_room() + short_copy));
    }
    char* begin = text.data() + used;
    const std::size_t from = next;
    char* end =
        put_listed_lines(begin, text.data() + text.size() - short_copy, shared, tails, next, last);
    used += static_cast<std::size_t>(end - begin);
    lines += next - from;
    if (stop()) return false;
  }
  return true;
}

// One window's lines, formed by a worker, and their frame when the table
// is compressed.
struct window_text {
  std::vector<char> text;
  std::size_t used = 0;
  std::size_t lines = 0;
  std::vector<char> frame;
};

// A run too large to list its states, taken in windows: chunk c of the run
// is window c % W of pair c / W, W windows a pair. The workers take chunks
// in order and form their lines into the ring of windows; the writer
// appends them in order. The tails of a pair, which all its windows read,
// go through a second ring of the same kind, with three phases: free,
// being evaluated (claimed by the first worker that needs them) and ready.
// The writer frees a pair's tails once it has written its last window.
class window_pipeline {
 public:
  static constexpr std::uint32_t free = 0;
  static constexpr std::uint32_t holding = 1;
  static constexpr std::uint32_t evaluating = 1;
  static constexpr std::uint32_t ready = 2;

  window_pipeline(crew_state& crew, int workers)
      : crew_(crew),
        listed_window_states_(crew.shared.listed() ? listed_window_states(crew) : 0),
        pair_windows_(crew.shared.listed()
                          ? static_cast<std::int64_t>(
                                (crew.shared.fill_ids().size() + listed_window_states_ - 1) /
                                listed_window_states_)
                          : static_cast<std::int64_t>(crew.shared.window_starts().size())),
        windows_(static_cast<std::size_t>(workers) * slots_per_worker_min),
        // Pairs whose tails are evaluated ahead: enough for every worker to
        // take one while the windows of the pair before are formed.
        tails_(windows_.size() / static_cast<std::size_t>(pair_windows_) +
               static_cast<std::size_t>(workers) + 3) {}

  void wake_everyone() {
    windows_.wake_everyone();
    tails_.wake_everyone();
  }

  void work(tail_evaluator& tails) {
    const std::int64_t chunks = crew_.plan.pairs * pair_windows_;
    auto give_up = [this] { return crew_.gives_up(); };
    std::unique_ptr<frame_compressor> compressor;
    if (crew_.params.zstd_level > 0) {
      compressor = std::make_unique<frame_compressor>(crew_.params.zstd_level);
    }
    window_text own;
    for (;;) {
      // Tails first: a worker that took a window and then evaluated the
      // tails of another pair would keep the writer waiting for the window.
      const std::int64_t ahead = crew_.next_unit.load(std::memory_order_relaxed);
      if (ahead >= chunks) return;
      bool evaluated = false;
      if (!evaluate_one_ahead(ahead / pair_windows_, tails, evaluated)) {
        crew_.aborted.store(true);
        return;
      }
      if (evaluated) continue;
      const std::int64_t c = crew_.next_unit.fetch_add(1);
      if (c >= chunks) return;
      const demand_tails* pair_tails = tails_for(c / pair_windows_, tails);
      if (pair_tails == nullptr || !windows_.wait_for(c, free, give_up)) {
        crew_.aborted.store(true);
        return;
      }
      window_text& w = windows_.payload(c);
      // A window to compress is formed in the worker's own lines, so that
      // the ring holds frames only.
      window_text& lines = compressor != nullptr ? own : w;
      if (!form_window(lines, static_cast<std::size_t>(c % pair_windows_), *pair_tails)) {
        crew_.aborted.store(true);
        return;
      }
      if (compressor != nullptr) {
        w.frame.clear();
        compressor->compress(own.text.data(), own.used, w.frame);
        w.used = own.used;
        w.lines = own.lines;
      }
      windows_.publish(c, holding);
    }
  }

  parallel_end write(block_emitter emit) {
    const bool frames = crew_.params.zstd_level > 0;
    return write_in_order(crew_, windows_, holding, crew_.plan.pairs * pair_windows_,
                          [&](std::int64_t c, const window_text& w) {
                            const bool emitted =
                                frames ? emit(w.frame.data(), w.frame.size(), w.used, w.lines)
                                       : emit(w.text.data(), w.used, w.used, w.lines);
                            if (c % pair_windows_ == pair_windows_ - 1) {
                              // Every window of the pair is formed: its tails make room.
                              assert(tails_.at(c / pair_windows_, ready));
                              tails_.release(c / pair_windows_);
                            }
                            return emitted;
                          });
  }

 private:
  // Evaluates the tails of pair when they are free for it and no other
  // worker has taken them; false when a stop cut the evaluation short.
  bool evaluate_if_free(std::int64_t pair, tail_evaluator& tails) {
    if (!tails_.claim(pair, free, evaluating)) return true;
    if (!tails.start_demand(crew_.plan.d1(pair), crew_.plan.d2(pair), tails_.payload(pair))) {
      return false;
    }
    tails_.publish(pair, ready);
    return true;
  }

  // Evaluates the tails of the first pair from pair on, within the ring,
  // that no worker has taken; evaluated says whether there was one. False
  // when a stop cut the evaluation short.
  bool evaluate_one_ahead(std::int64_t pair, tail_evaluator& tails, bool& evaluated) {
    const auto ahead = static_cast<std::int64_t>(tails_.size());
    for (std::int64_t next = pair; next < pair + ahead && next < crew_.plan.pairs; ++next) {
      if (tails_.seen(next, std::memory_order_relaxed) != tails_.word(next, free)) continue;
      if (!tails_.claim(next, free, evaluating)) continue;
      evaluated = true;
      if (!tails.start_demand(crew_.plan.d1(next), crew_.plan.d2(next), tails_.payload(next))) {
        return false;
      }
      tails_.publish(next, ready);
      return true;
    }
    return true;
  }

  // The tails of a pair for its windows: evaluated by the first worker that
  // needs them, read by every other. A worker that would wait for another
  // to evaluate them evaluates those of the pairs after it instead, as far
  // as their slots are free. Null when the run is aborted or stopped first.
  const demand_tails* tails_for(std::int64_t pair, tail_evaluator& tails) {
    for (;;) {
      if (!evaluate_if_free(pair, tails)) return nullptr;
      const std::uint32_t now = tails_.seen(pair);
      if (now == tails_.word(pair, ready)) return &tails_.payload(pair);
      if (crew_.gives_up()) return nullptr;
      bool helped = false;
      const auto ahead = static_cast<std::int64_t>(tails_.size());
      for (std::int64_t next = pair + 1; next < pair + ahead && next < crew_.plan.pairs; ++next) {
        if (tails_.seen(next, std::memory_order_relaxed) != tails_.word(next, free)) continue;
        if (!evaluate_if_free(next, tails)) return nullptr;
        helped = true;
        break;
      }
      if (!helped) tails_.wait_for_change(pair, now);
    }
  }

  // States in a window of a listed run: a block's worth of lines, or a
  // frame's when they are compressed.
  static std::size_t listed_window_states(const crew_state& crew) {
    const double line_bytes = pair_bytes(crew.shared) / std::max(crew.shared.state_count(), 1.0);
    const std::size_t bytes =
        crew.params.zstd_level > 0 ? frame_plain_bytes : crew.budgets.block_bytes;
    return std::max<std::size_t>(1,
                                 static_cast<std::size_t>(static_cast<double>(bytes) / line_bytes));
  }

  // The lines of one window of a listed run: a range of the list.
  bool form_listed_window(window_text& w, std::size_t window, const demand_tails& tails) {
    const std::size_t first = window * listed_window_states_;
    const std::size_t last =
        std::min(first + listed_window_states_, crew_.shared.fill_ids().size());
    return append_listed_lines(w.text, w.used, w.lines, crew_.shared, tails, first, last,
                               [] { return stop_requested(); });
  }

  // The lines of one window: from the window's first state,
  // window_states() states or up to the last.
  bool form_window(window_text& w, std::size_t window, const demand_tails& tails) {
    w.used = 0;
    w.lines = 0;
    if (listed_window_states_ > 0) return form_listed_window(w, window, tails);
    const std::size_t count = crew_.shared.window_states();
    bool stopped = false;
    visit_admitted_states_from(
        crew_.params, crew_.profile, crew_.shared.window_starts()[window],
        [&](const scenario& state) {
          if (w.lines == count) return false;
          const std::size_t room = crew_.shared.line_room() + short_copy;
          if (w.text.size() < w.used + room) {
            w.text.resize(std::max(2 * w.text.size(), w.used + room));
          }
          const tail_text tail = tails.of(crew_.shared.id_of(state, crew_.profile));
          w.used = static_cast<std::size_t>(
              put_state_line(w.text.data() + w.used, state, crew_.profile, tail) - w.text.data());
          if (++w.lines % 1024 == 0 && stop_requested()) stopped = true;
          return !stopped;
        });
    return !stopped;
  }

  crew_state& crew_;
  const std::size_t listed_window_states_;  // 0: windows from their first states
  const std::int64_t pair_windows_;
  sequence_ring<window_text, 2> windows_;
  sequence_ring<demand_tails, 3> tails_;
};

// A listed run in units: unit u is a run of consecutive pairs, whose lines
// the worker that takes it forms into the unit's slot of the ring (a
// block), or compresses into frames of at most frame_plain_bytes of lines
// there; the writer appends the units in order.
class unit_pipeline {
 public:
  static constexpr std::uint32_t free = 0;
  static constexpr std::uint32_t holding = 1;
  // Units that each worker may have formed ahead of the writer: one it
  // forms, one the writer takes.
  static constexpr std::size_t slots_per_worker = 2;

  struct unit_block {
    std::vector<char> frames;
    std::size_t plain = 0;
    std::size_t lines = 0;
  };

  unit_pipeline(crew_state& crew, int workers)
      : crew_(crew),
        compressed_(crew.params.zstd_level > 0),
        per_unit_(std::clamp<std::int64_t>(
            std::min(crew.plan.pairs /
                         ((compressed_ ? frame_units_per_worker : units_per_worker) * workers),
                     static_cast<std::int64_t>(static_cast<double>(compressed_
                                                                       ? unit_plain_bytes_max
                                                                       : crew.budgets.block_bytes) /
                                               pair_bytes(crew.shared))),
            1, std::max<std::int64_t>(crew.plan.pairs, 1))),
        ring_(static_cast<std::size_t>(workers) * slots_per_worker) {}

  void wake_everyone() { ring_.wake_everyone(); }

  void work(tail_evaluator& tails) {
    // A compressed unit's lines go through one frame's worth of the
    // worker's own lines, with the room put_listed_lines needs past its
    // limit; a plain unit's are formed in its slot.
    std::unique_ptr<frame_compressor> compressor;
    std::vector<char> plain;
    if (compressed_) {
      compressor = std::make_unique<frame_compressor>(crew_.params.zstd_level);
      plain.resize(frame_plain_bytes + short_copy);
    }
    const std::int64_t units = crew_.plan.units(per_unit_);
    auto give_up = [this] { return crew_.gives_up(); };
    const std::size_t states = crew_.shared.fill_ids().size();
    for (;;) {
      const std::int64_t u = crew_.next_unit.fetch_add(1);
      if (u >= units) return;
      if (!ring_.wait_for(u, free, give_up)) return;
      unit_block& out = ring_.payload(u);
      // A plain slot keeps its size from unit to unit: it is not cleared.
      if (compressed_) out.frames.clear();
      out.plain = 0;
      out.lines = 0;
      char* const begin = plain.data();
      const char* const limit = begin + frame_plain_bytes;
      char* end = begin;
      auto put_frame = [&] {
        if (end == begin) return;
        compressor->compress(begin, static_cast<std::size_t>(end - begin), out.frames);
        out.plain += static_cast<std::size_t>(end - begin);
        end = begin;
      };
      auto put_compressed = [&](const demand_tails& pair_tails) {
        for (std::size_t next = 0; next < states;) {
          if (end + crew_.shared.line_room() > limit) put_frame();
          const std::size_t first = next;
          end = put_listed_lines(end, limit, crew_.shared, pair_tails, next);
          out.lines += next - first;
          if (give_up()) return false;
        }
        return true;
      };
      const std::int64_t last = std::min((u + 1) * per_unit_, crew_.plan.pairs);
      for (std::int64_t pair = u * per_unit_; pair < last; ++pair) {
        if (!tails.start_demand(crew_.plan.d1(pair), crew_.plan.d2(pair)) ||
            !(compressed_ ? put_compressed(tails.tails())
                          : append_listed_lines(out.frames, out.plain, out.lines, crew_.shared,
                                                tails.tails(), 0, states, give_up))) {
          crew_.aborted.store(true);
          return;
        }
      }
      if (compressed_) put_frame();
      ring_.publish(u, holding);
    }
  }

  parallel_end write(block_emitter emit) {
    return write_in_order(
        crew_, ring_, holding, crew_.plan.units(per_unit_), [&](std::int64_t, const unit_block& f) {
          return emit(f.frames.data(), compressed_ ? f.frames.size() : f.plain, f.plain, f.lines);
        });
  }

 private:
  // Fewer units than for tails: a unit's lines make its frames, which
  // compress better the longer they are.
  static constexpr std::int64_t frame_units_per_worker = 4;

  crew_state& crew_;
  const bool compressed_;
  const std::int64_t per_unit_;
  sequence_ring<unit_block, 2> ring_;
};

// Starts the workers on the pipeline, writes on this thread, and joins
// every worker whatever ends the writer. Where the system gives fewer
// threads than asked (a limit on processes or on address space), the run
// goes on with those it got: units are claimed, not assigned. With none,
// the caller runs on its own thread.
template <typename Pipeline, typename Emitter>
parallel_end run_crew(const shared_fills& shared, const run_params& params,
                      const variant_profile& profile, const sharing_budgets& budgets, int workers,
                      Emitter emit, const tails_step* after = nullptr,
                      std::int64_t unit_pairs_max = 0) {
  // Without memory for the slots nothing has started.
  std::unique_ptr<crew_state> crew;
  std::unique_ptr<Pipeline> pipe;
  try {
    crew = std::make_unique<crew_state>(shared, params, profile, budgets, workers);
    crew->after = after;
    crew->unit_pairs_max = unit_pairs_max;
    pipe = std::make_unique<Pipeline>(*crew, workers);
  } catch (const std::bad_alloc&) {
    return parallel_end::not_started;
  }
  auto work = [&](int) {
    try {
      tail_evaluator tails(crew->shared, crew->params, crew->profile, crew->budgets,
                           crew->saturated.get());
      pipe->work(tails);
    } catch (const std::bad_alloc&) {
      // The whole run is cancelled: the other workers leave their searches
      // too, and the writer says why.
      crew->out_of_memory.store(true);
      cancel_run();
    }
    // A worker that leaves early wakes every waiting thread: it may have
    // aborted the run.
    if (crew->aborted.load() || crew->out_of_memory.load()) {
      crew->aborted.store(true);
      pipe->wake_everyone();
    }
  };
  // Stop signals go to the writer, which waits in the system (for a slot,
  // for the file's lock, for a reader) and must see them there.
  worker_crew threads;
  if (threads.start(workers, work) == 0) return parallel_end::not_started;
  auto join_all = [&] {
    crew->aborted.store(true);
    pipe->wake_everyone();
    threads.join();
  };
  parallel_end end = parallel_end::done;
  try {
    end = pipe->write(emit);
  } catch (...) {
    join_all();
    throw;
  }
  join_all();
  if (end == parallel_end::done && crew->out_of_memory.load()) return parallel_end::out_of_memory;
  return end;
}

}  // namespace

parallel_end run_in_parallel(const shared_fills& shared, const run_params& params,
                             const variant_profile& profile, const sharing_budgets& budgets,
                             int workers, pair_emitter emit, const tails_step* after,
                             std::int64_t unit_pairs_max) {
  return run_crew<pair_pipeline>(shared, params, profile, budgets, workers, emit, after,
                                 unit_pairs_max);
}

parallel_end run_pairs_on_this_thread(const shared_fills& shared, const run_params& params,
                                      const variant_profile& profile,
                                      const sharing_budgets& budgets, serial_pair_emitter emit,
                                      const tails_step* after) {
  tail_evaluator evaluator(shared, params, profile, budgets);
  demand_tails tails;
  const pair_plan plan = plan_pairs(params, profile);
  for (std::int64_t pair = 0; pair < plan.pairs; ++pair) {
    if (!evaluator.start_demand(plan.d1(pair), plan.d2(pair), tails)) return parallel_end::stopped;
    if (after != nullptr && !(*after)(pair, tails)) return parallel_end::stopped;
    if (!emit(tails, evaluator)) return parallel_end::write_failed;
  }
  return parallel_end::done;
}

pair_tails_setup prepare_pair_tails(const run_params& params, const variant_profile& profile,
                                    int workers, shared_fills& shared, sharing_budgets& budgets) {
  sharing_budgets caps;
  caps.state_list_bytes = 0;
  caps.window_states = 0;
  // The pairs' tails go through the ring alone, without the lines of a
  // table: as many fill vectors are numbered as one worker's slots hold the
  // tails of in it (a run of more workers takes fewer, pair_workers).
  caps.fill_vectors = std::max<std::size_t>(
      caps.fill_vectors, tails_ring_bytes / (static_cast<std::size_t>(slots_per_worker_min) * 100));
  budgets = plan_budgets(caps, process_memory_bound(), workers, 0);
  if (!shared.prepare(params, profile, budgets)) return pair_tails_setup::stopped;
  budgets.group_cache_bytes = group_cache_within(budgets, shared.bytes());
  if (plan_pairs(params, profile).pairs == 0 || shared.state_count() == 0) {
    return pair_tails_setup::empty;
  }
  return shared.numbered() ? pair_tails_setup::ready : pair_tails_setup::not_numbered;
}

parallel_end run_pair_tails(const shared_fills& shared, const run_params& params,
                            const variant_profile& profile, const sharing_budgets& budgets,
                            int workers, pair_emitter emit, const tails_step& step,
                            std::int64_t unit_pairs_max) {
  parallel_end end = parallel_end::not_started;
  const int crew = pair_workers(shared, workers);
  if (crew > 1) {
    end = run_in_parallel(shared, params, profile, budgets, crew, emit, &step, unit_pairs_max);
  }
  if (end != parallel_end::not_started) return end;
  return run_pairs_on_this_thread(
      shared, params, profile, budgets,
      [&](const demand_tails& tails, tail_evaluator&) { return emit(tails); }, &step);
}

parallel_end run_blocks_in_parallel(const shared_fills& shared, const run_params& params,
                                    const variant_profile& profile, const sharing_budgets& budgets,
                                    int workers, block_emitter emit) {
  assert(shared.listed() || shared.windowed());
  // A compressed unit is held as frames, its lines in the worker's own
  // buffer: it keeps whole pairs, however large. (Cut into windows of a
  // frame each, a large pair's compressing takes half as much time again.)
  // A plain unit is one pair at least, and a worker has two of them in the
  // ring: within the three blocks a worker is given, a pair up to half as
  // large again as a block still goes whole, evaluated by the worker that
  // forms its lines instead of waiting for the tails another evaluates.
  const bool in_units =
      shared.listed() && (params.zstd_level > 0 ||
                          pair_bytes(shared) <= 1.5 * static_cast<double>(budgets.block_bytes));
  if (in_units) return run_crew<unit_pipeline>(shared, params, profile, budgets, workers, emit);
  return run_crew<window_pipeline>(shared, params, profile, budgets, workers, emit);
}

}  // namespace fairpack
