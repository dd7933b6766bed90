// Whole-line file output with every failure kept for the caller.
#include "output.h"

#include <cerrno>
#include <cstring>

namespace fairpack {

std::size_t write_to_stream(std::FILE* stream, const char* data, std::size_t length) {
  // The stream is unbuffered, so this is one system write of the whole
  // chunk (repeated only for a partial write).
  return std::fwrite(data, 1, length, stream);
}

write_function file_write = write_to_stream;

line_output::~line_output() { close(); }

bool line_output::open(const char* name, const char* mode) {
  close();
  error_ = 0;
  errno = 0;
  stream_ = std::fopen(name, mode);
  if (stream_ == nullptr) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  // Buffering is ours: the C stream must not split a chunk at its own
  // buffer boundary.
  std::setvbuf(stream_, nullptr, _IONBF, 0);
  buffer_ = new char[output_buffer_bytes + copy_slack];
  used_ = 0;
  return true;
}

bool line_output::append(const char* lines, std::size_t length) {
  if (error_ != 0) return false;
  if (used_ + length > output_buffer_bytes && !flush()) return false;
  if (length > output_buffer_bytes) {
    errno = 0;
    if (file_write(stream_, lines, length) != length) {
      error_ = errno != 0 ? errno : EIO;
      return false;
    }
    return true;
  }
  std::memcpy(buffer_ + used_, lines, length);
  used_ += length;
  return true;
}

char* line_output::begin_line_after_flush(std::size_t length) {
  if (error_ != 0) return nullptr;
  if (used_ + length > output_buffer_bytes && !flush()) return nullptr;
  return buffer_ + used_;
}

bool line_output::flush() {
  if (error_ != 0) return false;
  if (used_ == 0) return true;
  errno = 0;
  const std::size_t written = file_write(stream_, buffer_, used_);
  if (written != used_) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  used_ = 0;
  return true;
}

bool line_output::close() {
  if (stream_ == nullptr) return error_ == 0;
  flush();
  errno = 0;
  if (std::fclose(stream_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
  stream_ = nullptr;
  delete[] buffer_;
  buffer_ = nullptr;
  used_ = 0;
  return error_ == 0;
}

}  // namespace fairpack
