// Where runs, stops and threads meet: other runs appending to the same
// file and killed in the middle of a chunk, a file system without locks,
// concurrent probes, FIFOs and closed descriptors at the result, a shell
// loop stopped by Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <unordered_map>

#include "output.h"
#include "stop.h"
#include "support.h"

namespace fairpack::testing {
namespace {

const std::string fairpack4 = program_path(fairpack4_profile);
const std::string probe = program_path(fairpack4probe_profile);
const std::string small4 = "dump_k4_m2_r2_omega0.500000_epsilon10000.000000";
const std::string large4 = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000";

constexpr int nobody = 65534;

using clock_type = std::chrono::steady_clock;

// Another run, killed in the middle of its chunk, leaves a partial line
// after the nth chunk of this run: written through its own descriptor
// while this run holds no lock.
std::string injected_path;
std::vector<std::size_t> inject_after;
std::size_t chunks_written = 0;
ssize_t write_then_tear(int fd, const char* data, std::size_t length) {
  const ssize_t written = write_to_file(fd, data, length);
  if (std::find(inject_after.begin(), inject_after.end(), ++chunks_written) != inject_after.end()) {
    const int other = open(injected_path.c_str(), O_WRONLY | O_APPEND);
    if (other >= 0) {
      const ssize_t torn = write(other, "9,9,9,", 6);
      (void)torn;
      close(other);
    }
  }
  return written;
}

int no_locks(int, int) {
  errno = ENOLCK;
  return -1;
}

TEST(runs_meet, a_partial_line_between_chunks_is_cut_and_said) {
  const run_params params = params_of(4, 2);
  scratch_dir whole_dir;
  const std::string whole = result_of_run(params, fairpack4_profile, whole_dir);
  struct meet_case {
    int workers;
    std::vector<std::size_t> torn_after;
    bool locks;
  };
  for (const meet_case& c : {meet_case{1, {1}, true}, meet_case{3, {1, 4}, true},
                             meet_case{3, {2}, false}, meet_case{0, {}, false}}) {
    scratch_dir dir;
    const file_names names = names_in(dir, params, fairpack4_profile);
    run_settings settings;
    settings.workers = c.workers;
    injected_path = names.result;
    inject_after = c.torn_after;
    chunks_written = 0;
    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    run_outcome outcome{};
    {
      const output_hooks tearing(write_then_tear, c.locks ? lock_file : no_locks);
      outcome = run_scenarios(params, fairpack4_profile, names, nullptr, messages, settings);
    }
    const std::string said = read_stream(messages);
    std::fclose(messages);
    EXPECT_EQ(outcome.end.exit_status(), 0) << c.workers;
    ASSERT_GT(chunks_written, 4u);
    // The torn line is gone, and this run's lines follow each other whole.
    const std::string text = read_file(names.result);
    EXPECT_EQ(text.size(), whole.size()) << c.workers;
    EXPECT_TRUE(text == whole) << c.workers;
    std::string expected;
    if (!c.locks) {
      expected += "fairpack4: cannot lock " + std::string(names.result) +
                  ": No locks available; runs appending to it at once are not kept apart\n";
    }
    for (std::size_t i = 0; i < c.torn_after.size(); ++i) {
      expected += "fairpack4: removed a partial last line (6 bytes) from " +
                  std::string(names.result) + "\n";
    }
    EXPECT_EQ(said, expected) << c.workers;
  }
}

// A run too large to list its states is taken in windows that the workers
// form: the same bytes with any number of them, and a stop or a failed
// write in the middle ends every worker with whole lines written.
TEST(runs_meet, workers_forming_windows_of_lines_keep_the_bytes_and_stop_whole) {
  const run_params params = params_of(4, 2);
  scratch_dir whole_dir;
  const std::string whole = result_of_run(params, fairpack4_profile, whole_dir);
  // Windows from their first states, and windows of a listed pair's.
  for (const run_path path : {run_path::windows, run_path::pair_windows, run_path::units}) {
    run_settings windows = settings_for(path);
    for (const int workers : {2, 7}) {
      windows.workers = workers;
      scratch_dir dir;
      EXPECT_TRUE(result_of_run(params, fairpack4_profile, dir, windows) == whole) << workers;
    }
    windows.workers = 7;
    scratch_dir dir;
    stop_at_write(3, SIGTERM);
    const std::string got = result_of_run(params, fairpack4_profile, dir, windows);
    stop_writes_normally();
    EXPECT_EQ(got, "status " + std::to_string(128 + SIGTERM));
    const std::string text = read_file(names_in(dir, params, fairpack4_profile).result);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LT(text.size(), whole.size());
    EXPECT_EQ(whole.compare(0, text.size(), text), 0);
  }
}

// Runs appending to one file at once, one of them killed at a random
// moment, a few dozen times. Afterwards the file is the lines of the runs,
// each run's in walk order, interleaved chunk by chunk: the complete runs
// and a prefix of the killed one, with at most a partial line at the end
// (when the killed run wrote last). No line is glued to a torn one.
void appenders_killed_at_random(const std::vector<std::string>& args, const std::string& name,
                                int trials) {
  scratch_dir alone;
  const clock_type::time_point start = clock_type::now();
  ASSERT_EQ(run_program_in(fairpack4, args, alone.path()).status, 0);
  const double run_us =
      std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
  const std::vector<std::string> table = split_lines(read_file(alone.file(name)));
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < table.size(); ++i) index.emplace(table[i], i);
  ASSERT_EQ(index.size(), table.size());  // each line names its scenario

