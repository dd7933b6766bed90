// Failures reported and never passed off as success, no torn lines, and
// random command lines that never crash or hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "decision.h"
#include "explain.h"
#include "output.h"
#include "progress.h"
#include "record_table.h"
#include "selection.h"
#include "stop.h"
#include "support.h"
#include "trace.h"

namespace fairpack::testing {
namespace {

const std::string fairpack4 = program_path(fairpack4_profile);
const std::string fairpack2 = program_path(fairpack2_profile);
const std::string probe = program_path(fairpack4probe_profile);
const std::string result4 = "dump_k4_m2_r2_omega0.500000_epsilon10000.000000";
const std::string probe_candidate = "testtemp_k4_m4_r1_omega0.500000_epsilon10000.000000";

constexpr int nobody = 65534;

TEST(write_failures, are_reported_with_status_1) {
  {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file(result4).c_str(), 0755), 0);
    const process_result got = run_program_in(fairpack4, {"-m", "2", "-r", "2"}, dir.path());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "fairpack4: cannot write " + result4 + ": Is a directory\n");
  }
  {
    scratch_dir dir;
    ASSERT_EQ(symlink("/dev/full", dir.file(result4).c_str()), 0);
    const process_result got = run_program_in(fairpack4, {"-m", "2", "-r", "2"}, dir.path());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "fairpack4: cannot write " + result4 + ": No space left on device\n");
  }
  {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file(probe_candidate).c_str(), 0755), 0);
    const process_result got = run_program_in(probe, {"-m", "4", "-r", "1"}, dir.path());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "fairpack4probe: cannot write " + probe_candidate + ": Is a directory\n");
    EXPECT_EQ(dir.entries().size(), 1u);  // no result line for a failed scenario
  }
  {
    // A directory the user may not write to. As root, the run drops to an
    // unprivileged user, who may not reach the build tree (a checkout in a
    // private home): the program runs from a copy that every user reaches.
    scratch_dir programs(scratch_place::shared);
    const std::string program = programs.copy_in(fairpack2);
    scratch_dir dir(scratch_place::shared);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    run_options as_user;
    as_user.uid = nobody;
    const process_result got = run_program_in(program, {"-m", "1", "-r", "1"}, dir.path(), as_user);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "fairpack2: cannot write dump_k2_m1_r1_omega0.500000_epsilon10000.000000: "
              "Permission denied\n");
  }
}

// What comes from outside shows its control bytes escaped, and the help
// and the version fail as every other writer does.
TEST(write_failures, of_help_and_version_and_names_are_told_plainly) {
  scratch_dir dir;
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const char* option : {"--help", "--version"}) {
    const process_result got =
        run_program_in(fairpack4, {option}, dir.path(), run_options{.stdout_fd = full});
    EXPECT_EQ(got.status, 1) << option;
    EXPECT_EQ(got.err, "fairpack4: cannot write standard output: No space left on device\n");
  }
  close(full);
  process_result got = run_program_in(fairpack4, {"-\x1b"}, dir.path());
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(
      got.err,
      "fairpack4: invalid option -- '\\x1b'\nfairpack4: fairpack4 --help shows every option\n");
  got = run_program_in(fairpack4, {"-m", "2", "-r", "2", "--output", "no\x1b[31m\n/x"}, dir.path());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "fairpack4: cannot write no\\x1b[31m\\n/x: No such file or directory\n");
}

TEST(write_failures, of_the_trace_fail_the_run) {
  scratch_dir dir;
  // Standard output on a full device: the trace and the final line fail.
  const std::string err = dir.file("err");
  const int pid = start_program(probe, {"-m", "4", "-r", "1"}, dir.path(), "/dev/full", err);
  int raw = 0;
  waitpid(pid, &raw, 0);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(read_file(err),
            "fairpack4probe: cannot write standard output: No space left on device\n");
}

TEST(write_failures, at_any_write_fail_the_run_after_whole_lines_only) {
  // About 7 MB of lines: several writes of the output buffer.
  const run_params params = params_of(4, 2);
  scratch_dir whole_dir;
  const std::string whole = result_of_run(params, fairpack4_profile, whole_dir);
  // With the run's own count of workers and with several: a failed write
  // ends the workers too.
  for (const int workers : {0, 4}) {
    for (std::size_t nth : {1u, 2u, 5u}) {
      scratch_dir dir;
      run_settings settings;
      settings.workers = workers;
      std::string got;
      {
        const failing_write failing(nth);
        got = result_of_run(params, fairpack4_profile, dir, settings);
        EXPECT_EQ(failing.seen(), nth);
      }
      EXPECT_EQ(got, "status 1") << nth;
      // What reached the file before the failure is whole lines, the start
      // of the complete result.
      const std::string text =
          read_file(dir.file("dump_k4_m4_r2_omega0.500000_epsilon10000.000000"));
      EXPECT_TRUE(text.empty() || text.back() == '\n') << nth;
      EXPECT_EQ(whole.compare(0, text.size(), text), 0) << nth;
      EXPECT_EQ(text.empty(), nth == 1) << nth;
    }
  }
}

