// Trace lines, formatted by printf's own conversions: the trace serves one
// small scenario, so exactness costs nothing here.
#include "trace.h"

#include "bounds.h"
#include "metrics.h"
#include "output.h"
#include "placements.h"

namespace fairpack {

namespace {

// Holds a label with a candidate line, or two formatted values with their text. The assertion
// leaves more than 8 bytes beyond the candidate line, and the longest label here takes 5.
constexpr std::size_t trace_line_bytes_max = 2 * fixed6_text_max + 64;
static_assert(trace_line_bytes_max > candidate_line_bytes_max + 8);

void put_line(trace_sink& t, const char* label, const placement& p, int bin_count) {
  char line[trace_line_bytes_max];
  std::size_t length = 0;
  while (label[length] != '\0') {
    line[length] = label[length];
    ++length;
  }
  // The candidate text goes right behind the label, and the returned end gives the length; no
  // terminator is needed.
  char* end = put_candidate_line(line + length, p, bin_count);
  t.write(line, static_cast<std::size_t>(end - line));
}

template <typename... Values>
void put_format(trace_sink& t, const char* format, Values... values) {
  char line[trace_line_bytes_max];
  // snprintf returns the length of the full text, even if cut, so a format must fit the buffer. A
  // negative result means failure, and nothing is written.
  const int length = std::snprintf(line, sizeof line, format, values...);
  if (length > 0) t.write(line, static_cast<std::size_t>(length));
}

}  // namespace

void stream_trace::write(const char* text, std::size_t length) { stream.put(text, length); }

void stream_trace::flush() { stream.flush(); }

void trace_echo(trace_sink& t, const placement& p, int bin_count, bool flush) {
  put_line(t, "", p, bin_count);
  if (flush) t.flush();
}

void trace_new_best(trace_sink& t, const placement& p, int bin_count) {
  put_line(t, "tq1: ", p, bin_count);
  t.flush();
}

void trace_tie(trace_sink& t, const placement& p, int bin_count) {
  put_line(t, "tq2: ", p, bin_count);
  t.flush();
}

void trace_alternative(trace_sink& t, const placement& p, int bin_count) {
  put_line(t, "q: ", p, bin_count);
  t.flush();
}

// The 10 counts the line feed. The marker is not flushed here; in score_placement the flush of
// trace_total covers it and the lines between.
void trace_index_marker(trace_sink& t) { t.write("it's here\n", 10); }

void trace_weights(trace_sink& t, const metric_record& rec) {
  // %f prints six decimals, so 0.5 appears as 0.500000.
  put_format(t, "wt1: %f\twt2: %f\n", static_cast<double>(rec.wt1), static_cast<double>(rec.wt2));
}

void trace_fairness(trace_sink& t, const metric_record& rec) {
  put_format(t, "fb: %f\tfw: %f\n", static_cast<double>(rec.fb), static_cast<double>(rec.fw));
}

void trace_total(trace_sink& t, const metric_record& rec) {
  put_format(t, "totalfairness: %f\n", static_cast<double>(rec.totalfairness));
  t.flush();
}

}  // namespace fairpack
