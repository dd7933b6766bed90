// The two selection passes and the result line.
#include "selection.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "columns.h"
#include "params.h"
#include "profile.h"
#include "result_line.h"
#include "stop.h"
#include "text.h"
#include "trace.h"

namespace fairpack {

best_copy offer_best(selection_state& state, const placement& p, const metric_record& rec) {
  const best_copy copied = state.rule.offer_best(rec.totalfairness, rec.meanpos);
  if (copied == best_copy::none) return copied;
  state.best = rec;
  state.best_placement = p;
  return copied;
}

bool offer_alternative(selection_state& state, const placement& p, const metric_record& rec,
                       std::int64_t order) {
  if (!state.rule.offer_alternative(rec.totalfairness, rec.meanpos, order)) return false;
  state.alternative = rec;
  state.alternative_placement = p;
  return true;
}

namespace {

// The tail of the line: the alternative when the alternative pass took one,
// else the best. When neither pass took a line (an omega outside 0..1, or
// a NaN) the tail describes the scenario's first candidate with its own
// metrics, so that every result line depends on its own scenario only.
char* put_chosen_tail(char* out, const selection_state& state, const placement& first,
                      const metric_record& first_record, const run_params& params,
                      const variant_profile& profile, selection_choice* choice) {
  const tradeoff_values trade = state.rule.tradeoff();
  if (choice != nullptr) choice->trade = trade;
  switch (state.rule.shown()) {
    case shown_choice::alternative:
      if (choice != nullptr) choice->shown = choice->alternative;
      return put_tail(out, state.alternative_placement, state.alternative, 1, params, profile,
                      &trade);
    case shown_choice::best:
      if (choice != nullptr) choice->shown = choice->best;
      return put_tail(out, state.best_placement, state.best, 0, params, profile, &trade);
    case shown_choice::first_candidate:
      break;
  }
  if (choice != nullptr) choice->shown = 0;
  return put_tail(out, first, first_record, 0, params, profile, &trade);
}

}  // namespace

char* select_and_put_tail(char* out, const scenario& s, const run_params& params,
                          const variant_profile& profile, const std::vector<placement>& candidates,
                          std::vector<metric_record>& records, trace_sink* trace,
                          std::int64_t& choices, selection_choice* choice) {
  // Every admitted scenario has at least the all-zero placement.
  assert(!candidates.empty());
  const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
  const int k = profile.bin_count;
  selection_state state(params.epsilon, params.alternative);
  records.resize(candidates.size());

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const placement& p = candidates[i];
    ++choices;
    if (trace != nullptr) trace_echo(*trace, p, k, false);
    const metric_record rec = score_placement(in, p, trace);
    records[i] = rec;
    if (trace != nullptr) trace_echo(*trace, p, k, true);
    const best_copy copied = offer_best(state, p, rec);
    if (copied != best_copy::none && choice != nullptr) {
      choice->best = static_cast<std::int64_t>(i);
    }
    if (trace == nullptr) continue;
    if (copied == best_copy::new_best) trace_new_best(*trace, state.best_placement, k);
    if (copied == best_copy::tie) trace_tie(*trace, state.best_placement, k);
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const placement& p = candidates[i];
    ++choices;
    if (trace != nullptr) trace_echo(*trace, p, k, false);
    // Scoring is a pure function: the second pass takes the first pass's
    // records, unless the trace must show the scoring again.
    const metric_record rec = trace != nullptr ? score_placement(in, p, trace) : records[i];
    const bool accepted = offer_alternative(state, p, rec, static_cast<std::int64_t>(i));
    if (accepted && choice != nullptr) choice->alternative = static_cast<std::int64_t>(i);
    if (accepted && trace != nullptr) {
      trace_alternative(*trace, state.alternative_placement, k);
    }
  }
  return put_chosen_tail(out, state, candidates.front(), records.front(), params, profile, choice);
}

