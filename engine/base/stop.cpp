// The stop token and its signal handlers.
#include "stop.h"

#include <pthread.h>

#include <initializer_list>

namespace fairpack {

std::atomic<int> stop_state{0};

namespace {

void set_once(int reason) {
  int expected = 0;
  stop_state.compare_exchange_strong(expected, reason, std::memory_order_relaxed);
}

void on_stop_signal(int signal) { set_once(signal); }

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void catch_unless_ignored(int signal) {
  struct sigaction previous {};
  if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in the system (for the lock of a file another run
  // is appending to, for a reader of a FIFO) returns, and the run looks at
  // the request.
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

void ignore(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void request_stop(int signal) { set_once(signal); }

void cancel_run() { set_once(cancelled_by_run); }

void clear_cancellation() {
  int expected = cancelled_by_run;
  stop_state.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

void reset_stop() { stop_state.store(0, std::memory_order_relaxed); }

void install_stop_handlers() {
  for (int signal : stop_signals) catch_unless_ignored(signal);
  ignore(SIGPIPE);
  ignore(SIGXFSZ);
}

void block_stop_signals(sigset_t* previous) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : stop_signals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t* previous) {
  pthread_sigmask(SIG_SETMASK, previous, nullptr);
}

void die_by_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace fairpack
