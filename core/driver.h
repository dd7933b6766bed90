// The run driver: one run, the same for every program, told apart by the
// program's variant profile; run_scenarios is the run's steps (driver.cpp),
// run_program the process around it, from the command line to the exit
// status (program.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "budgets.h"
#include "command_line.h"
#include "output.h"
#include "profile.h"

namespace fairpack {

struct trace_sink;

// Exit statuses besides 0.
constexpr int status_failure = 1;        // a file could not be written
constexpr int status_bad_arguments = 2;  // -m or -r absent or out of range
constexpr int status_signal_base = 128;  // plus the signal that stopped the run

// How a run may use the machine: its memory budgets, and the threads that
// evaluate tails and form lines (0: one per CPU the process may use).
struct run_settings {
  sharing_budgets budgets;  // caps on what the run sizes within its bound
  int workers = 0;
  std::size_t memory_bytes = memory_bound_default;  // the bound of the whole process
  // The workers form the lines of a plain table whatever it is written to
  // (the tests take their pipelines so); else this thread forms them for a
  // regular file.
  bool workers_form_lines = false;
};

struct run_outcome {
  int status;
  std::int64_t choices;  // candidate lines read for the last admitted scenario
};

// Walks the scenarios and appends one result line per admitted scenario.
// Failures are reported on messages as "<program>: <what went wrong>".
run_outcome run_scenarios(const run_params& params, const variant_profile& profile,
                          const file_names& names, trace_sink* trace, std::FILE* messages,
                          const run_settings& settings = {});

// What reached the standard output (out) is part of a program's result: a
// write that failed there fails the program. Flushes out; returns 0, or 1
// after saying why on messages.
int finish_standard_output(stream_output& out, std::FILE* messages, const variant_profile& profile);

// The whole program: parse, name the files, run, print the final line.
int run_program(int argc, char** argv, const variant_profile& profile);

}  // namespace fairpack
