// The names of a run's two files: its table, and the candidate file of a
// program that leaves one.
#pragma once

#include "bounds.h"
#include "params.h"

namespace fairpack {

struct variant_profile;

struct file_names {
  // The table's path; for standard output, the words messages name it by.
  char result[path_bytes_max];
  char candidate[name_bytes_max];
  bool standard_output = false;  // the table goes to standard output
};

// Fills the profile's two name formats with m, r, omega and epsilon; a
// part's table gets "_part<K>of<N>" after the usual name (before ".zst"),
// and a path given with --output replaces the table's name.
file_names build_file_names(const run_params& params, const variant_profile& profile);

}  // namespace fairpack
