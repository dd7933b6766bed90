// --summary on the command line: what it refuses before any work, that it
// writes no file, and how a stop ends it. Its rows are checked against a
// reduction of the table's text by summary_reference.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fairpack2.h"
#include "fairpack4.h"
#include "fairpack4probe.h"
#include "support.h"

namespace fairpack::testing {
namespace {

TEST(summary_option, refuses_what_is_not_for_it) {
  scratch_dir dir;
  struct refusal {
    const variant_profile* profile;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string fields4 = "(o1_1, o2_1, o1_2, o2_2, o1_3, o2_3, d1, d2)";
  const refusal cases[] = {
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--summary", "d3"},
       2,
       "fairpack4: --summary: a summary groups by the scenario's fields " + fields4 +
           ", not 'd3'\n"},
      {&fairpack2_profile,
       {"-m", "2", "-r", "1", "--summary=o1_3"},
       2,
       "fairpack2: --summary: a summary groups by the scenario's fields (o1_1, o2_1, o1_2, "
       "o2_2, d1, d2), not 'o1_3'\n"},
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--summary", "d1,d2,d1"},
       2,
       "fairpack4: --summary: a summary groups by d1 once, not twice\n"},
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--summary", "d1,"},
       2,
       "fairpack4: --summary: a summary groups by the scenario's fields " + fields4 + ", not ''\n"},
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--summary", "-z"},
       2,
       "fairpack4: -z is for a table; --summary writes no file\n"},
      {&fairpack2_profile,
       {"-m", "2", "-r", "1", "--summary", "d1", "--output", "t"},
       2,
       "fairpack2: --output is for a table; --summary writes no file\n"},
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--summary", "--explain", "0,0,0,0,0,0,0,0"},
       2,
       "fairpack4: --explain and --summary are one at a time\n"},
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--decide", "-", "--summary"},
       2,
       "fairpack4: --decide and --summary are one at a time\n"},
      {&fairpack4probe_profile,
       {"-m", "4", "-r", "1", "--summary"},
       2,
       "fairpack4probe: --summary is not offered: the program has one scenario\n"},
      // Groups beyond what memory holds: said before the walk, as soon as
      // the states counted pass the bound (before they are all counted),
      // the same on any machine.
      {&fairpack4_profile,
       {"-m", "8", "-r", "2", "--summary", "o1_1,o2_1,o1_2,o2_2,o1_3,o2_3,d1,d2"},
       1,
       "fairpack4: a summary by o1_1,o2_1,o1_2,o2_2,o1_3,o2_3,d1,d2 holds more than 324900 "
       "groups, more than the process's memory allows\n"},
      {&fairpack4_profile,
       {"-m", "8", "-r", "2", "--workers", "1", "--tradeoff", "--summary",
        "o1_1,o2_1,o1_2,o2_2,o1_3,o2_3,d1,d2"},
       1,
       "fairpack4: a summary by o1_1,o2_1,o1_2,o2_2,o1_3,o2_3,d1,d2 holds more than 201438 "
       "groups, more than the process's memory allows\n"},
      {&fairpack4_profile,
       {"-m", "50", "-r", "1", "--summary", "o1_1,o2_1,o1_2,o2_2,o1_3,o2_3"},
       1,
       "fairpack4: a summary by o1_1,o2_1,o1_2,o2_2,o1_3,o2_3 holds more than 102301 groups, "
       "more than the process's memory allows\n"},
  };
  for (const refusal& c : cases) {
    const process_result got = run_program_in(program_path(*c.profile), c.args, dir.path());
    EXPECT_EQ(got.status, c.status) << c.err;
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(summary_option, takes_its_fields_either_way_and_writes_no_file) {
  scratch_dir dir;
  const std::string program = program_path(fairpack2_profile);
  const process_result spaced =
      run_program_in(program, {"-m", "3", "-r", "1", "--summary", "d2,o1_1"}, dir.path());
  const process_result joined =
      run_program_in(program, {"--summary=d2,o1_1", "-m", "3", "-r", "1"}, dir.path());
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(spaced.err, "");
  EXPECT_EQ(joined.out, spaced.out);
  const std::vector<std::string> rows = split_lines(spaced.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(
      rows[0].rfind(
          "program,m,r,omega,epsilon,rule,d2,o1_1,scenarios,alternative_share,meanpos_mean,", 0),
      0u);
  // Whose table each row sums up, so that the rows of several runs concatenate.
  EXPECT_EQ(rows[1].rfind("fairpack2,3,1,0.500000,10000.000000,last,0,0,", 0), 0u) << rows[1];
  // d2 from 0 to 21, o1_1 from 0 to 3 under each.
  EXPECT_EQ(rows.size(), 1 + 22 * 4u);
  const process_result whole =
      run_program_in(program, {"-m", "3", "-r", "1", "--summary"}, dir.path());
  EXPECT_EQ(split_lines(whole.out).size(), 2u);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(summary_option, stopped_dies_by_the_signal_and_prints_nothing) {
  scratch_dir dir;
  const int pid = start_program(program_path(fairpack4_profile),
                                {"-m", "40", "-r", "1", "--workers", "2", "--summary", "d1"},
                                dir.path(), dir.file("out"), dir.file("err"));
  wait_until_caught(pid, SIGTERM);
  kill(pid, SIGTERM);
  const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
  EXPECT_EQ(got.signal, SIGTERM);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
}

// A summary that its memory holds on one worker runs on any number: the
// workers take what the bound leaves for their pairs, and the rows are
// the same.
TEST(summary_option, runs_alike_on_any_number_of_workers) {
  scratch_dir dir;
  const std::vector<std::string> args{"-m", "5",         "-r",
                                      "2",  "--summary", "o1_1,o2_1,o1_2,o2_2,o1_3,o2_3,d1,d2"};
  std::string first;
  for (const char* workers : {"1", "3", "16"}) {
    std::vector<std::string> these = args;
    these.insert(these.end(), {"--workers", workers});
    const process_result got = run_program_in(program_path(fairpack4_profile), these, dir.path());
    ASSERT_EQ(got.status, 0) << workers << ": " << got.err;
    if (first.empty()) first = got.out;
    EXPECT_TRUE(got.out == first) << workers << " workers give other rows";
  }
  EXPECT_EQ(split_lines(first).size(), 225505u);
}

// A stop while the CSV goes to a reader that takes nothing ends the write
// and the process by its signal, as every other output's stop does.
TEST(summary_option, stopped_while_its_reader_takes_nothing_dies_by_the_signal) {
  scratch_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int pid =
      start_program(program_path(fairpack4_profile),
                    {"-m", "4", "-r", "2", "--summary", "o1_1,o2_1,o1_2,o2_2,o1_3,o2_3,d1,d2"},
                    dir.path(), fifo, dir.file("err"));
  // Until the pipe is full: the run waits in its write.
  int held = 0;
  for (int i = 0; i < 3000 && held < 60000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ioctl(reader, FIONREAD, &held), 0);
  }
  ASSERT_GE(held, 60000);
  kill(pid, SIGTERM);
  // Ended by the signal within seconds, or killed here: a run that writes
  // on for its reader would hold the test for as long as the reader waits.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(reader);
  EXPECT_TRUE(ended) << "still writing 10 s after the stop";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(read_file(dir.file("err")), "");
}

}  // namespace
}  // namespace fairpack::testing
