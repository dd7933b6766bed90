// The table as records, each pair's formed by the worker that evaluated
// its tails in their places in the chunks, handed over a chunk at a time.
#include "record_table.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <new>

#include "budgets.h"
#include "fill_index.h"
#include "parallel.h"
#include "profile.h"
#include "scenarios.h"
#include "tail_sharing.h"

namespace fairpack {

namespace {

// Past the last record a chunk has room for a fixed-size copy.
constexpr std::size_t copy_slack = 64;

// Copies short pieces with one fixed-size copy each: the sizes of a run's
// pieces are fixed, and both sides have the room.
inline void copy_piece(char* out, const char* from, std::size_t length) {
  if (length <= 8) {
    std::memcpy(out, from, 8);
  } else if (length <= 16) {
    std::memcpy(out, from, 16);
  } else if (length <= 32) {
    std::memcpy(out, from, 32);
  } else if (length <= 64) {
    std::memcpy(out, from, 64);
  } else {
    std::memcpy(out, from, length);
  }
}

}  // namespace

chunk_memory chunk_pool::take() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (spare_) return std::move(spare_);
  }
  // Not zeroed: every record is written before the chunk is handed out.
  allocation_point();
  return std::make_unique_for_overwrite<char[]>(bytes_ + copy_slack);
}

void chunk_pool::give_back(chunk_memory memory) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!spare_) spare_ = std::move(memory);
}

bool chunk_handoff::hand_over(chunk_memory chunk, std::size_t records) {
  std::unique_lock<std::mutex> hold(lock_);
  ready_ = std::move(chunk);
  ready_records_ = records;
  has_ready_ = true;
  changed_.notify_all();
  changed_.wait(hold, [this] { return !has_ready_ || cancelled_; });
  return !cancelled_;
}

void chunk_handoff::finish(const std::string& why) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!cancelled_) why_ = why;
    finished_ = true;
  }
  changed_.notify_all();
}

void chunk_handoff::cancel() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

record_source::next_state chunk_handoff::next(chunk_memory& chunk, std::size_t& records,
                                              int wait_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, std::chrono::milliseconds(wait_ms),
                         [this] { return has_ready_ || finished_; })) {
    return record_source::next_state::waiting;
  }
  if (has_ready_) {
    chunk = std::move(ready_);
    records = ready_records_;
    has_ready_ = false;
    hold.unlock();
    changed_.notify_all();
    return record_source::next_state::chunk;
  }
  return why_.empty() ? record_source::next_state::done : record_source::next_state::failed;
}

bool chunk_handoff::wait_finished(int wait_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(wait_ms), [this] { return finished_; });
}

record_table::record_table(const run_params& params, const variant_profile& profile,
                           std::size_t chunk_records, int workers, int task_cpus,
                           whole_numbers wholes)
    : params_(params),
      profile_(profile),
      layout_(table_record_layout(params, profile, nullptr, wholes)),
      chunk_records_(std::max<std::size_t>(chunk_records, 1)) {
  prefix_bytes_ = layout_.fields[demand_column(profile)].offset;
  tail_bytes_ = layout_.bytes - prefix_bytes_;
  pool_ = std::make_shared<chunk_pool>(chunk_records_ * static_cast<std::size_t>(layout_.bytes));
  producer_ = std::thread([this, workers, task_cpus] { produce(workers, task_cpus); });
}

record_table::~record_table() { cancel(); }

void record_table::cancel() {
  stopping_.store(true);
  handoff_.cancel();
  forming_moved_.notify_all();
  if (producer_.joinable()) producer_.join();
}

record_table::next_state record_table::next(chunk_memory& chunk, std::size_t& records,
                                            int wait_ms) {
  return handoff_.next(chunk, records, wait_ms);
}

std::size_t record_chunk_records_max(std::size_t record_bytes) {
  return std::max<std::size_t>(
      1, process_memory_bound() / chunks_within_bound / std::max<std::size_t>(record_bytes, 1));
}

namespace {

// How long a worker waits for room among the chunks before it looks
// whether the table was cancelled.
constexpr auto room_look = std::chrono::milliseconds(20);

}  // namespace

bool record_table::chunks_of(std::size_t first, std::size_t last, std::vector<char*>& chunks) {
  const std::size_t k0 = first / chunk_records_;
  const std::size_t k1 = (last - 1) / chunk_records_;
  std::unique_lock<std::mutex> hold(forming_lock_);
  while (k1 >= first_forming_ + forming_.size()) {
    if (stopping_.load()) return false;
    forming_moved_.wait_for(hold, room_look);
  }
  chunks.clear();
  for (std::size_t k = k0; k <= k1; ++k) {
    chunk_memory& memory = forming_[k % forming_.size()];
    if (!memory) memory = pool_->take();
    chunks.push_back(memory.get());
  }
  return true;
}

bool record_table::hand_over_first(std::size_t records) {
  chunk_memory chunk;
  {
    const std::lock_guard<std::mutex> hold(forming_lock_);
    chunk = std::move(forming_[first_forming_ % forming_.size()]);
  }
  // Taken by the caller, the chunk makes room for one more: the chunks
  // formed at once count the one handed over.
  if (!handoff_.hand_over(std::move(chunk), records)) return false;
  {
    const std::lock_guard<std::mutex> hold(forming_lock_);
    ++first_forming_;
  }
  forming_moved_.notify_all();
  return true;
}

