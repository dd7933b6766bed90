// The stop request and its signal handlers.
#include "stop.h"

#include <initializer_list>

namespace fairpack {

volatile std::sig_atomic_t interrupt_signal = 0;

namespace {

void on_stop_signal(int signal) { interrupt_signal = signal; }

void catch_unless_ignored(int signal) {
  struct sigaction previous {};
  if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in the system (for the lock of a file another run
  // is appending to) returns, and the run looks at the request.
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

void install_stop_handlers() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) catch_unless_ignored(signal);
  ignore(SIGPIPE);
  ignore(SIGXFSZ);
}

}  // namespace fairpack