char* select_searched_and_put_tail(char* out, const scenario& s, const run_params& params,
                                   const variant_profile& profile, selection_choice& choice) {
  const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
  selection_state state(params.epsilon, params.alternative);
  placement first{};
  metric_record first_record{};
  std::int64_t at = 0;
  // Scoring is a pure function: the second pass scores each candidate again
  // rather than keep its record.
  visit_candidates(s, params.m, params.r, profile, [&](const placement& p, const placement_sums&) {
    const metric_record rec = score_placement(in, p, nullptr);
    if (at == 0) {
      first = p;
      first_record = rec;
    }
    if (offer_best(state, p, rec) != best_copy::none) choice.best = at;
    ++at;
  });
  if (stop_requested()) return nullptr;
  at = 0;
  visit_candidates(s, params.m, params.r, profile, [&](const placement& p, const placement_sums&) {
    if (offer_alternative(state, p, score_placement(in, p, nullptr), at)) {
      choice.alternative = at;
    }
    ++at;
  });
  if (stop_requested()) return nullptr;
  return put_chosen_tail(out, state, first, first_record, params, profile, &choice);
}

namespace {

// Both passes over groups whose totalfairness is tf[i] and whose meanpos
// and last_order are in keys[i] (meanpos in mp[i] instead, when given).
struct pass_outcome {
  int best = -1;
  int alternative = -1;
  bool last_of_equals = true;  // the alternative is its group's last member
  tradeoff_values trade;
};

template <typename Key>
pass_outcome run_passes(const Key* keys, std::size_t n, const float* tf, const float* mp,
                        float epsilon, alternative_rule which) {
  pass_outcome o;
  auto meanpos = [&](std::size_t i) { return mp != nullptr ? mp[i] : keys[i].meanpos; };
  choice_rule rule(epsilon, which);
  o.last_of_equals = rule.takes_last_of_equals();
  // The groups are in walk order of their first members: the best pass
  // takes a group's first member, the alternative pass its last or (a rule
  // that takes the first of equals) its first, at that member's place.
  for (std::size_t i = 0; i < n; ++i) {
    if (rule.offer_best(tf[i], meanpos(i)) != best_copy::none) o.best = static_cast<int>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t order =
        rule.takes_last_of_equals() ? keys[i].last_order : static_cast<std::int64_t>(i);
    if (rule.offer_alternative(tf[i], meanpos(i), order)) {
      o.alternative = static_cast<int>(i);
    }
  }
  o.trade = rule.tradeoff();
  return o;
}

// The blocking fairness of placed1 items when all candidates place total
// units.
float blocking_at(const scenario& s, int r, int total, int placed1) {
  return score_blocking(placement_sums{placed1, total - placed1, 0, 0}, s.d1, s.d2, r).fb;
}

// The blocking fairness of each placed1 from p_lo to p_hi, at
// fb_of[placed1]. False when the table is too small.
bool blocking_by_placed1(group_selection_scratch& scratch, const scenario& s, int r, int total,
                         int p_lo, int p_hi) {
  if (total < 0 || static_cast<std::size_t>(total) >= scratch.fb_slots) return false;
  for (int p = p_lo; p <= p_hi; ++p) {
    scratch.fb_of[static_cast<std::size_t>(p)] = blocking_at(s, r, total, p);
  }
  return true;
}

void reserve_scratch(group_selection_scratch& scratch, std::size_t n) {
  // Grown, never shrunk: every entry read is written first.
  if (scratch.totalfairness.size() < n) {
    scratch.totalfairness.resize(n);
    scratch.meanpos.resize(n);
  }
}

}  // namespace

