// The engine's worker threads.
#include "crew.h"

#include <csignal>
#include <new>

#include "stop.h"

namespace fairpack {

void* worker_crew::enter(void* argument) {
  auto* crew = static_cast<worker_crew*>(argument);
  (*crew->work_)(crew->next_seat_.fetch_add(1));
  return nullptr;
}

int worker_crew::start(int count, function_ref<void(int seat)> work) {
  join();
  // Held for the threads, which read it until they return.
  work_.emplace(work);
  next_seat_.store(0);
  try {
    threads_.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, worker_stack_bytes);
  sigset_t previous;
  block_stop_signals(&previous);
  for (int w = 0; w < count; ++w) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, enter, this) != 0) break;
    threads_.push_back(thread);  // within the reserved room: cannot throw
  }
  restore_signal_mask(&previous);
  pthread_attr_destroy(&attributes);
  return started();
}

void worker_crew::join() {
  for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
  work_.reset();
}

}  // namespace fairpack
