// The scenario walk: admission, walk order and the counts of whole runs.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "support.h"

namespace fairpack::testing {
namespace {

// Checks scenario enumeration without running the program: which bin states are admitted, in what
// order scenarios come out, and how many there are. Small parameters are walked to the end into
// vectors, which are then compared with fixed counts, hand-written state lists or the results of a
// second search over the same states. Comparisons go through a flattening of each scenario into an
// array whose element order is the walk order, so plain array comparison tests both equality and
// sequence. The tests share no mutable state and can run in any order.
std::vector<scenario> walk(const run_params& params, const variant_profile& profile) {
  std::vector<scenario> seen;
  enumerate_scenarios(params, profile, [&](const scenario& s) {
    seen.push_back(s);
    return true;
  });
  return seen;
}

struct count_case {
  int m;
  int r;
  std::size_t states4;
  std::size_t scenarios4;
  std::size_t states2;
  std::size_t scenarios2;
};

// GoogleTest finds this by argument-dependent lookup when it prints a failing parameter, so it
// must stay in the namespace of count_case.
void PrintTo(const count_case& c, std::ostream* os) { *os << "m " << c.m << " r " << c.r; }

class count_table : public ::testing::TestWithParam<count_case> {};

TEST_P(count_table, admits_the_known_numbers) {
  const count_case& c = GetParam();
  const run_params params = params_of(c.m, c.r);
  EXPECT_EQ(admitted_occupancy_states(params, fairpack4_profile).size(), c.states4);
  EXPECT_EQ(walk(params, fairpack4_profile).size(), c.scenarios4);
  EXPECT_EQ(admitted_occupancy_states(params, fairpack2_profile).size(), c.states2);
  EXPECT_EQ(walk(params, fairpack2_profile).size(), c.scenarios2);
}

// In each row with m of 0 or more, scenarios are states times (7m + 1) squared: for m 2, r 2 that
// is 26 * 15 * 15 = 5850. A negative m admits nothing. The last row is the smallest int, spelled
// as a subtraction because 2147483648 does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    counts, count_table,
    ::testing::Values(count_case{0, 1, 1, 1, 1, 1}, count_case{1, 1, 15, 960, 7, 448},
                      count_case{1, 2, 4, 256, 3, 192}, count_case{2, 1, 66, 14850, 21, 4725},
                      count_case{2, 2, 26, 5850, 11, 2475}, count_case{3, 2, 44, 21296, 18, 8712},
                      count_case{4, 2, 125, 105125, 37, 31117}, count_case{-1, 1, 0, 0, 0, 0},
                      count_case{-2147483647 - 1, 1, 0, 0, 0, 0}));

// Demands come first, then each pair's two classes together. Reordering these elements would break
// the ascending check, since std::array compares from the left.
std::array<int, 8> fields(const scenario& s) {
  return {s.d1, s.d2, s.o1[0], s.o2[0], s.o1[1], s.o2[1], s.o1[2], s.o2[2]};
}

TEST(walk_order, is_ascending_from_first_to_last) {
  const std::vector<scenario> seen = walk(params_of(2, 2), fairpack4_profile);
  ASSERT_EQ(seen.size(), 5850u);
  EXPECT_EQ(fields(seen[0]), (std::array<int, 8>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fields(seen[1]), (std::array<int, 8>{0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(fields(seen.back()), (std::array<int, 8>{14, 14, 2, 0, 2, 0, 2, 0}));
  // Strictly less also rules out a scenario that is visited twice.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LT(fields(seen[i - 1]), fields(seen[i])) << "at " << i;
  }
}

TEST(walk_order, the_state_search_gives_the_walks_states) {
  for (const variant_profile* profile : all_profiles()) {
    for (int m : {-1, 0, 1, 2, 3, 4, 5, 7}) {
      for (int r : {1, 2, 3, 5, 8, 2147483647}) {
        std::vector<scenario> searched;
        visit_admitted_states(params_of(m, r), *profile, [&](const scenario& s) {
          searched.push_back(s);
          return true;
        });
        const std::vector<scenario> walked = admitted_occupancy_states(params_of(m, r), *profile);
        ASSERT_EQ(searched.size(), walked.size()) << profile->name << " m " << m << " r " << r;
        for (std::size_t i = 0; i < walked.size(); ++i) {
          ASSERT_EQ(fields(searched[i]), fields(walked[i])) << m << " " << r << " at " << i;
        }
        // The classes of equal pair fills, with their sizes, against the
        // walked states grouped so; every representative is admitted.
        auto pair_fills = [](const scenario& s) {
          // The key drops the split between classes: for fairpack2 at m 2, r 2, the states
          // {0,2,0,2}, {0,2,2,0}, {2,0,0,2} and {2,0,2,0} all fall under fills 2 and 2, a class of
          // size 4.
          return std::array<int, 3>{s.o1[0] + s.o2[0], s.o1[1] + s.o2[1], s.o1[2] + s.o2[2]};
        };
        std::map<std::array<int, 3>, double> walked_classes;
        for (const scenario& s : walked) walked_classes[pair_fills(s)] += 1.0;
        std::map<std::array<int, 3>, double> classes;
        visit_fill_classes(params_of(m, r), *profile, [&](const scenario& s, double states) {
          EXPECT_TRUE(scenario_admitted(s, m, r, profile->occupied_bins));
          // Without this check a class reported twice would go unnoticed, as the assignment below
          // overwrites the earlier size.
          EXPECT_EQ(classes.count(pair_fills(s)), 0u);
          classes[pair_fills(s)] = states;
          return true;
        });
        ASSERT_EQ(classes, walked_classes) << profile->name << " m " << m << " r " << r;
      }
    }
  }
}

TEST(walk_order, fairpack2_has_the_eleven_states_of_m2_r2) {
  std::vector<std::array<int, 4>> states;
  for (const scenario& s : admitted_occupancy_states(params_of(2, 2), fairpack2_profile)) {
    states.push_back({s.o1[0], s.o2[0], s.o1[1], s.o2[1]});
  }
  // {1,0,0,2} belongs here because the one free unit in pair 1 cannot take a class-2 item, while
  // {1,0,1,0} is absent because it could take the class-1 unit.
  const std::vector<std::array<int, 4>> expected{
      {0, 0, 0, 0}, {0, 2, 0, 0}, {0, 2, 0, 2}, {0, 2, 1, 0}, {0, 2, 2, 0}, {1, 0, 0, 0},
      {1, 0, 0, 2}, {2, 0, 0, 0}, {2, 0, 0, 2}, {2, 0, 1, 0}, {2, 0, 2, 0}};
  EXPECT_EQ(states, expected);
}

TEST(admission, applies_the_packing_order_rule) {
  scenario s;
  s.o1[0] = 1;  // pair 1 has no room for a class-2 item of 2 units
  s.o2[1] = 2;
  EXPECT_TRUE(scenario_admitted(s, 2, 2, 3));
  s.o2[1] = 0;
  s.o1[1] = 1;  // pair 1 still has room for a class-1 unit
  EXPECT_FALSE(scenario_admitted(s, 2, 2, 3));

  // With r above m no state holds class-2 units.
  std::vector<std::array<int, 3>> class1;
  for (const scenario& t : admitted_occupancy_states(params_of(1, 2), fairpack4_profile)) {
    EXPECT_EQ(t.o2[0] + t.o2[1] + t.o2[2], 0);
    class1.push_back({t.o1[0], t.o1[1], t.o1[2]});
  }
  EXPECT_EQ(class1, (std::vector<std::array<int, 3>>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}));
}

TEST(probe_walk, admits_its_scenario_at_m4_only) {
  for (int m : {3, 4, 5}) {
    for (int r : {1, 2, 5, 2147483647}) {
      const std::vector<scenario> seen = walk(params_of(m, r), fairpack4probe_profile);
      if (m != 4) {
        EXPECT_TRUE(seen.empty()) << m << " " << r;
        continue;
      }
      ASSERT_EQ(seen.size(), 1u) << r;
      // The same scenario is expected for every r, even 5, where its class-2 fills of 2 are not
      // multiples of r.
      EXPECT_EQ(fields(seen[0]), (std::array<int, 8>{1, 2, 2, 2, 4, 0, 2, 2}));
    }
  }
}

}  // namespace
}  // namespace fairpack::testing