  const std::regex notice("(fairpack4: removed a partial last line \\([0-9]+ bytes\\) from " +
                          name + "\n)?");
  std::mt19937 random(20261219u);
  for (int t = 0; t < trials; ++t) {
    const int runs = 2 + static_cast<int>(random() % 3);
    const int victim = static_cast<int>(random() % static_cast<unsigned>(runs));
    const auto delay = std::chrono::microseconds(random() % static_cast<unsigned>(run_us * 2 + 1));
    scratch_dir dir;
    std::vector<int> pids;
    for (int i = 0; i < runs; ++i) {
      const std::string tag = std::to_string(i);
      pids.push_back(
          start_program(fairpack4, args, dir.path(), dir.file("out" + tag), dir.file("err" + tag)));
    }
    std::this_thread::sleep_for(delay);
    kill(pids[static_cast<std::size_t>(victim)], SIGKILL);
    int complete = 0;
    for (int i = 0; i < runs; ++i) {
      const std::string tag = std::to_string(i);
      const process_result got = wait_program(pids[static_cast<std::size_t>(i)],
                                              dir.file("out" + tag), dir.file("err" + tag));
      if (got.signal == SIGKILL && i == victim) continue;
      EXPECT_EQ(got.status, 0) << t << " run " << i;
      EXPECT_TRUE(std::regex_match(got.err, notice)) << t << " run " << i << ": " << got.err;
      ++complete;
    }
    const std::string text = read_file(dir.file(name));
    const std::size_t whole_end = text.rfind('\n') + 1;
    // at[i]: the runs whose next line is line i of the table.
    std::vector<int> at(table.size() + 1, 0);
    at[0] = runs;
    std::size_t line_start = 0;
    for (const std::string& line : split_lines(text.substr(0, whole_end))) {
      const auto found = index.find(line);
      ASSERT_NE(found, index.end()) << t << ": a line of no run at byte " << line_start;
      ASSERT_GT(at[found->second], 0) << t << ": line " << found->second << " out of walk order";
      --at[found->second];
      ++at[found->second + 1];
      line_start += line.size() + 1;
    }
    EXPECT_GE(at[table.size()], complete) << t;
    if (whole_end < text.size()) {
      const std::string tail = text.substr(whole_end);
      bool some_run_was_writing_it = false;
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (at[i] > 0 && table[i].compare(0, tail.size(), tail) == 0)
          some_run_was_writing_it = true;
      }
      EXPECT_TRUE(some_run_was_writing_it) << t << ": " << tail;
    }
  }
}

TEST(runs_meet, appenders_killed_at_random_leave_whole_lines_each_in_walk_order) {
  // The plain table, and the table of the widest lines (--scores and
  // --tradeoff), whose partial lines are the longest a run can leave.
  struct appenders_case {
    std::vector<std::string> args;
    std::string name;
    int trials;
  };
  const appenders_case cases[] = {
      {{"-m", "4", "-r", "2"}, large4, 30},
      {{"-m", "4", "-r", "2", "--scores", "--tradeoff"}, large4 + "_scores_tradeoff", 10},
  };
  for (const appenders_case& c : cases) {
    SCOPED_TRACE(c.name);
    appenders_killed_at_random(c.args, c.name, c.trials);
  }
}

