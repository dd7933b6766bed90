// Fixed bounds of the engine's state. Every array in the engine is sized by
// one of these, and the relations between them are checked here.
#pragma once

#include <cstddef>

namespace fairpack {

// Bins in a row and occupancy pairs in a scenario, over all programs.
constexpr int bin_count_max = 4;
constexpr int occupied_bins_max = 3;

// Largest bin capacity a run accepts: up to here 7m and every class-2 sum
// stay below 2^24, so the integer and single-precision arithmetic of a run
// are exact and no count overflows.
constexpr int capacity_max = 2396745;
static_assert(7LL * capacity_max < (1LL << 24));

// The file names are held in fixed buffers; the longest name the formats
// can produce is 145 characters.
constexpr std::size_t name_bytes_max = 256;
// Worker threads of a run at most.
constexpr int workers_max = 16;
// A path given for the table (--output), with its terminating zero.
constexpr std::size_t path_bytes_max = 4096;

// Widest decimal forms: a 32-bit integer, and a single-precision value
// written with six decimals (sign, 39 integer digits, point, six digits).
constexpr std::size_t int_text_max = 11;
constexpr std::size_t fixed6_text_max = 47;
// A single-precision value with nine significant digits ("%.9g"): sign,
// nine digits, point and an exponent of sign and two digits.
constexpr std::size_t exact_float_text_max = 16;

// One result line: at most line_ints_max integers and line_metrics_max
// metrics with their commas, the flag and the line feed. The four-bin line
// has 18 integers (8 of the scenario, 8 of the placement, 2 item counts)
// and 3 metrics, the two-bin line 12 and 8: the bound takes the most of
// each, whatever the layout. A line of --scores has the other layout's 8
// or 3 metrics too, 11 in all: line_bytes_max bounds every line, and
// what a run cuts its blocks and frames by is the bound of its own lines
// (line_bytes_of), so that a table without --scores is cut where it always
// was.
constexpr std::size_t line_ints_max = 2 * (occupied_bins_max + 1) + 2 * bin_count_max + 2;
constexpr std::size_t plain_line_metrics_max = 8;
constexpr std::size_t line_metrics_max = 11;
constexpr std::size_t plain_line_bytes_max =
    line_ints_max * (int_text_max + 1) + plain_line_metrics_max * (fixed6_text_max + 1) + 2;
// A line of --tradeoff has three fields more after them: two metrics and
// the least epsilon.
constexpr std::size_t tradeoff_bytes_max = 2 * (fixed6_text_max + 1) + exact_float_text_max + 1;
constexpr std::size_t scores_line_bytes_max =
    line_ints_max * (int_text_max + 1) + line_metrics_max * (fixed6_text_max + 1) + 2;
constexpr std::size_t line_bytes_max = scores_line_bytes_max + tradeoff_bytes_max;
static_assert(line_bytes_max < 1024);
constexpr std::size_t line_bytes_of(bool scores, bool tradeoff) {
  return (scores ? scores_line_bytes_max : plain_line_bytes_max) +
         (tradeoff ? tradeoff_bytes_max : 0);
}

}  // namespace fairpack
