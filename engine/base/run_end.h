// How a run, or a step of one, ended: finished, stopped by a signal, or
// failed (with the status the process ends with). The exit status follows
// from it in one place.
#pragma once

namespace fairpack {

// Exit statuses besides 0.
constexpr int status_failure = 1;        // a file could not be written
constexpr int status_bad_arguments = 2;  // -m or -r absent or out of range
constexpr int status_signal_base = 128;  // plus the signal that stopped the run

class run_end {
 public:
  // Finished.
  constexpr run_end() = default;

  static constexpr run_end finished() { return {}; }
  static constexpr run_end stopped_by(int signal) { return {what::stopped, signal}; }
  // Failed, having said why.
  static constexpr run_end failure(int status = status_failure) { return {what::failed, status}; }

  constexpr bool ok() const { return what_ == what::finished; }
  constexpr bool stopped() const { return what_ == what::stopped; }
  constexpr bool failed() const { return what_ == what::failed; }
  // The signal that stopped it; 0 unless stopped.
  constexpr int signal() const { return stopped() ? value_ : 0; }
  constexpr int exit_status() const {
    switch (what_) {
      case what::finished:
        return 0;
      case what::stopped:
        return status_signal_base + value_;
      case what::failed:
        return value_;
    }
    return status_failure;
  }

 private:
  enum class what { finished, stopped, failed };
  constexpr run_end(what w, int value) : what_(w), value_(value) {}

  what what_ = what::finished;
  int value_ = 0;
};

}  // namespace fairpack
