// Choosing among a scenario's maximum-fill placements, and the result line
// that records the choice.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "choice_rule.h"
#include "grouping.h"
#include "metrics.h"
#include "placements.h"
#include "result_line.h"

namespace fairpack {

struct run_params;
struct scenario;
struct variant_profile;
struct trace_sink;

// A pass's state over candidates kept as placements and records: the
// rule's verdict, and the best and alternative candidates it took.
struct selection_state {
  selection_state(float epsilon, alternative_rule which) : rule(epsilon, which) {}
  choice_rule rule;
  metric_record best{};
  placement best_placement{};
  metric_record alternative{};
  placement alternative_placement{};
};

// The best pass's step for one candidate, in walk order.
best_copy offer_best(selection_state& state, const placement& p, const metric_record& rec);

// The alternative pass's step for one candidate, at its place in walk
// order.
bool offer_alternative(selection_state& state, const placement& p, const metric_record& rec,
                       std::int64_t order);

// Runs both selection passes over the candidates, adds the lines read to
// choices, and writes the result tail with its line feed. records is a
// buffer for the candidates' metrics, reused from scenario to scenario. With
// a trace, each line is scored in each pass and every step is shown. out
// needs line_bytes_max bytes. A scenario can have billions of candidates:
// their counts and positions are 64-bit.
// When choice is given, it receives the candidates that the passes chose.
struct selection_choice {
  std::int64_t best = -1;         // the best pass's last taken candidate, -1 for none
  std::int64_t alternative = -1;  // the alternative pass's, -1 for none
  std::int64_t shown = 0;         // the candidate the result tail describes
  tradeoff_values trade;          // what the choice costs and gives up
};
char* select_and_put_tail(char* out, const scenario& s, const run_params& params,
                          const variant_profile& profile, const std::vector<placement>& candidates,
                          std::vector<metric_record>& records, trace_sink* trace,
                          std::int64_t& choices, selection_choice* choice = nullptr);

// The same passes, bytes and choice over the scenario's candidates as the
// search finds them, each pass searching again, so that no candidate is
// kept: for a scenario whatever its number of candidates. Null when a stop
// cut a search short.
char* select_searched_and_put_tail(char* out, const scenario& s, const run_params& params,
                                   const variant_profile& profile, selection_choice& choice);

// Working memory of the passes over groups, reused from scenario to
// scenario: totalfairness (and, when a class is not offered, meanpos) of
// each group, and the blocking fairness of each placed1 value of the
// present scenario, in a table of fixed size whatever m is.
struct group_selection_scratch {
  static constexpr std::size_t fb_slots = 1024;
  std::vector<float> totalfairness;
  std::vector<float> meanpos;
  std::array<float, fb_slots> fb_of{};
};

// Both selection passes over grouped candidates, with the outcome and bytes
// of select_and_put_tail over the same candidates without a trace.
char* select_groups_and_put_tail(char* out, const scenario& s, const run_params& params,
                                 const variant_profile& profile, const candidate_groups& groups,
                                 group_selection_scratch& scratch);

// The same over the groups of a unit table, those with a placed1 that the
// scenario's demand allows.
char* select_unit_groups_and_put_tail(char* out, const scenario& s, const run_params& params,
                                      const variant_profile& profile, const unit_table& table);

}  // namespace fairpack
