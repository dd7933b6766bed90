// The command line of every program: options into run parameters, and the
// names of the run's two files built from them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bounds.h"
#include "file_names.h"
#include "params.h"
#include "text.h"

namespace fairpack {

struct variant_profile;

constexpr const char* usage_text = "    Usage: opt <omega> <epsilon> <m> <r>\n    \n";
// What follows the usage text on standard error: where every option is.
constexpr const char* help_pointer_format = "%s: %s --help shows every option\n";

enum class parse_outcome {
  run,                  // run_params are filled and valid
  help,                 // -h or --help: the help text, status 0
  version,              // --version: the program and its version, status 0
  explain,              // --explain <scenario>: run_params are filled and valid
  decide,               // --decide <file>: run_params are filled and valid
  summary,              // --summary [<fields>]: run_params are filled and valid
  invalid_option,       // an unknown option: a word on it, usage, status 2
  missing_argument,     // an option without its value: a word on it, usage, status 2
  unexpected_argument,  // a word that is neither an option nor its value: the same
  missing_m_or_r,       // -m or -r absent: the same
  not_a_number,         // a number of -m, -r, -o or -e not read in full: a word on it, status 2
  bad_value,            // another option's value that it does not take: the same
  r_too_small,          // r below 1: the walk steps by r and divides by it
  m_too_large,          // m above capacity_max
  out_of_range,         // a whole number beyond 32 bits, of -m below or of -r above them
  bad_output,           // --output empty, or longer than a path may be
  repeated_value,       // a list of -o or -e naming one value twice
};

// What a refusal names, and the scenario text of --explain.
struct parse_detail {
  char option = 0;                 // the option letter concerned
  std::string word;                // the offending word, or the long option
  std::string earlier;             // a repeated value's first text
  std::string refused;             // what a refused value should be: "--part expects K/N, ..."
  const char* scenario = nullptr;  // the argument of --explain
  const char* decide = nullptr;    // the argument of --decide: a file, or "-"
  const char* summary = nullptr;   // the fields of --summary ("" for none)
  // Every value of -o and of -e as given, in order: more than one of either
  // is a sweep, a run per (omega, epsilon), omega outermost; none, the
  // default's. run_params holds the first.
  std::vector<float> omegas;
  std::vector<float> epsilons;
};

// A run whose omega or epsilon is not the value its file name shows (the
// name has six decimals) writes to the file of that value: the notice that
// says so, without the program name and line feed; empty when the name
// shows the values the run uses.
std::string name_value_notice(const run_params& params);

// Reads the options with the platform's getopt_long (which may permute
// argv). Every value is read in full as its option is read, in the order
// given: -m and -r a whole decimal number that fits 32 bits, -o and -e a
// number (decimal, hexadecimal, an infinity or a NaN) rounded to single
// precision; -o and -e also a comma-separated list of such numbers (a
// sweep). The last occurrence of an option wins. The first mistake, in
// the order of the words, decides the outcome; detail, when given, says
// what it concerns.
parse_outcome parse_command_line(int argc, char** argv, run_params& params,
                                 parse_detail* detail = nullptr);

// The message for a refused command line, without the program name and
// the line feed; for an invalid option or a missing argument, it names the
// letter in the form users know from other tools. Empty for run, help,
// version, explain, decide and summary.
std::string refusal_text(parse_outcome outcome, const parse_detail& detail);

// m and r as a caller other than the command line gives them (whole
// numbers in decimal, of any size): the command line's words for the first
// that a run refuses ("-m must be at most 2396745"), or empty. The same
// rule as the command line's, and safe for threads at once.
std::string parameter_refusal(const std::string& m_text, const std::string& r_text);

// Whether the refusal comes with the usage text on standard output.
bool refusal_shows_usage(parse_outcome outcome);

// -h and --help: the usage text, then the options and the files written.
std::string help_text(const variant_profile& profile);
// --version: "<program> <version>" and a line feed.
std::string version_text(const variant_profile& profile);

}  // namespace fairpack
