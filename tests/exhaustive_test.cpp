// Exhaustive comparisons of the fast paths with plain ones over every
// scenario of small runs.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "support.h"

namespace fairpack::testing {
namespace {

// The pruned search against the walk over every placement with
// placement_feasible, for every admitted scenario. The walk reads a scenario
// only through the demand and the prior content of each bin, so its answer
// is computed once per such key.
TEST(pruned_search, equals_the_full_walk_for_every_scenario) {
  for (const variant_profile* profile : {&fairpack4_profile, &fairpack2_profile}) {
    for (int m = 0; m <= 3; ++m) {
      for (int r = 1; r <= 4; ++r) {
        std::map<std::tuple<int, int, int, int, int>, std::string> reference;
        std::vector<placement> found;
        std::size_t scenarios = 0;
        enumerate_scenarios(params_of(m, r), *profile, [&](const scenario& s) {
          ++scenarios;
          const auto key =
              std::make_tuple(s.d1, s.d2, prior_content(s, *profile, 0),
                              prior_content(s, *profile, 1), prior_content(s, *profile, 2));
          auto at = reference.find(key);
          if (at == reference.end()) {
            at = reference
                     .emplace(key, candidate_text(brute_force_candidates(s, m, r, *profile),
                                                  profile->bin_count))
                     .first;
          }
          find_candidates(s, m, r, *profile, found);
          EXPECT_EQ(candidate_text(found, profile->bin_count), at->second)
              << profile->name << " m " << m << " r " << r << " d1 " << s.d1 << " d2 " << s.d2;
          return !::testing::Test::HasFailure();
        });
        EXPECT_GT(scenarios, 0u);
      }
    }
  }
}

// Beyond m = 3 the full walk is too slow for every scenario: a fixed sample
// of admitted scenarios at m = 4 and 5, every r up to 6, both bin counts.
TEST(pruned_search, equals_the_full_walk_on_sampled_larger_scenarios) {
  std::mt19937 random(7u);
  for (const variant_profile* profile : {&fairpack4_profile, &fairpack2_profile}) {
    for (int m = 4; m <= 5; ++m) {
      for (int r = 1; r <= 6; ++r) {
        std::vector<scenario> admitted;
        enumerate_scenarios(params_of(m, r), *profile, [&](const scenario& s) {
          admitted.push_back(s);
          return true;
        });
        std::vector<placement> found;
        for (int i = 0; i < 20; ++i) {
          const scenario& s = admitted[random() % admitted.size()];
          find_candidates(s, m, r, *profile, found);
          ASSERT_EQ(candidate_text(found, profile->bin_count),
                    candidate_text(brute_force_candidates(s, m, r, *profile), profile->bin_count))
              << profile->name << " m " << m << " r " << r << " d1 " << s.d1 << " d2 " << s.d2;
        }
      }
    }
  }
}

// Tails shared by prior fill against one evaluation per scenario, whole
// result files compared byte for byte.
TEST(tail_reuse, gives_the_same_result_file_as_per_scenario_runs) {
  const std::vector<std::pair<float, float>> settings{
      {omega_default, epsilon_default}, {0.1f, 0.05f}, {2.0f, 0.0f}, {0.75f, -0.5f}};
  for (const variant_profile* profile : {&fairpack4_profile, &fairpack2_profile}) {
    variant_profile plain = *profile;
    plain.reuse = tail_reuse::none;
    for (int m = 0; m <= 4; ++m) {
      for (int r = 1; r <= 5; ++r) {
        for (const auto& [omega, epsilon] : settings) {
          const run_params params = params_of(m, r, omega, epsilon);
          scratch_dir reused_dir;
          scratch_dir plain_dir;
          const std::string reused = result_of_run(params, *profile, reused_dir);
          ASSERT_EQ(reused, result_of_run(params, plain, plain_dir))
              << profile->name << " m " << m << " r " << r << " omega " << omega << " epsilon "
              << epsilon;
          ASSERT_FALSE(reused.empty());
          if (omega != omega_default) continue;
          // One thread, and workers in even, odd and excessive numbers (m = 0
          // has a single demand pair): the same bytes.
          for (const int workers : {1, 2, 3, 7}) {
            run_settings threads;
            threads.workers = workers;
            scratch_dir threads_dir;
            ASSERT_EQ(result_of_run(params, *profile, threads_dir, threads), reused)
                << profile->name << " m " << m << " r " << r << " workers " << workers;
          }
          // Without memory for the state list or the groups (states searched
          // again per demand pair, groups built afresh), and without numbers
          // for the fill vectors (tails evaluated as the states ask, in a
          // cache of one tail or of a few).
          for (const std::size_t fill_vectors : {std::size_t{8192}, std::size_t{0}}) {
            for (const std::size_t cache : {std::size_t{1}, std::size_t{7}}) {
              run_settings bare;
              bare.budgets.state_list_bytes = 0;
              bare.budgets.group_cache_bytes = 0;
              bare.budgets.fill_vectors = fill_vectors;
              bare.budgets.tail_cache_entries = cache;
              scratch_dir bare_dir;
              const std::string bare_text = result_of_run(params, *profile, bare_dir, bare);
              ASSERT_EQ(bare_text, reused)
                  << profile->name << " m " << m << " r " << r << " fill vectors " << fill_vectors
                  << " cache " << cache;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace fairpack::testing
