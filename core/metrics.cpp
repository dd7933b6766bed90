// The placement metrics, step by step in single precision.
#include "metrics.h"

#include <cstdint>

#include "placements.h"
#include "trace.h"

namespace fairpack {

float jain_index(float x, float y) {
  const float s = x + y;
  const float s2 = x + y;
  const float n = s * s2;
  const float qx = x * x;
  const float qy = y * y;
  const float t = qy + qx;
  const float d = t + t;
  return n / d;
}

namespace {

// The untraced and the traced forms are one body; the untraced one carries
// no test per trace point.
template <bool traced>
metric_record score(const score_inputs& in, const placement& p, trace_sink* trace) {
  int placed1 = 0;
  int units2 = 0;
  int weighted1 = 0;
  int weighted2 = 0;
  for (int b = 0; b < in.bin_count; ++b) {
    placed1 += p.p1[b];
    units2 += p.p2[b];
    weighted1 += (b + 1) * p.p1[b];
    weighted2 += (b + 1) * p.p2[b];
  }
  const float r = static_cast<float>(in.r);
  metric_record rec;

  rec.acc1 = in.d1 == 0 ? 1.0f : static_cast<float>(placed1) / static_cast<float>(in.d1);
  // The product r * d2 is taken in 64 bits: in 32 bits it overflows for a
  // large r. It is converted once.
  rec.acc2 = in.d2 == 0 ? 1.0f
                        : static_cast<float>(units2) /
                              static_cast<float>(static_cast<std::int64_t>(in.r) * in.d2);

  if (in.d1 == 0 || in.d2 == 0) {
    rec.fb = 1.0f;
  } else if (rec.acc1 == 1.0f && rec.acc2 == 1.0f) {
    rec.fb = 1.0f;
  } else if (rec.acc1 == 0.0f || rec.acc2 == 0.0f) {
    rec.fb = 0.0f;
  } else {
    rec.acc1 = 1.0f - rec.acc1;
    rec.acc2 = 1.0f - rec.acc2;
    rec.fb = jain_index(rec.acc1, rec.acc2);
  }

  // The tests are on the demand, not on what was placed: a class offered
  // but not placed gets the 0/0 of the division.
  if (in.d1 == 0) {
    rec.wt1 = 0.0f;
    rec.pos1 = 0.0f;
  } else {
    rec.wt1 = static_cast<float>(weighted1) / static_cast<float>(placed1);
    rec.pos1 = static_cast<float>(weighted1);
  }
  if (in.d2 == 0) {
    rec.wt2 = 0.0f;
    rec.pos2 = 0.0f;
  } else {
    rec.wt2 = static_cast<float>(weighted2) / static_cast<float>(units2);
    rec.pos2 = static_cast<float>(weighted2) / r;
  }

  if (in.nan_guard) {
    if (rec.wt1 != rec.wt1) rec.wt1 = 0.0f;
    if (rec.wt2 != rec.wt2) rec.wt2 = 0.0f;
  }

  bool by_index = false;
  if (in.d1 == 0 || in.d2 == 0) {
    rec.fw = 1.0f;
  } else if (placed1 == 0 || units2 == 0) {
    rec.fw = 1.0f;
  } else {
    rec.fw = jain_index(rec.wt1, rec.wt2);
    by_index = true;
  }
  if constexpr (traced) {
    if (by_index) trace_index_marker(*trace);
    trace_weights(*trace, rec);
  }

  if (in.d1 == 0 && in.d2 == 0) {
    rec.meanpos = 0.0f;
    rec.postotal = 0.0f;
  } else {
    const float items2 = static_cast<float>(units2) / r;
    const float positions2 = static_cast<float>(weighted2) / r;
    rec.meanpos = (static_cast<float>(weighted1) + positions2) /
                  (items2 + static_cast<float>(placed1));
    const float positions2_again = static_cast<float>(weighted2) / r;
    rec.postotal = positions2_again + static_cast<float>(weighted1);
  }
  if constexpr (traced) trace_fairness(*trace, rec);

  const float keep = 1.0f - in.omega;
  const float part_w = keep * rec.fw;
  const float part_b = in.omega * rec.fb;
  rec.totalfairness = part_w + part_b;
  if constexpr (traced) trace_total(*trace, rec);
  return rec;
}

}  // namespace

metric_record score_placement(const score_inputs& in, const placement& p, trace_sink* trace) {
  if (trace != nullptr) return score<true>(in, p, trace);
  return score<false>(in, p, nullptr);
}

}  // namespace fairpack
