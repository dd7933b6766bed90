// The three programs run as a user runs them: whole standard output, exit
// status and the files left in the working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "records.h"
#include "support.h"

namespace fairpack::testing {
namespace {

// Runs the built programs as separate processes and compares their exit status, both output
// streams and the files they leave. Each run gets a scratch directory as its working directory,
// because result files take their names from the settings and a second run with the same settings
// appends to the first one's file. Command-line cases are put to every program, while tables and
// traces are checked for the program that writes them. The column names in the README are also
// compared with those of the engine, so a change of layout has to be made in both places.
const std::string fairpack4 = program_path(fairpack4_profile);
const std::string fairpack2 = program_path(fairpack2_profile);
const std::string probe = program_path(fairpack4probe_profile);

// Compared byte for byte, the blanks of the last line included. A refusal that shows it has it as
// the whole of standard output, with the message on standard error; the help text has to begin
// with it.
constexpr const char* usage = "    Usage: opt <omega> <epsilon> <m> <r>\n    \n";

// One command line and what every program must answer to it. The expected text is shared, so an
// option that only some programs accept can't be tested here.
struct cli_case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // after "<program>: "; empty for none
};

// Test names show the arguments as messages do, escaped and shortened.
void PrintTo(const cli_case& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << shown_argument(a) << ' ';
}

class command_lines : public ::testing::TestWithParam<cli_case> {};

TEST_P(command_lines, print_exit_and_touch_nothing) {
  const cli_case& c = GetParam();
  for (const variant_profile* profile : all_profiles()) {
    scratch_dir dir;
    const process_result got = run_program_in(program_path(*profile), c.args, dir.path());
    const std::string name = profile->name;
    EXPECT_EQ(got.status, c.status) << name;
    EXPECT_EQ(got.out, c.out) << name;
    // After the usage text, standard error says where every option is.
    std::string err = c.err.empty() ? "" : name + ": " + c.err + "\n";
    if (c.out == usage) {
      err += name;
      err += ": ";
      err += name;
      err += " --help shows every option\n";
    }
    EXPECT_EQ(got.err, err) << name;
    EXPECT_TRUE(dir.entries().empty()) << name;
  }
}

// Every mistake is a refusal with status 2: a wrong option or word with the
// usage text, a value that is not read in full without it.
INSTANTIATE_TEST_SUITE_P(
    refused, command_lines,
    ::testing::Values(
        cli_case{{"-x"}, 2, usage, "invalid option -- 'x'"},
        cli_case{{"-M", "4", "-r", "2"}, 2, usage, "invalid option -- 'M'"},
        cli_case{{"--verbose"}, 2, usage, "unrecognized option '--verbose'"},
        cli_case{{"--help=all"}, 2, usage, "unrecognized option '--help=all'"},
        // A long option of no value given one is named as given (it had
        // been named by the byte of getopt's value for it).
        cli_case{
            {"-m", "4", "-r", "2", "--scores=1"}, 2, usage, "unrecognized option '--scores=1'"},
        cli_case{{"--tradeoff=", "-m", "4"}, 2, usage, "unrecognized option '--tradeoff='"},
        cli_case{{"-m", "4", "-r", "2", "-m"}, 2, usage, "option requires an argument -- 'm'"},
        cli_case{{"-m", "4", "-r", "2", "-i"}, 2, usage, "option requires an argument -- 'i'"},
        cli_case{{"-m", "4", "-r", "2", "--explain"},
                 2,
                 usage,
                 "option '--explain' requires an argument"},
        cli_case{{"-m", "4", "-q", "-r", "2"}, 2, usage, "invalid option -- 'q'"},
        cli_case{{"-m", "4", "-r", "2", "-o0.3", "e", "0.01"}, 2, usage, "unexpected argument 'e'"},
        cli_case{{"-m", "4", "-r", "2", "--", "-e"}, 2, usage, "unexpected argument '-e'"},
        cli_case{{}, 2, usage, "-m and -r are required"},
        cli_case{{"-m", "4"}, 2, usage, "-m and -r are required"},
        cli_case{{"-m", "four", "-r", "2"}, 2, "", "-m expects a whole number, not 'four'"},
        cli_case{{"-m", "4x", "-r", "2"}, 2, "", "-m expects a whole number, not '4x'"},
        // Beyond 32 bits: out of range, as a value within them would be.
        cli_case{{"-m", "4294967298", "-r", "2"}, 2, "", "-m must be at most 2396745"},
        cli_case{{"-m", "3000000000", "-r", "2"}, 2, "", "-m must be at most 2396745"},
        cli_case{{"-m", "-9999999999", "-r", "2"},
                 2,
                 "",
                 "-m must be from -2147483648 to 2396745, not '-9999999999'"},
        cli_case{{"-m", "4", "-r", "99999999999"},
                 2,
                 "",
                 "-r must be from 1 to 2147483647, not '99999999999'"},
        cli_case{{"-m", "4", "-r", "-99999999999"}, 2, "", "-r must be at least 1"},
        // No white space around a number, before it or after it.
        cli_case{{"-m", " 2", "-r", "2"}, 2, "", "-m expects a whole number, not ' 2'"},
        cli_case{{"-m", "2 ", "-r", "2"}, 2, "", "-m expects a whole number, not '2 '"},
        cli_case{{"-m", "2", "-r", "2", "-o", " 0.5"}, 2, "", "-o expects a number, not ' 0.5'"},
        // What the terminal would take for a line feed or an escape is
        // shown escaped, and a long argument shortened.
        cli_case{{"-m", "4\n\x1b[31mred", "-r", "2"},
                 2,
                 "",
                 "-m expects a whole number, not '4\\n\\x1b[31mred'"},
        cli_case{{"-m", std::string(100000, '7') + "x", "-r", "2"},
                 2,
                 "",
                 "-m expects a whole number, not '" + std::string(64, '7') + "... (100001 bytes)'"},
        cli_case{{"-m", "4", "-r", ""}, 2, "", "-r expects a whole number, not ''"},
        cli_case{{"-m", "4", "-r", "2", "-o", "abc"}, 2, "", "-o expects a number, not 'abc'"},
        cli_case{{"-m", "4", "-r", "2", "-e", "0.01x"}, 2, "", "-e expects a number, not '0.01x'"},
        // The first mistake in the order of the words is the one said.
        cli_case{{"-o", "x", "-m", "y"}, 2, "", "-o expects a number, not 'x'"},
        cli_case{{"-m", "4", "-r", "0"}, 2, "", "-r must be at least 1"},
        cli_case{{"-m", "4", "-r", "-1"}, 2, "", "-r must be at least 1"},
        cli_case{{"-m", "2396746", "-r", "1"}, 2, "", "-m must be at most 2396745"}));

// An omega that the file name cannot show: said before the run writes, and
// the run goes on into the file of the name.
TEST(programs, say_when_the_file_name_does_not_show_omega) {
  scratch_dir dir;
  const process_result got =
      run_program_in(fairpack2, {"-m", "2", "-r", "3", "-o", "0.5000004"}, dir.path());
  EXPECT_EQ(got.status, 0);
  // Single precision steps by 2^-24 just above 0.5, and 0.5000004 is nearest to 0.5 + 7 * 2^-24,
  // about 0.500000417. Six decimals in the file name cut that to 0.500000, the name an omega of
  // exactly 0.5 gets. The status stays 0, as this is a warning and not a refusal.
  EXPECT_EQ(got.err,
            "fairpack2: omega is 0.500000417 in single precision, which the file name shows as "
            "0.500000; runs with -o 0.500000 give other lines and append them to the same file\n");
  EXPECT_EQ(dir.entries(),
            std::vector<std::string>{"dump_k2_m2_r3_omega0.500000_epsilon10000.000000"});
}

TEST(programs, help_and_version_print_and_touch_nothing) {
  for (const variant_profile* profile : all_profiles()) {
    const std::string program = program_path(*profile);
    for (const char* help : {"-h", "--help"}) {
      scratch_dir dir;
      // The words are read in order, so the help option takes effect before the x after -r, which
      // would be refused as no whole number, is looked at.
      const process_result got = run_program_in(program, {"-m", "4", help, "-r", "x"}, dir.path());
      EXPECT_EQ(got.status, 0) << program;
      EXPECT_EQ(got.out, help_text(*profile)) << program;
      // A search with rfind from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(got.out.rfind(usage, 0), 0u) << program;
      EXPECT_EQ(got.err, "") << program;
      EXPECT_TRUE(dir.entries().empty()) << program;
    }
    scratch_dir dir;
    const process_result got = run_program_in(program, {"--version"}, dir.path());
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, std::string(profile->name) + " 1.0\n");
    EXPECT_TRUE(dir.entries().empty());
  }
  // What the help says of the files, in the program's own words.
  const std::string help = help_text(fairpack4_profile);
  EXPECT_NE(help.find("dump_k4_m<m>_r<r>_omega<omega>_epsilon<epsilon>"), std::string::npos);
  EXPECT_NE(help.find("--explain <scenario>"), std::string::npos);
  EXPECT_EQ(help_text(fairpack4probe_profile).find("--explain"), std::string::npos);
}

