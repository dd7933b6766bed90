// The names of a run's files.
#include "file_names.h"

#include <cstdio>
#include <cstring>

#include "profile.h"

namespace fairpack {

file_names build_file_names(const run_params& params, const variant_profile& profile) {
  file_names names;
  std::snprintf(names.result, sizeof names.result, profile.result_name_format, params.m, params.r,
                static_cast<double>(params.omega), static_cast<double>(params.epsilon));
  std::snprintf(names.candidate, sizeof names.candidate, profile.candidate_name_format, params.m,
                params.r, static_cast<double>(params.omega), static_cast<double>(params.epsilon));
  if (params.output != nullptr) {
    names.standard_output = std::strcmp(params.output, "-") == 0;
    std::snprintf(names.result, sizeof names.result, "%s",
                  names.standard_output ? "standard output" : params.output);
    return names;
  }
  // Another rule's table is another table.
  if (params.alternative != default_alternative_rule) {
    const std::size_t used = std::strlen(names.result);
    std::snprintf(names.result + used, sizeof names.result - used, "_%s",
                  alternative_rule_name(params.alternative));
  }
  // A table of wider lines is another table.
  if (params.scores) {
    std::strncat(names.result, "_scores", sizeof names.result - std::strlen(names.result) - 1);
  }
  if (params.tradeoff) {
    std::strncat(names.result, "_tradeoff", sizeof names.result - std::strlen(names.result) - 1);
  }
  // A part's table concatenates with the other parts into the whole table.
  if (params.parts > 0) {
    const std::size_t used = std::strlen(names.result);
    std::snprintf(names.result + used, sizeof names.result - used, "_part%dof%d", params.part,
                  params.parts);
  }
  // A compressed table is the same name with the suffix its readers know.
  if (params.zstd_level > 0) {
    std::strncat(names.result, ".zst", sizeof names.result - std::strlen(names.result) - 1);
  }
  return names;
}

}  // namespace fairpack
