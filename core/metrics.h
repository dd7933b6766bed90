// Fairness of one placement: blocking fairness fb and position fairness fw,
// each Jain's fairness index of the two classes (R. Jain, D.-M. Chiu and
// W. Hawe, "A Quantitative Measure of Fairness and Discrimination for
// Resource Allocation in Shared Computer Systems", 1984), their weighted sum
// totalfairness, and the mean bin position of the placed items.
#pragma once

namespace fairpack {

struct placement;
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

}  // namespace fairpack
