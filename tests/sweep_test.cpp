// Sweeps: -o and -e with several values write a table per setting, each
// the bytes a run of that setting alone writes; a mistake in any value is
// refused before anything is written; the plain tables are written at
// once; a stop leaves whole lines and no later table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fairpack2.h"
#include "fairpack4.h"
#include "support.h"

namespace fairpack::testing {
namespace {

TEST(sweeps, write_each_setting_the_table_its_own_run_writes) {
  struct sweep_case {
    const variant_profile* profile;
    std::vector<std::string> args;  // besides -o and -e
  };
  const sweep_case cases[] = {
      {&fairpack4_profile, {"-m", "3", "-r", "2"}},
      {&fairpack4_profile, {"-m", "3", "-r", "2", "-z", "--scores", "--alternative", "cheapest"}},
      {&fairpack2_profile, {"-m", "3", "-r", "1", "--part", "2/3"}},
      {&fairpack2_profile, {"-m", "4", "-r", "3", "--zstd=5"}},
      {&fairpack4_profile, {"-m", "3", "-r", "2", "--tradeoff", "--part", "1/2", "-z"}},
      // Six settings on two workers: two tables at once, each run taking
      // the next setting as it ends.
      {&fairpack4_profile, {"-m", "5", "-r", "2", "--workers", "2", "--scores"}},
  };
  const std::vector<std::string> omegas = {"0.1", "0.5", "0.9"};
  const std::vector<std::string> epsilons = {"0.05", "10000"};
  for (const sweep_case& c : cases) {
    scratch_dir swept;
    scratch_dir alone;
    const std::string program = program_path(*c.profile);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "0.1,0.5,0.9", "-e", "0.05,10000"});
    const process_result got = run_program_in(program, args, swept.path());
    ASSERT_EQ(got.status, 0) << got.err;
    for (const std::string& omega : omegas) {
      for (const std::string& epsilon : epsilons) {
        std::vector<std::string> one = c.args;
        one.insert(one.end(), {"-o", omega, "-e", epsilon});
        ASSERT_EQ(run_program_in(program, one, alone.path()).status, 0);
      }
    }
    const std::vector<std::string> names = alone.entries();
    ASSERT_EQ(names.size(), omegas.size() * epsilons.size());
    EXPECT_EQ(swept.entries(), names) << c.args[0];
    for (const std::string& name : names) {
      EXPECT_EQ(read_file(swept.file(name)), read_file(alone.file(name))) << name;
    }
  }
}

