// The scenario walk and its admission test.
#include "scenarios.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "packing_rule.h"
#include "params.h"
#include "profile.h"
#include "stop.h"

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
// With from, the search starts at that state of the walk: each pair's
// loops begin at its values while the earlier pairs hold from's.
bool search_states(int m, int r, int pairs, int j, bool any_allowed, bool class1_allowed,
                   const scenario* from, scenario& s, state_visit visit) {
  // The second test only tells the compiler what the first implies.
  if (j == pairs || j >= occupied_bins_max) return visit(s);
  const int o1_max = any_allowed && class1_allowed ? m : 0;
  for (int o1 = from != nullptr ? from->o1[j] : 0; o1 <= o1_max; ++o1) {
    const std::int64_t o2_max = any_allowed ? m - o1 : 0;
    const scenario* on_path = from != nullptr && o1 == from->o1[j] ? from : nullptr;
    for (std::int64_t o2 = on_path != nullptr ? on_path->o2[j] : 0; o2 <= o2_max; o2 += r) {
      s.o1[j] = o1;
      s.o2[j] = static_cast<int>(o2);
      const allowed_after_fill after = allowed_after(o1 + o2, m, r);
      const scenario* next = on_path != nullptr && o2 == on_path->o2[j] ? on_path : nullptr;
      if (!search_states(m, r, pairs, j + 1, any_allowed && after.any,
                         class1_allowed && after.class1, next, s, visit)) {
        return false;
      }
    }
  }
  s.o1[j] = 0;
  s.o2[j] = 0;
  return true;
}

// Pair j of the classes of equal fills, with the same flags as the search
// above and the number of states of the earlier pairs' class. A pair that
// may hold class-1 units reaches fill f in floor(f / r) + 1 ways (o2 any
// multiple of r up to f); one that may hold class-2 units only reaches the
// multiples of r, one way each; one that must stay empty only 0. The
// representative puts the fill into o1 where it may, else into o2.
bool search_fill_classes(int m, int r, int pairs, int j, bool any_allowed, bool class1_allowed,
                         double states, scenario& s, fill_class_visit visit) {
  if (j == pairs || j >= occupied_bins_max) return visit(s, states);
  if (stop_requested()) return false;
  const int fill_max = any_allowed ? m : 0;
  const int step = any_allowed && !class1_allowed ? r : 1;
  for (std::int64_t f = 0; f <= fill_max; f += step) {
    const int fill = static_cast<int>(f);
    s.o1[j] = class1_allowed ? fill : 0;
    s.o2[j] = class1_allowed ? 0 : fill;
    // The class-2 items that fit the fill, whole ones: the division is
    // meant to be in integers.
    // NOLINTNEXTLINE(bugprone-integer-division)
    const double ways = class1_allowed ? static_cast<double>(fill / r + 1) : 1.0;
    const allowed_after_fill after = allowed_after(f, m, r);
    if (!search_fill_classes(m, r, pairs, j + 1, any_allowed && after.any,
                             class1_allowed && after.class1, states * ways, s, visit)) {
      return false;
    }
  }
  s.o1[j] = 0;
  s.o2[j] = 0;
  return true;
}

}  // namespace

bool visit_admitted_states(const run_params& params, const variant_profile& profile,
                           state_visit visit) {
  if (profile.fixed_scenario) {
    for (const scenario& s : admitted_occupancy_states(params, profile)) {
      if (!visit(s)) return false;
    }
    return true;
  }
  if (params.m < 0) return true;
  scenario s;
  return search_states(params.m, params.r, profile.occupied_bins, 0, true, true, nullptr, s, visit);
}

bool visit_admitted_states_from(const run_params& params, const variant_profile& profile,
                                const scenario& from, state_visit visit) {
  assert(!profile.fixed_scenario && params.m >= 0);
  scenario s;
  return search_states(params.m, params.r, profile.occupied_bins, 0, true, true, &from, s, visit);
}

bool visit_fill_classes(const run_params& params, const variant_profile& profile,
                        fill_class_visit visit) {
  if (profile.fixed_scenario) {
    for (const scenario& s : admitted_occupancy_states(params, profile)) {
      if (!visit(s, 1.0)) return false;
    }
    return true;
  }
  if (params.m < 0) return true;
  scenario s;
  return search_fill_classes(params.m, params.r, profile.occupied_bins, 0, true, true, 1.0, s,
                             visit);
}

void enumerate_scenarios(const run_params& params, const variant_profile& profile,
                         state_visit visit) {
  const std::vector<scenario> states = admitted_occupancy_states(params, profile);
  const pair_plan plan = plan_pairs(params, profile);
  for (std::int64_t pair = 0; pair < plan.pairs; ++pair) {
    for (scenario s : states) {
      s.d1 = plan.d1(pair);
      s.d2 = plan.d2(pair);
      if (!visit(s)) return;
    }
  }
}

pair_plan plan_pairs(const run_params& params, const variant_profile& profile) {
  const demand_range r1 = d1_range(params, profile);
  const demand_range r2 = d2_range(params, profile);
  pair_plan plan{};
  plan.d1_first = r1.first;
  plan.d2_first = r2.first;
  if (r1.last < r1.first || r2.last < r2.first) return plan;
  plan.d2_count = r2.last - r2.first + 1;
  const std::int64_t pairs = static_cast<std::int64_t>(r1.last - r1.first + 1) * plan.d2_count;
  if (params.parts < 1) {
    plan.pairs = pairs;
    return plan;
  }
  // The first pairs % parts shares hold one pair more than the others.
  const std::int64_t each = pairs / params.parts;
  const std::int64_t more = pairs % params.parts;
  auto start = [&](std::int64_t k) { return k * each + std::min(k, more); };
  plan.first = start(params.part - 1);
  plan.pairs = start(params.part) - plan.first;
  return plan;
}

admission_rule first_broken_rule(const scenario& s, int m, int r, int occupied_bins, int& pair) {
  for (int j = 0; j < occupied_bins; ++j) {
    pair = j;
    if (s.o1[j] + s.o2[j] > m) return admission_rule::over_capacity;
  }
  // The rule on the pairs in their own order: each pair but the last
  // against what the later pairs hold.
  for (int j = 0; j + 1 < occupied_bins; ++j) {
    pair = j;
    int later_any = 0;
    int later_class1 = 0;
    for (int k = j + 1; k < occupied_bins; ++k) {
      later_any += s.o1[k] + s.o2[k];
      later_class1 += s.o1[k];
    }
    switch (packing_order_break(s.o1[j] + s.o2[j], later_any, later_class1, m, r)) {
      case packing_break::none:
        break;
      case packing_break::class2_room_before:
        return admission_rule::class2_room_before;
      case packing_break::class1_room_before:
        return admission_rule::class1_room_before;
    }
  }
  return admission_rule::admitted;
}

bool scenario_admitted(const scenario& s, int m, int r, int occupied_bins) {
  int pair = 0;
  return first_broken_rule(s, m, r, occupied_bins, pair) == admission_rule::admitted;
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
