// Scenarios checked as the walk admits them, and their result lines.
#include "decision.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "output.h"
#include "parallel.h"
#include "profile.h"
#include "result_line.h"
#include "run_end.h"
#include "stop.h"
#include "text.h"

namespace fairpack {

bool read_scenario_fields(std::string_view text, std::vector<scenario_field>& fields) {
  // A NUL byte is a byte of the text like any other: no field holds one.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string list(text);
  for (std::size_t start = 0;;) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string field = list.substr(start, comma - start);
    int value = 0;
    if (read_number(field.c_str(), value) == number_reading::not_a_number) return false;
    fields.push_back({value, field});
    if (comma == list.size()) return true;
    start = comma + 1;
  }
}

namespace {

std::string field_name(int field, int occupied_bins) {
  if (field == 2 * occupied_bins) return "d1";
  if (field == 2 * occupied_bins + 1) return "d2";
  return std::string(field % 2 == 0 ? "o1[" : "o2[") + std::to_string(field / 2 + 1) + "]";
}

// The value a field may take in the walk, or the reason it may not.
// The words are formed only for a field that is refused: a caller that
// checks many scenarios pays for the comparisons alone.
std::string out_of_range(int field, const scenario_field& given_field, const run_params& params,
                         const variant_profile& profile) {
  const int value = given_field.value;
  auto given = [&] {
    return ", not " +
           shown_argument(given_field.text.empty() ? std::to_string(value) : given_field.text);
  };
  if (field >= 2 * profile.occupied_bins) {
    const demand_range range =
        field == 2 * profile.occupied_bins ? d1_range(params, profile) : d2_range(params, profile);
    if (value < range.first || value > range.last) {
      return field_name(field, profile.occupied_bins) + " must be from " +
             std::to_string(range.first) + " to " + std::to_string(range.last) + " (7m)" + given();
    }
    return "";
  }
  const bool class2 = field % 2 == 1;
  if (value < 0 || value > params.m || (class2 && value % params.r != 0)) {
    return field_name(field, profile.occupied_bins) +
           (class2 ? " must be a multiple of r = " + std::to_string(params.r) + " " : " must be ") +
           "from 0 to m = " + std::to_string(params.m) + given();
  }
  return "";
}

std::string broken_rule(const scenario& s, const run_params& params,
                        const variant_profile& profile) {
  int pair = 0;
  const admission_rule rule = first_broken_rule(s, params.m, params.r, profile.occupied_bins, pair);
  if (rule == admission_rule::admitted) return "";
  const std::string fill = std::to_string(static_cast<std::int64_t>(s.o1[pair]) + s.o2[pair]);
  const std::string name = "pair " + std::to_string(pair + 1) + " has a fill of " + fill;
  switch (rule) {
    case admission_rule::admitted:
      return "";
    case admission_rule::over_capacity:
      return name + ", more than m = " + std::to_string(params.m);
    case admission_rule::class2_room_before:
      return name + " and room for a class-2 item (a fill of at most m - r = " +
             std::to_string(static_cast<std::int64_t>(params.m) - params.r) +
             "), yet a later pair holds units";
    case admission_rule::class1_room_before:
      return name + " and room for a class-1 item (a fill below m = " + std::to_string(params.m) +
             "), yet a later pair holds class-1 units";
  }
  return "";
}

}  // namespace

std::string scenario_count_refusal(const variant_profile& profile, const std::string& shown) {
  return "expected " + std::to_string(scenario_field_count(profile)) + " whole numbers, " +
         scenario_fields(profile) + ", not " + shown;
}

scenario_check check_scenario(const std::vector<scenario_field>& fields, const run_params& params,
                              const variant_profile& profile, scenario& s) {
  const std::size_t count = 2 * static_cast<std::size_t>(profile.occupied_bins) + 2;
  if (fields.size() != count) return {scenario_verdict::wrong_count, ""};
  if (params.m < 0) {
    return {scenario_verdict::not_admitted,
            "the scenario is not admitted: a negative m admits no scenario"};
  }
  s = scenario{};
  for (std::size_t i = 0; i < count; ++i) {
    const int field = static_cast<int>(i);
    if (std::string refusal = out_of_range(field, fields[i], params, profile); !refusal.empty()) {
      return {scenario_verdict::out_of_range, std::move(refusal)};
    }
    if (field == 2 * profile.occupied_bins) {
      s.d1 = fields[i].value;
    } else if (field == 2 * profile.occupied_bins + 1) {
      s.d2 = fields[i].value;
    } else {
      (field % 2 == 0 ? s.o1 : s.o2)[field / 2] = fields[i].value;
    }
  }
  if (const std::string rule = broken_rule(s, params, profile); !rule.empty()) {
    return {scenario_verdict::not_admitted, "the scenario is not admitted: " + rule};
  }
  return {scenario_verdict::admitted, ""};
}

bool decision_tables::prepare(const run_params& params, const variant_profile& profile,
                              int task_cpus) {
  params_ = params;
  profile_ = &profile;
  // A decision needs the fill vectors and their tables, not the states in
  // walk order.
  sharing_budgets caps;
  caps.state_list_bytes = 0;
  caps.window_states = 0;
  // Sized as a run's: the makers of as many threads share the group cache.
  const int workers = default_workers(task_cpus);
  budgets_ = plan_budgets(caps, process_memory_bound(), workers, 0);
  if (!fills_.prepare(params_, profile, budgets_)) return false;
  budgets_.group_cache_bytes =
      group_cache_within(budgets_, fills_.bytes()) / static_cast<std::size_t>(workers);
  return true;
}

