// Fairness of one placement: blocking fairness fb and position fairness fw,
// each Jain's fairness index of the two classes (R. Jain, D.-M. Chiu and
// W. Hawe, "A Quantitative Measure of Fairness and Discrimination for
// Resource Allocation in Shared Computer Systems", 1984), their weighted sum
// totalfairness, and the mean bin position of the placed items.
#pragma once

#include "placements.h"

namespace fairpack {

struct trace_sink;

// Every field is single precision, each operation rounded at once in the
// defining order, so that a record is reproducible bit for bit.
struct metric_record {
  float totalfairness;
  float meanpos;
  float fb;
  float fw;
  float acc1;  // acceptance of class 1, or its blocking where fb is the index
  float acc2;  // the same for class 2
  float wt1;   // mean bin number of the placed class-1 items
  float wt2;   // mean bin number of the placed class-2 items
  float pos1;  // sum of the bin numbers of the placed class-1 items
  float pos2;  // the same for class 2, each item counted once
  float postotal;
};

// Jain's index of two values, (x + y)^2 / (2 (x^2 + y^2)).
float jain_index(float x, float y);

// What score_placement reads besides the placement.
struct score_inputs {
  int d1;
  int d2;
  int r;
  float omega;
  int bin_count;
  bool nan_guard;  // a NaN mean bin number of a class becomes 0.0
};

// Scores one placement. With a trace sink the intermediate values are shown
// between the steps; without one nothing else happens.
metric_record score_placement(const score_inputs& in, const placement& p,
                              trace_sink* trace = nullptr);

placement_sums sum_placement(const placement& p, int bin_count);

// score_placement in its two halves. The blocking half reads the demand;
// the position half reads of the demand only whether each class is offered,
// so it can serve every scenario with both classes offered. Composed by
// score_combined, they give score_placement's record bit for bit.
struct blocking_metrics {
  float acc1;
  float acc2;
  float fb;
};
struct position_metrics {
  float wt1;
  float wt2;
  float pos1;
  float pos2;
  float fw;
  float meanpos;
  float postotal;
  bool fw_by_index;  // fw is Jain's index of wt1 and wt2
};
blocking_metrics score_blocking(const placement_sums& sums, int d1, int d2, int r);
position_metrics score_positions(const placement_sums& sums, bool class1_offered,
                                 bool class2_offered, int r, bool nan_guard);
metric_record score_combined(const blocking_metrics& b, const position_metrics& w, float omega);
// The totalfairness that score_combined forms from fw and fb: (1 - omega)
// times fw, plus omega times fb, each step rounded in single precision.
// Inline: the passes over groups form it for every group. The first
// product, the position share, does not depend on the demand.
inline float position_share(float fw, float omega) {
  const float keep = 1.0f - omega;
  return keep * fw;
}
inline float combined_totalfairness(float fw, float fb, float omega) {
  const float part_w = position_share(fw, omega);
  const float part_b = omega * fb;
  return part_w + part_b;
}

}  // namespace fairpack
