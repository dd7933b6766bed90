// A sweep's settings: a run per (omega, epsilon, rule), omega outermost,
// then epsilon, then the rule. The command line, the summary and the
// module make a sweep's runs here.
#pragma once

#include <span>
#include <vector>

#include "params.h"

namespace fairpack {

// Every setting of the sweep, each the base with its values; a list left
// empty is the base's one value.
inline std::vector<run_params> sweep_settings(const run_params& base, std::span<const float> omegas,
                                              std::span<const float> epsilons,
                                              std::span<const alternative_rule> rules = {}) {
  const std::span<const float> one_omega(&base.omega, 1);
  const std::span<const float> one_epsilon(&base.epsilon, 1);
  const std::span<const alternative_rule> one_rule(&base.alternative, 1);
  std::vector<run_params> settings;
  for (const float omega : omegas.empty() ? one_omega : omegas) {
    for (const float epsilon : epsilons.empty() ? one_epsilon : epsilons) {
      for (const alternative_rule rule : rules.empty() ? one_rule : rules) {
        run_params one = base;
        one.omega = omega;
        one.epsilon = epsilon;
        one.alternative = rule;
        settings.push_back(one);
      }
    }
  }
  return settings;
}

}  // namespace fairpack
