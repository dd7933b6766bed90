// Whole-line file output: chunks under the file's lock, each after a look
// at the byte before the file's end, repaired when a write fails, and every
// failure kept for the caller.
#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "bounds.h"
#include "budgets.h"
#include "stop.h"

namespace fairpack {

ssize_t write_to_file(int fd, const char* data, std::size_t length) {
  return ::write(fd, data, length);
}

write_function file_write = write_to_file;

int lock_file(int fd, int operation) { return ::flock(fd, operation); }

lock_function file_lock = lock_file;

namespace {

// Reads of the file's end and of its lines go in blocks of this size.
constexpr std::size_t read_block_bytes = std::size_t{64} * 1024;

// How long the rest of a chunk may wait for a reader of a pipe once a stop
// was asked for: the run stops without it after that.
constexpr double stop_wait_seconds = 0.1;

// A wait for a file's lock or for a FIFO's reader sleeps this long at first,
// then twice as long each time up to the longest slice: a lock given back
// at once is taken at once, and a stop is seen within the longest slice.
constexpr long lock_pause_first_ns = 100'000;
constexpr long lock_pause_max_ns = 20'000'000;

// The longest a write into a pipe waits for room before it looks at the
// stop again, in milliseconds.
constexpr int pipe_wait_slice_ms = 20;

// Sleeps for pause_ns nanoseconds or until a signal comes, and makes the
// next pause twice as long, up to the longest slice.
void pause_and_grow(long& pause_ns) {
  const timespec pause{0, pause_ns};
  nanosleep(&pause, nullptr);
  pause_ns = std::min(2 * pause_ns, lock_pause_max_ns);
}

int error_or_eio() { return errno != 0 ? errno : EIO; }

// Hands length bytes to fd through file_write, as many writes as it takes.
// A write that takes nothing is shown its errno: retry gives 0 to write
// again or the error that ends it, kept in error. A write that takes some
// but not all is shown to after_short, which gives 0 to go on or the error
// that ends it. Returns the bytes that went.
constexpr auto go_on = [] { return 0; };
template <typename Retry, typename AfterShort = decltype(go_on)>
std::size_t write_through(int fd, const char* data, std::size_t length, int& error, Retry retry,
                          AfterShort after_short = go_on) {
  std::size_t done = 0;
  while (done < length) {
    errno = 0;
    const ssize_t n = file_write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (done == length) break;
      if (const int why = after_short(); why != 0) {
        error = why;
        break;
      }
      continue;
    }
    const int why = n < 0 ? retry(error_or_eio()) : EIO;
    if (why == 0) continue;
    error = why;
    break;
  }
  return done;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

// Opens the file, created if missing; *created tells whether this open
// created it. A name that exists (a symlink among them, even a dangling
// one) is opened as it is and counts as not created.
int open_named(const char* name, int flags, bool* created) {
  *created = false;
  const int fd = ::open(name, flags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) return fd;
  return ::open(name, flags | O_CREAT, 0666);
}

// The room a table's file is given ahead of its writes, a step at a time
// within one step of its end: the file system allocates the blocks of a
// step at once, not a page at a time as each write extends the file.
constexpr off_t room_step_bytes = off_t{64} << 20;
// Blocks past a file's end beyond this are room reserved and not given
// back (a run killed while it wrote): the next run gives them back.
constexpr off_t room_left_bytes = off_t{1} << 20;

bool is_fifo(const char* name) {
  struct stat st {};
  return stat(name, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

bool line_file::open(const char* name, open_mode mode, file_notices* notices,
                     const line_check* of_this_table) {
  close();
  error_ = 0;
  foreign_line_.clear();
  failed_action_ = "write";
  notices_ = notices;
  lockable_ = true;
  held_ = false;
  created_ = false;
  frames_ = mode == open_mode::append_frames;
  known_end_ = 0;
  start_checked_ = false;
  nonblocking_ = false;
  reserving_ = true;
  room_end_ = 0;
  reader_deadline_ = 0.0;
  if (mode == open_mode::standard_output) {
    name_ = name;
    return open_standard_output();
  }
  const int flags = O_CLOEXEC | (mode != open_mode::replace ? O_APPEND : 0);
  // A FIFO opened for reading too would make the run its own reader: it is
  // opened for writing only.
  if (is_fifo(name)) return open_fifo(name, flags);
  name_ = name;
  flags_ = flags;
  errno = 0;
  // Read access lets the run check the file's end before every chunk. The
  // open does not wait: a FIFO put in place just now is opened again as
  // one.
  fd_ = open_named(name, O_RDWR | O_NONBLOCK | flags, &created_);
  if (fd_ < 0 && errno == EACCES) {
    fd_ = ::open(name, O_WRONLY | O_CREAT | O_NONBLOCK | flags, 0666);
    if (fd_ >= 0) {
      struct stat st {};
      if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        // A file the run may write but not read: its end cannot be
        // checked, and appending blindly could glue a line onto a torn one.
        ::close(fd_);
        fd_ = -1;
        errno = EACCES;
        failed_action_ = "check the end of";
      }
    }
  }
  if (fd_ < 0) {
    error_ = error_or_eio();
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error_ = error_or_eio();
    close();
    return false;
  }
  if (S_ISFIFO(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return open_fifo(name, flags);
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  regular_ = S_ISREG(st.st_mode);
  if (!regular_) return true;
  if (!lock()) return false;
  if (mode == open_mode::replace) {
    // Emptied and written whole under the lock, which is held until the
    // file is closed: runs writing the same file at once each leave it
    // whole, the last one's.
    held_ = true;
    if (!cut_to(fd_, 0)) {
      error_ = error_or_eio();
      return false;
    }
    return true;
  }
  // Looked at before the end is mended: a file of another table's lines
  // is left as it was.
  // A file that begins as frames, or that ends in more than a line, is no
  // table of lines: the end's check says so.
  if (of_this_table != nullptr && !frames_ && st.st_size > 0 && !begins_as_frames()) {
    std::string last;
    std::size_t partial = 0;
    if (last_whole_line(last, partial) && !last.empty() && partial <= line_bytes_max &&
        !(*of_this_table)(last)) {
      foreign_line_ = last;
      error_ = EBADMSG;
      failed_action_ = "append to";
      unlock();
      return false;
    }
  }
  give_back_room();
  const bool whole = ends_whole();
  unlock();
  return whole;
}

bool line_file::open_fifo(const char* name, int flags) {
  regular_ = false;
  // Opened without waiting: with no reader yet the open fails with ENXIO,
  // and the run waits a slice and looks at the stop before it tries again,
  // so that a stop that came just before the wait still ends it.
  for (long pause_ns = lock_pause_first_ns;;) {
    if (stop_requested()) {
      error_ = EINTR;
      return false;
    }
    errno = 0;
    fd_ = ::open(name, O_WRONLY | O_NONBLOCK | flags);
    if (fd_ >= 0) break;
    if (errno != ENXIO && errno != EINTR) {
      error_ = error_or_eio();
      return false;
    }
    pause_and_grow(pause_ns);
  }
  // Writes into the pipe stay non-blocking: a write that would wait polls
  // for room a slice at a time and looks at the stop between slices.
  nonblocking_ = true;
  return true;
}

bool line_file::open_standard_output() {
  regular_ = false;
  errno = 0;
  fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    error_ = error_or_eio();
    close();
    return false;
  }
  // A pipe is written without blocking, as a FIFO is, so that a stop is
  // seen while the reader takes nothing. Its flags belong to the
  // description the shell made for this run; they are given back at close.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) {
      restore_flags_ = flags;
      nonblocking_ = true;
    }
  }
  return true;
}

bool line_file::lock() {
  if (held_ || !lockable_) return true;
  // The lock is asked for without waiting, and a wait for it is a sleep of
  // a slice, after which the stop is looked at again: a stop that came just
  // before a blocking flock would not end it, and another run (or any
  // process) may hold the lock for as long as it likes.
  for (long pause_ns = lock_pause_first_ns;;) {
    if (file_lock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    const int reason = errno;
    if (reason == EWOULDBLOCK || reason == EINTR) {
      // A stop asked for while another process holds the lock: the chunk
      // is not written, and the run stops with the lines it has written.
      if (stop_requested()) {
        error_ = EINTR;
        return false;
      }
      pause_and_grow(pause_ns);
      continue;
    }
    // A file system without locks: the run says so and goes on as the
    // file's only writer; each chunk is still one system call and its end
    // is still checked.
    lockable_ = false;
    if (notices_ != nullptr) notices_->no_lock(reason != 0 ? reason : EIO);
    return true;
  }
}

void line_file::unlock() {
  if (held_ || !lockable_) return;
  file_lock(fd_, LOCK_UN);
}

// Under the lock: whether the file ends with a whole line, where the next
// chunk goes, after cutting a partial last line if it did not. One read of
// one byte when it does.
bool line_file::ends_whole() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error_ = error_or_eio();
    return false;
  }
  if (frames_) return frames_end_whole(st.st_size);
  if (st.st_size == 0) return true;
  // A file that begins as frames is no table of text lines: nothing is
  // appended to it, nor cut from it. Its start is looked at once.
  if (!start_checked_ && st.st_size >= 4) {
    unsigned char first[4];
    ssize_t got = 0;
    while ((got = pread(fd_, first, sizeof first, 0)) < 0 && errno == EINTR && !stop_requested()) {
    }
    if (got != static_cast<ssize_t>(sizeof first)) {
      error_ = got < 0 ? error_or_eio() : EIO;
      failed_action_ = "check the start of";
      return false;
    }
    if (begins_frames(first)) {
      error_ = EBADMSG;
      failed_action_ = "find the lines of";
      return false;
    }
    start_checked_ = true;
  }
  for (;;) {
    char last = 0;
    const ssize_t got = pread(fd_, &last, 1, st.st_size - 1);
    if (got == 1 && last == '\n') return true;
    if (got == 1) break;
    if (got < 0 && errno == EINTR && !stop_requested()) continue;
    error_ = got < 0 ? error_or_eio() : EIO;
    failed_action_ = "check the end of";
    return false;
  }
  return cut_partial_last_line(st.st_size);
}

// A run killed in the middle of a chunk leaves a partial last line. It is
// cut, as an append-only log cuts an incomplete last record on recovery,
// and every whole line before it is kept. A partial line is at most as
// long as the longest line a run writes: a file that ends in more bytes
// without a line feed was not torn by a run, and nothing of it is cut.
bool line_file::cut_partial_last_line(off_t size) {
  char block[read_block_bytes];
  static_assert(line_bytes_max < read_block_bytes);
  off_t end = size;
  const off_t lowest =
      size > static_cast<off_t>(line_bytes_max) ? size - static_cast<off_t>(line_bytes_max) : 0;
  while (end > lowest) {
    if (stop_requested()) {
      error_ = EINTR;
      return false;
    }
    constexpr off_t block_bytes = static_cast<off_t>(sizeof block);
    const off_t start = std::max(lowest, end > block_bytes ? end - block_bytes : 0);
    const std::size_t length = static_cast<std::size_t>(end - start);
    const ssize_t got = pread(fd_, block, length, start);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(length)) {
      error_ = got < 0 ? error_or_eio() : EIO;
      failed_action_ = "check the end of";
      return false;
    }
    const char* last = last_line_feed(block, length);
    if (last != nullptr) {
      end = start + (last - block) + 1;
      break;
    }
    end = start;
  }
  if (end > 0 && end == lowest) {
    error_ = EBADMSG;
    failed_action_ = "find the lines of";
    return false;
  }
  if (!cut_to(fd_, end)) {
    error_ = error_or_eio();
    return false;
  }
  if (notices_ != nullptr) notices_->cut_partial("line", size - end);
  return true;
}

