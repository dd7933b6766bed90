// A result file read back into records by the crew, block by block.
#include "table_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "budgets.h"
#include "crew.h"
#include "file_names.h"
#include "parallel.h"
#include "profile.h"
#include "zstd_frames.h"

namespace fairpack {

namespace {

// A line quoted in a message: its first bytes, as they are.
constexpr std::size_t quoted_bytes = 160;

std::string quoted(const char* text, std::size_t length) {
  std::string out(text, std::min(length, quoted_bytes));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (length > quoted_bytes) out += "...";
  return out;
}

// The compressed bytes one claim reads at first, and the most a frame
// may take: a frame of ours is far smaller, and one of another writer
// that is larger is read no further.
constexpr std::size_t frames_read_bytes = std::size_t{256} << 10;
constexpr std::size_t frame_read_max = std::size_t{64} << 20;

// The whole array's mapping grows by whole large pages.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

bool read_fully(int fd, char* out, std::size_t length, std::int64_t at, std::size_t& got) {
  got = 0;
  while (got < length) {
    const ssize_t n =
        pread(fd, out + got, length - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

const char* name_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

bool ends_with(std::string& text, const std::string& end) {
  if (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
    return false;
  }
  text.resize(text.size() - end.size());
  return true;
}

}  // namespace

table_name_facts facts_of_name(const std::string& path,
                               std::span<const variant_profile* const> programs) {
  const std::string name = name_part(path);
  for (const variant_profile* p : programs) {
    // The name's leading fields as the program writes them, then what a
    // run adds after them, each at most once, in the order a run adds them.
    const std::string format = std::string(p->result_name_format) + "%n";
    run_params params;
    int used = -1;
    if (std::sscanf(name.c_str(), format.c_str(), &params.m, &params.r, &params.omega,
                    &params.epsilon, &used) != 4 ||
        used < 0) {
      continue;
    }
    std::string rest = name.substr(static_cast<std::size_t>(used));
    table_name_facts facts;
    facts.compressed = ends_with(rest, ".zst");
    if (const std::size_t at = rest.rfind("_part"); at != std::string::npos) {
      int shown = -1;
      if (std::sscanf(rest.c_str() + at, "_part%dof%d%n", &params.part, &params.parts, &shown) ==
              2 &&
          at + static_cast<std::size_t>(shown) == rest.size()) {
        rest.resize(at);
      }
    }
    params.tradeoff = ends_with(rest, "_tradeoff");
    params.scores = ends_with(rest, "_scores");
    // Another rule than the default is named last, in the rule's own word.
    if (const std::size_t at = rest.rfind('_'); at != std::string::npos) {
      alternative_rule rule = default_alternative_rule;
      if (read_alternative_rule(rest.c_str() + at + 1, rule) && rule != default_alternative_rule) {
        params.alternative = rule;
        rest.resize(at);
      }
    }
    if (!rest.empty()) continue;
    // Only the name a run gives is that run's: the numbers as it prints them.
    params.zstd_level = facts.compressed ? zstd_level_default : 0;
    if (name != build_file_names(params, *p).result) continue;
    params.zstd_level = 0;
    facts.known = true;
    facts.program = p;
    facts.params = params;
    return facts;
  }
  return {};
}

void release_whole_records(whole_records& w) {
  if (w.data != nullptr) munmap(w.data, w.mapped_bytes);
  w = {};
}

struct table_reader::block {
  std::uint64_t index = 0;
  bool busy = false;    // claimed, and not yet let go of
  bool ready = false;   // read
  bool placed = false;  // given its place in the whole array, at destination
  char* destination = nullptr;
  bool last = false;
  std::size_t file = 0;        // of files_
  bool first_of_file = false;  // its lines are numbered from 1
  std::int64_t from = 0;       // plain: the lines that start in [from, to)
  std::int64_t to = 0;
  std::vector<char> frames;  // compressed: the whole frames claimed
  std::vector<char> records;
  std::size_t lines = 0;
  // The block's first fault, at its line fault_line (from 0); the lines
  // before it are in records.
  enum class fault {
    none,
    not_whole,
    not_of_table,
    too_long,
    beyond_type,
    not_frames,
    torn_frame,
    frame_too_large,
    read_failed,
    out_of_memory
  };
  fault fault_kind = fault::none;
  std::string fault_text;
  int fault_errno = 0;
};

table_reader::table_reader(const table_read_request& request)
    : path_(request.paths.empty() ? std::string() : request.paths.front()),
      chunk_records_(request.chunk_records) {
  if (request.paths.empty()) {
    why_ = "no file to read";
    return;
  }
  std::string first_line;
  if (!open_file(path_, first_line) || !know_table(request, first_line)) return;
  for (std::size_t k = 1; k < request.paths.size(); ++k) {
    std::string its_first;
    if (!open_file(request.paths[k], its_first) || !same_table(request, files_.back(), its_first)) {
      return;
    }
  }
  started_ = true;
  for (const table_file& f : files_) total_bytes_ += f.size;
  // The first block is of the first file that holds any bytes.
  while (file_ < files_.size() && files_[file_].size == 0) ++file_;
  no_more_ = file_ == files_.size();
  const int workers = request.workers > 0 ? request.workers : default_workers(request.task_cpus);
  // Two blocks a worker: some 40 MiB of records and text at most, besides
  // the chunks handed out.
  ring_.resize(2 * static_cast<std::size_t>(std::max(workers, 1)));
  for (auto& b : ring_) b = std::make_unique<block>();
  if (chunk_records_ > 0) {
    // A chunk holds at most an eighth of the process's memory bound: the
    // caller's, the one handed over and the one forming, with the blocks
    // in reading, stay within it.
    chunk_records_ = std::clamp<std::size_t>(
        process_memory_bound() / 8 / static_cast<std::size_t>(kept_.bytes), 1, chunk_records_);
    pool_ = std::make_shared<chunk_pool>(chunk_records_ * static_cast<std::size_t>(kept_.bytes));
  }
  assembler_ = std::thread([this, workers] { assemble(workers); });
}

bool table_reader::open_file(const std::string& path, std::string& first_line) {
  table_file file;
  file.path = path;
  file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0) {
    error_number_ = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error_number_ = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    // A table is read in blocks from anywhere in it: a pipe is not.
    error_number_ = EINVAL;
  }
  if (file.fd >= 0) files_.push_back(file);  // closed with the others
  if (error_number_ != 0) {
    path_ = path;
    why_ = path + ": " + std::strerror(error_number_);
    return false;
  }
  table_file& f = files_.back();
  f.size = st.st_size;
  // The first line, which tells whose table a file is where its name does
  // not, and the kind of file, which its first bytes tell.
  std::vector<char> head(
      std::min<std::size_t>(static_cast<std::size_t>(f.size), frames_read_bytes));
  std::size_t got = 0;
  if (!read_fully(f.fd, head.data(), head.size(), 0, got)) {
    error_number_ = errno;
    path_ = path;
    why_ = path + ": " + std::strerror(error_number_);
    return false;
  }
  head.resize(got);
  f.compressed = got >= 4 && begins_frames(reinterpret_cast<const unsigned char*>(head.data()));
  if (f.compressed) {
    std::size_t plain_bytes = 0;
    bool not_frame = false;
    const std::size_t frame = first_frame_length(head.data(), head.size(), plain_bytes, not_frame);
    std::vector<char> plain;
    try {
      frame_decompressor d;
      if (frame > 0 && d.decompress(head.data(), frame, plain)) {
        head.swap(plain);
      } else {
        head.clear();
      }
    } catch (const std::bad_alloc&) {
      head.clear();
    }
  }
  const char* feed = static_cast<const char*>(std::memchr(head.data(), '\n', head.size()));
  first_line.assign(head.data(),
                    feed != nullptr ? static_cast<std::size_t>(feed - head.data()) : head.size());
  return true;
}

bool table_reader::same_table(const table_read_request& request, const table_file& file,
                              const std::string& first_line) {
  // Its name, where it is a run's, says whose table it is; else its first
  // line does (an empty file is every table's).
  const table_name_facts facts = facts_of_name(file.path, request.programs);
  bool same = true;
  if (facts.known && request.program == nullptr) {
    same = facts.program == program_ && facts.params.scores == params_.scores &&
           facts.params.tradeoff == params_.tradeoff;
  } else if (!first_line.empty()) {
    same = line_has_columns(first_line.data(), first_line.size(), columns_, column_count_);
  }
  if (!same) {
    return fail(file.path + ": is not a table of the columns of " + path_ + " (" + program_->name +
                (params_.scores ? " --scores" : "") + (params_.tradeoff ? " --tradeoff" : "") +
                ")");
  }
  return true;
}

bool table_reader::know_table(const table_read_request& request, const std::string& first_line) {
  const table_name_facts facts = facts_of_name(path_, request.programs);
  program_ = request.program != nullptr ? request.program : facts.program;
  line_extras extras;
  if (facts.known && (request.program == nullptr || request.program == facts.program)) {
    params_ = facts.params;
    extras = extras_of(params_);
  } else if (!first_line.empty()) {
    // The name says nothing (or names another program): the first line
    // tells which table's it is.
    bool found = false;
    for (const variant_profile* p : request.programs) {
      if (program_ != nullptr && p != program_) continue;
      for (const line_extras e : {line_extras{false, false}, line_extras{true, false},
                                  line_extras{false, true}, line_extras{true, true}}) {
        const int count = table_columns(*p, columns_, e);
        if (!found && line_has_columns(first_line.data(), first_line.size(), columns_, count)) {
          program_ = p;
          extras = e;
          found = true;
        }
      }
    }
    if (!found) {
      return fail(path_ + ": line 1 is a line of no table" +
                  (program_ != nullptr ? std::string(" of ") + program_->name : std::string()) +
                  ": " + quoted(first_line.data(), first_line.size()));
    }
    params_.m = -1;
  } else if (program_ == nullptr) {
    return fail(path_ + ": holds no line, and its name is none a run gives: name the program");
  } else {
    params_.m = -1;
  }
  params_.scores = extras.scores;
  params_.tradeoff = extras.tradeoff;
  if (request.m >= 0) params_.m = request.m;
  if (params_.m < 0 && request.wholes == whole_numbers::compact) {
    return fail(path_ + ": its name does not say m, which the compact types are sized by: give m");
  }
  column_count_ = table_columns(*program_, columns_, extras);
  run_params typed = params_;
  if (typed.m < 0) typed.m = 0;
  full_ = table_record_layout(typed, *program_, nullptr, request.wholes);
  if (request.columns.empty()) {
    kept_ = full_;
    for (int c = 0; c < full_.count; ++c) kept_from_[c] = c;
    return true;
  }
  kept_ = {};
  for (const std::string& name : request.columns) {
    int found = -1;
    for (int c = 0; c < full_.count; ++c) {
      if (name == full_.fields[c].name) found = c;
    }
    if (found < 0) {
      std::string why = path_ + ": " + program_->name + "'s table has no column '" + name + "' (";
      for (int c = 0; c < full_.count; ++c) {
        if (c > 0) why += ", ";
        why += full_.fields[c].name;
      }
      return fail(why + ")");
    }
    for (int k = 0; k < kept_.count; ++k) {
      if (kept_from_[k] == found) return fail("the column '" + name + "' is asked for twice");
    }
    record_field f = full_.fields[found];
    f.offset = kept_.bytes;
    kept_.bytes += f.size;
    kept_from_[kept_.count] = found;
    kept_.fields[kept_.count++] = f;
  }
  return true;
}

bool table_reader::fail(std::string why) {
  why_ = std::move(why);
  return false;
}

bool table_reader::fail_for_memory(const std::string& path) {
  out_of_memory_ = true;
  return fail(path + ": out of memory");
}

table_reader::~table_reader() {
  cancel();
  release_whole_records(whole_);
  for (const table_file& f : files_) close(f.fd);
}

void table_reader::cancel() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_.store(true);
  }
  changed_.notify_all();
  handoff_.cancel();
  if (assembler_.joinable()) assembler_.join();
}

bool table_reader::claim(block& b) {
  // Under lock_, with room in the ring.
  b.index = claimed_;
  b.busy = true;
  b.ready = false;
  b.placed = false;
  b.lines = 0;
  b.records.clear();
  b.fault_kind = block::fault::none;
  b.from = next_offset_;
  b.last = false;
  b.file = file_;
  b.first_of_file = next_offset_ == 0;
  const table_file& f = files_[file_];
  if (!f.compressed) {
    b.to = std::min<std::int64_t>(f.size, next_offset_ + static_cast<std::int64_t>(block_bytes));
    next_offset_ = b.to;
  } else {
    // Whole frames, read here so that the next claim knows where they end:
    // frames of about a block's plain bytes.
    std::size_t want = frames_read_bytes;
    for (;;) {
      const auto left = static_cast<std::size_t>(f.size - next_offset_);
      const std::size_t length = std::min(want, left);
      std::size_t got = 0;
      try {
        allocation_point();
        b.frames.resize(length);
      } catch (const std::bad_alloc&) {
        b.fault_kind = block::fault::out_of_memory;
        break;
      }
      if (!read_fully(f.fd, b.frames.data(), length, next_offset_, got)) {
        b.fault_kind = block::fault::read_failed;
        b.fault_errno = errno;
        break;
      }
      b.frames.resize(got);
      // The frames up to about a block's plain bytes; the frames after
      // are the next claim's.
      std::size_t taken = 0;
      std::size_t plain = 0;
      bool not_frame = false;
      bool too_large = false;
      while (taken < got) {
        std::size_t said = 0;
        const std::size_t frame =
            first_frame_length(b.frames.data() + taken, got - taken, said, not_frame);
        if (frame == 0) break;
        // One frame's lines are read at once: a frame of another writer
        // may hold a whole table.
        if (said != frame_plain_unknown && said > frame_read_max) {
          too_large = true;
          break;
        }
        // A block's plain bytes at most, or its first frame alone.
        const std::size_t holds = said == frame_plain_unknown ? block_bytes : said;
        if (taken > 0 && plain + holds > block_bytes) break;
        taken += frame;
        plain += holds;
      }
      if (taken == 0) {
        if (too_large || (!not_frame && got < left && want >= frame_read_max)) {
          b.fault_kind = block::fault::frame_too_large;
        } else if (not_frame) {
          b.fault_kind = block::fault::not_frames;
        } else if (got == left) {
          b.fault_kind = block::fault::torn_frame;
        } else {
          want *= 2;
          continue;
        }
        break;
      }
      b.frames.resize(taken);
      next_offset_ += static_cast<std::int64_t>(taken);
      break;
    }
    b.to = next_offset_;
  }
  ++claimed_;
  if (next_offset_ >= f.size) next_file();
  if (b.fault_kind != block::fault::none || no_more_) {
    b.last = true;
    no_more_ = true;
  }
  return true;
}

void table_reader::next_file() {
  // The next file that holds any bytes; none: the last block is claimed.
  next_offset_ = 0;
  ++file_;
  while (file_ < files_.size() && files_[file_].size == 0) ++file_;
  no_more_ = file_ == files_.size();
}

void table_reader::read_block(block& b, std::vector<char>& text, frame_decompressor* frames) {
  const char* data = nullptr;
  const char* begin = nullptr;
  const char* owned_end = nullptr;
  const char* data_end = nullptr;
  bool at_end = false;
  const table_file& f = files_[b.file];
  try {
    if (!f.compressed) {
      // From the byte before the block (whether a line starts at its
      // start) to a line's length past its end.
      const std::int64_t from = b.from > 0 ? b.from - 1 : 0;
      const std::int64_t to =
          std::min<std::int64_t>(f.size, b.to + static_cast<std::int64_t>(line_bytes_max) + 1);
      allocation_point();
      text.resize(static_cast<std::size_t>(to - from));
      std::size_t got = 0;
      if (!read_fully(f.fd, text.data(), text.size(), from, got)) {
        b.fault_kind = block::fault::read_failed;
        b.fault_errno = errno;
        return;
      }
      text.resize(got);
      data = text.data();
      data_end = data + got;
      at_end = from + static_cast<std::int64_t>(got) >= f.size;
      begin = data;
      if (b.from > 0) {
        const char* feed = static_cast<const char*>(std::memchr(data, '\n', got));
        begin = feed != nullptr ? feed + 1 : data_end;
      }
      owned_end = std::min(data_end, data + (b.to - from));
    } else {
      if (b.fault_kind != block::fault::none) return;
      text.clear();
      if (!frames->decompress(b.frames.data(), b.frames.size(), text)) {
        b.fault_kind = block::fault::not_frames;
        return;
      }
      data = text.data();
      begin = data;
      owned_end = data + text.size();
      data_end = owned_end;
      at_end = true;
    }
  } catch (const std::bad_alloc&) {
    b.fault_kind = block::fault::out_of_memory;
    return;
  }
  const auto bytes = static_cast<std::size_t>(kept_.bytes);
  // The block's records take what its lines need, no more: the lines that
  // start in it are counted first (one pass of memchr over bytes in cache).
  std::size_t starts = 0;
  for (const char* s = begin; s < owned_end; ++starts) {
    const char* feed =
        static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(data_end - s)));
    if (feed == nullptr) break;
    s = feed + 1;
  }
  try {
    allocation_point();
    b.records.resize(starts * bytes);
  } catch (const std::bad_alloc&) {
    b.fault_kind = block::fault::out_of_memory;
    return;
  }
  std::size_t used = 0;
  line_values v{};
  for (const char* s = begin; s < owned_end;) {
    if ((b.lines & 4095) == 4095 && stopping_.load()) break;
    const char* feed =
        static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(data_end - s)));
    if (feed == nullptr) {
      b.fault_kind = at_end ? block::fault::not_whole : block::fault::too_long;
      b.fault_text = quoted(s, static_cast<std::size_t>(data_end - s));
      break;
    }
    const auto length = static_cast<std::size_t>(feed - s);
    if (!line_has_columns(s, length, columns_, column_count_) ||
        !read_line_values(s, length, columns_, column_count_, 0, v)) {
      b.fault_kind = block::fault::not_of_table;
      b.fault_text = quoted(s, length);
      break;
    }
    char* out = b.records.data() + used;
    bool fits = true;
    for (int k = 0; k < kept_.count; ++k) {
      const record_field& field = kept_.fields[k];
      const int c = kept_from_[k];
      if (field.type != 'f' && !fits_record_field(field.type, v.whole[c])) fits = false;
      put_record_field(out + field.offset, field.type, v, c);
    }
    if (!fits) {
      b.fault_kind = block::fault::beyond_type;
      b.fault_text = quoted(s, length);
      break;
    }
    used += bytes;
    ++b.lines;
    s = feed + 1;
  }
  b.records.resize(used);
}