// Every writer of standard output fails at its nth write as the table's
// writer does: it says so, ends with status 1, and what reached the output
// is whole lines, the start of what it writes without the failure.
TEST(write_failures, of_standard_output_at_any_write_leave_whole_lines) {
  scratch_dir dir;
  std::string scenarios;
  for (int d1 = 0; d1 <= 56; ++d1) {
    for (int d2 = 0; d2 <= 56; ++d2) {
      scenarios += "0,0,0,0,0,0," + std::to_string(d1) + "," + std::to_string(d2) + "\n";
    }
  }
  write_file(dir.file("scenarios"), scenarios);
  struct writer {
    const char* what;
    std::function<run_end(stream_output&, std::FILE*)> run;
  };
  const writer writers[] = {
      {"--explain",
       [](stream_output& out, std::FILE* messages) {
         return explain_scenario(params_of(12, 1), fairpack4_profile, "0,0,0,0,0,0,30,30", out,
                                 messages);
       }},
      {"--decide",
       [&](stream_output& out, std::FILE* messages) {
         std::FILE* in = std::fopen(dir.file("scenarios").c_str(), "r");
         const run_end status = decide_scenarios(params_of(8, 2), fairpack4_profile, in,
                                                 "scenarios", out, messages, 0);
         std::fclose(in);
         return status;
       }},
      {"the trace",
       [&](stream_output& out, std::FILE* messages) {
         scratch_dir run_dir;
         const run_params params = params_of(4, 1);
         stream_trace trace(out);
         const run_outcome outcome =
             run_scenarios(params, fairpack4probe_profile,
                           names_in(run_dir, params, fairpack4probe_profile), &trace, messages);
         return !outcome.end.ok()
                    ? outcome.end
                    : finish_standard_output(out, messages, fairpack4probe_profile.name);
       }},
  };
  for (const writer& w : writers) {
    std::string whole;
    {
      captured_output out;
      std::FILE* messages = std::tmpfile();
      EXPECT_TRUE(w.run(out.stream(), messages).ok()) << w.what;
      EXPECT_EQ(read_stream(messages), "") << w.what;
      std::fclose(messages);
      whole = out.text();
    }
    for (const std::size_t nth : {1u, 2u, 3u}) {
      captured_output out;
      std::FILE* messages = std::tmpfile();
      int status = -1;
      {
        const failing_write failing(nth, false, out.fd());
        status = w.run(out.stream(), messages).exit_status();
        EXPECT_GE(failing.seen(), nth) << w.what << " " << nth;
      }
      const std::string said = read_stream(messages);
      std::fclose(messages);
      EXPECT_EQ(status, 1) << w.what << " " << nth;
      EXPECT_TRUE(said.ends_with(": cannot write standard output: No space left on device\n"))
          << w.what << " " << said;
      const std::string text = out.text();
      EXPECT_TRUE(text.empty() || text.back() == '\n') << w.what << " " << nth;
      EXPECT_EQ(whole.compare(0, text.size(), text), 0) << w.what << " " << nth;
      EXPECT_LT(text.size(), whole.size()) << w.what << " " << nth;
      EXPECT_EQ(text.empty(), nth == 1) << w.what << " " << nth;
    }
  }
}

