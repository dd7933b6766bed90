// The one crew of worker threads that the engine starts, whatever it runs
// on them: a run's pipelines, the record table's, a batch of decisions.
// The threads start with the stop signals blocked (a stop must land on the
// thread that waits in the system for the others, and be seen there) and
// with small stacks; a thread the system will not start (a limit on
// processes or on address space) leaves its work to those that did, since
// work is claimed by the threads, never assigned to them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "function_ref.h"

namespace fairpack {

// Stack of a worker thread: the workers' calls nest a few levels only.
constexpr std::size_t worker_stack_bytes = std::size_t{256} * 1024;

class worker_crew {
 public:
  worker_crew() = default;
  worker_crew(const worker_crew&) = delete;
  worker_crew& operator=(const worker_crew&) = delete;
  // Joins the threads: whatever ends the caller, none outlives its work.
  ~worker_crew() { join(); }

  // Starts up to count threads, each calling work with its seat (0, 1,
  // ...). The callable work refers to must outlive the crew's join: a
  // named one, not a temporary. Returns how many started:
  // fewer where the system gives fewer, 0 when it gives none (the caller
  // then does the work on its own thread).
  int start(int count, function_ref<void(int seat)> work);
  // Waits for every thread to return from its work.
  void join();
  int started() const { return static_cast<int>(threads_.size()); }

 private:
  static void* enter(void* crew);

  std::vector<pthread_t> threads_;
  std::optional<function_ref<void(int)>> work_;
  std::atomic<int> next_seat_{0};
};

}  // namespace fairpack