void table_reader::work(int seat) {
  (void)seat;
  std::vector<char> text;
  std::unique_ptr<frame_decompressor> frames;
  try {
    for (const table_file& f : files_) {
      if (f.compressed && !frames) frames = std::make_unique<frame_decompressor>();
    }
  } catch (const std::bad_alloc&) {
    // The blocks are left to the workers that could have a context.
    return;
  }
  for (;;) {
    block* b = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this] {
        return stopping_.load() || no_more_ || !ring_[claimed_ % ring_.size()]->busy;
      });
      if (stopping_.load() || no_more_) return;
      b = ring_[claimed_ % ring_.size()].get();
      claim(*b);
    }
    read_block(*b, text, frames.get());
    std::unique_lock<std::mutex> hold(lock_);
    b->ready = true;
    changed_.notify_all();
    if (chunk_records_ > 0) continue;  // the assembling thread copies it into a chunk
    // Into the whole array, once the block has its place there: the
    // workers copy their own blocks at once.
    changed_.wait(hold, [b, this] { return b->placed || stopping_.load(); });
    copy_into_place(*b, hold);
    b->busy = false;
    changed_.notify_all();
  }
}

void table_reader::copy_into_place(block& b, std::unique_lock<std::mutex>& hold) {
  if (!b.placed) return;
  // Copied without the lock: the mapping grows only while no block is.
  hold.unlock();
  if (b.lines > 0) {
    std::memcpy(b.destination, b.records.data(), b.lines * static_cast<std::size_t>(kept_.bytes));
  }
  hold.lock();
  b.placed = false;
  --copying_;
}

