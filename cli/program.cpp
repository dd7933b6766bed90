// A program's process: its standard descriptors, its command line, and how
// it ends: the exit status, or death by the signal that stopped it.
#include "program.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "crew.h"
#include "decision.h"
#include "driver.h"
#include "explain.h"
#include "stop.h"
#include "summary.h"
#include "sweep.h"
#include "text.h"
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

// Each allocator arena of a thread reserves 64 MiB of address space. Under
// a limit on the address space (ulimit -v, as batch schedulers set it) the
// workers share as many arenas as a quarter of the limit holds, at least
// one; without a limit the allocator keeps its own choice.
constexpr rlim_t arena_reserve_bytes = rlim_t{64} << 20;
constexpr rlim_t arenas_under_limit_max = 8;

void fit_allocator_to_address_space() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t arenas =
      std::clamp<rlim_t>(limit.rlim_cur / 4 / arena_reserve_bytes, 1, arenas_under_limit_max);
  mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

// The stack a program needs: the deepest calls hold a 64 KiB block (the scan
// for a file's last line feed), and the worker threads get as much as this.
constexpr rlim_t stack_bytes_needed = rlim_t{256} << 10;

// A stack limit below the need is raised to it where the hard limit allows;
// else the program says so rather than crash on its first deep call.
bool fit_stack_limit(const variant_profile& profile) {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= stack_bytes_needed) {
    return true;
  }
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= stack_bytes_needed) {
    limit.rlim_cur = stack_bytes_needed;
    if (setrlimit(RLIMIT_STACK, &limit) == 0) return true;
  }
  // Said without stdio: its unbuffered stderr takes a block of 8 KiB of
  // the very stack that is short.
  char message[256];
  char* end = message;
  auto put = [&](const char* text) {
    const std::size_t length =
        std::min(std::strlen(text), sizeof message - 16 - static_cast<std::size_t>(end - message));
    std::memcpy(end, text, length);
    end += length;
  };
  put(profile.name);
  put(": the stack limit of ");
  end = put_int(end, static_cast<int>(std::min<rlim_t>(limit.rlim_cur >> 10, 1 << 20)));
  put(" KiB is below the ");
  end = put_int(end, static_cast<int>(stack_bytes_needed >> 10));
  put(" KiB a run needs (ulimit -s)\n");
  const ssize_t written = ::write(STDERR_FILENO, message, static_cast<std::size_t>(end - message));
  (void)written;  // nothing more can be said when even this fails
  return false;
}

// A run stopped by a signal, its lines safe and what standard output holds
// handed on, dies by that signal.
void die_if_stopped_by_signal(stream_output& out) {
  if (const int signal = stop_signal(); signal != 0) {
    out.flush();
    die_by_signal(signal);
  }
}

// The first option given that only a table's run takes, or null.
const char* table_option(const run_params& params) {
  if (params.zstd_level > 0) return "-z";
  if (params.parts > 0) return "--part";
  if (params.output != nullptr) return "--output";
  if (params.workers > 0) return "--workers";
  return nullptr;
}

// --explain and --decide answer scenarios and write no table: a program
// with one scenario offers neither (why_not says why), and the options of
// a table are refused with them. False after saying so.
bool scenario_mode_taken(const run_params& params, const variant_profile& profile, const char* mode,
                         const char* why_not) {
  if (profile.fixed_scenario) {
    std::fprintf(stderr, "%s: %s is not offered: %s\n", profile.name, mode, why_not);
    return false;
  }
  if (const char* option = table_option(params); option != nullptr) {
    std::fprintf(stderr, "%s: %s is for a table; %s writes no file\n", profile.name, option, mode);
    return false;
  }
  return true;
}

// The settings of a run: one, or a sweep's.
std::vector<run_params> settings_of(const run_params& params, const parse_detail& detail) {
  return sweep_settings(params, detail.omegas, detail.epsilons);
}

