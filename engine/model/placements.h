// Maximum-fill placements: every way of packing offered items into the bins
// that respects capacity, demand and the packing-order rule and places the
// most units, in walk order.
#pragma once

#include <vector>

#include "bounds.h"
#include "function_ref.h"

namespace fairpack {

struct scenario;
struct variant_profile;

// Units one way of packing adds to each bin: p1 class-1 items, p2 class-2
// units (a multiple of r). Bins past bin_count stay 0.
struct placement {
  int p1[bin_count_max] = {};
  int p2[bin_count_max] = {};
};

// The integer sums of a placement that its metrics depend on.
struct placement_sums {
  int placed1;    // class-1 items placed
  int units2;     // class-2 units placed
  int weighted1;  // class-1 items, each weighted by its bin number
  int weighted2;  // class-2 units, each weighted by its bin number
};

// Units already in bin b (0-based) before the placement, as the profile's
// bin feed assigns the occupancy pairs to bins.
int prior_content(const scenario& s, const variant_profile& profile, int bin);

// The feasibility conditions, in their defining order: capacity of every
// bin, class-1 demand, class-2 demand (tested in single precision), then
// the packing-order rule along the row.
bool placement_feasible(const placement& p, const scenario& s, int m, int r,
                        const variant_profile& profile);

// Sum of p1 and p2 over the profile's bins.
int placement_total(const placement& p, int bin_count);

// The scenario's maximum-fill placements, replacing the list's contents.
// The list keeps its capacity, so a run reuses one buffer sized by its
// largest scenario. The search visits the placement fields in walk order
// (p1[1], p2[1], ..., p1[K], p2[K], each ascending) and cuts every branch
// that can no longer be feasible, so the list is in walk order and equals
// what a walk over all placements with placement_feasible would keep.
void find_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                     std::vector<placement>& candidates);

// The same search, handing each maximum-fill placement to visit as it is
// found, in walk order, with its sums; returns the maximum total. A stop
// request cuts the search short (the caller looks at the request).
using candidate_visit = function_ref<void(const placement& p, const placement_sums& sums)>;
int visit_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                     candidate_visit visit);

// Writes one candidate line ("%i,%i,...\n" with 2K values) to out, which
// must hold at least 2 * bin_count_max * (int_text_max + 1) bytes; returns
// the end of the text.
char* put_candidate_line(char* out, const placement& p, int bin_count);
constexpr std::size_t candidate_line_bytes_max =
    std::size_t{2} * bin_count_max * (int_text_max + 1);

}  // namespace fairpack
