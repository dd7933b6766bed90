// A program's process: its standard descriptors, its command line, and how
// it ends: the exit status, or death by the signal that stopped it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "explain.h"
#include "stop.h"
#include "trace.h"

namespace fairpack {

namespace {

// A program started with standard input, output or error closed would give
// that descriptor to the first file it opens, and a message or the trace
// would land in the result file: each closed one is opened on /dev/null
// first.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      ::close(opened);
    }
  }
}

// A run stopped by a signal, its lines safe and what standard output holds
// handed on, dies by that signal.
void die_if_stopped_by_signal() {
  if (const int signal = stop_signal(); signal != 0) {
    std::fflush(stdout);
    die_by_signal(signal);
  }
}

}  // namespace

int run_program(int argc, char** argv, const variant_profile& profile) {
  open_closed_standard_descriptors();
  run_params params;
  parse_detail detail;
  const parse_outcome outcome = parse_command_line(argc, argv, params, &detail);
  switch (outcome) {
    case parse_outcome::run:
      break;
    case parse_outcome::help:
      std::printf("%s", help_text(profile).c_str());
      return 0;
    case parse_outcome::version:
      std::printf("%s", version_text(profile).c_str());
      return 0;
    case parse_outcome::explain: {
      if (profile.fixed_scenario) {
        std::fprintf(stderr, "%s: --explain is not offered: the trace shows the one scenario\n",
                     profile.name);
        return status_bad_arguments;
      }
      install_stop_handlers();
      const int status = explain_scenario(params, profile, detail.scenario, stdout, stderr);
      die_if_stopped_by_signal();
      return status;
    }
    default:
      std::fprintf(stderr, "%s: %s\n", profile.name, refusal_text(outcome, detail).c_str());
      if (refusal_shows_usage(outcome)) std::printf("%s", usage_text);
      return status_bad_arguments;
  }
  const file_names names = build_file_names(params, profile);

  install_stop_handlers();
  stream_trace trace(stdout);
  const run_outcome result =
      run_scenarios(params, profile, names, profile.trace ? &trace : nullptr, stderr);
  // The whole lines are in the file; what the trace holds goes out too.
  if (result.status == status_signal_base + stop_signal()) die_if_stopped_by_signal();
  if (result.status != 0) return result.status;
  if (profile.print_choices) std::printf("choices: %lld\n", static_cast<long long>(result.choices));
  // What reached standard output is part of the result: a failed write
  // there is a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", profile.name,
                 std::strerror(errno));
    return status_failure;
  }
  return 0;
}

}  // namespace fairpack
