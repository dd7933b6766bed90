// Shared helpers of the tests: the programs' profiles, scratch directories,
// whole-file reads, running a program, and the reference placement walk.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "driver.h"
#include "output.h"
#include "placements.h"
#include "profile.h"
#include "program_list.h"
#include "scenarios.h"

namespace fairpack::testing {

// Where a scratch directory is made: in TMPDIR (or /tmp) for the test's
// own use, or in /tmp and open to every user, for a test that runs a
// program as another user wherever the checkout lives.
enum class scratch_place { own, shared };

// A fresh directory, removed with everything in it at the end of the test.
class scratch_dir {
 public:
  explicit scratch_dir(scratch_place place = scratch_place::own);
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Copies the file at path into the directory, readable and executable by
  // every user; returns the copy's path.
  std::string copy_in(const std::string& path) const;
  // Names of the entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// The binary of the program with this profile, from the build's list.
std::string program_path(const variant_profile& profile);
// The programs that walk the whole scenario space (no fixed scenario), and
// every program.
std::vector<const variant_profile*> explorer_profiles();
std::vector<const variant_profile*> all_profiles();

// From now on, the nth write of file output asks the run to stop by the
// signal, as the signal arriving just then would (the write itself goes
// through); stop_writes_normally() gives the writes back and clears the
// request.
void stop_at_write(std::size_t nth, int signal);
void stop_writes_normally();

// The write and lock hooks of file output replaced while it lasts, and
// given back however the test ends.
class output_hooks {
 public:
  explicit output_hooks(write_function write, lock_function lock = lock_file);
  ~output_hooks();
  output_hooks(const output_hooks&) = delete;
  output_hooks& operator=(const output_hooks&) = delete;
};

// While it lasts, the nth write of file output fails with ENOSPC, after
// half of its bytes went through when half is set; the writes before it
// go through whole. Only the writes to fd count, when fd is given. seen()
// counts the writes tried. The failure cancels a run; the cancellation is
// cleared with the hook.
class failing_write {
 public:
  explicit failing_write(std::size_t nth, bool half = false, int fd = -1);
  ~failing_write();
  failing_write(const failing_write&) = delete;
  failing_write& operator=(const failing_write&) = delete;
  std::size_t seen() const;

 private:
  output_hooks hooks_;
};

// What a stream (a tmpfile of messages) holds, from its start.
std::string read_stream(std::FILE* stream);

// A program's standard output written in process: a stream on a file of
// its own, and what reached it.
class captured_output {
 public:
  captured_output();
  ~captured_output();
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;
  stream_output& stream() { return stream_; }
  int fd() const { return fileno(file_); }
  std::string text() const;

 private:
  std::FILE* file_;
  stream_output stream_;
};

// The plain bytes of a file of zstd frames, read across every frame;
// "not frames" followed by what could be read when it is not whole frames.
std::string decompressed(const std::string& path);
std::string decompress_bytes(const std::string& packed);
// The frames of a file of frames: their count, and whether they end at the
// file's end.
struct frame_count {
  std::size_t frames = 0;
  bool whole = false;
};
frame_count count_frames(const std::string& path);

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
void append_file(const std::string& path, const std::string& text);
std::vector<std::string> split_lines(const std::string& text);

struct process_result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

struct run_options {
  int uid = -1;                        // run as this user, when the tests run as root
  int timeout_s = 60;                  // the child is killed by SIGALRM after this
  long long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, when not -1
  long long address_space_limit = -1;  // RLIMIT_AS in bytes, when not -1
  long long stack_limit = -1;          // RLIMIT_STACK in bytes, when not -1
  bool ignore_sigint = false;          // started with SIGINT ignored
  int stdout_fd = -1;                  // standard output, instead of out_path
  int stderr_fd = -1;                  // standard error, instead of err_path
  bool close_stderr = false;           // started with standard error closed
  bool own_process_group = false;      // leads a process group of its own
};

// Starts program with args in directory cwd, standard input from /dev/null,
// standard output and error to the given files. Returns the process id.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const std::string& out_path, const std::string& err_path,
                  const run_options& options = {});
// Waits for a started program; fills status and signal.
process_result wait_program(int pid, const std::string& out_path, const std::string& err_path);

// Waits until the process catches the signal, so that a signal sent early
// meets the program and not the default action of a process still starting.
void wait_until_caught(int pid, int signal);

// Every line of a result file has the program's columns, and
// the last one ends.
bool whole_result_lines(const std::string& text, const variant_profile& profile);

// Runs program with args in directory cwd and collects what it printed.
process_result run_program_in(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, const run_options& options = {});

// Parses args (without the program name) into run_params.
parse_outcome parse_args(const std::vector<std::string>& args, run_params& params,
                         parse_detail* detail = nullptr);

run_params params_of(int m, int r, float omega = omega_default, float epsilon = epsilon_default);

// The result file that an in-process run of the profile writes in dir.
// The file names of a run in process, inside dir.
file_names names_in(const scratch_dir& dir, const run_params& params,
                    const variant_profile& profile);
std::string result_of_run(const run_params& params, const variant_profile& profile,
                          const scratch_dir& dir, const run_settings& settings = {});
// The same run, its table left in its file: the file's path ("status N"
// when the run failed).
std::string table_file_of_run(const run_params& params, const variant_profile& profile,
                              const scratch_dir& dir, const run_settings& settings = {});

// How two tables differ: empty when they are the same bytes, else the
// first line that differs, its number and both texts (escaped, whole up
// to 1 KiB), or which one ends first. Files are read a line at a time;
// neither table is held whole, nor put whole in a message.
std::string files_differ(const std::string& got_path, const std::string& wanted_path);
std::string texts_differ(std::string_view got, std::string_view wanted);

// The paths of a run that shares tails, as its budgets choose them: the
// states listed, windows of 5 states that the workers form (no list), the
// states searched again by the writer (neither).
// The paths of a run: listed states (the writer forms the lines of a
// plain table), listed states in units of pairs the workers form, the
// windows of a listed pair's states, windows from their first states (a
// run too large to list them), states searched again by the writer.
enum class run_path { listed, units, pair_windows, windows, searched };
run_settings settings_for(run_path path);

// Every placement of the walk, tested with placement_feasible, keeping those
// that reach the maximum total: the reference for the pruned search.
std::vector<placement> brute_force_candidates(const scenario& s, int m, int r,
                                              const variant_profile& profile);

// A scenario's result tail as the plain selection forms it, with no trace:
// its candidates found, both passes over them; choices counts the lines
// the passes read, candidates the placements found.
struct selected_tail {
  std::string tail;
  std::int64_t choices;
  std::size_t candidates;
};
selected_tail tail_without_trace(const scenario& s, const run_params& params,
                                 const variant_profile& profile);

// The text of a candidate file for these placements.
std::string candidate_text(const std::vector<placement>& candidates, int bin_count);

}  // namespace fairpack::testing
