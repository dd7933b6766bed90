// The scenario space: demand and occupancy of a row of bins, walked in one
// fixed nested order, admitted when the occupancy obeys the packing-order rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bounds.h"
#include "function_ref.h"

namespace fairpack {

struct run_params;
struct variant_profile;

// One moment of arrival: items offered of each class and what the first
// bins already hold (o1 in class-1 units, o2 in class-2 units).
struct scenario {
  int d1 = 0;
  int d2 = 0;
  int o1[occupied_bins_max] = {};
  int o2[occupied_bins_max] = {};
};

// The admission test: the packing-order rule applied to the occupancy pairs
// in their own order. Ignores the demand.
bool scenario_admitted(const scenario& s, int m, int r, int occupied_bins);

// The same test, saying which rule the first pair that breaks one breaks
// (pair numbered from 0).
enum class admission_rule {
  admitted,
  over_capacity,       // the pair holds more than m units
  class2_room_before,  // it has room for a class-2 item, and a later pair holds units
  class1_room_before,  // it has room for a class-1 item, and a later pair holds class-1 units
};
admission_rule first_broken_rule(const scenario& s, int m, int r, int occupied_bins, int& pair);

// The admitted occupancy states of a run, in walk order. Admission ignores
// the demand, so it is decided once per state and reused for every demand
// pair. The demand fields of the returned scenarios are 0.
std::vector<scenario> admitted_occupancy_states(const run_params& params,
                                                const variant_profile& profile);

// Callbacks of the walks: a visit returns false to stop the walk (a stop
// request), and the walk then returns false too.
using state_visit = function_ref<bool(const scenario& s)>;

// The same states, in the same order, from a search that never forms the
// states the packing-order rule excludes: the cost is the number of admitted
// states, not of combinations, and nothing is kept. visit is called with each
// state (demand fields 0).
bool visit_admitted_states(const run_params& params, const variant_profile& profile,
                           state_visit visit);

// The same walk from the state from onwards (one of the walk's states),
// without forming the states before it. Not for a fixed scenario.
bool visit_admitted_states_from(const run_params& params, const variant_profile& profile,
                                const scenario& from, state_visit visit);

// The admitted states grouped by the fill of every pair: whether a later
// pair may hold anything, and what, depends on the earlier pairs' fills
// alone, so the classes and their sizes follow from the fills without
// forming the states. visit is called once per class with one state of it
// (demand fields 0) and the number of states in the class; the classes come
// in no particular order. The cost grows with m, not with the number of
// states.
using fill_class_visit = function_ref<bool(const scenario& representative, double states)>;
bool visit_fill_classes(const run_params& params, const variant_profile& profile,
                        fill_class_visit visit);

// Inclusive range of one demand field of the walk.
struct demand_range {
  int first;
  int last;
};
demand_range d1_range(const run_params& params, const variant_profile& profile);
demand_range d2_range(const run_params& params, const variant_profile& profile);

// The demand pairs a run walks, numbered in walk order (d1, then d2): every
// pair has a line for every admitted state, so a share of the pairs is the
// same share of the lines. A part of a run walks the part-th of parts
// contiguous shares of the pairs, which differ by one pair at most; a part
// is empty only where the parts are more than the pairs.
struct pair_plan {
  std::int64_t pairs = 0;  // pairs this run walks
  std::int64_t first = 0;  // number of the first of them in the whole walk
  int d1_first = 0;
  int d2_first = 0;
  std::int64_t d2_count = 1;
  int d1(std::int64_t pair) const { return d1_first + static_cast<int>((first + pair) / d2_count); }
  int d2(std::int64_t pair) const { return d2_first + static_cast<int>((first + pair) % d2_count); }
  // Units of per_unit consecutive pairs, the last one maybe shorter.
  std::int64_t units(std::int64_t per_unit) const { return (pairs + per_unit - 1) / per_unit; }
  // The least d1 + d2 among the pairs (none: 0).
  std::int64_t demand_sum_min() const {
    if (pairs == 0) return 0;
    const std::int64_t first_row = d2_count - (first % d2_count);
    const std::int64_t here = std::int64_t{d1(0)} + d2(0);
    return pairs > first_row ? std::min(here, std::int64_t{d1(0)} + 1 + d2_first) : here;
  }
};
// The pairs of params' share of the walk (the whole walk when it names no
// part). Arithmetic only: nothing is walked to find a share.
pair_plan plan_pairs(const run_params& params, const variant_profile& profile);

// Walks every admitted scenario of the run's share in walk order (d1, d2,
// then the occupancy pairs, each ascending) and hands it to visit. visit returns false to stop
// the walk early (an interrupted run).
void enumerate_scenarios(const run_params& params, const variant_profile& profile,
                         state_visit visit);

}  // namespace fairpack
