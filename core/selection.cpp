// The two selection passes and the result line.
#include "selection.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "command_line.h"
#include "profile.h"
#include "stop.h"
#include "text.h"
#include "trace.h"

namespace fairpack {

void reset_selection(selection_state& state) {
  state.best.totalfairness = best_totalfairness_reset;
  state.best.meanpos = best_meanpos_reset;
  state.alternative_found = 0;
  state.best_taken = false;
}

namespace {

// Step 1 of the best pass: a higher totalfairness. Step 2, when step 1 did
// not copy (after a copy it compares the line with itself): an equal
// totalfairness and a lower meanpos. A NaN on either side fails both.
best_copy best_rule(float tf, float mp, float best_tf, float best_mp) {
  if (tf > best_tf) return best_copy::new_best;
  if (tf == best_tf && mp < best_mp) return best_copy::tie;
  return best_copy::none;
}

bool beats_best(float tf, float mp, float best_tf, float best_mp) {
  return best_rule(tf, mp, best_tf, best_mp) != best_copy::none;
}

// The tolerance test, then the position test, against the best line. The
// difference is rounded in single precision; the margin is subtracted after
// widening, where it is not lost.
bool accepted_as_alternative(float tf, float mp, float best_tf, float best_mp, float epsilon) {
  const float lowest = best_tf - epsilon;
  const double threshold = static_cast<double>(lowest) - tolerance_margin;
  if (!(static_cast<double>(tf) > threshold)) return false;
  return mp < best_mp;
}

}  // namespace

best_copy offer_best(selection_state& state, const placement& p, const metric_record& rec) {
  const best_copy copied =
      best_rule(rec.totalfairness, rec.meanpos, state.best.totalfairness, state.best.meanpos);
  if (copied == best_copy::none) return copied;
  state.best = rec;
  state.best_placement = p;
  state.best_taken = true;
  return copied;
}

bool offer_alternative(selection_state& state, const placement& p, const metric_record& rec,
                       float epsilon) {
  if (!accepted_as_alternative(rec.totalfairness, rec.meanpos, state.best.totalfairness,
                               state.best.meanpos, epsilon)) {
    return false;
  }
  state.alternative_found = 1;
  state.alternative = rec;
  state.alternative_placement = p;
  return true;
}

char* put_occupancy_prefix(char* out, const scenario& s, const variant_profile& profile) {
  for (int j = 0; j < profile.occupied_bins; ++j) {
    out = put_int(out, s.o1[j]);
    *out++ = ',';
    out = put_int(out, s.o2[j]);
    *out++ = ',';
  }
  return out;
}

char* put_demand_prefix(char* out, const scenario& s) {
  out = put_int(out, s.d1);
  *out++ = ',';
  out = put_int(out, s.d2);
  *out++ = ',';
  return out;
}

namespace {

char* put_metric(char* out, float v) {
  out = put_fixed6(out, v);
  *out++ = ',';
  return out;
}

char* put_tail(char* out, const placement& p, const metric_record& rec, int flag, int r,
               const variant_profile& profile) {
  int placed1 = 0;
  int units2 = 0;
  for (int b = 0; b < profile.bin_count; ++b) {
    out = put_int(out, p.p1[b]);
    *out++ = ',';
    out = put_int(out, p.p2[b]);
    *out++ = ',';
    placed1 += p.p1[b];
    units2 += p.p2[b];
  }
  out = put_int(out, placed1);
  *out++ = ',';
  out = put_int(out, units2 / r);
  *out++ = ',';
  switch (profile.result_layout) {
    case result_layout_kind::four_bin:
      out = put_metric(out, rec.pos1);
      out = put_metric(out, rec.pos2);
      out = put_metric(out, rec.postotal);
      break;
    case result_layout_kind::two_bin:
      out = put_metric(out, rec.meanpos);
      out = put_metric(out, rec.fb);
      out = put_metric(out, rec.fw);
      out = put_metric(out, rec.totalfairness);
      out = put_metric(out, rec.acc1);
      out = put_metric(out, rec.acc2);
      out = put_metric(out, rec.wt1);
      out = put_metric(out, rec.wt2);
      break;
  }
  *out++ = flag == 1 ? '1' : '0';
  *out++ = '\n';
  return out;
}

}  // namespace

char* select_and_put_tail(char* out, const scenario& s, const run_params& params,
                          const variant_profile& profile, const std::vector<placement>& candidates,
                          std::vector<metric_record>& records, trace_sink* trace, int& choices) {
  // Every admitted scenario has at least the all-zero placement.
  assert(!candidates.empty());
  const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
  const int k = profile.bin_count;
  selection_state state;
  reset_selection(state);
  records.resize(candidates.size());

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const placement& p = candidates[i];
    ++choices;
    if (trace != nullptr) trace_echo(*trace, p, k, false);
    const metric_record rec = score_placement(in, p, trace);
    records[i] = rec;
    if (trace != nullptr) trace_echo(*trace, p, k, true);
    const best_copy copied = offer_best(state, p, rec);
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
    const bool accepted = offer_alternative(state, p, rec, params.epsilon);
    if (accepted && trace != nullptr) {
      trace_alternative(*trace, state.alternative_placement, k);
    }
  }

  if (state.alternative_found == 1) {
    return put_tail(out, state.alternative_placement, state.alternative, 1, params.r, profile);
  }
  if (state.best_taken)
    return put_tail(out, state.best_placement, state.best, 0, params.r, profile);
  // Neither pass took a line (an omega outside 0..1, or a NaN): the tail
  // describes the scenario's first candidate with its own metrics, so that
  // every result line depends on its own scenario only.
  return put_tail(out, candidates.front(), records.front(), 0, params.r, profile);
}

