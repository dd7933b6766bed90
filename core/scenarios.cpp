// The scenario walk and its admission test.
#include "scenarios.h"

#include <cstdint>

#include "command_line.h"
#include "profile.h"

namespace fairpack {

namespace {

struct field_range {
  int first;
  int last;
  int step;
};

// Range of o1[pair] (class1 true) or o2[pair] of the walk.
field_range occupancy_range(const run_params& params, const variant_profile& profile,
                            int pair, bool class1) {
  if (profile.fixed_scenario) {
    const scenario& f = *profile.fixed_scenario;
    const int v = class1 ? f.o1[pair] : f.o2[pair];
    return {v, v, class1 ? 1 : params.r};
  }
  return {0, params.m, class1 ? 1 : params.r};
}

// One loop per occupancy field, nested o1[1], o2[1], o1[2], ... outermost
// first. The steps are at least 1 (the command line refuses r below 1); the
// loop counts in 64 bits so that the step past the last value cannot
// overflow, whatever r is.
void walk_occupancy(const run_params& params, const variant_profile& profile, int field,
                    scenario& s, std::vector<scenario>& out) {
  if (field == 2 * profile.occupied_bins) {
    if (scenario_admitted(s, params.m, params.r, profile.occupied_bins)) out.push_back(s);
    return;
  }
  const int pair = field / 2;
  const bool class1 = field % 2 == 0;
  const field_range range = occupancy_range(params, profile, pair, class1);
  int& value = class1 ? s.o1[pair] : s.o2[pair];
  for (std::int64_t v = range.first; v <= range.last; v += range.step) {
    value = static_cast<int>(v);
    walk_occupancy(params, profile, field + 1, s, out);
  }
  value = 0;
}

}  // namespace

bool scenario_admitted(const scenario& s, int m, int r, int occupied_bins) {
  // Formed in 64 bits so that no m and r overflow; equal to (m - r) + 1
  // wherever that fits 32 bits.
  const std::int64_t class2_room = (static_cast<std::int64_t>(m) - r) + 1;
  for (int j = 0; j < occupied_bins; ++j) {
    if (s.o1[j] + s.o2[j] > m) return false;
  }
  // For every pair but the last: room for a class-2 item means every later
  // pair is empty; room for a class-1 item means no later pair holds class-1
  // units.
  for (int j = 0; j + 1 < occupied_bins; ++j) {
    const int fill = s.o1[j] + s.o2[j];
    int later_any = 0;
    int later_class1 = 0;
    for (int k = j + 1; k < occupied_bins; ++k) {
      later_any += s.o1[k] + s.o2[k];
      later_class1 += s.o1[k];
    }
    if (fill < class2_room && later_any > 0) return false;
    if (fill < m && later_class1 > 0) return false;
  }
  return true;
}

std::vector<scenario> admitted_occupancy_states(const run_params& params,
                                                const variant_profile& profile) {
  std::vector<scenario> states;
  scenario s;
  walk_occupancy(params, profile, 0, s, states);
  return states;
}

demand_range d1_range(const run_params& params, const variant_profile& profile) {
  if (profile.fixed_scenario) return {profile.fixed_scenario->d1, profile.fixed_scenario->d1};
  return {0, params.m < 0 ? -1 : 7 * params.m};
}

demand_range d2_range(const run_params& params, const variant_profile& profile) {
  if (profile.fixed_scenario) return {profile.fixed_scenario->d2, profile.fixed_scenario->d2};
  return {0, params.m < 0 ? -1 : 7 * params.m};
}

}  // namespace fairpack