// A disk that fills after a number of bytes: what fits reaches the file,
// then every write fails.
std::size_t bytes_left = 0;
ssize_t write_until_full(int fd, const char* data, std::size_t length) {
  if (bytes_left == 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t written = write_to_file(fd, data, std::min(length, bytes_left));
  if (written > 0) bytes_left -= static_cast<std::size_t>(written);
  return written;
}

std::vector<std::size_t> chunk_lengths;
ssize_t record_chunks(int fd, const char* data, std::size_t length) {
  chunk_lengths.push_back(length);
  return write_to_file(fd, data, length);
}

TEST(write_failures, cut_short_leave_whole_lines_that_the_next_run_continues) {
  const run_params params = params_of(4, 2);
  const std::string name = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000";
  scratch_dir whole_dir;
  chunk_lengths.clear();
  std::string whole;
  {
    const output_hooks recording(record_chunks);
    whole = result_of_run(params, fairpack4_profile, whole_dir);
  }
  ASSERT_GT(chunk_lengths.size(), 2u);
  // Inside the first line, on a chunk boundary, in the middle of a chunk,
  // inside the last line.
  for (const std::size_t budget :
       {std::size_t{10}, chunk_lengths[0], chunk_lengths[0] + 5000, whole.size() - 3}) {
    scratch_dir dir;
    bytes_left = budget;
    std::string got;
    {
      const output_hooks filling(write_until_full);
      got = result_of_run(params, fairpack4_profile, dir);
    }
    EXPECT_EQ(got, "status 1") << budget;
    const std::string kept = whole.substr(0, whole.rfind('\n', budget - 1) + 1);
    const std::string text = read_file(dir.file(name));
    EXPECT_EQ(text.size(), kept.size()) << budget;
    EXPECT_TRUE(text == kept) << budget;
    // The next run finds whole lines only and appends after them.
    EXPECT_EQ(result_of_run(params, fairpack4_profile, dir), kept + whole) << budget;
  }
}

// A stop request that arrives while workers form lines, at the nth write:
// what reached the file is a prefix of the whole result, in whole lines.
TEST(interrupted_runs, a_threaded_run_stops_after_a_prefix_of_whole_lines) {
  const run_params params = params_of(4, 1);
  scratch_dir whole_dir;
  run_settings one;
  one.workers = 1;
  const std::string whole = result_of_run(params, fairpack4_profile, whole_dir, one);
  for (const int workers : {2, 5, 16}) {
    for (const std::size_t nth : {std::size_t{1}, std::size_t{7}}) {
      scratch_dir dir;
      run_settings threads;
      threads.workers = workers;
      stop_at_write(nth, SIGINT);
      const std::string got = result_of_run(params, fairpack4_profile, dir, threads);
      stop_writes_normally();
      EXPECT_EQ(got, "status " + std::to_string(128 + SIGINT)) << workers << " " << nth;
      const std::string text =
          read_file(dir.file("dump_k4_m4_r1_omega0.500000_epsilon10000.000000"));
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n') << workers << " " << nth;
      EXPECT_LT(text.size(), whole.size());
      EXPECT_EQ(whole.compare(0, text.size(), text), 0) << workers << " " << nth;
    }
  }
}

TEST(write_failures, a_file_size_limit_is_a_failed_write) {
  scratch_dir whole_dir;
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "4", "-r", "2"}, whole_dir.path()).status, 0);
  const std::string name = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000";
  const std::string whole = read_file(whole_dir.file(name));
  scratch_dir dir;
  run_options limited;
  limited.file_size_limit = 1500000;
  const process_result got = run_program_in(fairpack4, {"-m", "4", "-r", "2"}, dir.path(), limited);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "fairpack4: cannot write " + name + ": File too large\n");
  const std::string text = read_file(dir.file(name));
  const std::size_t limit = static_cast<std::size_t>(limited.file_size_limit);
  EXPECT_EQ(text, whole.substr(0, whole.rfind('\n', limit - 1) + 1));
}

TEST(torn_tails, are_cut_before_a_run_appends_and_the_run_says_so) {
  const std::string name = "dump_k4_m0_r1_omega0.500000_epsilon10000.000000";
  const std::string line = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.000000,0.000000,0.000000,0\n";
  struct torn_case {
    std::string before;
    std::string kept;
    std::string err;
  };
  for (const torn_case& c :
       {torn_case{line + "0,0,0,0,0,0,1,", line, "removed a partial last line (14 bytes)"},
        torn_case{"0,0,0", "", "removed a partial last line (5 bytes)"}, torn_case{line, line, ""},
        torn_case{"", "", ""}}) {
    scratch_dir dir;
    write_file(dir.file(name), c.before);
    const process_result got = run_program_in(fairpack4, {"-m", "0", "-r", "1"}, dir.path());
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, c.err.empty() ? "" : "fairpack4: " + c.err + " from " + name + "\n");
    EXPECT_EQ(read_file(dir.file(name)), c.kept + line);
  }
}

// A probe whose standard output was closed by its reader: the trace fails,
// and the run says so instead of dying by SIGPIPE.
TEST(write_failures, a_closed_standard_output_is_reported) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  scratch_dir dir;
  run_options closed;
  closed.stdout_fd = ends[1];
  const process_result got = run_program_in(probe, {"-m", "4", "-r", "1"}, dir.path(), closed);
  close(ends[1]);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "fairpack4probe: cannot write standard output: Broken pipe\n");
}

TEST(concurrent_runs, append_whole_lines_only) {
  scratch_dir alone;
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "4", "-r", "2"}, alone.path()).status, 0);
  const std::string name = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000";
  const std::vector<std::string> once = split_lines(read_file(alone.file(name)));
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  std::sort(expected.begin(), expected.end());

  scratch_dir shared;
  const int a = start_program(fairpack4, {"-m", "4", "-r", "2"}, shared.path(),
                              shared.file("a.out"), shared.file("a.err"));
  const int b = start_program(fairpack4, {"-m", "4", "-r", "2"}, shared.path(),
                              shared.file("b.out"), shared.file("b.err"));
  EXPECT_EQ(wait_program(a, shared.file("a.out"), shared.file("a.err")).status, 0);
  EXPECT_EQ(wait_program(b, shared.file("b.out"), shared.file("b.err")).status, 0);
  const std::string text = read_file(shared.file(name));
  EXPECT_TRUE(whole_result_lines(text, fairpack4_profile));
  std::vector<std::string> lines = split_lines(text);
  std::sort(lines.begin(), lines.end());
  EXPECT_TRUE(lines == expected);
}

