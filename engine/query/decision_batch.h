// Decisions for a caller that asks many times (the module): the tables of
// the last few parameter sets kept for the calls that follow, and many
// scenarios decided at once on the engine's crew.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "crew.h"
#include "decision.h"
#include "function_ref.h"
#include "records.h"

namespace fairpack {

// The tables of one program's parameters, and the makers that calls took
// and gave back, with what they have grouped. Shared: a set that newer
// ones push out of the kept list lives on while a call holds it.
class decision_set {
 public:
  decision_set() = default;
  decision_set(const decision_set&) = delete;
  decision_set& operator=(const decision_set&) = delete;

  const decision_tables& tables() const { return tables_; }
  // A maker of these tables for one thread: one given back earlier, else a
  // new one. Safe for threads at once.
  std::unique_ptr<decision_maker> take_maker();
  void give_back(std::unique_ptr<decision_maker> maker);

 private:
  friend std::shared_ptr<decision_set> decision_set_for(const variant_profile&, const run_params&,
                                                        int);
  decision_tables tables_;
  std::mutex lock_;
  std::vector<std::unique_ptr<decision_maker>> makers_;
};

// The set of profile's params: one of the last few prepared, when its
// parameters are the same bit for bit, else prepared now (a while for a
// large m) and kept. Null when a stop was asked for while preparing. Safe
// for threads at once.
std::shared_ptr<decision_set> decision_set_for(const variant_profile& profile,
                                               const run_params& params, int task_cpus);

// Field f of row i of the scenarios asked, as a whole number; read by any
// of the batch's threads at once.
using scenario_reader = function_ref<long long(std::size_t row, std::size_t field)>;

// Many scenarios decided at once on the engine's crew, into records of
// table_record_layout(params, profile, "admitted", wholes): an admitted row's
// columns with admitted 1, every other row all zero. Rows go in blocks,
// each claimed by one thread, which zeroes its records and fills those of
// the admitted rows. The reader and the records must outlive the batch.
class decision_batch {
 public:
  // Starts threads workers (0: default_workers of task_cpus; at most
  // workers_max), fewer for few rows; where the system starts none, the
  // calling thread decides every row before the constructor returns.
  decision_batch(std::shared_ptr<decision_set> set, scenario_reader in, std::size_t rows,
                 char* records, int workers, int task_cpus,
                 whole_numbers wholes = whole_numbers::int32);
  // Stops and joins the threads, however the caller ends.
  ~decision_batch() { stop(); }
  decision_batch(const decision_batch&) = delete;
  decision_batch& operator=(const decision_batch&) = delete;

  // Waits at most wait_ms for the rows; true once every row is decided.
  bool wait_for(int wait_ms);
  // The threads stop at their next block; they are gone when it returns.
  void stop();
  // A decision could not be made (out of memory).
  bool failed() const { return failed_.load(); }

 private:
  void work();
  // What each thread of the crew runs; alive as long as the batch.
  struct seat_work {
    decision_batch* batch;
    void operator()(int) const { batch->work(); }
  };

  std::shared_ptr<decision_set> set_;
  scenario_reader in_;
  std::size_t rows_;
  char* records_;
  record_layout layout_;
  column columns_[columns_max];
  int column_count_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> running_{0};
  std::mutex lock_;
  std::condition_variable ended_;
  seat_work seat_work_{this};
  worker_crew crew_;
};

}  // namespace fairpack
