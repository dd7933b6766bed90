// The two selection passes and the result tail.
#include "selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.h"

namespace fairpack::testing {
namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

struct line {
  float totalfairness;
  float meanpos;
};

struct selection_case {
  const char* name;
  std::vector<line> lines;
  float epsilon;
  int best;         // index of the best line, -1 when the best pass takes none
  int alternative;  // index of the alternative, -1 when none
  const char* rule = "last";
};

void PrintTo(const selection_case& c, std::ostream* os) { *os << c.name << ' ' << c.rule; }

class selection_table : public ::testing::TestWithParam<selection_case> {};

TEST_P(selection_table, picks_best_and_alternative) {
  const selection_case& c = GetParam();
  alternative_rule which = default_alternative_rule;
  ASSERT_TRUE(read_alternative_rule(c.rule, which)) << c.rule;
  choice_rule rule(c.epsilon, which);
  int best = -1;
  int alternative = -1;
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    if (rule.offer_best(c.lines[i].totalfairness, c.lines[i].meanpos) != best_copy::none) {
      best = static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    if (rule.offer_alternative(c.lines[i].totalfairness, c.lines[i].meanpos,
                               static_cast<std::int64_t>(i))) {
      alternative = static_cast<int>(i);
    }
  }
  EXPECT_EQ(best, c.best);
  EXPECT_EQ(alternative, c.alternative);
  EXPECT_EQ(rule.best_taken(), c.best >= 0);
  EXPECT_EQ(rule.alternative_taken(), c.alternative >= 0);
}

constexpr float e = epsilon_default;

// One case per line reads as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    rules, selection_table,
    ::testing::Values(
        selection_case{"tie_keeps_the_earlier", {{0.9f, 2.0f}, {0.9f, 2.0f}}, e, 0, -1},
        selection_case{"equal_total_lower_meanpos_replaces", {{0.9f, 2.0f}, {0.9f, 1.5f}}, e, 1, -1},
        selection_case{"higher_total_replaces_whatever_meanpos", {{0.5f, 1.0f}, {0.6f, 3.0f}}, e, 1, 0},
        selection_case{"nan_total_is_never_taken", {{nan_value, 1.0f}, {0.5f, 2.0f}}, e, 1, -1},
        selection_case{"nan_meanpos_never_wins_a_tie", {{0.5f, 2.0f}, {0.5f, nan_value}}, e, 0, -1},
        selection_case{"nan_best_meanpos_blocks_the_alternative",
                       {{0.4f, 1.0f}, {0.5f, nan_value}, {0.5f, 0.5f}}, e, 1, -1},
        selection_case{"default_epsilon_takes_the_last_lower_meanpos",
                       {{0.9f, 2.6f}, {0.8f, 2.4f}, {0.7f, 2.2f}, {0.6f, 2.5f}}, e, 0, 3},
        selection_case{"epsilon_zero_admits_only_the_best_total",
                       {{0.9f, 2.0f}, {0.8f, 1.0f}, {0.9f, 2.5f}}, 0.0f, 0, -1},
        selection_case{"threshold_itself_passes", {{0.75f, 2.0f}, {0.5f, 1.0f}}, 0.25f, 0, 1},
        selection_case{"negative_epsilon_admits_nothing", {{0.9f, 2.0f}, {0.9f, 1.0f}, {0.8f, 0.5f}},
                       -0.5f, 1, -1},
        selection_case{"negative_totals_leave_the_best_unset",
                       {{-0.5f, 2.0f}, {-0.2f, 3.0f}}, e, -1, 1},
        selection_case{"zero_total_taken_through_the_tie_rule", {{0.0f, 3.0f}}, e, 0, -1}),
    [](const ::testing::TestParamInfo<selection_case>& param) { return param.param.name; });

