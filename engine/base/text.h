// Decimal text of integers and metrics, written straight into a buffer.
// The bytes are those of printf's "%i" and "%f" conversions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "bounds.h"

namespace fairpack {

// Writes v as "%i" does; out needs int_text_max bytes. Returns the end.
char* put_int(char* out, int v);

// Writes v widened to double as "%f" does: fixed notation, six decimals,
// rounded exactly; "inf", "-inf", "nan" and "-nan" for the non-finite
// values. out needs fixed6_text_max bytes. Returns the end.
char* put_fixed6(char* out, float v);

// Writes v widened to double as "%.9g" does: nine significant digits,
// which read back (to double, then to single precision, as -e reads its
// value) give v itself, whatever v is; "inf" and "-inf" for the infinite
// values. Not for a NaN. out needs exact_float_text_max bytes.
char* put_exact_float(char* out, float v);

// Text from outside (a file name, a line read) as a message may show it on
// a terminal: a backslash, a line feed, a tab and every byte outside
// printable ASCII written as an escape (\\, \n, \t, \x1b), the rest as it
// is.
std::string escaped(std::string_view text);

// A whole decimal number (strtol over the whole text, with no white space
// around it): how -m, -r and the fields of --explain are read. One beyond
// 32 bits is out of range, and value holds the nearest 32-bit value.
enum class number_reading { whole, not_a_number, out_of_range };
number_reading read_number(const char* text, int& value);
// A whole decimal number that fits 32 bits.
bool read_whole_number(const char* text, int& value);

// An argument as a message shows it: bytes that are not printable ASCII
// written as escapes (\n, \x1b), so that a message cannot move the
// terminal's cursor or change its colours, and an argument longer than
// shown_bytes_max shortened, with its length.
constexpr std::size_t shown_bytes_max = 64;
std::string shown_argument(const std::string& text);

// A text whose placeholders ("{name}") are filled in: every occurrence of
// each key by its value.
struct text_value {
  const char* key;
  std::string value;
};
std::string filled_in(std::string text, std::span<const text_value> values);

}  // namespace fairpack
