// Worker threads that evaluate the tails of demand pairs, and the writer
// that forms and appends their lines in walk order.
#include "parallel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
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

// Waits are bounded so that a stop request, which only sets a flag, is
// seen within this time even by a thread that sleeps.
constexpr auto wait_slice = std::chrono::milliseconds(20);

// One demand pair's tails, evaluated by a worker for the writer.
struct slot {
  demand_tails tails;
  bool last = false;  // the last pair of its unit
};

// What a worker and the writer share: the worker's evaluated slots in walk
// order and its free ones, under a lock of their own, so that workers do
// not contend with each other. A waiting worker is woken when half of its
// slots are free again, not for each one, which keeps the wake-ups few.
struct worker_queue {
  std::mutex lock;
  std::condition_variable worker_wake;  // slots freed, a unit to claim, an abort
  std::condition_variable writer_wake;  // a slot evaluated
  std::deque<slot*> ready;
  std::vector<slot*> free;
  bool worker_waits = false;
  bool writer_waits = false;
};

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
// worker's share of the pairs comes in this many units at least, and
// workers claim at most this many units each ahead of the writer.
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

class pipeline {
 public:
  pipeline(const shared_fills& shared, const run_params& params, const variant_profile& profile,
           const sharing_budgets& budgets, int workers)
      : shared_(shared),
        params_(params),
        profile_(profile),
        budgets_(budgets),
        slots_per_worker_(slots_per_worker(shared, workers)),
        plan_(plan_units(params, profile, workers, slots_per_worker_)),
        queues_(static_cast<std::size_t>(workers)),
        window_(units_per_worker * workers),
        claimed_unit_(static_cast<std::size_t>(window_)),
        claimed_by_(static_cast<std::size_t>(window_)),
        slots_(static_cast<std::size_t>(workers) * static_cast<std::size_t>(slots_per_worker_)) {
    // The workers share a quarter of the group cache a single thread keeps:
    // the slots take their share of the run's memory, and with the work
    // spread over the workers the cache matters less.
    budgets_.group_cache_bytes /= 4 * static_cast<std::size_t>(workers);
    for (std::atomic<std::int64_t>& u : claimed_unit_) u.store(-1);
    // The slots outlive every thread: the writer may be reading one when a
    // worker ends.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      queues_[i / static_cast<std::size_t>(slots_per_worker_)].free.push_back(&slots_[i]);
    }
  }

  parallel_end run(int workers, pair_emitter emit) {
    // Where the system gives fewer threads than asked (a limit on processes
    // or on address space), the run goes on with those it got: units are
    // claimed, not assigned. With none, the caller runs on its own thread.
    // The workers' stacks are small: their calls nest a few levels only.
    std::vector<pthread_t> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    std::vector<start> starts(static_cast<std::size_t>(workers));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    // Stop signals go to the writer, which waits in the system (for the
    // file's lock, for a reader) and must see them there: the workers are
    // started with them blocked, so that none can land on a worker before
    // it would have blocked them itself.
    sigset_t previous;
    block_stop_signals(&previous);
    for (int w = 0; w < workers; ++w) {
      starts[static_cast<std::size_t>(w)] = {this, w};
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &pipeline::enter,
                         &starts[static_cast<std::size_t>(w)]) != 0) {
        break;
      }
      threads.push_back(thread);  // within the reserved room: cannot throw
    }
    restore_signal_mask(&previous);
    pthread_attr_destroy(&attributes);
    if (threads.empty()) return parallel_end::not_started;
    // Every worker is joined before the pipeline goes, whatever ends the
    // writer.
    parallel_end end = parallel_end::done;
    try {
      end = write_all(emit);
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
  void abort() {
    aborted_.store(true);
    for (worker_queue& q : queues_) {
      std::lock_guard<std::mutex> hold(q.lock);
      q.worker_wake.notify_all();
      q.writer_wake.notify_all();
    }
  }

  struct start {
    pipeline* run;
    int worker;
  };
  static void* enter(void* argument) {
    const start& s = *static_cast<const start*>(argument);
    s.run->work(s.worker);
    return nullptr;
  }

  void work(int w) {
    try {
      tail_evaluator tails(shared_, params_, profile_, budgets_);
      form_units(w, tails);
    } catch (const std::bad_alloc&) {
      // The whole run is cancelled: the other workers leave their searches
      // too, and the writer says why.
      out_of_memory_.store(true);
      cancel_run();
      abort();
    }
  }

  // Claims the next unit, within a window ahead of the writer; -1 when
  // there is none or the run is aborted.
  std::int64_t claim(int w) {
    worker_queue& q = queues_[static_cast<std::size_t>(w)];
    for (;;) {
      if (aborted_.load()) return -1;
      std::int64_t u = next_unit_.load();
      if (u >= plan_.units) return -1;
      if (u >= written_unit_.load() + window_) {
        std::unique_lock<std::mutex> hold(q.lock);
        q.worker_waits = true;
        q.worker_wake.wait_for(hold, wait_slice);
        q.worker_waits = false;
        continue;
      }
      if (!next_unit_.compare_exchange_weak(u, u + 1)) continue;
      const std::size_t slot = static_cast<std::size_t>(u % window_);
      claimed_by_[slot].store(w);
      claimed_unit_[slot].store(u);
      return u;
    }
  }

  slot* take_free(int w) {
    worker_queue& q = queues_[static_cast<std::size_t>(w)];
    std::unique_lock<std::mutex> hold(q.lock);
    while (!aborted_.load() && q.free.empty()) {
      q.worker_waits = true;
      q.worker_wake.wait_for(hold, wait_slice);
      q.worker_waits = false;
    }
    if (aborted_.load()) return nullptr;
    slot* b = q.free.back();
    q.free.pop_back();
    b->last = false;
    return b;
  }

  void hand_on(int w, slot* b) {
    worker_queue& q = queues_[static_cast<std::size_t>(w)];
    std::lock_guard<std::mutex> hold(q.lock);
    q.ready.push_back(b);
    if (q.writer_waits) q.writer_wake.notify_one();
  }

  void form_units(int w, tail_evaluator& tails) {
    for (std::int64_t u; (u = claim(w)) >= 0;) {
      const std::int64_t first = u * plan_.per_unit;
      const std::int64_t last = std::min(first + plan_.per_unit, plan_.pairs);
      for (std::int64_t pair = first; pair < last; ++pair) {
        slot* b = take_free(w);
        if (b == nullptr) return;
        const int d1 = plan_.d1_first + static_cast<int>(pair / plan_.d2_count);
        const int d2 = plan_.d2_first + static_cast<int>(pair % plan_.d2_count);
        if (!tails.start_demand(d1, d2, b->tails)) return abort();
        b->last = pair + 1 == last;
        hand_on(w, b);
      }
    }
  }

  // The worker that claimed unit u, once it has; -1 while none has.
  int owner_of(std::int64_t u) const {
    const std::size_t slot = static_cast<std::size_t>(u % window_);
    if (claimed_unit_[slot].load() != u) return -1;
    return claimed_by_[slot].load();
  }

  // The next slot of unit u, from the worker that claimed it; null when
  // the run is stopped or aborted.
  slot* next_slot(std::int64_t u, int& w) {
    for (;;) {
      if (stop_requested() || aborted_.load()) return nullptr;
      w = owner_of(u);
      if (w < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      worker_queue& q = queues_[static_cast<std::size_t>(w)];
      std::unique_lock<std::mutex> hold(q.lock);
      if (!q.ready.empty()) {
        slot* b = q.ready.front();
        q.ready.pop_front();
        return b;
      }
      q.writer_waits = true;
      q.writer_wake.wait_for(hold, wait_slice);
      q.writer_waits = false;
    }
  }

  void give_back(int w, slot* b, bool unit_written, std::int64_t u) {
    worker_queue& q = queues_[static_cast<std::size_t>(w)];
    {
      std::lock_guard<std::mutex> hold(q.lock);
      q.free.push_back(b);
      if (q.worker_waits && 2 * q.free.size() >= static_cast<std::size_t>(slots_per_worker_)) {
        q.worker_wake.notify_one();
      }
    }
    if (!unit_written) return;
    // A written unit opens the window for one more claim.
    written_unit_.store(u + 1);
    for (worker_queue& other : queues_) {
      std::lock_guard<std::mutex> hold(other.lock);
      if (other.worker_waits && !other.free.empty()) other.worker_wake.notify_one();
    }
  }

  // The writer: the units in order, each unit's pairs in order.
  parallel_end write_all(pair_emitter emit) {
    for (std::int64_t u = 0; u < plan_.units; ++u) {
      for (bool last = false; !last;) {
        int w = -1;
        slot* b = next_slot(u, w);
        if (b == nullptr) {
          if (stop_signal() != 0) return parallel_end::stopped;
          return out_of_memory_.load() ? parallel_end::out_of_memory : parallel_end::stopped;
        }
        const bool emitted = emit(b->tails);
        last = b->last;
        give_back(w, b, last, u);
        if (!emitted) return parallel_end::write_failed;
      }
    }
    return parallel_end::done;
  }

  const shared_fills& shared_;
  const run_params& params_;
  const variant_profile& profile_;
  sharing_budgets budgets_;
  const int slots_per_worker_;
  const unit_plan plan_;

  std::vector<worker_queue> queues_;
  const std::int64_t window_;
  // The unit claimed last at each slot u % window_, and by which worker.
  std::vector<std::atomic<std::int64_t>> claimed_unit_;
  std::vector<std::atomic<int>> claimed_by_;
  std::vector<slot> slots_;
  std::atomic<std::int64_t> next_unit_{0};
  std::atomic<std::int64_t> written_unit_{0};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> out_of_memory_{false};
};

}  // namespace

parallel_end run_in_parallel(const shared_fills& shared, const run_params& params,
                             const variant_profile& profile, const sharing_budgets& budgets,
                             int workers, pair_emitter emit) {
  // Without memory for the slots nothing has started: the caller runs on
  // its own thread.
  std::unique_ptr<pipeline> p;
  try {
    p = std::make_unique<pipeline>(shared, params, profile, budgets, workers);
  } catch (const std::bad_alloc&) {
    return parallel_end::not_started;
  }
  return p->run(workers, emit);
}

}  // namespace fairpack
