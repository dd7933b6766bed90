// One scenario questioned, placement by placement.
#include "explain.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "columns.h"
#include "decision.h"
#include "metrics.h"
#include "output.h"
#include "placements.h"
#include "profile.h"
#include "records.h"
#include "result_line.h"
#include "run_end.h"
#include "scenarios.h"
#include "selection.h"
#include "stop.h"
#include "text.h"

namespace fairpack {

namespace {

// Rows go to the output in blocks of about this size.
constexpr std::size_t table_flush_bytes = std::size_t{1} << 16;

// The header row: the placement under the table's column names, the
// metrics, the choice.
void put_header(std::string& out, const variant_profile& profile, bool tradeoff) {
  // The bound includes the trade-off column only when asked for, so the header ends in a line feed
  // at the same column where put_row ends its rows.
  const int columns = explain_columns(profile, tradeoff);
  for (int i = 0; i < columns; ++i) {
    out += explain_column_name(profile, i);
    out += i + 1 < columns ? ',' : '\n';
  }
}

// Appends one row in the order explain_column_name gives the names; a change to either order must
// be made in both. A null least_epsilon leaves the last column out altogether, as the header does
// without the trade-off.
void put_row(std::string& out, const placement& p, const metric_record& rec, const char* chosen,
             const char* taken_by, const float* least_epsilon, const variant_profile& profile) {
  // One buffer serves every number of the row: each is copied to out before the next overwrites
  // it.
  char text[fixed6_text_max + 1];
  for (int b = 0; b < profile.bin_count; ++b) {
    out.append(text, put_int(text, p.p1[b]));
    out += ',';
    out.append(text, put_int(text, p.p2[b]));
    out += ',';
  }
  for (const metric_column& m : explain_metric_columns) {
    out.append(text, put_fixed6(text, rec.*m.value));
    out += ',';
  }
  out += chosen;
  out += ',';
  out += taken_by;
  if (least_epsilon != nullptr) {
    out += ',';
    // A NaN is unequal to itself, so a row with no least epsilon gets the comma and an empty
    // field, and the row keeps its column count.
    if (*least_epsilon == *least_epsilon) out.append(text, put_exact_float(text, *least_epsilon));
  }
  out += '\n';
}

}  // namespace

// With 4 bins and the eleven metrics this is 8 + 11 + 2 = 21 columns, or 22 with the trade-off.
int explain_columns(const variant_profile& profile, bool tradeoff) {
  return 2 * profile.bin_count + static_cast<int>(std::size(explain_metric_columns)) + 2 +
         (tradeoff ? 1 : 0);
}

// Takes the width of each group of columns off index until it falls within one. With 4 bins and
// eleven metrics, index 19 becomes 11, then 0: "chosen"; index 21 ends at 2: "epsilon_min". The
// index is not checked, so it must be from 0 to explain_columns - 1.
const char* explain_column_name(const variant_profile& profile, int index) {
  if (index < 2 * profile.bin_count) return placement_column_names[index];
  index -= 2 * profile.bin_count;
  if (index < static_cast<int>(std::size(explain_metric_columns))) {
    return explain_metric_columns[static_cast<std::size_t>(index)].name;
  }
  index -= static_cast<int>(std::size(explain_metric_columns));
  return index == 0 ? "chosen" : index == 1 ? "alternative_by" : "epsilon_min";
}

char* explain_rows(const run_params& params, const variant_profile& profile, const scenario& s,
                   char* line, explain_visit visit) {
  // The candidates are not kept: a scenario can have millions. The passes
  // search them again each, and so do the rows, which need the choice.
  char* end = put_demand_prefix(put_occupancy_prefix(line, s, profile), s);
  // Holds positions in walk order, not placements; the walk below finds the chosen rows again by
  // counting.
  selection_choice choice;
  end = select_searched_and_put_tail(end, s, params, profile, choice);
  if (end == nullptr) return nullptr;
  // The candidate each rule would take as the alternative.
  const auto& rules = alternative_rule_list;
  std::int64_t taken_by[std::size(rules)];
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    // The run's own rule has chosen already.
    if (rules[i].rule == params.alternative) {
      taken_by[i] = choice.alternative;
      continue;
    }
    // Only the rule differs from the run's parameters. The tail formed with it is scratch and is
    // dropped: the position its choice holds is all that is wanted.
    run_params other = params;
    other.alternative = rules[i].rule;
    selection_choice its;
    char tail[line_bytes_max];
    if (select_searched_and_put_tail(tail, s, other, profile, its) == nullptr) return nullptr;
    taken_by[i] = its.alternative;
  }
  const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
  // Must advance by one for every candidate visited, since the positions in choice and taken_by
  // are compared with it.
  std::int64_t at = 0;
  bool going = true;
  visit_candidates(s, params.m, params.r, profile, [&](const placement& p, const placement_sums&) {
    // The callback returns nothing and so cannot end the walk; once visit has declined, the
    // remaining candidates are passed over without being scored.
    if (!going) return;
    // The best placement and the cheaper alternative, when there is one
    // (the line shows the alternative then); when neither pass took a
    // candidate, the one the line shows.
    const bool best = choice.best >= 0 ? at == choice.best : at == choice.shown;
    // The alternative is tested first, so a candidate at both positions is named "alternative".
    const char* chosen = at == choice.alternative ? "alternative" : best ? "best" : "";
    std::string by;
    for (std::size_t i = 0; i < std::size(rules); ++i) {
      // Several rules may take the same candidate, and their names are then joined by spaces. A
      // negative position matches no row, as counting starts at 0.
      if (taken_by[i] != at) continue;
      if (!by.empty()) by += ' ';
      by += rules[i].name;
    }
    const metric_record rec = score_placement(in, p, nullptr);
    // Each candidate's own least epsilon, where the rows show it.
    const float least =
        params.tradeoff ? least_passing_epsilon(choice.trade.best_totalfairness, rec.totalfairness)
                        : std::numeric_limits<float>::quiet_NaN();
    going = visit(p, rec, chosen, by.c_str(), least);
    ++at;
  });
  // A stop request may leave the rows incomplete although visit never declined, so both are tested
  // before the line is handed back as whole.
  if (!going || stop_requested()) return nullptr;
  return end;
}

