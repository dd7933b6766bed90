// Numbering the fill vectors of a run's states, and listing the states.
#include "fill_index.h"

#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "params.h"
#include "placements.h"
#include "profile.h"
#include "result_line.h"
#include "stop.h"

namespace fairpack {

std::int64_t free_room(const scenario& s, int m, const variant_profile& profile) {
  std::int64_t room = 0;
  for (int b = 0; b < profile.bin_count; ++b) room += m - prior_content(s, profile, b);
  return room;
}

fill_vector fills_of(const scenario& s, const variant_profile& profile) {
  fill_vector f{};
  for (int b = 0; b < profile.bin_count; ++b) {
    f[static_cast<std::size_t>(b)] = prior_content(s, profile, b);
  }
  return f;
}

std::size_t hash_of(const fill_vector& f) {
  std::uint64_t h = 0;
  for (int v : f) h = (h + static_cast<std::uint32_t>(v)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 32);
}

namespace {

// Bytes of one listed state besides its prefix text: its end and fill number.
constexpr std::size_t listed_state_bytes = sizeof(std::uint32_t) + sizeof(int);

}  // namespace

bool shared_fills::prepare(const run_params& params, const variant_profile& profile,
                           const sharing_budgets& budgets) {
  allocation_point();
  line_room_ = line_bytes_of(params.scores, params.tradeoff);
  state_count_ = 0.0;
  numbered_ = true;
  const bool completed = visit_fill_classes(params, profile, [&](const scenario& s, double states) {
    state_count_ += states;
    if (!numbered_) return true;
    find_or_add(s, profile);
    if (vectors_.size() > budgets.fill_vectors) {
      // Too many to number: tails are evaluated as the states ask.
      numbered_ = false;
      vectors_ = {};
      representatives_ = {};
      index_ = {};
    }
    return true;
  });
  if (!completed) return false;
  if (!numbered_) return true;
  // The list first, then the unit tables, from one sum: the list costs a
  // few bytes a state, the tables far more, and a run without its list
  // still forms its lines in windows.
  if (!list_states(params, profile, budgets)) return false;
  if (construction_applies(params.m, params.r) && !build_unit_tables(params, profile, budgets)) {
    return false;
  }
  if (listed_) return true;
  return list_windows(params, profile, budgets);
}

// One walk over the states keeps the first of every window; a run whose
// windows would not fit the budget searches its states on one thread.
bool shared_fills::list_windows(const run_params& params, const variant_profile& profile,
                                const sharing_budgets& budgets) {
  if (profile.fixed_scenario || params.m < 0 || budgets.window_states == 0) return true;
  const double windows = std::ceil(state_count_ / static_cast<double>(budgets.window_states));
  if (windows * static_cast<double>(sizeof(scenario)) >
      static_cast<double>(budgets.window_list_bytes)) {
    return true;
  }
  window_states_ = budgets.window_states;
  window_starts_.reserve(static_cast<std::size_t>(windows));
  std::size_t seen = 0;
  const bool completed = visit_admitted_states(params, profile, [&](const scenario& s) {
    if (seen++ % window_states_ == 0) {
      window_starts_.push_back(s);
      if (stop_requested()) return false;
    }
    return true;
  });
  if (!completed) window_starts_ = {};
  return completed;
}

// Every total from 0 to a fill vector's free room gives its bins one fill;
// fill vectors and totals that give the same fill share its table.
bool shared_fills::build_unit_tables(const run_params& params, const variant_profile& profile,
                                     const sharing_budgets& budgets) {
  const int bins = profile.bin_count;
  std::size_t totals = 0;
  // A run's demands give no total below the least demand it walks: a part
  // of a run with large demands builds the tables of the fills it meets.
  const std::int64_t demand_min = plan_pairs(params, profile).demand_sum_min();
  free_room_.assign(vectors_.size(), 0);
  unit_base_.assign(vectors_.size(), 0);
  for (std::size_t id = 0; id < vectors_.size(); ++id) {
    free_room_[id] = free_room(representatives_[id], params.m, profile);
    unit_base_[id] = totals;
    totals += static_cast<std::size_t>(free_room_[id]) + 1;
  }
  struct use {
    fill_vector fill;
    std::size_t at;  // into unit_index_
  };
  const std::size_t taken = list_bytes();
  const std::size_t budget = std::min(
      budgets.unit_table_bytes, budgets.shared_bytes > taken ? budgets.shared_bytes - taken : 0);
  if (totals * (sizeof(use) + sizeof(int)) > budget) return true;
  std::vector<use> uses;
  uses.reserve(totals);
  for (std::size_t id = 0; id < vectors_.size(); ++id) {
    int room[bin_count_max] = {};
    for (int b = 0; b < bins; ++b) room[b] = params.m - vectors_[id][static_cast<std::size_t>(b)];
    for (std::int64_t total = std::min(demand_min, free_room_[id]); total <= free_room_[id];
         ++total) {
      use u{{}, unit_base_[id] + static_cast<std::size_t>(total)};
      fill_in_order(room, bins, static_cast<int>(total), u.fill.data());
      uses.push_back(u);
    }
  }
  std::sort(uses.begin(), uses.end(), [](const use& a, const use& b) { return a.fill < b.fill; });
  unit_index_.assign(totals, -1);
  unit_scratch scratch;
  std::size_t bytes = uses.capacity() * sizeof(use) + totals * sizeof(int);
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (i == 0 || uses[i].fill != uses[i - 1].fill) {
      if (stop_requested()) return false;
      unit_tables_.emplace_back();
      // A table is the run's, for its omega: its groups are ordered by their
      // position share, (1 - omega) fw, which the best pass reads first.
      build_unit_table(uses[i].fill.data(), bins, params.omega, profile.nan_guard, scratch,
                       unit_tables_.back());
      bytes += unit_table_bytes(unit_tables_.back());
      if (bytes > budget) {
        // Too many to keep: the groups are constructed per evaluation. What
        // the tables took goes back to the system, so that the group caches
        // that take their place do not add to it.
        unit_tables_ = {};
        unit_index_ = {};
        uses = {};
        malloc_trim(0);
        return true;
      }
    }
    unit_index_[uses[i].at] = static_cast<int>(unit_tables_.size()) - 1;
  }
  unit_bytes_ = totals * sizeof(int);
  for (const unit_table& t : unit_tables_) unit_bytes_ += unit_table_bytes(t);
  return true;
}