// Under the lock, for a file of frames: the frames are walked from the end
// of the last whole frame this run saw (what other runs appended since),
// or from the start when the file is new to the run or shrank; a partial
// last frame, left by a killed run, is cut. What is no frame is not cut:
// the run refuses to append to it.
bool line_file::frames_end_whole(off_t size) {
  if (size == known_end_) return true;
  off_t end = 0;
  const frame_walk walk = walk_frames(fd_, size > known_end_ ? known_end_ : 0, size, end);
  switch (walk) {
    case frame_walk::whole:
      known_end_ = size;
      return true;
    case frame_walk::torn:
      break;
    case frame_walk::not_frames:
      error_ = EBADMSG;
      failed_action_ = "find the frames of";
      return false;
    case frame_walk::stopped:
      error_ = EINTR;
      return false;
    case frame_walk::read_failed:
      error_ = error_or_eio();
      failed_action_ = "check the end of";
      return false;
  }
  if (!cut_to(fd_, end)) {
    error_ = error_or_eio();
    return false;
  }
  known_end_ = end;
  if (notices_ != nullptr) notices_->cut_partial("frame", size - end);
  return true;
}

// Waits until the pipe has room, for a slice at most; once a stop was
// asked for, the rest of the chunk gets a short while, then the run stops
// without it. False when the run is to stop.
bool line_file::wait_for_room() {
  if (stop_requested() && reader_deadline_ == 0.0) {
    reader_deadline_ = now_seconds() + stop_wait_seconds;
  }
  int slice_ms = pipe_wait_slice_ms;
  if (reader_deadline_ != 0.0) {
    const double left = reader_deadline_ - now_seconds();
    if (left <= 0) return false;
    slice_ms = std::min(slice_ms, static_cast<int>(left * 1000.0) + 1);
  }
  pollfd p{fd_, POLLOUT, 0};
  poll(&p, 1, slice_ms);
  return reader_deadline_ == 0.0 || now_seconds() < reader_deadline_;
}

