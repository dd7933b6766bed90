// Questioning one scenario: its candidates, their scores, the choice, and
// the line the result file holds for it.
#include "explain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "support.h"

namespace fairpack::testing {
namespace {

// These strings live for the whole test program, so a refusal_case further down can hold a plain
// pointer to the one it runs.
const std::string fairpack4 = program_path(fairpack4_profile);
const std::string fairpack2 = program_path(fairpack2_profile);
const std::string probe = program_path(fairpack4probe_profile);

// What explain_scenario writes, and its status.
struct explained {
  // The value of exit_status() on what explain_scenario returns; 0 where the scenario was
  // explained.
  int status;
  std::string out;
  std::string err;
};

// Calls explain_scenario directly rather than starting the program, so a test can question every
// line of a table. Normal output goes to a captured_output and error text to a stream in memory,
// which keeps the two apart.
explained explain_in_process(const run_params& params, const variant_profile& profile,
                             const std::string& scenario) {
  captured_output out;
  char* err_text = nullptr;
  std::size_t err_size = 0;
  // open_memstream allocates the buffer itself and sets err_text and err_size when the stream is
  // flushed or closed; until then neither may be read.
  std::FILE* err = open_memstream(&err_text, &err_size);
  const int status =
      explain_scenario(params, profile, scenario.c_str(), out.stream(), err).exit_status();
  // Closing comes before the text is read: it brings err_text and err_size up to date. The buffer
  // outlives the stream and belongs to the caller, hence the free once it has been copied into e.
  std::fclose(err);
  explained e{status, out.text(), std::string(err_text, err_size)};
  std::free(err_text);
  return e;
}

// The scenario fields of a result line: its first 2 K + 2 fields.
std::string scenario_of(const std::string& line, int occupied_bins) {
  // After each turn, at stands one past a comma, so the final at - 1 drops the comma behind the
  // last field wanted. With three occupied bins, eight commas are passed: "0,0,0,0,0,0,2,2,2,..."
  // leaves at = 16 and the first 15 characters, "0,0,0,0,0,0,2,2". The line must have more fields
  // than are asked for, because a failed find gives npos and npos + 1 wraps to 0.
  std::size_t at = 0;
  for (int i = 0; i < 2 * occupied_bins + 2; ++i) at = line.find(',', at) + 1;
  return line.substr(0, at - 1);
}

// Every line of a table, explained: the explanation ends with the line
// itself, and marks the placement that the line shows.
TEST(explain, gives_the_line_of_every_scenario_of_a_table) {
  // A profile with the m and r of its run; the cases cover both profiles with r = 2, and r = 1 for
  // one of them.
  struct table_case {
    const variant_profile* profile;
    int m;
    int r;
  };
  for (const table_case& c :
       {table_case{&fairpack4_profile, 3, 2}, table_case{&fairpack2_profile, 4, 2},
        table_case{&fairpack4_profile, 2, 1}}) {
    const run_params params = params_of(c.m, c.r);
    scratch_dir dir;
    const std::vector<std::string> lines = split_lines(result_of_run(params, *c.profile, dir));
    // With no lines the loop below would check nothing and still pass.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      const explained e =
          explain_in_process(params, *c.profile, scenario_of(line, c.profile->occupied_bins));
      ASSERT_EQ(e.status, 0) << line << e.err;
      const std::size_t last = e.out.rfind("# result: ");
      ASSERT_NE(last, std::string::npos);
      // The marker "# result: " is 10 characters long. Comparing through to the end of the output
      // also requires that nothing follows the line but its newline.
      ASSERT_EQ(e.out.substr(last + 10), line + "\n");
      // The row of the line's placement carries the flag's choice.
      const bool alternative = line.back() == '1';
      // The commas on both sides tie the match to a whole field: the header's alternative_by goes
      // on with an underscore, so it cannot match ",alternative,".
      ASSERT_NE(e.out.find(alternative ? ",alternative," : ",best,"), std::string::npos) << line;
    }
  }
}

// The placement fields of a result line, and of an explained row.
std::string placement_of(const std::string& line, int first, int bins) {
  // Skips the given number of leading fields, then takes two fields per bin. The comma after the
  // last one is kept, so text cut from a row and from a result line compares equal: skipping 8
  // fields of "0,0,0,0,0,0,2,2,2,0,0,2,0,2,0,0,2,..." gives "2,0,0,2,0,2,0,0,", the same as
  // skipping none of the row "2,0,0,2,0,2,0,0,0.922414,...".
  std::size_t from = 0;
  for (int i = 0; i < first; ++i) from = line.find(',', from) + 1;
  std::size_t to = from;
  for (int i = 0; i < 2 * bins; ++i) to = line.find(',', to) + 1;
  return line.substr(from, to - from);
}

// The rows an explanation marks for each rule (alternative_by) are the
// placements that rule's table shows where it takes an alternative.
TEST(explain, marks_the_alternative_of_every_rule) {
  for (const variant_profile* profile : {&fairpack4_profile, &fairpack2_profile}) {
    // The number of scenario fields that stand before the placement in a result line; an explained
    // row has none of them, so there the placement starts at field 0.
    const int lead = 2 * profile->occupied_bins + 2;
    for (const alternative_rule rule :
         {alternative_rule::last, alternative_rule::cheapest, alternative_rule::fairest}) {
      // With r = 1 every candidate of a scenario has the same meanpos:
      // there is no cheaper one.
      run_params params = params_of(3, 2);
      params.alternative = rule;
      scratch_dir dir;
      int taken = 0;
      for (const std::string& line : split_lines(result_of_run(params, *profile, dir))) {
        if (line.back() != '1') continue;
        ++taken;
        // Explained under the default rule: the marks are the same.
        const explained e = explain_in_process(params_of(3, 2), *profile,
                                               scenario_of(line, profile->occupied_bins));
        // Gathers the placements of all rows that name the rule. No marked row leaves it empty and
        // two make it too long, so the comparison below holds only if exactly one row is marked.
        std::string marked;
        for (const std::string& row : split_lines(e.out)) {
          // The last field lists rule names separated by spaces. Padding both it and the name with
          // spaces matches whole names at either end too: " last cheapest fairest " contains "
          // last ". The header and the closing result line are also searched, but their last
          // fields, "alternative_by" and a flag, name no rule.
          const std::string by = row.substr(row.rfind(',') + 1);
          if ((" " + by + " ").find(std::string(" ") + alternative_rule_name(rule) + " ") !=
              std::string::npos) {
            marked += placement_of(row, 0, profile->bin_count);
          }
        }
        ASSERT_EQ(marked, placement_of(line, lead, profile->bin_count))
            << profile->name << " " << alternative_rule_name(rule) << " " << line;
      }
      // Lines without an alternative are skipped, so this makes sure that some line was compared
      // for each rule.
      EXPECT_GT(taken, 0);
    }
  }
}

// The worked line of fairpack4 -m 2 -r 2, questioned as a user would.
TEST(explain, shows_every_candidate_with_its_scores_and_the_choice) {
  scratch_dir dir;
  const process_result got =
      run_program_in(fairpack4, {"-m", "2", "-r", "2", "--explain", "0,0,0,0,0,0,2,2"}, dir.path());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  // The rows can be checked by hand. In the first, class 1 sits in bin 3 (wt1 = 3) and class 2 is
  // split evenly over bins 1 and 2 (wt2 = 1.5); fw is 4.5² / (2 · (9 + 2.25)) = 0.9, and
  // totalfairness is the mean of fb and fw, 0.95. meanpos is postotal over the four items, 9 / 4 =
  // 2.25. The second row is the fairest; the third gives up some fairness for a meanpos of 1.75
  // against 2.
  EXPECT_EQ(got.out,
            "p1_1,p2_1,p1_2,p2_2,p1_3,p2_3,p1_4,p2_4,totalfairness,meanpos,fb,fw,acc1,"
            "acc2,wt1,wt2,pos1,pos2,postotal,chosen,alternative_by\n"
            "0,2,0,2,2,0,0,0,0.950000,2.250000,1.000000,0.900000,1.000000,1.000000,3.000000,"
            "1.500000,6.000000,3.000000,9.000000,,\n"
            "0,2,2,0,0,2,0,0,1.000000,2.000000,1.000000,1.000000,1.000000,1.000000,2.000000,"
            "2.000000,4.000000,4.000000,8.000000,best,\n"
            "2,0,0,2,0,2,0,0,0.922414,1.750000,1.000000,0.844828,1.000000,1.000000,1.000000,"
            "2.500000,2.000000,5.000000,7.000000,alternative,last cheapest fairest\n"
            "# result: 0,0,0,0,0,0,2,2,2,0,0,2,0,2,0,0,2,2,2.000000,5.000000,7.000000,1\n");
  // Explaining leaves no file behind in the working directory.
  EXPECT_TRUE(dir.entries().empty());
}

// With --tradeoff each row carries its own least epsilon, and the line's
// epsilon_min is the least of those of the candidates cheaper than the
// best.
TEST(explain, shows_each_candidates_least_epsilon_with_the_tradeoff) {
  for (const variant_profile* profile : {&fairpack4_profile, &fairpack2_profile}) {
    run_params params = params_of(3, 2);
    params.tradeoff = true;
    scratch_dir dir;
    int cheaper = 0;
    const std::vector<std::string> lines = split_lines(result_of_run(params, *profile, dir));
    // Every seventh line is a sample, since each one costs a full explanation.
    for (std::size_t i = 0; i < lines.size(); i += 7) {
      const std::string& line = lines[i];
      const explained e =
          explain_in_process(params, *profile, scenario_of(line, profile->occupied_bins));
      ASSERT_EQ(e.status, 0) << e.err;
      const std::vector<std::string> rows = split_lines(e.out);
      ASSERT_EQ(rows.front().substr(rows.front().rfind(',') + 1), "epsilon_min");
      ASSERT_EQ(rows.back(), "# result: " + line);
      // The best's scores, from the line's trade-off fields.
      const std::size_t e_at = line.rfind(',');
      // rfind also looks at the position it is given, so the search restarts one before the comma
      // just found. Of the line's last three fields, the best's meanpos lies between mp_at and
      // tf_at, and epsilon_min follows e_at.
      const std::size_t tf_at = line.rfind(',', e_at - 1);
      const std::size_t mp_at = line.rfind(',', tf_at - 1);
      const float best_mp = std::stof(line.substr(mp_at + 1, tf_at - mp_at - 1));
      // NaN stands for no cheaper candidate seen yet.
      float least = std::numeric_limits<float>::quiet_NaN();
      // Starts after the header and stops before the closing result line, so only candidate rows
      // are read.
      for (std::size_t k = 1; k + 1 < rows.size(); ++k) {
        const std::string& row = rows[k];
        const std::string text = row.substr(row.rfind(',') + 1);
        // strtod would turn an empty field into 0, which could pass for a real epsilon.
        ASSERT_FALSE(text.empty()) << row;
        const auto own = static_cast<float>(std::strtod(text.c_str(), nullptr));
        // The row's meanpos as printed: the scenarios' meanpos values lie
        // far apart, and the best's own least epsilon is at most 0.
        std::size_t at = 0;
        // Passes the placement's two fields per bin and totalfairness, nine fields with four bins,
        // to reach meanpos; stof then stops at the next comma.
        for (int f = 0; f < 2 * profile->bin_count + 1; ++f) at = row.find(',', at) + 1;
        const float mp = std::stof(row.substr(at));
        if (row.find(",best,") != std::string::npos) {
          EXPECT_LE(own, 0.0f) << row;
        }
        // Written as a negated >= because a comparison with NaN is false: the first cheaper row
        // therefore sets least, and later ones replace it only when smaller. With own values 0.2,
        // 0.3 and 0.1, least goes 0.2, 0.2, 0.1.
        if (mp < best_mp && !(own >= least)) least = own;
      }
      const std::string shown = line.substr(e_at + 1);
      // True only for NaN: no candidate is cheaper than the best, and the line leaves its
      // epsilon_min empty.
      if (least != least) {
        EXPECT_EQ(shown, "") << line;
      } else {
        ++cheaper;
        // Both sides are read from printed text by the same conversion to float, so they can be
        // compared exactly.
        EXPECT_EQ(static_cast<float>(std::strtod(shown.c_str(), nullptr)), least) << line;
      }
    }
    // Without a cheaper candidate in the sample, only the empty field would have been tested.
    EXPECT_GT(cheaper, 0) << profile->name;
  }
}

TEST(explain, refuses_what_is_not_a_scenario_of_the_run) {
  // One refused call and its exact message. Status 2 goes with an argument that is malformed, out
  // of range or not offered; status 1 with well-formed numbers that describe a scenario the run
  // does not admit.
  struct refusal_case {
    const std::string* program;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The field names in the order --explain expects them: both classes of each occupied pair, then
  // the two demands.
  const std::string fields4 = "o1[1],o2[1],o1[2],o2[2],o1[3],o2[3],d1,d2";
  // Several cases sit right at a limit: with m = 2, d1 may reach 7m = 14, so 15 is refused.
  // "0,0,0,0, 1,1" has the right six fields and fails for its space alone. 99999999999 does not
  // fit in 32 bits, yet the message must repeat it as typed. In "2,1,0,0,0,0" each number is
  // within m, but the pair's fill is 2 + 1 = 3.
  for (const refusal_case& c : {
           refusal_case{&fairpack4,
                        {"-m", "2", "-r", "2", "--explain", "0,0,0,0,0,0,2"},
                        2,
                        "fairpack4: --explain expects 8 whole numbers, " + fields4 +
                            ", not '0,0,0,0,0,0,2'"},
           refusal_case{&fairpack4,
                        {"-m", "2", "-r", "2", "--explain", "0,0,0,0,0,0,2,x"},
                        2,
                        "fairpack4: --explain expects 8 whole numbers, " + fields4 +
                            ", not '0,0,0,0,0,0,2,x'"},
           refusal_case{&fairpack2,
                        {"-m", "2", "-r", "2", "--explain", "0,0,0,0, 1,1"},
                        2,
                        "fairpack2: --explain expects 6 whole numbers, "
                        "o1[1],o2[1],o1[2],o2[2],d1,d2, not '0,0,0,0, 1,1'"},
           // A whole result line pasted: a hint to keep its first fields.
           refusal_case{&fairpack4,
                        {"-m", "2", "-r", "2", "--explain",
                         "0,0,0,0,0,0,2,2,2,0,0,2,0,2,0,0,2,2,2.000000,5.000000,7.000000,1"},
                        2,
                        "fairpack4: --explain expects 8 whole numbers, " + fields4 +
                            ", not '0,0,0,0,0,0,2,2,2,0,0,2,0,2,0,0,2,2,2.000000,5.000000,7.00"
                            "0000,1'; a result line begins with them: keep its first 8 fields"},
           refusal_case{&fairpack4,
                        {"-m", "2", "-r", "2", "--explain", "0,0,0,0,0,0,99999999999,2"},
                        2,
                        "fairpack4: d1 must be from 0 to 14 (7m), not 99999999999"},
           refusal_case{&fairpack4,
                        {"-m", "2", "-r", "2", "--explain", "1,1,0,0,0,0,2,2"},
                        2,
                        "fairpack4: o2[1] must be a multiple of r = 2 from 0 to m = 2, not 1"},
           refusal_case{&fairpack4,
                        {"-m", "2", "-r", "2", "--explain", "0,0,0,0,0,0,15,0"},
                        2,
                        "fairpack4: d1 must be from 0 to 14 (7m), not 15"},
           refusal_case{&fairpack4,
                        {"-m", "2", "-r", "2", "--explain", "1,0,1,0,0,0,2,2"},
                        1,
                        "fairpack4: the scenario is not admitted: pair 1 has a fill of 1 and "
                        "room for a class-1 item (a fill below m = 2), yet a later pair holds "
                        "class-1 units"},
           refusal_case{&fairpack2,
                        {"-m", "2", "-r", "1", "--explain", "2,1,0,0,0,0"},
                        1,
                        "fairpack2: the scenario is not admitted: pair 1 has a fill of 3, more "
                        "than m = 2"},
           refusal_case{&fairpack4,
                        {"-m", "-1", "-r", "1", "--explain", "0,0,0,0,0,0,0,0"},
                        1,
                        "fairpack4: the scenario is not admitted: a negative m admits no "
                        "scenario"},
           refusal_case{&probe,
                        {"-m", "4", "-r", "1", "--explain", "0,0,0,0,0,0,1,2"},
                        2,
                        "fairpack4probe: --explain is not offered: the trace shows the one "
                        "scenario"},
       }) {
    // A fresh directory per case, so a file found at the end can only come from this call.
    scratch_dir dir;
    const process_result got = run_program_in(*c.program, c.args, dir.path());
    EXPECT_EQ(got.status, c.status) << c.err;
    EXPECT_EQ(got.out, "") << c.err;
    EXPECT_EQ(got.err, c.err + "\n");
    EXPECT_TRUE(dir.entries().empty()) << c.err;
  }
}

}  // namespace
}  // namespace fairpack::testing