namespace {

// All candidates of a scenario have the same total, so units2 follows from
// placed1 and the hash leaves it out.
std::size_t group_hash(const placement_sums& k) {
  const std::uint32_t h = static_cast<std::uint32_t>(k.placed1) * 0x9E3779B1u ^
                          static_cast<std::uint32_t>(k.weighted1) * 0x85EBCA77u ^
                          static_cast<std::uint32_t>(k.weighted2) * 0xC2B2AE3Du;
  return static_cast<std::size_t>(h ^ (h >> 15));
}

bool same_sums(const placement_sums& a, const placement_sums& b) {
  return a.placed1 == b.placed1 && a.weighted1 == b.weighted1 && a.weighted2 == b.weighted2 &&
         a.units2 == b.units2;
}

// Rebuilds the index for the present groups, at least four slots per group.
void grow_index(candidate_groups& g) {
  std::size_t size = g.index.empty() ? 256 : g.index.size() * 2;
  while (size < 4 * g.groups.size() + 4) size *= 2;
  g.index.assign(size, -1);
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    std::size_t at = group_hash(g.groups[i].sums) & (size - 1);
    while (g.index[at] >= 0) at = (at + 1) & (size - 1);
    g.index[at] = static_cast<int>(i);
  }
}

void add_to_group(candidate_groups& g, const placement& p, const placement_sums& sums, int r,
                  bool nan_guard) {
  if (4 * g.groups.size() + 4 > g.index.size()) grow_index(g);
  const std::size_t mask = g.index.size() - 1;
  std::size_t at = group_hash(sums) & mask;
  const int position = g.candidates++;
  for (;; at = (at + 1) & mask) {
    const int i = g.index[at];
    if (i < 0) break;
    candidate_group& c = g.groups[static_cast<std::size_t>(i)];
    if (same_sums(c.sums, sums)) {
      c.last = p;
      c.last_index = position;
      return;
    }
  }
  g.index[at] = static_cast<int>(g.groups.size());
  g.groups.push_back({sums, score_positions(sums, true, true, r, nan_guard), p, p, position});
}

}  // namespace

bool group_candidates(const scenario& s, int m, int r, const variant_profile& profile,
                      candidate_groups& out) {
  out.groups.clear();
  out.candidates = 0;
  std::fill(out.index.begin(), out.index.end(), -1);
  visit_candidates(s, m, r, profile, [&](const placement& p, const placement_sums& sums) {
    add_to_group(out, p, sums, r, profile.nan_guard);
  });
  return !stop_requested();
}

char* select_groups_and_put_tail(char* out, const scenario& s, const run_params& params,
                                 const variant_profile& profile, const candidate_groups& groups,
                                 group_selection_scratch& scratch, int& choices) {
  assert(!groups.groups.empty());
  const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
  const bool both_offered = s.d1 != 0 && s.d2 != 0;
  // The passes compare only totalfairness and meanpos; the chosen group's
  // whole record is formed again at the end, by the same operations.
  auto record_of = [&](const candidate_group& g) {
    return both_offered ? score_combined(score_blocking(g.sums, s.d1, s.d2, params.r), g.positions,
                                         params.omega)
                        : score_placement(in, g.first);
  };
  const std::size_t n = groups.groups.size();
  // Grown, never shrunk: every entry read below is written first.
  if (scratch.totalfairness.size() < n) {
    scratch.totalfairness.resize(n);
    scratch.meanpos.resize(n);
  }
  ++scratch.generation;
  float best_tf = best_totalfairness_reset;
  float best_mp = best_meanpos_reset;
  int best = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const candidate_group& g = groups.groups[i];
    float& tf = scratch.totalfairness[i];
    float& mp = scratch.meanpos[i];
    if (both_offered) {
      // All candidates of a scenario have the same total, so the blocking
      // half depends on placed1 alone: it is formed once per value.
      const std::size_t k = static_cast<std::size_t>(g.sums.placed1) % scratch.fb_slots;
      if (scratch.fb_known[k] != scratch.generation || scratch.fb_placed1[k] != g.sums.placed1) {
        scratch.fb_of[k] = score_blocking(g.sums, s.d1, s.d2, params.r).fb;
        scratch.fb_placed1[k] = g.sums.placed1;
        scratch.fb_known[k] = scratch.generation;
      }
      tf = combined_totalfairness(g.positions.fw, scratch.fb_of[k], params.omega);
      mp = g.positions.meanpos;
    } else {
      const metric_record rec = score_placement(in, g.first);
      tf = rec.totalfairness;
      mp = rec.meanpos;
    }
    if (beats_best(tf, mp, best_tf, best_mp)) {
      best = static_cast<int>(i);
      best_tf = tf;
      best_mp = mp;
    }
  }
  int alternative = -1;
  int alternative_position = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const candidate_group& g = groups.groups[i];
    if (g.last_index > alternative_position &&
        accepted_as_alternative(scratch.totalfairness[i], scratch.meanpos[i], best_tf, best_mp,
                                params.epsilon)) {
      alternative = static_cast<int>(i);
      alternative_position = g.last_index;
    }
  }
  choices += 2 * groups.candidates;
  if (alternative >= 0) {
    const candidate_group& g = groups.groups[static_cast<std::size_t>(alternative)];
    return put_tail(out, g.last, record_of(g), 1, params.r, profile);
  }
  // The best pass copies the first line of a group; with no line taken the
  // tail describes the first candidate.
  const candidate_group& g = groups.groups[static_cast<std::size_t>(best >= 0 ? best : 0)];
  return put_tail(out, g.first, record_of(g), 0, params.r, profile);
}

}  // namespace fairpack