bool table_reader::put_block(block& b) {
  const auto bytes = static_cast<std::size_t>(kept_.bytes);
  const char* from = b.records.data();
  std::size_t left = b.lines;
  if (chunk_records_ == 0) {
    std::unique_lock<std::mutex> hold(lock_);
    const std::size_t need = (whole_.records + left) * bytes;
    if (need > whole_.mapped_bytes) {
      // The mapping grows (and may move) only while no block is copied
      // into it.
      changed_.wait(hold, [this] { return copying_ == 0; });
      std::size_t room = std::max(whole_.mapped_bytes * 2, need);
      room = (room + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
      void* at =
          whole_.data == nullptr
              ? mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
              : mremap(whole_.data, whole_.mapped_bytes, room, MREMAP_MAYMOVE);
      if (at == MAP_FAILED) return fail_for_memory(path_);
      // Large pages, where the system gives them: a fault per 2 MiB of
      // records rather than per 4 KiB.
      madvise(at, room, MADV_HUGEPAGE);
      whole_.data = static_cast<char*>(at);
      whole_.mapped_bytes = room;
    }
    b.destination = whole_.data + whole_.records * bytes;
    b.placed = true;
    ++copying_;
    whole_.records += left;
    hold.unlock();
    changed_.notify_all();
  } else {
    while (left > 0) {
      if (!forming_) {
        try {
          forming_ = pool_->take();
        } catch (const std::bad_alloc&) {
          return fail_for_memory(path_);
        }
      }
      const std::size_t n = std::min(left, chunk_records_ - formed_);
      std::memcpy(forming_.get() + formed_ * bytes, from, n * bytes);
      formed_ += n;
      from += n * bytes;
      left -= n;
      if (formed_ == chunk_records_ && !hand_over()) return false;
    }
  }
  // Lines are numbered in each file from 1, as an editor shows them.
  if (b.first_of_file) lines_ = 0;
  const std::uint64_t before = lines_;
  lines_ += b.lines;
  const std::string& path = files_[b.file].path;
  auto at_line = [&] { return path + ": line " + std::to_string(before + b.lines + 1); };
  switch (b.fault_kind) {
    case block::fault::none:
      return true;
    case block::fault::not_whole:
      return fail(at_line() + " is not whole (the file ends inside it): " + b.fault_text);
    case block::fault::too_long:
      return fail(at_line() + " is longer than a line of any table: " + b.fault_text);
    case block::fault::not_of_table:
      return fail(at_line() + " is not a line of " + program_->name + "'s table" +
                  (params_.scores ? " with scores" : "") +
                  (params_.tradeoff ? " with the trade-off" : "") + ": " + b.fault_text);
    case block::fault::beyond_type:
      return fail(at_line() + " holds a number beyond its column's type (of m = " +
                  std::to_string(params_.m) + "): " + b.fault_text);
    case block::fault::not_frames:
      return fail(path + ": what follows line " + std::to_string(before) +
                  " is not zstd frames of whole lines");
    case block::fault::torn_frame:
      return fail(path + ": the file ends inside a frame, after line " + std::to_string(before));
    case block::fault::frame_too_large:
      return fail(path + ": a frame after line " + std::to_string(before) +
                  " holds more than a run's frames do; decompress the file first (zstd -d)");
    case block::fault::read_failed:
      return fail(path + ": " + std::strerror(b.fault_errno));
    case block::fault::out_of_memory:
      return fail_for_memory(path);
  }
  return true;
}

void table_reader::assemble(int workers) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  bool ok = true;
  {
    worker_crew crew;
    auto run = [this](int seat) { work(seat); };
    const int started = total_bytes_ > 0 ? crew.start(workers, run) : 0;
    std::unique_ptr<frame_decompressor> frames;
    std::vector<char> text;
    for (;;) {
      block* b = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        if (started == 0) {
          // No thread to read with: this one reads each block itself.
          if (stopping_.load() || no_more_) break;
          b = ring_[claimed_ % ring_.size()].get();
          claim(*b);
          hold.unlock();
          try {
            if (files_[b->file].compressed && !frames) {
              frames = std::make_unique<frame_decompressor>();
            }
          } catch (const std::bad_alloc&) {
            ok = fail_for_memory(path_);
            break;
          }
          read_block(*b, text, frames.get());
        } else {
          if (assembled_ == claimed_ && no_more_) break;
          changed_.wait(hold, [&] {
            return stopping_.load() || (assembled_ == claimed_ && no_more_) ||
                   (assembled_ < claimed_ && ring_[assembled_ % ring_.size()]->ready);
          });
          if (stopping_.load()) break;
          if (assembled_ == claimed_) break;
          b = ring_[assembled_ % ring_.size()].get();
        }
      }
      const bool put = put_block(*b);
      const bool last = b->last;
      {
        std::unique_lock<std::mutex> hold(lock_);
        // No worker to copy it: this thread does.
        if (started == 0) copy_into_place(*b, hold);
        // A chunk's records are copied, and a worker lets go of its own.
        if (chunk_records_ > 0 || started == 0) b->busy = false;
        ++assembled_;
        if (!put || last) stopping_.store(true);
      }
      changed_.notify_all();
      if (!put) {
        ok = false;
        break;
      }
      if (last) break;
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_.store(true);
    }
    changed_.notify_all();
  }
  if (ok && chunk_records_ > 0 && formed_ > 0) hand_over();
  if (ok && chunk_records_ == 0 && whole_.data != nullptr) {
    // The array keeps the pages its records take, no more.
    const std::size_t keep = std::max<std::size_t>(
        (whole_.records * static_cast<std::size_t>(kept_.bytes) + 4095) & ~std::size_t{4095}, 4096);
    if (keep < whole_.mapped_bytes) {
      munmap(whole_.data + keep, whole_.mapped_bytes - keep);
      whole_.mapped_bytes = keep;
    }
  }
  handoff_.finish(why_);
}

bool table_reader::hand_over() {
  const std::size_t records = formed_;
  formed_ = 0;
  return handoff_.hand_over(std::move(forming_), records);
}

record_source::next_state table_reader::next(chunk_memory& chunk, std::size_t& records,
                                             int wait_ms) {
  if (!started_) return next_state::failed;
  return handoff_.next(chunk, records, wait_ms);
}

bool table_reader::wait_for(int wait_ms) { return !started_ || handoff_.wait_finished(wait_ms); }

whole_records table_reader::take_whole() {
  const std::lock_guard<std::mutex> hold(lock_);
  whole_records out = whole_;
  whole_ = {};
  return out;
}

}  // namespace fairpack
