// Stop requests: SIGINT, SIGTERM and SIGHUP ask a run to stop at the next
// whole line. Every long loop of a run looks at the request as it turns, so
// a stop is answered in every phase, not only where lines are written.
#pragma once

#include <csignal>

namespace fairpack {

// The signal that asked the run to stop, 0 while none has.
extern volatile std::sig_atomic_t interrupt_signal;

inline bool stop_requested() { return interrupt_signal != 0; }

// Catches SIGINT, SIGTERM and SIGHUP, except one that the program was
// started with ignored: the caller asked for that signal to have no effect,
// and it keeps none. SIGPIPE and SIGXFSZ are ignored, so that a closed
// standard output or a file-size limit is a failed write, reported as such.
void install_stop_handlers();

}  // namespace fairpack
