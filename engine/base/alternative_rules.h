// The rules of the alternative: which of the candidates within epsilon of
// the fairest, and cheaper than it, a line shows. The one list of them:
// the command line's parser, its help and refusals, the file names,
// --explain's alternative_by, the summary's rule field, the module and
// the tests all read it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace fairpack {

// The rules, in the order of the list below (the default first).
enum class alternative_rule { last, cheapest, fairest };

// An acceptable candidate as a rule compares it: its scores (neither a
// NaN) and its place in walk order.
struct ranked_candidate {
  float totalfairness;
  float meanpos;
  std::int64_t order;
};

struct alternative_rule_entry {
  alternative_rule rule;
  const char* name;
  // What the help adds in parentheses after the name; null for nothing.
  const char* gloss;
  // Whether an acceptable candidate replaces the one taken so far.
  bool (*preferred)(const ranked_candidate& candidate, const ranked_candidate& taken);
};

inline constexpr alternative_rule_entry alternative_rule_list[] = {
    // The last in walk order.
    {alternative_rule::last, "last", "in walk order, the default",
     [](const ranked_candidate& c, const ranked_candidate& taken) {
       return c.order > taken.order;
     }},
    // The lowest meanpos, ties to the higher totalfairness, then the first
    // in walk order.
    {alternative_rule::cheapest, "cheapest", nullptr,
     [](const ranked_candidate& c, const ranked_candidate& taken) {
       if (c.meanpos != taken.meanpos) return c.meanpos < taken.meanpos;
       if (c.totalfairness != taken.totalfairness) return c.totalfairness > taken.totalfairness;
       return c.order < taken.order;
     }},
    // The highest totalfairness, ties to the lower meanpos, then the first
    // in walk order.
    {alternative_rule::fairest, "fairest", nullptr,
     [](const ranked_candidate& c, const ranked_candidate& taken) {
       if (c.totalfairness != taken.totalfairness) return c.totalfairness > taken.totalfairness;
       if (c.meanpos != taken.meanpos) return c.meanpos < taken.meanpos;
       return c.order < taken.order;
     }},
};
inline constexpr alternative_rule default_alternative_rule = alternative_rule_list[0].rule;

constexpr const alternative_rule_entry& alternative_rule_of(alternative_rule rule) {
  return alternative_rule_list[static_cast<std::size_t>(rule)];
}

constexpr bool alternative_rules_in_order() {
  for (std::size_t i = 0; i < std::size(alternative_rule_list); ++i) {
    if (static_cast<std::size_t>(alternative_rule_list[i].rule) != i) return false;
  }
  return true;
}
// alternative_rule_of indexes the list by the rule.
static_assert(alternative_rules_in_order(), "the list holds every rule at its own place");

namespace rules_detail {
template <std::size_t... I>
constexpr bool prefers(alternative_rule rule, const ranked_candidate& candidate,
                       const ranked_candidate& taken, std::index_sequence<I...>) {
  bool replaces = false;
  // Each entry's own function, called by its constant place in the list:
  // the compiler sees which one and inlines it.
  static_cast<void>(((rule == alternative_rule_list[I].rule &&
                      (replaces = alternative_rule_list[I].preferred(candidate, taken), true)) ||
                     ...));
  return replaces;
}
}  // namespace rules_detail

// Whether, by the rule, an acceptable candidate replaces the one taken.
constexpr bool rule_prefers(alternative_rule rule, const ranked_candidate& candidate,
                            const ranked_candidate& taken) {
  return rules_detail::prefers(rule, candidate, taken,
                               std::make_index_sequence<std::size(alternative_rule_list)>());
}

// Whether the rule takes the last of equal candidates (the members of a
// group share their scores), or the first.
constexpr bool rule_takes_last_of_equals(alternative_rule rule) {
  return rule_prefers(rule, {0.0f, 0.0f, 1}, {0.0f, 0.0f, 0});
}

constexpr const char* alternative_rule_name(alternative_rule rule) {
  return alternative_rule_of(rule).name;
}

// The rule of a name; false for a name of none.
constexpr bool read_alternative_rule(std::string_view name, alternative_rule& rule) {
  for (const alternative_rule_entry& e : alternative_rule_list) {
    if (name == e.name) {
      rule = e.rule;
      return true;
    }
  }
  return false;
}

// The names in a sentence: "last, cheapest or fairest" (quote around each
// name: "'last', 'cheapest' or 'fairest'").
inline std::string alternative_rule_names(std::string_view quote = "") {
  std::string text;
  const std::size_t n = std::size(alternative_rule_list);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += i + 1 == n ? " or " : ", ";
    text += quote;
    text += alternative_rule_list[i].name;
    text += quote;
  }
  return text;
}

// The longest name, in characters.
constexpr std::size_t alternative_rule_name_max() {
  std::size_t most = 0;
  for (const alternative_rule_entry& e : alternative_rule_list) {
    most = std::max(most, std::string_view(e.name).size());
  }
  return most;
}

}  // namespace fairpack
