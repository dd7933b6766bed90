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
field_range occupancy_range(const run_params& params, const variant_profile& profile, int pair,
                            bool class1) {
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

// Pair j of a full enumeration. Earlier pairs have left room for a class-2
// item nowhere (else any_allowed is false and every later pair is empty) and
// room for a class-1 unit nowhere (else class1_allowed is false and later
// pairs hold no class-1 units).
void search_states(int m, int r, std::int64_t class2_room, int pairs, int j, bool any_allowed,
                   bool class1_allowed, scenario& s, state_visit visit, void* context) {
  // The second test only tells the compiler what the first implies.
  if (j == pairs || j >= occupied_bins_max) {
    visit(context, s);
    return;
  }
  const int o1_max = any_allowed && class1_allowed ? m : 0;
  for (int o1 = 0; o1 <= o1_max; ++o1) {
    const std::int64_t o2_max = any_allowed ? m - o1 : 0;
    for (std::int64_t o2 = 0; o2 <= o2_max; o2 += r) {
      s.o1[j] = o1;
      s.o2[j] = static_cast<int>(o2);
      const std::int64_t fill = o1 + o2;
      search_states(m, r, class2_room, pairs, j + 1, any_allowed && fill >= class2_room,
                    class1_allowed && fill >= m, s, visit, context);
    }
  }
  s.o1[j] = 0;
  s.o2[j] = 0;
}

}  // namespace

void visit_admitted_states(const run_params& params, const variant_profile& profile,
                           state_visit visit, void* context) {
  if (profile.fixed_scenario) {
    for (const scenario& s : admitted_occupancy_states(params, profile)) visit(context, s);
    return;
  }
  if (params.m < 0) return;
  scenario s;
  search_states(params.m, params.r, (static_cast<std::int64_t>(params.m) - params.r) + 1,
                profile.occupied_bins, 0, true, true, s, visit, context);
}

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
