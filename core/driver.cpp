// The run and the per-scenario pipeline: candidates, selection, result line.
#include "driver.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "output.h"
#include "placements.h"
#include "progress.h"
#include "scenarios.h"
#include "selection.h"
#include "trace.h"

namespace fairpack {

volatile std::sig_atomic_t interrupt_signal = 0;
std::size_t state_list_bytes_max = std::size_t{2} << 20;
std::size_t group_cache_bytes_max = std::size_t{2} << 20;

namespace {

void on_signal(int signal) { interrupt_signal = signal; }

struct run {
  const run_params& params;
  const variant_profile& profile;
  const file_names& names;
  trace_sink* trace;
  std::FILE* messages;
  progress_display progress;
  line_output result;
  bool started = false;  // the first admitted scenario has been reached
  int choices = 0;
  std::vector<placement> candidates;
  std::vector<metric_record> records;
};

int report(run& x, const char* action, const char* name, int error) {
  x.progress.erase();
  std::fprintf(x.messages, "%s: cannot %s %s: %s\n", x.profile.name, action, name,
               std::strerror(error));
  return status_failure;
}

// The first admitted scenario opens the result file for appending, so that a
// run that admits nothing creates no file. A run that keeps its candidates in
// memory removes a stale file bearing the candidate-file name, as the
// per-scenario work file would have replaced and removed it.
int start_output(run& x) {
  if (x.started) return 0;
  x.started = true;
  if (x.profile.remove_candidate_file) {
    errno = 0;
    if (std::remove(x.names.candidate) != 0 && errno != ENOENT) {
      return report(x, "remove", x.names.candidate, errno);
    }
  }
  if (!x.result.open(x.names.result, "a")) {
    return report(x, "write", x.names.result, x.result.error());
  }
  return 0;
}

// The probe's candidate file, left on disk: one line per candidate.
int write_candidate_file(run& x) {
  line_output file;
  if (!file.open(x.names.candidate, "w")) {
    return report(x, "write", x.names.candidate, file.error());
  }
  for (const placement& p : x.candidates) {
    char line[candidate_line_bytes_max];
    const char* end = put_candidate_line(line, p, x.profile.bin_count);
    file.append(line, static_cast<std::size_t>(end - line));
  }
  if (!file.close()) return report(x, "write", x.names.candidate, file.error());
  return 0;
}

int append_line(run& x, const char* line, const char* end) {
  if (x.result.append(line, static_cast<std::size_t>(end - line))) return 0;
  return report(x, "write", x.names.result, x.result.error());
}

// Flushes the whole lines gathered so far and stops with the signal's status.
int stop_on_signal(run& x) {
  x.progress.erase();
  if (!x.result.close()) report(x, "write", x.names.result, x.result.error());
  return status_signal_base + interrupt_signal;
}

// The scenario's result tail, evaluated from its own candidates.
char* evaluate_tail(run& x, const scenario& s, char* out) {
  x.choices = 0;
  find_candidates(s, x.params.m, x.params.r, x.profile, x.candidates);
  return select_and_put_tail(out, s, x.params, x.profile, x.candidates, x.records, x.trace,
                             x.choices);
}

// Scenarios a run admits: every demand pair with every occupancy state.
std::int64_t admitted_total(const run_params& params, const variant_profile& profile,
                            std::int64_t states) {
  const demand_range r1 = d1_range(params, profile);
  const demand_range r2 = d2_range(params, profile);
  if (r1.last < r1.first || r2.last < r2.first) return 0;
  return static_cast<std::int64_t>(r1.last - r1.first + 1) * (r2.last - r2.first + 1) * states;
}

// One evaluation per admitted scenario, in walk order.
int run_each_scenario(run& x) {
  std::int64_t states = 0;
  visit_admitted_states(
      x.params, x.profile,
      [](void* count, const scenario&) { ++*static_cast<std::int64_t*>(count); }, &states);
  x.progress.set_total(admitted_total(x.params, x.profile, states));
  std::int64_t done = 0;
  int status = 0;
  enumerate_scenarios(x.params, x.profile, [&](const scenario& s) {
    char line[line_bytes_max];
    char* end = put_demand_prefix(put_occupancy_prefix(line, s, x.profile), s);
    // The candidates come before the result file, as in the pipeline of a
    // scenario: the probe's candidate file is complete before the result
    // file is opened.
    end = evaluate_tail(x, s, end);
    if (!x.profile.remove_candidate_file) status = write_candidate_file(x);
    if (status == 0) status = start_output(x);
    if (status == 0) status = append_line(x, line, end);
    if (status == 0 && interrupt_signal != 0) status = stop_on_signal(x);
    x.progress.update(++done);
    return status == 0;
  });
  return status;
}

// Lines are assembled from pieces copied with a fixed size when short.
constexpr std::size_t short_copy = 64;
static_assert(short_copy <= line_output::copy_slack);

// The distinct prior-fill vectors of a run's occupancy states, each with the
// first state that has it, and an index from a vector to its number.
class fill_table {
 public:
  using fills = std::array<int, bin_count_max>;