// Probes started at once each leave the one candidate file whole: it is
// emptied and written under the lock.
TEST(runs_meet, concurrent_probes_leave_one_whole_candidate_file) {
  const std::vector<std::string> args{"-m", "4", "-r", "2"};
  const std::string candidate = "testtemp_k4_m4_r2_omega0.500000_epsilon10000.000000";
  const std::string result = "testdump_k4_m4_r2_omega0.500000_epsilon10000.000000";
  scratch_dir alone;
  ASSERT_EQ(run_program_in(probe, args, alone.path()).status, 0);
  const std::string expected = read_file(alone.file(candidate));
  const std::string line = read_file(alone.file(result));
  for (int round = 0; round < 4; ++round) {
    scratch_dir dir;
    std::vector<int> pids;
    for (int i = 0; i < 12; ++i) {
      const std::string tag = std::to_string(i);
      pids.push_back(
          start_program(probe, args, dir.path(), dir.file("out" + tag), dir.file("err" + tag)));
    }
    for (int i = 0; i < 12; ++i) {
      const std::string tag = std::to_string(i);
      EXPECT_EQ(wait_program(pids[static_cast<std::size_t>(i)], dir.file("out" + tag),
                             dir.file("err" + tag))
                    .status,
                0);
    }
    EXPECT_EQ(read_file(dir.file(candidate)), expected) << round;
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve += line;
    EXPECT_EQ(read_file(dir.file(result)), twelve) << round;
  }
}

// A result file that descriptors, permissions or a FIFO put in the way.
TEST(runs_meet, descriptors_and_files_in_the_way_of_a_result) {
  scratch_dir whole_dir;
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "2", "-r", "2"}, whole_dir.path()).status, 0);
  const std::string small = read_file(whole_dir.file(small4));
  {
    // Standard error closed at start: the result file does not take its
    // place, and the notice of the torn tail goes nowhere.
    scratch_dir dir;
    write_file(dir.file(small4), small + "0,0,1");
    run_options closed;
    closed.close_stderr = true;
    const process_result got =
        run_program_in(fairpack4, {"-m", "2", "-r", "2"}, dir.path(), closed);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(read_file(dir.file(small4)) == small + small);
  }
  {
    // A file the run may write but not read: its end cannot be checked,
    // and nothing is appended. As root the run drops to another user.
    scratch_dir programs(scratch_place::shared);
    const std::string program = programs.copy_in(fairpack4);
    scratch_dir dir(scratch_place::shared);
    write_file(dir.file(small4), "0,0,1,2");
    ASSERT_EQ(chmod(dir.file(small4).c_str(), 0222), 0);
    run_options as_user;
    as_user.uid = nobody;
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir.file(small4).c_str(), nobody, nobody), 0);
    }
    const process_result got = run_program_in(program, {"-m", "2", "-r", "2"}, dir.path(), as_user);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "fairpack4: cannot check the end of " + small4 + ": Permission denied\n");
    ASSERT_EQ(chmod(dir.file(small4).c_str(), 0644), 0);
    EXPECT_TRUE(read_file(dir.file(small4)) == "0,0,1,2");
  }
}

// A FIFO at the result name: the run writes into it for a reader (which
// compresses the table, say), waits for one with stop signals answered,
// and says so when the reader leaves.
TEST(runs_meet, a_fifo_at_the_result_name_is_written_for_its_reader) {
  scratch_dir whole_dir;
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "4", "-r", "2"}, whole_dir.path()).status, 0);
  const std::string whole = read_file(whole_dir.file(large4));
  struct fifo_case {
    const char* what;
    std::size_t read_bytes;  // the reader leaves after these; 0: it never opens
    bool reads;              // false: it holds the FIFO open and reads nothing
    int stop;                // the signal sent once the run waits, or 0
  };
  for (const fifo_case& c :
       {fifo_case{"reads all", whole.size() + 1, true, 0},
        fifo_case{"leaves early", 100000, true, 0}, fifo_case{"never comes", 0, false, SIGTERM},
        fifo_case{"reads nothing", 1, false, SIGINT}}) {
    scratch_dir dir;
    const std::string fifo = dir.file(large4);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string got_bytes;
    std::thread reader;
    int held = -1;
    if (c.reads) {
      reader = std::thread([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char block[65536];
        while (got_bytes.size() < c.read_bytes) {
          const ssize_t n =
              read(fd, block, std::min(sizeof block, c.read_bytes - got_bytes.size()));
          if (n <= 0) break;
          got_bytes.append(block, static_cast<std::size_t>(n));
        }
        close(fd);
      });
    } else if (c.read_bytes > 0) {
      held = open(fifo.c_str(), O_RDWR);
    }
    const int pid = start_program(fairpack4, {"-m", "4", "-r", "2"}, dir.path(), dir.file("out"),
                                  dir.file("err"));
    if (c.stop != 0) {
      wait_until_caught(pid, c.stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(pid, c.stop);
    }
    const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
    if (reader.joinable()) reader.join();
    if (held >= 0) close(held);
    if (c.stop != 0) {
      EXPECT_EQ(got.signal, c.stop) << c.what;
      EXPECT_EQ(got.err, "") << c.what;
    } else if (c.read_bytes > whole.size()) {
      EXPECT_EQ(got.status, 0) << c.what;
      EXPECT_TRUE(got_bytes == whole) << c.what;
    } else {
      EXPECT_EQ(got.status, 1) << c.what;
      EXPECT_EQ(got.err, "fairpack4: cannot write " + large4 + ": Broken pipe\n") << c.what;
      EXPECT_TRUE(got_bytes == whole.substr(0, c.read_bytes)) << c.what;
    }
  }
}

