// Exhaustive comparisons of the fast paths with plain ones over every
// scenario of small runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <tuple>

#include "grouping.h"
#include "selection.h"
#include "support.h"

namespace fairpack::testing {
namespace {

// The pruned search against the walk over every placement with
// placement_feasible, for every admitted scenario. The walk reads a scenario
// only through the demand and the prior content of each bin, so its answer
// is computed once per such key.
TEST(pruned_search, equals_the_full_walk_for_every_scenario) {
  for (const variant_profile* profile : explorer_profiles()) {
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
  for (const variant_profile* profile : explorer_profiles()) {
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

// The positions of the values in ascending order: two sequences with the
// same ranks order their elements alike.
std::vector<std::size_t> ranks_of(const std::vector<std::int64_t>& values) {
  std::vector<std::size_t> ranks(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::int64_t v : values) ranks[i] += v < values[i] ? 1u : 0u;
  }
  return ranks;
}

std::string groups_text(const candidate_groups& g, int bin_count) {
  std::string text = std::to_string(g.candidates) + " candidates\n";
  std::vector<std::int64_t> orders;
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    const candidate_group& c = g.groups[i];
    const group_key& k = g.keys[i];
    std::uint32_t fw_bits = 0;
    std::uint32_t mp_bits = 0;
    std::memcpy(&fw_bits, &k.fw, sizeof fw_bits);
    std::memcpy(&mp_bits, &k.meanpos, sizeof mp_bits);
    text += std::to_string(c.sums.placed1) + " " + std::to_string(c.sums.units2) + " " +
            std::to_string(c.sums.weighted1) + " " + std::to_string(c.sums.weighted2) + " " +
            std::to_string(k.placed1) + " " + std::to_string(fw_bits) + " " +
            std::to_string(mp_bits) + " first " + candidate_text({c.first}, bin_count) + " last " +
            candidate_text({c.last}, bin_count);
    orders.push_back(k.last_order);
  }
  for (std::size_t rank : ranks_of(orders)) text += std::to_string(rank) + " ";
  return text;
}

// The construction by sums against the enumeration, for every admitted
// scenario of small runs with r = 1: every demand pair with one state of
// each prior fill, which is all a scenario's candidates depend on.
TEST(unit_construction, equals_the_enumeration_for_every_scenario) {
  for (const variant_profile* profile : explorer_profiles()) {
    for (int m = 0; m <= 4; ++m) {
      ASSERT_TRUE(construction_applies(m, 1));
      const run_params params = params_of(m, 1);
      std::map<std::tuple<int, int, int>, scenario> fills;
      visit_admitted_states(params, *profile, [&](const scenario& s) {
        fills.emplace(std::make_tuple(prior_content(s, *profile, 0), prior_content(s, *profile, 1),
                                      prior_content(s, *profile, 2)),
                      s);
        return true;
      });
      const demand_range r1 = d1_range(params, *profile);
      const demand_range r2 = d2_range(params, *profile);
      candidate_groups enumerated;
      candidate_groups constructed;
      for (const auto& [fill, state] : fills) {
        for (int d1 = r1.first; d1 <= r1.last; ++d1) {
          for (int d2 = r2.first; d2 <= r2.last; ++d2) {
            scenario s = state;
            s.d1 = d1;
            s.d2 = d2;
            ASSERT_TRUE(enumerate_groups(s, m, 1, *profile, enumerated));
            construct_unit_groups(s, m, *profile, constructed);
            ASSERT_EQ(groups_text(constructed, profile->bin_count),
                      groups_text(enumerated, profile->bin_count))
                << profile->name << " m " << m << " d1 " << d1 << " d2 " << d2;
            ASSERT_EQ(constructed.placed1_min, enumerated.placed1_min);
            ASSERT_EQ(constructed.placed1_max, enumerated.placed1_max);
          }
        }
      }
    }
  }
  EXPECT_FALSE(construction_applies(construct_capacity_max + 1, 1));
  EXPECT_FALSE(construction_applies(4, 2));
}

// The passes over a unit table against the plain passes over every
// candidate, on a sample of scenarios of runs up to m = 12 with r = 1, for
// settings that take the best, an alternative, or no line.
TEST(unit_selection, equals_the_plain_selection_on_sampled_scenarios) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, float>> settings{{omega_default, epsilon_default},
                                                      {0.1f, 0.05f},
                                                      {2.0f, 0.0f},
                                                      {3.0f, 10000.0f},
                                                      {0.75f, -0.5f},
                                                      {nan, 10000.0f}};
  std::mt19937 random(11u);
  int alternatives = 0;
  for (const variant_profile* profile : explorer_profiles()) {
    for (const int m : {5, 8, 12}) {
      std::vector<scenario> states;
      visit_admitted_states(params_of(m, 1), *profile, [&](const scenario& s) {
        states.push_back(s);
        return true;
      });
      for (const auto& [omega, epsilon] : settings) {
        for (const alternative_rule rule :
             {alternative_rule::last, alternative_rule::cheapest, alternative_rule::fairest}) {
          run_params params = params_of(m, 1, omega, epsilon);
          params.alternative = rule;
          unit_scratch scratch;
          unit_table table;
          std::vector<placement> found;
          std::vector<metric_record> records;
          for (int i = 0; i < 100; ++i) {
            // Every other scenario's line with the trade-off.
            params.tradeoff = i % 2 == 1;
            // Demands below, at and beyond the room, one class alone among
            // them, and a single class-1 item (with omega 3 every line may
            // score below 0, leaving the best unset).
            scenario s = states[random() % states.size()];
            const unsigned demand_max = 5u * static_cast<unsigned>(m);
            s.d1 = i % 10 == 0   ? 0
                   : i % 10 == 2 ? 1
                                 : static_cast<int>(random() % (demand_max + 1));
            s.d2 = i % 10 == 1 ? 0 : static_cast<int>(random() % (demand_max + 1));
            int fill[bin_count_max];
            unit_fills(s, m, *profile, fill);
            build_unit_table(fill, profile->bin_count, omega, profile->nan_guard, scratch, table);
            char unit[line_bytes_max];
            const char* unit_end =
                select_unit_groups_and_put_tail(unit, s, params, *profile, table);
            find_candidates(s, m, 1, *profile, found);
            char plain[line_bytes_max];
            std::int64_t choices = 0;
            const char* plain_end =
                select_and_put_tail(plain, s, params, *profile, found, records, nullptr, choices);
            ASSERT_EQ(std::string(static_cast<const char*>(unit), unit_end),
                      std::string(static_cast<const char*>(plain), plain_end))
                << profile->name << " m " << m << " omega " << omega << " epsilon " << epsilon
                << " " << alternative_rule_name(rule) << " d1 " << s.d1 << " d2 " << s.d2;
            alternatives += unit_end[-2] == '1' ? 1 : 0;
          }
        }
      }
    }
  }
  EXPECT_GT(alternatives, 0);
}

// Tails shared by prior fill against one evaluation per scenario, whole
// result files compared byte for byte.
TEST(tail_reuse, gives_the_same_result_file_as_per_scenario_runs) {
  struct setting {
    float omega;
    float epsilon;
    alternative_rule rule = alternative_rule::last;
    bool tradeoff = false;
  };
  const std::vector<setting> settings{
      {omega_default, epsilon_default},
      {0.1f, 0.05f},
      {2.0f, 0.0f},
      {0.75f, -0.5f},
      {omega_default, epsilon_default, alternative_rule::cheapest},
      {0.1f, 0.05f, alternative_rule::cheapest},
      {omega_default, epsilon_default, alternative_rule::fairest},
      {0.1f, 0.05f, alternative_rule::fairest},
      {omega_default, epsilon_default, alternative_rule::last, true},
      {0.1f, 0.05f, alternative_rule::cheapest, true},
      {2.0f, 0.0f, alternative_rule::fairest, true}};
  for (const variant_profile* profile : explorer_profiles()) {
    variant_profile plain = *profile;
    plain.reuse = tail_reuse::none;
    for (int m = 0; m <= 4; ++m) {
      for (int r = 1; r <= 5; ++r) {
        for (const auto& [omega, epsilon, rule, tradeoff] : settings) {
          run_params params = params_of(m, r, omega, epsilon);
          params.alternative = rule;
          params.tradeoff = tradeoff;
          scratch_dir reused_dir;
          scratch_dir plain_dir;
          // Compared a line at a time: a fault names its first line.
          const std::string reused = table_file_of_run(params, *profile, reused_dir);
          ASSERT_EQ(files_differ(reused, table_file_of_run(params, plain, plain_dir)), "")
              << profile->name << " m " << m << " r " << r << " omega " << omega << " epsilon "
              << epsilon << " " << alternative_rule_name(rule);
          ASSERT_GT(std::filesystem::file_size(reused), 0u);
          // Every pipeline and budget for the default setting: they hand
          // on the tails the rules formed, whatever the rule.
          if (omega != omega_default || rule != alternative_rule::last || tradeoff) continue;
          // One thread, and workers in even, odd and excessive numbers (m = 0
          // has a single demand pair): the same bytes.
          // Lines formed by the writer, and (on three workers) by the
          // workers, in units of pairs and with pairs cut into windows of a
          // few lines.
          for (const int workers : {1, 2, 3, 7}) {
            for (const run_path path :
                 {run_path::listed, run_path::units, run_path::pair_windows}) {
              if (path != run_path::listed && workers != 3) continue;
              run_settings threads = settings_for(path);
              threads.workers = workers;
              scratch_dir threads_dir;
              ASSERT_EQ(
                  files_differ(table_file_of_run(params, *profile, threads_dir, threads), reused),
                  "")
                  << profile->name << " m " << m << " r " << r << " workers " << workers;
            }
          }
          // Without memory for the state list, the groups or the unit tables
          // (states searched again per demand pair, groups built afresh, or
          // a few groups kept and let go as the budget fills), and without
          // numbers for the fill vectors (tails evaluated as the states ask,
          // in a cache of one tail or of a few).
          for (const std::size_t fill_vectors : {std::size_t{8192}, std::size_t{0}}) {
            for (const std::size_t cache : {std::size_t{1}, std::size_t{7}}) {
              run_settings bare;
              bare.budgets.state_list_bytes = 0;
              bare.budgets.group_cache_bytes = cache == 1 ? 0 : 12000;
              bare.budgets.unit_table_bytes = 0;
              bare.budgets.fill_vectors = fill_vectors;
              bare.budgets.tail_cache_entries = cache;
              // Numbered fill vectors without the list: the workers evaluate
              // the tails while this thread searches the states, or they
              // form the lines of windows of three states each.
              bare.workers = fill_vectors != 0 ? 3 : 0;
              bare.budgets.window_states = cache == 1 ? 0 : 3;
              scratch_dir bare_dir;
              ASSERT_EQ(files_differ(table_file_of_run(params, *profile, bare_dir, bare), reused),
                        "")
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
