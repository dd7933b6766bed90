// Files of whole lines. Lines gather in one buffer that is handed to the
// system in chunks of whole lines, each under an advisory lock, so that a
// reader, an interrupted run or a second run appending to the same file
// never sees part of a line; a write that fails is cut back to the last
// whole line, and a partial last line left by a killed run is cut before
// anything is appended after it, whenever it appeared.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "function_ref.h"
#include "run_end.h"
#include "zstd_frames.h"

namespace fairpack {

// Every write of file output passes through this one function, so that a
// test can make a write fail or fall short. Returns what write(2) returns.
using write_function = ssize_t (*)(int fd, const char* data, std::size_t length);
ssize_t write_to_file(int fd, const char* data, std::size_t length);
extern write_function file_write;

// The same for taking and giving back a file's lock: a test can give a
// file system without locks. Returns what flock(2) returns.
using lock_function = int (*)(int fd, int operation);
int lock_file(int fd, int operation);
extern lock_function file_lock;

constexpr std::size_t output_buffer_bytes = 1 << 20;

enum class open_mode {
  append,         // created if missing; a partial last line is cut first
  append_frames,  // the same for a file of zstd frames: a partial last frame
  replace,        // created, or emptied, and written whole under the lock
  // The process's standard output (the name is only for messages): written
  // as a pipe is, in whole chunks without checks of the end, whatever it is.
  standard_output,
};

// What a file tells its run while the run goes on, for the run to say.
class file_notices {
 public:
  // A partial last record (record is "line", or "frame" in a file of
  // frames) of bytes bytes, left by a run that was killed, was cut before
  // this run appended.
  virtual void cut_partial(const char* record, std::int64_t bytes) = 0;
  // The file system gives no lock (error says why): this run goes on as
  // the file's only writer. Said once per file.
  virtual void no_lock(int error) = 0;

 protected:
  ~file_notices() = default;
};

// A file written in chunks of whole lines. Runs that append to one file at
// once each hold the file's lock (flock) for a whole chunk, the check of
// the file's end before it and its repair, so their chunks never
// interleave, no chunk is glued onto a partial line, and no run cuts
// another's lines.
// Whether a line (without its line feed) is one of the table a run
// writes.
using line_check = function_ref<bool(const std::string& line)>;

class line_file {
 public:
  line_file() = default;
  line_file(const line_file&) = delete;
  line_file& operator=(const line_file&) = delete;
  ~line_file() { close(); }

  // False on failure, with the reason in error() and what could not be
  // done in failed_action(). A FIFO is waited for until a reader comes (a
  // stop request ends the wait, whenever it came), and written without the
  // checks of the end, which it has not got.
  // With of_this_table, a file that holds lines is appended to only when
  // its last whole line is one of this table's: else nothing of the file
  // is changed, error() is EBADMSG and foreign_line() that line.
  bool open(const char* name, open_mode mode, file_notices* notices = nullptr,
            const line_check* of_this_table = nullptr);
  const std::string& foreign_line() const { return foreign_line_; }
  bool is_open() const { return fd_ >= 0; }
  // A regular file: the system copies what is written into its pages.
  bool regular() const { return regular_; }
  // Writes whole lines as one chunk under the lock, after the file's end
  // has been checked there. On a failed or short write the file is cut
  // back to the end of the last whole line written, so it still ends with
  // a line feed, and false is returned.
  bool append_chunk(const char* data, std::size_t length);
  // Line feeds in the file, read afresh; -1 when a stop was asked for
  // before the count was done.
  std::int64_t count_lines() const;
  std::int64_t size() const;
  // The file's last whole line, without its line feed, into line (empty
  // when it holds none, or none ends in its last bytes); a partial line
  // after it is left out, its bytes in partial. False when it cannot be
  // read.
  bool last_whole_line(std::string& line, std::size_t& partial) const;
  // A file this open created and nothing was written to is removed, for a
  // run that fails before its first line: it leaves no empty file behind.
  void remove_if_left_empty();
  bool close();
  int error() const { return error_; }
  // "write", or "check the end of" for a file whose end cannot be read.
  const char* failed_action() const { return failed_action_; }

 private:
  bool open_fifo(const char* name, int flags);
  bool open_standard_output();
  bool lock();
  void unlock();
  bool follow_name();
  bool ends_whole();
  bool begins_as_frames() const;
  bool cut_partial_last_line(off_t size);
  bool frames_end_whole(off_t size);
  std::size_t write_out(const char* data, std::size_t length);
  bool wait_for_room();
  void reserve_room(off_t start, std::size_t length);
  void give_back_room();