// Writes the chunk; returns the bytes that reached the file, with error_
// set when not all did.
std::size_t line_file::write_out(const char* data, std::size_t length) {
  return write_through(fd_, data, length, error_, [this](int error) {
    if (nonblocking_ && (error == EINTR || error == EAGAIN)) {
      // A pipe without room: its writes never block, so a stop that comes
      // while the reader takes nothing is seen within a slice.
      return wait_for_room() ? 0 : EINTR;
    }
    return error == EINTR ? 0 : error;
  });
}

bool line_file::append_chunk(const char* data, std::size_t length) {
  if (error_ != 0) return false;
  if (length == 0) return true;
  if (!regular_) {
    write_out(data, length);
    return error_ == 0;
  }
  // A chunk is whole lines, or whole frames of them: what reaches the file
  // is cut back to a line's end or a frame's on any failure, never within.
  assert((frames_ || data[length - 1] == '\n') && "a chunk ends with its last line's feed");
  if (!lock()) return false;
  if (!held_ && !follow_name()) return false;
  // Under the lock the file ends with a whole line, where this chunk goes:
  // checked again for every chunk, since another run may have been killed
  // in the middle of its own since this run last wrote.
  if (!held_ && !ends_whole()) {
    unlock();
    return false;
  }
  const off_t start = lseek(fd_, 0, SEEK_END);
  if (start >= 0) reserve_room(start, length);
  const std::size_t done = write_out(data, length);
  if (error_ != 0 && start >= 0) {
    // Keep the whole lines that reached the file, cut the rest; of frames,
    // the chunk goes whole or not at all.
    const char* last = last_line_feed(data, done);
    const off_t whole = frames_ || last == nullptr ? 0 : last - data + 1;
    const int reason = error_;
    cut_to(fd_, start + whole);
    error_ = reason;
  } else if (start >= 0) {
    known_end_ = start + static_cast<off_t>(length);
  }
  unlock();
  return error_ == 0;
}

