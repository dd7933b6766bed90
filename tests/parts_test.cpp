// Runs that spread: the parts of a table concatenate into the whole table
// on every path of a run, plain and compressed; their shares are balanced
// by lines; a part is a run like any other; --output sends a table to a
// path or to standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support.h"

namespace fairpack::testing {
namespace {

// The refusal test compares the addresses of these strings to tell which program a case runs, so
// cases must point at them and not at copies.
const std::string fairpack4 = program_path(fairpack4_profile);
const std::string fairpack2 = program_path(fairpack2_profile);
const std::string probe = program_path(fairpack4probe_profile);

// Makes the reference table. params is taken by value, so clearing the share here leaves the
// caller's part and parts alone.
std::string table_of(run_params params, const variant_profile& profile,
                     const run_settings& settings = {}) {
  params.part = 0;
  params.parts = 0;
  scratch_dir dir;
  const std::string got = result_of_run(params, profile, dir, settings);
  // rfind with position 0 tests whether the text starts with "status ". Such a text is returned as
  // it is, so that it shows up as a mismatch instead of an attempt to decompress. The compressed
  // file is read here, while dir still exists.
  return params.zstd_level > 0 && got.rfind("status ", 0) != 0
             ? decompressed(names_in(dir, params, profile).result)
             : got;
}

TEST(parts, concatenate_into_the_whole_table_on_every_path) {
  // The paths: listed states (one thread, lines formed by the writer,
  // units of pairs, plain or compressed), windows of a listed pair, windows
  // the workers form from their first states, states searched again.
  const run_settings listed = settings_for(run_path::listed);
  const run_settings units = settings_for(run_path::units);
  const run_settings pair_windows = settings_for(run_path::pair_windows);
  const run_settings windows = settings_for(run_path::windows);
  const run_settings searched = settings_for(run_path::searched);
  // The settings are shared by pointer; the worker count stands apart because it varies between
  // cases on the same path.
  struct part_case {
    const variant_profile* profile;
    int m, r, zstd;
    const run_settings* settings;
    int workers;
    int parts;
  };
  const part_case cases[] = {
      {&fairpack4_profile, 4, 2, 0, &listed, 1, 1},
      {&fairpack4_profile, 4, 2, 0, &listed, 1, 7},
      {&fairpack4_profile, 4, 2, 0, &listed, 4, 3},
      {&fairpack4_profile, 5, 1, 3, &listed, 4, 5},
      {&fairpack4_profile, 4, 2, 1, &listed, 1, 2},
      {&fairpack2_profile, 6, 1, 0, &listed, 3, 4},
      {&fairpack2_profile, 4, 2, 3, &listed, 2, 9},
      {&fairpack4_profile, 4, 2, 0, &units, 4, 3},
      {&fairpack2_profile, 6, 1, 0, &units, 3, 4},
      {&fairpack4_profile, 4, 2, 0, &pair_windows, 3, 4},
      {&fairpack2_profile, 5, 1, 0, &pair_windows, 5, 3},
      {&fairpack4_profile, 4, 2, 0, &windows, 3, 4},
      {&fairpack4_profile, 4, 2, 3, &windows, 2, 3},
      {&fairpack4_profile, 3, 2, 0, &searched, 1, 4},
      {&fairpack4_profile, 3, 2, 0, &searched, 3, 2},
      // More parts than demand pairs: the last parts are empty files.
      {&fairpack4_profile, 0, 1, 0, &listed, 1, 3},
      {&fairpack2_profile, 1, 3, 3, &listed, 2, 70},
  };
  for (const part_case& c : cases) {
    run_params params = params_of(c.m, c.r);
    params.zstd_level = c.zstd;
    // A copy, because the worker count is set on it and other cases use the same settings object.
    run_settings settings = *c.settings;
    settings.workers = c.workers;
    // The whole table is made with the same path, workers and compression as the parts, so the
    // comparison isolates the splitting.
    const std::string whole = table_of(params, *c.profile, settings);
    scratch_dir dir;
    std::string joined;
    // Parts count from 1 and are joined in that order; the comparison with the whole table depends
    // on it.
    for (int k = 1; k <= c.parts; ++k) {
      params.part = k;
      params.parts = c.parts;
      const std::string got = result_of_run(params, *c.profile, dir, settings);
      // The name is asked for after part and parts are set, as it carries both. That lets all the
      // parts share one folder without running into each other.
      const std::string name = names_in(dir, params, *c.profile).result;
      ASSERT_NE(name.find("_part" + std::to_string(k) + "of" + std::to_string(c.parts)),
                std::string::npos);
      // For a compressed run the file's raw bytes are joined. Zstandard frames placed one after
      // another decompress to their contents one after another, so the joined bytes are
      // decompressed in one go below.
      joined += c.zstd > 0 ? read_file(name) : got;
    }
    const std::string plain = c.zstd > 0 ? decompress_bytes(joined) : joined;
    // Compared inside EXPECT_TRUE so that a failure prints the case and not two whole tables.
    EXPECT_TRUE(plain == whole) << c.profile->name << " m " << c.m << " r " << c.r << " z "
                                << c.zstd << " workers " << c.workers << " parts " << c.parts;
    // One file for each part, the empty ones included, and nothing left beside them.
    EXPECT_EQ(dir.entries().size(), static_cast<std::size_t>(c.parts));
  }
}

// Every part of N holds within a tenth of an N-th of the lines, and the
// shares follow one another: found by arithmetic, the walk is not taken.
TEST(parts, shares_are_balanced_by_lines) {
  struct table_case {
    const variant_profile* profile;
    int m, r;
  };
  for (const table_case& t :
       {table_case{&fairpack4_profile, 8, 1}, table_case{&fairpack4_profile, 12, 2},
        table_case{&fairpack2_profile, 12, 1}}) {
    run_params params = params_of(t.m, t.r);
    // Planned before any share is set, so this covers the whole table and serves as the total for
    // every n.
    const pair_plan whole = plan_pairs(params, *t.profile);
    for (int n = 1; n <= 64; ++n) {
      // The first pair not yet covered. Requiring each part to start exactly here rules out both a
      // gap and an overlap.
      std::int64_t next = 0;
      for (int k = 1; k <= n; ++k) {
        params.part = k;
        params.parts = n;
        const pair_plan part = plan_pairs(params, *t.profile);
        ASSERT_EQ(part.first, next) << t.m << " " << k << "/" << n;
        next += part.pairs;
        // The ideal share. For 1000 pairs and n = 8 it is 125, and a part may hold from 112.5 to
        // 137.5.
        const double share = static_cast<double>(whole.pairs) / n;
        EXPECT_LE(std::abs(static_cast<double>(part.pairs) - share), 0.1 * share)
            << t.profile->name << " m " << t.m << " r " << t.r << " " << k << "/" << n;
      }
      // The shares also have to reach the end of the table, which the check of their starts alone
      // would not show.
      EXPECT_EQ(next, whole.pairs);
    }
  }
}

// Where the shares begin, pinned: the pairs divided evenly, the first
// parts holding one pair more where they do not divide, a part beyond the
// pairs empty (and at the end). Parts of two builds concatenate only when
// both split alike.
TEST(parts, split_the_pairs_the_first_parts_one_more) {
  struct split_case {
    int m;  // fairpack4: (7m + 1)^2 pairs
    int parts;
    std::vector<std::pair<std::int64_t, std::int64_t>> shares;  // (first, pairs) of each part
  };
  const split_case cases[] = {
      {1, 1, {{0, 64}}},
      {1, 5, {{0, 13}, {13, 13}, {26, 13}, {39, 13}, {52, 12}}},
      {2, 4, {{0, 57}, {57, 56}, {113, 56}, {169, 56}}},
      {2, 7, {{0, 33}, {33, 32}, {65, 32}, {97, 32}, {129, 32}, {161, 32}, {193, 32}}},
      {1, 66, {}},  // filled below: 64 parts of one pair, then two empty
  };
  for (const split_case& c : cases) {
    std::vector<std::pair<std::int64_t, std::int64_t>> want = c.shares;
    if (want.empty()) {
      for (int k = 0; k < 64; ++k) want.emplace_back(k, 1);
      want.emplace_back(64, 0);
      want.emplace_back(64, 0);
    }
    ASSERT_EQ(want.size(), static_cast<std::size_t>(c.parts));
    run_params params = params_of(c.m, 1);
    for (int k = 1; k <= c.parts; ++k) {
      params.part = k;
      params.parts = c.parts;
      const pair_plan plan = plan_pairs(params, fairpack4_profile);
      EXPECT_EQ(plan.first, want[static_cast<std::size_t>(k - 1)].first)
          << "m " << c.m << ", part " << k << " of " << c.parts << ": its first pair";
      EXPECT_EQ(plan.pairs, want[static_cast<std::size_t>(k - 1)].second)
          << "m " << c.m << ", part " << k << " of " << c.parts << ": its pairs";
    }
  }
}

TEST(parts, refused_shares_and_options_write_nothing) {
  struct refusal {
    const std::string* program;
    std::vector<std::string> args;
    // Held without the program's name and the newline, which are added when the output is
    // compared.
    std::string err;
  };
  const std::string share = "--part expects K/N, whole numbers with 1 <= K <= N, not '";
  std::vector<refusal> cases;
  // 4294967297 is 2^32 + 1 and 4294967298 is 2^32 + 2. Cut to 32 bits they would become 1 and 2,
  // and the last pair would pass for the valid share 1/2.
  for (const char* bad : {"0/3", "4/3", "3", "1/0", "-1/2", "1/2x", "1/", "/2", "1//2", "1/ 2",
                          "1/4294967297", "4294967297/4294967298", ""}) {
    cases.push_back({&fairpack4, {"-m", "2", "-r", "1", "--part", bad}, share + bad + "'"});
  }
  cases.push_back({&fairpack2,
                   {"-m", "2", "-r", "1", "--part", "1/2", "--explain", "0,0,0,0,1,1"},
                   "--part is for a table; --explain writes no file"});
  cases.push_back({&fairpack4,
                   {"-m", "2", "-r", "1", "--explain", "0,0,0,0,0,0,1,1", "--output", "-"},
                   "--output is for a table; --explain writes no file"});
  cases.push_back({&probe,
                   {"-m", "4", "-r", "1", "--part", "1/2"},
                   "--part is not offered: the one scenario's line goes to its own file"});
  cases.push_back({&probe,
                   {"-m", "4", "-r", "1", "--output", "x"},
                   "--output is not offered: the one scenario's line goes to its own file"});
  cases.push_back({&fairpack4,
                   {"-m", "2", "-r", "1", "--output", ""},
                   "--output expects a path, or - for standard output"});
  // One byte over the longest path accepted.
  cases.push_back({&fairpack4,
                   {"-m", "2", "-r", "1", "--output", std::string(4096, 'x')},
                   "--output takes a path of at most 4095 bytes, not one of 4096"});
  // Besides zero, negative numbers and words, a number with a trailing space is refused: the whole
  // argument has to be the number.
  for (const char* bad : {"0", "x", "-1", "2 ", "-99999999999"}) {
    cases.push_back({&fairpack4,
                     {"-m", "2", "-r", "1", "--workers", bad},
                     std::string("--workers expects a whole number from 1, not '") + bad + "'"});
  }
  for (const refusal& c : cases) {
    scratch_dir dir;
    const process_result got = run_program_in(*c.program, c.args, dir.path());
    // The address identifies the program, and its name is the prefix of the expected message.
    const std::string name = c.program == &probe       ? "fairpack4probe"
                             : c.program == &fairpack2 ? "fairpack2"
                                                       : "fairpack4";
    // Status 2 marks a refusal of the arguments, unlike the 1 of a run that fails while writing.
    EXPECT_EQ(got.status, 2) << c.err;
    EXPECT_EQ(got.err, name + ": " + c.err + "\n");
    EXPECT_TRUE(dir.entries().empty()) << c.err;
  }
}

// A part's summary names the part; a stopped part leaves whole lines and,
// its file removed, runs again into the same part.
TEST(parts, a_part_is_a_run_like_any_other) {
  scratch_dir whole_dir;
  // The file name spells out omega and epsilon even though the commands below leave both at their
  // defaults.
  const std::string name = "dump_k4_m6_r1_omega0.500000_epsilon10000.000000";
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "6", "-r", "1"}, whole_dir.path()).status, 0);
  const std::string whole = read_file(whole_dir.file(name));
  scratch_dir dir;
  std::string joined;
  for (int k = 1; k <= 3; ++k) {
    const std::vector<std::string> args{"-m", "6", "-r", "1", "--part", std::to_string(k) + "/3"};
    const std::string part = dir.file(name + "_part" + std::to_string(k) + "of3");
    // Only the middle part is interrupted. It is then run again below like the others, so the
    // joined table shows whether the stop left any trace.
    if (k == 2) {
      const int pid = start_program(fairpack4, args, dir.path(), dir.file("out"), dir.file("err"));
      // The wait has to come before the signal: a SIGTERM that arrives before the program catches
      // it would end the process by the default action, and the stop under test would not take
      // place.
      wait_until_caught(pid, SIGTERM);
      kill(pid, SIGTERM);
      const process_result stopped = wait_program(pid, dir.file("out"), dir.file("err"));
      // The process must be seen to end by the signal itself, not by an ordinary exit status.
      EXPECT_EQ(stopped.signal, SIGTERM);
      // The signal may arrive before the file is created, so a missing file is accepted.
      if (file_exists(part)) {
        EXPECT_TRUE(whole_result_lines(read_file(part), fairpack4_profile));
      }
      // Runs append to an existing file, so lines left by the stopped run would appear twice in
      // the joined table. If there is no file, unlink fails harmlessly.
      unlink(part.c_str());
    }
    const process_result got = run_program_in(fairpack4, args, dir.path());
    ASSERT_EQ(got.status, 0) << got.err;
    joined += read_file(part);
  }
  EXPECT_TRUE(joined == whole);
}