// The bytes the file system holds for a file beyond its size.
long long past_the_end(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_blocks) * 512 - static_cast<long long>(st.st_size);
}

// A run reserves the file's room ahead of its writes and gives it back at
// its end; the room a killed run left is given back by the next run that
// opens the file. The lines are those of the runs, the size the lines'.
TEST(concurrent_runs, give_back_the_room_reserved_ahead_of_their_writes) {
  scratch_dir dir;
  const std::string name = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000";
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "4", "-r", "2"}, dir.path()).status, 0);
  const std::string once = read_file(dir.file(name));
  EXPECT_LT(past_the_end(dir.file(name)), 64 * 1024) << "a finished run gives its room back";
  // The room a run killed while it wrote leaves: 64 MiB past the end.
  const int fd = open(dir.file(name).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(once.size()), off_t{64} << 20), 0)
      << std::strerror(errno);
  close(fd);
  ASSERT_GT(past_the_end(dir.file(name)), 60LL << 20);
  // A run that is refused (another table's file) changes nothing of it.
  const process_result refused =
      run_program_in(fairpack2, {"-m", "2", "-r", "1", "--output", name}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_GT(past_the_end(dir.file(name)), 60LL << 20);
  // The next run's open gives it back; its own writes take room ahead of
  // them, which its end gives back.
  {
    line_file file;
    ASSERT_TRUE(file.open(dir.file(name).c_str(), open_mode::append));
    EXPECT_LT(past_the_end(dir.file(name)), 64 * 1024) << "the open gives the room back";
    ASSERT_TRUE(file.append_chunk(once.data(), once.size()));
    EXPECT_GT(past_the_end(dir.file(name)), 60LL << 20) << "room reserved ahead of the writes";
    EXPECT_EQ(file.size(), static_cast<std::int64_t>(2 * once.size()));
    EXPECT_TRUE(file.close());
  }
  EXPECT_EQ(read_file(dir.file(name)), once + once);
  EXPECT_LT(past_the_end(dir.file(name)), 64 * 1024) << "the end gives it back";
}

// The last whole lines of a result file, read from its end: long runs
// write fast.
bool ends_in_whole_lines(const std::string& path) {
  if (!file_exists(path)) return true;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size <= 0) return size == 0;
  const std::streamoff start = size > 4096 ? size - 4096 : 0;
  in.seekg(start);
  std::string end(static_cast<std::size_t>(size - start), '\0');
  in.read(end.data(), static_cast<std::streamsize>(end.size()));
  if (start > 0) end.erase(0, end.find('\n') + 1);
  return whole_result_lines(end, fairpack4_profile);
}

// A stop is answered in every phase: while the states are counted and
// their fill vectors numbered (a large m), while lines are written; an
// unanswered one runs for hours, into the test's time limit. How soon it
// is answered is measured by bench/run --stop.
TEST(interrupted_runs, stop_with_whole_lines_and_die_by_the_signal) {
  struct stop_case {
    std::vector<std::string> args;
    int delay_ms;
    int signal;
  };
  for (const stop_case& c : {stop_case{{"-m", "14", "-r", "1"}, 100, SIGINT},
                             stop_case{{"-m", "14", "-r", "1"}, 100, SIGTERM},
                             stop_case{{"-m", "14", "-r", "1"}, 100, SIGHUP},
                             stop_case{{"-m", "300", "-r", "1"}, 2, SIGINT},
                             stop_case{{"-m", "2396745", "-r", "1"}, 2, SIGINT},
                             stop_case{{"-m", "2396745", "-r", "2396745"}, 50, SIGTERM}}) {
    scratch_dir dir;
    const int pid = start_program(fairpack4, c.args, dir.path(), dir.file("out"), dir.file("err"));
    wait_until_caught(pid, c.signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    kill(pid, c.signal);
    const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
    EXPECT_EQ(got.signal, c.signal) << c.args[1];
    EXPECT_EQ(got.err, "") << c.args[1];
    const std::string name =
        "dump_k4_m" + c.args[1] + "_r" + c.args[3] + "_omega0.500000_epsilon10000.000000";
    EXPECT_TRUE(ends_in_whole_lines(dir.file(name))) << c.args[1];
  }
}

// One scenario's search can run for hours (every bin full, any split of
// the classes); a stop request cuts it short.
TEST(interrupted_runs, cut_a_long_placement_search_short) {
  scenario s;
  s.d1 = 2000;
  s.d2 = 2000;
  candidate_groups groups;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    request_stop(SIGINT);
  });
  const bool completed = group_candidates(s, 300, 1, fairpack4_profile, groups);
  stopper.join();
  reset_stop();
  EXPECT_FALSE(completed);
}

