// The placement metrics, compared bit for bit with the worked examples.
#include "metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "support.h"

namespace fairpack::testing {
namespace {

// Marks an expected NaN in the table. same_float recognises it by isnan and does not compare its
// bits.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// Copies the representation with memcpy, since reading a float through an integer pointer is
// undefined behaviour. Comparing bits also tells 0.0 from -0.0, which == treats as equal.
std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Equal bit for bit; an expected NaN stands for the NaN of a 0/0 division,
// whose sign bit is set.
::testing::AssertionResult same_float(const char* expr, const char*, float actual, float expected) {
  // NaN needs its own branch: quiet_NaN() usually has a clear sign bit, so comparing bits would
  // reject the very NaN the division gives. The payload is left open.
  if (std::isnan(expected)) {
    if (std::isnan(actual) && std::signbit(actual)) return ::testing::AssertionSuccess();
  } else if (bits(actual) == bits(expected)) {
    return ::testing::AssertionSuccess();
  }
  // The hexadecimal form is printed because neighbouring floats can look alike in decimal.
  // std::hex stays in force for the second bit pattern and does not affect the floats.
  return ::testing::AssertionFailure()
         << expr << " is " << actual << " (0x" << std::hex << bits(actual) << "), expected "
         << expected << " (0x" << bits(expected) << ")";
}

// Both vectors must have the same length, since p1 sets the loop's range and p2 is indexed with
// it. Only that many bins are written.
placement make_placement(std::vector<int> p1, std::vector<int> p2) {
  placement p;
  for (std::size_t b = 0; b < p1.size(); ++b) {
    p.p1[b] = p1[b];
    p.p2[b] = p2[b];
  }
  return p;
}

// The length of p1 also sets the number of bins scored: {1, 1} is a case of two bins, {1, 1, 0, 0}
// one of four. p2 counts units, r of them to an item, so {2, 2} with r = 2 is two items.
struct metric_case {
  const char* name;
  int d1;
  int d2;
  int r;
  float omega;
  std::vector<int> p1;
  std::vector<int> p2;
  // With the guard, the average of an offered class that has nothing placed is expected as 0
  // instead of NaN. It does not reach meanpos, which stays NaN when nothing at all is placed.
  bool nan_guard;
  metric_record expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// metric_case. It shows the case's name in place of a dump of its bytes.
void PrintTo(const metric_case& c, std::ostream* os) { *os << c.name; }

class metric_table : public ::testing::TestWithParam<metric_case> {};

TEST_P(metric_table, gives_every_field_bit_for_bit) {
  const metric_case& c = GetParam();
  const score_inputs in{c.d1, c.d2, c.r, c.omega, static_cast<int>(c.p1.size()), c.nan_guard};
  // Traced for everything_placed: class 1 has one item in bin 1, so pos1 = 1. Class 2 has an item
  // in each of bins 1 and 2, so pos2 = 1 + 2 = 3 and wt2 = 3 / 2 = 1.5. The weights 1 and 1.5 give
  // fw = 2.5^2 / (2 * 3.25) = 25/26.
  const metric_record got = score_placement(in, make_placement(c.p1, c.p2));
  const metric_record& want = c.expected;
  EXPECT_PRED_FORMAT2(same_float, got.totalfairness, want.totalfairness);
  EXPECT_PRED_FORMAT2(same_float, got.meanpos, want.meanpos);
  EXPECT_PRED_FORMAT2(same_float, got.fb, want.fb);
  EXPECT_PRED_FORMAT2(same_float, got.fw, want.fw);
  EXPECT_PRED_FORMAT2(same_float, got.acc1, want.acc1);
  EXPECT_PRED_FORMAT2(same_float, got.acc2, want.acc2);
  EXPECT_PRED_FORMAT2(same_float, got.wt1, want.wt1);
  EXPECT_PRED_FORMAT2(same_float, got.wt2, want.wt2);
  EXPECT_PRED_FORMAT2(same_float, got.pos1, want.pos1);
  EXPECT_PRED_FORMAT2(same_float, got.pos2, want.pos2);
  EXPECT_PRED_FORMAT2(same_float, got.postotal, want.postotal);
}

// Nearest single-precision values of the exact fractions.
const float f25_26 = static_cast<float>(25.0 / 26.0);
// The meanpos of everything_placed: postotal 4 over 3 placed items.
const float f4_3 = static_cast<float>(4.0 / 3.0);
// The meanpos of both_partly_placed: postotal 5 over 3 placed items.
const float f5_3 = static_cast<float>(5.0 / 3.0);
// The cases that use this step it down to the next smaller float, which is what 1 - 2/3 gives in
// single precision. There 2 of 3 class-1 items are placed, and acc1 is the share left out.
const float f1_3 = static_cast<float>(1.0 / 3.0);
// totalfairness as its definition combines fw and fb.
float total(float omega, float fw, float fb) { return (1.0f - omega) * fw + omega * fb; }

// One case per line reads as a table.
// clang-format off
// Fields: totalfairness, meanpos, fb, fw, acc1, acc2, wt1, wt2, pos1, pos2, postotal.
INSTANTIATE_TEST_SUITE_P(
    examples, metric_table,
    ::testing::Values(
        metric_case{"everything_placed", 1, 2, 2, 0.5f, {1, 0, 0, 0}, {2, 2, 0, 0}, false,
                    {total(0.5f, f25_26, 1.0f), f4_3, 1.0f, f25_26, 1.0f, 1.0f, 1.0f, 1.5f,
                     1.0f, 3.0f, 4.0f}},
        metric_case{"both_partly_placed", 3, 2, 2, 0.5f, {1, 1, 0, 0}, {0, 2, 0, 0}, false,
                    {total(0.5f, 0.98f, f25_26), f5_3, f25_26, 0.98f,
                     std::nextafter(f1_3, 0.0f), 0.5f, 1.5f, 2.0f, 3.0f, 2.0f, 5.0f}},
        metric_case{"both_partly_placed_two_bins", 3, 2, 2, 0.5f, {1, 1}, {0, 2}, true,
                    {total(0.5f, 0.98f, f25_26), f5_3, f25_26, 0.98f,
                     std::nextafter(f1_3, 0.0f), 0.5f, 1.5f, 2.0f, 3.0f, 2.0f, 5.0f}},
        metric_case{"one_wholly_one_partly", 1, 2, 2, 0.5f, {1, 0, 0, 0}, {0, 2, 0, 0}, false,
                    {0.7f, 1.5f, 0.5f, 0.9f, 0.0f, 0.5f, 1.0f, 2.0f, 1.0f, 2.0f, 3.0f}},
        metric_case{"class1_not_placed", 1, 2, 2, 0.5f, {0, 0, 0, 0}, {2, 2, 0, 0}, false,
                    {0.5f, 1.5f, 0.0f, 1.0f, 0.0f, 1.0f, nan_value, 1.5f, 0.0f, 3.0f, 3.0f}},
        metric_case{"class1_not_placed_guarded", 1, 2, 2, 0.5f, {0, 0}, {2, 2}, true,
                    {0.5f, 1.5f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.5f, 0.0f, 3.0f, 3.0f}},
        metric_case{"only_class1_offered", 2, 0, 2, 0.5f, {1, 1, 0, 0}, {0, 0, 0, 0}, false,
                    {1.0f, 1.5f, 1.0f, 1.0f, 1.0f, 1.0f, 1.5f, 0.0f, 3.0f, 0.0f, 3.0f}},
        metric_case{"only_class2_offered", 0, 2, 2, 0.5f, {0, 0, 0, 0}, {2, 0, 2, 0}, false,
                    {1.0f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 2.0f, 0.0f, 4.0f, 4.0f}},
        metric_case{"nothing_offered", 0, 0, 2, 0.5f, {0, 0, 0, 0}, {0, 0, 0, 0}, false,
                    {1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        metric_case{"nothing_placed", 2, 1, 3, 0.25f, {0, 0, 0, 0}, {0, 0, 0, 0}, false,
                    {0.75f, nan_value, 0.0f, 1.0f, 0.0f, 0.0f, nan_value, nan_value, 0.0f, 0.0f,
                     0.0f}},
        metric_case{"nothing_placed_guarded", 2, 1, 3, 0.25f, {0, 0}, {0, 0}, true,
                    {0.75f, nan_value, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        metric_case{"omega_one_is_fb", 1, 2, 2, 1.0f, {1, 0, 0, 0}, {0, 2, 0, 0}, false,
                    {0.5f, 1.5f, 0.5f, 0.9f, 0.0f, 0.5f, 1.0f, 2.0f, 1.0f, 2.0f, 3.0f}},
        metric_case{"omega_zero_is_fw", 1, 2, 2, 0.0f, {1, 0, 0, 0}, {0, 2, 0, 0}, false,
                    {0.9f, 1.5f, 0.5f, 0.9f, 0.0f, 0.5f, 1.0f, 2.0f, 1.0f, 2.0f, 3.0f}},
        // A product r * d2 beyond 32 bits: 2^29 * 8 = 2^32 must not wrap to 0.
        metric_case{"large_r", 1, 8, 536870912, 0.5f, {1, 0}, {0, 0}, true,
                    {0.5f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f}}),
    [](const ::testing::TestParamInfo<metric_case>& param) { return param.param.name; });
// clang-format on

TEST(metrics, omega_outside_zero_to_one_is_used_unclamped) {
  // One of 3 and one of 2 items are placed, so fb = 0.98 and fw = 0.9. With omega = 2 the sum is
  // (1 - 2) * 0.9 + 2 * 0.98 = 1.06.
  const score_inputs in{3, 2, 2, 2.0f, 4, false};
  const metric_record rec = score_placement(in, make_placement({1, 0, 0, 0}, {0, 2, 0, 0}));
  // Both indices are at most 1, so an omega held within 0 to 1 could not give a total above 1.
  EXPECT_GT(rec.totalfairness, 1.0f);
  EXPECT_NEAR(rec.totalfairness, 1.06f, 0.005f);
}

// The index of two values is (a + b)^2 / (2 (a^2 + b^2)): equal values give 1, a single zero gives
// 1/2 whatever the other value is, and 1 and 2 give 9 / 10. Comparing bits leaves no room for a
// rounding error in the last place.
TEST(metrics, jain_index_of_equal_and_of_one_zero) {
  EXPECT_EQ(bits(jain_index(0.3f, 0.3f)), bits(1.0f));
  EXPECT_EQ(bits(jain_index(0.0f, 7.0f)), bits(0.5f));
  EXPECT_EQ(bits(jain_index(1.0f, 2.0f)), bits(0.9f));
}

}  // namespace
}  // namespace fairpack::testing
