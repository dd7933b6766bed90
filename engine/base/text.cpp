// Text: whole numbers and fixed-point metrics written without printf's
// per-call parsing, numbers read in full, arguments escaped for messages.
#include "text.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "params.h"

namespace fairpack {

char* put_int(char* out, int v) {
  // Unsigned magnitude, so that the most negative value has one too.
  unsigned magnitude = static_cast<unsigned>(v);
  if (v < 0) {
    *out++ = '-';
    magnitude = 0u - magnitude;
  }
  char digits[int_text_max];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0u);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_exact_float(char* out, float v) {
  // to_chars with a precision writes what printf writes with it.
  return std::to_chars(out, out + exact_float_text_max, v, std::chars_format::general, 9).ptr;
}

char* put_fixed6(char* out, float v) {
  // to_chars with a precision behaves as printf does with it in the C
  // locale, and spells the non-finite values as glibc's printf does; the
  // NaN's sign is written as printf writes it, from its sign bit.
  if (std::isnan(v)) {
    const char* text = std::signbit(v) ? "-nan" : "nan";
    const std::size_t length = std::strlen(text);
    // Text in a line, not a C string: no terminator.
    std::memcpy(out, text, length);  // NOLINT(bugprone-not-null-terminated-result)
    return out + length;
  }
  // Whole numbers, the common case of the metrics, are written directly;
  // the sign of a negative zero is kept, as printf keeps it.
  if (v >= -16777216.0f && v <= 16777216.0f && v == static_cast<float>(static_cast<int>(v))) {
    if (std::signbit(v)) *out++ = '-';
    const int whole = static_cast<int>(v);
    out = put_int(out, whole < 0 ? -whole : whole);
    std::memcpy(out, ".000000", 7);  // NOLINT(bugprone-not-null-terminated-result)
    return out + 7;
  }
  // Below 2^31 the value times a million is formed exactly from the bits, in
  // 64 bits, and rounded to the nearest integer, ties to even, as printf
  // rounds.
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>((bits >> 23) & 0xFFu);
  if (biased < 127 + 31) {
    const std::uint64_t mantissa = (bits & 0x7FFFFFu) | (biased != 0 ? 0x800000u : 0u);
    const int shift = 127 + 23 - (biased != 0 ? biased : 1);  // value = mantissa / 2^shift
    const std::uint64_t scaled = mantissa * 1000000u;
    std::uint64_t millionths = 0;
    if (shift <= 0) {
      millionths = scaled << -shift;
    } else if (shift < 64) {
      millionths = scaled >> shift;
      const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      if (rest > half || (rest == half && (millionths & 1u) != 0)) ++millionths;
    }  // else below half a millionth: 0
    if ((bits >> 31) != 0) *out++ = '-';
    const std::uint64_t whole = millionths / 1000000u;
    out = put_int(out, static_cast<int>(whole));
    *out++ = '.';
    std::uint32_t fraction = static_cast<std::uint32_t>(millionths % 1000000u);
    for (int i = 5; i >= 0; --i) {
      out[i] = static_cast<char>('0' + fraction % 10u);
      fraction /= 10u;
    }
    return out + 6;
  }
  const std::to_chars_result result = std::to_chars(
      out, out + fixed6_text_max, static_cast<double>(v), std::chars_format::fixed, 6);
  return result.ptr;
}

std::string escaped(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      shown += "\\\\";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte >= 0x7f) {
      constexpr const char* hex = "0123456789abcdef";
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

number_reading read_number(const char* text, int& value) {
  if (text[0] == '\0' || std::isspace(static_cast<unsigned char>(text[0])) != 0) {
    return number_reading::not_a_number;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') return number_reading::not_a_number;
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    value = v < 0 ? INT_MIN : INT_MAX;
    return number_reading::out_of_range;
  }
  value = static_cast<int>(v);
  return number_reading::whole;
}

bool read_whole_number(const char* text, int& value) {
  return read_number(text, value) == number_reading::whole;
}

std::string shown_argument(const std::string& text) {
  // Escaped, and cut after shown_bytes_max bytes of escapes.
  std::string shown;
  for (const char c : text) {
    if (shown.size() >= shown_bytes_max) {
      return shown + "... (" + std::to_string(text.size()) + " bytes)";
    }
    shown += escaped(std::string_view(&c, 1));
  }
  return shown;
}

std::string filled_in(std::string text, std::span<const text_value> values) {
  for (const auto& [key, value] : values) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, std::strlen(key), value);
      at += value.size();
    }
  }
  return text;
}

}  // namespace fairpack
