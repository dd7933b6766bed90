// Option parsing and file names.
#include "command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profile.h"

namespace fairpack {

namespace {

// What getopt's '?' stands for: a help request (-h, --help), a letter of the
// option string whose value is missing, or a letter that is not an option.
parse_outcome refused_option(int argc, char** argv) {
  if (optopt == 'h') return parse_outcome::help;
  if (optopt == '-' && optind < argc && std::strcmp(argv[optind], "--help") == 0) {
    return parse_outcome::help;
  }
  if (optopt != ':' && optopt != 0 && std::strchr(option_string, optopt) != nullptr) {
    return parse_outcome::missing_argument;
  }
  return parse_outcome::invalid_option;
}

}  // namespace

parse_outcome parse_command_line(int argc, char** argv, run_params& params, char* bad_option) {
  params = run_params{};
  bool have_m = false;
  bool have_r = false;
  // The parser stays silent: a bad option is answered with the usage text.
  opterr = 0;
  // Start afresh, so that a process may parse more than one command line.
  optind = 0;
  int option;
  while ((option = getopt(argc, argv, option_string)) != -1) {
    switch (option) {
      case 'o':
        params.omega = static_cast<float>(std::atof(optarg));
        break;
      case 'e':
        params.epsilon = static_cast<float>(std::atof(optarg));
        break;
      case 'm':
        params.m = std::atoi(optarg);
        have_m = true;
        break;
      case 'r':
        params.r = std::atoi(optarg);
        have_r = true;
        break;
      case 'i':
        break;
      default:
        if (bad_option != nullptr) *bad_option = static_cast<char>(optopt);
        return refused_option(argc, argv);
    }
  }
  if (!have_m || !have_r) return parse_outcome::missing_m_or_r;
  if (params.r < 1) return parse_outcome::r_too_small;
  if (params.m > capacity_max) return parse_outcome::m_too_large;
  return parse_outcome::run;
}

std::string refusal_text(parse_outcome outcome, char bad_option) {
  switch (outcome) {
    case parse_outcome::run:
    case parse_outcome::help:
      return "";
    case parse_outcome::invalid_option:
      return std::string("invalid option -- '") + bad_option + "'";
    case parse_outcome::missing_argument:
      return std::string("option requires an argument -- '") + bad_option + "'";
    case parse_outcome::missing_m_or_r:
      return "-m and -r are required";
    case parse_outcome::r_too_small:
      return "-r must be at least 1";
    case parse_outcome::m_too_large:
      return "-m must be at most 2396745";
  }
  return "";
}

file_names build_file_names(const run_params& params, const variant_profile& profile) {
  file_names names;
  std::snprintf(names.result, sizeof names.result, profile.result_name_format, params.m, params.r,
                static_cast<double>(params.omega), static_cast<double>(params.epsilon));
  std::snprintf(names.candidate, sizeof names.candidate, profile.candidate_name_format, params.m,
                params.r, static_cast<double>(params.omega), static_cast<double>(params.epsilon));
  return names;
}

}  // namespace fairpack