// Under the lock: a run that created the file and failed before it wrote
// anything removes it again (remove_if_left_empty); a run that opened the
// same file meanwhile finds it gone here and creates it anew, so that its
// lines never go to a file that no name shows.
bool line_file::follow_name() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error_ = error_or_eio();
    unlock();
    return false;
  }
  if (st.st_nlink != 0) return true;
  unlock();
  ::close(fd_);
  fd_ = open_named(name_, O_RDWR | flags_, &created_);
  if (fd_ < 0) {
    error_ = error_or_eio();
    return false;
  }
  return lock();
}

void line_file::remove_if_left_empty() {
  if (fd_ < 0 || !regular_ || !created_) return;
  // Only a lock given at once: a failed run does not wait for another.
  if (!held_ && lockable_ && file_lock(fd_, LOCK_EX | LOCK_NB) != 0) return;
  struct stat st {};
  struct stat named {};
  // Still empty, and still the file the name shows.
  if (fstat(fd_, &st) == 0 && st.st_size == 0 && st.st_nlink > 0 && stat(name_, &named) == 0 &&
      named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
    ::unlink(name_);
  }
  if (!held_ && lockable_) file_lock(fd_, LOCK_UN);
}

bool line_file::begins_as_frames() const {
  unsigned char first[4];
  ssize_t got = 0;
  while ((got = pread(fd_, first, sizeof first, 0)) < 0 && errno == EINTR && !stop_requested()) {
  }
  return got == static_cast<ssize_t>(sizeof first) && begins_frames(first);
}