TEST(programs, admit_nothing_for_a_negative_m) {
  for (const variant_profile* profile : all_profiles()) {
    scratch_dir dir;
    const process_result got =
        run_program_in(program_path(*profile), {"-m", "-1", "-r", "1"}, dir.path());
    EXPECT_EQ(got.status, 0);
    // A negative m is in range and not a mistake: the run succeeds with nothing admitted. Only
    // programs whose profile sets print_choices say so, and no empty result file may appear.
    EXPECT_EQ(got.out, profile->print_choices ? "choices: 0\n" : "");
    EXPECT_TRUE(dir.entries().empty());
  }
}

TEST(programs, fairpack4_writes_the_result_file_and_no_candidate_file) {
  scratch_dir dir;
  const std::string result = "dump_k4_m2_r2_omega0.500000_epsilon10000.000000";
  const std::string candidate = "temp_k4_m2_r2_omega0.500000_epsilon10000.000000";
  // Planted so that the check of the directory below also proves that a run writing its default
  // result file removes an old file of this name.
  write_file(dir.file(candidate), "stale\n");
  const process_result got = run_program_in(fairpack4, {"-m", "2", "-r", "2"}, dir.path());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out + got.err, "");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{result});
  const std::string first = read_file(dir.file(result));
  const std::vector<std::string> lines = split_lines(first);
  ASSERT_EQ(lines.size(), 5850u);
  // The demands are the outer fields of the walk, with 26 admitted fillings for each pair of
  // demands, so index (2 * 15 + 2) * 26 = 832 is the first line with d 2,2, where all pairs are
  // empty. The placement 2,0,0,2,0,2,0,0 gives 1 * 2 = 2 for class 1 and (2 * 2 + 3 * 2) / 2 = 5
  // for class 2, 7 together. The closing 1 marks an alternative: its mean position 7 / 4 is below
  // the 8 / 4 of the fairest candidate.
  EXPECT_EQ(lines[832], "0,0,0,0,0,0,2,2,2,0,0,2,0,2,0,0,2,2,2.000000,5.000000,7.000000,1");
  EXPECT_EQ(lines.front(), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.000000,0.000000,0.000000,0");

  // A second run appends; a run that admits nothing leaves the file and a
  // file bearing the candidate-file name alone.
  EXPECT_EQ(run_program_in(fairpack4, {"-m2", "-r2", "-i", "x"}, dir.path()).status, 0);
  // Doubling the text exactly also shows that the joined forms -m2 and -r2 mean the same as the
  // separate ones, and that -i x changes neither the lines nor the file name.
  EXPECT_EQ(read_file(dir.file(result)), first + first);
  write_file(dir.file("temp_k4_m-1_r2_omega0.500000_epsilon10000.000000"), "kept\n");
  EXPECT_EQ(run_program_in(fairpack4, {"-m", "-1", "-r", "2"}, dir.path()).status, 0);
  // The two entries are the result of the first runs and the planted file; the run with m -1 adds
  // no result file of its own.
  EXPECT_EQ(dir.entries().size(), 2u);

  // A run that writes elsewhere leaves the current folder as it is: a
  // stale file, or a folder, bearing the candidate-file name.
  scratch_dir other;
  write_file(other.file(candidate), "stale\n");
  for (const char* output : {"-", "table"}) {
    const process_result elsewhere =
        run_program_in(fairpack4, {"-m", "2", "-r", "2", "--output", output}, other.path());
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  }
  EXPECT_EQ(read_file(other.file(candidate)), "stale\n");
  scratch_dir folder;
  ASSERT_EQ(mkdir(folder.file(candidate).c_str(), 0700), 0);
  // The file inside makes the folder non-empty, and reading it back at the end shows that the run
  // left the folder's content alone.
  write_file(folder.file(candidate + "/inside"), "kept\n");
  const process_result beside = run_program_in(fairpack4, {"-m", "2", "-r", "2"}, folder.path());
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(read_file(folder.file(result)), first);
  EXPECT_EQ(read_file(folder.file(candidate + "/inside")), "kept\n");
}

