// fairpack4probe: four bins, one fixed scenario, and a trace on standard
// output of how each of its placements is scored and selected.
// Its profile, which its entry point, the tests and the benchmark share.
#pragma once

#include "profile.h"

namespace fairpack {

// Bins 1 to 3 are full (fills 4, 4, 4); one class-1 and two class-2 items
// are offered.
inline constexpr scenario probe_scenario{.d1 = 1, .d2 = 2, .o1 = {2, 4, 2}, .o2 = {2, 0, 2}};

inline constexpr variant_profile fairpack4probe_profile{
    .name = "fairpack4probe",
    .bin_count = 4,
    .result_name_format = "testdump_k4_m%i_r%i_omega%f_epsilon%f",
    .candidate_name_format = "testtemp_k4_m%i_r%i_omega%f_epsilon%f",
    .occupied_bins = 3,
    .fixed_scenario = probe_scenario,
    .bin_feed = bin_feed_rule::pair_per_bin,
    .result_layout = result_layout_kind::position_sums,
    .nan_guard = false,
    .trace = true,
    .remove_candidate_file = false,
    .print_choices = true,
    .reuse = tail_reuse::none,
    .compressed_tables = false,
};

static_assert(tail_reuse_is_sound(fairpack4probe_profile));

}  // namespace fairpack
