// A table as records instead of text: the walk of a run, in walk order,
// each line a record of table_record_layout, formed as a run forms its
// lines (the workers evaluate each demand pair's tails and form every
// record of the pair in its place in the chunks) and handed over in
// chunks, in walk order, with no file and no text lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "params.h"
#include "records.h"

namespace fairpack {

struct variant_profile;

// The memory of one chunk, and the chunks a caller has let go of, kept
// for the next: a table read chunk by chunk forms its records in memory it
// has touched already. Shared by the table and the chunks it handed out.
using chunk_memory = std::unique_ptr<char[]>;
class chunk_pool {
 public:
  explicit chunk_pool(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes() const { return bytes_; }
  chunk_memory take();
  void give_back(chunk_memory memory);

 private:
  std::mutex lock_;
  std::size_t bytes_;
  chunk_memory spare_;
};

// What hands a table's records out in chunks: the table a run forms, or a
// file read back.
class record_source {
 public:
  virtual ~record_source() = default;
  enum class next_state {
    chunk,    // chunk holds records * layout().bytes bytes
    waiting,  // nothing yet within the wait
    done,     // no more chunks
    failed,   // the records cannot be had: why() says so
  };
  virtual const record_layout& layout() const = 0;
  // The next chunk, waiting at most wait_ms for it; the chunk's memory
  // becomes the caller's, who may give it back to pool() when done.
  virtual next_state next(chunk_memory& chunk, std::size_t& records, int wait_ms) = 0;
  virtual const std::shared_ptr<chunk_pool>& pool() const = 0;
  virtual const std::string& why() const = 0;
  // Ends the forming early; the threads are gone when it returns.
  virtual void cancel() = 0;
};

// The chunks that one thread forms handed to the caller one at a time, and
// how the forming ended: what every record_source hands out through.
class chunk_handoff {
 public:
  // Hands chunk (of records records) over and waits until the caller has
  // taken it: the source holds one chunk at a time besides those the caller
  // keeps. False when cancelled.
  bool hand_over(chunk_memory chunk, std::size_t records);
  // The forming is over: why it failed, or empty (a cancelled one keeps no
  // why).
  void finish(const std::string& why);
  // Ends every wait, on both sides.
  void cancel();
  // The caller's side: the next chunk, waiting at most wait_ms.
  record_source::next_state next(chunk_memory& chunk, std::size_t& records, int wait_ms);
  // Whether the forming is over, waiting at most wait_ms.
  bool wait_finished(int wait_ms);
  // Once finished: why the forming failed, or empty.
  const std::string& why() const { return why_; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  chunk_memory ready_;
  std::size_t ready_records_ = 0;
  bool has_ready_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::string why_;
};

// The records of a chunk of the record table, at most: the chunks that
// are formed at once, the one handed over among them, take half of the
// process's memory bound at most (records of record_bytes bytes).
constexpr std::size_t chunks_within_bound = 6;
std::size_t record_chunk_records_max(std::size_t record_bytes);

class record_table : public record_source {
 public:
  // Starts forming the table of params in chunks of at most chunk_records
  // records, on workers threads besides its own (0: default_workers, of
  // task_cpus), whole numbers as wholes asks.
  record_table(const run_params& params, const variant_profile& profile, std::size_t chunk_records,
               int workers = 0, int task_cpus = 0, whole_numbers wholes = whole_numbers::int32);
  // Stops the threads, whatever they were doing, and waits for them.
  ~record_table() override;
  record_table(const record_table&) = delete;
  record_table& operator=(const record_table&) = delete;

  const record_layout& layout() const override { return layout_; }
  // The walk done, next() says done.
  next_state next(chunk_memory& chunk, std::size_t& records, int wait_ms) override;
  const std::shared_ptr<chunk_pool>& pool() const override { return pool_; }
  const std::string& why() const override { return handoff_.why(); }
  void cancel() override;

 private:
  void produce(int workers, int task_cpus);
  // The chunks that hold the records from first up to last, into chunks,
  // once they are among those formed at once; false when cancelled first.
  bool chunks_of(std::size_t first, std::size_t last, std::vector<char*>& chunks);
  // Hands the first chunk being formed over, of records records, and
  // makes room for the next; false when cancelled.
  bool hand_over_first(std::size_t records);

  run_params params_;
  const variant_profile& profile_;
  record_layout layout_;
  std::size_t chunk_records_;
  int prefix_bytes_ = 0;  // the occupancy columns of a record
  int tail_bytes_ = 0;    // the demand and everything after it

  std::shared_ptr<chunk_pool> pool_;
  // The chunks the workers form at once, each worker its pairs' records in
  // their places: chunk k (records from k * chunk_records_) at k modulo
  // their count, from the first not yet taken by the caller.
  std::mutex forming_lock_;
  std::condition_variable forming_moved_;
  std::vector<chunk_memory> forming_;
  std::size_t first_forming_ = 0;

  chunk_handoff handoff_;
  std::atomic<bool> stopping_{false};  // cancelled, as the workers see it
  std::thread producer_;
};

}  // namespace fairpack