void record_table::produce(int workers, int task_cpus) {
  // The caller's signals are the caller's: none lands on these threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  auto finish = [this](const char* why) { handoff_.finish(why != nullptr ? why : ""); };
  try {
    const int crew = workers > 0 ? workers : default_workers(task_cpus);
    shared_fills shared;
    // The states' records are kept here, not their text.
    sharing_budgets budgets;
    switch (prepare_pair_tails(params_, profile_, crew, shared, budgets)) {
      case pair_tails_setup::ready:
        break;
      case pair_tails_setup::stopped:
        return finish("stopped");
      case pair_tails_setup::empty:
        return finish(nullptr);
      case pair_tails_setup::not_numbered:
        return finish(fills_not_numbered_text);
    }
    column columns[columns_max];
    const int count = table_columns(profile_, columns, extras_of(params_));
    const int first_tail = demand_column(profile_);
    // Each state's occupancy columns as they stand in a record, and its
    // fill vector.
    std::vector<char> prefixes;
    std::vector<std::uint32_t> ids;
    char record[sizeof(line_values)];
    const bool listed = visit_admitted_states(params_, profile_, [&](const scenario& s) {
      line_values v{};
      for (int j = 0; j < profile_.occupied_bins; ++j) {
        const auto at = static_cast<std::size_t>(j);
        v.whole[2 * at] = s.o1[j];
        v.whole[2 * at + 1] = s.o2[j];
      }
      put_record_columns(record, layout_, v, 0, first_tail);
      prefixes.insert(prefixes.end(), record, record + prefix_bytes_);
      ids.push_back(static_cast<std::uint32_t>(shared.id_of(s, profile_)));
      return ids.size() % 4096 != 0 || !stopping_.load();
    });
    if (!listed) return finish(nullptr);
    prefixes.resize(prefixes.size() + copy_slack);
    const auto prefix = static_cast<std::size_t>(prefix_bytes_);
    const auto tail = static_cast<std::size_t>(tail_bytes_);
    const auto bytes = static_cast<std::size_t>(layout_.bytes);
    const std::size_t states = ids.size();
    const std::size_t total =
        static_cast<std::size_t>(plan_pairs(params_, profile_).pairs) * states;
    // Chunks formed at once: as many as half the memory bound holds, and
    // always those of one pair's records and two more, so that the first
    // pair not formed finds its room whatever the others hold.
    {
      const std::size_t span = (states + chunk_records_ - 1) / chunk_records_ + 1;
      const std::size_t within = process_memory_bound() / 2 / pool_->bytes();
      forming_.resize(std::max({span + 1, within, std::size_t{3}}));
    }
    // The workers read each tail's text into its record, once per pair,
    // and form the pair's records in their places.
    std::atomic<bool> readable{true};
    auto form_pair = [&](std::int64_t pair, demand_tails& t) {
      const std::size_t fills = t.start.size() - 1;
      t.records.resize(fills * tail + copy_slack);
      line_values v{};
      char one[sizeof(line_values)];
      for (std::size_t i = 0; i < fills; ++i) {
        const tail_text text = t.of(static_cast<int>(i));
        if (!read_line_values(text.text, text.length, columns, count, first_tail, v)) {
          readable.store(false);
          return false;
        }
        put_record_columns(one, layout_, v, first_tail, count);
        std::memcpy(t.records.data() + i * tail, one + prefix, tail);
      }
      if (stopping_.load()) return false;
      const std::size_t first = static_cast<std::size_t>(pair) * states;
      thread_local std::vector<char*> chunks;
      if (!chunks_of(first, first + states, chunks)) return false;
      const char* tails = t.records.data();
      const char* from = prefixes.data();
      const std::uint32_t* id = ids.data();
      std::size_t i = 0;
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::size_t at = c == 0 ? first % chunk_records_ : 0;
        const std::size_t end = std::min(chunk_records_, at + (states - i));
        char* out = chunks[c] + at * bytes;
        for (std::size_t place = at; place < end; ++place, ++i, out += bytes) {
          copy_piece(out, from + i * prefix, prefix);
          const char* its_tail = tails + static_cast<std::size_t>(id[i]) * tail;
          // The pair's last record ends where another worker's may begin:
          // copied to its end, not past it.
          if (i + 1 < states) {
            copy_piece(out + prefix, its_tail, tail);
          } else {
            std::memcpy(out + prefix, its_tail, tail);
          }
        }
      }
      return !stopping_.load();
    };
    const tails_step step = form_pair;
    // In walk order: each chunk whose records are all formed is handed over.
    std::size_t formed = 0;
    auto emit = [&](const demand_tails&) {
      formed += states;
      while ((first_forming_ + 1) * chunk_records_ <= formed) {
        if (!hand_over_first(chunk_records_)) return false;
      }
      return !stopping_.load();
    };
    // The workers' units together span the chunks formed at once and the
    // one the caller holds: a unit is formed whole, in order, before the
    // chunks it fills can be handed over, and a worker whose unit finds no
    // room waits for it. Of fairpack4 -m 12 -r 1 on 15 workers, units of 1,
    // 2, 4, 8 and 16 pairs took 1.4, 1.2, 1.1, 1.4 and 1.8 times the run's
    // compute alone: smaller units keep fewer pairs in a row for a
    // worker's groups, larger ones hold more workers waiting for room.
    const auto unit_pairs = static_cast<std::int64_t>(std::max<std::size_t>(
        1, (forming_.size() + 1) * chunk_records_ / (states * static_cast<std::size_t>(crew))));
    const parallel_end end =
        run_pair_tails(shared, params_, profile_, budgets, crew, emit, step, unit_pairs);
    switch (end) {
      case parallel_end::done:
        if (first_forming_ * chunk_records_ < total) {
          hand_over_first(total - first_forming_ * chunk_records_);
        }
        return finish(nullptr);
      case parallel_end::out_of_memory:
        return finish("out of memory");
      default:
        return finish(readable.load() ? nullptr : "a tail could not be read back");
    }
  } catch (const std::bad_alloc&) {
    return finish("out of memory");
  }
}

}  // namespace fairpack
