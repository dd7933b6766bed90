// A table reduced as it is formed: each worker reads the tails it evaluated
// back into the values the table prints and adds them, weighed by the
// states that share each tail, to the groups of its demand pair; this
// thread adds the pairs' groups into the run's, in walk order.
#include "summary.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string_view>

#include "budgets.h"
#include "columns.h"
#include "fill_index.h"
#include "parallel.h"
#include "profile.h"
#include "records.h"
#include "scenarios.h"
#include "stop.h"
#include "tail_sharing.h"
#include "text.h"

namespace fairpack {

namespace {

// Sums are whole numbers of 2^-43: a value of six printed decimals, as
// single precision, is at least 10^-6 > 2^-20 where it is not 0, so its 24
// bits end at 2^-43 or above. A value below 2^43 takes at most 86 bits, and
// a run of at most 2^40 lines keeps its sums below 2^126.
__extension__ using exact_sum = __int128;
__extension__ using carry_sum = unsigned __int128;
constexpr int unit_exponent = -43;
constexpr int value_exponent_max = 43;
constexpr double lines_max = 1099511627776.0;  // 2^40

// The least epsilon is any single-precision value, not one of six
// decimals: its sums are whole numbers of 2^-149, the least bit of any,
// below 2^(43 + 149) a value and 2^232 a run, kept in 256 bits (two's
// complement, the lowest 64 first).
constexpr int wide_unit_exponent = -149;
struct wide_sum {
  std::uint64_t limb[4];
};

// Adds value * 2^shift to sum.
void add_shifted(wide_sum& sum, exact_sum value, int shift) {
  const std::uint64_t extension = value < 0 ? ~std::uint64_t{0} : 0;
  const std::uint64_t x[4] = {static_cast<std::uint64_t>(value),
                              static_cast<std::uint64_t>(value >> 64), extension, extension};
  const int words = shift / 64;
  const int bits = shift % 64;
  carry_sum carry = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t y = 0;
    if (i - words >= 0) y = x[i - words] << bits;
    if (bits != 0 && i - words - 1 >= 0) y |= x[i - words - 1] >> (64 - bits);
    carry += static_cast<carry_sum>(sum.limb[i]) + y;
    sum.limb[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
}

void add_into(wide_sum& to, const wide_sum& from) {
  carry_sum carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<carry_sum>(to.limb[i]) + from.limb[i];
    to.limb[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
}

// The sum in units of 2^unit, rounded once to double (to nearest, ties to
// even).
double rounded(const wide_sum& sum, int unit) {
  std::uint64_t m[4];
  std::memcpy(m, sum.limb, sizeof m);
  const bool negative = (m[3] >> 63) != 0;
  if (negative) {
    carry_sum carry = 1;
    for (std::uint64_t& limb : m) {
      carry += static_cast<carry_sum>(~limb);
      limb = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
  }
  int top = -1;
  for (int i = 3; i >= 0 && top < 0; --i) {
    if (m[i] != 0) top = 64 * i + 63 - __builtin_clzll(m[i]);
  }
  if (top < 0) return 0.0;
  auto bit = [&m](int at) { return (m[at / 64] >> (at % 64)) & 1u; };
  // The 53 bits from the top, and what lies below them.
  std::uint64_t q = 0;
  const int low = top - 52 > 0 ? top - 52 : 0;
  for (int at = top; at >= low; --at) q = (q << 1) | bit(at);
  if (low > 0) {
    const bool half = bit(low - 1) != 0;
    bool sticky = false;
    for (int at = low - 2; at >= 0 && !sticky; --at) sticky = bit(at) != 0;
    if (half && (sticky || (q & 1u) != 0)) ++q;
  }
  const double magnitude = std::ldexp(static_cast<double>(q), low + unit);
  return negative ? -magnitude : magnitude;
}

struct metric_tally {
  exact_sum sum;
  std::int64_t defined;
  float least;
  float greatest;
};
// A group's tally: its counts, a tally per metric, and with --tradeoff the
// wide sum of the least epsilon (the last metric), laid out back to back.
struct group_head {
  std::int64_t scenarios;
  std::int64_t alternatives;
};
static_assert(sizeof(group_head) % alignof(metric_tally) == 0);
static_assert(sizeof(metric_tally) % alignof(metric_tally) == 0);
static_assert(sizeof(wide_sum) % alignof(metric_tally) == 0);

struct tally_shape {
  int metrics;
  bool wide;  // the last metric is summed in 2^-149
  std::size_t bytes;
};
// Of the trade-off's columns only the last holds exact values, not ones of
// six decimals: a tally keeps one wide sum, the last metric's.
constexpr bool only_the_last_is_exact() {
  for (std::size_t c = 0; c + 1 < tradeoff_columns; ++c) {
    if (!tradeoff_column_list[c].of_best) return false;
  }
  return !tradeoff_column_list[tradeoff_columns - 1].of_best;
}
static_assert(only_the_last_is_exact());
static_assert(summary_metrics_max == summary_metric_count + static_cast<int>(tradeoff_columns));

tally_shape shape_of(bool tradeoff) {
  const int metrics = tradeoff ? summary_metrics_max : summary_metric_count;
  return {metrics, tradeoff,
          sizeof(group_head) + static_cast<std::size_t>(metrics) * sizeof(metric_tally) +
              (tradeoff ? sizeof(wide_sum) : 0)};
}

// A view of one group's tally in a buffer of them.
struct group_tally {
  group_head* head;
  metric_tally* metric;
  wide_sum* wide;
};
group_tally tally_at(const char* base, const tally_shape& shape, std::size_t g) {
  // The buffers are the summary's own and written through these views.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  char* at = const_cast<char*>(base) + g * shape.bytes;
  group_tally t{std::launder(reinterpret_cast<group_head*>(at)),
                std::launder(reinterpret_cast<metric_tally*>(at + sizeof(group_head))), nullptr};
  if (shape.wide) {
    t.wide = std::launder(reinterpret_cast<wide_sum*>(
        at + sizeof(group_head) + static_cast<std::size_t>(shape.metrics) * sizeof(metric_tally)));
  }
  return t;
}

// Begins the lifetime of a cleared tally at g.
group_tally clear_at(char* base, const tally_shape& shape, std::size_t g) {
  char* at = base + g * shape.bytes;
  new (at) group_head{0, 0};
  for (int k = 0; k < shape.metrics; ++k) {
    new (at + sizeof(group_head) + static_cast<std::size_t>(k) * sizeof(metric_tally)) metric_tally{
        0, 0, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  }
  if (shape.wide) {
    new (at + sizeof(group_head) + static_cast<std::size_t>(shape.metrics) * sizeof(metric_tally))
        wide_sum{};
  }
  return tally_at(base, shape, g);
}

void add_into(const group_tally& to, const group_tally& from, const tally_shape& shape) {
  to.head->scenarios += from.head->scenarios;
  to.head->alternatives += from.head->alternatives;
  for (int k = 0; k < shape.metrics; ++k) {
    metric_tally& t = to.metric[k];
    const metric_tally& f = from.metric[k];
    t.sum += f.sum;
    t.defined += f.defined;
    t.least = std::min(t.least, f.least);
    t.greatest = std::max(t.greatest, f.greatest);
  }
  if (shape.wide) add_into(*to.wide, *from.wide);
}

// value as a whole number of 2^-43, into scaled; false when it is not one
// that fits (infinite, or 2^43 and beyond).
bool scaled_value(float value, exact_sum& scaled) {
  int exponent = 0;
  const float fraction = std::frexp(value, &exponent);
  if (fraction == 0.0f) {
    scaled = 0;
    return true;
  }
  if (!std::isfinite(value) || exponent > value_exponent_max) return false;
  // value = mantissa * 2^(exponent - 24), the mantissa a whole number.
  const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 24));
  const int shift = exponent - 24 - unit_exponent;
  if (shift >= 0) {
    scaled = static_cast<exact_sum>(mantissa) << shift;
    return true;
  }
  if (shift < -24 || mantissa % (std::int64_t{1} << -shift) != 0) return false;
  scaled = static_cast<exact_sum>(mantissa / (std::int64_t{1} << -shift));
  return true;
}

// value as a whole number times 2^shift in units of 2^-149, shift from 0;
// false when it is infinite or 2^43 and beyond.
bool scaled_wide(float value, exact_sum& whole, int& shift) {
  int exponent = 0;
  const float fraction = std::frexp(value, &exponent);
  whole = 0;
  shift = 0;
  if (fraction == 0.0f) return true;
  if (!std::isfinite(value) || exponent > value_exponent_max) return false;
  auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 24));
  shift = exponent - 24 - wide_unit_exponent;
  // A subnormal value's mantissa ends in as many zeros as its shift lacks.
  if (shift < 0) {
    mantissa /= std::int64_t{1} << -shift;
    shift = 0;
  }
  whole = mantissa;
  return true;
}

std::string field_list(const variant_profile& profile, std::span<const int> by) {
  column columns[columns_max];
  table_columns(profile, columns);
  std::string text;
  for (const int f : by) text += std::string(text.empty() ? "" : ",") + columns[f].name;
  return text.empty() ? std::string("none") : text;
}

// What a pair's groups are kept in: its demand, then a tally per group of
// the occupancy fields asked for.
struct pair_header {
  int d1;
  int d2;
  alignas(metric_tally) char pad[1];
};
constexpr std::size_t tallies_at = offsetof(pair_header, pad);

char* tallies_of(std::vector<char>& records) { return records.data() + tallies_at; }

}  // namespace

std::vector<std::string> summary_metric_names(const variant_profile& profile, bool tradeoff) {
  std::vector<std::string> names = {
      profile.result_layout == result_layout_kind::position_sums ? "postotal" : "meanpos",
      "totalfairness",
      "fb",
      "fw",
      "acc1",
      "acc2"};
  if (tradeoff)
    for (const tradeoff_column& c : tradeoff_column_list) names.emplace_back(c.name);
  return names;
}

std::string summary_field_list(const variant_profile& profile, const char* separator) {
  column columns[columns_max];
  table_columns(profile, columns);
  std::string names;
  for (int f = 0; f < demand_column(profile) + 2; ++f) {
    names += std::string(f == 0 ? "" : separator) + columns[f].name;
  }
  return names;
}

std::string summary_field_refusal(const variant_profile& profile, const std::string& name) {
  // The name as given, every byte of it: a NUL is shown, not an end.
  return "a summary groups by the scenario's fields (" + summary_field_list(profile, ", ") +
         "), not '" + shown_argument(name) + "'";
}

bool read_summary_fields(const variant_profile& profile, const std::string& text,
                         std::vector<int>& by, std::string& why) {
  by.clear();
  column columns[columns_max];
  table_columns(profile, columns);
  const int fields = demand_column(profile) + 2;
  std::size_t at = 0;
  while (!text.empty() && at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string name = text.substr(at, comma - at);
    int found = -1;
    for (int f = 0; f < fields; ++f) {
      if (name == columns[f].name) found = f;
    }
    if (found < 0) {
      why = summary_field_refusal(profile, name);
      return false;
    }
    if (std::find(by.begin(), by.end(), found) != by.end()) {
      why = "a summary groups by " + name + " once, not twice";
      return false;
    }
    by.push_back(found);
    at = comma + 1;
  }
  return true;
}

std::vector<summary_column> summary_columns(const variant_profile& profile, std::span<const int> by,
                                            bool tradeoff) {
  column columns[columns_max];
  table_columns(profile, columns);
  // Whose table a row sums up comes first: the rows of several runs
  // concatenate.
  std::vector<summary_column> out = {
      {"program", summary_column_kind::program}, {"m", summary_column_kind::size},
      {"r", summary_column_kind::size},          {"omega", summary_column_kind::setting},
      {"epsilon", summary_column_kind::setting}, {"rule", summary_column_kind::rule}};
  for (const int f : by) out.push_back({columns[f].name, summary_column_kind::field});
  out.push_back({"scenarios", summary_column_kind::count});
  out.push_back({"alternative_share", summary_column_kind::share});
  for (const std::string& name : summary_metric_names(profile, tradeoff)) {
    out.push_back({name + "_mean", summary_column_kind::mean});
    out.push_back({name + "_min", summary_column_kind::extreme});
    out.push_back({name + "_max", summary_column_kind::extreme});
  }
  return out;
}

summary_result summarize(const run_params& asked, const variant_profile& profile,
                         std::span<const int> by, int workers, int task_cpus,
                         const std::atomic<bool>* cancel) {
  summary_result result;
  // Every score of the chosen placement is on the tails with --scores.
  run_params params = asked;
  params.scores = true;
  const tally_shape shape = shape_of(params.tradeoff);
  const int metrics = shape.metrics;
  params.zstd_level = 0;
  auto cancelled = [cancel] {
    return stop_requested() || (cancel != nullptr && cancel->load(std::memory_order_relaxed));
  };
  try {
    const int crew = workers > 0 ? std::min(workers, workers_max) : default_workers(task_cpus);
    shared_fills shared;
    sharing_budgets budgets;
    switch (prepare_pair_tails(params, profile, crew, shared, budgets)) {
      case pair_tails_setup::ready:
        break;
      case pair_tails_setup::stopped:
        result.stopped = true;
        return result;
      case pair_tails_setup::empty:
        return result;
      case pair_tails_setup::not_numbered:
        result.why = fills_not_numbered_text;
        return result;
    }
    const pair_plan plan = plan_pairs(params, profile);
    if (static_cast<double>(plan.pairs) * shared.state_count() > lines_max) {
      result.why = "a summary adds at most 2^40 lines exactly";
      return result;
    }
    column columns[columns_max];
    const int count = table_columns(profile, columns, extras_of(params));
    const int first_tail = demand_column(profile);
    int metric_at[summary_metrics_max];
    int flag_at = 0;
    {
      const std::vector<std::string> names = summary_metric_names(profile, params.tradeoff);
      for (int c = 0; c < count; ++c) {
        if (columns[c].kind == column_kind::flag) flag_at = c;
        for (int k = 0; k < metrics; ++k) {
          if (names[static_cast<std::size_t>(k)] == columns[c].name) metric_at[k] = c;
        }
      }
    }
    std::vector<int> occupancy_by;  // the occupancy fields asked for, in their order
    bool by_d1 = false;
    bool by_d2 = false;
    for (const int f : by) {
      if (f < first_tail) occupancy_by.push_back(f);
      by_d1 = by_d1 || f == first_tail;
      by_d2 = by_d2 || f == first_tail + 1;
    }
    const int d1_max = plan.d1(plan.pairs - 1);
    const int d2_max = plan.d2_first + static_cast<int>(plan.d2_count) - 1;
    const std::size_t d2_span = by_d2 ? static_cast<std::size_t>(d2_max) + 1 : 1;
    const std::size_t demand_groups = (by_d1 ? static_cast<std::size_t>(d1_max) + 1 : 1) * d2_span;
    // What the summary holds, reckoned as it grows: the run's tallies of
    // each occupancy group (one per demand group), the tallies of one pair
    // at least, the groups' keys and the weights of the fill vectors in
    // them, as the maps below keep them. It is refused as soon as that
    // passes half the process's bound, whatever the machine: more workers
    // are given only what is left (below).
    const double budget = static_cast<double>(process_memory_bound()) / 2;
    const double map_node_bytes = 64.0 + 4.0 * static_cast<double>(occupancy_by.size());
    auto reckoned = [&](std::size_t groups_now, std::size_t entries) {
      return static_cast<double>(groups_now) *
                 (static_cast<double>(demand_groups + 1) * static_cast<double>(shape.bytes) +
                  2 * map_node_bytes) +
             static_cast<double>(entries) * 64.0;
    };
    auto refusal = [&](std::size_t groups_now, bool more) {
      result.why = "a summary by " + field_list(profile, by) + " holds " +
                   (more ? "more than " : "") + std::to_string(groups_now * demand_groups) +
                   " groups, more than the process's memory allows";
      result.out_of_memory = true;
      return result;
    };
    // The groups of the occupancy fields, numbered as the walk meets them,
    // and how many states of each fill vector fall in each.
    std::map<std::vector<int>, int> occupancy_groups;
    std::vector<std::vector<int>> occupancy_keys;
    std::map<std::pair<int, int>, std::int64_t> weights;  // (fill, group) -> states
    std::vector<int> key(occupancy_by.size());
    bool too_many = false;
    const bool listed = visit_admitted_states(params, profile, [&](const scenario& s) {
      for (std::size_t j = 0; j < key.size(); ++j) {
        const int f = occupancy_by[j];
        key[j] = f % 2 == 0 ? s.o1[f / 2] : s.o2[f / 2];
      }
      const auto [at, added] =
          occupancy_groups.emplace(key, static_cast<int>(occupancy_keys.size()));
      if (added) occupancy_keys.push_back(key);
      const auto [entry, new_entry] =
          weights.try_emplace({shared.id_of(s, profile), at->second}, 0);
      ++entry->second;
      if ((added || new_entry) && reckoned(occupancy_keys.size(), weights.size()) > budget) {
        too_many = true;
        return false;
      }
      return weights.size() % 4096 != 0 || !cancelled();
    });
    if (too_many) return refusal(occupancy_keys.size(), true);
    if (!listed) {
      result.stopped = true;
      return result;
    }
    const std::size_t fills = shared.fill_count();
    std::vector<std::size_t> fill_begin(fills + 1, 0);
    std::vector<int> entry_group;
    std::vector<std::int64_t> entry_weight;
    for (const auto& [fill_group, states] : weights) {
      ++fill_begin[static_cast<std::size_t>(fill_group.first) + 1];
      entry_group.push_back(fill_group.second);
      entry_weight.push_back(states);
    }
    for (std::size_t i = 0; i < fills; ++i) fill_begin[i + 1] += fill_begin[i];
    weights.clear();

    const std::size_t groups = occupancy_keys.size();
    // The run's tallies, and each pair's in every slot the workers fill:
    // as many workers as the rest of the budget holds the pairs of, down to
    // this thread alone, which holds one. The sums are the same on any
    // number of them.
    const double totals_bytes = static_cast<double>(groups) * static_cast<double>(demand_groups) *
                                static_cast<double>(shape.bytes);
    const double pair_tally_bytes = static_cast<double>(tallies_at) +
                                    static_cast<double>(groups) * static_cast<double>(shape.bytes);
    if (totals_bytes + pair_tally_bytes > budget) return refusal(groups, false);
    int summing = crew;
    while (summing > 1 && totals_bytes + pair_slots(shared, summing) * pair_tally_bytes > budget) {
      --summing;
    }
    allocation_point();
    // Held in whole numbers of the widest alignment a tally needs.
    std::vector<exact_sum> total_store(groups * demand_groups * shape.bytes / sizeof(exact_sum));
    char* totals = reinterpret_cast<char*>(total_store.data());
    for (std::size_t g = 0; g < groups * demand_groups; ++g) clear_at(totals, shape, g);

    std::atomic<bool> failed_reading{false};
    std::atomic<bool> too_wide{false};
    const std::size_t pair_bytes = tallies_at + groups * shape.bytes;
    auto reduce = [&](std::int64_t, demand_tails& t) {
      const std::size_t tails = t.start.size() - 1;
      if (t.records.size() < pair_bytes) t.records.resize(pair_bytes);
      char* tally = tallies_of(t.records);
      for (std::size_t g = 0; g < groups; ++g) clear_at(tally, shape, g);
      line_values v{};
      for (std::size_t i = 0; i < tails; ++i) {
        const tail_text text = t.of(static_cast<int>(i));
        if (!read_line_values(text.text, text.length, columns, count, first_tail, v)) {
          failed_reading.store(true);
          return false;
        }
        if (i == 0) {
          pair_header header{};
          header.d1 = static_cast<int>(v.whole[first_tail]);
          header.d2 = static_cast<int>(v.whole[first_tail + 1]);
          std::memcpy(t.records.data(), &header, tallies_at);
        }
        exact_sum scaled[summary_metrics_max] = {};
        bool number[summary_metrics_max];
        // The last metric of a wide shape, the least epsilon, in 2^-149.
        const int narrow = shape.wide ? metrics - 1 : metrics;
        int wide_shift = 0;
        for (int k = 0; k < metrics; ++k) {
          const float value = v.metric[metric_at[k]];
          number[k] = !std::isnan(value);
          if (number[k] && !(k < narrow ? scaled_value(value, scaled[k])
                                        : scaled_wide(value, scaled[k], wide_shift))) {
            too_wide.store(true);
            return false;
          }
        }
        const bool alternative = v.whole[flag_at] != 0;
        for (std::size_t e = fill_begin[i]; e < fill_begin[i + 1]; ++e) {
          const group_tally g = tally_at(tally, shape, static_cast<std::size_t>(entry_group[e]));
          const std::int64_t w = entry_weight[e];
          g.head->scenarios += w;
          if (alternative) g.head->alternatives += w;
          for (int k = 0; k < metrics; ++k) {
            if (!number[k]) continue;
            metric_tally& m = g.metric[k];
            const float value = v.metric[metric_at[k]];
            if (k < narrow) {
              m.sum += scaled[k] * w;
            } else {
              add_shifted(*g.wide, scaled[k] * w, wide_shift);
            }
            m.defined += w;
            m.least = std::min(m.least, value);
            m.greatest = std::max(m.greatest, value);
          }
        }
      }
      return !cancelled();
    };
    const tails_step step = reduce;
    auto add_pair = [&](const demand_tails& t) {
      if (t.start.size() < 2) return !cancelled();
      pair_header header{};
      std::memcpy(&header, t.records.data(), tallies_at);
      const std::size_t demand = (by_d1 ? static_cast<std::size_t>(header.d1) * d2_span : 0) +
                                 (by_d2 ? static_cast<std::size_t>(header.d2) : 0);
      const char* tally = t.records.data() + tallies_at;
      for (std::size_t g = 0; g < groups; ++g) {
        add_into(tally_at(totals, shape, g * demand_groups + demand), tally_at(tally, shape, g),
                 shape);
      }
      return !cancelled();
    };
    const parallel_end end =
        run_pair_tails(shared, params, profile, budgets, summing, add_pair, step);
    if (too_wide.load()) {
      result.why = "a summary adds scores below 2^43 exactly, and this run has one beyond";
      return result;
    }
    if (failed_reading.load()) {
      result.why = "a tail could not be read back";
      return result;
    }
    if (end == parallel_end::out_of_memory) {
      result.why = "out of memory";
      result.out_of_memory = true;
      return result;
    }
    if (end != parallel_end::done) {
      result.stopped = true;
      return result;
    }

    // The rows, ordered by the fields in the order asked.
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t demand = 0; demand < demand_groups; ++demand) {
        const group_tally t = tally_at(totals, shape, g * demand_groups + demand);
        if (t.head->scenarios == 0) continue;
        summary_row row;
        row.program = profile.name;
        row.m = asked.m;
        row.r = asked.r;
        row.omega = asked.omega;
        row.epsilon = asked.epsilon;
        row.rule = asked.alternative;
        std::size_t next_occupancy = 0;
        for (std::size_t f = 0; f < by.size(); ++f) {
          if (by[f] < first_tail) {
            row.field[f] = occupancy_keys[g][next_occupancy++];
          } else {
            row.field[f] =
                static_cast<int>(by[f] == first_tail ? demand / d2_span : demand % d2_span);
          }
        }
        row.scenarios = t.head->scenarios;
        row.alternative_share =
            static_cast<double>(t.head->alternatives) / static_cast<double>(t.head->scenarios);
        row.metrics = metrics;
        for (int k = 0; k < metrics; ++k) {
          const metric_tally& m = t.metric[k];
          summary_statistic& s = row.metric[k];
          // Rounded once to double; the scaling by a power of two is exact.
          const double sum = shape.wide && k == metrics - 1
                                 ? rounded(*t.wide, wide_unit_exponent)
                                 : std::ldexp(static_cast<double>(m.sum), unit_exponent);
          s.mean = sum / static_cast<double>(m.defined);
          row.numbers[k] = m.defined;
          s.least = m.defined > 0 ? m.least : static_cast<float>(s.mean);
          s.greatest = m.defined > 0 ? m.greatest : static_cast<float>(s.mean);
        }
        result.rows.push_back(row);
      }
    }
    const std::size_t keys = by.size();
    std::stable_sort(
        result.rows.begin(), result.rows.end(), [keys](const summary_row& a, const summary_row& b) {
          return std::lexicographical_compare(a.field, a.field + keys, b.field, b.field + keys);
        });
  } catch (const std::bad_alloc&) {
    result.rows.clear();
    result.why = "out of memory";
    result.out_of_memory = true;
  }
  return result;
}