// A caller that starts a run with SIGINT ignored (a background job) keeps
// it ignored; SIGTERM still stops the run.
TEST(interrupted_runs, an_inherited_ignored_sigint_stays_ignored) {
  scratch_dir dir;
  run_options options;
  options.ignore_sigint = true;
  const int pid = start_program(fairpack4, {"-m", "2396745", "-r", "1"}, dir.path(),
                                dir.file("out"), dir.file("err"), options);
  wait_until_caught(pid, SIGTERM);
  kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int raw = 0;
  EXPECT_EQ(waitpid(pid, &raw, WNOHANG), 0);  // still running
  kill(pid, SIGTERM);
  const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
  EXPECT_EQ(got.signal, SIGTERM);
}

// An allocation that fails at any of a run's allocation points, on any
// thread, ends the run with "out of memory" and whole lines, or (where the
// crew itself could not be had) leaves the run to its own thread, with the
// whole table; a record table says so as its reason, and the process goes
// on.
TEST(memory, an_allocation_failure_anywhere_is_said_and_leaves_whole_lines) {
  const run_params params = params_of(4, 2);
  scratch_dir whole_dir;
  const std::string whole = result_of_run(params, fairpack4_profile, whole_dir);
  struct failure_case {
    run_path path;
    int workers;
    int zstd_level;
  };
  for (const failure_case& c :
       {failure_case{run_path::listed, 3, 0}, failure_case{run_path::units, 3, 0},
        failure_case{run_path::searched, 1, 0}, failure_case{run_path::units, 3, 3}}) {
    int said = 0;
    for (long long nth = 1; nth <= 8; ++nth) {
      scratch_dir dir;
      run_params p = params;
      p.zstd_level = c.zstd_level;
      const file_names names = names_in(dir, p, fairpack4_profile);
      run_settings settings = settings_for(c.path);
      settings.workers = c.workers;
      std::FILE* messages = std::tmpfile();
      fail_allocation_at(nth);
      const run_outcome outcome =
          run_scenarios(p, fairpack4_profile, names, nullptr, messages, settings);
      fail_allocation_at(0);
      reset_stop();
      const std::string message = read_stream(messages);
      std::fclose(messages);
      const std::string text = !file_exists(names.result) ? ""
                               : c.zstd_level > 0         ? decompressed(names.result)
                                                          : read_file(names.result);
      if (outcome.end.ok()) {
        EXPECT_EQ(message, "") << nth;
        EXPECT_TRUE(text == whole) << nth;
        continue;
      }
      ++said;
      EXPECT_EQ(outcome.end.exit_status(), 1) << nth;
      EXPECT_EQ(message, "fairpack4: out of memory\n") << nth;
      EXPECT_TRUE(text.empty() || text.back() == '\n') << nth;
      EXPECT_EQ(whole.compare(0, text.size(), text), 0) << nth;
    }
    EXPECT_GE(said, 2) << c.workers << " " << c.zstd_level;
  }
  // A record table: its reason, at its first chunk or a later one.
  for (const long long nth : {1LL, 3LL, 5LL}) {
    fail_allocation_at(nth);
    {
      record_table table(params, fairpack4_profile, 1000, 2);
      chunk_memory chunk;
      std::size_t records = 0;
      record_table::next_state state = record_table::next_state::waiting;
      while (state == record_table::next_state::waiting ||
             state == record_table::next_state::chunk) {
        state = table.next(chunk, records, 100);
      }
      EXPECT_EQ(state, record_table::next_state::failed) << nth;
      EXPECT_EQ(table.why(), "out of memory") << nth;
    }
    fail_allocation_at(0);
    reset_stop();
  }
}

// The largest command lines keep to a fixed memory budget: under an
// address-space limit well below what they once took, they run until
// stopped, or say they are out of memory; they never abort.
TEST(memory, stays_within_its_budget_for_the_largest_runs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  for (const std::string* program : {&fairpack4, &fairpack2}) {
    for (const char* r : {"1", "2396745"}) {
      scratch_dir dir;
      run_options limited;
      limited.address_space_limit = 96ll << 20;
      const int pid = start_program(*program, {"-m", "2396745", "-r", r}, dir.path(),
                                    dir.file("out"), dir.file("err"), limited);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      kill(pid, SIGTERM);
      const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
      // Killed by the stop signal, not by an abort and not out of memory.
      EXPECT_EQ(got.signal, SIGTERM) << *program << " -r " << r << ": " << got.err;
      EXPECT_EQ(got.err, "") << *program << " -r " << r;
    }
  }
}

