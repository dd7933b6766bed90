// One scenario questioned: every maximum-fill placement with its scores,
// the choice, and the line the result file holds for it.
#pragma once

#include <cstdio>

#include "function_ref.h"
#include "run_end.h"

namespace fairpack {

struct run_params;
struct variant_profile;
struct scenario;
struct placement;
class stream_output;
struct metric_record;

// The columns of a row: the placement (p1_1, p2_1, ...), the eleven
// metrics, "chosen", "alternative_by", and with --tradeoff "epsilon_min".
int explain_columns(const variant_profile& profile, bool tradeoff = false);
const char* explain_column_name(const variant_profile& profile, int index);

// Every maximum-fill placement of an admitted scenario, in walk order, with
// its metrics, "best", "alternative" or "" (the run's choice) and the rules
// that would take it as the alternative, space-separated ("last cheapest",
// or ""), and with params.tradeoff the least epsilon at which the
// tolerance test passes it (a NaN for none, and without the trade-off;
// visit returns false to stop),
// and the scenario's result line (with its line feed) in line
// (line_bytes_max bytes). Returns the line's end; null when visit or a
// stop request cut it short.
using explain_visit =
    function_ref<bool(const placement& p, const metric_record& rec, const char* chosen,
                      const char* taken_by, float least_epsilon)>;
char* explain_rows(const run_params& params, const variant_profile& profile, const scenario& s,
                   char* line, explain_visit visit);

// Reads the scenario from text (its fields as a result line begins, comma
// separated), and writes to out a header row, one row per maximum-fill
// placement in walk order (its fields, the eleven metrics, "best",
// "alternative" or nothing, and the rules that would take it as the
// alternative), then "# result: " and the scenario's result
// line. Writes no file. Fails with status 2 for a scenario that cannot be
// read or lies outside the walk, 1 for one that is not admitted or output
// that cannot be written; each refusal is said on messages.
run_end explain_scenario(const run_params& params, const variant_profile& profile, const char* text,
                         stream_output& out, std::FILE* messages);

}  // namespace fairpack