// --explain and --decide answer with one setting.
bool one_setting(const parse_detail& detail, const variant_profile& profile, const char* mode) {
  if (detail.omegas.size() <= 1 && detail.epsilons.size() <= 1) return true;
  std::fprintf(stderr, "%s: a sweep of -o or -e is for a table or --summary; %s takes one value\n",
               profile.name, mode);
  return false;
}

// --summary: the table reduced by the workers into rows of a CSV on
// standard output; no file is written. The fields are checked before any
// work.
run_end summarize_table(const std::vector<run_params>& settings, const variant_profile& profile,
                        const char* fields, stream_output& out) {
  const run_params& params = settings.front();
  if (profile.fixed_scenario) {
    std::fprintf(stderr, "%s: --summary is not offered: the program has one scenario\n",
                 profile.name);
    return run_end::failure(status_bad_arguments);
  }
  if (params.zstd_level > 0 || params.output != nullptr) {
    std::fprintf(stderr, "%s: %s is for a table; --summary writes no file\n", profile.name,
                 params.zstd_level > 0 ? "-z" : "--output");
    return run_end::failure(status_bad_arguments);
  }
  std::vector<int> by;
  std::string why;
  if (!read_summary_fields(profile, fields, by, why)) {
    std::fprintf(stderr, "%s: --summary: %s\n", profile.name, why.c_str());
    return run_end::failure(status_bad_arguments);
  }
  install_stop_handlers();
  // A sweep's rows, setting after setting, under one header: each
  // setting's rows go out before the next is summarised, a line at a time
  // through the output's buffer, so that a sweep holds one setting's rows.
  // A stop ends it with the rows of the settings done (a stop while they
  // are written, within the write), and dies by its signal.
  const bool tradeoff = params.tradeoff;
  // A part's rows say how many numbers each mean is of: the parts' rows
  // combine into the whole's.
  const bool counts = params.parts > 0;
  bool header = true;
  for (const run_params& one : settings) {
    summary_result result = summarize(one, profile, by, one.workers, slurm_task_cpus());
    if (result.stopped) {
      die_if_stopped_by_signal(out);
      return run_end::failure();
    }
    if (!result.why.empty()) {
      out.flush();
      std::fprintf(stderr, "%s: %s\n", profile.name, result.why.c_str());
      return run_end::failure();
    }
    std::string text = header ? summary_csv_header(profile, by, tradeoff, counts) : std::string();
    header = false;
    for (const summary_row& row : result.rows) {
      put_summary_csv_row(text, row, by.size(), tradeoff, counts);
      if (text.size() >= 4096) {
        if (!out.put(text)) break;
        text.clear();
      }
    }
    out.put(text);
    die_if_stopped_by_signal(out);
    if (out.error() != 0) break;
  }
  const run_end end = finish_standard_output(out, stderr, profile.name);
  die_if_stopped_by_signal(out);
  return end;
}

// Whether the program takes the settings of a table: the options it
// offers, one name per table. Says why not.
bool table_settings_taken(const run_params& params, const std::vector<run_params>& settings,
                          const variant_profile& profile) {
  if (params.zstd_level > 0 && !profile.compressed_tables) {
    std::fprintf(stderr, "%s: -z is not offered: the trace and the candidate file stay plain\n",
                 profile.name);
    return false;
  }
  if (profile.fixed_scenario && (params.parts > 0 || params.output != nullptr)) {
    std::fprintf(stderr, "%s: %s is not offered: the one scenario's line goes to its own file\n",
                 profile.name, params.parts > 0 ? "--part" : "--output");
    return false;
  }
  if (settings.size() > 1 && params.output != nullptr) {
    std::fprintf(stderr,
                 "%s: --output names one table; a sweep writes a table per setting, each to "
                 "its usual name\n",
                 profile.name);
    return false;
  }
  // Two settings of a sweep whose names show the same six decimals would
  // append two tables to one file.
  for (std::size_t a = 0; a < settings.size(); ++a) {
    for (std::size_t b = a + 1; b < settings.size(); ++b) {
      const file_names first = build_file_names(settings[a], profile);
      if (std::strcmp(first.result, build_file_names(settings[b], profile).result) != 0) continue;
      auto setting = [](const run_params& p) {
        char text[96];
        std::snprintf(text, sizeof text, "omega %.9g, epsilon %.9g", static_cast<double>(p.omega),
                      static_cast<double>(p.epsilon));
        return std::string(text);
      };
      std::fprintf(stderr,
                   "%s: the settings %s and %s give one table name, %s: a sweep writes each "
                   "setting to a name of its own\n",
                   profile.name, setting(settings[a]).c_str(), setting(settings[b]).c_str(),
                   shown_argument(first.result).c_str());
      return false;
    }
  }
  return true;
}

