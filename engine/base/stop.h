// Stop requests and the run's one cancellation. SIGINT, SIGTERM and SIGHUP
// ask a run to stop at the next whole line; a failed write or a worker out
// of memory cancels the run itself. Every long loop of a run, on any
// thread, looks at the one token as it turns, so whatever ends a run ends
// all of it within the same fraction of a second.
#pragma once

#include <atomic>
#include <csignal>

namespace fairpack {

// The token: 0 while the run goes on, the signal that asked it to stop, or
// cancelled_by_run when the run cancelled itself (a failure that the run
// reports). A signal handler sets it, so it must be lock-free.
constexpr int cancelled_by_run = -1;
extern std::atomic<int> stop_state;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets the stop token");

// Whether anything asked the run to stop: what long loops look at.
inline bool stop_requested() { return stop_state.load(std::memory_order_relaxed) != 0; }

// The signal that asked the run to stop, 0 when none has.
inline int stop_signal() {
  const int state = stop_state.load(std::memory_order_relaxed);
  return state > 0 ? state : 0;
}

// Asks the run to stop as the signal would. The first reason wins: a
// signal that comes after a failure does not hide the failure.
void request_stop(int signal);

// Cancels the run for a failure that the run reports itself.
void cancel_run();

// Clears a cancellation by the run, at the start of a run in the same
// process; a pending signal stays.
void clear_cancellation();

// Clears every request, signals included: for tests that stop runs in
// process.
void reset_stop();

// Catches SIGINT, SIGTERM and SIGHUP, except one that the program was
// started with ignored: the caller asked for that signal to have no effect,
// and it keeps none. SIGPIPE and SIGXFSZ are ignored, so that a closed
// standard output or a file-size limit is a failed write, reported as such.
void install_stop_handlers();

// Blocks the stop signals on the calling thread (and the threads it
// starts afterwards), and gives them back.
void block_stop_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t* previous);

// Ends the process by the stop signal, once its lines are safe: the
// default action comes back and the signal is raised again, so the shell
// that started the run sees it killed by the signal (a loop of runs stops
// on Ctrl-C). Returns only if the signal did not end the process.
void die_by_signal(int signal);

}  // namespace fairpack
