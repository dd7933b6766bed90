// The diagnostic trace: how every candidate line is scored and selected,
// written as it happens. The hooks only observe; they change nothing.
#pragma once

#include <cstddef>
#include <cstdio>

namespace fairpack {

struct metric_record;
struct placement;

// Where the trace goes. flush marks the points after which everything
// written so far must be visible to a reader of the stream.
struct trace_sink {
  virtual void write(const char* text, std::size_t length) = 0;
  virtual void flush() = 0;

 protected:
  ~trace_sink() = default;
};

class stream_output;

// The trace on a program's standard output.
struct stream_trace final : trace_sink {
  explicit stream_trace(stream_output& to) : stream(to) {}
  void write(const char* text, std::size_t length) override;
  void flush() override;
  stream_output& stream;
};

// Placement hooks: the line just read, a new best, a tie won, an accepted
// alternative. Each of the last three flushes after its line.
void trace_echo(trace_sink& t, const placement& p, int bin_count, bool flush);
void trace_new_best(trace_sink& t, const placement& p, int bin_count);
void trace_tie(trace_sink& t, const placement& p, int bin_count);
void trace_alternative(trace_sink& t, const placement& p, int bin_count);

// Metric hooks, called between the scoring steps; the total line flushes.
void trace_index_marker(trace_sink& t);
void trace_weights(trace_sink& t, const metric_record& rec);
void trace_fairness(trace_sink& t, const metric_record& rec);
void trace_total(trace_sink& t, const metric_record& rec);

}  // namespace fairpack
