// A one-line progress display for long runs on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace fairpack {

// Seconds a run must last before the display appears, and between redraws.
constexpr double progress_delay_seconds = 1.0;
constexpr double progress_refresh_seconds = 0.25;
// Times shown are at most this: 99999:59, some 70 days.
constexpr double progress_seconds_max = 99999.0 * 60.0 + 59.0;

// The rule: only on a terminal, and only once the run has lasted a while, so
// that scripts, pipes and short runs see nothing.
bool progress_visible(bool stream_is_terminal, double elapsed_seconds);

// The report line counts the lines of a result file only up to this size: some
// tenths of a second of reading.
constexpr long long report_count_bytes_max = 1LL << 30;

// What a run did, for the report line that ends a run on a terminal.
struct run_report {
  const char* program;
  const char* file;        // null when the run admitted no scenario
  double lines;            // lines appended
  long long lines_before;  // lines the file held before, -1 when not counted
  long long lines_after;   // -1 when not counted
  long long bytes;         // the file's size after the run
  double seconds;
  double run_lines = 0;  // lines of a whole run of these parameters
  int stopped_by = 0;    // the signal that stopped the run, or 0
  // Of a table of zstd frames: the plain bytes of the lines this run
  // appended and the compressed bytes they took; -1 for a plain table.
  long long plain_bytes = -1;
  long long compressed_bytes = -1;
  int part = 0;  // the part of parts the run walked; 0 of 0: the whole walk
  int parts = 0;
  bool stream = false;          // the table went to a stream (standard output), not a file
  long long bytes_before = -1;  // the file's size when the run opened it; -1: not known
};
// "<program>: appended <n> lines to <file> in <t> s; it holds <n> lines
// (<size>), <n> before: <w> whole runs[ and <n> lines of a stopped run]",
// or, for a file too large to count, "...; it holds <size>", or the note
// that nothing was admitted. A stopped run's begins "<program>: stopped by
// <signal> after <n> lines to <file> ...". Of a compressed table: "...
// <n> lines to <file> in <t> s: <size> of lines in <size>, <r> times
// smaller; it holds <size>". A part's run says "lines of part <k> of <n>"
// and counts whole parts; one to a stream says "wrote <n> lines (<size>) to
// standard output in <t> s".
void print_run_report(std::FILE* stream, const run_report& s);

class progress_display {
 public:
  // Shows progress on stream when it is a terminal; total is the run's
  // number of admitted scenarios. A display told whether its run's
  // messages end on a terminal (terminal 0 or 1) draws no line: a run among
  // others at once, whose messages are gathered and said after.
  progress_display(std::FILE* stream, const char* program, double total, int terminal = -1);
  // The number of admitted scenarios, once the run has counted them.
  void set_total(double total) { total_ = total; }
  // Called as the run goes; cheap when nothing is to be drawn.
  void update(double done);
  // Erases the line, if one was drawn.
  void erase();
  // Whether the display goes to a terminal, where a run also ends with a
  // report line.
  bool terminal() const { return terminal_; }
  double elapsed() const;

 private:
  std::FILE* stream_;
  const char* program_;
  double total_;
  bool terminal_;
  bool draws_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  double last_draw_ = 0.0;
};

}  // namespace fairpack