TEST(sweeps, refuse_a_mistake_in_any_value_before_writing) {
  scratch_dir dir;
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const refusal cases[] = {
      {{"-m", "2", "-r", "1", "-o", "0.1,0.5,x"}, "fairpack4: -o expects a number, not 'x'\n"},
      {{"-m", "2", "-r", "1", "-e", "1,"}, "fairpack4: -e expects a number, not ''\n"},
      {{"-m", "2", "-r", "1", "-o", ",0.5"}, "fairpack4: -o expects a number, not ''\n"},
      {{"-m", "2", "-r", "1", "-o", "0.1,0.2", "--output", "t"},
       "fairpack4: --output names one table; a sweep writes a table per setting, each to its "
       "usual name\n"},
      {{"-m", "2", "-r", "1", "-e", "1,2", "--explain", "0,0,0,0,0,0,1,1"},
       "fairpack4: a sweep of -o or -e is for a table or --summary; --explain takes one value\n"},
      {{"-m", "2", "-r", "1", "-o", "0.1,0.2", "--decide", "-"},
       "fairpack4: a sweep of -o or -e is for a table or --summary; --decide takes one value\n"},
      // A setting named twice, as its text or as another text of its value
      // (every NaN runs alike), would run twice into one table; so would
      // two values whose names show the same six decimals.
      {{"-m", "2", "-r", "1", "-o", "0.5,0.1,0.5"},
       "fairpack4: -o names 0.5 twice: a sweep runs each setting once\n"},
      {{"-m", "2", "-r", "1", "-e", "0.1,0.1000000001", "--summary"},
       "fairpack4: -e names 0.1 and 0.1000000001, which run alike (one value in single "
       "precision): a sweep runs each setting once\n"},
      {{"-m", "2", "-r", "1", "-o", "nan,-nan"},
       "fairpack4: -o names nan and -nan, which run alike (one value in single precision): a "
       "sweep runs each setting once\n"},
      {{"-m", "2", "-r", "1", "-e", "0.0775861442,0.0775861368"},
       "fairpack4: the settings omega 0.5, epsilon 0.0775861442 and omega 0.5, epsilon "
       "0.0775861368 give one table name, dump_k4_m2_r1_omega0.500000_epsilon0.077586: a sweep "
       "writes each setting to a name of its own\n"},
  };
  for (const refusal& c : cases) {
    const process_result got = run_program_in(program_path(fairpack4_profile), c.args, dir.path());
    EXPECT_EQ(got.status, 2) << c.err;
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(sweeps, of_summaries_are_the_rows_of_each_setting_under_one_header) {
  scratch_dir dir;
  const std::string program = program_path(fairpack2_profile);
  const process_result swept = run_program_in(
      program, {"-m", "3", "-r", "1", "-o", "0.2,0.8", "-e", "0.01,1", "--summary", "d1"},
      dir.path());
  ASSERT_EQ(swept.status, 0) << swept.err;
  std::string want;
  for (const char* omega : {"0.2", "0.8"}) {
    for (const char* epsilon : {"0.01", "1"}) {
      const std::string one =
          run_program_in(program,
                         {"-m", "3", "-r", "1", "-o", omega, "-e", epsilon, "--summary", "d1"},
                         dir.path())
              .out;
      want += want.empty() ? one : one.substr(one.find('\n') + 1);
    }
  }
  EXPECT_EQ(swept.out, want);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(sweeps, stopped_midway_leave_every_table_whole_lines_and_no_later_table) {
  scratch_dir dir;
  scratch_dir streams;
  // On two workers, two tables at once, the third when one has ended.
  const int pid = start_program(program_path(fairpack4_profile),
                                {"-m", "12", "-r", "2", "--workers", "2", "-o", "0.1,0.5,0.9"},
                                dir.path(), streams.file("out"), streams.file("err"));
  wait_until_caught(pid, SIGTERM);
  const std::string first = dir.file("dump_k4_m12_r2_omega0.100000_epsilon10000.000000");
  const std::string second = dir.file("dump_k4_m12_r2_omega0.500000_epsilon10000.000000");
  const std::string third = dir.file("dump_k4_m12_r2_omega0.900000_epsilon10000.000000");
  // Stopped once both tables have begun.
  for (int waited = 0; !(file_exists(first) && file_exists(second)) && waited < 60000; ++waited) {
    usleep(1000);
  }
  kill(pid, SIGTERM);
  const process_result got = wait_program(pid, streams.file("out"), streams.file("err"));
  EXPECT_EQ(got.signal, SIGTERM) << got.err;
  // Both cut short: the first had not ended when the second began (its
  // whole table is 22,115,725 lines).
  for (const std::string& name : {first, second}) {
    const std::string cut = read_file(name);
    EXPECT_FALSE(cut.empty()) << name;
    EXPECT_LT(split_lines(cut).size(), 22115725u) << name;
    EXPECT_TRUE(whole_result_lines(cut, fairpack4_profile)) << name;
  }
  EXPECT_FALSE(file_exists(third));
}

// A sweep at once says what each run would say, in the settings' order
// (the values' notices first, before anything is written), and a table
// that cannot be written fails the sweep, the others stopped at a whole
// line or whole.
TEST(sweeps, at_once_say_each_runs_messages_in_the_settings_order) {
  scratch_dir dir;
  const std::string program = program_path(fairpack4_profile);
  // The first setting's table cannot be written: one after the other, the
  // sweep would end before the second's notice.
  const std::string blocked = "dump_k4_m10_r2_omega0.500000_epsilon0.081235";
  ASSERT_EQ(mkdir(dir.file(blocked).c_str(), 0700), 0);
  const process_result got = run_program_in(
      program, {"-m", "10", "-r", "2", "-e", "0.0812345678,0.0775861442,10000"}, dir.path());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err,
            "fairpack4: epsilon is 0.0812345669 in single precision, which the file name shows "
            "as 0.081235; runs with -e 0.081235 give other lines and append them to the same "
            "file\n"
            "fairpack4: epsilon is 0.0775861442 in single precision, which the file name shows "
            "as 0.077586; runs with -e 0.077586 give other lines and append them to the same "
            "file\n"
            "fairpack4: cannot write " +
                blocked + ": Is a directory\n");
  // Stopped by the failure, a run leaves whole lines, and no empty file.
  for (const std::string& name : dir.entries()) {
    if (name == blocked) continue;
    const std::string table = read_file(dir.file(name));
    EXPECT_FALSE(table.empty()) << name;
    EXPECT_TRUE(whole_result_lines(table, fairpack4_profile)) << name;
  }
}

}  // namespace
}  // namespace fairpack::testing
