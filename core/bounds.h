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

// Widest decimal forms: a 32-bit integer, and a single-precision value
// written with six decimals (sign, 39 integer digits, point, six digits).
constexpr std::size_t int_text_max = 11;
constexpr std::size_t fixed6_text_max = 47;

// One result line: at most 16 integers and 8 metrics with their commas,
// the flag and the line feed.
constexpr std::size_t line_bytes_max = 16 * (int_text_max + 1) + 8 * (fixed6_text_max + 1) + 2;
static_assert(line_bytes_max < 1024);

}  // namespace fairpack
