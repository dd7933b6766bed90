// Decisions kept and decisions in batches.
#include "decision_batch.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>

#include "parallel.h"
#include "profile.h"

namespace fairpack {

std::unique_ptr<decision_maker> decision_set::take_maker() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!makers_.empty()) {
      std::unique_ptr<decision_maker> maker = std::move(makers_.back());
      makers_.pop_back();
      return maker;
    }
  }
  return std::make_unique<decision_maker>(tables_);
}

void decision_set::give_back(std::unique_ptr<decision_maker> maker) {
  const std::lock_guard<std::mutex> hold(lock_);
  // As many as a batch has threads, and one for a single decision.
  if (makers_.size() <= static_cast<std::size_t>(workers_max)) makers_.push_back(std::move(maker));
}

namespace {

// Whether two parameter sets give the same decisions: every parameter
// that a decision depends on, compared bit for bit (a NaN is the same
// parameter as itself). A new parameter breaks the assertion below, so
// that it is not forgotten here.
bool same_decisions(const run_params& a, const run_params& b) {
  return a.m == b.m && a.r == b.r &&
         std::bit_cast<std::uint32_t>(a.omega) == std::bit_cast<std::uint32_t>(b.omega) &&
         std::bit_cast<std::uint32_t>(a.epsilon) == std::bit_cast<std::uint32_t>(b.epsilon) &&
         a.alternative == b.alternative && a.scores == b.scores && a.tradeoff == b.tradeoff;
}
// The parameters known here; omega, epsilon, m, r, alternative, scores and
// tradeoff decide.
struct known_params {
  float omega, epsilon;
  int m, r, zstd_level, part, parts;
  const char* output;
  int workers;
  alternative_rule alternative;
  bool scores;
  bool tradeoff;
};
static_assert(sizeof(run_params) == sizeof(known_params),
              "a parameter was added: say in same_decisions whether decisions depend on it");

constexpr std::size_t sets_kept = 4;
// The kept sets and their lock, never destroyed: a caller's thread may be
// preparing a set while the process ends (a daemon thread of Python's as
// its interpreter exits), after the static objects are gone.
struct kept_decision_sets {
  std::mutex lock;
  std::list<std::shared_ptr<decision_set>> sets;
};
kept_decision_sets& kept() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  static kept_decision_sets& sets = *new kept_decision_sets();
  return sets;
}

}  // namespace

std::shared_ptr<decision_set> decision_set_for(const variant_profile& profile,
                                               const run_params& params, int task_cpus) {
  // Held while a set is prepared: a second caller of the same parameters
  // waits for it rather than prepare it again.
  kept_decision_sets& kept_sets = kept();
  const std::lock_guard<std::mutex> hold(kept_sets.lock);
  std::list<std::shared_ptr<decision_set>>& sets = kept_sets.sets;
  for (auto it = sets.begin(); it != sets.end(); ++it) {
    if (&(*it)->tables().profile() == &profile &&
        same_decisions((*it)->tables().params(), params)) {
      sets.splice(sets.begin(), sets, it);
      return sets.front();
    }
  }
  auto set = std::make_shared<decision_set>();
  if (!set->tables_.prepare(params, profile, task_cpus)) return nullptr;
  sets.push_front(set);
  if (sets.size() > sets_kept) sets.pop_back();
  return set;
}

namespace {

// Rows a thread claims at a time.
constexpr std::size_t rows_per_block = 64;

}  // namespace

decision_batch::decision_batch(std::shared_ptr<decision_set> set, scenario_reader in,
                               std::size_t rows, char* records, int workers, int task_cpus,
                               whole_numbers wholes)
    : set_(std::move(set)),
      in_(in),
      rows_(rows),
      records_(records),
      layout_(table_record_layout(set_->tables().params(), set_->tables().profile(), "admitted",
                                  wholes)),
      column_count_(
          table_columns(set_->tables().profile(), columns_, extras_of(set_->tables().params()))) {
  const int asked = workers > 0 ? std::min(workers, workers_max) : default_workers(task_cpus);
  const auto wanted = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(asked), (rows + rows_per_block - 1) / rows_per_block));
  // Counted before they start, so that no wait ends before they have.
  running_.store(wanted);
  const int started = crew_.start(wanted, seat_work_);
  if (started < wanted) {
    const std::lock_guard<std::mutex> hold(lock_);
    running_.fetch_sub(wanted - started);
  }
  // Not one could start: this thread decides them.
  if (started == 0 && wanted > 0) {
    running_.fetch_add(1);
    work();
  }
}

void decision_batch::work() {
  try {
    std::unique_ptr<decision_maker> maker = set_->take_maker();
    const decision_tables& tables = set_->tables();
    const run_params& params = tables.params();
    const variant_profile& profile = tables.profile();
    const auto record_bytes = static_cast<std::size_t>(layout_.bytes);
    const auto admitted_at = static_cast<std::size_t>(layout_.fields[column_count_].offset);
    std::vector<scenario_field> fields(2 * static_cast<std::size_t>(profile.occupied_bins) + 2);
    line_values v{};
    char line[line_bytes_max];
    for (;;) {
      const std::size_t first = next_.fetch_add(rows_per_block);
      if (first >= rows_ || stopping_.load()) break;
      const std::size_t last = std::min(rows_, first + rows_per_block);
      std::memset(records_ + first * record_bytes, 0, (last - first) * record_bytes);
      for (std::size_t i = first; i < last; ++i) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
          fields[f].value = static_cast<int>(std::clamp<long long>(in_(i, f), INT_MIN, INT_MAX));
        }
        scenario s;
        if (check_scenario(fields, params, profile, s).verdict != scenario_verdict::admitted) {
          continue;
        }
        const char* end = maker->put_line(s, line);
        char* record = records_ + i * record_bytes;
        if (end == nullptr || !read_line_values(line, static_cast<std::size_t>(end - line),
                                                columns_, column_count_, 0, v)) {
          failed_.store(true);
          continue;
        }
        put_record_columns(record, layout_, v, 0, column_count_);
        record[admitted_at] = 1;
      }
    }
    set_->give_back(std::move(maker));
  } catch (...) {
    failed_.store(true);
  }
  const std::lock_guard<std::mutex> hold(lock_);
  running_.fetch_sub(1);
  ended_.notify_all();
}

bool decision_batch::wait_for(int wait_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return ended_.wait_for(hold, std::chrono::milliseconds(wait_ms),
                         [&] { return running_.load() == 0; });
}

void decision_batch::stop() {
  stopping_.store(true);
  crew_.join();
}

}  // namespace fairpack
