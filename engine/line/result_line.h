// The result line as text, its columns (columns.h) in order. A line is the
// scenario prefix (the occupancy pairs, then the demand) and the result
// tail (the placement, the item counts, the layout's metrics, the flag and
// the line feed), every field followed by a comma but the flag. Its longest
// form is line_bytes_max (bounds.h).
#pragma once

#include <cstddef>
#include <cstring>

#include "bounds.h"
#include "columns.h"

namespace fairpack {

struct scenario;
struct placement;
struct metric_record;
struct variant_profile;
struct run_params;

// The scenario prefix: the occupancy pairs, then the demand. The occupancy
// pairs take at most occupancy_prefix_bytes_max bytes.
char* put_occupancy_prefix(char* out, const scenario& s, const variant_profile& profile);
constexpr std::size_t occupancy_prefix_bytes_max =
    std::size_t{occupied_bins_max} * 2 * (int_text_max + 1);
char* put_demand_prefix(char* out, const scenario& s);

// The tail up to the flag: the placement, the item counts (class-2 items
// from their units) and the layout's metrics.
char* put_tail_fields(char* out, const placement& p, const metric_record& rec, int r,
                      const variant_profile& profile);
// The end of every result line: the flag (1 for the cheaper alternative)
// and the line feed.
char* put_line_end(char* out, int flag);
// The whole tail: with params.scores, the other layout's metrics after
// the flag; with params.tradeoff, then the fields of trade (which it
// needs).
char* put_tail(char* out, const placement& p, const metric_record& rec, int flag,
               const run_params& params, const variant_profile& profile,
               const tradeoff_values* trade);
// The fields of --tradeoff, each after a comma: the best's meanpos and
// totalfairness ("%f"; empty when the best pass took no candidate) and the
// least epsilon ("%.9g"; empty for none).
char* put_tradeoff_fields(char* out, const tradeoff_values& trade);

// A tail's text; past its end lie at least short_copy bytes that a
// fixed-size copy may read.
struct tail_text {
  const char* text;
  std::size_t length;
};

// Lines are assembled from pieces copied with a fixed size when short.
constexpr std::size_t short_copy = 64;

// Writes one result line, an occupancy prefix and the demand-and-tail text
// of its fill vector, to out; past the line's end out needs short_copy
// bytes of room, and the prefix must be followed by as many readable bytes.
// Returns the end of the line. Inline: it is the cost of every line.
inline char* put_result_line(char* out, const char* prefix, std::size_t prefix_length,
                             const tail_text& tail) {
  // Short pieces go in one fixed-size copy each; the buffers on both sides
  // have the room. Prefixes are mostly shorter still.
  if (prefix_length <= short_copy / 2) {
    std::memcpy(out, prefix, short_copy / 2);
  } else if (prefix_length <= short_copy) {
    std::memcpy(out, prefix, short_copy);
  } else {
    std::memcpy(out, prefix, prefix_length);
  }
  out += prefix_length;
  // A tail of one to two copy sizes (the wider layout's) takes one copy of
  // twice the size, which reads and writes less than short_copy past its
  // end.
  if (tail.length <= short_copy) {
    std::memcpy(out, tail.text, short_copy);
  } else if (tail.length <= 2 * short_copy) {
    std::memcpy(out, tail.text, 2 * short_copy);
  } else {
    std::memcpy(out, tail.text, tail.length);
  }
  return out + tail.length;
}

// The line of one state of a demand pair: its occupancy prefix and the
// demand-and-tail text of its fill vector, with put_result_line's room.
char* put_state_line(char* out, const scenario& s, const variant_profile& profile,
                     const tail_text& tail);

}  // namespace fairpack