bool line_file::last_whole_line(std::string& line, std::size_t& partial) const {
  line.clear();
  partial = 0;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  // The last line feed, and the one before it, lie within the last two
  // lines' bytes at most.
  const off_t reach = static_cast<off_t>(2 * line_bytes_max + 2);
  const off_t from = st.st_size > reach ? st.st_size - reach : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n =
        pread(fd_, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  const std::size_t end = tail.rfind('\n');
  partial = end == std::string::npos ? tail.size() : tail.size() - end - 1;
  if (end == std::string::npos) return true;
  const std::size_t before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
  // A line that begins before the bytes read is longer than any of a run's.
  if (before == std::string::npos && from > 0) {
    line = tail.substr(0, end);
    return true;
  }
  const std::size_t start = before == std::string::npos ? 0 : before + 1;
  line = tail.substr(start, end - start);
  return true;
}

std::int64_t line_file::count_lines() const {
  char block[read_block_bytes];
  std::int64_t lines = 0;
  off_t at = 0;
  for (;;) {
    if (stop_requested()) return -1;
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

// Under the lock, before a chunk of length bytes is written at start: the
// room up to a step past the chunk's end, where the room reserved ends
// before it. The file's size stays that of its lines (a run killed while
// it writes leaves whole lines and nothing visible past them); a file
// system that reserves no room, or has none to give, is written as the
// writes come.
void line_file::reserve_room(off_t start, std::size_t length) {
  const off_t end = start + static_cast<off_t>(length);
  if (!reserving_ || end <= room_end_) return;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, start, end - start + room_step_bytes) == 0) {
    room_end_ = end + room_step_bytes;
  } else {
    reserving_ = false;
  }
}

// Under the lock: the blocks past the file's end given back, where they
// are more than its last block's room (a truncation to the same size
// keeps every byte).
void line_file::give_back_room() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return;
  if (static_cast<off_t>(st.st_blocks) * 512 > st.st_size + room_left_bytes) {
    cut_to(fd_, st.st_size);
  }
  room_end_ = 0;
}

bool line_file::close() {
  if (fd_ < 0) return error_ == 0;
  // The room reserved ahead of the writes is given back, under the lock
  // (another run may be appending); where the lock cannot be had now, the
  // next run that opens the file gives it back.
  if (regular_ && room_end_ > 0 && error_ == 0 && !stop_requested()) {
    if (lock()) {
      give_back_room();
      unlock();
    }
    error_ = 0;  // the lines are written: a lock not had now fails nothing
  }
  if (restore_flags_ >= 0) {
    fcntl(fd_, F_SETFL, restore_flags_);
    restore_flags_ = -1;
  }
  errno = 0;
  if (::close(fd_) != 0 && error_ == 0 && errno != EINTR) error_ = error_or_eio();
  fd_ = -1;
  held_ = false;
  return error_ == 0;
}

line_output::~line_output() { close(); }

bool line_output::open(const char* name, open_mode mode, file_notices* notices,
                       const line_check* of_this_table) {
  close();
  used_ = 0;
  written_ = 0;
  plain_ = 0;
  // The buffer comes first: a run without memory for it creates no file.
  allocation_point();
  buffer_memory_ = std::make_unique_for_overwrite<char[]>(output_buffer_bytes + copy_slack);
  buffer_ = buffer_memory_.get();
  if (file_.open(name, mode, notices, of_this_table)) return true;
  buffer_memory_.reset();
  buffer_ = nullptr;
  return false;
}

void line_output::compress_chunks(int level) {
  compressor_ = std::make_unique<frame_compressor>(level);
}