TEST(progress, shows_only_on_a_terminal_after_a_second) {
  EXPECT_FALSE(progress_visible(false, 100.0));
  EXPECT_FALSE(progress_visible(true, 0.5));
  EXPECT_TRUE(progress_visible(true, 1.0));
  EXPECT_TRUE(progress_visible(true, 30.0));
}

TEST(progress, the_summary_tells_whole_runs_from_stopped_ones) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  run_report stopped{"p", "f", 2150, 5850, 8000, 540000, 1.5};
  stopped.run_lines = 5850;
  stopped.stopped_by = SIGINT;
  print_run_report(stream, stopped);
  run_report whole{"p", "f", 5850, 11700, 17550, 1200000, 0.25};
  whole.run_lines = 5850;
  print_run_report(stream, whole);
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size),
            "p: stopped by SIGINT after 2150 lines to f in 1.50 s; it holds 8000 lines "
            "(540000 bytes), 5850 before: 1 whole run and 2150 lines of a stopped run\n"
            "p: appended 5850 lines to f in 0.25 s; it holds 17550 lines (1.2 MB), 11700 "
            "before: 3 whole runs\n");
  std::free(text);
}

// The limits a batch scheduler sets: an address space of 256 MiB for a
// run on every CPU, --explain of a scenario with millions of candidates
// within a run's memory, too little memory to start (a message, status 1,
// no empty file left), and a stack too small (said, not a crash).
TEST(memory, under_the_limits_of_a_batch_job_runs_or_says_why) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
#endif
  scratch_dir dir;
  {
    // Threads and their allocator arenas fit the limit; the bytes go
    // nowhere.
    ASSERT_EQ(
        symlink("/dev/null", dir.file("dump_k4_m30_r1_omega0.500000_epsilon10000.000000").c_str()),
        0);
    run_options job;
    job.address_space_limit = 256ll << 20;
    const int pid = start_program(fairpack4, {"-m", "30", "-r", "1"}, dir.path(), dir.file("out"),
                                  dir.file("err"), job);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, SIGTERM);
    const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    EXPECT_EQ(got.err, "");
  }
  {
    // 2,824,333 candidates, some 210 MB if they were kept.
    run_options job;
    job.address_space_limit = 48ll << 20;
    const process_result got = run_program_in(
        fairpack4, {"-m", "40", "-r", "1", "--explain", "0,0,0,0,0,0,150,150"}, dir.path(), job);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 2824333);
    EXPECT_TRUE(got.out.ends_with(
        "\n# result: 0,0,0,0,0,0,150,150,0,40,40,0,40,0,0,40,80,80,200.000000,200.000000,"
        "400.000000,0\n"));
  }
  scratch_dir empty;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-m", "2", "-r", "2"},
        std::vector<std::string>{"-m", "4", "-r", "2", "--explain", "0,0,0,0,0,0,2,2"},
        std::vector<std::string>{"--help"}}) {
    // Just above what the system takes to start the program at all (some
    // 2.5 MiB of address space for the static binary and its first pages).
    run_options starved;
    starved.address_space_limit = 3ll << 20;
    const process_result got = run_program_in(fairpack4, args, empty.path(), starved);
    // Done within the limit, or said: never an abort.
    EXPECT_EQ(got.signal, 0) << args.back();
    if (got.status != 0 || args.size() == 4) {
      EXPECT_EQ(got.status, 1) << args.back();
      EXPECT_EQ(got.err, "fairpack4: out of memory\n") << args.back();
    }
  }
  EXPECT_TRUE(empty.entries().empty());
  run_options small_stack;
  small_stack.stack_limit = 16 << 10;
  const process_result got =
      run_program_in(fairpack4, {"-m", "2", "-r", "2"}, empty.path(), small_stack);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err,
            "fairpack4: the stack limit of 16 KiB is below the 256 KiB a run needs (ulimit -s)\n");
  EXPECT_TRUE(empty.entries().empty());
}

