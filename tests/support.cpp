// Test helpers that touch the system: directories, files and processes.
#include "support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "output.h"
#include "records.h"
#include "selection.h"
#include "stop.h"

namespace fairpack::testing {

scratch_dir::scratch_dir(scratch_place place) {
  const char* base = std::getenv("TMPDIR");
  if (place == scratch_place::shared || base == nullptr) base = "/tmp";
  std::string pattern = std::string(base) + "/fairpack-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
  // null; path_ is taken from it only afterwards.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
  // mkdtemp makes the directory for its owner alone. A shared one must also let in other users,
  // such as a child started under options.uid.
  if (place == scratch_place::shared && chmod(path_.c_str(), 0755) != 0) {
    throw std::runtime_error("chmod failed");
  }
}

std::string scratch_dir::copy_in(const std::string& path) const {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path serves as the
  // name.
  std::string copy = file(path.substr(path.rfind('/') + 1));
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  // The copy gets mode 0755 whatever the source had, so that a child running as another user can
  // read and execute it.
  std::filesystem::permissions(
      copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  return copy;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // A test may have taken away the owner's rights to the directory, and remove_all could then not
  // list or empty it. Errors go to the error code, since a destructor must not throw them.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_dir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator promises no order; sorting lets a test compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::size_t stop_write = 0;
std::size_t writes_done = 0;
int stop_signal_at_write = 0;

ssize_t write_then_stop(int fd, const char* data, std::size_t length) {
  // The stop is requested before the nth write, which still puts down all its bytes. The count
  // rises before it is compared, so an nth of 0 never matches.
  if (++writes_done == stop_write) request_stop(stop_signal_at_write);
  return write_to_file(fd, data, length);
}

}  // namespace

// The counters are set before the hook goes in, so the nth write is counted from this call. The
// hook stays until stop_writes_normally.
void stop_at_write(std::size_t nth, int signal) {
  stop_write = nth;
  writes_done = 0;
  stop_signal_at_write = signal;
  file_write = write_then_stop;
}

void stop_writes_normally() {
  file_write = write_to_file;
  // The stop request is process-wide and would otherwise reach the next run in the same test
  // program.
  reset_stop();
}

output_hooks::output_hooks(write_function write, lock_function lock) {
  file_write = write;
  file_lock = lock;
}

// Puts back the plain functions, not those found at construction, so these objects do not nest:
// the end of an inner one also ends the outer one's hooks.
output_hooks::~output_hooks() {
  file_write = write_to_file;
  file_lock = lock_file;
}

namespace {

std::size_t failing_nth = 0;
bool failing_half = false;
// A negative descriptor matches every write; any other value limits both counting and failing to
// that descriptor.
int failing_fd = -1;
std::size_t failing_seen = 0;

ssize_t write_failing_at_nth(int fd, const char* data, std::size_t length) {
  // The && keeps writes to other descriptors out of the count. With nth 2 and fd 5, a write to 3
  // between two writes to 5 changes nothing, and the second write to 5 fails. Later writes succeed
  // again.
  if ((failing_fd < 0 || fd == failing_fd) && ++failing_seen == failing_nth) {
    // Half the bytes reach the file although the call reports failure: of 101 bytes, 50 are
    // written. The caller is left with a torn piece to deal with.
    if (failing_half) (void)write_to_file(fd, data, length / 2);
    // Set after the half write, which could itself change errno.
    errno = ENOSPC;
    return -1;
  }
  return write_to_file(fd, data, length);
}

// Called while hooks_ is being constructed, so the state is ready before the function it returns
// can be installed.
write_function failing_hook(std::size_t nth, bool half, int fd) {
  failing_nth = nth;
  failing_half = half;
  failing_fd = fd;
  failing_seen = 0;
  return write_failing_at_nth;
}

}  // namespace

failing_write::failing_write(std::size_t nth, bool half, int fd)
    : hooks_(failing_hook(nth, half, fd)) {}

failing_write::~failing_write() { reset_stop(); }

// Counts matching writes past the failing one too, so a test can tell whether the nth was reached
// and whether writing went on.
std::size_t failing_write::seen() const { return failing_seen; }

std::string read_stream(std::FILE* stream) {
  std::rewind(stream);
  std::string text;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, stream)) > 0;) text.append(block, n);
  return text;
}

