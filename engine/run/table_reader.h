// A result file read back into the records a run forms: the file's table
// known from its name (or from its first line where the name says
// nothing), its text cut into blocks of whole lines (a compressed file's
// into runs of whole frames), each block read by one of the crew into its
// own records, and the blocks put together in file order: in chunks, or
// into one array.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "params.h"
#include "record_table.h"
#include "records.h"

namespace fairpack {

struct variant_profile;

// What a file's name says of its table: the run that wrote it by that
// name. known is false for a name no run gives.
struct table_name_facts {
  bool known = false;
  const variant_profile* program = nullptr;
  run_params params;  // m, r, omega, epsilon, the rule, scores, tradeoff, part
  bool compressed = false;
};
// Reads the file name (its last component) against the programs' names.
table_name_facts facts_of_name(const std::string& path,
                               std::span<const variant_profile* const> programs);

struct table_read_request {
  // The files, read one after the other as one table (the parts of a
  // table, in order): every one of them the same program's, of the same
  // columns.
  std::vector<std::string> paths;
  // The programs of the build, whose tables a file may hold.
  std::span<const variant_profile* const> programs;
  // The caller's word, over the name's: the program, and m (which sets
  // the whole numbers' types); null and -1 where the caller says nothing.
  const variant_profile* program = nullptr;
  int m = -1;
  whole_numbers wholes = whole_numbers::int32;
  // The columns kept, by name, in the order given; none: all of them.
  std::vector<std::string> columns;
  // Records of a chunk; 0: the whole file as one array.
  std::size_t chunk_records = 0;
  int workers = 0;  // 0: default_workers of task_cpus
  int task_cpus = 0;
};

// One array of every record of the file, in memory of its own mapping:
// mapped_bytes of it at data, released with release_whole_records.
struct whole_records {
  char* data = nullptr;
  std::size_t records = 0;
  std::size_t mapped_bytes = 0;
};
void release_whole_records(whole_records& w);

class table_reader : public record_source {
 public:
  // Opens the file and knows its table, then starts reading it, on
  // workers threads and one of its own. A file that cannot be opened or
  // read as a table fails at once: failed() and why() say so.
  explicit table_reader(const table_read_request& request);
  // Stops the threads, whatever they were doing, and waits for them.
  ~table_reader() override;
  table_reader(const table_reader&) = delete;
  table_reader& operator=(const table_reader&) = delete;

  // Whether the file could not be opened (error_number() its errno) or is
  // no table that the request can read: why() says so; nothing is read.
  bool failed_at_open() const { return !started_; }
  int error_number() const { return error_number_; }
  // The file it failed to open, or the first.
  const std::string& path() const { return path_; }
  const variant_profile* program() const { return program_; }
  const run_params& params() const { return params_; }

  const record_layout& layout() const override { return kept_; }
  // With chunk_records: the next chunk, as record_table gives them.
  next_state next(chunk_memory& chunk, std::size_t& records, int wait_ms) override;
  const std::shared_ptr<chunk_pool>& pool() const override { return pool_; }
  const std::string& why() const override { return started_ ? handoff_.why() : why_; }
  // Once the reading is over: whether it failed for want of memory.
  bool out_of_memory() const { return out_of_memory_; }
  void cancel() override;

  // Without chunk_records: whether the whole file is read (or failed),
  // waiting at most wait_ms; then take_whole() gives its records.
  bool wait_for(int wait_ms);
  whole_records take_whole();

  // Text read at a time by one worker, and the bytes past it that it
  // reads to end its last line: a line of any table is shorter.
  static constexpr std::size_t block_bytes = std::size_t{1} << 20;

 private:
  struct block;
  struct table_file {
    std::string path;
    int fd = -1;
    std::int64_t size = 0;
    bool compressed = false;
  };
  bool open_file(const std::string& path, std::string& first_line);
  bool know_table(const table_read_request& request, const std::string& first_line);
  bool same_table(const table_read_request& request, const table_file& file,
                  const std::string& first_line);
  void next_file();
  bool claim(block& b);
  void read_block(block& b, std::vector<char>& text, class frame_decompressor* frames);
  void work(int seat);
  void assemble(int workers);
  bool put_block(block& b);
  // A block placed in the whole array copied there, hold (on lock_) let go
  // of meanwhile.
  void copy_into_place(block& b, std::unique_lock<std::mutex>& hold);
  // Hands the chunk formed over; false when cancelled.
  bool hand_over();
  bool fail(std::string why);
  bool fail_for_memory(const std::string& path);

  std::string path_;  // the first file's
  std::vector<table_file> files_;
  std::int64_t total_bytes_ = 0;
  bool started_ = false;
  int error_number_ = 0;
  const variant_profile* program_ = nullptr;
  run_params params_;
  column columns_[columns_max];
  int column_count_ = 0;
  record_layout full_;
  record_layout kept_;
  int kept_from_[columns_max + 1] = {};  // the table column of each kept one
  std::size_t chunk_records_ = 0;

  // The blocks in reading: a ring of them, each claimed by one worker in
  // file order and put together by the assembling thread in that order.
  std::vector<std::unique_ptr<block>> ring_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t claimed_ = 0;     // blocks claimed
  std::uint64_t assembled_ = 0;   // blocks put together
  int copying_ = 0;               // blocks placed in the whole array, not yet copied there
  std::size_t file_ = 0;          // the file the next block is of
  std::int64_t next_offset_ = 0;  // where the next block's bytes start in it
  bool no_more_ = false;          // the file's end is claimed
  std::atomic<bool> stopping_{false};

  // What is handed out: chunks, or the whole array.
  std::shared_ptr<chunk_pool> pool_;
  chunk_memory forming_;
  std::size_t formed_ = 0;
  chunk_handoff handoff_;
  whole_records whole_;
  std::uint64_t lines_ = 0;  // lines put together so far
  // Why the file cannot be read: said at once where it cannot be opened,
  // else, the reading over, through handoff_.
  std::string why_;
  bool out_of_memory_ = false;
  std::thread assembler_;
};

}  // namespace fairpack