char* select_groups_and_put_tail(char* out, const scenario& s, const run_params& params,
                                 const variant_profile& profile, const candidate_groups& groups,
                                 group_selection_scratch& scratch) {
  assert(!groups.groups.empty());
  const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
  const bool both_offered = s.d1 != 0 && s.d2 != 0;
  const int total = groups.groups.front().sums.placed1 + groups.groups.front().sums.units2;
  // The passes compare only totalfairness and meanpos; the chosen group's
  // whole record is formed again at the end, by the same operations.
  auto record_of = [&](const candidate_group& g) {
    return both_offered ? score_combined(score_blocking(g.sums, s.d1, s.d2, params.r), g.positions,
                                         params.omega)
                        : score_placement(in, g.first);
  };
  const std::size_t n = groups.keys.size();
  reserve_scratch(scratch, n);
  float* tf = scratch.totalfairness.data();
  const group_key* keys = groups.keys.data();
  // With both classes offered the keys hold meanpos; else it is scored with
  // the rest of the record.
  const float* mp = nullptr;
  if (!both_offered) {
    for (std::size_t i = 0; i < n; ++i) {
      const metric_record rec = score_placement(in, groups.groups[i].first);
      tf[i] = rec.totalfairness;
      scratch.meanpos[i] = rec.meanpos;
    }
    mp = scratch.meanpos.data();
  } else if (blocking_by_placed1(scratch, s, params.r, total, groups.placed1_min,
                                 groups.placed1_max)) {
    // All candidates of a scenario have the same total, so the blocking
    // half depends on placed1 alone: it is formed once per value.
    const float* fb = scratch.fb_of.data();
    for (std::size_t i = 0; i < n; ++i) {
      tf[i] = combined_totalfairness(keys[i].fw, fb[keys[i].placed1], params.omega);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float fb = score_blocking(groups.groups[i].sums, s.d1, s.d2, params.r).fb;
      tf[i] = combined_totalfairness(keys[i].fw, fb, params.omega);
    }
  }
  const pass_outcome o = run_passes(keys, n, tf, mp, params.epsilon, params.alternative);
  // A tail of position sums holds the member and its position metrics
  // only, the same for every demand that offers both classes: it is formed
  // once per member chosen.
  // The trade-off depends on the demand: a tail of --tradeoff is not.
  static_assert(whole_tail_of_placement_only(),
                "a tail is kept keyed on its placement: a whole number of the tail that "
                "depends on the demand needs the demand in the key");
  const bool by_member = both_offered && !params.scores && !params.tradeoff &&
                         tail_of_placement_only(profile.result_layout);
  auto put_member = [&](std::size_t i, bool last, int flag) {
    const candidate_group& g = groups.groups[i];
    const placement& member = last ? g.last : g.first;
    if (!by_member) return put_tail(out, member, record_of(g), flag, params, profile, &o.trade);
    const std::size_t at = 2 * i + (last ? 1 : 0);
    if (groups.tail_start[at] != 0) {
      const std::size_t length = groups.tail_length[at];
      std::memcpy(out, groups.tail_text.data() + groups.tail_start[at] - 1, length);
      out += length;
    } else {
      // Formed up to the flag and kept while there is room.
      char* start = out;
      out = put_tail_fields(out, member, record_of(g), params.r, profile);
      const std::size_t length = static_cast<std::size_t>(out - start);
      if (!groups.read_at_once &&
          groups.tail_text.size() + length <= candidate_groups::remembered_tail_bytes) {
        groups.tail_start[at] = static_cast<std::uint32_t>(groups.tail_text.size() + 1);
        groups.tail_length[at] = static_cast<std::uint16_t>(length);
        groups.tail_text.insert(groups.tail_text.end(), start, out);
      }
    }
    return put_line_end(out, flag);
  };
  if (o.alternative >= 0) {
    return put_member(static_cast<std::size_t>(o.alternative), o.last_of_equals, 1);
  }
  // The best pass copies the first line of a group; with no line taken the
  // tail describes the first candidate.
  return put_member(static_cast<std::size_t>(o.best >= 0 ? o.best : 0), false, 0);
}

