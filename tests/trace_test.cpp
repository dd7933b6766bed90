// The probe's trace: exact lines, flush points, and that it only observes.
#include "trace.h"

#include <gtest/gtest.h>

#include "selection.h"
#include "support.h"

namespace fairpack::testing {
namespace {

// Records the trace, marking each flush with "<flush>".
struct recorder final : trace_sink {
  // Takes exactly length characters, so the text needs no terminating null.
  void write(const char* text, std::size_t length) override { out.append(text, length); }
  // The marker goes into the same string as the text, so an exact comparison also pins where each
  // flush falls between the lines.
  void flush() override { out += "<flush>"; }
  std::string out;
};

struct traced {
  std::string trace;
  std::string tail;
};

// Finds the candidates for params.m and params.r, then runs the selection on them with a recorder
// attached. The choices count is required by the call but dropped here.
traced trace_scenario(const scenario& s, const run_params& params, const variant_profile& profile) {
  std::vector<placement> found;
  find_candidates(s, params.m, params.r, profile, found);
  recorder rec;
  std::vector<metric_record> records;
  char out[line_bytes_max];
  std::int64_t choices = 0;
  const char* end = select_and_put_tail(out, s, params, profile, found, records, &rec, choices);
  // The cast gives both ends of the range the same pointer type, which the string constructor
  // needs. The tail is copied out before the local buffer goes away.
  return {rec.out, std::string(static_cast<const char*>(out), end)};
}

const scenario& probe = *fairpack4probe_profile.fixed_scenario;

TEST(trace, of_the_probe_with_r1_and_r2) {
  EXPECT_EQ(trace_scenario(probe, params_of(4, 1), fairpack4probe_profile).trace,
            "0,0,0,0,0,0,1,2\n"
            "it's here\n"
            "wt1: 4.000000\twt2: 4.000000\n"
            "fb: 1.000000\tfw: 1.000000\n"
            "totalfairness: 1.000000\n<flush>"
            "0,0,0,0,0,0,1,2\n<flush>"
            "tq1: 0,0,0,0,0,0,1,2\n<flush>"
            "0,0,0,0,0,0,1,2\n"
            "it's here\n"
            "wt1: 4.000000\twt2: 4.000000\n"
            "fb: 1.000000\tfw: 1.000000\n"
            "totalfairness: 1.000000\n<flush>");
  // The NaN is compared as text, so its sign counts: "nan" would fail here. Unlike with r = 1, no
  // "it's here" line is expected.
  EXPECT_EQ(trace_scenario(probe, params_of(4, 2), fairpack4probe_profile).trace,
            "0,0,0,0,0,0,0,4\n"
            "wt1: -nan\twt2: 4.000000\n"
            "fb: 0.000000\tfw: 1.000000\n"
            "totalfairness: 0.500000\n<flush>"
            "0,0,0,0,0,0,0,4\n<flush>"
            "tq1: 0,0,0,0,0,0,0,4\n<flush>"
            "0,0,0,0,0,0,0,4\n"
            "wt1: -nan\twt2: 4.000000\n"
            "fb: 0.000000\tfw: 1.000000\n"
            "totalfairness: 0.500000\n<flush>");
}

TEST(trace, shows_several_alternatives_and_changes_nothing) {
  scenario s;
  s.d1 = 8;
  s.d2 = 4;
  for (float omega : {0.5f, 0.0f, 1.0f, 2.0f}) {
    for (float epsilon : {epsilon_default, 0.0f, 0.05f, -0.5f}) {
      const run_params params = params_of(2, 2, omega, epsilon);
      const traced t = trace_scenario(s, params, fairpack4probe_profile);
      // The same tail as the selection without a trace.
      EXPECT_EQ(t.tail, tail_without_trace(s, params, fairpack4probe_profile).tail);
      // The profile without the probe must choose the same tail too.
      EXPECT_EQ(t.tail, tail_without_trace(s, params, fairpack4_profile).tail);
      // The last alternative line names the placement of a flag-1 tail.
      const std::size_t q = t.trace.rfind("<flush>q: ");
      // The flag is the last character before the newline, so the tail must hold at least two
      // characters.
      if (t.tail.back() == '\n' && t.tail[t.tail.size() - 2] == '1') {
        // Must stop the test on failure, as npos + 10 would wrap round to 9 and compare unrelated
        // text.
        ASSERT_NE(q, std::string::npos);
        // "<flush>q: " is 10 characters long, and 15 covers eight one-digit counts with seven
        // commas, as in "0,0,0,0,0,0,1,2".
        EXPECT_EQ(t.trace.substr(q + 10, 15), t.tail.substr(0, 15));
      } else {
        EXPECT_EQ(q, std::string::npos);
      }
    }
  }
  // The default parameters accept several alternatives in turn.
  const std::string trace = trace_scenario(s, params_of(2, 2), fairpack4probe_profile).trace;
  std::size_t alternatives = 0;
  for (std::size_t at = trace.find("<flush>q: "); at != std::string::npos;
       at = trace.find("<flush>q: ", at + 1)) {
    ++alternatives;
  }
  // A lower bound only; the exact number of alternatives is left open.
  EXPECT_GE(alternatives, 2u);
}

}  // namespace
}  // namespace fairpack::testing