summary_record_layout summary_records(const run_params& params, const variant_profile& profile,
                                      std::span<const int> by, whole_numbers wholes) {
  const record_layout table = table_record_layout(params, profile, nullptr, wholes);
  summary_record_layout layout;
  std::size_t next_field = 0;
  for (summary_column& c : summary_columns(profile, by, params.tradeoff)) {
    summary_field f{std::move(c.name), c.kind, 'f', 4, layout.bytes};
    switch (f.kind) {
      case summary_column_kind::setting:
      case summary_column_kind::extreme:
        break;
      case summary_column_kind::rule:
        f.type = 'U';
        f.size = 4 * summary_rule_characters;
        break;
      case summary_column_kind::program:
        f.type = 'U';
        f.size = 4 * summary_program_characters;
        break;
      case summary_column_kind::size:
        f.type = 'i';
        break;
      case summary_column_kind::field: {
        const record_field& held = table.fields[by[next_field++]];
        f.type = held.type;
        f.size = held.size;
        break;
      }
      case summary_column_kind::count:
        f.type = 'q';
        f.size = 8;
        break;
      case summary_column_kind::share:
      case summary_column_kind::mean:
        f.type = 'd';
        f.size = 8;
        break;
    }
    layout.bytes += f.size;
    layout.fields.push_back(std::move(f));
  }
  return layout;
}

