// Whole-line file output: chunks under the file's lock, repaired when a
// write fails, and every failure kept for the caller.
#include "output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stop.h"

namespace fairpack {

ssize_t write_to_file(int fd, const char* data, std::size_t length) {
  return ::write(fd, data, length);
}

write_function file_write = write_to_file;

namespace {

// Reads of the file's end and of its lines go in blocks of this size.
constexpr std::size_t read_block_bytes = 64 * 1024;

int error_or_eio() { return errno != 0 ? errno : EIO; }

// The last line feed among the first length bytes of data, or null.
const char* last_line_feed(const char* data, std::size_t length) {
  for (std::size_t i = length; i > 0; --i) {
    if (data[i - 1] == '\n') return data + i - 1;
  }
  return nullptr;
}

// Cuts the file back to length bytes, retried when a signal interrupts it.
bool cut_to(int fd, off_t length) {
  while (ftruncate(fd, length) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool line_file::open(const char* name, open_mode mode) {
  close();
  error_ = 0;
  cut_bytes_ = 0;
  const int flags = O_CREAT | O_CLOEXEC | (mode == open_mode::append ? O_APPEND : O_TRUNC);
  errno = 0;
  // Read access lets the run find a partial last line; a file that may only
  // be written is still appended to.
  fd_ = ::open(name, O_RDWR | flags, 0666);
  if (fd_ < 0 && errno == EACCES) fd_ = ::open(name, O_WRONLY | flags, 0666);
  if (fd_ < 0) {
    error_ = error_or_eio();
    return false;
  }
  struct stat st {};
  regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if (mode == open_mode::append && regular_) {
    if (!lock()) return false;
    const bool cut = cut_partial_last_line();
    unlock();
    if (!cut) return false;
  }
  return true;
}

bool line_file::lock() {
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR && !stop_requested()) continue;
    // A stop asked for while another run holds the lock: the chunk is not
    // written, and the run stops with the lines it has written.
    if (errno == EINTR) {
      error_ = EINTR;
      return false;
    }
    // A file system without locks: the chunks are still whole, written one
    // system call each.
    return true;
  }
  return true;
}

void line_file::unlock() { flock(fd_, LOCK_UN); }

// A run killed in the middle of a chunk leaves a partial last line. It is
// cut, as an append-only log cuts an incomplete last record on recovery,
// and every whole line before it is kept.
bool line_file::cut_partial_last_line() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error_ = error_or_eio();
    return false;
  }
  const off_t size = st.st_size;
  if (size == 0) return true;
  char block[read_block_bytes];
  off_t end = size;
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
    const std::size_t length = static_cast<std::size_t>(end - start);
    const ssize_t got = pread(fd_, block, length, start);
    if (got < 0 && errno == EINTR) continue;
    // A file the run may not read: nothing can be checked.
    if (got < 0 && errno == EBADF) return true;
    if (got != static_cast<ssize_t>(length)) {
      error_ = got < 0 ? error_or_eio() : EIO;
      return false;
    }
    const char* last = last_line_feed(block, length);
    if (last != nullptr) {
      end = start + (last - block) + 1;
      break;
    }
    end = start;
  }
  if (end == size) return true;
  if (!cut_to(fd_, end)) {
    error_ = error_or_eio();
    return false;
  }
  cut_bytes_ = size - end;
  return true;
}

bool line_file::append_chunk(const char* data, std::size_t length) {
  if (error_ != 0) return false;
  if (length == 0) return true;
  if (regular_ && !lock()) return false;
  // Under the lock the file ends with a whole line, where this chunk goes.
  const off_t start = regular_ ? lseek(fd_, 0, SEEK_END) : -1;
  std::size_t done = 0;
  while (done < length) {
    errno = 0;
    const ssize_t n = file_write(fd_, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    error_ = n < 0 ? error_or_eio() : EIO;
    break;
  }
  if (error_ != 0 && start >= 0) {
    // Keep the whole lines that reached the file, cut the rest.
    const char* last = last_line_feed(data, done);
    const off_t whole = last != nullptr ? last - data + 1 : 0;
    const int reason = error_;
    cut_to(fd_, start + whole);
    error_ = reason;
  }
  if (regular_) unlock();
  return error_ == 0;
}

std::int64_t line_file::count_lines() const {
  char block[read_block_bytes];
  std::int64_t lines = 0;
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread(fd_, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return lines;
    lines += std::count(block, block + got, '\n');
    at += got;
  }
}

std::int64_t line_file::size() const {
  struct stat st {};
  return fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

bool line_file::close() {
  if (fd_ < 0) return error_ == 0;
  errno = 0;
  if (::close(fd_) != 0 && error_ == 0 && errno != EINTR) error_ = error_or_eio();
  fd_ = -1;
  return error_ == 0;
}

line_output::~line_output() { close(); }

bool line_output::open(const char* name, open_mode mode) {
  close();
  used_ = 0;
  if (!file_.open(name, mode)) return false;
  buffer_ = new char[output_buffer_bytes + copy_slack];
  return true;
}

bool line_output::append(const char* lines, std::size_t length) {
  if (file_.error() != 0) return false;
  if (used_ + length > output_buffer_bytes && !flush()) return false;
  if (length > output_buffer_bytes) return file_.append_chunk(lines, length);
  std::memcpy(buffer_ + used_, lines, length);
  used_ += length;
  return true;
}

char* line_output::begin_line_after_flush(std::size_t length) {
  if (file_.error() != 0) return nullptr;
  if (used_ + length > output_buffer_bytes && !flush()) return nullptr;
  return buffer_ + used_;
}

bool line_output::flush() {
  if (file_.error() != 0) return false;
  if (used_ == 0) return true;
  const bool written = file_.append_chunk(buffer_, used_);
  used_ = 0;
  return written;
}

bool line_output::close() {
  if (!file_.is_open()) return file_.error() == 0;
  flush();
  const bool closed = file_.close();
  delete[] buffer_;
  buffer_ = nullptr;
  used_ = 0;
  return closed;
}

}  // namespace fairpack
