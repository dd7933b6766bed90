// Share done, time spent and time left, redrawn in place a few times a second.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "text.h"

namespace fairpack {

bool progress_visible(bool stream_is_terminal, double elapsed_seconds) {
  return stream_is_terminal && elapsed_seconds >= progress_delay_seconds;
}

progress_display::progress_display(std::FILE* stream, const char* program, double total,
                                   int terminal)
    : stream_(stream),
      program_(program),
      total_(total),
      terminal_(terminal < 0 ? isatty(fileno(stream)) == 1 : terminal == 1),
      draws_(terminal < 0),
      start_(std::chrono::steady_clock::now()) {}

double progress_display::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress_display::update(double done) {
  if (!terminal_ || !draws_ || total_ <= 0) return;
  const double seconds = elapsed();
  if (!progress_visible(terminal_, seconds)) return;
  if (drawn_ && seconds - last_draw_ < progress_refresh_seconds) return;
  last_draw_ = seconds;
  drawn_ = true;
  const double share = done / total_;
  // Clamped while still doubles: at the start of a long run the estimate
  // of time left is far beyond what a long holds.
  const double left = share > 0.0 ? seconds * (1.0 - share) / share : 0.0;
  const long spent_s = static_cast<long>(std::clamp(seconds, 0.0, progress_seconds_max));
  const long left_s = static_cast<long>(std::clamp(left + 0.5, 0.0, progress_seconds_max));
  std::fprintf(stream_, "\r%s: %5.1f%% done, %ld:%02ld elapsed, about %ld:%02ld left\033[K",
               program_, 100.0 * share, spent_s / 60, spent_s % 60, left_s / 60, left_s % 60);
  std::fflush(stream_);
}

// Without a drawn line nothing is written, so a stream that is no terminal gets no escape codes.
void progress_display::erase() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
  drawn_ = false;
}

}  // namespace fairpack

namespace fairpack {

namespace {

// A size as the report line gives it: bytes below a megabyte, else MB.
std::string size_text(long long bytes) {
  char text[32];
  if (bytes < 1000000) {
    std::snprintf(text, sizeof text, "%lld bytes", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

// Where the lines of a file were not counted: how much of it was there
// before the run, so that an append is never taken for a new file.
std::string from_before(const run_report& s) {
  if (s.bytes_before <= 0 || s.stream) return "";
  std::string text = ", ";
  text += size_text(s.bytes_before);
  text += " of it from before";
  return text;
}

}  // namespace

void print_run_report(std::FILE* stream, const run_report& s) {
  if (s.file == nullptr) {
    std::fprintf(stream, "%s: no scenario admitted, no file written (%.2f s)\n", s.program,
                 s.seconds);
    return;
  }
  const std::string shown = escaped(s.file);
  const char* file = shown.c_str();
  const std::string size_shown = size_text(s.bytes);
  const char* size = size_shown.c_str();
  char start[64];
  if (s.stopped_by != 0) {
    const char* name = sigabbrev_np(s.stopped_by);
    std::snprintf(start, sizeof start, "stopped by SIG%s after", name != nullptr ? name : "?");
  } else {
    std::snprintf(start, sizeof start, s.stream ? "wrote" : "appended");
  }
  // "<n> lines", or "<n> lines of part <k> of <n>".
  char lines[96];
  if (s.parts > 0) {
    std::snprintf(lines, sizeof lines, "%.0f lines of part %d of %d", s.lines, s.part, s.parts);
  } else {
    std::snprintf(lines, sizeof lines, "%.0f lines", s.lines);
  }
  if (s.plain_bytes >= 0) {
    const std::string plain_shown = size_text(s.plain_bytes);
    const std::string compressed_shown = size_text(s.compressed_bytes);
    const char* plain = plain_shown.c_str();
    const char* compressed = compressed_shown.c_str();
    const double ratio = s.compressed_bytes > 0 ? static_cast<double>(s.plain_bytes) /
                                                      static_cast<double>(s.compressed_bytes)
                                                : 0.0;
    if (s.stream) {
      std::fprintf(stream, "%s: %s %s to %s in %.2f s: %s of lines in %s, %.1f times smaller\n",
                   s.program, start, lines, file, s.seconds, plain, compressed, ratio);
      return;
    }
    std::fprintf(
        stream, "%s: %s %s to %s in %.2f s: %s of lines in %s, %.1f times smaller; it holds %s%s\n",
        s.program, start, lines, file, s.seconds, plain, compressed, ratio, size,
        from_before(s).c_str());
    return;
  }
  if (s.stream) {
    std::fprintf(stream, "%s: %s %s (%s) to %s in %.2f s\n", s.program, start, lines, size, file,
                 s.seconds);
    return;
  }
  if (s.lines_before < 0 || s.lines_after < 0) {
    std::fprintf(stream, "%s: %s %s to %s in %.2f s; it holds %s%s\n", s.program, start, lines,
                 file, s.seconds, size, from_before(s).c_str());
    return;
  }
  // A run of given parameters always writes the same number of lines: the
  // count tells whole runs from the lines of runs that did not finish.
  char runs[96] = "";
  if (s.run_lines >= 1) {
    const double whole = std::floor(static_cast<double>(s.lines_after) / s.run_lines);
    const double rest = static_cast<double>(s.lines_after) - whole * s.run_lines;
    const char* run = s.parts > 0 ? "part" : "run";
    const int n =
        std::snprintf(runs, sizeof runs, ": %.0f whole %s%s", whole, run, whole == 1 ? "" : "s");
    if (rest > 0 && n > 0) {
      std::snprintf(runs + n, sizeof runs - static_cast<std::size_t>(n),
                    " and %.0f lines of a stopped %s", rest, run);
    }
  }
  std::fprintf(stream, "%s: %s %s to %s in %.2f s; it holds %lld lines (%s), %lld before%s\n",
               s.program, start, lines, file, s.seconds, s.lines_after, size, s.lines_before, runs);
}

}  // namespace fairpack