TEST(programs, fairpack2_writes_its_wider_lines) {
  scratch_dir dir;
  EXPECT_EQ(run_program_in(fairpack2, {"-m", "2", "-r", "2"}, dir.path()).status, 0);
  const std::vector<std::string> lines =
      split_lines(read_file(dir.file("dump_k2_m2_r2_omega0.500000_epsilon10000.000000")));
  // The 225 pairs of demands times the 11 admitted fillings of two pairs. Each line has 12 whole
  // numbers, eight metrics and the flag; with no demand the fairness and acceptance values are 1
  // and the positions 0.
  ASSERT_EQ(lines.size(), 2475u);
  EXPECT_EQ(lines.front(),
            "0,0,0,0,0,0,0,0,0,0,0,0,0.000000,1.000000,1.000000,1.000000,1.000000,1.000000,"
            "0.000000,0.000000,0");
  EXPECT_EQ(dir.entries().size(), 1u);
}

// README names every program's columns ("Loading a table"), which readers
// paste into pandas and R: the names are the engine's, for every program
// that programs/ holds.
TEST(programs, readme_names_the_columns_of_every_program) {
  std::map<std::string, std::string> named;
  std::istringstream readme(read_file(FAIRPACK_README));
  for (std::string line; std::getline(readme, line);) {
    const std::size_t colon = line.find(':');
    if (line.rfind("    ", 0) != 0 || colon == std::string::npos) continue;
    const std::string names =
        line.substr(std::min(line.find_first_not_of(' ', colon + 1), line.size()));
    if (names.rfind("o1_1,", 0) != 0) continue;
    std::istringstream programs(line.substr(4, colon - 4));
    for (std::string program; std::getline(programs >> std::ws, program, ',');) {
      named[program] = names;
    }
  }
  for (const built_program& built : built_programs) {
    for (const bool scores : {false, true}) {
      for (const bool tradeoff : {false, true}) {
        column columns[columns_max];
        const int count = table_columns(*built.profile, columns, {scores, tradeoff});
        std::string names;
        for (int c = 0; c < count; ++c) names += std::string(c > 0 ? "," : "") + columns[c].name;
        const std::string program = std::string(built.profile->name) + (scores ? " --scores" : "") +
                                    (tradeoff ? " --tradeoff" : "");
        EXPECT_EQ(named[program], names) << program;
      }
    }
  }
}

