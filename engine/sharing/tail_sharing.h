// Sharing result tails by prior fill. A scenario's tail (its demand and
// everything after the occupancy fields) depends only on the demand and on
// the prior fill of each bin, so the occupancy states that share a fill
// vector share their tails: each demand pair evaluates one tail per
// distinct fill vector (numbered in fill_index.h), and every admitted
// scenario costs its prefix and a copy of its tail. Memory stays within
// fixed budgets whatever m is.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bounds.h"
#include "budgets.h"
#include "fill_index.h"
#include "result_line.h"
#include "scenarios.h"
#include "selection.h"

namespace fairpack {

struct run_params;
struct variant_profile;

// The tails of the numbered fill vectors for one demand pair, back to back:
// tail i from start[i] to start[i + 1], with room for a fixed-size copy
// past the last.
struct demand_tails {
  std::vector<char> text;
  std::vector<std::size_t> start;
  // The same tails as records, for a reader that asked for them: tail i
  // from i * (record bytes of a tail).
  std::vector<char> records;
  tail_text of(int id) const {
    const std::size_t i = static_cast<std::size_t>(id);
    return {text.data() + start[i], start[i + 1] - start[i]};
  }
};

// The grouped candidates of saturated demands (d1 at a fill vector's free
// room), by fill vector and clamped d2, shared by the workers of one run:
// the first worker to need them builds them, every worker reads them, and
// none builds them again. Kept each its own, fifteen workers of fairpack4
// -m 8 -r 3 built them fifteen times over, half the run's CPU. What is kept
// stays within budget bytes; the table of their places is counted in it.
class shared_groups {
 public:
  shared_groups(std::size_t fill_vectors, std::size_t columns, std::size_t budget);
  ~shared_groups();
  shared_groups(const shared_groups&) = delete;
  shared_groups& operator=(const shared_groups&) = delete;

  // Whether the table of places fit the budget: a run of many fill vectors
  // and demands keeps its groups each worker its own.
  bool usable() const { return !places_.empty(); }
  // The groups kept for fill vector id and clamped d2, or null.
  const candidate_groups* find(std::size_t id, std::size_t column) const;
  // Keeps a copy of groups for fill vector id and clamped d2 when the
  // budget allows, and gives what is kept there (this copy or another
  // worker's, the same groups), or null.
  const candidate_groups* keep(std::size_t id, std::size_t column, const candidate_groups& groups);

 private:
  std::size_t columns_ = 0;
  std::size_t budget_ = 0;
  std::atomic<std::size_t> used_{0};
  std::vector<std::atomic<candidate_groups*>> places_;
};

// The tails of one demand pair at a time, for one evaluating thread.
class tail_evaluator {
 public:
  // The saturated groups come from shared when it is given (and usable),
  // else from the evaluator's own cache.
  tail_evaluator(const shared_fills& shared, const run_params& params,
                 const variant_profile& profile, const sharing_budgets& budgets,
                 shared_groups* saturated = nullptr);

  // Takes a demand pair. With numbered fill vectors the tails of all of
  // them are evaluated here, into the evaluator's own tails or into out;
  // else each as a state asks for it. False when a stop was asked for.
  bool start_demand(int d1, int d2) { return start_demand(d1, d2, tails_); }
  bool start_demand(int d1, int d2, demand_tails& out);
  // The tails evaluated into the evaluator's own (numbered), or the tail of
  // state s (else), for the present demand pair. The second gives no tail
  // when a stop was asked for.
  const demand_tails& tails() const { return tails_; }
  bool tail_of_state(const scenario& s, tail_text& tail);
  // The demand-and-tail text of one scenario for its own demand pair, into
  // out (line_bytes_max bytes): from its fill vector's unit table or the
  // groups its slot keeps, when numbered, else searched. Takes the
  // scenario's demand pair. Null when a stop was asked for.
  char* put_tail_of(const scenario& s, char* out);

 private:
  // The candidates of a fill vector depend on the demand only while it
  // binds: beyond the free room of the bins, more items offered change
  // nothing. Each numbered fill vector keeps the grouped candidates of the
  // last clamped demand it met, so a run of demands that saturate reuses
  // them.
  //
  // Every row of demands whose d1 reaches the free room repeats the groups
  // of the first such row, which the slot keeps by clamped d2 while the
  // cache budget allows: a run meets those rows over and over.
  //
  // What a slot keeps is allocated once it keeps anything, and counted in
  // the cache budget with its bookkeeping: a slot that keeps nothing costs
  // a few bytes, whatever the number of fill vectors and of workers.
  struct held_groups {
    int d1 = -1;  // clamped demand of the groups held, -1 for none
    int d2 = -1;
    candidate_groups groups;
    std::size_t bytes = 0;
    // By clamped d2, for d1 at the free room; null where none is kept.
    std::vector<std::unique_ptr<candidate_groups>> saturated;
  };
  struct group_slot {
    std::int64_t free_room = 0;
    std::unique_ptr<held_groups> held;
  };
  struct cached_tail {
    fill_vector fills{};
    std::uint64_t demand_serial = 0;  // 0: empty
    std::size_t length = 0;
    char text[line_bytes_max + short_copy];
  };

  const candidate_groups* groups_for(group_slot* slot, const scenario& s);
  // Writes the tail of the representative's fill vector for the present
  // demand pair to out (line_bytes_max bytes); null when stopped.
  char* evaluate(const scenario& representative, group_slot* slot, char* out);
  // The same from the unit table of fill vector id.
  char* evaluate_unit(int id, char* out);

  const shared_fills& shared_;
  const run_params& params_;
  const variant_profile& profile_;
  sharing_budgets budgets_;
  shared_groups* saturated_;  // null: the saturated groups are kept here
  int d1_ = 0;
  int d2_ = 0;
  std::uint64_t demand_serial_ = 0;
  demand_tails tails_;
  std::vector<group_slot> slots_;
  std::size_t cached_group_bytes_ = 0;
  std::vector<cached_tail> cache_;
  candidate_groups scratch_;
  group_selection_scratch selection_scratch_;
};

// Writes the lines of the listed states, state next onwards, for one
// demand pair's tails (numbered fill vectors), up to state last (the end
// of the list at most), as long as a line of
// shared.line_room() bytes still fits before limit; past limit there must be
// short_copy bytes of room. Returns the end of the text and moves next past
// the states written. The loop does nothing else, so the caller looks at
// stop requests and progress between calls.
char* put_listed_lines(char* out, const char* limit, const shared_fills& shared,
                       const demand_tails& tails, std::size_t& next,
                       std::size_t last = static_cast<std::size_t>(-1));

}  // namespace fairpack