  int fd_ = -1;
  std::string foreign_line_;    // the last line of another table's file
  const char* name_ = nullptr;  // lives as long as the run's file names
  int flags_ = 0;
  bool created_ = false;          // this open created the file
  bool frames_ = false;           // a file of zstd frames
  off_t known_end_ = 0;           // of frames: the end of the last whole frame seen
  bool start_checked_ = false;    // of text lines: the file was seen not to begin as frames
  bool regular_ = false;          // only a regular file has an end to check and repair
  bool lockable_ = true;          // false once the file system gave no lock
  bool held_ = false;             // the lock is held from open to close (replace)
  bool nonblocking_ = false;      // a pipe, written without blocking
  bool reserving_ = true;         // false where the file system reserves no room ahead
  off_t room_end_ = 0;            // the end of the room reserved ahead of the writes
  int restore_flags_ = -1;        // a shared descriptor's status flags, given back at close
  double reader_deadline_ = 0.0;  // once a stop came: when a pipe's chunk is given up
  file_notices* notices_ = nullptr;
  int error_ = 0;
  const char* failed_action_ = "write";
};

// Standard output as --decide, --explain, the trace, the help and a run's
// last line write it: text gathers in a buffer and goes to the descriptor
// through file_write, in chunks that end with a whole line, as a table's
// lines go to a pipe. After a failed write nothing more is written; the
// error is kept for the one message the program gives.
class stream_output {
 public:
  explicit stream_output(int fd) : fd_(fd) {}
  stream_output(const stream_output&) = delete;
  stream_output& operator=(const stream_output&) = delete;
  // Gathers text; hands the whole lines gathered to the descriptor once
  // they fill the buffer. False once a write has failed.
  bool put(const char* text, std::size_t length);
  bool put(const std::string& text) { return put(text.data(), text.size()); }
  // Hands everything gathered to the descriptor.
  bool flush();
  int error() const { return error_; }

 private:
  bool write_out(const char* data, std::size_t length);
  static constexpr std::size_t buffer_bytes = std::size_t{1} << 16;
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

// What reached standard output (out) is part of a program's result: a
// write that failed there fails the program. Flushes out; says why on
// messages ("<program>: cannot write standard output: <why>") when it
// fails.
run_end finish_standard_output(stream_output& out, std::FILE* messages, const char* program);

// Lines gathered in one buffer and written as chunks of whole lines.
class line_output {
 public:
  line_output() = default;
  line_output(const line_output&) = delete;
  line_output& operator=(const line_output&) = delete;
  ~line_output();

  bool open(const char* name, open_mode mode, file_notices* notices = nullptr,
            const line_check* of_this_table = nullptr);
  bool is_open() const { return file_.is_open(); }
  const line_file& file() const { return file_; }

  // From now on every chunk of lines is written as one zstd frame of this
  // level (the file was opened with open_mode::append_frames). Throws
  // std::bad_alloc when the compressor cannot be had.
  void compress_chunks(int level);
  // Adds whole lines (ending with a line feed). False once a write failed.
  bool append(const char* lines, std::size_t length);
  // Adds a block of whole lines formed elsewhere, after the lines gathered
  // so far, as one chunk: not copied. False once a write failed.
  bool append_block(const char* lines, std::size_t length);
  // Adds whole frames, compressed elsewhere from plain_length bytes of
  // lines, after the lines gathered so far. False once a write failed.
  bool append_frames(const char* frames, std::size_t length, std::size_t plain_length);
  // Bytes handed to the system so far: the file's own bytes (compressed,
  // for frames) and the plain bytes of the lines they hold.
  std::int64_t written_bytes() const { return written_; }
  std::int64_t plain_bytes() const { return plain_; }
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

  // Lines gathered and not yet handed to the system.
  std::size_t buffered_lines() const;
  // Hands every buffered line to the system.
  bool flush();
  // Flushes and closes; false if anything failed since open. A failed run
  // removes the file when it created it and nothing reached it.
  bool close(bool remove_if_left_empty = false);

  int error() const { return file_.error(); }
  const char* failed_action() const { return file_.failed_action(); }

 private:
  char* begin_line_after_flush(std::size_t length);
  // Appends one chunk, counting its bytes and the plain bytes it holds.
  bool write_chunk(const char* data, std::size_t length, std::size_t plain_length);

  line_file file_;
  std::unique_ptr<char[]> buffer_memory_;
  char* buffer_ = nullptr;  // buffer_memory_'s bytes, for the lines formed in place
  std::size_t used_ = 0;
  std::unique_ptr<frame_compressor> compressor_;
  std::vector<char> frame_;
  std::int64_t written_ = 0;
  std::int64_t plain_ = 0;
};

}  // namespace fairpack
