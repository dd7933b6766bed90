// The command line of every program: options into run parameters, and the
// names of the run's two files built from them.
#pragma once

#include <string>

#include "bounds.h"

namespace fairpack {

struct variant_profile;

constexpr float omega_default = 0.5f;
constexpr float epsilon_default = 10000.0f;
constexpr const char* option_string = "i:o:e:m:r:";
constexpr const char* usage_text = "    Usage: opt <omega> <epsilon> <m> <r>\n    \n";

struct run_params {
  float omega = omega_default;
  float epsilon = epsilon_default;
  int m = 0;
  int r = 0;
};

enum class parse_outcome {
  run,               // run_params are filled and valid
  help,              // -h or --help: the usage text alone, status 0
  invalid_option,    // an unknown option letter: usage, status 0, and a word on it
  missing_argument,  // an option without its value: usage, status 0, and a word on it
  missing_m_or_r,    // -m or -r absent
  r_too_small,       // r below 1: the walk steps by r and divides by it
  m_too_large,       // m above capacity_max
};

// Reads the options with the platform's getopt (which may permute argv).
// The last occurrence of an option wins; operands are ignored. For an
// invalid option or a missing argument, the option letter goes to
// *bad_option when it is given.
parse_outcome parse_command_line(int argc, char** argv, run_params& params,
                                 char* bad_option = nullptr);

// The message for a refused command line, without the program name and
// the line feed; for an invalid option or a missing argument, it names the
// letter in the form users know from other tools. Empty for run and help.
std::string refusal_text(parse_outcome outcome, char bad_option = 0);

struct file_names {
  char result[name_bytes_max];
  char candidate[name_bytes_max];
};

// Fills the profile's two name formats with m, r, omega and epsilon.
file_names build_file_names(const run_params& params, const variant_profile& profile);

}  // namespace fairpack
