// Option parsing and file names.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

namespace fairpack::testing {
namespace {

// One row: the arguments and what parsing them must give. The four values are compared when the
// outcome is run or explain, so rows with another outcome fill them with 0, 0, o, e as
// placeholders.
struct parse_case {
  std::vector<std::string> args;
  parse_outcome outcome;
  int m;
  int r;
  float omega;
  float epsilon;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// parse_case. A failing row is then shown as its command line instead of raw bytes; the row
// without arguments prints nothing.
void PrintTo(const parse_case& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << ' ';
}

class parse_table : public ::testing::TestWithParam<parse_case> {};

TEST_P(parse_table, gives_outcome_and_values) {
  const parse_case& c = GetParam();
  // A fresh object for each row: where a row leaves out -o or -e, the comparisons below check that
  // the defaults are in place.
  run_params params;
  ASSERT_EQ(parse_args(c.args, params), c.outcome);
  // After a refusal, help or version the test ends here, so nothing is required of what params
  // holds then.
  if (c.outcome != parse_outcome::run && c.outcome != parse_outcome::explain) return;
  EXPECT_EQ(params.m, c.m);
  EXPECT_EQ(params.r, c.r);
  // A NaN is equal to none, itself included: its bits are compared.
  if (std::isnan(c.omega)) {
    // Any NaN passes, whatever its sign or payload.
    EXPECT_TRUE(std::isnan(params.omega));
  } else {
    // Exact equality is meant: 0.1 must become the same float as the literal 0.1f. Infinities also
    // pass through here, as each equals itself.
    EXPECT_EQ(params.omega, c.omega);
  }
  // There is no NaN branch here, so a row that expected a NaN epsilon could not pass.
  EXPECT_EQ(params.epsilon, c.epsilon);
}

constexpr float o = omega_default;
constexpr float e = epsilon_default;
using p = parse_outcome;

// The rows also fix the order of decisions. A repeated option takes its last value: -m 4 then -m 3
// gives 3. A bad value ends parsing at once, so "-m x --help" is not_a_number, while "--version -m
// x" is version. A stray word waits until the options are read, so a later --help still wins. The
// largest m is 2396745, and one more is m_too_large; r runs from 1 to 2147483647. For omega and
// epsilon overflow is no error: 1e400 becomes infinity.
INSTANTIATE_TEST_SUITE_P(
    cases, parse_table,
    ::testing::Values(
        parse_case{{"-m", "4", "-r", "2"}, p::run, 4, 2, o, e},
        parse_case{{"-m4", "-r2"}, p::run, 4, 2, o, e},
        parse_case{{"-m", "4", "-r", "2", "-m", "3"}, p::run, 3, 2, o, e},
        parse_case{{"-m", "4x", "-r", "2"}, p::not_a_number, 0, 0, o, e},
        parse_case{{"-m", "4", "-r", "+2"}, p::run, 4, 2, o, e},
        parse_case{{"-m", "4", "-r", " +2"}, p::not_a_number, 0, 0, o, e},
        parse_case{{"-o", "abc", "-m", "1", "-r", "1"}, p::not_a_number, 0, 0, o, e},
        parse_case{{"-o", "nan", "-e", "1e400", "-m", "1", "-r", "1"}, p::run, 1, 1, NAN, INFINITY},
        parse_case{
            {"-m", "-2147483648", "-r", "2147483647"}, p::run, -2147483648, 2147483647, o, e},
        parse_case{{"-m", "2147483648", "-r", "1"}, p::m_too_large, 0, 0, o, e},
        parse_case{{"-m", "1", "-r", "2147483648"}, p::out_of_range, 0, 0, o, e},
        parse_case{
            {"-o", "0.1", "-e", "0.0000001", "-m", "1", "-r", "1"}, p::run, 1, 1, 0.1f, 1e-7f},
        parse_case{
            {"-o", "0x1p-2", "-e", "-inf", "-m", "1", "-r", "1"}, p::run, 1, 1, 0.25f, -INFINITY},
        parse_case{{"-i", "anything", "-m", "1", "-r", "1"}, p::run, 1, 1, o, e},
        parse_case{{"stray", "-m", "1", "word", "-r", "1"}, p::unexpected_argument, 0, 0, o, e},
        parse_case{{"-m", "1", "-r", "1", "--explain", "0,0,0,0,0,0,1,1"}, p::explain, 1, 1, o, e},
        parse_case{{"--version", "-m", "x"}, p::version, 0, 0, o, e},
        parse_case{{"-m", "-5", "-r", "1"}, p::run, -5, 1, o, e},
        parse_case{{"-m", "2396745", "-r", "1"}, p::run, 2396745, 1, o, e},
        parse_case{{"-m", "1", "-r", "1", "-i"}, p::missing_argument, 0, 0, o, e},
        parse_case{{"-x"}, p::invalid_option, 0, 0, o, e},
        parse_case{{"-h", "-m", "1", "-r", "1"}, p::help, 0, 0, o, e},
        parse_case{{"-m", "1", "stray", "--help"}, p::help, 0, 0, o, e},
        parse_case{{"-m", "x", "--help"}, p::not_a_number, 0, 0, o, e},
        parse_case{{"-m", "1", "-r", "1", "-m"}, p::missing_argument, 0, 0, o, e},
        parse_case{{}, p::missing_m_or_r, 0, 0, o, e},
        parse_case{{"-m", "1"}, p::missing_m_or_r, 0, 0, o, e},
        parse_case{{"-r", "1", "-o", "1"}, p::missing_m_or_r, 0, 0, o, e},
        parse_case{{"-m", "1", "-r", "0"}, p::r_too_small, 0, 0, o, e},
        parse_case{{"-m", "1", "-r", "abc"}, p::not_a_number, 0, 0, o, e},
        parse_case{{"-m", "2396746", "-r", "1"}, p::m_too_large, 0, 0, o, e}));

TEST(file_names, carry_the_parameters_in_single_precision) {
  // One object serves all the calls below, so they also check that parse_args leaves nothing over
  // from the call before.
  run_params params;
  ASSERT_EQ(parse_args({"-m", "4", "-r", "2"}, params), parse_outcome::run);
  file_names names = build_file_names(params, fairpack4_profile);
  EXPECT_STREQ(names.result, "dump_k4_m4_r2_omega0.500000_epsilon10000.000000");
  EXPECT_STREQ(names.candidate, "temp_k4_m4_r2_omega0.500000_epsilon10000.000000");

  ASSERT_EQ(parse_args({"-o", "0.1", "-e", "0.0000001", "-m", "3", "-r", "1"}, params),
            parse_outcome::run);
  names = build_file_names(params, fairpack2_profile);
  // The name has six decimals, so an epsilon of 1e-7 shows as 0.000000.
  EXPECT_STREQ(names.result, "dump_k2_m3_r1_omega0.100000_epsilon0.000000");
  EXPECT_STREQ(names.candidate, "temp_k2_m3_r1_omega0.100000_epsilon0.000000");

  ASSERT_EQ(parse_args({"-o", "nan", "-e", "-1e300", "-m", "-2147483648", "-r", "7"}, params),
            parse_outcome::run);
  names = build_file_names(params, fairpack4probe_profile);
  // -1e300 is beyond the range of a float and becomes -inf. The probe profile keeps k4 but puts
  // "test" before both names.
  EXPECT_STREQ(names.result, "testdump_k4_m-2147483648_r7_omeganan_epsilon-inf");
  EXPECT_STREQ(names.candidate, "testtemp_k4_m-2147483648_r7_omeganan_epsilon-inf");

  // Every table of another shape has a name of its own, the suffixes in
  // one order whatever the options' order.
  ASSERT_EQ(parse_args({"--tradeoff", "-z", "--part", "2/3", "--scores", "-m", "4", "-r", "2",
                        "--alternative", "fairest"},
                       params),
            parse_outcome::run);
  names = build_file_names(params, fairpack4_profile);
  // --part 2/3 is written part2of3, since a slash would separate directories. The .zst of -z comes
  // after all the suffixes.
  EXPECT_STREQ(names.result,
               "dump_k4_m4_r2_omega0.500000_epsilon10000.000000_fairest_scores_tradeoff_part2of3"
               ".zst");
  // The rule, scores, part and -z of the previous call must be gone: only the tradeoff suffix may
  // remain.
  ASSERT_EQ(parse_args({"-m", "4", "-r", "2", "--tradeoff"}, params), parse_outcome::run);
  names = build_file_names(params, fairpack2_profile);
  EXPECT_STREQ(names.result, "dump_k2_m4_r2_omega0.500000_epsilon10000.000000_tradeoff");
}

// Every rule of the list is read by --alternative, names its table (the
// default adds nothing) and is offered by the help and the refusal of a
// name of none.
TEST(alternative_rules, each_is_read_named_and_offered) {
  const std::string help = help_text(fairpack4_profile);
  parse_detail detail;
  run_params params;
  // The rule's name has to stay last, because the loop replaces it through args.back().
  std::vector<std::string> args{"-m", "4", "-r", "2", "--alternative", "best"};
  // detail carries the option and the refused value over to refusal_text, which quotes both.
  ASSERT_EQ(parse_args(args, params, &detail), parse_outcome::bad_value);
  const std::string refused = refusal_text(parse_outcome::bad_value, detail);
  EXPECT_EQ(refused, "--alternative expects " + alternative_rule_names() + ", not 'best'");
  for (const alternative_rule_entry& rule : alternative_rule_list) {
    args.back() = rule.name;
    ASSERT_EQ(parse_args(args, params), parse_outcome::run) << rule.name;
    EXPECT_EQ(params.alternative, rule.rule);
    const std::string name = build_file_names(params, fairpack4_profile).result;
    const std::string suffix = std::string("_") + rule.name;
    // ends_with is enough because these arguments ask for no scores, tradeoff, part or -z, which
    // would follow the rule's suffix.
    const bool named = name.size() > suffix.size() && name.ends_with(suffix);
    // Comparing the two truths checks both directions: the default rule must add no suffix, and
    // every other rule must add its own.
    EXPECT_EQ(named, rule.rule != default_alternative_rule) << name;
    EXPECT_NE(help.find(rule.name), std::string::npos) << rule.name;
    EXPECT_NE(refused.find(rule.name), std::string::npos) << rule.name;
  }
}

// A run whose omega or epsilon is not the value its file name shows says
// so; values the name shows exactly enough say nothing.
TEST(file_names, a_value_the_name_does_not_show_is_said) {
  struct notice_case {
    std::vector<std::string> args;
    std::string notice;
  };
  for (const notice_case& c : {
           // What counts is whether the shown text reads back as the same float. 0.1 is not exact,
           // yet 0.100000 gives the same float, so nothing is said. 0.5000004 becomes 0.500000417
           // but shows as 0.500000, which reads back as 0.5. With two notices, omega comes first
           // and a newline stands between them, none at the end.
           notice_case{{"-o", "0.5"}, ""},
           notice_case{{"-o", "0.1", "-e", "0.01"}, ""},
           notice_case{{"-o", "nan", "-e", "inf"}, ""},
           notice_case{{"-o", "0.5000004"},
                       "omega is 0.500000417 in single precision, which the file name shows as "
                       "0.500000; runs with -o 0.500000 give other lines and append them to the "
                       "same file"},
           notice_case{{"-o", "0.3333333333333333", "-e", "1e-7"},
                       "omega is 0.333333343 in single precision, which the file name shows as "
                       "0.333333; runs with -o 0.333333 give other lines and append them to the "
                       "same file\n"
                       "epsilon is 1.00000001e-07 in single precision, which the file name shows "
                       "as 0.000000; runs with -e 0.000000 give other lines and append them to "
                       "the same file"},
       }) {
    run_params params;
    std::vector<std::string> args = c.args;
    // -m and -r are needed for the outcome run. Added at the end, they leave c.args[1], the first
    // option's value, to label a failure.
    args.insert(args.end(), {"-m", "2", "-r", "1"});
    ASSERT_EQ(parse_args(args, params), parse_outcome::run);
    EXPECT_EQ(name_value_notice(params), c.notice) << c.args[1];
  }
}

}  // namespace
}  // namespace fairpack::testing