namespace {

// A name as numpy's UCS-4 text of so many characters, padded with zeros.
void put_characters(char* to, std::string_view name, std::size_t characters) {
  for (std::size_t k = 0; k < characters; ++k) {
    const char32_t ch = k < name.size() ? static_cast<char32_t>(name[k]) : char32_t{0};
    std::memcpy(to + 4 * k, &ch, sizeof ch);
  }
}

}  // namespace

void put_summary_records(const std::vector<summary_row>& rows, const summary_record_layout& layout,
                         char* out) {
  for (const summary_row& row : rows) {
    std::size_t field = 0;
    int metric = 0;
    bool least = true;
    for (const summary_field& f : layout.fields) {
      char* to = out + f.offset;
      auto put = [to](auto value) { std::memcpy(to, &value, sizeof value); };
      switch (f.kind) {
        case summary_column_kind::setting:
          put(f.name == "omega" ? row.omega : row.epsilon);
          break;
        case summary_column_kind::rule:
          put_characters(to, alternative_rule_name(row.rule), summary_rule_characters);
          break;
        case summary_column_kind::program:
          put_characters(to, row.program, summary_program_characters);
          break;
        case summary_column_kind::size:
          put(static_cast<std::int32_t>(f.name == "m" ? row.m : row.r));
          break;
        case summary_column_kind::field: {
          const int value = row.field[field++];
          if (f.size == 1) {
            put(static_cast<std::int8_t>(value));
          } else if (f.size == 2) {
            put(static_cast<std::int16_t>(value));
          } else if (f.size == 8) {
            put(static_cast<std::int64_t>(value));
          } else {
            put(static_cast<std::int32_t>(value));
          }
          break;
        }
        case summary_column_kind::count:
          put(row.scenarios);
          break;
        case summary_column_kind::share:
          put(row.alternative_share);
          break;
        case summary_column_kind::mean:
          put(row.metric[metric].mean);
          break;
        case summary_column_kind::extreme:
          put(least ? row.metric[metric].least : row.metric[metric].greatest);
          if (!least) ++metric;
          least = !least;
          break;
      }
    }
    out += layout.bytes;
  }
}

