// The run's steps: the scenarios walked, their tails shared or evaluated one by
// one, their lines appended in walk order, and the report line that ends a run on a terminal.
#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "parallel.h"
#include "placements.h"
#include "progress.h"
#include "records.h"
#include "scenarios.h"
#include "selection.h"
#include "stop.h"
#include "tail_sharing.h"
#include "text.h"
#include "trace.h"
#include "zstd_frames.h"

namespace fairpack {

namespace {

struct run_state;

// What the result file tells while the run appends, said on the run's
// messages.
class run_notices final : public file_notices {
 public:
  explicit run_notices(run_state& run) : run_(run) {}
  void cut_partial(const char* record, std::int64_t bytes) override;
  void no_lock(int error) override;

 private:
  run_state& run_;
};

struct run_state {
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
  std::int64_t choices = 0;
  double done = 0;              // admitted scenarios written, for the progress display
  long long lines_before = -1;  // in the result file when it was opened, counted on a terminal
  long long bytes_before = -1;  // its size then
  double run_lines = 0;         // lines of a whole run of these parameters
  bool device = false;  // the result is no regular file (/dev/null, a FIFO): it holds nothing
  std::vector<placement> candidates{};
  std::vector<metric_record> records{};
};

void run_notices::cut_partial(const char* record, std::int64_t bytes) {
  run_.progress.erase();
  std::fprintf(run_.messages, "%s: removed a partial last %s (%lld bytes) from %s\n",
               run_.profile.name, record, static_cast<long long>(bytes),
               escaped(run_.names.result).c_str());
}

void run_notices::no_lock(int error) {
  run_.progress.erase();
  std::fprintf(run_.messages,
               "%s: cannot lock %s: %s; runs appending to it at once are not kept apart\n",
               run_.profile.name, escaped(run_.names.result).c_str(), std::strerror(error));
}

// Erases the progress line and stops with the signal's status, after
// handing the whole lines gathered so far to the file.
run_end stop_on_signal(run_state& run);

// A failure, or a wait (for the file's lock, for a reader of a FIFO) that a
// stop request interrupted: the lines it held are not written, and the run
// stops. A failure cancels the run, so that every worker stops too.
run_end report(run_state& run, const char* action, const char* name, int error) {
  if (error == EINTR && stop_signal() != 0) return stop_on_signal(run);
  cancel_run();
  run.progress.erase();
  // A failed run leaves no empty result file of its own making.
  run.result.close(true);
  std::fprintf(run.messages, "%s: cannot %s %s: %s\n", run.profile.name, action,
               escaped(name).c_str(), std::strerror(error));
  return run_end::failure();
}

run_end report_file(run_state& run, const line_output& file, const char* name) {
  return report(run, file.failed_action(), name, file.error());
}

run_end stop_on_signal(run_state& run) {
  run.progress.erase();
  // run.done counts the lines formed, the buffered ones among them: those
  // that the last chunk cannot hand over (the lock is held elsewhere) are
  // not in the file.
  const std::size_t buffered = run.result.buffered_lines();
  // Cancelled with no signal (a run beside it in the process failed), the
  // run fails too, and leaves no empty file of its own making, as a failed
  // run does not.
  const bool cancelled = stop_signal() == 0;
  if (!run.result.close(cancelled)) run.done -= static_cast<double>(buffered);
  if (run.result.error() != 0 && run.result.error() != EINTR) {
    std::fprintf(run.messages, "%s: cannot %s %s: %s\n", run.profile.name,
                 run.result.failed_action(), escaped(run.names.result).c_str(),
                 std::strerror(run.result.error()));
  }
  const int signal = stop_signal();
  return signal != 0 ? run_end::stopped_by(signal) : run_end::failure();
}

// The first admitted scenario opens the result file for appending, so that a
// run that admits nothing creates no file. A run that keeps its candidates in
// memory removes a stale file bearing the candidate-file name beside its
// result, as the per-scenario work file would have replaced and removed it:
// only a file (or a link), and only when the run writes its table under
// its own name; a run told to write elsewhere leaves the current folder as
// it is.
run_end start_output(run_state& run) {
  if (run.started) return {};
  run.started = true;
  if (run.profile.remove_candidate_file && run.params.output == nullptr) {
    // Looked for first: on a read-only file system removing a file that
    // is not there fails too, with a message about a file nobody made.
    struct stat st {};
    errno = 0;
    if (lstat(run.names.candidate, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
        unlink(run.names.candidate) != 0 && errno != ENOENT) {
      return report(run, "remove", run.names.candidate, errno);
    }
  }
  const bool frames = run.params.zstd_level > 0;
  const open_mode mode = run.names.standard_output ? open_mode::standard_output
                         : frames                  ? open_mode::append_frames
                                                   : open_mode::append;
  // A file holds the lines of one table: lines of another program, or of
  // --scores or --tradeoff the other way (a table named with --output,
  // say), are not appended to, and the file is left as it was.
  column columns[columns_max];
  const int count = table_columns(run.profile, columns, extras_of(run.params));
  auto of_this_table = [&](const std::string& line) {
    return line_has_columns(line.data(), line.size(), columns, count);
  };
  const line_check check = of_this_table;
  if (!run.result.open(run.names.result, mode, &run.notices, &check)) {
    const std::string& last = run.result.file().foreign_line();
    if (last.empty()) return report_file(run, run.result, run.names.result);
    cancel_run();
    run.progress.erase();
    run.result.close(true);
    const auto fields = std::count(last.begin(), last.end(), ',') + 1;
    const std::string why = fields != count
                                ? "its last line has " + std::to_string(fields) +
                                      " fields, this table's have " + std::to_string(count)
                                : "its last line's fields are not of this table's "
                                  "forms";
    std::fprintf(run.messages,
                 "%s: cannot append to %s: it holds another table's lines (%s); the file is left "
                 "as it was\n",
                 run.profile.name, escaped(run.names.result).c_str(), why.c_str());
    return run_end::failure();
  }
  if (frames) run.result.compress_chunks(run.params.zstd_level);
  // Standard output and a device have no lines of their own to count, and
  // a file of frames would have to be decompressed for them.
  run.device = !run.names.standard_output && !run.result.file().regular();
  if (!run.names.standard_output && !run.device) {
    run.bytes_before = static_cast<long long>(run.result.file().size());
  }
  if (run.names.standard_output || run.device || frames) return {};
  // Reading the whole file is only worth it for a person's report line,
  // and only while it takes a moment: a larger table's lines go uncounted.
  if (run.progress.terminal() && run.result.file().size() > report_count_bytes_max) {
    run.lines_before = -1;
  } else if (run.progress.terminal()) {
    run.lines_before = run.result.file().count_lines();
    if (run.lines_before < 0) return stop_on_signal(run);
  }
  return {};
}

// The probe's candidate file, left on disk: one line per candidate.
run_end write_candidate_file(run_state& run) {
  line_output file;
  if (!file.open(run.names.candidate, open_mode::replace)) {
    return report_file(run, file, run.names.candidate);
  }
  for (const placement& p : run.candidates) {
    char line[candidate_line_bytes_max];
    const char* end = put_candidate_line(line, p, run.profile.bin_count);
    file.append(line, static_cast<std::size_t>(end - line));
  }
  if (!file.close()) return report_file(run, file, run.names.candidate);
  return {};
}

run_end append_line(run_state& run, const char* line, const char* end) {
  if (run.result.append(line, static_cast<std::size_t>(end - line))) return {};
  return report_file(run, run.result, run.names.result);
}

// The scenario's result tail, evaluated from its own candidates.
char* evaluate_tail(run_state& run, const scenario& s, char* out) {
  run.choices = 0;
  find_candidates(s, run.params.m, run.params.r, run.profile, run.candidates);
  return select_and_put_tail(out, s, run.params, run.profile, run.candidates, run.records,
                             run.trace, run.choices);
}

// Scenarios a run admits: every demand pair of its share with every
// occupancy state.
double demand_pairs(const run_params& params, const variant_profile& profile) {
  return static_cast<double>(plan_pairs(params, profile).pairs);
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
run_end run_each_scenario(run_state& run) {
  run.run_lines = demand_pairs(run.params, run.profile) * admitted_states(run.params, run.profile);
  run.progress.set_total(run.run_lines);
  run_end status;
  enumerate_scenarios(run.params, run.profile, [&](const scenario& s) {
    char line[line_bytes_max];
    char* end = put_demand_prefix(put_occupancy_prefix(line, s, run.profile), s);
    // The candidates come before the result file, as in the pipeline of a
    // scenario: the probe's candidate file is complete before the result
    // file is opened.
    end = evaluate_tail(run, s, end);
    if (stop_requested()) {
      status = stop_on_signal(run);
      return false;
    }
    if (!run.profile.remove_candidate_file) status = write_candidate_file(run);
    if (status.ok()) status = start_output(run);
    if (status.ok()) status = append_line(run, line, end);
    if (status.ok()) ++run.done;
    if (status.ok() && stop_requested()) status = stop_on_signal(run);
    run.progress.update(run.done);
    return status.ok();
  });
  return status;
}

static_assert(short_copy <= line_output::copy_slack);

// Lines between two looks at the progress display.
constexpr std::uint32_t progress_stride = 1 << 16;

// Appends the result line of one state from the demand-and-tail text of its
// fill vector.
run_end emit_line(run_state& run, const scenario& s, const tail_text& tail) {
  char* line = run.result.begin_line(occupancy_prefix_bytes_max + tail.length);
  if (line == nullptr) return report_file(run, run.result, run.names.result);
  run.result.end_line(put_state_line(line, s, run.profile, tail));
  return {};
}

// The lines of one demand pair from the listed states, in runs that fill
// the output buffer.
run_end emit_listed(run_state& run, const shared_fills& shared, const demand_tails& tails) {
  for (std::size_t next = 0; next < shared.fill_ids().size();) {
    const char* limit = nullptr;
    char* start = run.result.begin_lines(shared.line_room(), &limit);
    if (start == nullptr) return report_file(run, run.result, run.names.result);
    const std::size_t first = next;
    run.result.end_line(put_listed_lines(start, limit, shared, tails, next));
    run.done += static_cast<double>(next - first);
    // Only a signal: a worker that cancels the run is heard by the
    // pipeline once this pair is written.
    if (stop_signal() != 0) return stop_on_signal(run);
    run.progress.update(run.done);
  }
  return {};
}

// The lines of one demand pair from the states searched again, each
// finding its tail: among the pair's tails (numbered fill vectors), or
// from the evaluator.
run_end emit_searched(run_state& run, const shared_fills& shared, const demand_tails* pair_tails,
                      tail_evaluator* tails) {
  std::uint32_t since_progress = 0;
  run_end status;
  visit_admitted_states(run.params, run.profile, [&](const scenario& s) {
    tail_text tail{};
    if (pair_tails != nullptr) {
      tail = pair_tails->of(shared.id_of(s, run.profile));
    } else if (!tails->tail_of_state(s, tail)) {
      run.done += since_progress;
      since_progress = 0;
      status = stop_on_signal(run);
      return false;
    }
    status = emit_line(run, s, tail);
    if (status.ok()) ++since_progress;
    // Only a signal: a worker that cancels the run is heard by the
    // pipeline once this pair is written.
    if (status.ok() && stop_signal() != 0) {
      run.done += since_progress;
      since_progress = 0;
      status = stop_on_signal(run);
    }
    if (since_progress == progress_stride) {
      run.done += since_progress;
      since_progress = 0;
      run.progress.update(run.done);
    }
    return status.ok();
  });
  if (!status.ok()) return status;
  run.done += since_progress;
  run.progress.update(run.done);
  return {};
}

run_end report_out_of_memory(run_state& run) {
  cancel_run();
  run.progress.erase();
  run.result.close(true);
  std::fprintf(run.messages, "%s: out of memory\n", run.profile.name);
  return run_end::failure();
}

// Workers evaluate the tails, this thread forms and writes the lines of
// each demand pair as they come, in order; nothing when no worker could be
// started.
std::optional<run_end> run_on_workers(run_state& run, const shared_fills& shared, int workers,
                                      const sharing_budgets& budgets) {
  if (run_end status = start_output(run); !status.ok()) return status;
  run_end status;
  // A block that workers formed, lines or frames: appended whole.
  const bool frames = run.params.zstd_level > 0;
  auto emit_block = [&](const char* data, std::size_t length, std::size_t plain,
                        std::size_t lines) {
    if (!(frames ? run.result.append_frames(data, length, plain)
                 : run.result.append_block(data, length))) {
      status = report_file(run, run.result, run.names.result);
      return false;
    }
    run.done += static_cast<double>(lines);
    // Only a signal: a worker that cancels the run is heard by the
    // pipeline once this window is written.
    if (stop_signal() != 0) {
      status = stop_on_signal(run);
      return false;
    }
    run.progress.update(run.done);
    return true;
  };
  // Into a regular file the system copies every byte it is given, and it
  // copies them fastest from the writer's own cache: lines the writer forms
  // are there. Measured on a shared VM with 15 CPUs, a whole run of
  // fairpack4 -m 16 -r 1 took 48 s so and 58 s appending blocks that the
  // workers formed (-m 12 -r 2: 835 ms and 918 ms). Where nothing copies
  // the bytes into a file (a device, a pipe, whose reader takes them), the
  // workers form them, and the writer only appends.
  const bool writer_forms =
      !frames && shared.listed() && run.result.file().regular() && !run.settings.workers_form_lines;
  const parallel_end end =
      (shared.windowed() || shared.listed()) && !writer_forms
          ? run_blocks_in_parallel(shared, run.params, run.profile, budgets, workers, emit_block)
          : run_in_parallel(
                shared, run.params, run.profile, budgets, workers, [&](const demand_tails& tails) {
                  status = shared.listed() ? emit_listed(run, shared, tails)
                                           : emit_searched(run, shared, &tails, nullptr);
                  return status.ok();
                });
  switch (end) {
    case parallel_end::done:
      return run_end{};
    case parallel_end::stopped:
      return stop_on_signal(run);
    case parallel_end::write_failed:
      // The emission has said why.
      return status;
    case parallel_end::out_of_memory:
      return report_out_of_memory(run);
    case parallel_end::not_started:
      return std::nullopt;
  }
  return run_end{};
}

// Tails shared by prior fill: each demand pair evaluates one tail per
// distinct fill vector, and every state copies its own.
run_end run_by_prior_fill(run_state& run) {
  // Reuse evaluates tails ahead of the scenarios that show them: the
  // programs' profiles are checked for it (tail_reuse_is_sound).
  assert(run.trace == nullptr && tail_reuse_is_sound(run.profile));
  // The budgets are planned for every worker the run may start, before it
  // knows how many a short run starts: what a worker would take is kept
  // back from the shared tables either way.
  const int available = available_workers(run.settings);
  const std::size_t each =
      run.params.zstd_level > 0 ? frame_compressor::worker_bytes(run.params.zstd_level) : 0;
  sharing_budgets budgets =
      plan_budgets(run.settings.budgets, run.settings.memory_bytes, available, each);
  shared_fills shared;
  if (!shared.prepare(run.params, run.profile, budgets)) return stop_on_signal(run);
  budgets.group_cache_bytes = group_cache_within(budgets, shared.bytes());
  run.run_lines = demand_pairs(run.params, run.profile) * shared.state_count();
  run.progress.set_total(run.run_lines);
  int workers = run.settings.workers > 0 ? run.settings.workers
                                         : workers_for(shared, run.params, run.profile, available);
  if (each > 0) {
    // Compressing workers within the budget of their contexts and buffers.
    const auto fit = static_cast<int>(std::max<std::size_t>(1, budgets.compression_bytes / each));
    workers = std::min(workers, fit);
  }
  // Blocks of lines are cut from the list of states; without it (a run too
  // large to list its states) the workers form windows of lines, or, when
  // even those do not fit, this thread searches the states for every pair
  // while the workers evaluate the tails of the pairs ahead. A run that
  // admits nothing creates no file; a part whose share is empty (more
  // parts than pairs) creates its empty file, so that the parts still
  // concatenate.
  if (run.run_lines == 0) {
    return run.params.parts > 0 && shared.state_count() > 0 ? start_output(run) : run_end{};
  }
  if (workers > 1 && shared.numbered()) {
    if (std::optional<run_end> end = run_on_workers(run, shared, workers, budgets)) return *end;
  }
  run_end status;
  const parallel_end end = run_pairs_on_this_thread(
      shared, run.params, run.profile, budgets,
      [&](const demand_tails& tails, tail_evaluator& evaluator) {
        status = start_output(run);
        if (!status.ok()) return false;
        status = shared.listed()
                     ? emit_listed(run, shared, tails)
                     : emit_searched(run, shared, shared.numbered() ? &tails : nullptr, &evaluator);
        return status.ok();
      });
  switch (end) {
    case parallel_end::done:
      return {};
    case parallel_end::stopped:
      return stop_on_signal(run);
    case parallel_end::out_of_memory:
      return report_out_of_memory(run);
    case parallel_end::write_failed:
    case parallel_end::not_started:
      break;
  }
  // The emission has said why.
  return status;
}

run_end run_all(run_state& run) {
  switch (run.profile.reuse) {
    case tail_reuse::none:
      return run_each_scenario(run);
    case tail_reuse::by_prior_fill:
      return run_by_prior_fill(run);
  }
  return {};
}

}  // namespace

int available_workers(const run_settings& settings) {
  return settings.workers > 0 ? settings.workers : default_workers(settings.task_cpus);
}

std::size_t run_bytes_needed(const run_params& params, const variant_profile& profile,
                             const run_settings& settings) {
  const sharing_budgets budgets =
      plan_budgets(settings.budgets, settings.memory_bytes, available_workers(settings), 0);
  if (profile.reuse != tail_reuse::by_prior_fill) return tails_ring_bytes;
  shared_fills shared;
  if (!shared.prepare(params, profile, budgets)) return 0;
  return 2 * shared.bytes() + tails_ring_bytes;
}

run_outcome run_scenarios(const run_params& params, const variant_profile& profile,
                          const file_names& names, trace_sink* trace, std::FILE* messages,
                          const run_settings& settings) {
  run_state run{params,
                profile,
                names,
                trace,
                messages,
                settings,
                progress_display(messages, profile.name, 0, settings.messages_terminal)};
  // A run in the same process as an earlier one that failed starts anew;
  // a stop asked for already still stops it.
  if (!settings.keeps_cancellation) clear_cancellation();
  run_end status;
  try {
    status = run_all(run);
  } catch (const std::bad_alloc&) {
    // The lines gathered so far are whole; they reach the file, and the
    // run says why it ends.
    return {report_out_of_memory(run), run.choices};
  }
  run.progress.erase();
  if (status.failed()) return {status, run.choices};
  const int stopped_by = status.signal();
  run_report report{profile.name, nullptr, run.done, run.lines_before, -1, 0, 0.0};
  report.bytes_before = run.bytes_before;
  report.run_lines = run.run_lines;
  report.stopped_by = stopped_by;
  report.part = params.part;
  report.parts = params.parts;
  // What is written to a device is told as a stream's: it keeps nothing.
  report.stream = names.standard_output || run.device;
  if (run.progress.terminal() && stopped_by != 0 && run.started) {
    // The stop has handed the whole lines to the file and closed it.
    report.file = names.result;
    if (run.lines_before >= 0)
      report.lines_after = run.lines_before + static_cast<long long>(run.done);
    struct stat st {};
    if (!report.stream && stat(names.result, &st) == 0) {
      report.bytes = static_cast<long long>(st.st_size);
    }
  } else if (run.progress.terminal() && run.result.is_open() && run.result.flush()) {
    report.file = names.result;
    // The file is not read a second time: it holds what it held and what
    // this run appended (besides what a run appending at once added).
    if (run.lines_before >= 0)
      report.lines_after = run.lines_before + static_cast<long long>(run.done);
    if (!report.stream) report.bytes = run.result.file().size();
  }
  // A stream holds what this run wrote to it.
  if (report.stream) report.bytes = run.result.written_bytes();
  if (run.params.zstd_level > 0) {
    report.plain_bytes = run.result.plain_bytes();
    report.compressed_bytes = run.result.written_bytes();
  }
  if (stopped_by == 0 && !run.result.close()) {
    return {report_file(run, run.result, names.result), run.choices};
  }
  if (run.progress.terminal() && (stopped_by == 0 || run.started)) {
    report.seconds = run.progress.elapsed();
    print_run_report(messages, report);
    // A report line that could not be written fails the run as every other
    // writer does; nothing more can be said where it failed.
    if (std::ferror(messages) != 0 && stopped_by == 0) return {run_end::failure(), run.choices};
  }
  return {status, run.choices};
}

}  // namespace fairpack