decision_maker::decision_maker(const decision_tables& tables)
    : tables_(tables),
      tails_(tables.fills(), tables.params(), tables.profile(), tables.budgets()) {}

char* decision_maker::put_line(const scenario& s, char* out) {
  return tails_.put_tail_of(s, put_occupancy_prefix(out, s, tables_.profile()));
}

namespace {

// The lines of a descriptor, read a block at a time. No line takes more
// memory than line_room: the reader says when a line has grown past it
// and skips the rest of that line. Before a read that may wait, the caller
// is told, so that the answers so far reach a reader that waits for them.
class line_reader {
 public:
  enum class event { line, too_long, end, failed };
  explicit line_reader(int fd) : fd_(fd), block_(std::make_unique<char[]>(block_bytes)) {}

  // The next line (without its line feed) in line; too_long when it is
  // longer than line_room, with the bytes read of it so far in length.
  // failed with errno set; end when a stop was asked for or the input
  // ended.
  template <typename BeforeWait>
  event next(std::string& line, long long& length, BeforeWait before_wait) {
    line.clear();
    length = 0;
    for (;;) {
      if (at_ == held_) {
        before_wait();
        ssize_t got = 0;
        do {
          if (stop_requested()) return event::end;
          got = ::read(fd_, block_.get(), block_bytes);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return event::failed;
        at_ = 0;
        held_ = static_cast<std::size_t>(got);
        if (got == 0) {
          // A last line without its line feed is a line.
          if (skipping_ || (line.empty() && length == 0)) return event::end;
          return event::line;
        }
      }
      const char* from = block_.get() + at_;
      const auto* feed = static_cast<const char*>(std::memchr(from, '\n', held_ - at_));
      const std::size_t take =
          feed != nullptr ? static_cast<std::size_t>(feed - from) : held_ - at_;
      at_ += take + (feed != nullptr ? 1 : 0);
      length += static_cast<long long>(take);
      if (!skipping_) {
        line.append(from, std::min(take, line_room + 1 - line.size()));
        if (line.size() > line_room) {
          skipping_ = feed == nullptr;
          return event::too_long;
        }
      }
      if (feed != nullptr) {
        if (skipping_) {
          // The end of a line refused as too long: the next one begins.
          skipping_ = false;
          line.clear();
          length = 0;
          continue;
        }
        return event::line;
      }
    }
  }

 private:
  static constexpr std::size_t block_bytes = std::size_t{1} << 16;
  int fd_;
  std::unique_ptr<char[]> block_;
  std::size_t at_ = 0;
  std::size_t held_ = 0;
  bool skipping_ = false;
};

}  // namespace

run_end decide_scenarios(const run_params& params, const variant_profile& profile, std::FILE* in,
                         const char* name, stream_output& out, std::FILE* messages, int task_cpus) {
  decision_tables tables;
  if (!tables.prepare(params, profile, task_cpus)) {
    return stop_signal() != 0 ? run_end::stopped_by(stop_signal()) : run_end::failure();
  }
  decision_maker maker(tables);
  run_end status;
  bool written = true;
  std::string lines;
  std::string text;
  std::vector<scenario_field> fields;
  // The answers so far go out; false once the output cannot take them (a
  // reader that left, a full disk): nothing more is asked of it.
  auto flush = [&] {
    if (!written) return false;
    written = out.put(lines) && out.flush();
    lines.clear();
    return written;
  };
  line_reader reader(fileno(in));
  for (long long number = 1; written; ++number) {
    long long length = 0;
    const line_reader::event got = reader.next(text, length, flush);
    if (got == line_reader::event::end || !written) break;
    if (got == line_reader::event::failed) {
      const int error = errno;
      flush();
      std::fprintf(messages, "%s: cannot read %s: %s\n", profile.name, name, std::strerror(error));
      status = run_end::failure();
      break;
    }
    if (got == line_reader::event::too_long) {
      if (!flush()) break;
      std::fprintf(messages, "%s: line %lld: longer than any scenario (%zu bytes at most)\n",
                   profile.name, number, line_room);
      status = run_end::failure();
      continue;
    }
    // A line ends with a line feed, from a file of another system with a
    // carriage return before it.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    fields.clear();
    scenario s;
    const scenario_check check = read_scenario_fields(text, fields)
                                     ? check_scenario(fields, params, profile, s)
                                     : scenario_check{scenario_verdict::wrong_count, ""};
    if (check.verdict != scenario_verdict::admitted) {
      // What was answered before goes out before the word on this line.
      if (!flush()) break;
      // Quoted by appending: GCC 12 takes "'" + a temporary string for an
      // overlapping copy (-Wrestrict) in an optimised build.
      std::string quoted(1, '\'');
      quoted += shown_argument(text);
      quoted += '\'';
      const std::string why = check.verdict == scenario_verdict::wrong_count
                                  ? scenario_count_refusal(profile, quoted)
                                  : check.why;
      std::fprintf(messages, "%s: line %lld: %s\n", profile.name, number, why.c_str());
      status = run_end::failure();
      continue;
    }
    char line[line_bytes_max];
    const char* end = maker.put_line(s, line);
    if (end == nullptr) break;
    lines.append(line, static_cast<std::size_t>(end - line));
    if (lines.size() >= (std::size_t{1} << 16)) flush();
  }
  flush();
  if (const int signal = stop_signal(); signal != 0) return run_end::stopped_by(signal);
  const run_end finished = finish_standard_output(out, messages, profile.name);
  return status.ok() ? finished : status;
}

}  // namespace fairpack
