// The fast integer and "%f" formatting against printf itself.
#include "text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace fairpack {
namespace {

std::string fast_fixed(float v) {
  char out[fixed6_text_max + 1];
  return std::string(out, put_fixed6(out, v));
}

std::string printf_fixed(float v) {
  char out[128];
  const int n = std::snprintf(out, sizeof out, "%f", static_cast<double>(v));
  return std::string(out, static_cast<std::size_t>(n));
}

TEST(text, integers_match_printf) {
  for (int v : {0, 1, -1, 9, 10, 99, 100, 12345, -98765, 2396745, INT_MAX, INT_MIN, INT_MIN + 1}) {
    char out[int_text_max + 1];
    char expected[32];
    std::snprintf(expected, sizeof expected, "%i", v);
    EXPECT_EQ(std::string(out, put_int(out, v)), expected);
  }
}

TEST(text, fixed6_matches_printf_for_every_value_class) {
  volatile float zero = 0.0f;
  const float computed_nan = zero / zero;  // the hardware's NaN, sign bit set
  const float specials[] = {0.0f,
                            -0.0f,
                            1.0f,
                            0.5f,
                            10000.0f,
                            computed_nan,
                            -computed_nan,
                            1.0f / zero,
                            -1.0f / zero,
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(),
                            0.0000005f,
                            0.0000015f,
                            0.0000025f,
                            2.5e-7f,
                            static_cast<float>(25.0 / 26.0),
                            static_cast<float>(1.0 / 3.0),
                            16777216.0f,
                            1e20f};
  for (float v : specials) EXPECT_EQ(fast_fixed(v), printf_fixed(v)) << v;

  // Random bit patterns cover every exponent; values near half a millionth
  // probe the rounding of the sixth decimal.
  std::mt19937 random(20261218u);
  for (int i = 0; i < 200000; ++i) {
    const auto pattern = static_cast<std::uint32_t>(random());
    float v;
    std::memcpy(&v, &pattern, sizeof v);
    ASSERT_EQ(fast_fixed(v), printf_fixed(v)) << std::hex << pattern;
    const float near = static_cast<float>(random() % 2000000) * 5e-7f;
    ASSERT_EQ(fast_fixed(near), printf_fixed(near)) << near;
    // The magnitudes of the metrics, of either sign, and values just below
    // 2^31.
    const float metric = (static_cast<float>(random()) / 4294967296.0f - 0.5f) * 20.0f;
    ASSERT_EQ(fast_fixed(metric), printf_fixed(metric)) << metric;
    const float large = 2147483648.0f - static_cast<float>(random() % 65536) * 128.0f;
    ASSERT_EQ(fast_fixed(large), printf_fixed(large)) << large;
  }
  // Exact ties between two millionths (k / 2^j with j of 7 and more) round
  // to the even one.
  for (int j = 7; j <= 40; ++j) {
    for (int k = -300; k <= 300; ++k) {
      const float tie = std::ldexp(static_cast<float>(k), -j);
      ASSERT_EQ(fast_fixed(tie), printf_fixed(tie)) << k << " / 2^" << j;
    }
  }
}

}  // namespace
}  // namespace fairpack