// stream_ is built from file_'s descriptor, so file_ has to be declared before it in the class.
captured_output::captured_output() : file_(std::tmpfile()), stream_(fileno(file_)) {}

captured_output::~captured_output() { std::fclose(file_); }

std::string captured_output::text() const {
  std::string text;
  char block[1 << 16];
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so the text can be
    // read between writes without moving where the next one lands.
    const ssize_t got = pread(fileno(file_), block, sizeof block, at);
    if (got <= 0) break;
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

std::string decompressed(const std::string& path) { return decompress_bytes(read_file(path)); }

std::string decompress_bytes(const std::string& packed) {
  std::string plain;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::vector<char> block(ZSTD_DStreamOutSize());
  std::size_t left = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer out{block.data(), block.size(), 0};
    // The result is 0 when a frame has just been completed, and otherwise a hint of what is still
    // to come or an error. One context takes frames that follow each other, and their plain text
    // is joined.
    left = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(left) != 0) break;
    plain.append(block.data(), out.pos);
  }
  ZSTD_freeDCtx(context);
  // A nonzero value here means an error or input that ended inside a frame. The prefix makes the
  // text differ from any expected table while still showing what was unpacked. Empty input gives
  // an empty string.
  if (ZSTD_isError(left) != 0 || left != 0) return "not frames" + plain;
  return plain;
}

frame_count count_frames(const std::string& path) {
  const std::string packed = read_file(path);
  frame_count count;
  std::size_t at = 0;
  while (at < packed.size()) {
    // Steps from frame to frame by compressed size, without unpacking. At the first bytes that are
    // no complete frame, the count so far is returned and whole is not set; an empty file has 0
    // frames and is whole.
    const std::size_t size = ZSTD_findFrameCompressedSize(packed.data() + at, packed.size() - at);
    if (ZSTD_isError(size) != 0) return count;
    at += size;
    ++count.frames;
  }
  count.whole = true;
  return count;
}

std::string program_path(const variant_profile& profile) {
  for (const built_program& p : built_programs) {
    // Compared by address: the caller must pass the profile object that built_programs points to,
    // not a copy.
    if (p.profile == &profile) return p.path;
  }
  return "no program of this profile";
}

std::vector<const variant_profile*> explorer_profiles() {
  std::vector<const variant_profile*> profiles;
  for (const built_program& p : built_programs) {
    if (!p.profile->fixed_scenario) profiles.push_back(p.profile);
  }
  return profiles;
}

std::vector<const variant_profile*> all_profiles() {
  std::vector<const variant_profile*> profiles;
  for (const built_program& p : built_programs) profiles.push_back(p.profile);
  return profiles;
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// A file that cannot be opened reads as an empty string, just as an empty file does; use
// file_exists to tell them apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void append_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is kept, and a final line feed adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

// A child that cannot start says why on its standard error, for the test
// that reads it, then ends with the status a shell gives a command it
// cannot run.
[[noreturn]] void child_fails(const char* step, const std::string& what) {
  const std::string text = "start_program: cannot " + std::string(step) + " " + what + ": " +
                           std::strerror(errno) + "\n";
  const ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
  // _exit, because the child is a copy of the test process: exit would flush the test's buffered
  // output a second time and run its exit handlers.
  _exit(127);
}

}  // namespace