TEST(programs, m0_has_one_scenario) {
  scratch_dir dir;
  EXPECT_EQ(run_program_in(fairpack4, {"-m", "0", "-r", "1"}, dir.path()).status, 0);
  // With m 0 each field, the demands included, can only be 0, so the walk has a single step and
  // still writes its line.
  EXPECT_EQ(read_file(dir.file("dump_k4_m0_r1_omega0.500000_epsilon10000.000000")),
            "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.000000,0.000000,0.000000,0\n");
}

// The trace, candidate file and result line expected for one r, with m 4. For r 1 the last bin
// takes 1,2, and both mean bins are 4. For r 2 it takes 0,4, as 4 units beat 3; class 1 then has
// nothing placed, its mean bin is 0 / 0, and the total is 0.5 * 1 + 0.5 * 0 = 0.5. The sign of
// -nan is part of the expected text, while the result line shows positions and so no NaN.
struct probe_case {
  std::string r;
  std::string out;
  std::string candidates;
  std::string result;
};

void PrintTo(const probe_case& c, std::ostream* os) { *os << "r " << c.r; }

class probe_runs : public ::testing::TestWithParam<probe_case> {};

TEST_P(probe_runs, give_trace_result_and_candidate_file) {
  const probe_case& c = GetParam();
  scratch_dir dir;
  const process_result got = run_program_in(probe, {"-m", "4", "-r", c.r}, dir.path());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, c.out);
  const std::string suffix = "_k4_m4_r" + c.r + "_omega0.500000_epsilon10000.000000";
  // Unlike fairpack4, the probe keeps its candidate file after the run, so two entries are
  // expected at the end.
  EXPECT_EQ(read_file(dir.file("testtemp" + suffix)), c.candidates);
  EXPECT_EQ(read_file(dir.file("testdump" + suffix)), c.result);
  EXPECT_EQ(dir.entries().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    worked, probe_runs,
    ::testing::Values(
        probe_case{"1",
                   "0,0,0,0,0,0,1,2\nit's here\nwt1: 4.000000\twt2: 4.000000\n"
                   "fb: 1.000000\tfw: 1.000000\ntotalfairness: 1.000000\n0,0,0,0,0,0,1,2\n"
                   "tq1: 0,0,0,0,0,0,1,2\n0,0,0,0,0,0,1,2\nit's here\n"
                   "wt1: 4.000000\twt2: 4.000000\nfb: 1.000000\tfw: 1.000000\n"
                   "totalfairness: 1.000000\nchoices: 2\n",
                   "0,0,0,0,0,0,1,2\n",
                   "2,2,4,0,2,2,1,2,0,0,0,0,0,0,1,2,1,2,4.000000,8.000000,12.000000,0\n"},
        probe_case{"2",
                   "0,0,0,0,0,0,0,4\nwt1: -nan\twt2: 4.000000\nfb: 0.000000\tfw: 1.000000\n"
                   "totalfairness: 0.500000\n0,0,0,0,0,0,0,4\ntq1: 0,0,0,0,0,0,0,4\n"
                   "0,0,0,0,0,0,0,4\nwt1: -nan\twt2: 4.000000\nfb: 0.000000\tfw: 1.000000\n"
                   "totalfairness: 0.500000\nchoices: 2\n",
                   "0,0,0,0,0,0,0,4\n",
                   "2,2,4,0,2,2,1,2,0,0,0,0,0,0,0,4,0,2,0.000000,8.000000,8.000000,0\n"}));