bool line_output::append_frames(const char* frames, std::size_t length, std::size_t plain_length) {
  return flush() && write_chunk(frames, length, plain_length);
}

bool line_output::append_block(const char* lines, std::size_t length) {
  if (compressor_ != nullptr) return append(lines, length);
  return flush() && write_chunk(lines, length, length);
}

bool line_output::write_chunk(const char* data, std::size_t length, std::size_t plain_length) {
  if (!file_.append_chunk(data, length)) return false;
  written_ += static_cast<std::int64_t>(length);
  plain_ += static_cast<std::int64_t>(plain_length);
  return true;
}

bool line_output::append(const char* lines, std::size_t length) {
  if (file_.error() != 0) return false;
  if (used_ + length > output_buffer_bytes && !flush()) return false;
  if (length > output_buffer_bytes && compressor_ == nullptr) {
    return write_chunk(lines, length, length);
  }
  if (length > output_buffer_bytes) {
    // More than a frame's lines: whole lines a buffer at a time.
    for (std::size_t at = 0; at < length;) {
      std::size_t take = std::min(length - at, output_buffer_bytes);
      if (at + take < length) {
        const char* last = last_line_feed(lines + at, take);
        if (last != nullptr) take = static_cast<std::size_t>(last - (lines + at)) + 1;
      }
      std::memcpy(buffer_, lines + at, take);
      used_ = take;
      if (!flush()) return false;
      at += take;
    }
    return true;
  }
  std::memcpy(buffer_ + used_, lines, length);
  used_ += length;
  return true;
}

char* line_output::begin_line_after_flush(std::size_t length) {
  if (file_.error() != 0) return nullptr;
  if (used_ + length > output_buffer_bytes && !flush()) return nullptr;
  return buffer_ + used_;
}

std::size_t line_output::buffered_lines() const {
  if (buffer_ == nullptr) return 0;
  return static_cast<std::size_t>(std::count(buffer_, buffer_ + used_, '\n'));
}

bool line_output::flush() {
  if (file_.error() != 0) return false;
  if (used_ == 0) return true;
  const char* chunk = buffer_;
  std::size_t length = used_;
  if (compressor_ != nullptr) {
    frame_.clear();
    compressor_->compress(buffer_, used_, frame_);
    chunk = frame_.data();
    length = frame_.size();
  }
  const bool written = write_chunk(chunk, length, used_);
  used_ = 0;
  return written;
}

bool line_output::close(bool remove_if_left_empty) {
  if (!file_.is_open()) return file_.error() == 0;
  flush();
  if (remove_if_left_empty) file_.remove_if_left_empty();
  const bool closed = file_.close();
  buffer_memory_.reset();
  buffer_ = nullptr;
  used_ = 0;
  compressor_.reset();
  return closed;
}

bool stream_output::put(const char* text, std::size_t length) {
  if (error_ != 0) return false;
  buffer_.append(text, length);
  if (buffer_.size() < buffer_bytes) return true;
  // The whole lines go; a line begun stays for the next.
  const char* last = last_line_feed(buffer_.data(), buffer_.size());
  if (last == nullptr) return true;
  const auto whole = static_cast<std::size_t>(last - buffer_.data()) + 1;
  const bool written = write_out(buffer_.data(), whole);
  buffer_.erase(0, whole);
  return written;
}

bool stream_output::flush() {
  if (error_ != 0) return false;
  const bool written = write_out(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

bool stream_output::write_out(const char* data, std::size_t length) {
  // A signal that asks for a stop ends a write that waits for a reader,
  // whether it came before any byte went (the write fails with EINTR) or
  // after some did (the write returns short, and the rest is not begun).
  const std::size_t done = write_through(
      fd_, data, length, error_,
      [](int error) { return error == EINTR && !stop_requested() ? 0 : error; },
      [] { return stop_requested() ? EINTR : 0; });
  if (done == length) return true;
  buffer_.clear();
  return false;
}

run_end finish_standard_output(stream_output& out, std::FILE* messages, const char* program) {
  if (out.flush()) return {};
  std::fprintf(messages, "%s: cannot write standard output: %s\n", program,
               std::strerror(out.error()));
  return run_end::failure();
}

}  // namespace fairpack
