// The table's columns: the lists that the result line, the column names,
// the records, the file reader, the explain rows, the module and the
// tests go through. A line is the scenario (the occupancy pairs, the
// demand), the placement, the item counts, the layout's metrics, the flag
// and the fields of --scores and --tradeoff.
#pragma once

#include <cstddef>
#include <span>

#include "bounds.h"
#include "metrics.h"
#include "profile.h"

namespace fairpack {

// What a column holds, which bounds its values: an occupancy or placement
// field at most m, a demand or item count at most 7m, a metric (single
// precision, six decimals in the text), the flag, a value of --tradeoff
// (single precision too, its field empty where there is none).
enum class column_kind { within_m, within_7m, metric, flag, tradeoff };

// A metric column: its name, the value of a placement's record it shows,
// whether that value depends on the placement alone (and r), not on the
// demand, wherever both classes are offered, and whether a line shows a
// NaN of it as 0 (a class's mean bin where it has none placed: the wider
// line's profile clears it as it scores, and --scores shows it so too).
struct metric_column {
  const char* name;
  float metric_record::*value;
  bool of_placement_only = false;
  bool nan_as_zero = false;
};

inline constexpr metric_column position_sum_columns[] = {
    {"pos1", &metric_record::pos1, true},
    {"pos2", &metric_record::pos2, true},
    {"postotal", &metric_record::postotal, true},
};
inline constexpr metric_column all_score_columns[] = {
    {"meanpos", &metric_record::meanpos},
    {"fb", &metric_record::fb},
    {"fw", &metric_record::fw},
    {"totalfairness", &metric_record::totalfairness},
    {"acc1", &metric_record::acc1},
    {"acc2", &metric_record::acc2},
    {"wt1", &metric_record::wt1, false, true},
    {"wt2", &metric_record::wt2, false, true},
};
// Every metric of a placement, in the order --explain shows them.
inline constexpr metric_column explain_metric_columns[] = {
    {"totalfairness", &metric_record::totalfairness},
    {"meanpos", &metric_record::meanpos},
    {"fb", &metric_record::fb},
    {"fw", &metric_record::fw},
    {"acc1", &metric_record::acc1},
    {"acc2", &metric_record::acc2},
    {"wt1", &metric_record::wt1},
    {"wt2", &metric_record::wt2},
    {"pos1", &metric_record::pos1},
    {"pos2", &metric_record::pos2},
    {"postotal", &metric_record::postotal},
};

// What a scenario's choice costs and gives up (--tradeoff): the fairest
// placement's scores (none when the best pass took no candidate) and the
// least epsilon at which the scenario takes a cheaper alternative (a NaN
// for none).
struct tradeoff_values {
  bool best_taken = false;
  float best_meanpos = 0.0f;
  float best_totalfairness = 0.0f;
  float epsilon_min = 0.0f;
};

// The fields of --tradeoff, after the flag and the scores of --scores, in
// line order: a score of the fairest placement (six decimals, as the
// other metrics; empty when the best pass took none), or an exact value
// (nine significant digits, which read back to itself; empty for a NaN).
struct tradeoff_column {
  const char* name;
  float tradeoff_values::*value;
  bool of_best;
};
inline constexpr tradeoff_column tradeoff_column_list[] = {
    {"best_meanpos", &tradeoff_values::best_meanpos, true},
    {"best_totalfairness", &tradeoff_values::best_totalfairness, true},
    {"epsilon_min", &tradeoff_values::epsilon_min, false},
};
constexpr std::size_t tradeoff_columns = std::size(tradeoff_column_list);

// The metric columns of a layout, in line order.
constexpr std::span<const metric_column> layout_metric_columns(result_layout_kind layout) {
  switch (layout) {
    case result_layout_kind::position_sums:
      return position_sum_columns;
    case result_layout_kind::all_scores:
      return all_score_columns;
  }
  return {};
}

// The scores a layout lacks, which a line carries after its flag with
// --scores: the other layout's metrics, in its order.
constexpr std::span<const metric_column> other_metric_columns(result_layout_kind layout) {
  return layout_metric_columns(layout == result_layout_kind::position_sums
                                   ? result_layout_kind::all_scores
                                   : result_layout_kind::position_sums);
}

// The whole-number columns, by section in line order: the scenario's
// (its occupancy pairs, its demand), then the tail's (the placement, the
// item counts), which the tail of a line begins with.
enum class whole_section { occupancy, demand, placement, placed };
struct whole_column_section {
  whole_section section;
  column_kind kind;
  // Whether its values depend on the placement alone (and r), not on the
  // demand: a tail's columns are formed once per placement and kept,
  // keyed on the placement (the grouped passes' remembered tails).
  bool of_placement_only;
  // Whether it is of the tail, from the placement on.
  bool in_tail;
};
inline constexpr whole_column_section whole_column_list[] = {
    {whole_section::occupancy, column_kind::within_m, false, false},
    {whole_section::demand, column_kind::within_7m, false, false},
    {whole_section::placement, column_kind::within_m, true, true},
    {whole_section::placed, column_kind::within_7m, true, true},
};

// The names of the whole-number columns, by field: the occupancy pairs
// (o1_1, o2_1, o1_2, ...), the demand, the placement (p1_1, p2_1, p1_2,
// ...) and the item counts.
inline constexpr const char* occupancy_column_names[2 * occupied_bins_max] = {
    "o1_1", "o2_1", "o1_2", "o2_2", "o1_3", "o2_3"};
inline constexpr const char* demand_column_names[2] = {"d1", "d2"};
inline constexpr const char* placement_column_names[2 * bin_count_max] = {
    "p1_1", "p2_1", "p1_2", "p2_2", "p1_3", "p2_3", "p1_4", "p2_4"};
inline constexpr const char* placed_column_names[2] = {"placed1", "placed2"};

// A section's fields in a program's line, and the name of each.
constexpr int whole_section_fields(whole_section section, const variant_profile& profile) {
  switch (section) {
    case whole_section::occupancy:
      return 2 * profile.occupied_bins;
    case whole_section::placement:
      return 2 * profile.bin_count;
    case whole_section::demand:
    case whole_section::placed:
      return 2;
  }
  return 0;
}
constexpr const char* whole_column_name(whole_section section, int field) {
  switch (section) {
    case whole_section::occupancy:
      return occupancy_column_names[field];
    case whole_section::demand:
      return demand_column_names[field];
    case whole_section::placement:
      return placement_column_names[field];
    case whole_section::placed:
      return placed_column_names[field];
  }
  return "";
}

// Whether every whole-number column of the tail depends on the placement
// alone: what keeping a tail keyed on its placement takes.
constexpr bool whole_tail_of_placement_only() {
  for (const whole_column_section& c : whole_column_list) {
    if (c.in_tail && !c.of_placement_only) return false;
  }
  return true;
}

// Whether a layout's tail up to the flag, every whole number and every
// metric, depends on the placement alone: then a tail is the same for
// every demand that offers both classes, and the grouped passes form it
// once per placement chosen.
constexpr bool tail_of_placement_only(result_layout_kind layout) {
  for (const metric_column& m : layout_metric_columns(layout)) {
    if (!m.of_placement_only) return false;
  }
  return whole_tail_of_placement_only();
}

// The bounds of a line hold every layout, with the other's scores.
static_assert(std::size(all_score_columns) + std::size(position_sum_columns) <= line_metrics_max);

}  // namespace fairpack
