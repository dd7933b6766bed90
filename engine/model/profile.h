// The variant profile: every difference between the three programs, as one
// constant record per program. The engine reads its differences from here
// and from nowhere else.
#pragma once

#include <optional>
#include <string>

#include "scenarios.h"

namespace fairpack {

// Which occupancy pair is the prior content of which bin.
enum class bin_feed_rule {
  // Pair b is the prior content of bin b; the last bin starts empty.
  pair_per_bin,
  // The last pair is the prior content of bin 1, the other bins start
  // empty; the pairs before it take part only in admission and in the
  // scenario prefix.
  last_pair_first_bin,
};

// What a result tail holds after the placement and the item counts.
enum class result_layout_kind {
  position_sums,  // pos1, pos2, postotal (22 fields with four bins)
  all_scores,     // meanpos, fb, fw, totalfairness, acc1, acc2, wt1, wt2 (21 with two)
};

// How a run evaluates its scenarios. A scenario's result tail depends only on
// the prior fill of each bin and on the demand, so the explorers evaluate it
// once per distinct fill vector and demand pair and copy it to every
// scenario that shares them.
enum class tail_reuse {
  none,           // one evaluation per admitted scenario
  by_prior_fill,  // one evaluation per (d1, d2, prior fills)
};

struct variant_profile {
  const char* name;  // the program's name, for messages
  int bin_count;     // K
  const char* result_name_format;
  const char* candidate_name_format;
  int occupied_bins;
  std::optional<scenario> fixed_scenario;  // none: the full enumeration
  bin_feed_rule bin_feed;
  result_layout_kind result_layout;
  bool nan_guard;
  bool trace;
  // When on, the candidates of a scenario stay in memory and no candidate
  // file is written (a stale one of the name is removed when the run
  // starts, as a per-scenario work file would have been removed); when
  // off, each scenario's candidate file is written and left on disk for
  // inspection.
  bool remove_candidate_file;
  bool print_choices;
  tail_reuse reuse;
  // The table can be written as zstd frames (-z). The probe's files, a
  // trace and a candidate file to read as they are, stay plain.
  bool compressed_tables;
};

// Sharing tails evaluates a tail ahead of the scenarios that show it, which
// is sound only when an evaluation leaves nothing of its own: no trace and
// no candidate file. Each program's profile is checked at compile time.
constexpr bool tail_reuse_is_sound(const variant_profile& profile) {
  return profile.reuse == tail_reuse::none || (!profile.trace && profile.remove_candidate_file);
}

// How many fields a scenario has: its occupancy pairs and the demand.
constexpr int scenario_field_count(const variant_profile& profile) {
  return 2 * profile.occupied_bins + 2;
}

// The fields of a scenario as --explain, --decide and the module take them,
// "o1[1],o2[1],...,d1,d2".
std::string scenario_fields(const variant_profile& profile);

}  // namespace fairpack
