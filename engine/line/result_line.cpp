// The result line's fields, in the bytes of printf's "%i" and "%f".
#include "result_line.h"

#include <cassert>

#include "columns.h"
#include "metrics.h"
#include "params.h"
#include "placements.h"
#include "profile.h"
#include "scenarios.h"
#include "text.h"

namespace fairpack {

// Each put function returns the position just past what it wrote, so calls chain on out. With
// occupied_bins at 0 nothing is written and out comes back unchanged.
char* put_occupancy_prefix(char* out, const scenario& s, const variant_profile& profile) {
  for (int j = 0; j < profile.occupied_bins; ++j) {
    out = put_int(out, s.o1[j]);
    *out++ = ',';
    out = put_int(out, s.o2[j]);
    *out++ = ',';
  }
  return out;
}

// Kept apart from the occupancy pairs because the demand is shared by the states of a demand pair:
// its text can be stored once with the tail, while put_state_line forms only the occupancy part
// per state.
char* put_demand_prefix(char* out, const scenario& s) {
  out = put_int(out, s.d1);
  *out++ = ',';
  out = put_int(out, s.d2);
  *out++ = ',';
  return out;
}

namespace {

char* put_metric(char* out, float v) {
  out = put_fixed6(out, v);
  *out++ = ',';
  return out;
}

}  // namespace

// The tail up to the flag: the placement, the item counts and the layout's
// metrics, each followed by a comma.
static_assert(std::size(whole_column_list) == 4 &&
                  whole_column_list[2].section == whole_section::placement &&
                  whole_column_list[3].section == whole_section::placed &&
                  whole_column_list[2].in_tail && whole_column_list[3].in_tail,
              "the tail writes the placement, then the item counts: a whole-number column "
              "of the list is written here too");
char* put_tail_fields(char* out, const placement& p, const metric_record& rec, int r,
                      const variant_profile& profile) {
  int placed1 = 0;
  int units2 = 0;
  for (int b = 0; b < profile.bin_count; ++b) {
    out = put_int(out, p.p1[b]);
    *out++ = ',';
    out = put_int(out, p.p2[b]);
    *out++ = ',';
    placed1 += p.p1[b];
    units2 += p.p2[b];
  }
  out = put_int(out, placed1);
  *out++ = ',';
  // Class 2 is summed in units and printed in items. The division is exact for placements from
  // visit_candidates, whose p2 values are multiples of r: with r = 3 and p2 of 3 and 6, units2 is
  // 9 and the field reads 3.
  out = put_int(out, units2 / r);
  *out++ = ',';
  // Each layout's columns, a constant list: the loop is unrolled.
  switch (profile.result_layout) {
    case result_layout_kind::position_sums:
      // The list's order is the column order; m.value is a member pointer that picks the field of
      // rec.
      for (const metric_column& m : position_sum_columns) out = put_metric(out, rec.*m.value);
      break;
    case result_layout_kind::all_scores:
      for (const metric_column& m : all_score_columns) out = put_metric(out, rec.*m.value);
      break;
  }
  return out;
}

// The end of every result line: the flag and the line feed.
char* put_line_end(char* out, int flag) {
  *out++ = flag == 1 ? '1' : '0';
  *out++ = '\n';
  return out;
}

char* put_tradeoff_fields(char* out, const tradeoff_values& trade) {
  for (const tradeoff_column& c : tradeoff_column_list) {
    *out++ = ',';
    const float v = trade.*c.value;
    if (c.of_best) {
      if (trade.best_taken) out = put_fixed6(out, v);
    } else if (v == v) {
      // A NaN fails v == v, so only its comma is written and the field stays empty, which keeps
      // the number of columns constant.
      out = put_exact_float(out, v);
    }
  }
  return out;
}

char* put_tail(char* out, const placement& p, const metric_record& rec, int flag,
               const run_params& params, const variant_profile& profile,
               const tradeoff_values* trade) {
  out = put_tail_fields(out, p, rec, params.r, profile);
  // Without extras the flag ends the line. Otherwise the line feed must wait, and each later field
  // brings its own leading comma.
  if (!params.scores && !params.tradeoff) return put_line_end(out, flag);
  *out++ = flag == 1 ? '1' : '0';
  if (params.scores) {
    for (const metric_column& m : other_metric_columns(profile.result_layout)) {
      *out++ = ',';
      const float v = rec.*m.value;
      out = put_fixed6(out, m.nan_as_zero && v != v ? 0.0f : v);
    }
  }
  if (params.tradeoff) {
    // trade may be null only when params.tradeoff is off, since it is dereferenced below.
    assert(trade != nullptr && "a line of --tradeoff is formed where the choice was made");
    out = put_tradeoff_fields(out, *trade);
  }
  *out++ = '\n';
  return out;
}

char* put_state_line(char* out, const scenario& s, const variant_profile& profile,
                     const tail_text& tail) {
  // put_result_line copies 32 or 64 bytes for a short prefix, whatever its length, so the buffer
  // needs short_copy readable bytes past the longest prefix. For a 10-byte prefix it copies 32,
  // and the tail then overwrites from byte 10.
  char prefix[occupancy_prefix_bytes_max + short_copy];
  const auto length = static_cast<std::size_t>(put_occupancy_prefix(prefix, s, profile) - prefix);
  return put_result_line(out, prefix, length, tail);
}

}  // namespace fairpack
