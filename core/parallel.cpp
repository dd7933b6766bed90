// Worker threads that form blocks of result lines, and the writer that
// appends them in walk order.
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

#include "command_line.h"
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
  return std::clamp(static_cast<int>(workers), 1, available);
}

namespace {

// Stack of a worker thread.
constexpr std::size_t worker_stack_bytes = 256 * 1024;

// Waits are bounded so that a stop request, which only sets a flag, is
// seen within this time even by a thread that sleeps.
constexpr auto wait_slice = std::chrono::milliseconds(20);

// Bytes of lines a block holds before it is handed on, for a run of the
// given pairs over the workers.
std::size_t block_fill(const shared_fills& shared, double pairs, int workers) {
  const double share = pairs * pair_bytes(shared) / (static_cast<double>(workers) * blocks_per_run);
  return static_cast<std::size_t>(
      std::clamp(share, static_cast<double>(block_bytes_min), static_cast<double>(block_bytes)));
}

// A block has room past its fill for one more line and a fixed-size copy.
std::size_t block_capacity(std::size_t fill) { return fill + line_bytes_max + 2 * short_copy; }

struct block {
  // Left uninitialised: a page is only touched when lines are formed in it.
  std::unique_ptr<char[]> data;
  std::size_t used = 0;
  double lines = 0;
  bool last = false;  // the last block of its unit
};

// What a worker and the writer share: the worker's formed blocks in walk
// order and its free ones, under a lock of their own, so that workers do
// not contend with each other. A waiting worker is woken when half of its
// blocks are free again, not for each one, which keeps the wake-ups few.
struct worker_queue {
  std::mutex lock;
  std::condition_variable worker_wake;  // blocks freed, a unit to claim, an abort
  std::condition_variable writer_wake;  // a block formed
  std::deque<block*> ready;
  std::vector<block*> free;
  bool worker_waits = false;
  bool writer_waits = false;
};

// A unit is a run of consecutive demand pairs, so that a worker's group
// cache sees the demands in the order that lets it reuse their groups.
struct unit_plan {
  std::size_t block_fill;
  std::int64_t pairs;
  std::int64_t per_unit;
  std::int64_t units;
  int d1_first;
  int d2_first;
  std::int64_t d2_count;
};

unit_plan plan_units(const shared_fills& shared, const run_params& params,
                     const variant_profile& profile, int workers) {
  const demand_range r1 = d1_range(params, profile);
  const demand_range r2 = d2_range(params, profile);
  unit_plan plan{};
  plan.d1_first = r1.first;
  plan.d2_first = r2.first;
  plan.d2_count = r2.last - r2.first + 1;
  plan.pairs = static_cast<std::int64_t>(r1.last - r1.first + 1) * plan.d2_count;
  plan.block_fill = block_fill(shared, static_cast<double>(plan.pairs), workers);
  // A worker forms a unit while the writer writes the one it formed before:
  // a unit's lines fill at most half of its blocks.
  const double fits = std::max(1, blocks_per_worker / 2) * static_cast<double>(plan.block_fill) /
                      pair_bytes(shared);
  const std::int64_t balanced = plan.pairs / (4 * static_cast<std::int64_t>(workers));
  plan.per_unit =
      std::max<std::int64_t>(1, std::min(balanced, static_cast<std::int64_t>(std::min(fits, 1e9))));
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
        plan_(plan_units(shared, params, profile, workers)),
        queues_(static_cast<std::size_t>(workers)),
        window_(4 * static_cast<std::int64_t>(workers)),
        claimed_unit_(static_cast<std::size_t>(window_)),
        claimed_by_(static_cast<std::size_t>(window_)),
        blocks_(static_cast<std::size_t>(workers) * blocks_per_worker) {
    // The workers share a quarter of the group cache a single thread keeps:
    // the blocks take their share of the run's memory, and with the work
    // spread over the workers the cache matters less.
    budgets_.group_cache_bytes /= 4 * static_cast<std::size_t>(workers);
    for (std::atomic<std::int64_t>& u : claimed_unit_) u.store(-1);
    // The buffers outlive every thread: the writer may be writing from one
    // when a worker ends.
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      blocks_[i].data.reset(new char[block_capacity(plan_.block_fill)]);
      queues_[i / blocks_per_worker].free.push_back(&blocks_[i]);
    }
  }

  parallel_end run(int workers, block_writer write, lines_written progress) {
    // Where the system gives fewer threads than asked (a limit on processes
    // or on address space), the run goes on with those it got: units are
    // claimed, not assigned. With none, the caller runs on its own thread.
    // The workers' stacks are small: their calls nest a few levels only.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    std::vector<pthread_t> threads;
    std::vector<start> starts(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w) {
      starts[static_cast<std::size_t>(w)] = {this, w};
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &pipeline::enter,
                         &starts[static_cast<std::size_t>(w)]) != 0) {
        break;
      }
      threads.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    if (threads.empty()) return parallel_end::not_started;
    const parallel_end end = write_all(write, progress);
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

  // Signals go to the writer, which waits in the system for the file's
  // lock and must see them there.
  static void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
    block_stop_signals();
    try {
      tail_evaluator tails(shared_, params_, profile_, budgets_);
      form_units(w, tails);
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true);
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

