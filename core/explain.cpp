// One scenario questioned, placement by placement.
#include "explain.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "driver.h"
#include "metrics.h"
#include "placements.h"
#include "profile.h"
#include "scenarios.h"
#include "selection.h"
#include "stop.h"
#include "text.h"

namespace fairpack {

namespace {

// Rows go to the output in blocks of about this size.
constexpr std::size_t table_flush_bytes = std::size_t{1} << 16;

// The scenario's fields, comma separated, each a whole decimal number with
// no white space around it; one beyond 32 bits is kept as the nearest
// 32-bit value, which lies outside the walk, and its text with it.
struct scenario_field {
  int value;
  // Quoted in refusals instead of value, so a number cut to 32 bits is still shown as it was
  // typed.
  std::string text;
};
// Splits at commas and stops at the first field that is not a number. Fields read before it stay
// in the vector, and the caller counts them even after a failure.
bool read_fields(const char* text, std::vector<scenario_field>& fields) {
  const std::string list = text;
  for (std::size_t start = 0;;) {
    // Without a further comma find gives npos; the minimum turns it into the end of the list,
    // which makes the rest the last field and ends the loop.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string field = list.substr(start, comma - start);
    int value = 0;
    if (read_number(field.c_str(), value) == number_reading::not_a_number) return false;
    fields.push_back({value, field});
    if (comma == list.size()) return true;
    start = comma + 1;
  }
}

// Fields alternate o1, o2 for each occupied pair, then come d1 and d2. With 3 occupied bins, field
// 3 is o2[2], field 6 is d1 and field 7 is d2; the printed index counts from 1.
std::string field_name(int field, int occupied_bins) {
  if (field == 2 * occupied_bins) return "d1";
  if (field == 2 * occupied_bins + 1) return "d2";
  return std::string(field % 2 == 0 ? "o1[" : "o2[") + std::to_string(field / 2 + 1) + "]";
}

// The value a field may take in the walk, or the reason it may not.
std::string out_of_range(int field, const scenario_field& given_field, const run_params& params,
                         const variant_profile& profile) {
  const std::string name = field_name(field, profile.occupied_bins);
  const int value = given_field.value;
  const std::string given = ", not " + shown_argument(given_field.text);
  // The demands are told apart first: their indices are even and odd too, so the parity test below
  // would take them for o1 and o2.
  if (field >= 2 * profile.occupied_bins) {
    const demand_range range =
        field == 2 * profile.occupied_bins ? d1_range(params, profile) : d2_range(params, profile);
    if (value < range.first || value > range.last) {
      return name + " must be from " + std::to_string(range.first) + " to " +
             std::to_string(range.last) + " (7m)" + given;
    }
    return "";
  }
  const bool class2 = field % 2 == 1;
  // Only class-2 values are held to multiples of r, and the remainder needs a nonzero r. With m =
  // 10 and r = 4, an o2 field may be 0, 4 or 8, an o1 field anything from 0 to 10.
  if (value < 0 || value > params.m || (class2 && value % params.r != 0)) {
    return name +
           (class2 ? " must be a multiple of r = " + std::to_string(params.r) + " " : " must be ") +
           "from 0 to m = " + std::to_string(params.m) + given;
  }
  return "";
}

// Empty when the scenario is admitted. The fill is formed before the rule is looked at, so pair
// must be a valid index even then; it starts at 0 for that.
std::string broken_rule(const scenario& s, const run_params& params,
                        const variant_profile& profile) {
  int pair = 0;
  const admission_rule rule = first_broken_rule(s, params.m, params.r, profile.occupied_bins, pair);
  const std::string fill = std::to_string(static_cast<std::int64_t>(s.o1[pair]) + s.o2[pair]);
  const std::string name = "pair " + std::to_string(pair + 1) + " has a fill of " + fill;
  switch (rule) {
    case admission_rule::admitted:
      return "";
    case admission_rule::over_capacity:
      return name + ", more than m = " + std::to_string(params.m);
    // With m = 10 and r = 4, a fill of 6 still has room for a class-2 item and a fill of 7 has
    // not, while any fill up to 9 has room for a class-1 item.
    case admission_rule::class2_room_before:
      return name + " and room for a class-2 item (a fill of at most m - r = " +
             std::to_string(static_cast<std::int64_t>(params.m) - params.r) +
             "), yet a later pair holds units";
    case admission_rule::class1_room_before:
      return name + " and room for a class-1 item (a fill below m = " + std::to_string(params.m) +
             "), yet a later pair holds class-1 units";
  }
  return "";
}

// The column order here must match the order in which put_row writes its values.
void put_header(std::string& out, const variant_profile& profile) {
  for (int b = 1; b <= profile.bin_count; ++b) {
    out += "p1[" + std::to_string(b) + "],p2[" + std::to_string(b) + "],";
  }
  out += "totalfairness,meanpos,fb,fw,acc1,acc2,wt1,wt2,pos1,pos2,postotal,chosen\n";
}

void put_row(std::string& out, const placement& p, const metric_record& rec, const char* chosen,
             const variant_profile& profile) {
  // Sized for the widest metric, which also covers an integer. The put functions return the end of
  // what they wrote, so no terminator is needed.
  char text[fixed6_text_max + 1];
  for (int b = 0; b < profile.bin_count; ++b) {
    out.append(text, put_int(text, p.p1[b]));
    out += ',';
    out.append(text, put_int(text, p.p2[b]));
    out += ',';
  }
  for (const float v : {rec.totalfairness, rec.meanpos, rec.fb, rec.fw, rec.acc1, rec.acc2, rec.wt1,
                        rec.wt2, rec.pos1, rec.pos2, rec.postotal}) {
    out.append(text, put_fixed6(text, v));
    out += ',';
  }
  out += chosen;
  out += '\n';
}

}  // namespace

// Nothing goes to out until every check has passed. Malformed or out-of-range fields give
// status_bad_arguments, a scenario the rules exclude gives status_failure, and a stop gives
// status_signal_base plus the signal.
int explain_scenario(const run_params& params, const variant_profile& profile, const char* text,
                     std::FILE* out, std::FILE* messages) {
  std::vector<scenario_field> fields;
  const std::size_t count = 2 * static_cast<std::size_t>(profile.occupied_bins) + 2;
  // The hint works for a pasted line that fails at a later decimal field, as long as more than
  // count whole numbers were read before it.
  if (!read_fields(text, fields) || fields.size() != count) {
    // A whole result line pasted: it begins with the scenario.
    const std::string hint = fields.size() > count
                                 ? "; a result line begins with them: keep its first " +
                                       std::to_string(count) + " fields"
                                 : "";
    std::fprintf(messages, "%s: --explain expects %zu whole numbers, %s, not '%s'%s\n",
                 profile.name, count, scenario_fields(profile).c_str(),
                 shown_argument(text).c_str(), hint.c_str());
    return status_bad_arguments;
  }
  // Checked ahead of the fields, since a negative m would leave them an empty range such as 0 to
  // -5.
  if (params.m < 0) {
    std::fprintf(messages, "%s: the scenario is not admitted: a negative m admits no scenario\n",
                 profile.name);
    return status_failure;
  }
  scenario s;
  for (std::size_t i = 0; i < count; ++i) {
    const int field = static_cast<int>(i);
    const std::string refusal = out_of_range(field, fields[i], params, profile);
    if (!refusal.empty()) {
      std::fprintf(messages, "%s: %s\n", profile.name, refusal.c_str());
      return status_bad_arguments;
    }
    if (field == 2 * profile.occupied_bins) {
      s.d1 = fields[i].value;
    } else if (field == 2 * profile.occupied_bins + 1) {
      s.d2 = fields[i].value;
    } else {
      (field % 2 == 0 ? s.o1 : s.o2)[field / 2] = fields[i].value;
    }
  }
  // The rules compare pairs with each other, so they are tested once all fields are in place and
  // in range.
  if (const std::string rule = broken_rule(s, params, profile); !rule.empty()) {
    std::fprintf(messages, "%s: the scenario is not admitted: %s\n", profile.name, rule.c_str());
    return status_failure;
  }

  // The candidates are not kept: a scenario can have millions. The passes
  // search them again each, and so do the rows, which need the choice.
  char line[line_bytes_max];
  // Built in the order the run uses for its result lines: occupancy, demands, then the tail.
  char* end = put_demand_prefix(put_occupancy_prefix(line, s, profile), s);
  selection_choice choice;
  end = select_searched_and_put_tail(end, s, params, profile, choice);
  if (end == nullptr) return status_signal_base + stop_signal();

  const score_inputs in{s.d1, s.d2, params.r, params.omega, profile.bin_count, profile.nan_guard};
  std::string table;
  put_header(table, profile);
  // Position of the candidate in the search. It is compared with the positions in choice, so this
  // visit must meet the candidates in the same order as the selection did.
  std::int64_t at = 0;
  bool written = true;
  auto write_rows = [&] {
    if (stop_requested()) return false;
    std::fwrite(table.data(), 1, table.size(), out);
    table.clear();
    return std::ferror(out) == 0;
  };
  visit_candidates(s, params.m, params.r, profile, [&](const placement& p, const placement_sums&) {
    // The callback returns nothing and so cannot end the visit; after a stop or a failed write it
    // passes over the remaining candidates.
    if (!written) return;
    // The best placement and the cheaper alternative, when there is one
    // (the line shows the alternative then); when neither pass took a
    // candidate, the one the line shows.
    const bool best = choice.best >= 0 ? at == choice.best : at == choice.shown;
    // With best 4 and alternative 9, rows 4 and 9 are marked and the others left empty; with best
    // -1 and shown 2, row 2 is marked best.
    const char* chosen = at == choice.alternative ? "alternative" : best ? "best" : "";
    put_row(table, p, score_placement(in, p, nullptr), chosen, profile);
    ++at;
    // Emptying the table at this size keeps memory bounded however many candidates there are.
    if (table.size() >= table_flush_bytes) written = write_rows();
  });
  // Comes before the last rows and the result line, so a stopped table never ends with a result
  // line as if it were whole.
  if (const int signal = stop_signal(); signal != 0) return status_signal_base + signal;
  if (written) write_rows();
  // The assignment also drops any rows that a failed pass left in the table.
  table = "# result: ";
  table.append(line, end);
  std::fwrite(table.data(), 1, table.size(), out);
  return finish_standard_output(out, messages, profile);
}

}  // namespace fairpack
