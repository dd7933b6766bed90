// The run and the per-scenario pipeline: candidates, selection, result line.
#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "explain.h"
#include "output.h"
#include "parallel.h"
#include "placements.h"
#include "progress.h"
#include "scenarios.h"
#include "selection.h"
#include "stop.h"
#include "tail_sharing.h"
#include "trace.h"

namespace fairpack {

namespace {

struct run;

// What the result file tells while the run appends, said on the run's
// messages.
class run_notices final : public file_notices {
 public:
  explicit run_notices(run& x) : x_(x) {}
  void cut_partial_line(std::int64_t bytes) override;
  void no_lock(int error) override;

 private:
  run& x_;
};

struct run {
  const run_params& params;
  const variant_profile& profile;
  const file_names& names;
  trace_sink* trace;
  std::FILE* messages;
  const run_settings& settings;
  progress_display progress;
  line_output result{};
  run_notices notices{*this};
  bool started = false;  // the first admitted scenario has been reached
  int choices = 0;
  double done = 0;              // admitted scenarios written, for the progress display
  long long lines_before = -1;  // in the result file when it was opened, counted on a terminal
  double run_lines = 0;         // lines of a whole run of these parameters
  std::vector<placement> candidates{};
  std::vector<metric_record> records{};
};

void run_notices::cut_partial_line(std::int64_t bytes) {
  x_.progress.erase();
  std::fprintf(x_.messages, "%s: removed a partial last line (%lld bytes) from %s\n",
               x_.profile.name, static_cast<long long>(bytes), x_.names.result);
}

void run_notices::no_lock(int error) {
  x_.progress.erase();
  std::fprintf(x_.messages,
               "%s: cannot lock %s: %s; runs appending to it at once are not kept apart\n",
               x_.profile.name, x_.names.result, std::strerror(error));
}

// Erases the progress line and stops with the signal's status, after
// handing the whole lines gathered so far to the file.
int stop_on_signal(run& x);

// A failure, or a wait (for the file's lock, for a reader of a FIFO) that a
// stop request interrupted: the lines it held are not written, and the run
// stops. A failure cancels the run, so that every worker stops too.
int report(run& x, const char* action, const char* name, int error) {
  if (error == EINTR && stop_signal() != 0) return stop_on_signal(x);
  cancel_run();
  x.progress.erase();
  std::fprintf(x.messages, "%s: cannot %s %s: %s\n", x.profile.name, action, name,
               std::strerror(error));
  return status_failure;
}

int report_file(run& x, const line_output& file, const char* name) {
  return report(x, file.failed_action(), name, file.error());
}

int stop_on_signal(run& x) {
  x.progress.erase();
  if (!x.result.close() && x.result.error() != EINTR) {
    std::fprintf(x.messages, "%s: cannot %s %s: %s\n", x.profile.name, x.result.failed_action(),
                 x.names.result, std::strerror(x.result.error()));
  }
  const int signal = stop_signal();
  return signal != 0 ? status_signal_base + signal : status_failure;
}

// The first admitted scenario opens the result file for appending, so that a
// run that admits nothing creates no file. A run that keeps its candidates in
// memory removes a stale file bearing the candidate-file name, as the
// per-scenario work file would have replaced and removed it.
int start_output(run& x) {
  if (x.started) return 0;
  x.started = true;
  if (x.profile.remove_candidate_file) {
    errno = 0;
    if (std::remove(x.names.candidate) != 0 && errno != ENOENT) {
      return report(x, "remove", x.names.candidate, errno);
    }
  }
  if (!x.result.open(x.names.result, open_mode::append, &x.notices)) {
    return report_file(x, x.result, x.names.result);
  }
  // Reading the whole file is only worth it for a person's summary line,
  // and only while it takes a moment: a larger table's lines go uncounted.
  if (x.progress.terminal() && x.result.file().size() > summary_count_bytes_max) {
    x.lines_before = -1;
  } else if (x.progress.terminal()) {
    x.lines_before = x.result.file().count_lines();
    if (x.lines_before < 0) return stop_on_signal(x);
  }
  return 0;
}

// The probe's candidate file, left on disk: one line per candidate.
int write_candidate_file(run& x) {
  line_output file;
  if (!file.open(x.names.candidate, open_mode::replace)) {
    return report_file(x, file, x.names.candidate);
  }
  for (const placement& p : x.candidates) {
    char line[candidate_line_bytes_max];
    const char* end = put_candidate_line(line, p, x.profile.bin_count);
    file.append(line, static_cast<std::size_t>(end - line));
  }
  if (!file.close()) return report_file(x, file, x.names.candidate);
  return 0;
}

int append_line(run& x, const char* line, const char* end) {
  if (x.result.append(line, static_cast<std::size_t>(end - line))) return 0;
  return report_file(x, x.result, x.names.result);
}

// The scenario's result tail, evaluated from its own candidates.
char* evaluate_tail(run& x, const scenario& s, char* out) {
  x.choices = 0;
  find_candidates(s, x.params.m, x.params.r, x.profile, x.candidates);
  return select_and_put_tail(out, s, x.params, x.profile, x.candidates, x.records, x.trace,
                             x.choices);
}

// Scenarios a run admits: every demand pair with every occupancy state.
double demand_pairs(const run_params& params, const variant_profile& profile) {
  const demand_range r1 = d1_range(params, profile);
  const demand_range r2 = d2_range(params, profile);
  if (r1.last < r1.first || r2.last < r2.first) return 0;
  return static_cast<double>(r1.last - r1.first + 1) * (r2.last - r2.first + 1);
}

double admitted_states(const run_params& params, const variant_profile& profile) {
  double states = 0;
  visit_fill_classes(params, profile, [&](const scenario&, double count) {
    states += count;
    return true;
  });
  return states;
}

// One evaluation per admitted scenario, in walk order.
int run_each_scenario(run& x) {
  x.run_lines = demand_pairs(x.params, x.profile) * admitted_states(x.params, x.profile);
  x.progress.set_total(x.run_lines);
  int status = 0;
  enumerate_scenarios(x.params, x.profile, [&](const scenario& s) {
    char line[line_bytes_max];
    char* end = put_demand_prefix(put_occupancy_prefix(line, s, x.profile), s);
    // The candidates come before the result file, as in the pipeline of a
    // scenario: the probe's candidate file is complete before the result
    // file is opened.
    end = evaluate_tail(x, s, end);
    if (stop_requested()) {
      status = stop_on_signal(x);
      return false;
    }
    if (!x.profile.remove_candidate_file) status = write_candidate_file(x);
    if (status == 0) status = start_output(x);
    if (status == 0) status = append_line(x, line, end);
    if (status == 0 && stop_requested()) status = stop_on_signal(x);
    x.progress.update(++x.done);
    return status == 0;
  });
  return status;
}

static_assert(short_copy <= line_output::copy_slack);

// Lines between two looks at the progress display.
constexpr std::uint32_t progress_stride = 1 << 16;

// Appends one result line: an occupancy prefix and the demand-and-tail text
// of its fill vector.
int emit_line(run& x, const char* prefix, std::size_t prefix_length, const tail_text& tail) {
  char* line = x.result.begin_line(prefix_length + tail.length);
  if (line == nullptr) return report_file(x, x.result, x.names.result);
  x.result.end_line(put_result_line(line, prefix, prefix_length, tail));
  return 0;
}

// The lines of one demand pair from the listed states, in runs that fill
// the output buffer.
int emit_listed(run& x, const shared_fills& shared, const demand_tails& tails) {
  for (std::size_t next = 0; next < shared.fill_ids().size();) {
    const char* limit = nullptr;
    char* start = x.result.begin_lines(line_bytes_max, &limit);
    if (start == nullptr) return report_file(x, x.result, x.names.result);
    const std::size_t first = next;
    x.result.end_line(put_listed_lines(start, limit, shared, tails, next));
    // Only a signal: a worker that cancels the run is heard by the
    // pipeline once this pair is written.
    if (stop_signal() != 0) return stop_on_signal(x);
    x.done += static_cast<double>(next - first);
    x.progress.update(x.done);
  }
  return 0;
}

// The lines of one demand pair from the states searched again, each
// finding its tail: among the pair's tails (numbered fill vectors), or
// from the evaluator.
int emit_searched(run& x, const shared_fills& shared, const demand_tails* pair_tails,
                  tail_evaluator* tails) {
  std::uint32_t since_progress = 0;
  int status = 0;
  visit_admitted_states(x.params, x.profile, [&](const scenario& s) {
    char prefix[std::size_t{occupied_bins_max} * 2 * (int_text_max + 1) + short_copy];
    const std::size_t length =
        static_cast<std::size_t>(put_occupancy_prefix(prefix, s, x.profile) - prefix);
    tail_text tail{};
    if (pair_tails != nullptr) {
      tail = pair_tails->of(shared.id_of(s, x.profile));
    } else if (!tails->tail_of_state(s, tail)) {
      status = stop_on_signal(x);
      return false;
    }
    status = emit_line(x, prefix, length, tail);
    // Only a signal: a worker that cancels the run is heard by the
    // pipeline once this pair is written.
    if (status == 0 && stop_signal() != 0) status = stop_on_signal(x);
    if (++since_progress == progress_stride) {
      x.done += since_progress;
      since_progress = 0;
      x.progress.update(x.done);
    }
    return status == 0;
  });
  if (status != 0) return status;
  x.done += since_progress;
  x.progress.update(x.done);
  return 0;
}

int report_out_of_memory(run& x) {
  cancel_run();
  x.progress.erase();
  x.result.close();
  std::fprintf(x.messages, "%s: out of memory\n", x.profile.name);
  return status_failure;
}

// Workers evaluate the tails, this thread forms and writes the lines of
// each demand pair as they come, in order; -1 when no worker could be
// started.
int run_on_workers(run& x, const shared_fills& shared, int workers) {
  if (int status = start_output(x); status != 0) return status;
  int status = 0;
  const parallel_end end = run_in_parallel(
      shared, x.params, x.profile, x.settings.budgets, workers, [&](const demand_tails& tails) {
        status = shared.listed() ? emit_listed(x, shared, tails)
                                 : emit_searched(x, shared, &tails, nullptr);
        return status == 0;
      });
  switch (end) {
    case parallel_end::done:
      return 0;
    case parallel_end::stopped:
      return stop_on_signal(x);
    case parallel_end::write_failed:
      // The emission has said why.
      return status;
    case parallel_end::out_of_memory:
      return report_out_of_memory(x);
    case parallel_end::not_started:
      return -1;
  }
  return 0;
}

// Tails shared by prior fill: each demand pair evaluates one tail per
// distinct fill vector, and every state copies its own.
int run_by_prior_fill(run& x) {
  // Reuse evaluates tails ahead of the scenarios that show them: the
  // programs' profiles are checked for it (tail_reuse_is_sound).
  assert(x.trace == nullptr && tail_reuse_is_sound(x.profile));
  shared_fills shared;
  if (!shared.prepare(x.params, x.profile, x.settings.budgets)) return stop_on_signal(x);
  x.run_lines = demand_pairs(x.params, x.profile) * shared.state_count();
  x.progress.set_total(x.run_lines);
  const int workers = x.settings.workers > 0
                          ? x.settings.workers
                          : workers_for(shared, x.params, x.profile, default_workers());
  // Blocks of lines are cut from the list of states; without it (a run too
  // large to list its states) this thread searches them for every pair,
  // while the workers evaluate the tails of the pairs ahead. A run that
  // admits nothing creates no file.
  if (demand_pairs(x.params, x.profile) * shared.state_count() == 0) return 0;
  if (workers > 1 && shared.numbered()) {
    if (int status = run_on_workers(x, shared, workers); status >= 0) return status;
  }
  tail_evaluator tails(shared, x.params, x.profile, x.settings.budgets);
  const demand_range r1 = d1_range(x.params, x.profile);
  const demand_range r2 = d2_range(x.params, x.profile);
  for (int d1 = r1.first; d1 <= r1.last; ++d1) {
    for (int d2 = r2.first; d2 <= r2.last; ++d2) {
      if (!tails.start_demand(d1, d2)) return stop_on_signal(x);
      if (int status = start_output(x); status != 0) return status;
      const demand_tails* pair_tails = shared.numbered() ? &tails.tails() : nullptr;
      const int status = shared.listed() ? emit_listed(x, shared, tails.tails())
                                         : emit_searched(x, shared, pair_tails, &tails);
      if (status != 0) return status;
    }
  }
  return 0;
}

int run_all(run& x) {
  switch (x.profile.reuse) {
    case tail_reuse::none:
      return run_each_scenario(x);
    case tail_reuse::by_prior_fill:
      return run_by_prior_fill(x);
  }
  return 0;
}

}  // namespace

run_outcome run_scenarios(const run_params& params, const variant_profile& profile,
                          const file_names& names, trace_sink* trace, std::FILE* messages,
                          const run_settings& settings) {
  run x{params,
        profile,
        names,
        trace,
        messages,
        settings,
        progress_display(messages, profile.name, 0)};
  // A run in the same process as an earlier one that failed starts anew;
  // a stop asked for already still stops it.
  clear_cancellation();
  int status = 0;
  try {
    status = run_all(x);
  } catch (const std::bad_alloc&) {
    // The lines gathered so far are whole; they reach the file, and the
    // run says why it ends.
    return {report_out_of_memory(x), x.choices};
  }
  x.progress.erase();
  const int stopped_by = status == status_signal_base + stop_signal() ? stop_signal() : 0;
  if (status != 0 && stopped_by == 0) return {status, x.choices};
  run_summary summary{profile.name, nullptr, x.done, x.lines_before, -1, 0, 0.0};
  summary.run_lines = x.run_lines;
  summary.stopped_by = stopped_by;
  if (x.progress.terminal() && stopped_by != 0 && x.started) {
    // The stop has handed the whole lines to the file and closed it.
    summary.file = names.result;
    if (x.lines_before >= 0) summary.lines_after = x.lines_before + static_cast<long long>(x.done);
    struct stat st {};
    if (stat(names.result, &st) == 0) summary.bytes = static_cast<long long>(st.st_size);
  } else if (x.progress.terminal() && x.result.is_open() && x.result.flush()) {
    summary.file = names.result;
    // The file is not read a second time: it holds what it held and what
    // this run appended (besides what a run appending at once added).
    if (x.lines_before >= 0) summary.lines_after = x.lines_before + static_cast<long long>(x.done);
    summary.bytes = x.result.file().size();
  }
  if (stopped_by == 0 && !x.result.close()) {
    return {report_file(x, x.result, names.result), x.choices};
  }
  if (x.progress.terminal() && (stopped_by == 0 || x.started)) {
    summary.seconds = x.progress.elapsed();
    print_summary(messages, summary);
  }
  if (stopped_by != 0) return {status, x.choices};
  return {0, x.choices};
}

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
      if (const int signal = stop_signal(); signal != 0) {
        std::fflush(stdout);
        die_by_signal(signal);
      }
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
  if (const int signal = stop_signal();
      signal != 0 && result.status == status_signal_base + signal) {
    // The whole lines are in the file; what the trace holds goes out too,
    // then the run dies by the signal that stopped it.
    std::fflush(stdout);
    die_by_signal(signal);
  }
  if (result.status != 0) return result.status;
  if (profile.print_choices) std::printf("choices: %i\n", result.choices);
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