TEST(output_option, sends_the_table_to_a_path_or_to_standard_output) {
  scratch_dir whole_dir;
  const std::string name = "dump_k2_m3_r1_omega0.500000_epsilon10000.000000";
  ASSERT_EQ(run_program_in(fairpack2, {"-m", "3", "-r", "1"}, whole_dir.path()).status, 0);
  const std::string whole = read_file(whole_dir.file(name));
  scratch_dir dir;
  // A path: the table, appended as to the usual name; nothing else in the
  // folder the run started in.
  const std::string elsewhere = dir.file("table");
  // The second run finds the file of the first and adds to it, hence the table twice over in the
  // comparison.
  for (int i = 0; i < 2; ++i) {
    const process_result got =
        run_program_in(fairpack2, {"-m", "3", "-r", "1", "--output", elsewhere}, whole_dir.path());
    ASSERT_EQ(got.status, 0) << got.err;
  }
  EXPECT_TRUE(read_file(elsewhere) == whole + whole);
  // The one entry is the table from the first run, made under its usual name.
  EXPECT_EQ(whole_dir.entries().size(), 1u);
  // A part to a path, compressed.
  const std::string packed = dir.file("part.zst");
  // The share 1/1 is the whole table, so its decompressed contents can be compared with it
  // directly.
  ASSERT_EQ(
      run_program_in(fairpack2, {"-m", "3", "-r", "1", "-z", "--part", "1/1", "--output", packed},
                     dir.path())
          .status,
      0);
  EXPECT_TRUE(decompressed(packed) == whole);
  // Standard output, plain and compressed.
  process_result got =
      run_program_in(fairpack2, {"-m", "3", "-r", "1", "--output", "-"}, dir.path());
  EXPECT_EQ(got.status, 0);
  // Exact equality also means that no summary or message is mixed into the table on standard
  // output.
  EXPECT_TRUE(got.out == whole);
  got = run_program_in(fairpack2, {"-m", "3", "-r", "1", "--output", "-", "-z"}, dir.path());
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(decompress_bytes(got.out) == whole);
  // A folder that is not there.
  const std::string missing = dir.file("no/such/folder/table");
  // The missing folders are not created: the run fails with status 1 and the system's reason.
  got = run_program_in(fairpack2, {"-m", "3", "-r", "1", "--output", missing}, dir.path());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "fairpack2: cannot write " + missing + ": No such file or directory\n");
  // A reader that leaves.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // With the only read end closed before the program starts, its writes to the pipe fail with
  // EPIPE.
  close(ends[0]);
  run_options closed;
  closed.stdout_fd = ends[1];
  got = run_program_in(fairpack2, {"-m", "3", "-r", "1", "--output", "-"}, dir.path(), closed);
  // The write end stays open in this process until the run is over, as it is what the program
  // receives as standard output.
  close(ends[1]);
  // SIGPIPE would by default kill a program that writes to such a pipe. A signal of 0 shows that
  // it lived on to report the error and exit by itself.
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "fairpack2: cannot write standard output: Broken pipe\n");
}