// Said before anything is written: the file the lines go to holds the
// runs of the value its name shows.
void say_name_value_notice(const run_params& one, const variant_profile& profile) {
  const std::string notice = name_value_notice(one);
  if (notice.empty()) return;
  std::string lines = std::string(profile.name) + ": " + notice;
  for (std::size_t at = 0; (at = lines.find('\n', at)) != std::string::npos;) {
    lines.insert(at + 1, std::string(profile.name) + ": ");
    at += 1;
  }
  std::fprintf(stderr, "%s\n", lines.c_str());
}

// How many of a sweep's tables are written at once: as many as the run
// has workers, and as the memory bound holds runs that keep what a run
// alone keeps (the settings differ in their tails only: one stands for
// all); 1, one after the other, for a sweep that is more than plain
// tables (a trace, a count of choices on standard output; compressed
// tables, whose frames are cut by the number of a run's workers, which a
// run among others has fewer of) or that names a FIFO or a socket, whose
// writer would wait there for the stop signal on a thread of its own. 0: a
// stop came while the runs were sized.
std::size_t tables_at_once(const std::vector<run_params>& settings, const variant_profile& profile,
                           const run_settings& base) {
  if (settings.size() < 2 || profile.trace || profile.print_choices ||
      settings.front().zstd_level > 0) {
    return 1;
  }
  for (const run_params& one : settings) {
    struct stat st {};
    if (stat(build_file_names(one, profile).result, &st) != 0) continue;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return 1;
  }
  const int cpus = available_workers(base);
  const std::size_t needed = run_bytes_needed(settings.front(), profile, base);
  if (needed == 0) return 0;
  // The workers' blocks are the same in all however they are shared out.
  const std::size_t taken = process_base_bytes + blocks_bytes(base.memory_bytes, cpus);
  const std::size_t room = base.memory_bytes > taken ? base.memory_bytes - taken : 0;
  return std::min({settings.size(), static_cast<std::size_t>(std::max(cpus, 1)),
                   std::max<std::size_t>(1, room / needed)});
}