TEST(probe, other_capacities_print_only_the_count) {
  for (const char* m : {"3", "5"}) {
    scratch_dir dir;
    // The fixed scenario fills each occupied pair with 4 units. With m 3 that is too much for a
    // pair; with m 5 the first pair still has room while later ones hold class-1 units. Neither is
    // admitted.
    const process_result got = run_program_in(probe, {"-m", m, "-r", "2"}, dir.path());
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "choices: 0\n");
    EXPECT_TRUE(dir.entries().empty());
  }
}

TEST(probe, trace_reads_the_same_through_a_pipe) {
  scratch_dir dir;
  // The && keeps the program from running, and from writing its files, anywhere but in the scratch
  // directory. An r of 5 is above m, so no class-2 item fits and wt2 is the NaN this time.
  const std::string command = "cd '" + dir.path() + "' && '" + probe + "' -m 4 -r 5";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // pclose gives the wait status of the shell, and 0 means a normal exit with status 0. It comes
  // after the loop has read to the end, so the program is never cut off while writing.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out,
            "0,0,0,0,0,0,1,0\nwt1: 4.000000\twt2: -nan\nfb: 0.000000\tfw: 1.000000\n"
            "totalfairness: 0.500000\n0,0,0,0,0,0,1,0\ntq1: 0,0,0,0,0,0,1,0\n"
            "0,0,0,0,0,0,1,0\nwt1: 4.000000\twt2: -nan\nfb: 0.000000\tfw: 1.000000\n"
            "totalfairness: 0.500000\nchoices: 2\n");
}

// A whole-table comparison names the first line that differs, its number
// and both texts, or the table that ends first; files are read a line at
// a time.
TEST(table_comparison, names_the_first_differing_line) {
  struct difference_case {
    std::string got;
    std::string wanted;
    std::string said;
  };
  for (const difference_case& c : {
           difference_case{"a\nb\n", "a\nb\n", ""},
           difference_case{"a\nb\nc\n", "a\nx\nc\n", "line 2: 'b\\n', wanted 'x\\n'"},
           difference_case{"a\n", "a\nb\n", "line 2: (the table has ended), wanted 'b\\n'"},
           difference_case{"a\nb", "a\nb\n", "line 2: 'b', wanted 'b\\n'"},
           difference_case{"", "", ""},
       }) {
    EXPECT_EQ(texts_differ(c.got, c.wanted), c.said) << c.said;
    scratch_dir dir;
    write_file(dir.file("got"), c.got);
    write_file(dir.file("wanted"), c.wanted);
    EXPECT_EQ(files_differ(dir.file("got"), dir.file("wanted")), c.said) << c.said;
  }
}

// Every program's tables have names of their own, each naming the
// program's bin count: two programs never append to one file.
TEST(programs, name_tables_of_their_own_with_their_bin_count) {
  const std::vector<const variant_profile*> profiles = all_profiles();
  run_params params = params_of(4, 2);
  for (const variant_profile* a : profiles) {
    const std::string name = build_file_names(params, *a).result;
    const std::string bins = "_k" + std::to_string(a->bin_count) + "_";
    EXPECT_NE(name.find(bins), std::string::npos) << a->name << ": " << name;
    for (const variant_profile* b : profiles) {
      if (a == b) continue;
      const file_names of_a = build_file_names(params, *a);
      const file_names of_b = build_file_names(params, *b);
      EXPECT_STRNE(of_a.result, of_b.result) << a->name << " and " << b->name;
      EXPECT_STRNE(of_a.candidate, of_b.candidate) << a->name << " and " << b->name;
      EXPECT_STRNE(of_a.result, of_b.candidate) << a->name << " and " << b->name;
    }
  }
}

}  // namespace
}  // namespace fairpack::testing
