// Choosing among a scenario's maximum-fill placements, and the result line
// that records the choice.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "grouping.h"
#include "metrics.h"
#include "placements.h"
#include "result_line.h"

namespace fairpack {

struct run_params;
struct scenario;
struct variant_profile;
struct trace_sink;

// Reset values of the best record at the start of every scenario.
constexpr float best_totalfairness_reset = 0.0f;
constexpr float best_meanpos_reset = 10000.0f;
// Margin below the tolerance threshold, subtracted in double precision.
constexpr double tolerance_margin = 1e-9;

struct selection_state {
  metric_record best;
  placement best_placement;
  metric_record alternative;
  placement alternative_placement;
  int alternative_found;
  bool best_taken;  // the best pass took a line in this scenario
};

void reset_selection(selection_state& state);

enum class best_copy { none, new_best, tie };

// The best pass: a higher totalfairness wins; an equal one wins with a
// strictly lower meanpos. Comparisons with a NaN are false.
best_copy offer_best(selection_state& state, const placement& p, const metric_record& rec);

// The alternative pass: within epsilon of the best totalfairness and with a
// strictly lower meanpos than the best line; the last such line wins.
bool offer_alternative(selection_state& state, const placement& p, const metric_record& rec,
                       float epsilon);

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