run_end explain_scenario(const run_params& params, const variant_profile& profile, const char* text,
                         stream_output& out, std::FILE* messages) {
  std::vector<scenario_field> fields;
  // Two fields for each occupied bin, then d1 and d2: 3 occupied bins make 8.
  const std::size_t count = 2 * static_cast<std::size_t>(profile.occupied_bins) + 2;
  scenario s;
  // Text that does not parse is treated as a wrong count, with no reason of its own: that case
  // below words its message from the text itself.
  const scenario_check check = read_scenario_fields(text, fields)
                                   ? check_scenario(fields, params, profile, s)
                                   : scenario_check{scenario_verdict::wrong_count, ""};
  switch (check.verdict) {
    case scenario_verdict::admitted:
      break;
    case scenario_verdict::wrong_count: {
      // A whole result line pasted: it begins with the scenario.
      const std::string hint = fields.size() > count
                                   ? "; a result line begins with them: keep its first " +
                                         std::to_string(count) + " fields"
                                   : "";
      std::fprintf(messages, "%s: --explain expects %zu whole numbers, %s, not '%s'%s\n",
                   profile.name, count, scenario_fields(profile).c_str(),
                   shown_argument(text).c_str(), hint.c_str());
      return run_end::failure(status_bad_arguments);
    }
    case scenario_verdict::out_of_range:
      std::fprintf(messages, "%s: %s\n", profile.name, check.why.c_str());
      return run_end::failure(status_bad_arguments);
    case scenario_verdict::not_admitted:
      std::fprintf(messages, "%s: %s\n", profile.name, check.why.c_str());
      return run_end::failure();
  }

  std::string table;
  put_header(table, profile, params.tradeoff);
  bool written = true;
  // The text is cleared even when the write fails: rows that could not be written are dropped, not
  // tried again.
  auto write_rows = [&] {
    const bool put = out.put(table);
    table.clear();
    return put;
  };
  // Filled before the first row is visited, because the rows need the choice, but written after
  // the last one.
  char line[line_bytes_max];
  char* end = explain_rows(params, profile, s, line,
                           [&](const placement& p, const metric_record& rec, const char* chosen,
                               const char* taken_by, float least_epsilon) {
                             put_row(table, p, rec, chosen, taken_by,
                                     params.tradeoff ? &least_epsilon : nullptr, profile);
                             // Stop requests and write failures are noticed here once per block
                             // rather than per row; returning false makes explain_rows give null.
                             if (table.size() >= table_flush_bytes) {
                               if (stop_requested()) return false;
                               written = write_rows();
                             }
                             return written;
                           });
  // Comes before the remaining rows are written, so a run ended by a signal adds neither them nor
  // a result line.
  if (const int signal = stop_signal(); signal != 0) return run_end::stopped_by(signal);
  if (written) write_rows();
  table = "# result: ";
  // A null end gives a length of zero, so nothing is read from line. A complete line brings its
  // own line feed, and none is added.
  table.append(line, static_cast<std::size_t>((end != nullptr ? end : line) - line));
  out.put(table);
  // The results of the last writes are not looked at above; the run's end is settled here.
  return finish_standard_output(out, messages, profile.name);
}

}  // namespace fairpack
