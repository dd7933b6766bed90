// Files of whole lines. Lines gather in one buffer that is handed to the
// system in chunks of whole lines, each under an advisory lock, so that a
// reader, an interrupted run or a second run appending to the same file
// never sees part of a line; a write that fails is cut back to the last
// whole line, and a partial last line left by a killed run is cut before
// anything is appended after it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace fairpack {

// Every write of file output passes through this one function, so that a
// test can make a write fail or fall short. Returns what write(2) returns.
using write_function = ssize_t (*)(int fd, const char* data, std::size_t length);
ssize_t write_to_file(int fd, const char* data, std::size_t length);
extern write_function file_write;

constexpr std::size_t output_buffer_bytes = 1 << 20;

enum class open_mode {
  append,   // created if missing; a partial last line is cut first
  replace,  // created, or emptied
};

// A file written in chunks of whole lines. Runs that append to one file at
// once each hold the file's lock (flock) for a whole chunk and its repair,
// so their chunks never interleave and no run cuts another's lines.
class line_file {
 public:
  line_file() = default;
  line_file(const line_file&) = delete;
  line_file& operator=(const line_file&) = delete;
  ~line_file() { close(); }

  // False on failure, with the reason in error().
  bool open(const char* name, open_mode mode);
  bool is_open() const { return fd_ >= 0; }
  // Bytes of a partial last line that open cut from the file.
  std::int64_t cut_bytes() const { return cut_bytes_; }
  // Writes whole lines as one chunk under the lock. On a failed or short
  // write the file is cut back to the end of the last whole line written,
  // so it still ends with a line feed, and false is returned.
  bool append_chunk(const char* data, std::size_t length);
  // Line feeds in the file and its size, read afresh.
  std::int64_t count_lines() const;
  std::int64_t size() const;
  bool close();
  int error() const { return error_; }

 private:
  bool lock();
  void unlock();
  bool cut_partial_last_line();

  int fd_ = -1;
  bool regular_ = false;  // only a regular file has an end to repair
  std::int64_t cut_bytes_ = 0;
  int error_ = 0;
};

// Lines gathered in one buffer and written as chunks of whole lines.
class line_output {
 public:
  line_output() = default;
  line_output(const line_output&) = delete;
  line_output& operator=(const line_output&) = delete;
  ~line_output();

  bool open(const char* name, open_mode mode);
  bool is_open() const { return file_.is_open(); }
  const line_file& file() const { return file_; }

  // Adds whole lines (ending with a line feed). False once a write failed.
  bool append(const char* lines, std::size_t length);
  // Room for one line of at most length bytes, written in place and ended
  // by end_line; past its end there are copy_slack more bytes that a
  // fixed-size copy may overwrite. Null once a write failed.
  char* begin_line(std::size_t length) {
    if (used_ + length <= output_buffer_bytes && file_.error() == 0) return buffer_ + used_;
    return begin_line_after_flush(length);
  }
  void end_line(const char* end) { used_ = static_cast<std::size_t>(end - buffer_); }
  // Room for several lines, at least length bytes (flushing first when
  // needed): lines go from the start up to *limit, ended by end_line. Null
  // once a write failed.
  char* begin_lines(std::size_t length, const char** limit) {
    char* start = begin_line(length);
    *limit = buffer_ + output_buffer_bytes;
    return start;
  }
  static constexpr std::size_t copy_slack = 128;

  // Hands every buffered line to the system.
  bool flush();
  // Writes whole lines formed elsewhere as one chunk, after the buffered
  // ones, without copying them.
  bool append_chunk(const char* lines, std::size_t length) {
    return flush() && file_.append_chunk(lines, length);
  }
  // Flushes and closes; false if anything failed since open.
  bool close();

  int error() const { return file_.error(); }

 private:
  char* begin_line_after_flush(std::size_t length);

  line_file file_;
  char* buffer_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace fairpack
