// The run parameters: what the command line gives every part of a run.
#pragma once

#include "alternative_rules.h"

namespace fairpack {

constexpr float omega_default = 0.5f;
constexpr float epsilon_default = 10000.0f;

// Filled once from the command line, read-only afterwards.
struct run_params {
  float omega = omega_default;      // weight of blocking fairness in totalfairness
  float epsilon = epsilon_default;  // how far below the best an alternative may lie
  int m = 0;                        // capacity of every bin, in units
  int r = 0;                        // units taken by one class-2 item
  int zstd_level = 0;               // the table as zstd frames of this level; 0: plain
  // The share of the walk this run walks: part `part` of `parts`
  // contiguous shares (from 1); 0 of 0: the whole walk.
  int part = 0;
  int parts = 0;
  // Where the table goes instead of the usual name in the current folder
  // ("-": standard output); null for the usual name.
  const char* output = nullptr;
  // Worker threads asked for; 0: one per CPU the run may use.
  int workers = 0;
  alternative_rule alternative = default_alternative_rule;
  // Every line carries, after its own fields, the scores of the other
  // layout that it lacks (--scores).
  bool scores = false;
  // Every line carries, after its flag (and the scores of --scores), the
  // fairest placement's meanpos and totalfairness and the least epsilon at
  // which the scenario takes a cheaper alternative (--tradeoff).
  bool tradeoff = false;
};

}  // namespace fairpack