char* select_unit_groups_and_put_tail(char* out, const scenario& s, const run_params& params,
                                      const variant_profile& profile, const unit_table& table) {
  const unit_group* groups = table.groups.data();
  const auto [p_lo, p_hi] = allowed_placed1(table, s);
  const int* run_start = table.run_start.data();
  choice_rule rule(params.epsilon, params.alternative);
  auto put = [&](const unit_group& g, bool last, int flag, const metric_record* rec) {
    const placement member = unit_member(table, last ? g.last_order : g.first_order);
    const tradeoff_values trade = rule.tradeoff();
    if (rec != nullptr) return put_tail(out, member, *rec, flag, params, profile, &trade);
    const placement_sums sums = unit_sums(table, g);
    const metric_record whole = score_combined(
        score_blocking(sums, s.d1, s.d2, params.r),
        score_positions(sums, true, true, params.r, profile.nan_guard), params.omega);
    return put_tail(out, member, whole, flag, params, profile, &trade);
  };
  if (s.d1 == 0 || s.d2 == 0) {
    // Every unit placed is of the class offered: one split, one group.
    assert(run_start[p_hi + 1] - run_start[p_lo] == 1);
    const unit_group& only = groups[run_start[p_lo]];
    const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
    const metric_record rec = score_placement(in, unit_member(table, only.first_order));
    const bool alternative = rule.offer_best(rec.totalfairness, rec.meanpos) == best_copy::none &&
                             rule.offer_alternative(rec.totalfairness, rec.meanpos, 0);
    return put(only, alternative, alternative ? 1 : 0, &rec);
  }
  // Every group of a unit table shares one meanpos (table.meanpos: both
  // classes offered, every member fills the same bins by the same units),
  // so the best pass's tie step never replaces a best, and the best is the
  // first group in walk order of the highest totalfairness. The groups of
  // each placed1 are ordered by their position share, highest first (the
  // table is built for the run's omega): the highest totalfairness of a
  // placed1 leads its run, with the groups that tie with it.
  auto part_b = [&](int p) { return params.omega * blocking_at(s, params.r, table.total, p); };
  const unit_group* best = nullptr;
  float best_tf = 0.0f;
  for (int p = p_lo; p <= p_hi; ++p) {
    const float blocking = part_b(p);
    const unit_group* g = groups + run_start[p];
    const unit_group* end = groups + run_start[p + 1];
    const float top = g->share + blocking;
    if (top != top) continue;
    const unit_group* first = g;
    for (++g; g < end && g->share + blocking == top; ++g) {
      if (g->first_order < first->first_order) first = g;
    }
    if (best == nullptr || top > best_tf ||
        (top == best_tf && first->first_order < best->first_order)) {
      best = first;
      best_tf = top;
    }
  }
  // The one candidate the best pass would take, offered to it.
  if (best != nullptr && rule.offer_best(best_tf, table.meanpos) != best_copy::none) {
    // With a best taken, no group is cheaper than it: no alternative.
    assert(!rule.alternative_possible(table.meanpos));
    return put(*best, false, 0, nullptr);
  }
  // No line taken: the alternative pass over every group, at the place in
  // walk order of the member it would take; with none taken, the first
  // candidate.
  const unit_group* alternative = nullptr;
  const unit_group* first_candidate = nullptr;
  for (int p = p_lo; p <= p_hi; ++p) {
    const float blocking = part_b(p);
    for (int i = run_start[p]; i < run_start[p + 1]; ++i) {
      const unit_group& g = groups[i];
      if (first_candidate == nullptr || g.first_order < first_candidate->first_order) {
        first_candidate = &g;
      }
      const std::int64_t order = rule.takes_last_of_equals() ? g.last_order : g.first_order;
      if (rule.offer_alternative(g.share + blocking, table.meanpos, order)) {
        alternative = &g;
      }
    }
  }
  if (alternative != nullptr) {
    return put(*alternative, rule.takes_last_of_equals(), 1, nullptr);
  }
  return put(*first_candidate, false, 0, nullptr);
}

}  // namespace fairpack