// A file holds the lines of one table: a run whose lines are of another
// program, or of --scores or --tradeoff the other way, does not append to
// it and leaves it as it was; a run of the same table does, after a torn
// last line.
TEST(output_option, refuses_a_file_of_another_tables_lines) {
  const std::string four = program_path(fairpack4_profile);
  const std::string two = program_path(fairpack2_profile);
  struct mix {
    std::string first;
    std::vector<std::string> first_args;
    std::string then;
    std::vector<std::string> then_args;
    std::string why;  // empty: appended
  };
  const mix cases[] = {
      {four, {"--scores"}, four, {}, "its last line has 30 fields, this table's have 22"},
      {four, {}, two, {}, "its last line has 22 fields, this table's have 21"},
      {two,
       {"--tradeoff"},
       two,
       {"--scores"},
       "its last line's fields are not of this table's forms"},
      {two,
       {"--scores"},
       two,
       {"--tradeoff"},
       "its last line's fields are not of this table's forms"},
      {four, {"--tradeoff"}, four, {"--tradeoff", "-o", "0.3"}, ""},
      {two, {"--scores", "--tradeoff"}, two, {"--scores", "--tradeoff", "-e", "0.1"}, ""},
  };
  for (const mix& c : cases) {
    scratch_dir dir;
    const std::string table = dir.file("table");
    std::vector<std::string> args{"-m", "2", "-r", "2", "--output", table};
    std::vector<std::string> first = args;
    first.insert(first.end(), c.first_args.begin(), c.first_args.end());
    ASSERT_EQ(run_program_in(c.first, first, dir.path()).status, 0);
    // A run killed in the middle of a line left part of one.
    append_file(table, "0,0,1,");
    const std::string before = read_file(table);
    std::vector<std::string> then = args;
    then.insert(then.end(), c.then_args.begin(), c.then_args.end());
    const process_result got = run_program_in(c.then, then, dir.path());
    const std::string program = c.then == four ? "fairpack4" : "fairpack2";
    if (c.why.empty()) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(read_file(table).compare(0, before.size() - 6, before, 0, before.size() - 6), 0);
      EXPECT_GT(read_file(table).size(), before.size());
    } else {
      EXPECT_EQ(got.status, 1) << c.why;
      std::string said = program;
      said += ": cannot append to " + table;
      said += ": it holds another table's lines (" + c.why;
      said += "); the file is left as it was\n";
      EXPECT_EQ(got.err, said);
      EXPECT_TRUE(read_file(table) == before) << c.why;
    }
  }
}

}  // namespace
}  // namespace fairpack::testing
