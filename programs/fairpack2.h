// fairpack2: two bins, the whole scenario space, a wider result line.
// Its profile, which its entry point, the tests and the benchmark share.
#pragma once

#include "profile.h"

namespace fairpack {

inline constexpr variant_profile fairpack2_profile{
    .name = "fairpack2",
    .bin_count = 2,
    .result_name_format = "dump_k2_m%i_r%i_omega%f_epsilon%f",
    .candidate_name_format = "temp_k2_m%i_r%i_omega%f_epsilon%f",
    .occupied_bins = 2,
    .fixed_scenario = std::nullopt,
    .bin_feed = bin_feed_rule::last_pair_first_bin,
    .result_layout = result_layout_kind::all_scores,
    .nan_guard = true,
    .trace = false,
    .remove_candidate_file = true,
    .print_choices = false,
    .reuse = tail_reuse::by_prior_fill,
    .compressed_tables = true,
};

static_assert(tail_reuse_is_sound(fairpack2_profile));

}  // namespace fairpack