// Ctrl-C in a shell loop of runs: the run dies by SIGINT, so the shell
// ends the loop instead of starting the next run.
TEST(runs_meet, ctrl_c_stops_a_shell_loop_of_runs) {
  scratch_dir dir;
  run_options group;
  group.own_process_group = true;
  const int shell = start_program(
      "/bin/bash",
      {"-c", "for i in 1 2 3; do \"$0\" -m 2396745 -r 1; echo next >> loop.log; done", fairpack4},
      dir.path(), dir.file("out"), dir.file("err"), group);
  // The loop's first run, once it catches SIGINT.
  int run = -1;
  for (int i = 0; i < 5000 && run < 0; ++i) {
    std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                           "/children");
    if (!(children >> run)) {
      run = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_GT(run, 0);
  wait_until_caught(run, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // What a terminal does on Ctrl-C: SIGINT to the whole foreground group.
  kill(-shell, SIGINT);
  const process_result got = wait_program(shell, dir.file("out"), dir.file("err"));
  kill(-shell, SIGKILL);  // a loop that went on
  EXPECT_EQ(got.signal, SIGINT) << got.err;
  EXPECT_FALSE(file_exists(dir.file("loop.log")));
}

// A stop that came before a wait ends it as surely as one that comes
// during it: the wait for a lock that another process holds for good, and
// the wait for a reader of a FIFO that never comes. Each returns within a
// slice, with the lines it held unwritten.
TEST(runs_meet, a_stop_before_a_wait_ends_the_wait) {
  scratch_dir dir;
  const std::string name = dir.file(small4);
  write_file(name, "1,2\n");
  int holder = open(name.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  struct wait_case {
    const char* what;
    std::string name;
    bool opens;  // the open itself succeeds; the chunk waits
  };
  for (const wait_case& c : {wait_case{"lock at open", name, false},
                             wait_case{"reader of a FIFO", dir.file("fifo"), false},
                             wait_case{"lock before a chunk", name, true}}) {
    line_file file;
    if (c.opens) {
      // The lock is free while the file is opened and checked, then taken.
      close(holder);
      ASSERT_TRUE(file.open(c.name.c_str(), open_mode::append)) << c.what;
      holder = open(name.c_str(), O_RDONLY);
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    request_stop(SIGTERM);
    EXPECT_FALSE(c.opens ? file.append_chunk("3,4\n", 4)
                         : file.open(c.name.c_str(), open_mode::append))
        << c.what;
    EXPECT_EQ(file.error(), EINTR) << c.what;
    reset_stop();
  }
  close(holder);
  EXPECT_EQ(read_file(name), "1,2\n");
}

// A run that fails before its first line leaves no empty file of its
// making, and a run that opened the same file meanwhile makes it anew
// rather than write to a file no name shows.
TEST(runs_meet, a_failed_run_removes_the_empty_file_it_made) {
  scratch_dir dir;
  const std::string name = dir.file(small4);
  line_file made;
  ASSERT_TRUE(made.open(name.c_str(), open_mode::append));
  line_file other;
  ASSERT_TRUE(other.open(name.c_str(), open_mode::append));
  made.remove_if_left_empty();
  EXPECT_FALSE(file_exists(name));
  ASSERT_TRUE(other.append_chunk("1,2\n", 4));
  EXPECT_EQ(read_file(name), "1,2\n");
  // A file this run did not make, or that holds lines, stays.
  other.remove_if_left_empty();
  line_file opened;
  ASSERT_TRUE(opened.open(name.c_str(), open_mode::append));
  opened.remove_if_left_empty();
  EXPECT_EQ(read_file(name), "1,2\n");
}

}  // namespace
}  // namespace fairpack::testing