std::string summary_csv_header(const variant_profile& profile, std::span<const int> by,
                               bool tradeoff, bool counts) {
  std::string text;
  for (const summary_column& c : summary_columns(profile, by, tradeoff)) {
    text += (text.empty() ? "" : ",") + c.name;
  }
  if (counts) {
    for (const std::string& name : summary_metric_names(profile, tradeoff)) {
      text += "," + name + "_count";
    }
  }
  return text + '\n';
}

void put_summary_csv_row(std::string& text, const summary_row& row, std::size_t fields,
                         bool tradeoff, bool counts) {
  char field[64];
  auto put = [&](const char* format, auto value) {
    std::snprintf(field, sizeof field, format, value);
    text += field;
  };
  {
    text += row.program;
    put(",%d", row.m);
    put(",%d,", row.r);
    put("%f,", static_cast<double>(row.omega));
    put("%f,", static_cast<double>(row.epsilon));
    text += alternative_rule_name(row.rule);
    for (std::size_t f = 0; f < fields; ++f) put(",%d", row.field[f]);
    put(",%lld", static_cast<long long>(row.scenarios));
    put(",%f", row.alternative_share);
    for (int k = 0; k < row.metrics; ++k) {
      const summary_statistic& s = row.metric[k];
      // The least epsilon is exact in the table, and so here: its least
      // and greatest as the table prints them, its mean to every digit a
      // double holds.
      const bool exact =
          tradeoff && k >= summary_metric_count &&
          !tradeoff_column_list[static_cast<std::size_t>(k - summary_metric_count)].of_best;
      put(exact ? ",%.17g" : ",%f", s.mean);
      put(exact ? ",%.9g" : ",%f", static_cast<double>(s.least));
      put(exact ? ",%.9g" : ",%f", static_cast<double>(s.greatest));
    }
    if (counts) {
      for (int k = 0; k < row.metrics; ++k) put(",%lld", static_cast<long long>(row.numbers[k]));
    }
    text += '\n';
  }
}

