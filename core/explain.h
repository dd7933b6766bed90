// One scenario questioned: every maximum-fill placement with its scores,
// the choice, and the line the result file holds for it.
#pragma once

#include <cstdio>

namespace fairpack {

struct run_params;
struct variant_profile;

// Reads the scenario from text (its fields as a result line begins, comma
// separated), and writes to out a header row, one row per maximum-fill
// placement in walk order (its fields, the eleven metrics, and "best",
// "alternative" or nothing), then "# result: " and the scenario's result
// line. Writes no file. Returns the exit status: 2 for a scenario that
// cannot be read or lies outside the walk, 1 for one that is not admitted
// or output that cannot be written, 128 + the signal when stopped; each
// refusal is said on messages.
int explain_scenario(const run_params& params, const variant_profile& profile, const char* text,
                     std::FILE* out, std::FILE* messages);

}  // namespace fairpack
