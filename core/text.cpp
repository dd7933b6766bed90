// Integer and fixed-point formatting without printf's per-call parsing.
#include "text.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

char* put_fixed6(char* out, float v) {
  // to_chars with a precision behaves as printf does with it in the C
  // locale, and spells the non-finite values as glibc's printf does; the
  // NaN's sign is written as printf writes it, from its sign bit.
  if (std::isnan(v)) {
    const char* text = std::signbit(v) ? "-nan" : "nan";
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
  }
  // Whole numbers, the common case of the metrics, are written directly;
  // the sign of a negative zero is kept, as printf keeps it.
  if (v >= -16777216.0f && v <= 16777216.0f && v == static_cast<float>(static_cast<int>(v))) {
    if (std::signbit(v)) *out++ = '-';
    const int whole = static_cast<int>(v);
    out = put_int(out, whole < 0 ? -whole : whole);
    std::memcpy(out, ".000000", 7);
    return out + 7;
  }
  const std::to_chars_result result = std::to_chars(
      out, out + fixed6_text_max, static_cast<double>(v), std::chars_format::fixed, 6);
  return result.ptr;
}

}  // namespace fairpack
