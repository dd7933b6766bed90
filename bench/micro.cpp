// Micro-benchmarks of the two inner costs of a run: scoring one placement,
// and enumerating and selecting one scenario's placements.
#include <benchmark/benchmark.h>

#include <vector>

#include "command_line.h"
#include "fairpack4.h"
#include "metrics.h"
#include "placements.h"
#include "selection.h"

namespace {

using namespace fairpack;

void score_placement_both_classes_partly_placed(benchmark::State& state) {
  const score_inputs in{3, 2, 2, 0.5f, 4, false};
  placement p;
  p.p1[0] = 1;
  p.p1[1] = 1;
  p.p2[1] = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(score_placement(in, p));
  }
}
BENCHMARK(score_placement_both_classes_partly_placed);

// The scenarios below are of fairpack4 -m 8 -r 2 with every bin empty and
// the demand of the benchmark's arguments, which leaves many maximum-fill
// placements.
run_params m8_r2() {
  run_params params;
  params.m = 8;
  params.r = 2;
  return params;
}

scenario empty_bins(const benchmark::State& state) {
  scenario s;
  s.d1 = static_cast<int>(state.range(0));
  s.d2 = static_cast<int>(state.range(1));
  return s;
}

void one_scenario(benchmark::State& state) {
  const run_params params = m8_r2();
  const scenario s = empty_bins(state);
  std::vector<placement> candidates;
  std::vector<metric_record> records;
  char tail[line_bytes_max];
  for (auto _ : state) {
    find_candidates(s, params.m, params.r, fairpack4_profile, candidates);
    std::int64_t choices = 0;
    benchmark::DoNotOptimize(select_and_put_tail(tail, s, params, fairpack4_profile, candidates,
                                                 records, nullptr, choices));
  }
  state.counters["candidates"] = static_cast<double>(candidates.size());
}
BENCHMARK(one_scenario)->Args({4, 2})->Args({20, 10})->Args({56, 56});

void one_scenario_enumeration_only(benchmark::State& state) {
  const scenario s = empty_bins(state);
  std::vector<placement> candidates;
  for (auto _ : state) {
    find_candidates(s, 8, 2, fairpack4_profile, candidates);
    benchmark::DoNotOptimize(candidates.data());
  }
}
BENCHMARK(one_scenario_enumeration_only)->Args({20, 10})->Args({56, 56});

// What a run does for the same scenario: its candidates grouped by sums,
// then the passes over the groups.
void one_scenario_grouped(benchmark::State& state) {
  const run_params params = m8_r2();
  const scenario s = empty_bins(state);
  candidate_groups groups;
  group_selection_scratch scratch;
  char tail[line_bytes_max];
  for (auto _ : state) {
    group_candidates(s, params.m, params.r, fairpack4_profile, groups);
    benchmark::DoNotOptimize(
        select_groups_and_put_tail(tail, s, params, fairpack4_profile, groups, scratch));
  }
  state.counters["groups"] = static_cast<double>(groups.groups.size());
}
BENCHMARK(one_scenario_grouped)->Args({4, 2})->Args({20, 10})->Args({56, 56});

// The passes alone, over groups built once, as for a saturating demand.
void selection_over_groups(benchmark::State& state) {
  const run_params params = m8_r2();
  scenario s;
  s.d1 = 56;
  s.d2 = 56;
  candidate_groups groups;
  group_candidates(s, params.m, params.r, fairpack4_profile, groups);
  group_selection_scratch scratch;
  char tail[line_bytes_max];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        select_groups_and_put_tail(tail, s, params, fairpack4_profile, groups, scratch));
  }
}
BENCHMARK(selection_over_groups);

}  // namespace