// The parent returns at once with the child's pid, to be passed to wait_program. The child never
// returns from here: it becomes the program or ends in child_fails.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const std::string& out_path, const std::string& err_path,
                  const run_options& options) {
  const pid_t child = fork();
  if (child != 0) return child;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // Standard error is redirected before the opens are checked, so that a failure of the others is
  // reported in the file the test reads.
  if (err >= 0) dup2(err, 2);
  if (in < 0) child_fails("open", "/dev/null");
  if (out < 0) child_fails("open", out_path);
  if (err < 0) child_fails("open", err_path);
  dup2(in, 0);
  // The out file is created even when a descriptor replaces it, so wait_program still finds a file
  // to read and remove.
  dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, 1);
  if (options.stderr_fd >= 0) dup2(options.stderr_fd, 2);
  if (options.close_stderr) close(2);
  // An ignored signal stays ignored across execv, whereas a handler would be reset.
  if (options.ignore_sigint) signal(SIGINT, SIG_IGN);
  if (options.own_process_group) setpgid(0, 0);
  auto limit = [](int resource, long long bytes, const char* what) {
    if (bytes < 0) return;
    // Soft and hard limits are set alike, so an unprivileged program cannot raise its own. A
    // negative option leaves the inherited limit.
    const rlimit l{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (setrlimit(resource, &l) != 0) child_fails("set", what);
  };
  limit(RLIMIT_FSIZE, options.file_size_limit, "the file-size limit");
  limit(RLIMIT_AS, options.address_space_limit, "the address-space limit");
  limit(RLIMIT_STACK, options.stack_limit, "the stack limit");
  if (chdir(cwd.c_str()) != 0) child_fails("enter", cwd);
  // Only root can change user; under any other user the option is passed over and the program runs
  // as the tester.
  if (options.uid >= 0 && geteuid() == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (setgid(static_cast<gid_t>(options.uid)) != 0)
      child_fails("become group", std::to_string(options.uid));
    if (setuid(static_cast<uid_t>(options.uid)) != 0)
      child_fails("become user", std::to_string(options.uid));
  }
  // A pending alarm survives execv, so a program that hangs is ended by SIGALRM unless it handles
  // that signal. 0 sets no alarm.
  alarm(static_cast<unsigned>(options.timeout_s));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Returns only on failure. As chdir has already been done, a relative program path is looked up
  // from cwd.
  execv(program.c_str(), argv.data());
  child_fails("run", program);
}

