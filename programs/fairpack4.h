// fairpack4: four bins, the whole scenario space.
// Its profile, which its entry point, the tests and the benchmark share.
#pragma once

#include "profile.h"

namespace fairpack {

inline constexpr variant_profile fairpack4_profile{
    .name = "fairpack4",
    .bin_count = 4,
    .result_name_format = "dump_k4_m%i_r%i_omega%f_epsilon%f",
    .candidate_name_format = "temp_k4_m%i_r%i_omega%f_epsilon%f",
    .occupied_bins = 3,
    .fixed_scenario = std::nullopt,
    .bin_feed = bin_feed_rule::pair_per_bin,
    .result_layout = result_layout_kind::position_sums,
    .nan_guard = false,
    .trace = false,
    .remove_candidate_file = true,
    .print_choices = false,
    .reuse = tail_reuse::by_prior_fill,
    .compressed_tables = true,
};

static_assert(tail_reuse_is_sound(fairpack4_profile));

}  // namespace fairpack
