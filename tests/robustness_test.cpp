// Failures reported and never passed off as success, no torn lines, and
// random command lines that never crash or hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "output.h"
#include "progress.h"
#include "support.h"

namespace fairpack::testing {
namespace {

const std::string fairpack4 = FAIRPACK4_PATH;
const std::string fairpack2 = FAIRPACK2_PATH;
const std::string probe = FAIRPACK4PROBE_PATH;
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

std::size_t failing_at = 0;
std::size_t writes_seen = 0;
std::size_t fail_nth_write(std::FILE* stream, const char* data, std::size_t length) {
  if (++writes_seen == failing_at) {
    errno = ENOSPC;
    return 0;
  }
  return write_to_stream(stream, data, length);
}

TEST(write_failures, at_any_write_fail_the_run_after_whole_lines_only) {
  // About 7 MB of lines: several writes of the output buffer.
  const run_params params = params_of(4, 2);
  scratch_dir whole_dir;
  const std::string whole = result_of_run(params, fairpack4_profile, whole_dir);
  for (std::size_t nth : {1u, 2u, 5u}) {
    scratch_dir dir;
    failing_at = nth;
    writes_seen = 0;
    file_write = fail_nth_write;
    const std::string got = result_of_run(params, fairpack4_profile, dir);
    file_write = write_to_stream;
    EXPECT_EQ(got, "status 1") << nth;
    EXPECT_EQ(writes_seen, nth);
    // What reached the file before the failure is whole lines, the start
    // of the complete result.
    const std::string text = read_file(dir.file("dump_k4_m4_r2_omega0.500000_epsilon10000.000000"));
    EXPECT_TRUE(text.empty() || text.back() == '\n') << nth;
    EXPECT_EQ(whole.compare(0, text.size(), text), 0) << nth;
    EXPECT_EQ(text.empty(), nth == 1) << nth;
  }
}

// Every line of a result file of the four-bin layout has 22 fields.
bool whole_result_lines(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return false;
  for (const std::string& line : split_lines(text)) {
    if (std::count(line.begin(), line.end(), ',') != 21) return false;
  }
  return true;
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
  EXPECT_TRUE(whole_result_lines(text));
  std::vector<std::string> lines = split_lines(text);
  std::sort(lines.begin(), lines.end());
  EXPECT_TRUE(lines == expected);
}

TEST(interrupted_runs, leave_whole_lines_and_exit_128_plus_the_signal) {
  for (int signal : {SIGINT, SIGTERM}) {
    scratch_dir dir;
    // A run far longer than the wait before the signal.
    const int pid = start_program(fairpack4, {"-m", "14", "-r", "1"}, dir.path(), dir.file("out"),
                                  dir.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, signal);
    const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
    EXPECT_EQ(got.status, 128 + signal);
    // The run writes fast: look at the last lines only.
    std::ifstream in(dir.file("dump_k4_m14_r1_omega0.500000_epsilon10000.000000"),
                     std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    ASSERT_GT(size, 0);
    const std::streamoff start = size > 4096 ? size - 4096 : 0;
    in.seekg(start);
    std::string end(static_cast<std::size_t>(size - start), '\0');
    in.read(end.data(), static_cast<std::streamsize>(end.size()));
    if (start > 0) end.erase(0, end.find('\n') + 1);
    EXPECT_TRUE(whole_result_lines(end));
  }
}

TEST(progress, shows_only_on_a_terminal_after_a_second) {
  EXPECT_FALSE(progress_visible(false, 100.0));
  EXPECT_FALSE(progress_visible(true, 0.5));
  EXPECT_TRUE(progress_visible(true, 1.0));
  EXPECT_TRUE(progress_visible(true, 30.0));
}

// Random command lines from option letters, numbers of every shape and
// stray words. The outcome of parsing, computed in process, says what the
// program must do: usage and 0, a refusal and 2, or a run and 0 that leaves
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
    const int count = static_cast<int>(random() % 7);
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
      case parse_outcome::invalid_option:
      case parse_outcome::missing_argument:
        EXPECT_EQ(got.status, 0) << i;
        EXPECT_TRUE(dir.entries().empty()) << i;
        break;
      case parse_outcome::missing_m_or_r:
      case parse_outcome::r_too_small:
      case parse_outcome::m_too_large:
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