// The rules' ties, as README words each rule: the best is line 0; the
// candidates after it are cheaper and within epsilon. last takes the last
// in walk order; cheapest the lowest meanpos, ties to the higher
// totalfairness, then the first; fairest the highest totalfairness, ties
// to the lower meanpos, then the first.
const selection_case tie_rows[] = {
    {"equal_scores", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.8f, 2.0f}}, e, 0, 2, "last"},
    {"equal_scores", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.8f, 2.0f}}, e, 0, 1, "cheapest"},
    {"equal_scores", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.8f, 2.0f}}, e, 0, 1, "fairest"},
    {"meanpos_tie", {{0.9f, 3.0f}, {0.6f, 2.0f}, {0.7f, 2.0f}, {0.8f, 2.5f}}, e, 0, 3, "last"},
    {"meanpos_tie", {{0.9f, 3.0f}, {0.6f, 2.0f}, {0.7f, 2.0f}, {0.8f, 2.5f}}, e, 0, 2, "cheapest"},
    {"meanpos_tie", {{0.9f, 3.0f}, {0.6f, 2.0f}, {0.7f, 2.0f}, {0.8f, 2.5f}}, e, 0, 3, "fairest"},
    {"totalfairness_tie", {{0.9f, 3.0f}, {0.8f, 2.5f}, {0.8f, 2.0f}, {0.6f, 1.0f}}, e, 0, 3, "last"},
    {"totalfairness_tie", {{0.9f, 3.0f}, {0.8f, 2.5f}, {0.8f, 2.0f}, {0.6f, 1.0f}}, e, 0, 3, "cheapest"},
    {"totalfairness_tie", {{0.9f, 3.0f}, {0.8f, 2.5f}, {0.8f, 2.0f}, {0.6f, 1.0f}}, e, 0, 2, "fairest"},
    {"equal_cheapest", {{0.9f, 3.0f}, {0.7f, 2.0f}, {0.7f, 2.0f}, {0.8f, 2.5f}}, e, 0, 3, "last"},
    {"equal_cheapest", {{0.9f, 3.0f}, {0.7f, 2.0f}, {0.7f, 2.0f}, {0.8f, 2.5f}}, e, 0, 1, "cheapest"},
    {"equal_cheapest", {{0.9f, 3.0f}, {0.7f, 2.0f}, {0.7f, 2.0f}, {0.8f, 2.5f}}, e, 0, 3, "fairest"},
    {"equal_fairest", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.8f, 2.0f}, {0.6f, 1.0f}}, e, 0, 3, "last"},
    {"equal_fairest", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.8f, 2.0f}, {0.6f, 1.0f}}, e, 0, 3, "cheapest"},
    {"equal_fairest", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.8f, 2.0f}, {0.6f, 1.0f}}, e, 0, 1, "fairest"},
    // Outside epsilon, a candidate is no rule's.
    {"beyond_epsilon", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.5f, 1.0f}}, 0.25f, 0, 1, "last"},
    {"beyond_epsilon", {{0.9f, 3.0f}, {0.8f, 2.0f}, {0.5f, 1.0f}}, 0.25f, 0, 1, "cheapest"},
    {"beyond_epsilon", {{0.9f, 3.0f}, {0.5f, 1.0f}, {0.8f, 2.0f}}, 0.25f, 0, 2, "fairest"},
};
INSTANTIATE_TEST_SUITE_P(
    ties, selection_table, ::testing::ValuesIn(tie_rows),
    [](const ::testing::TestParamInfo<selection_case>& param) {
      return std::string(param.param.name) + "_" + param.param.rule;
    });
// clang-format on

// Every rule of the engine's list has its rows of ties: a rule without
// them is a rule the suite does not know.
TEST(selection_ties, are_rows_for_every_rule) {
  for (const alternative_rule_entry& rule : alternative_rule_list) {
    int rows = 0;
    for (const selection_case& c : tie_rows) rows += std::string(c.rule) == rule.name ? 1 : 0;
    EXPECT_GE(rows, 5) << rule.name << " has no rows of ties";
  }
}

scenario demand_only(int d1, int d2) {
  scenario s;
  s.d1 = d1;
  s.d2 = d2;
  return s;
}

std::string tail_of(const scenario& s, const run_params& params, const variant_profile& profile) {
  const selected_tail got = tail_without_trace(s, params, profile);
  EXPECT_EQ(got.choices, static_cast<int>(2 * got.candidates));
  return got.tail;
}

TEST(result_tail, of_worked_scenarios) {
  // Three candidates; the second is best, the third has a lower meanpos.
  EXPECT_EQ(tail_of(demand_only(2, 2), params_of(2, 2), fairpack4_profile),
            "2,0,0,2,0,2,0,0,2,2,2.000000,5.000000,7.000000,1\n");
  // The class-2 count is in items: 4 units of r = 2 are 2 items.
  EXPECT_EQ(tail_of(demand_only(0, 2), params_of(2, 2), fairpack4_profile),
            "0,2,0,2,0,0,0,0,0,2,0.000000,3.000000,3.000000,0\n");
  // Two bins: the wider tail. The last of three lines wins the tie on
  // totalfairness; its record holds the blocking fractions.
  EXPECT_EQ(tail_of(demand_only(3, 2), params_of(2, 2), fairpack2_profile),
            "2,0,0,2,2,1,1.333333,0.961538,0.900000,0.930769,0.333333,0.500000,1.000000,"
            "2.000000,0\n");
  // Nothing offered fits: meanpos is the NaN of 0/0, the guarded wt2 is 0.
  EXPECT_EQ(tail_of(demand_only(0, 1), params_of(1, 2), fairpack2_profile),
            "0,0,0,0,0,0,-nan,1.000000,1.000000,1.000000,1.000000,0.000000,0.000000,0.000000,0\n");
}

TEST(result_tail, without_any_line_taken_describes_the_first_candidate) {
  // A NaN omega makes every totalfairness a NaN: neither pass takes a line.
  run_params params = params_of(2, 2, nan_value);
  EXPECT_EQ(tail_of(demand_only(1, 1), params, fairpack4_profile),
            "0,2,1,0,0,0,0,0,1,1,2.000000,1.000000,3.000000,0\n");
}

}  // namespace
}  // namespace fairpack::testing
