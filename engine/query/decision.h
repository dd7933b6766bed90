// Single decisions: a scenario given by the table's leading fields, checked
// as the walk would admit it, and its result line, from what every decision
// of the same parameters shares (prepared once).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "budgets.h"
#include "fill_index.h"
#include "params.h"
#include "run_end.h"
#include "scenarios.h"
#include "tail_sharing.h"

namespace fairpack {

struct variant_profile;
class stream_output;

// A field of a scenario as given: its value, the nearest 32-bit value for
// one beyond 32 bits (which lies outside the walk), and its text, for
// messages (empty: the value's).
struct scenario_field {
  int value;
  std::string text;
};

// The fields of a scenario in text, comma separated, each a whole decimal
// number with no white space around it; false when a field is not one.
bool read_scenario_fields(std::string_view text, std::vector<scenario_field>& fields);

// The longest line --decide reads as a scenario: far more than the
// fields of any scenario take, leading zeros and all. A longer line is
// refused as soon as it is, whatever follows in it.
constexpr std::size_t line_room = 4096;

enum class scenario_verdict {
  admitted,
  wrong_count,   // not 2 * occupied_bins + 2 fields
  out_of_range,  // a field outside the walk
  not_admitted,  // the packing-order rule excludes it, or m < 0 admits nothing
};

struct scenario_check {
  scenario_verdict verdict;
  // Why not, in the command line's words, for out_of_range and
  // not_admitted ("d1 must be from 0 to 28 (7m), not 30"; "the scenario is
  // not admitted: pair 1 has ...").
  std::string why;
};

// The words for what is not a scenario's fields, given as shown: "expected
// 8 whole numbers, o1[1],...,d1,d2, not <shown>" (a count, or the text in
// quotes).
std::string scenario_count_refusal(const variant_profile& profile, const std::string& shown);

// Checks the fields as the walk of params would meet them and fills s.
scenario_check check_scenario(const std::vector<scenario_field>& fields, const run_params& params,
                              const variant_profile& profile, scenario& s);

// What every decision of one program's parameters shares: the numbered
// fill vectors with their unit tables (no list of states). Read-only once
// prepared; any number of threads decide from it, each with its own
// decision_maker.
class decision_tables {
 public:
  decision_tables() = default;
  // The evaluators hold references into it.
  decision_tables(const decision_tables&) = delete;
  decision_tables& operator=(const decision_tables&) = delete;
  // False when a stop was asked for first.
  bool prepare(const run_params& params, const variant_profile& profile, int task_cpus);
  const run_params& params() const { return params_; }
  const variant_profile& profile() const { return *profile_; }
  const shared_fills& fills() const { return fills_; }
  const sharing_budgets& budgets() const { return budgets_; }

 private:
  run_params params_{};
  const variant_profile* profile_ = nullptr;
  sharing_budgets budgets_{};
  shared_fills fills_;
};

// One thread's decisions: the scenario's result line, the bytes the table
// holds for it, from the grouped candidates it keeps between calls.
class decision_maker {
 public:
  explicit decision_maker(const decision_tables& tables);
  // Writes the result line of an admitted scenario (with its line feed) to
  // out, which needs line_bytes_max bytes; returns the end, or null when a
  // stop was asked for.
  char* put_line(const scenario& s, char* out);

 private:
  const decision_tables& tables_;
  tail_evaluator tails_;
};

// --decide: reads scenarios from in, one a line as --explain takes them,
// and writes each one's result line to out in input order; a line that is
// not a scenario of the run, or not admitted, is said on messages with its
// number ("<program>: line <n>: <why>"), and the others are still
// answered. The answers go out whenever the input has to be waited for;
// once the output takes no more (its reader left) no more is read. Fails
// (status 1) when a line was refused or the output could not be written.
// name is the input's name, for messages; task_cpus caps the threads the
// tables are sized for (default_workers).
run_end decide_scenarios(const run_params& params, const variant_profile& profile, std::FILE* in,
                         const char* name, stream_output& out, std::FILE* messages, int task_cpus);

}  // namespace fairpack
