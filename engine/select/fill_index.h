// The fill vectors of a run's states, numbered, with one state of each and
// what every total placed gives their bins; and the run's states in walk
// order as prefix texts with their fill numbers. Prepared once, read by
// every thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounds.h"
#include "budgets.h"
#include "grouping.h"
#include "scenarios.h"

namespace fairpack {

struct run_params;
struct variant_profile;

using fill_vector = std::array<int, bin_count_max>;
fill_vector fills_of(const scenario& s, const variant_profile& profile);

// A hash of a fill vector, for the index and the caches of tails.
std::size_t hash_of(const fill_vector& f);

// Units the bins of a state can still take.
std::int64_t free_room(const scenario& s, int m, const variant_profile& profile);

// What every evaluation of a run shares, read-only once prepared: how many
// states there are, the numbered fill vectors with one state of each, and
// the states in walk order as prefix texts with their fill numbers, each
// while it fits its budget.
class shared_fills {
 public:
  // False when a stop was asked for before it was done.
  bool prepare(const run_params& params, const variant_profile& profile,
               const sharing_budgets& budgets);

  // Admitted occupancy states: lines per demand pair.
  double state_count() const { return state_count_; }
  // Every fill vector has a number (the budget held).
  bool numbered() const { return numbered_; }
  // The longest line of the run (line_bytes_of): what its blocks are cut by.
  std::size_t line_room() const { return line_room_; }
  std::size_t fill_count() const { return representatives_.size(); }
  const scenario& representative(std::size_t id) const { return representatives_[id]; }
  // The number of a state's fill vector; only when numbered().
  int id_of(const scenario& s, const variant_profile& profile) const;

  // What the list of states and the unit tables take.
  std::size_t bytes() const { return list_bytes() + unit_bytes_; }

  // With r = 1, the unit tables of every fill that a demand can give the
  // numbered fill vectors, when they fit their budget; the table of fill
  // vector id for demand (d1, d2).
  bool has_unit_tables() const { return !unit_tables_.empty(); }
  const unit_table& unit_table_of(int id, int d1, int d2) const {
    const std::size_t i = static_cast<std::size_t>(id);
    const std::int64_t demand = static_cast<std::int64_t>(d1) + d2;
    const std::int64_t total = demand < free_room_[i] ? demand : free_room_[i];
    const int table = unit_index_[unit_base_[i] + static_cast<std::size_t>(total)];
    return unit_tables_[static_cast<std::size_t>(table)];
  }

  // The states in walk order, when kept: state i's prefix is
  // prefixes[prefix_end[i - 1] .. prefix_end[i]) (from 0 for the first),
  // followed by room for a fixed-size copy.
  bool listed() const { return listed_; }
  const std::vector<char>& prefixes() const { return prefixes_; }
  const std::vector<std::uint32_t>& prefix_end() const { return prefix_end_; }
  const std::vector<int>& fill_ids() const { return fill_ids_; }

  // A run too large to list its states takes them in windows of
  // window_states() states, each from its first state, when those fit the
  // budget (and the fill vectors are numbered); the last window may be
  // shorter.
  bool windowed() const { return !window_starts_.empty(); }
  std::size_t window_states() const { return window_states_; }
  const std::vector<scenario>& window_starts() const { return window_starts_; }

 private:
  std::size_t line_room_ = line_bytes_max;
  int find_or_add(const scenario& s, const variant_profile& profile);
  std::size_t slot_of(const fill_vector& f) const;
  std::size_t list_bytes() const;
  void grow_index();
  bool list_states(const run_params& params, const variant_profile& profile,
                   const sharing_budgets& budgets);
  bool build_unit_tables(const run_params& params, const variant_profile& profile,
                         const sharing_budgets& budgets);
  bool list_windows(const run_params& params, const variant_profile& profile,
                    const sharing_budgets& budgets);

  double state_count_ = 0.0;
  bool numbered_ = true;
  std::vector<fill_vector> vectors_;
  std::vector<scenario> representatives_;
  std::vector<int> index_;
  std::vector<unit_table> unit_tables_;
  std::vector<std::int64_t> free_room_;  // of each numbered fill vector
  std::vector<std::size_t> unit_base_;   // per fill vector, into unit_index_
  std::vector<int> unit_index_;          // by total placed, from 0 to the free room
  std::size_t unit_bytes_ = 0;
  bool listed_ = false;
  std::vector<char> prefixes_;
  std::vector<std::uint32_t> prefix_end_;
  std::vector<int> fill_ids_;
  std::size_t window_states_ = 0;
  std::vector<scenario> window_starts_;
};

}  // namespace fairpack
