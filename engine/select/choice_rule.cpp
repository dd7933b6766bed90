// The least epsilon of the tolerance test.
#include "choice_rule.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace fairpack {

namespace {

// Single-precision values in their order as unsigned keys: -inf lowest,
// +inf highest, -0 just below +0; NaNs are never keyed.
std::uint32_t key_of(float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float value_of(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key;
  float v = 0.0f;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

float least_passing_epsilon(float best_totalfairness, float totalfairness) {
  const float b = best_totalfairness;
  const float t = totalfairness;
  auto passes = [b, t](float epsilon) { return within_tolerance(b, epsilon, t); };
  constexpr float infinity = std::numeric_limits<float>::infinity();
  // The test passes more as epsilon grows: b - epsilon, rounded, falls. At
  // +inf the threshold is -inf, below every number but -inf.
  if (std::isnan(t) || std::isnan(b) || !passes(infinity)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  // Near where b - epsilon rounds to t (the midpoint of t and the value
  // above it), then proven least by the test itself: it passes there and
  // not one value below.
  const double above = static_cast<double>(std::nextafter(t, infinity));
  const double midpoint = (static_cast<double>(t) + above) / 2;
  float guess = static_cast<float>(static_cast<double>(b) - midpoint);
  if (!std::isnan(guess)) {
    for (int step = 0; step < 4 && !passes(guess); ++step) guess = std::nextafter(guess, infinity);
    for (int step = 0; step < 4 && passes(guess); ++step) {
      const float below = std::nextafter(guess, -infinity);
      if (!passes(below)) return guess == 0.0f ? 0.0f : guess;
      guess = below;
    }
  }
  // Else halving the interval of keys from -inf (which never passes: b
  // + inf leaves a threshold of +inf) to +inf (which passes).
  std::uint32_t fails = key_of(-infinity);
  std::uint32_t passing = key_of(infinity);
  while (passing - fails > 1) {
    const std::uint32_t middle = fails + (passing - fails) / 2;
    (passes(value_of(middle)) ? passing : fails) = middle;
  }
  const float least = value_of(passing);
  // -0 and +0 are one value: shown as +0.
  return least == 0.0f ? 0.0f : least;
}

}  // namespace fairpack
