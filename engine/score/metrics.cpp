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

placement_sums sum_placement(const placement& p, int bin_count) {
  placement_sums sums{0, 0, 0, 0};
  for (int b = 0; b < bin_count; ++b) {
    sums.placed1 += p.p1[b];
    sums.units2 += p.p2[b];
    sums.weighted1 += (b + 1) * p.p1[b];
    sums.weighted2 += (b + 1) * p.p2[b];
  }
  return sums;
}

blocking_metrics score_blocking(const placement_sums& sums, int d1, int d2, int r) {
  blocking_metrics m;
  m.acc1 = d1 == 0 ? 1.0f : static_cast<float>(sums.placed1) / static_cast<float>(d1);
  // The product r * d2 is taken in 64 bits: in 32 bits it overflows for a
  // large r. It is converted once.
  m.acc2 = d2 == 0 ? 1.0f
                   : static_cast<float>(sums.units2) /
                         static_cast<float>(static_cast<std::int64_t>(r) * d2);
  // Two rules give 1, each in its own branch: a class not offered, both
  // wholly accepted.
  if (d1 == 0 || d2 == 0) {  // NOLINT(bugprone-branch-clone)
    m.fb = 1.0f;
  } else if (m.acc1 == 1.0f && m.acc2 == 1.0f) {
    m.fb = 1.0f;
  } else if (m.acc1 == 0.0f || m.acc2 == 0.0f) {
    m.fb = 0.0f;
  } else {
    // The record keeps the blocking fractions from here on.
    m.acc1 = 1.0f - m.acc1;
    m.acc2 = 1.0f - m.acc2;
    m.fb = jain_index(m.acc1, m.acc2);
  }
  return m;
}

position_metrics score_positions(const placement_sums& sums, bool class1_offered,
                                 bool class2_offered, int r, bool nan_guard) {
  const float rf = static_cast<float>(r);
  position_metrics m;
  // The tests are on the demand, not on what was placed: a class offered
  // but not placed gets the 0/0 of the division.
  if (!class1_offered) {
    m.wt1 = 0.0f;
    m.pos1 = 0.0f;
  } else {
    m.wt1 = static_cast<float>(sums.weighted1) / static_cast<float>(sums.placed1);
    m.pos1 = static_cast<float>(sums.weighted1);
  }
  if (!class2_offered) {
    m.wt2 = 0.0f;
    m.pos2 = 0.0f;
  } else {
    m.wt2 = static_cast<float>(sums.weighted2) / static_cast<float>(sums.units2);
    m.pos2 = static_cast<float>(sums.weighted2) / rf;
  }
  if (nan_guard) {
    if (m.wt1 != m.wt1) m.wt1 = 0.0f;
    if (m.wt2 != m.wt2) m.wt2 = 0.0f;
  }
  m.fw_by_index = false;
  // The same for fw: a class not offered, a class with nothing placed.
  if (!class1_offered || !class2_offered) {  // NOLINT(bugprone-branch-clone)
    m.fw = 1.0f;
  } else if (sums.placed1 == 0 || sums.units2 == 0) {
    m.fw = 1.0f;
  } else {
    m.fw = jain_index(m.wt1, m.wt2);
    m.fw_by_index = true;
  }
  if (!class1_offered && !class2_offered) {
    m.meanpos = 0.0f;
    m.postotal = 0.0f;
  } else {
    // From the integer sums, each division by r rounded on its own.
    const float items2 = static_cast<float>(sums.units2) / rf;
    const float positions2 = static_cast<float>(sums.weighted2) / rf;
    m.meanpos = (static_cast<float>(sums.weighted1) + positions2) /
                (items2 + static_cast<float>(sums.placed1));
    const float positions2_again = static_cast<float>(sums.weighted2) / rf;
    m.postotal = positions2_again + static_cast<float>(sums.weighted1);
  }
  return m;
}

metric_record score_combined(const blocking_metrics& b, const position_metrics& w, float omega) {
  metric_record rec;
  rec.acc1 = b.acc1;
  rec.acc2 = b.acc2;
  rec.fb = b.fb;
  rec.wt1 = w.wt1;
  rec.wt2 = w.wt2;
  rec.pos1 = w.pos1;
  rec.pos2 = w.pos2;
  rec.fw = w.fw;
  rec.meanpos = w.meanpos;
  rec.postotal = w.postotal;
  rec.totalfairness = combined_totalfairness(rec.fw, rec.fb, omega);
  return rec;
}

metric_record score_placement(const score_inputs& in, const placement& p, trace_sink* trace) {
  const placement_sums sums = sum_placement(p, in.bin_count);
  const blocking_metrics b = score_blocking(sums, in.d1, in.d2, in.r);
  const position_metrics w = score_positions(sums, in.d1 != 0, in.d2 != 0, in.r, in.nan_guard);
  const metric_record rec = score_combined(b, w, in.omega);
  // The trace shows the values in the order of the steps that produce them.
  if (trace != nullptr) {
    if (w.fw_by_index) trace_index_marker(*trace);
    trace_weights(*trace, rec);
    trace_fairness(*trace, rec);
    trace_total(*trace, rec);
  }
  return rec;
}

}  // namespace fairpack