std::string summary_csv(const variant_profile& profile, std::span<const int> by, bool tradeoff,
                        const std::vector<summary_row>& rows) {
  std::string text = summary_csv_header(profile, by, tradeoff);
  for (const summary_row& row : rows) put_summary_csv_row(text, row, by.size(), tradeoff);
  return text;
}

summary_job::summary_job(std::vector<run_params> settings, const variant_profile& profile,
                         std::vector<int> by, int workers, int task_cpus)
    : settings_(std::move(settings)), profile_(profile), by_(std::move(by)) {
  thread_ = std::thread([this, workers, task_cpus] {
    // The caller's signals are the caller's: none lands on this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    summary_result all_rows;
    // Nothing leaves this thread but its result: memory that runs out while
    // the rows are gathered is said as the summary's own would be.
    try {
      for (const run_params& params : settings_) {
        summary_result one = summarize(params, profile_, by_, workers, task_cpus, &cancelled_);
        if (one.stopped || !one.why.empty()) {
          all_rows = std::move(one);
          all_rows.rows.clear();
          break;
        }
        all_rows.rows.insert(all_rows.rows.end(), one.rows.begin(), one.rows.end());
      }
    } catch (const std::bad_alloc&) {
      all_rows.rows = std::vector<summary_row>();
      all_rows.why = "out of memory";
      all_rows.out_of_memory = true;
    }
    const std::lock_guard<std::mutex> hold(lock_);
    result_ = std::move(all_rows);
    done_ = true;
    ended_.notify_all();
  });
}

summary_job::~summary_job() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

bool summary_job::wait_for(int wait_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return ended_.wait_for(hold, std::chrono::milliseconds(wait_ms), [this] { return done_; });
}

void summary_job::cancel() { cancelled_.store(true); }

}  // namespace fairpack