  block* take_free(int w) {
    worker_queue& q = queues_[static_cast<std::size_t>(w)];
    std::unique_lock<std::mutex> hold(q.lock);
    while (!aborted_.load() && q.free.empty()) {
      q.worker_waits = true;
      q.worker_wake.wait_for(hold, wait_slice);
      q.worker_waits = false;
    }
    if (aborted_.load()) return nullptr;
    block* b = q.free.back();
    q.free.pop_back();
    b->used = 0;
    b->lines = 0;
    b->last = false;
    return b;
  }

  void hand_on(int w, block* b) {
    worker_queue& q = queues_[static_cast<std::size_t>(w)];
    std::lock_guard<std::mutex> hold(q.lock);
    q.ready.push_back(b);
    if (q.writer_waits) q.writer_wake.notify_one();
  }

  void form_units(int w, tail_evaluator& tails) {
    const std::size_t states = shared_.fill_ids().size();
    for (std::int64_t u; (u = claim(w)) >= 0;) {
      block* b = take_free(w);
      if (b == nullptr) return;
      const std::int64_t first = u * plan_.per_unit;
      const std::int64_t last = std::min(first + plan_.per_unit, plan_.pairs);
      for (std::int64_t pair = first; pair < last; ++pair) {
        const int d1 = plan_.d1_first + static_cast<int>(pair / plan_.d2_count);
        const int d2 = plan_.d2_first + static_cast<int>(pair % plan_.d2_count);
        if (!tails.start_demand(d1, d2)) return abort();
        for (std::size_t next = 0; next < states;) {
          if (b->used >= plan_.block_fill) {
            hand_on(w, b);
            if ((b = take_free(w)) == nullptr) return;
          }
          const std::size_t first = next;
          char* start = b->data.get();
          char* end = put_listed_lines(start + b->used, start + plan_.block_fill + line_bytes_max,
                                       shared_, tails, next);
          b->used = static_cast<std::size_t>(end - start);
          b->lines += static_cast<double>(next - first);
          if (stop_requested()) return abort();
        }
      }
      b->last = true;
      hand_on(w, b);
    }
  }

  // The worker that claimed unit u, once it has; -1 while none has.
  int owner_of(std::int64_t u) const {
    const std::size_t slot = static_cast<std::size_t>(u % window_);
    if (claimed_unit_[slot].load() != u) return -1;
    return claimed_by_[slot].load();
  }

  // The next block of unit u, from the worker that claimed it; null when
  // the run is stopped or aborted.
  block* next_block(std::int64_t u, int& w) {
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
        block* b = q.ready.front();
        q.ready.pop_front();
        return b;
      }
      q.writer_waits = true;
      q.writer_wake.wait_for(hold, wait_slice);
      q.writer_waits = false;
    }
  }

  void give_back(int w, block* b, bool unit_written, std::int64_t u) {
    worker_queue& q = queues_[static_cast<std::size_t>(w)];
    {
      std::lock_guard<std::mutex> hold(q.lock);
      q.free.push_back(b);
      if (q.worker_waits && 2 * q.free.size() >= blocks_per_worker) q.worker_wake.notify_one();
    }
    if (!unit_written) return;
    // A written unit opens the window for one more claim.
    written_unit_.store(u + 1);
    for (worker_queue& other : queues_) {
      std::lock_guard<std::mutex> hold(other.lock);
      if (other.worker_waits && !other.free.empty()) other.worker_wake.notify_one();
    }
  }

  // The writer: the units in order, each unit's blocks in order.
  parallel_end write_all(block_writer write, lines_written progress) {
    double lines = 0;
    for (std::int64_t u = 0; u < plan_.units; ++u) {
      for (bool last = false; !last;) {
        int w = -1;
        block* b = next_block(u, w);
        if (b == nullptr) {
          if (stop_requested()) return parallel_end::stopped;
          return out_of_memory_.load() ? parallel_end::out_of_memory : parallel_end::stopped;
        }
        const bool written = write(b->data.get(), b->used);
        lines += b->lines;
        last = b->last;
        give_back(w, b, last, u);
        if (!written) return parallel_end::write_failed;
        progress(lines);
      }
    }
    return parallel_end::done;
  }

  const shared_fills& shared_;
  const run_params& params_;
  const variant_profile& profile_;
  sharing_budgets budgets_;
  const unit_plan plan_;

  std::vector<worker_queue> queues_;
  const std::int64_t window_;
  // The unit claimed last at each slot u % window_, and by which worker.
  std::vector<std::atomic<std::int64_t>> claimed_unit_;
  std::vector<std::atomic<int>> claimed_by_;
  std::vector<block> blocks_;
  std::atomic<std::int64_t> next_unit_{0};
  std::atomic<std::int64_t> written_unit_{0};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> out_of_memory_{false};
};

}  // namespace

parallel_end run_in_parallel(const shared_fills& shared, const run_params& params,
                             const variant_profile& profile, const sharing_budgets& budgets,
                             int workers, block_writer write, lines_written progress) {
  // Without memory for the blocks nothing has started: the caller runs on
  // its own thread, which needs far less.
  std::unique_ptr<pipeline> p;
  try {
    p = std::make_unique<pipeline>(shared, params, profile, budgets, workers);
  } catch (const std::bad_alloc&) {
    return parallel_end::not_started;
  }
  return p->run(workers, write, progress);
}

}  // namespace fairpack
