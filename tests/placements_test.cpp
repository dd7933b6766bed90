// Maximum-fill placements: the worked examples and the totals of whole runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace fairpack::testing {
namespace {

// Checks which placements reach the greatest total of units, on small scenarios that can be worked
// by hand and then by counts over whole walks. A scenario is built from d1, d2 and a flat list of
// o1, o2 pairs. Each worked case goes through both find_candidates and brute_force_candidates, and
// the two must give the same text, order included. The walks hold only totals: scenarios,
// candidates and, where given, the largest candidate set of one scenario.
scenario make(int d1, int d2, std::vector<int> pairs) {
  scenario s;
  s.d1 = d1;
  s.d2 = d2;
  for (std::size_t j = 0; j < pairs.size() / 2; ++j) {
    s.o1[j] = pairs[2 * j];
    s.o2[j] = pairs[2 * j + 1];
  }
  return s;
}

std::string candidates_of(const scenario& s, int m, int r, const variant_profile& profile) {
  std::vector<placement> found;
  find_candidates(s, m, r, profile, found);
  return candidate_text(found, profile.bin_count);
}

struct example {
  const variant_profile* profile;
  int m;
  int r;
  scenario s;
  // One line a candidate, with class-1 then class-2 units for each bin. With m 2, r 2, d 1,1 and
  // empty bins, 0,2,1,0 and 1,0,0,2 both place 3 units: after one class-1 unit the first bin has
  // room for 1, too little for a class-2 item of 2.
  std::string lines;
};

void PrintTo(const example& c, std::ostream* os) {
  *os << c.profile->name << " m " << c.m << " r " << c.r << " d " << c.s.d1 << "," << c.s.d2;
}

class examples : public ::testing::TestWithParam<example> {};

TEST_P(examples, give_exactly_these_lines) {
  const example& c = GetParam();
  EXPECT_EQ(candidates_of(c.s, c.m, c.r, *c.profile), c.lines);
  EXPECT_EQ(candidate_text(brute_force_candidates(c.s, c.m, c.r, *c.profile), c.profile->bin_count),
            c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    worked, examples,
    ::testing::Values(
        example{&fairpack4_profile, 2, 2, make(0, 0, {1, 0, 0, 2, 0, 0}), "0,0,0,0,0,0,0,0\n"},
        example{&fairpack4_profile, 2, 2, make(1, 1, {0, 0, 0, 0, 0, 0}),
                "0,2,1,0,0,0,0,0\n1,0,0,2,0,0,0,0\n"},
        example{&fairpack4_profile, 2, 2, make(1, 1, {1, 0, 0, 0, 0, 0}), "1,0,0,2,0,0,0,0\n"},
        example{&fairpack4_profile, 2, 2, make(2, 2, {0, 0, 0, 0, 0, 0}),
                "0,2,0,2,2,0,0,0\n0,2,2,0,0,2,0,0\n2,0,0,2,0,2,0,0\n"},
        example{&fairpack2_profile, 2, 2, make(1, 1, {1, 0, 0, 2}), "0,0,0,2\n"},
        example{&fairpack2_profile, 2, 2, make(0, 0, {2, 0, 2, 0}), "0,0,0,0\n"},
        example{&fairpack4probe_profile, 4, 1, make(1, 2, {2, 2, 4, 0, 2, 2}), "0,0,0,0,0,0,1,2\n"},
        example{&fairpack4probe_profile, 4, 2, make(1, 2, {2, 2, 4, 0, 2, 2}), "0,0,0,0,0,0,0,4\n"},
        example{&fairpack4probe_profile, 4, 5, make(1, 2, {2, 2, 4, 0, 2, 2}), "0,0,0,0,0,0,1,0\n"},
        // r above m: no class-2 unit anywhere, nothing placed without class 1.
        example{&fairpack4_profile, 1, 2, make(0, 3, {0, 0, 0, 0, 0, 0}), "0,0,0,0,0,0,0,0\n"},
        example{&fairpack4_profile, 1, 2, make(2, 3, {1, 0, 0, 0, 0, 0}), "0,0,1,0,1,0,0,0\n"}));

TEST(examples, all_sixteen_ways_to_fill_four_empty_bins) {
  std::vector<placement> found;
  find_candidates(make(8, 4, {0, 0, 0, 0, 0, 0}), 2, 2, fairpack4_profile, found);
  // Each bin is filled by two class-1 units or one class-2 item, so four bins give 2^4 = 16 fills.
  // Demands of 8 and 4 just allow every bin to go the same way.
  ASSERT_EQ(found.size(), 16u);
  const std::vector<std::string> lines = split_lines(candidate_text(found, 4));
  EXPECT_EQ(lines.front(), "0,2,0,2,0,2,0,2");
  EXPECT_EQ(lines.back(), "2,0,2,0,2,0,2,0");
  for (const placement& p : found) EXPECT_EQ(placement_total(p, 4), 8);
}

struct run_total_case {
  const variant_profile* profile;
  int m;
  int r;
  std::size_t scenarios;
  std::size_t lines;
  std::size_t most;  // 0: not checked
};

void PrintTo(const run_total_case& c, std::ostream* os) {
  *os << c.profile->name << " m " << c.m << " r " << c.r;
}

class run_totals : public ::testing::TestWithParam<run_total_case> {};

TEST_P(run_totals, match_the_known_counts) {
  const run_total_case& c = GetParam();
  std::size_t scenarios = 0;
  std::size_t lines = 0;
  std::size_t most = 0;
  // One vector serves the whole walk, so find_candidates has to replace the previous scenario's
  // candidates for the sums below to hold.
  std::vector<placement> found;
  enumerate_scenarios(params_of(c.m, c.r), *c.profile, [&](const scenario& s) {
    find_candidates(s, c.m, c.r, *c.profile, found);
    ++scenarios;
    lines += found.size();
    most = std::max(most, found.size());
    return true;
  });
  // With m 2 and r 2 each demand runs from 0 to 14, and fairpack4 admits 26 fillings of its pairs:
  // 15 * 15 * 26 = 5850.
  EXPECT_EQ(scenarios, c.scenarios);
  EXPECT_EQ(lines, c.lines);
  if (c.most != 0) {
    EXPECT_EQ(most, c.most);
  }
}

INSTANTIATE_TEST_SUITE_P(counts, run_totals,
                         ::testing::Values(run_total_case{&fairpack4_profile, 2, 2, 5850, 17111,
                                                          16},
                                           run_total_case{&fairpack2_profile, 2, 2, 2475, 5745, 4},
                                           run_total_case{&fairpack4_profile, 1, 1, 960, 2945, 0}));

}  // namespace
}  // namespace fairpack::testing
