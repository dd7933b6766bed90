// A scenario's maximum-fill placements grouped by the sums their metrics
// depend on. Candidates that agree in placed1, units2, weighted1 and
// weighted2 agree in every metric, whatever the demand, so the selection
// passes need only one of each such group: the best pass copies the first
// line of a group or none of it, and the alternative pass accepts all lines
// of a group or none, keeping the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounds.h"
#include "metrics.h"
#include "placements.h"

namespace fairpack {

struct scenario;
struct variant_profile;

// What the passes read of a group, apart from the rest so that they run
// over a dense array.
struct group_key {
  float fw;
  float meanpos;
  int placed1;
  // Orders the groups' last members as the walk meets them: of two groups,
  // the one whose last member comes later has the larger value. A
  // candidate's position in the walk: a scenario can have billions.
  std::int64_t last_order;
};

struct candidate_group {
  placement_sums sums;
  // The position half of the group's metrics for scenarios that offer both
  // classes (the others score the group in full).
  position_metrics positions;
  placement first;
  placement last;
};

// A group of a unit table. A member is known by its class-1 counts, packed
// bin by bin, the first bin in the highest bits: the walk meets the members
// in ascending order of that number. The tables are the largest thing a run
// keeps (they grow with m^4), so a group holds only what the passes read:
// its position share (the passes never need fw itself), and the sums in 16
// bits, which hold every sum of the bins the construction serves.
struct unit_group {
  float share;  // position_share of fw
  std::int16_t placed1;
  std::int16_t weighted1;
  std::int32_t first_order;  // the first member's counts
  std::int32_t last_order;   // the last member's
};
static_assert(sizeof(unit_group) == 16);

// The groups of one fill of the bins (what every maximum-fill placement
// puts in each bin). All of them have the same meanpos, the mean bin number
// of the units placed, so the best pass takes the first group of the
// highest totalfairness, and the alternative pass accepts a group only when
// the best pass took none. The groups run by placed1, and within each value
// by descending position share, then by first appearance: for any demand,
// the group of the highest totalfairness of a value of placed1 leads its
// run, and those that tie with it after rounding come next.
struct unit_table {
  int bins = 0;
  int fill[bin_count_max] = {};
  int total = 0;         // units placed
  int weight_total = 0;  // units placed, each weighted by its bin number
  float meanpos = 0.0f;  // of every group, both classes offered
  std::vector<unit_group> groups;
  std::vector<int> run_start;  // by placed1, one more than the values
  std::vector<std::int64_t> candidates_by_placed1;
};

// Working memory of the construction, reused from table to table.
struct unit_scratch {
  std::vector<std::uint64_t> reach;
  std::vector<std::int64_t> counts;
  std::vector<std::uint64_t> order;
};

// A scenario's groups in order of first appearance; keys[i] belongs to
// groups[i].
struct candidate_groups {
  std::vector<group_key> keys;
  std::vector<candidate_group> groups;
  std::int64_t candidates = 0;  // a scenario can have billions
  int placed1_min = 0;          // over the groups
  int placed1_max = 0;
  // Tails already formed for members of these groups, where a tail does
  // not depend on the demand (the four-bin layout with both classes
  // offered): for member 2 i (first) or 2 i + 1 (last) of group i, one past
  // its start in tail_text (0: none) and its length, without the flag and
  // line feed. The passes fill them as they choose; the text is held to
  // remembered_tail_bytes, and all of it is sized when the groups are.
  static constexpr std::size_t remembered_tail_bytes = 2048;
  mutable std::vector<std::uint32_t> tail_start;
  mutable std::vector<std::uint16_t> tail_length;
  mutable std::vector<char> tail_text;
  // Groups that several threads read at once remember no tails: each forms
  // them as it chooses.
  bool read_at_once = false;
  // Scratch of the constructions: the enumeration's open-addressing index
  // from a group's sums to its position, and the unit table with its
  // working memory.
  std::vector<int> index;
  unit_scratch unit;
  unit_table table;
};

// Copies the groups of from, without its scratch.
void copy_groups(const candidate_groups& from, candidate_groups& to);

// Finds the scenario's maximum-fill placements and groups them; false when
// a stop request cut the search short. Picks the construction by sums where
// it applies, else enumerates.
bool group_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                      candidate_groups& out);

// The two constructions, each giving the same groups in the same order
// where both apply (last_order may differ in value, never in order).
// Enumeration visits every candidate; it serves every scenario.
bool enumerate_groups(const scenario& s, int m, int r, const variant_profile& profile,
                      candidate_groups& out);

// Construction by sums, without visiting the candidates one by one, for
// r = 1 and m up to construct_capacity_max. With r = 1 a bin that is not
// full ends a placement, so every maximum-fill placement fills the bins in
// order with the same units: the most that the room and the demand allow.
// Only the split of each bin between the classes varies, so a group is a
// pair (placed1, weighted1), and the demand decides only the fills and
// which values of placed1 are allowed. One table of the groups of every
// placed1 serves every demand that gives the bins the same fills.
constexpr int construct_capacity_max = 64;
static_assert(bin_count_max * (bin_count_max + 1) / 2 * construct_capacity_max < (1 << 15),
              "a unit group's weighted1 fits in 16 bits");
bool construction_applies(int m, int r);

// The fills of total units put in bins of the given room, in order; and
// those of the maximum-fill placements of scenario s.
void fill_in_order(const int* room, int bins, int total, int* fill);
void unit_fills(const scenario& s, int m, const variant_profile& profile, int* fill);
void build_unit_table(const int* fill, int bins, float omega, bool nan_guard, unit_scratch& scratch,
                      unit_table& out);
placement unit_member(const unit_table& t, std::int32_t order);
// The values of placed1 that the demand of s allows in table t: within the
// class-1 demand, with units2 within the class-2 demand.
struct placed1_range {
  int lo;
  int hi;
};
placed1_range allowed_placed1(const unit_table& t, const scenario& s);
placement_sums unit_sums(const unit_table& t, const unit_group& g);
std::size_t unit_table_bytes(const unit_table& t);

// The groups of the scenario from its unit table, as enumeration gives them.
void construct_unit_groups(const scenario& s, int m, const variant_profile& profile,
                           candidate_groups& out);

}  // namespace fairpack