  static fills of(const scenario& s, const variant_profile& profile) {
    fills f{};
    for (int b = 0; b < profile.bin_count; ++b) f[b] = prior_content(s, profile, b);
    return f;
  }

  int find_or_add(const scenario& s, const variant_profile& profile) {
    const fills f = of(s, profile);
    if (2 * vectors_.size() + 2 > index_.size()) grow();
    std::size_t at = slot_of(f);
    for (; index_[at] >= 0; at = (at + 1) & (index_.size() - 1)) {
      if (vectors_[static_cast<std::size_t>(index_[at])] == f) return index_[at];
    }
    index_[at] = static_cast<int>(vectors_.size());
    vectors_.push_back(f);
    representatives_.push_back(s);
    return index_[at];
  }

  // The state must be one that find_or_add has seen.
  int find(const scenario& s, const variant_profile& profile) const {
    const fills f = of(s, profile);
    for (std::size_t at = slot_of(f);; at = (at + 1) & (index_.size() - 1)) {
      if (vectors_[static_cast<std::size_t>(index_[at])] == f) return index_[at];
    }
  }

  const std::vector<scenario>& representatives() const { return representatives_; }

 private:
  std::size_t slot_of(const fills& f) const {
    std::uint64_t h = 0;
    for (int v : f) h = (h + static_cast<std::uint32_t>(v)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (index_.size() - 1);
  }

  void grow() {
    index_.assign(index_.empty() ? 64 : 2 * index_.size(), -1);
    for (std::size_t i = 0; i < vectors_.size(); ++i) {
      std::size_t at = slot_of(vectors_[i]);
      while (index_[at] >= 0) at = (at + 1) & (index_.size() - 1);
      index_[at] = static_cast<int>(i);
    }
  }

  std::vector<fills> vectors_;
  std::vector<scenario> representatives_;
  std::vector<int> index_;
};

// The occupancy states of a run in walk order, each as its prefix text (in
// one pool, each ending where the next begins) and its fill vector's number.
// Kept while it fits its budget; past it the states are searched again for
// every demand pair, which keeps memory bounded whatever m is.
struct state_list {
  std::vector<char> prefixes;
  std::vector<std::uint32_t> prefix_end;
  std::vector<int> fill_id;
  bool complete = true;
};

// One pass over the states: their count, their fill vectors, and the list
// while it fits.
struct state_census {
  fill_table* table;
  state_list* list;
  const variant_profile* profile;
  std::int64_t count;
};

void take_census(void* context, const scenario& s) {
  state_census& c = *static_cast<state_census*>(context);
  ++c.count;
  const int id = c.table->find_or_add(s, *c.profile);
  state_list& list = *c.list;
  if (!list.complete) return;
  char prefix[occupied_bins_max * 2 * (int_text_max + 1)];
  const std::size_t length =
      static_cast<std::size_t>(put_occupancy_prefix(prefix, s, *c.profile) - prefix);
  if (list.prefixes.size() + length + short_copy + 8 * list.fill_id.size() > state_list_bytes_max) {
    list = state_list{};
    list.complete = false;
    return;
  }
  list.prefixes.insert(list.prefixes.end(), prefix, prefix + length);
  list.prefix_end.push_back(static_cast<std::uint32_t>(list.prefixes.size()));
  list.fill_id.push_back(id);
}

struct tail_text {
  char text[line_bytes_max];
  std::size_t length;
};

// Appends one result line: an occupancy prefix and the demand-and-tail text
// of its fill vector.
int emit_line(run& x, const char* prefix, std::size_t prefix_length, const tail_text& tail) {
  char* line = x.result.begin_line(prefix_length + tail.length);
  if (line == nullptr) return report(x, "write", x.names.result, x.result.error());
  // Short pieces go in one fixed-size copy each; the buffers on both sides
  // have the room.
  if (prefix_length <= short_copy) {
    std::memcpy(line, prefix, short_copy);
  } else {
    std::memcpy(line, prefix, prefix_length);
  }
  line += prefix_length;
  if (tail.length <= short_copy) {
    std::memcpy(line, tail.text, short_copy);
  } else {
    std::memcpy(line, tail.text, tail.length);
  }
  x.result.end_line(line + tail.length);
  return 0;
}

// The candidates of a fill vector depend on the demand only while it binds:
// beyond the free room of the bins, more items offered change nothing. Each
// fill vector keeps the grouped candidates of the last clamped demand it
// met, so a run of demands that saturate reuses them.
struct group_slot {
  std::int64_t free_room = 0;
  int d1 = -1;  // clamped demand of the groups held, -1 for none
  int d2 = -1;
  candidate_groups groups;
  std::size_t bytes = 0;
};

std::int64_t free_room(const scenario& s, int m, const variant_profile& profile) {
  std::int64_t room = 0;
  for (int b = 0; b < profile.bin_count; ++b) room += m - prior_content(s, profile, b);
  return room;
}

std::size_t groups_bytes(const candidate_groups& g) {
  return g.groups.capacity() * sizeof(candidate_group) + g.index.capacity() * sizeof(int);
}

const candidate_groups& groups_for(group_slot& slot, const scenario& s, const run_params& params,
                                   const variant_profile& profile, candidate_groups& scratch,
                                   std::size_t& cached_bytes) {
  // Offering more class-1 items than the free room, or class-2 items whose
  // units reach it, leaves every bound of the search slack.
  const std::int64_t room = slot.free_room;
  scenario clamped = s;
  clamped.d1 = s.d1 < room ? s.d1 : static_cast<int>(room);
  if (static_cast<std::int64_t>(s.d2) * params.r >= room) {
    clamped.d2 = static_cast<int>((room + params.r - 1) / params.r);
  }
  if (slot.d1 == clamped.d1 && slot.d2 == clamped.d2) return slot.groups;
  if (slot.d1 < 0 && slot.bytes == 0 && cached_bytes > group_cache_bytes_max) {
    group_candidates(clamped, params.m, params.r, profile, scratch);
    return scratch;
  }
  group_candidates(clamped, params.m, params.r, profile, slot.groups);
  slot.d1 = clamped.d1;
  slot.d2 = clamped.d2;
  const std::size_t bytes = groups_bytes(slot.groups);
  cached_bytes += bytes - slot.bytes;
  slot.bytes = bytes;
  return slot.groups;
}

// The lines of one demand pair from a state search, when the list is not kept.
struct searched_row {
  run* x;
  const fill_table* table;
  const std::vector<tail_text>* tails;
  int status;
};

void emit_searched(void* context, const scenario& s) {
  searched_row& row = *static_cast<searched_row*>(context);
  if (row.status != 0) return;
  char prefix[occupied_bins_max * 2 * (int_text_max + 1) + short_copy];
  const std::size_t length =
      static_cast<std::size_t>(put_occupancy_prefix(prefix, s, row.x->profile) - prefix);
  const int id = row.table->find(s, row.x->profile);
  row.status = emit_line(*row.x, prefix, length, (*row.tails)[static_cast<std::size_t>(id)]);
  if (row.status == 0 && interrupt_signal != 0) row.status = stop_on_signal(*row.x);
}

// A scenario's tail depends only on the demand and the prior fill of each
// bin. The occupancy states that share a fill vector share their tails, so
// each demand pair evaluates one tail per distinct fill vector and every
// admitted scenario costs its prefix and a copy of its tail.
int run_by_prior_fill(run& x) {
  // Reuse evaluates tails ahead of the scenarios that show them, which is
  // only sound when an evaluation leaves no trace of its own.
  assert(x.trace == nullptr && x.profile.remove_candidate_file);
  fill_table table;
  state_list list;
  state_census census{&table, &list, &x.profile, 0};
  visit_admitted_states(x.params, x.profile, take_census, &census);
  x.progress.set_total(admitted_total(x.params, x.profile, census.count));
  list.prefixes.resize(list.prefixes.size() + short_copy);  // room for fixed-size copies
  const std::vector<scenario>& representatives = table.representatives();

  std::vector<tail_text> tails(representatives.size());
  std::vector<group_slot> slots(representatives.size());
  for (std::size_t id = 0; id < representatives.size(); ++id) {
    slots[id].free_room = free_room(representatives[id], x.params.m, x.profile);
  }
  candidate_groups scratch;
  group_selection_scratch selection_scratch;
  std::size_t cached_bytes = 0;
  const demand_range r1 = d1_range(x.params, x.profile);
  const demand_range r2 = d2_range(x.params, x.profile);
  std::int64_t done = 0;
  for (int d1 = r1.first; d1 <= r1.last; ++d1) {
    for (int d2 = r2.first; d2 <= r2.last; ++d2) {
      for (std::size_t id = 0; id < representatives.size(); ++id) {
        scenario s = representatives[id];
        s.d1 = d1;
        s.d2 = d2;
        const candidate_groups& groups =
            groups_for(slots[id], s, x.params, x.profile, scratch, cached_bytes);
        // The demand fields lead the tail: both are the same for every
        // state that shares the fill vector.
        char* text = put_demand_prefix(tails[id].text, s);
        x.choices = 0;
        text = select_groups_and_put_tail(text, s, x.params, x.profile, groups, selection_scratch,
                                          x.choices);
        tails[id].length = static_cast<std::size_t>(text - tails[id].text);
      }
      if (int status = start_output(x); status != 0) return status;
      if (list.complete) {
        std::uint32_t begin = 0;
        for (std::size_t i = 0; i < list.fill_id.size(); ++i) {
          const std::uint32_t end = list.prefix_end[i];
          const tail_text& tail = tails[static_cast<std::size_t>(list.fill_id[i])];
          if (int status = emit_line(x, list.prefixes.data() + begin, end - begin, tail);
              status != 0) {
            return status;
          }
          if (interrupt_signal != 0) return stop_on_signal(x);
          begin = end;
        }
      } else {
        searched_row row{&x, &table, &tails, 0};
        visit_admitted_states(x.params, x.profile, emit_searched, &row);
        if (row.status != 0) return row.status;
      }
      done += census.count;
      x.progress.update(done);
    }
  }
  return 0;
}

}  // namespace

run_outcome run_scenarios(const run_params& params, const variant_profile& profile,
                          const file_names& names, trace_sink* trace, std::FILE* messages) {
  run x{params, profile, names, trace, messages, progress_display(messages, profile.name, 0),
        {},     false,   0,     {},    {}};
  int status = 0;
  switch (profile.reuse) {
    case tail_reuse::none:
      status = run_each_scenario(x);
      break;
    case tail_reuse::by_prior_fill:
      status = run_by_prior_fill(x);
      break;
  }
  x.progress.erase();
  if (status != 0) return {status, x.choices};
  if (!x.result.close()) return {report(x, "write", names.result, x.result.error()), x.choices};
  return {0, x.choices};
}

int run_program(int argc, char** argv, const variant_profile& profile) {
  run_params params;
  char bad_option = 0;
  const parse_outcome outcome = parse_command_line(argc, argv, params, &bad_option);
  const std::string refusal = refusal_text(outcome, bad_option);
  switch (outcome) {
    case parse_outcome::run:
      break;
    case parse_outcome::help:
      std::printf("%s", usage_text);
      return 0;
    // Callers rely on the usage text and status 0 for a bad option; the
    // word on standard error tells a user what was wrong.
    case parse_outcome::invalid_option:
    case parse_outcome::missing_argument:
      std::fprintf(stderr, "%s: %s\n", profile.name, refusal.c_str());
      std::printf("%s", usage_text);
      return 0;
    case parse_outcome::missing_m_or_r:
      std::fprintf(stderr, "%s: %s\n", profile.name, refusal.c_str());
      std::printf("%s", usage_text);
      return status_bad_arguments;
    case parse_outcome::r_too_small:
    case parse_outcome::m_too_large:
      std::fprintf(stderr, "%s: %s\n", profile.name, refusal.c_str());
      return status_bad_arguments;
  }
  const file_names names = build_file_names(params, profile);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  stream_trace trace(stdout);
  const run_outcome result =
      run_scenarios(params, profile, names, profile.trace ? &trace : nullptr, stderr);
  if (result.status != 0) return result.status;
  if (profile.print_choices) std::printf("choices: %i\n", result.choices);
  // What reached standard output is part of the result: a failed write
  // there is a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", profile.name,
                 std::strerror(errno));
    return status_failure;
  }
  return 0;
}

}  // namespace fairpack