// A sweep's tables, at_once of them at a time: one writer a table, each
// run with its share of the workers and of the memory bound, so that its
// tables are written as that many files at once are
// (five plain tables of fairpack4 -m 8 -r 1 one after the other took three
// times as long as five files written at once). Every table has the bytes
// of its own run; a stop or a failure stops every run at a whole line, and
// a setting not yet begun is not begun. Each run's messages are gathered
// and said in the settings' order once every run has ended.
run_end write_tables_at_once(const std::vector<run_params>& settings,
                             const variant_profile& profile, const run_settings& base,
                             std::size_t at_once) {
  for (const run_params& one : settings) say_name_value_notice(one, profile);
  const int cpus = available_workers(base);
  struct one_table {
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* messages = nullptr;
    std::optional<run_outcome> result;
  };
  std::vector<one_table> tables(settings.size());
  auto close_all = [&] {
    for (one_table& t : tables) {
      if (t.messages != nullptr) std::fclose(t.messages);
      t.messages = nullptr;
    }
  };
  for (one_table& t : tables) {
    t.messages = open_memstream(&t.text, &t.length);
    if (t.messages == nullptr) {
      close_all();
      for (one_table& u : tables) std::free(u.text);
      std::fprintf(stderr, "%s: out of memory\n", profile.name);
      return run_end::failure();
    }
  }
  run_settings each = base;
  each.messages_terminal = isatty(STDERR_FILENO) == 1 ? 1 : 0;
  each.keeps_cancellation = true;
  // The process's base (its code, the allocator's own) is one for all
  // the runs: each has its share of the rest.
  each.memory_bytes = base.memory_bytes > process_base_bytes
                          ? process_base_bytes + (base.memory_bytes - process_base_bytes) / at_once
                          : base.memory_bytes;
  clear_cancellation();
  std::atomic<std::size_t> next{0};
  auto work = [&](int seat) {
    run_settings mine = each;
    const auto share = static_cast<std::size_t>(std::max(cpus, 1));
    mine.workers = static_cast<int>(share / at_once +
                                    (static_cast<std::size_t>(seat) < share % at_once ? 1 : 0));
    for (std::size_t i; (i = next.fetch_add(1)) < settings.size();) {
      if (stop_requested()) return;
      const file_names names = build_file_names(settings[i], profile);
      tables[i].result =
          run_scenarios(settings[i], profile, names, nullptr, tables[i].messages, mine);
    }
  };
  {
    worker_crew writers;
    if (writers.start(static_cast<int>(at_once), work) == 0) work(0);
  }
  close_all();
  run_end end;
  bool said = true;
  for (one_table& t : tables) {
    if (t.length > 0 && std::fwrite(t.text, 1, t.length, stderr) != t.length) said = false;
    std::free(t.text);
    if (t.result && !t.result->end.ok() && end.ok()) end = t.result->end;
  }
  if (std::fflush(stderr) != 0 || !said) {
    if (end.ok()) return run_end::failure();
  }
  // A stop before a setting began leaves it out: the sweep ends stopped.
  if (end.ok() && stop_signal() != 0) return run_end::stopped_by(stop_signal());
  return end;
}

// The tables of the settings, each to its own file: at once where they
// can be, else one after the other.
run_end write_tables(const std::vector<run_params>& settings, const variant_profile& profile,
                     stream_output& out) {
  const run_params& params = settings.front();
  install_stop_handlers();
  stream_trace trace(out);
  run_settings run;
  run.workers = params.workers;
  run.task_cpus = slurm_task_cpus();
  run.memory_bytes = process_memory_bound();
  const std::size_t at_once = tables_at_once(settings, profile, run);
  if (at_once == 0) {
    die_if_stopped_by_signal(out);
    return run_end::failure();
  }
  if (at_once > 1) {
    const run_end end = write_tables_at_once(settings, profile, run, at_once);
    if (end.stopped()) die_if_stopped_by_signal(out);
    if (!end.ok()) return end;
    return finish_standard_output(out, stderr, profile.name);
  }
  // One after the other, each to its own table, as a run of that setting
  // alone would; a stop or a failure ends the sweep there.
  for (const run_params& one : settings) {
    const file_names names = build_file_names(one, profile);
    say_name_value_notice(one, profile);
    const run_outcome result =
        run_scenarios(one, profile, names, profile.trace ? &trace : nullptr, stderr, run);
    // The whole lines are in the file; what the trace holds goes out too.
    if (result.end.stopped()) die_if_stopped_by_signal(out);
    if (!result.end.ok()) return result.end;
    if (profile.print_choices) {
      out.put("choices: " + std::to_string(result.choices) + "\n");
    }
  }
  return finish_standard_output(out, stderr, profile.name);
}