process_result wait_program(int pid, const std::string& out_path, const std::string& err_path) {
  int raw = 0;
  // Waiting comes before reading, so the files hold all that the program wrote. Either status or
  // signal is then set, and the other keeps its default.
  waitpid(pid, &raw, 0);
  process_result result;
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

// Waits until the program has installed its handler, since a signal sent earlier would take the
// default action. After 5000 tries, 1 ms apart, it returns without a word, so the caller's own
// checks must show the failure.
void wait_until_caught(int pid, int signal) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      // SigCgt is a hexadecimal mask with signal n at bit n - 1: SIGTERM, 15, is bit 14, or
      // 0x4000.
      if ((caught >> (signal - 1)) & 1u) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool whole_result_lines(const std::string& text, const variant_profile& profile) {
  // Text that stops inside a line is refused, while empty text passes. Each line must then hold
  // one comma fewer than the profile has columns.
  if (!text.empty() && text.back() != '\n') return false;
  column columns[columns_max];
  const auto commas = static_cast<std::ptrdiff_t>(table_columns(profile, columns) - 1);
  for (const std::string& line : split_lines(text)) {
    if (std::count(line.begin(), line.end(), ',') != commas) return false;
  }
  return true;
}

process_result run_program_in(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, const run_options& options) {
  static int serial = 0;
  // The pid separates test processes running at once, the serial the calls within one. The files
  // lie outside cwd, so a test listing cwd does not find them.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
  const std::string out_path = "/tmp/fairpack-out-" + tag;
  const std::string err_path = "/tmp/fairpack-err-" + tag;
  const int pid = start_program(program, args, cwd, out_path, err_path, options);
  return wait_program(pid, out_path, err_path);
}

parse_outcome parse_args(const std::vector<std::string>& args, run_params& params,
                         parse_detail* detail) {
  std::vector<std::string> words{"program"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers lead into words, which must not change after this. The closing null is not
  // counted in argc.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(words.size()), argv.data(), params, detail);
}

run_params params_of(int m, int r, float omega, float epsilon) {
  run_params p;
  p.m = m;
  p.r = r;
  p.omega = omega;
  p.epsilon = epsilon;
  return p;
}

file_names names_in(const scratch_dir& dir, const run_params& params,
                    const variant_profile& profile) {
  const file_names bare = build_file_names(params, profile);
  file_names names{};
  const std::string result = dir.file(bare.result);
  const std::string candidate = dir.file(bare.candidate);
  // Equal length is already too long, as the null needs a byte. Empty names then tell
  // table_file_of_run to give up, rather than write to a cut-off path.
  if (result.size() >= sizeof names.result || candidate.size() >= sizeof names.candidate) {
    return file_names{};
  }
  std::memcpy(names.result, result.c_str(), result.size() + 1);
  std::memcpy(names.candidate, candidate.c_str(), candidate.size() + 1);
  return names;
}

std::string result_of_run(const run_params& params, const variant_profile& profile,
                          const scratch_dir& dir, const run_settings& settings) {
  std::string path = table_file_of_run(params, profile, dir, settings);
  // A failed run says why instead of a path.
  if (path.rfind("status ", 0) == 0 || path == "names too long") return path;
  return read_file(path);
}

std::string table_file_of_run(const run_params& params, const variant_profile& profile,
                              const scratch_dir& dir, const run_settings& settings) {
  const file_names names = names_in(dir, params, profile);
  if (names.result[0] == '\0') return "names too long";
  const run_outcome outcome = run_scenarios(params, profile, names, nullptr, stderr, settings);
  // A failure comes back in place of the path, for example "status 1", which result_of_run
  // recognizes by its start.
  if (!outcome.end.ok()) return "status " + std::to_string(outcome.end.exit_status());
  return names.result;
}

namespace {

// A line as a message shows it: escaped, whole up to the longest result
// line and some (a line of another file may be of any length).
std::string line_shown(bool present, const std::string& line) {
  if (!present) return "(the table has ended)";
  constexpr std::size_t shown_max = 1024;
  if (line.size() <= shown_max) return "'" + escaped(line) + "'";
  return "'" + escaped(std::string_view(line).substr(0, shown_max)) + "'... (" +
         std::to_string(line.size()) + " bytes)";
}

// Compares line by line what next() gives of each table.
template <typename Next>
std::string lines_differ(Next got_next, Next wanted_next) {
  std::string got;
  std::string wanted;
  for (std::int64_t number = 1;; ++number) {
    // Both sides are read before either is judged, so a table that ends early is reported at the
    // first line it lacks. An empty result means the tables are the same.
    const bool has_got = got_next(got);
    const bool has_wanted = wanted_next(wanted);
    if (!has_got && !has_wanted) return "";
    if (has_got && has_wanted && got == wanted) continue;
    return "line " + std::to_string(number) + ": " + line_shown(has_got, got) + ", wanted " +
           line_shown(has_wanted, wanted);
  }
}

}  // namespace

std::string files_differ(const std::string& got_path, const std::string& wanted_path) {
  std::ifstream got(got_path, std::ios::binary);
  std::ifstream wanted(wanted_path, std::ios::binary);
  if (!got) return "cannot read " + got_path;
  if (!wanted) return "cannot read " + wanted_path;
  // A line's text with its line feed, so that a last line without one
  // differs from the same line with it.
  auto reader = [](std::ifstream& in) {
    return [&in](std::string& line) {
      if (!std::getline(in, line)) return false;
      // getline reaches the end of the file only when no line feed closed the line, so eof tells
      // the two cases apart.
      if (!in.eof()) line += '\n';
      return true;
    };
  };
  return lines_differ(std::function<bool(std::string&)>(reader(got)),
                      std::function<bool(std::string&)>(reader(wanted)));
}

std::string texts_differ(std::string_view got, std::string_view wanted) {
  auto reader = [](std::string_view text) {
    return [text, at = std::size_t{0}](std::string& line) mutable {
      if (at >= text.size()) return false;
      // Without a further line feed, find gives npos and min picks the last index. For "a\nb" the
      // ends are 2 and 3, giving "a\n" and "b". The check above keeps size() - 1 from wrapping on
      // empty text.
      const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
      line.assign(text.substr(at, end - at));
      at = end;
      return true;
    };
  };
  return lines_differ(std::function<bool(std::string&)>(reader(got)),
                      std::function<bool(std::string&)>(reader(wanted)));
}

run_settings settings_for(run_path path) {
  run_settings settings;
  if (path == run_path::listed) return settings;
  // The settings build up from here: every path but listed has the workers form lines, and the
  // paths after pair_windows also change the state budgets.
  settings.workers_form_lines = true;
  if (path == run_path::units) return settings;
  if (path == run_path::pair_windows) {
    // Blocks of a few lines: every pair is cut into windows.
    settings.budgets.block_bytes = 300;
    return settings;
  }
  settings.budgets.state_list_bytes = 0;
  settings.budgets.window_states = path == run_path::windows ? 5 : 0;
  return settings;
}

selected_tail tail_without_trace(const scenario& s, const run_params& params,
                                 const variant_profile& profile) {
  std::vector<placement> found;
  find_candidates(s, params.m, params.r, profile, found);
  std::vector<metric_record> records;
  char out[line_bytes_max];
  std::int64_t choices = 0;
  const char* end = select_and_put_tail(out, s, params, profile, found, records, nullptr, choices);
  // The text is delimited by end, not by a null. The number of candidates goes along with it, so a
  // test can check both.
  return {std::string(static_cast<const char*>(out), end), choices, found.size()};
}

// Tries every combination of field values, so its cost grows steeply: with K 3, m 4 and r 2 it
// visits 5^3 * 3^3 = 3375 placements. Keep m and the bin count small.
std::vector<placement> brute_force_candidates(const scenario& s, int m, int r,
                                              const variant_profile& profile) {
  const int k = profile.bin_count;
  std::vector<placement> feasible;
  placement p;
  int max_total = 0;
  // One loop per field, p1[1], p2[1], ..., p2[K], outermost first.
  auto walk = [&](auto&& self, int field) -> void {
    if (field == 2 * k) {
      if (!placement_feasible(p, s, m, r, profile)) return;
      const int total = placement_total(p, k);
      if (total > max_total) max_total = total;
      feasible.push_back(p);
      return;
    }
    int& value = field % 2 == 0 ? p.p1[field / 2] : p.p2[field / 2];
    // First fields go up by 1, second fields by r. The counter is 64 bits wide so that stepping
    // past an m near the int limit does not overflow.
    const std::int64_t step = field % 2 == 0 ? 1 : r;
    for (std::int64_t v = 0; v <= m; v += step) {
      value = static_cast<int>(v);
      self(self, field + 1);
    }
    value = 0;
  };
  walk(walk, 0);
  std::vector<placement> kept;
  for (const placement& f : feasible) {
    // The greatest total is known only once the walk is over, hence the second pass. Ties are all
    // kept, in the walk's order.
    if (placement_total(f, k) == max_total) kept.push_back(f);
  }
  return kept;
}

// Lines follow the order of the list, so equal sets in different orders give different texts.
std::string candidate_text(const std::vector<placement>& candidates, int bin_count) {
  std::string text;
  for (const placement& p : candidates) {
    char line[candidate_line_bytes_max];
    text.append(line, put_candidate_line(line, p, bin_count));
  }
  return text;
}

}  // namespace fairpack::testing