// The states are listed only when they are known to fit, so the search
// that lists them is short whatever m is.
bool shared_fills::list_states(const run_params& params, const variant_profile& profile,
                               const sharing_budgets& budgets) {
  constexpr std::size_t prefix_bytes_min = std::size_t{4} * occupied_bins_max;
  const double least_bytes = state_count_ * static_cast<double>(prefix_bytes_min);
  listed_ = false;
  const std::size_t budget = std::min(budgets.state_list_bytes, budgets.shared_bytes);
  if (least_bytes + short_copy > static_cast<double>(budget)) return true;
  bool fits = true;
  const bool completed = visit_admitted_states(params, profile, [&](const scenario& s) {
    char prefix[occupancy_prefix_bytes_max];
    const std::size_t length =
        static_cast<std::size_t>(put_occupancy_prefix(prefix, s, profile) - prefix);
    if (prefixes_.size() + length + short_copy + listed_state_bytes * (fill_ids_.size() + 1) >
        budget) {
      fits = false;
      return false;
    }
    prefixes_.insert(prefixes_.end(), prefix, prefix + length);
    prefix_end_.push_back(static_cast<std::uint32_t>(prefixes_.size()));
    fill_ids_.push_back(id_of(s, profile));
    return !stop_requested();
  });
  if (!completed && fits) return false;
  if (!fits) {
    prefixes_ = {};
    prefix_end_ = {};
    fill_ids_ = {};
    return true;
  }
  prefixes_.resize(prefixes_.size() + short_copy);  // room for fixed-size copies
  listed_ = true;
  return true;
}

std::size_t shared_fills::list_bytes() const {
  return prefixes_.capacity() + prefix_end_.capacity() * sizeof(std::uint32_t) +
         fill_ids_.capacity() * sizeof(int);
}

std::size_t shared_fills::slot_of(const fill_vector& f) const {
  return hash_of(f) & (index_.size() - 1);
}

void shared_fills::grow_index() {
  index_.assign(index_.empty() ? 64 : 2 * index_.size(), -1);
  for (std::size_t i = 0; i < vectors_.size(); ++i) {
    std::size_t at = slot_of(vectors_[i]);
    while (index_[at] >= 0) at = (at + 1) & (index_.size() - 1);
    index_[at] = static_cast<int>(i);
  }
}

int shared_fills::find_or_add(const scenario& s, const variant_profile& profile) {
  const fill_vector f = fills_of(s, profile);
  if (2 * vectors_.size() + 2 > index_.size()) grow_index();
  std::size_t at = slot_of(f);
  for (; index_[at] >= 0; at = (at + 1) & (index_.size() - 1)) {
    if (vectors_[static_cast<std::size_t>(index_[at])] == f) return index_[at];
  }
  index_[at] = static_cast<int>(vectors_.size());
  vectors_.push_back(f);
  representatives_.push_back(s);
  return index_[at];
}

int shared_fills::id_of(const scenario& s, const variant_profile& profile) const {
  assert(numbered_);
  const fill_vector f = fills_of(s, profile);
  for (std::size_t at = slot_of(f);; at = (at + 1) & (index_.size() - 1)) {
    if (vectors_[static_cast<std::size_t>(index_[at])] == f) return index_[at];
  }
}

}  // namespace fairpack