// --explain: one scenario questioned on standard output.
run_end explain_mode(const run_params& params, const parse_detail& detail,
                     const variant_profile& profile, stream_output& out) {
  if (detail.decide != nullptr || detail.summary != nullptr) {
    std::fprintf(stderr, "%s: --explain and --%s are one at a time\n", profile.name,
                 detail.decide != nullptr ? "decide" : "summary");
    return run_end::failure(status_bad_arguments);
  }
  if (!scenario_mode_taken(params, profile, "--explain", "the trace shows the one scenario") ||
      !one_setting(detail, profile, "--explain")) {
    return run_end::failure(status_bad_arguments);
  }
  install_stop_handlers();
  const run_end status = explain_scenario(params, profile, detail.scenario, out, stderr);
  die_if_stopped_by_signal(out);
  return status;
}

// --decide: every scenario of a file answered on standard output.
run_end decide_mode(const run_params& params, const parse_detail& detail,
                    const variant_profile& profile, stream_output& out) {
  if (!scenario_mode_taken(params, profile, "--decide", "the program has one scenario") ||
      !one_setting(detail, profile, "--decide")) {
    return run_end::failure(status_bad_arguments);
  }
  std::FILE* in = std::strcmp(detail.decide, "-") == 0 ? stdin : std::fopen(detail.decide, "r");
  const std::string name =
      in == stdin ? std::string("standard input") : shown_argument(detail.decide);
  if (in == nullptr) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", profile.name, name.c_str(),
                 std::strerror(errno));
    return run_end::failure();
  }
  install_stop_handlers();
  const run_end status =
      decide_scenarios(params, profile, in, name.c_str(), out, stderr, slurm_task_cpus());
  if (in != stdin) std::fclose(in);
  die_if_stopped_by_signal(out);
  return status;
}

run_end run_process(int argc, char** argv, const variant_profile& profile) {
  stream_output out(STDOUT_FILENO);
  run_params params;
  parse_detail detail;
  const parse_outcome outcome = parse_command_line(argc, argv, params, &detail);
  switch (outcome) {
    case parse_outcome::run:
      break;
    case parse_outcome::help:
      out.put(help_text(profile));
      return finish_standard_output(out, stderr, profile.name);
    case parse_outcome::version:
      out.put(version_text(profile));
      return finish_standard_output(out, stderr, profile.name);
    case parse_outcome::explain:
      return explain_mode(params, detail, profile, out);
    case parse_outcome::decide:
      return decide_mode(params, detail, profile, out);
    case parse_outcome::summary:
      if (detail.decide != nullptr) {
        std::fprintf(stderr, "%s: --decide and --summary are one at a time\n", profile.name);
        return run_end::failure(status_bad_arguments);
      }
      return summarize_table(settings_of(params, detail), profile, detail.summary, out);
    default:
      std::fprintf(stderr, "%s: %s\n", profile.name, refusal_text(outcome, detail).c_str());
      if (refusal_shows_usage(outcome)) {
        out.put(usage_text, std::strlen(usage_text));
        out.flush();
        std::fprintf(stderr, help_pointer_format, profile.name, profile.name);
      }
      return run_end::failure(status_bad_arguments);
  }
  const std::vector<run_params> settings = settings_of(params, detail);
  if (!table_settings_taken(params, settings, profile))
    return run_end::failure(status_bad_arguments);
  return write_tables(settings, profile, out);
}

}  // namespace

int slurm_task_cpus() {
  int task_cpus = 0;
  const char* given = std::getenv("SLURM_CPUS_PER_TASK");
  if (given == nullptr || !read_whole_number(given, task_cpus) || task_cpus < 1) return 0;
  return task_cpus;
}

int run_program(int argc, char** argv, const variant_profile& profile) {
  open_closed_standard_descriptors();
  if (!fit_stack_limit(profile)) return status_failure;
  fit_allocator_to_address_space();
  // Every path says when memory ran out, the command line's and the help's
  // included: none ends in an abort.
  try {
    return run_process(argc, argv, profile).exit_status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", profile.name);
    return status_failure;
  }
}

}  // namespace fairpack