// A pseudo-terminal for a child's standard error, read back whole.
class terminal {
 public:
  terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    fcntl(master_, F_SETFL, O_NONBLOCK);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~terminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int slave() const { return slave_; }
  // A child's options with this terminal as its standard error.
  run_options as_standard_error() const {
    run_options options;
    options.stderr_fd = slave_;
    return options;
  }
  std::string read_all() const {
    std::string text;
    char block[4096];
    for (ssize_t n; (n = read(master_, block, sizeof block)) > 0;) {
      text.append(block, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A run stopped after its nth chunk counts in its report line the lines that
// reached the file, the last chunk's among them, whatever the path: one
// thread and workers over listed states, both layouts.
TEST(progress, a_stopped_run_counts_the_lines_it_wrote) {
  terminal tty;
  ASSERT_GE(tty.slave(), 0);
  struct stop_case {
    const variant_profile* profile;
    int m;
    int r;
    int workers;
  };
  for (const stop_case& c :
       {stop_case{&fairpack4_profile, 5, 1, 1}, stop_case{&fairpack4_profile, 5, 1, 5},
        stop_case{&fairpack2_profile, 9, 2, 3}}) {
    for (const std::size_t nth : {std::size_t{1}, std::size_t{3}}) {
      scratch_dir dir;
      const run_params params = params_of(c.m, c.r);
      const file_names names = names_in(dir, params, *c.profile);
      std::FILE* messages = fdopen(dup(tty.slave()), "w");
      ASSERT_NE(messages, nullptr);
      run_settings settings;
      settings.workers = c.workers;
      stop_at_write(nth, SIGINT);
      const run_outcome got = run_scenarios(params, *c.profile, names, nullptr, messages, settings);
      stop_writes_normally();
      std::fclose(messages);
      EXPECT_EQ(got.end.signal(), SIGINT);
      const std::string text = read_file(names.result);
      const auto lines = std::to_string(std::count(text.begin(), text.end(), '\n'));
      const std::string said = tty.read_all();
      std::string pattern = c.profile->name;
      pattern += ": stopped by SIGINT after " + lines;
      pattern += " lines to .* in [0-9.]+ s; it holds " + lines;
      pattern += " lines .*\r\n";
      const std::regex expected(pattern);
      EXPECT_TRUE(std::regex_match(said, expected))
          << c.profile->name << " " << nth << ": " << said;
    }
  }
}

// A compressed table's summary: the lines of this run, their plain size,
// the compressed size and the ratio.
TEST(progress, a_compressed_table_says_its_size_and_ratio) {
  terminal tty;
  ASSERT_GE(tty.slave(), 0);
  scratch_dir dir;
  const run_options on_terminal = tty.as_standard_error();
  const process_result got =
      run_program_in(fairpack4, {"-m", "4", "-r", "2", "-z"}, dir.path(), on_terminal);
  EXPECT_EQ(got.status, 0);
  const std::string name = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000.zst";
  const std::size_t size = read_file(dir.file(name)).size();
  const std::regex expected("fairpack4: appended 105125 lines to " + name +
                            " in [0-9]+\\.[0-9]{2} s: 7\\.1 MB of lines in " +
                            std::to_string(size) +
                            " bytes, [0-9]+\\.[0-9] times smaller; it "
                            "holds " +
                            std::to_string(size) + " bytes\r\n");
  // A slow build draws the progress line first, and erases it.
  std::string said = tty.read_all();
  if (const std::size_t erased = said.rfind("\x1b[K"); erased != std::string::npos) {
    said = said.substr(erased + 3);
  }
  EXPECT_TRUE(std::regex_match(said, expected)) << said;
}

TEST(progress, a_run_on_a_terminal_ends_with_a_summary_line) {
  terminal tty;
  ASSERT_GE(tty.slave(), 0);
  scratch_dir dir;
  const run_options on_terminal = tty.as_standard_error();
  const std::string name = "dump_k4_m2_r2_omega0.500000_epsilon10000.000000";
  std::vector<std::size_t> sizes;
  std::string said;
  for (int i = 0; i < 2; ++i) {
    const process_result got =
        run_program_in(fairpack4, {"-m", "2", "-r", "2"}, dir.path(), on_terminal);
    EXPECT_EQ(got.status, 0);
    sizes.push_back(read_file(dir.file(name)).size());
    said += tty.read_all();
  }
  // The terminal turns each line feed into a carriage return and a line feed.
  const std::regex expected("fairpack4: appended 5850 lines to " + name +
                            " in [0-9]+\\.[0-9]{2} s; it holds 5850 lines \\(" +
                            std::to_string(sizes[0]) + " bytes\\), 0 before: 1 whole run\r\n" +
                            "fairpack4: appended 5850 lines to " + name +
                            " in [0-9]+\\.[0-9]{2} s; it holds 11700 lines \\(" +
                            std::to_string(sizes[1]) + " bytes\\), 5850 before: 2 whole runs\r\n");
  EXPECT_TRUE(std::regex_match(said, expected)) << said;

  // A run stopped on a terminal says so, and what the file now holds: here
  // it waits for the lock that another process holds, before it counted
  // the file's lines, and nothing of it reaches the file.
  {
    const int holder = open(dir.file(name).c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const int pid = start_program(fairpack4, {"-m", "2", "-r", "2"}, dir.path(), dir.file("out"),
                                  dir.file("err"), on_terminal);
    wait_until_caught(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGTERM);
    const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
    close(holder);
    EXPECT_EQ(got.signal, SIGTERM);
    const std::regex stopped("fairpack4: stopped by SIGTERM after 0 lines to " + name +
                             " in [0-9]+\\.[0-9]{2} s; it holds " + std::to_string(sizes[1]) +
                             " bytes\r\n");
    said = tty.read_all();
    EXPECT_TRUE(std::regex_match(said, stopped)) << said;
  }

  // A device keeps nothing: the summary tells what was written to it.
  {
    const process_result to_null = run_program_in(
        fairpack4, {"-m", "2", "-r", "2", "--output", "/dev/null"}, dir.path(), on_terminal);
    EXPECT_EQ(to_null.status, 0);
    const std::regex written("fairpack4: wrote 5850 lines \\(" + std::to_string(sizes[0]) +
                             " bytes\\) to /dev/null in [0-9]+\\.[0-9]{2} s\r\n");
    said = tty.read_all();
    EXPECT_TRUE(std::regex_match(said, written)) << said;
  }

  // A table too large to count in a moment: the summary gives its size only.
  // (It ends with a line of the table, as a table does.)
  const std::string first_line = split_lines(read_file(dir.file(name))).front();
  ASSERT_EQ(truncate(dir.file(name).c_str(), report_count_bytes_max), 0);
  append_file(dir.file(name), "\n" + first_line + "\n");
  const process_result got =
      run_program_in(fairpack4, {"-m", "2", "-r", "2"}, dir.path(), on_terminal);
  EXPECT_EQ(got.status, 0);
  const std::regex large("fairpack4: appended 5850 lines to " + name +
                         " in [0-9]+\\.[0-9]{2} s; it holds 1074\\.[0-9] MB, 1073\\.[0-9] MB of it "
                         "from before\r\n");
  said = tty.read_all();
  EXPECT_TRUE(std::regex_match(said, large)) << said;
}

// Random command lines from option letters, numbers of every shape and
// stray words. The outcome of parsing, computed in process, says what the
// program must do: help and 0, a refusal and 2, or a run and 0 that leaves
// a result file exactly when it admits a scenario.
TEST(random_command_lines, never_crash_hang_or_leave_stray_files) {
  const std::vector<std::string> words{"-m", "-r",  "-o",    "-e",  "-i",  "-x",  "-",
                                       "--", "-mr", "stray", "-m4", "-r1", "-e-1"};
  const std::vector<std::string> numbers{"0",           "1",          "2",
                                         "3",           "4",          "-1",
                                         "-2147483648", "2147483647", "99999999999999999999",
                                         "4294967298",  "0x10",       "inf",
                                         "-inf",        "nan",        "",
                                         "3abc",        " 2",         "1e3",
                                         "0.5",         "-0.0",       "+4",
                                         "1e400",       "0x1p3",      "abc"};
  std::mt19937 random(20261218u);
  int runs = 0;
  for (int i = 0; i < 2500; ++i) {
    std::vector<std::string> args;
    // Half the command lines start as a run's would: the words after it
    // decide whether it still is one.
    if (random() % 2 == 0) {
      args = {"-m", std::to_string(static_cast<int>(random() % 5) - 1), "-r",
              std::to_string(1 + random() % 3)};
    }
    const int count = static_cast<int>(random() % (args.empty() ? 7 : 3));
    for (int j = 0; j < count; ++j) {
      args.push_back(words[random() % words.size()]);
      if (random() % 4 != 0) args.push_back(numbers[random() % numbers.size()]);
    }
    const std::string* program = i % 3 == 0 ? &fairpack4 : i % 3 == 1 ? &fairpack2 : &probe;
    run_params params;
    const parse_outcome outcome = parse_args(args, params);
    // Keep the explorers' runs small; the probe runs for any m.
    if (outcome == parse_outcome::run && program != &probe && params.m > 2) program = &probe;
    scratch_dir dir;
    const process_result got = run_program_in(*program, args, dir.path());
    ASSERT_EQ(got.signal, 0) << i;
    switch (outcome) {
      case parse_outcome::help:
      case parse_outcome::version:
      case parse_outcome::explain:
      case parse_outcome::decide:
      case parse_outcome::summary:
        EXPECT_EQ(got.status, 0) << i;
        EXPECT_TRUE(dir.entries().empty()) << i;
        break;
      case parse_outcome::invalid_option:
      case parse_outcome::missing_argument:
      case parse_outcome::unexpected_argument:
      case parse_outcome::missing_m_or_r:
      case parse_outcome::not_a_number:
      case parse_outcome::r_too_small:
      case parse_outcome::m_too_large:
      case parse_outcome::out_of_range:
      case parse_outcome::bad_value:
      case parse_outcome::bad_output:
      case parse_outcome::repeated_value:
        EXPECT_EQ(got.status, 2) << i;
        EXPECT_TRUE(dir.entries().empty()) << i;
        break;
      case parse_outcome::run: {
        ++runs;
        EXPECT_EQ(got.status, 0) << i;
        const bool admits = program == &probe ? params.m == 4 : params.m >= 0;
        EXPECT_EQ(dir.entries().size(), admits ? (program == &probe ? 2u : 1u) : 0u) << i;
        break;
      }
    }
  }
  EXPECT_GT(runs, 100);
}

}  // namespace
}  // namespace fairpack::testing
