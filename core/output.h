// Appending whole lines to a file. Lines gather in one buffer that is handed
// to the system in whole lines only, so a reader, an interrupted run or a
// second run appending to the same file never sees part of a line.
#pragma once

#include <cstddef>
#include <cstdio>

namespace fairpack {

// Every write of file output passes through this one function, so that a
// test can make the nth write fail. Returns the bytes written; on failure
// fewer, with errno set.
using write_function = std::size_t (*)(std::FILE* stream, const char* data, std::size_t length);
std::size_t write_to_stream(std::FILE* stream, const char* data, std::size_t length);
extern write_function file_write;

constexpr std::size_t output_buffer_bytes = 1 << 20;

class line_output {
 public:
  line_output() = default;
  line_output(const line_output&) = delete;
  line_output& operator=(const line_output&) = delete;
  ~line_output();

  // Opens the file in mode "a" (append) or "w" (create or empty). False on
  // failure, with the reason in error().
  bool open(const char* name, const char* mode);
  bool is_open() const { return stream_ != nullptr; }

  // Adds whole lines (ending with a line feed). False once a write failed.
  bool append(const char* lines, std::size_t length);
  // Room for one line of at most length bytes, written in place and ended
  // by end_line; past its end there are copy_slack more bytes that a
  // fixed-size copy may overwrite. Null once a write failed.
  char* begin_line(std::size_t length) {
    if (used_ + length <= output_buffer_bytes && error_ == 0) return buffer_ + used_;
    return begin_line_after_flush(length);
  }
  void end_line(const char* end) { used_ = static_cast<std::size_t>(end - buffer_); }
  static constexpr std::size_t copy_slack = 128;

  // Hands every buffered line to the system.
  bool flush();
  // Flushes and closes; false if anything failed since open.
  bool close();

  int error() const { return error_; }

 private:
  char* begin_line_after_flush(std::size_t length);

  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t used_ = 0;
  int error_ = 0;
};

}  // namespace fairpack
