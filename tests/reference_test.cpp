// The tables of every program of the build against a reference written from
// the rules alone, sharing no code with the engine: every combination of the
// walk tested for admission, every placement tested for feasibility, the
// maximum fill, the metrics in single precision step by step, both
// selection passes and the line as printf writes it. Whole files are
// compared, plain and decompressed, at several settings. What each program
// is (its bins, its occupied pairs, its line's layout, its file's name, its
// one fixed scenario) the reference reads from README's words, not from the
// program's header; only how the fixed scenario's units split between the
// classes it takes from the header. How the pairs feed the bins and where
// NaNs are cleared follow from the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace fairpack::testing {
namespace {

struct ref_scenario {
  int d1 = 0;
  int d2 = 0;
  int o1[4] = {};
  int o2[4] = {};
};

struct ref_placement {
  int p1[4] = {};
  int p2[4] = {};
};

struct ref_record {
  float totalfairness = 0, meanpos = 0, fb = 0, fw = 0, acc1 = 0, acc2 = 0, wt1 = 0, wt2 = 0,
        pos1 = 0, pos2 = 0, postotal = 0;
};

struct ref_program {
  int bins;         // K
  int pairs;        // occupied pairs
  bool all_scores;  // the wider line, whose wt1 and wt2 never show a NaN
};

// A program as README describes it: its row of the programs' table (bins,
// scenarios, the line's fields), its columns ("Loading a table") and its
// file's name ("Files").
struct readme_program {
  int bins = 0;
  int fields = 0;
  std::vector<std::string> columns;
  std::string name_prefix;  // "dump_k4": the table's name up to _m<m>
  bool fixed = false;       // one fixed scenario:
  int fixed_d1 = 0, fixed_d2 = 0, fixed_fill = 0, fixed_m = 0;
};

// The pieces of a list separated by a character, each without the spaces
// around it.
std::vector<std::string> pieces_of(const std::string& list, char separator) {
  std::vector<std::string> cells;
  std::istringstream in(list);
  std::string cell;
  while (std::getline(in, cell, separator)) {
    const std::size_t a = cell.find_first_not_of(' ');
    const std::size_t b = cell.find_last_not_of(' ');
    cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
  }
  return cells;
}

// Every program README describes, by name.
std::map<std::string, readme_program> readme_programs() {
  std::map<std::string, readme_program> programs;
  const std::string text = read_file(FAIRPACK_README);
  std::istringstream lines(text);
  std::string line;
  const std::regex row(R"(^\| `(\w+)` \| (\d+) \| (.*) \| (\d+) fields.*\|$)");
  const std::regex fixed(
      R"(^one fixed scenario \((\d+) class-1 and (\d+) class-2 items offered, )"
      R"(bins 1 to \d+ holding (\d+) units each\), admitted only when m = (\d+)$)");
  const std::regex columns(R"(^ *([\w, ]+): *(o1_1,.*)$)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, row)) {
      readme_program& p = programs[m[1]];
      p.bins = std::stoi(m[2]);
      p.fields = std::stoi(m[4]);
      const std::string scenarios = m[3];
      std::smatch f;
      if (std::regex_match(scenarios, f, fixed)) {
        p.fixed = true;
        p.fixed_d1 = std::stoi(f[1]);
        p.fixed_d2 = std::stoi(f[2]);
        p.fixed_fill = std::stoi(f[3]);
        p.fixed_m = std::stoi(f[4]);
      }
    } else if (std::regex_match(line, m, columns)) {
      // "fairpack4, fairpack4probe: o1_1,...": the plain tables' columns.
      const std::vector<std::string> names = pieces_of(m[2], ',');
      for (const std::string& owner : pieces_of(m[1], ',')) {
        if (programs.count(owner) != 0) programs[owner].columns = names;
      }
    }
  }
  // "(`dump_k4_...` for `fairpack4`, ...)": each program's name.
  const std::regex named(R"(`(\w+)_\.\.\.` for\s+`(\w+)`)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), named);
       it != std::sregex_iterator(); ++it) {
    if (programs.count((*it)[2]) != 0) programs[(*it)[2]].name_prefix = (*it)[1];
  }
  return programs;
}

int columns_named(const readme_program& p, const char* prefix) {
  int n = 0;
  for (const std::string& c : p.columns) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool admitted(const ref_scenario& s, int m, int r, int pairs) {
  int fill[4];
  for (int j = 0; j < pairs; ++j) {
    fill[j] = s.o1[j] + s.o2[j];
    if (fill[j] > m) return false;
  }
  for (int j = 0; j + 1 < pairs; ++j) {
    int later = 0;
    int later1 = 0;
    for (int k = j + 1; k < pairs; ++k) {
      later += s.o1[k] + s.o2[k];
      later1 += s.o1[k];
    }
    if (fill[j] < m - r + 1 && later > 0) return false;
    if (fill[j] < m && later1 > 0) return false;
  }
  return true;
}

// The prior content of each bin: a pair per bin when the pairs are one
// fewer than the bins (the last bin starts empty); with as many pairs as
// bins, the last pair is the first bin's and the other bins start empty.
int prior(const ref_scenario& s, const ref_program& p, int bin) {
  if (p.pairs == p.bins - 1) return bin < p.pairs ? s.o1[bin] + s.o2[bin] : 0;
  return bin == 0 ? s.o1[p.pairs - 1] + s.o2[p.pairs - 1] : 0;
}

bool feasible(const ref_placement& x, const ref_scenario& s, int m, int r, const ref_program& p) {
  int fill[4];
  int placed1 = 0;
  int units2 = 0;
  for (int b = 0; b < p.bins; ++b) {
    fill[b] = prior(s, p, b) + x.p1[b] + x.p2[b];
    if (fill[b] > m) return false;
    placed1 += x.p1[b];
    units2 += x.p2[b];
  }
  if (placed1 > s.d1) return false;
  if (static_cast<float>(units2) / static_cast<float>(r) > static_cast<float>(s.d2)) return false;
  for (int b = 0; b + 1 < p.bins; ++b) {
    int later = 0;
    int later1 = 0;
    for (int c = b + 1; c < p.bins; ++c) {
      later += x.p1[c] + x.p2[c];
      later1 += x.p1[c];
    }
    if (fill[b] < m - r + 1 && later > 0) return false;
    if (fill[b] < m && later1 > 0) return false;
  }
  return true;
}

// Every placement in walk order: p1[1], p2[1], p1[2], ... nested, the last
// field innermost.
template <typename Visit>
void walk_placements(int m, int r, int bins, Visit visit) {
  ref_placement x;
  const int fields = 2 * bins;
  std::vector<int> value(static_cast<std::size_t>(fields), 0);
  for (;;) {
    for (int b = 0; b < bins; ++b) {
      x.p1[b] = value[2 * static_cast<std::size_t>(b)];
      x.p2[b] = value[2 * static_cast<std::size_t>(b) + 1];
    }
    visit(x);
    int f = fields - 1;
    for (; f >= 0; --f) {
      auto& v = value[static_cast<std::size_t>(f)];
      v += f % 2 == 0 ? 1 : r;
      if (v <= m) break;
      v = 0;
    }
    if (f < 0) return;
  }
}

float jain(float x, float y) {
  const float s = x + y;
  const float s2 = x + y;
  const float n = s * s2;
  const float qx = x * x;
  const float qy = y * y;
  const float t = qy + qx;
  const float d = t + t;
  return n / d;
}

ref_record score(const ref_scenario& s, int r, float omega, const ref_placement& x,
                 const ref_program& p) {
  int placed1 = 0, units2 = 0, weighted1 = 0, weighted2 = 0;
  for (int b = 0; b < p.bins; ++b) {
    placed1 += x.p1[b];
    units2 += x.p2[b];
    weighted1 += (b + 1) * x.p1[b];
    weighted2 += (b + 1) * x.p2[b];
  }
  const auto f = [](int v) { return static_cast<float>(v); };
  ref_record e;
  e.acc1 = s.d1 == 0 ? 1.0f : f(placed1) / f(s.d1);
  e.acc2 = s.d2 == 0 ? 1.0f : f(units2) / f(r * s.d2);
  // Rule 1 (a class not offered) and rule 2 (both wholly placed) give 1.
  if (s.d1 == 0 || s.d2 == 0 || (e.acc1 == 1.0f && e.acc2 == 1.0f)) {
    e.fb = 1.0f;
  } else if (e.acc1 == 0.0f || e.acc2 == 0.0f) {
    e.fb = 0.0f;
  } else {
    e.acc1 = 1.0f - e.acc1;
    e.acc2 = 1.0f - e.acc2;
    e.fb = jain(e.acc1, e.acc2);
  }
  if (s.d1 == 0) {
    e.wt1 = e.pos1 = 0.0f;
  } else {
    e.wt1 = f(weighted1) / f(placed1);
    e.pos1 = f(weighted1);
  }
  if (s.d2 == 0) {
    e.wt2 = e.pos2 = 0.0f;
  } else {
    e.wt2 = f(weighted2) / f(units2);
    e.pos2 = f(weighted2) / f(r);
  }
  if (p.all_scores) {
    if (std::isnan(e.wt1)) e.wt1 = 0.0f;
    if (std::isnan(e.wt2)) e.wt2 = 0.0f;
  }
  if (s.d1 == 0 || s.d2 == 0 || placed1 == 0 || units2 == 0) {
    e.fw = 1.0f;
  } else {
    e.fw = jain(e.wt1, e.wt2);
  }
  if (s.d1 == 0 && s.d2 == 0) {
    e.meanpos = e.postotal = 0.0f;
  } else {
    const float pos2 = f(weighted2) / f(r);
    const float items2 = f(units2) / f(r);
    e.meanpos = (f(weighted1) + pos2) / (items2 + f(placed1));
    e.postotal = pos2 + f(weighted1);
  }
  const float rest = 1.0f - omega;
  const float a = rest * e.fw;
  const float b = omega * e.fb;
  e.totalfairness = a + b;
  return e;
}

std::string printed(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
  return text;
}

// One step of a rule's comparison, as README words it: a score or the
// walk order, and which way is preferred ("the lowest `meanpos`", "ties
// to the higher `totalfairness`", "then the first in walk order").
struct rule_step {
  enum { meanpos, totalfairness, walk_order } by;
  bool lower;  // the lower value (the earlier in walk order) is preferred
};

// The rules of the alternative as README's "The rule of the alternative"
// words them: "`last` (the default) the last in walk order; `cheapest`
// the lowest `meanpos`, ties to ..., then ...; ...". A step in words the
// reference does not know fails the test, naming it.
struct readme_rule_set {
  std::map<std::string, std::vector<rule_step>> steps;
  std::string default_rule;
};
readme_rule_set readme_rules() {
  const std::string text = read_file(FAIRPACK_README);
  const std::string opening = "says which one the line shows: ";
  const std::size_t from = text.find(opening);
  const std::size_t to = text.find(". ", from);
  readme_rule_set rules;
  if (from == std::string::npos || to == std::string::npos) {
    ADD_FAILURE() << "README words no rule of the alternative";
    return rules;
  }
  std::string words = text.substr(from + opening.size(), to - from - opening.size());
  std::replace(words.begin(), words.end(), '\n', ' ');
  const std::regex rule(R"(`(\w+)` (\(the default\) )?(.*))");
  const std::regex step(
      R"((the|ties to the|then the) (lowest|lower|highest|higher|first|last) (`meanpos`|`totalfairness`|in walk order))");
  std::smatch m;
  for (std::size_t at = 0; at <= words.size();) {
    const std::size_t end = std::min(words.find("; ", at), words.size());
    const std::string one = words.substr(at, end - at);
    at = end + 2;
    if (!std::regex_match(one, m, rule)) {
      ADD_FAILURE() << "README's rule in words the reference does not know: " << one;
      continue;
    }
    std::vector<rule_step>& steps = rules.steps[m[1]];
    if (m[2].matched) rules.default_rule = m[1];
    const std::string phrases = m[3];
    for (std::size_t p = 0; p <= phrases.size();) {
      const std::size_t stop = std::min(phrases.find(", ", p), phrases.size());
      const std::string phrase = phrases.substr(p, stop - p);
      p = stop + 2;
      std::smatch s;
      if (!std::regex_match(phrase, s, step)) {
        ADD_FAILURE() << "rule " << m[1] << ": a step the reference does not know: " << phrase;
        continue;
      }
      const std::string way = s[2];
      const std::string of = s[3];
      const bool lower = way == "lowest" || way == "lower" || way == "first";
      steps.push_back({of == "`meanpos`"         ? rule_step::meanpos
                       : of == "`totalfairness`" ? rule_step::totalfairness
                                                 : rule_step::walk_order,
                       lower});
    }
  }
  return rules;
}

// Whether an acceptable candidate (later in walk order than the one taken)
// replaces the one taken, by the rule's steps: the first step where the
// two differ decides.
bool replaces(const std::vector<rule_step>& steps, const ref_record& e, const ref_record& taken) {
  for (const rule_step& step : steps) {
    if (step.by == rule_step::walk_order) return !step.lower;
    const float a = step.by == rule_step::meanpos ? e.meanpos : e.totalfairness;
    const float b = step.by == rule_step::meanpos ? taken.meanpos : taken.totalfairness;
    if (a != b) return step.lower ? a < b : a > b;
  }
  return false;
}

// The tolerance test as the rules give it: the best's totalfairness less
// epsilon in single precision, widened, less 1e-9, below the candidate's.
bool tolerates(float best, float epsilon, float totalfairness) {
  const float low = best - epsilon;
  return static_cast<double>(totalfairness) > static_cast<double>(low) - 1e-9;
}

// The single-precision values in ascending order, numbered: the number of
// a value and the value of a number.
std::int64_t rank(float v) {
  std::int32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return bits < 0 ? -static_cast<std::int64_t>(bits & 0x7fffffff) : bits;
}
float ranked(std::int64_t n) {
  const auto bits = static_cast<std::int32_t>(n < 0 ? static_cast<std::int32_t>(-n) | INT32_MIN
                                                    : static_cast<std::int32_t>(n));
  float v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The least single-precision epsilon at which the tolerance test passes
// a candidate: the test at every epsilon from -inf to +inf would pass from
// some value on; halved over the numbers of the values until the last that
// fails and the first that passes are neighbours. NaN when +inf fails too.
float least_epsilon(float best, float totalfairness) {
  const float inf = INFINITY;
  if (!tolerates(best, inf, totalfairness)) return NAN;
  std::int64_t fails = rank(-inf);
  std::int64_t passes = rank(inf);
  while (passes - fails > 1) {
    const std::int64_t mid = fails + (passes - fails) / 2;
    // -0 and +0 share a number's value: both are one epsilon.
    if (tolerates(best, ranked(mid), totalfairness)) {
      passes = mid;
    } else {
      fails = mid;
    }
  }
  const float least = ranked(passes);
  return least == 0.0f ? 0.0f : least;
}

std::string result_line(const ref_scenario& s, int m, int r, float omega, float epsilon,
                        const std::vector<rule_step>& rule, bool scores, bool tradeoff,
                        const ref_program& p) {
  std::vector<ref_placement> candidates;
  int most = 0;
  walk_placements(m, r, p.bins, [&](const ref_placement& x) {
    if (!feasible(x, s, m, r, p)) return;
    int total = 0;
    for (int b = 0; b < p.bins; ++b) total += x.p1[b] + x.p2[b];
    if (total > most) {
      most = total;
      candidates.clear();
    }
    if (total == most) candidates.push_back(x);
  });
  ref_record best;
  best.totalfairness = 0.0f;
  best.meanpos = 10000.0f;
  ref_placement best_at;
  bool best_taken = false;
  for (const ref_placement& x : candidates) {
    const ref_record e = score(s, r, omega, x, p);
    if (e.totalfairness > best.totalfairness ||
        (e.totalfairness == best.totalfairness && e.meanpos < best.meanpos)) {
      best = e;
      best_at = x;
      best_taken = true;
    }
  }
  // With no candidate taken by either pass the line shows the first.
  const ref_record first = score(s, r, omega, candidates.front(), p);
  const double threshold = static_cast<double>(best.totalfairness - epsilon) - 1e-9;
  bool found = false;
  ref_record alternative;
  ref_placement alternative_at;
  for (const ref_placement& x : candidates) {
    const ref_record e = score(s, r, omega, x, p);
    if (static_cast<double>(e.totalfairness) > threshold && e.meanpos < best.meanpos &&
        (!found || replaces(rule, e, alternative))) {
      found = true;
      alternative = e;
      alternative_at = x;
    }
  }
  const ref_record& e = found ? alternative : best_taken ? best : first;
  const ref_placement& x = found ? alternative_at : best_taken ? best_at : candidates.front();
  std::string line;
  for (int j = 0; j < p.pairs; ++j) {
    line += std::to_string(s.o1[j]) + "," + std::to_string(s.o2[j]) + ",";
  }
  line += std::to_string(s.d1) + "," + std::to_string(s.d2) + ",";
  int placed1 = 0;
  int units2 = 0;
  for (int b = 0; b < p.bins; ++b) {
    line += std::to_string(x.p1[b]) + "," + std::to_string(x.p2[b]) + ",";
    placed1 += x.p1[b];
    units2 += x.p2[b];
  }
  line += std::to_string(placed1) + "," + std::to_string(units2 / r) + ",";
  // The wider line's mean bins never show a NaN, in either program's line.
  const float wt1 = e.wt1 != e.wt1 ? 0.0f : e.wt1;
  const float wt2 = e.wt2 != e.wt2 ? 0.0f : e.wt2;
  const std::vector<float> wide{e.meanpos, e.fb, e.fw, e.totalfairness, e.acc1, e.acc2, wt1, wt2};
  const std::vector<float> positions{e.pos1, e.pos2, e.postotal};
  for (const float v : p.all_scores ? wide : positions) line += printed(v) + ",";
  line += found ? "1" : "0";
  // With --scores, the other program's metrics after the flag.
  if (scores) {
    for (const float v : p.all_scores ? positions : wide) {
      line += ',';
      line += printed(v);
    }
  }
  // With --tradeoff the best's meanpos and totalfairness (none: empty), and
  // the least epsilon of the candidates cheaper than the best (with nine
  // digits; none: empty).
  if (tradeoff) {
    // A piece at a time: GCC 12 at -O3 sees an overlap in the
    // concatenation that is not there.
    line += ',';
    if (best_taken) line += printed(best.meanpos);
    line += ',';
    if (best_taken) line += printed(best.totalfairness);
    float least = NAN;
    for (const ref_placement& y : candidates) {
      const ref_record c = score(s, r, omega, y, p);
      if (!(c.meanpos < best.meanpos)) continue;
      const float its = least_epsilon(best.totalfairness, c.totalfairness);
      if (its == its && !(its >= least)) least = its;
    }
    line += ',';
    if (least == least) {
      char text[32];
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(least));
      line += text;
    }
  }
  return line + "\n";
}

// The whole table: the walk d1, d2, o1[1], o2[1], ... with the last field
// innermost, or the one fixed scenario.
std::string reference_table(const readme_program& described, const variant_profile& profile, int m,
                            int r, float omega, float epsilon, const std::vector<rule_step>& rule,
                            bool scores, bool tradeoff) {
  // The wider line is the one with the scores.
  const bool all_scores = std::find(described.columns.begin(), described.columns.end(),
                                    "meanpos") != described.columns.end();
  const ref_program p{described.bins, columns_named(described, "o1_"), all_scores};
  std::string table;
  auto visit = [&](const ref_scenario& s) {
    if (admitted(s, m, r, p.pairs)) {
      table += result_line(s, m, r, omega, epsilon, rule, scores, tradeoff, p);
    }
  };
  if (described.fixed) {
    // README gives the demand and the fill of every occupied bin; the
    // header, how the fill splits between the classes.
    const scenario& f = *profile.fixed_scenario;
    ref_scenario s;
    s.d1 = described.fixed_d1;
    s.d2 = described.fixed_d2;
    for (int j = 0; j < p.pairs; ++j) {
      s.o1[j] = f.o1[j];
      s.o2[j] = described.fixed_fill - f.o1[j];
    }
    visit(s);
    return table;
  }
  ref_scenario s;
  const int fields = 2 + 2 * p.pairs;
  std::vector<int> value(static_cast<std::size_t>(fields), 0);
  for (;;) {
    s.d1 = value[0];
    s.d2 = value[1];
    for (int j = 0; j < p.pairs; ++j) {
      s.o1[j] = value[2 + 2 * static_cast<std::size_t>(j)];
      s.o2[j] = value[3 + 2 * static_cast<std::size_t>(j)];
    }
    visit(s);
    int f = fields - 1;
    for (; f >= 0; --f) {
      auto& v = value[static_cast<std::size_t>(f)];
      const bool demand = f < 2;
      v += demand || f % 2 == 0 ? 1 : r;
      if (v <= (demand ? 7 * m : m)) break;
      v = 0;
    }
    if (f < 0) return table;
  }
}

// Each program's tables, as its binary writes them, equal the reference's,
// whole, at the default and at other settings, and compressed.
TEST(reference_tables, equal_every_programs_tables_whole) {
  struct setting {
    int m;
    int r;
    const char* omega;
    const char* epsilon;
    bool compressed;
    const char* rule = "last";  // "*": every rule of the list
    bool scores = false;
    bool tradeoff = false;
  };
  const setting settings[] = {
      {2, 1, nullptr, nullptr, false},
      {3, 2, nullptr, nullptr, false},
      {2, 2, "0.3", "0.05", false},
      {3, 1, "1", "0", false},
      {2, 3, "0", "0.5", false},
      {3, 2, nullptr, nullptr, true},
      {4, 1, nullptr, nullptr, false},
      // Every rule of the engine's list ("*"), the lines of --scores, on
      // walks of every path (groups kept and searched with r = 2, unit
      // tables with r = 1).
      {5, 2, "0.7", "0.01", false, "*"},
      {3, 2, nullptr, nullptr, false, "*", true},
      {2, 2, "0.3", "0.05", true, "cheapest"},
      {3, 2, "0.7", "0.1", false, "*"},
      {4, 1, nullptr, nullptr, true, "fairest", true},
      {2, 3, nullptr, nullptr, false, "last", true},
      // The lines of --tradeoff, on every path, with the best pass taking no
      // candidate (an omega beyond 1 or below 0) among them.
      {3, 2, nullptr, nullptr, false, "last", false, true},
      {2, 2, "0.3", "0.05", true, "cheapest", true, true},
      {4, 1, "0.7", "0.01", false, "fairest", false, true},
      {3, 2, "2", "0.5", false, "last", false, true},
      {2, 1, "-0.5", "10000", false, "last", true, true},
      {2, 3, "1", "0", false, "last", false, true},
  };
  const std::map<std::string, readme_program> described = readme_programs();
  const readme_rule_set rules = readme_rules();
  ASSERT_FALSE(rules.default_rule.empty()) << "README names no default rule";
  // A setting of every rule is run for each rule of the engine's list.
  std::vector<setting> runs;
  for (const setting& c : settings) {
    if (std::string(c.rule) != "*") {
      runs.push_back(c);
      continue;
    }
    for (const alternative_rule_entry& e : alternative_rule_list) {
      setting one = c;
      one.rule = e.name;
      runs.push_back(one);
    }
  }
  for (const variant_profile* profile : all_profiles()) {
    ASSERT_EQ(described.count(profile->name), 1u)
        << profile->name << ": README does not describe it";
    const readme_program& program = described.at(profile->name);
    for (const setting& c : runs) {
      ASSERT_EQ(rules.steps.count(c.rule), 1u) << "README words no rule " << c.rule;
      const bool default_rule = c.rule == rules.default_rule;
      if (c.compressed && !profile->compressed_tables) continue;
      // The one fixed scenario is admitted with README's m only.
      const int m = program.fixed ? program.fixed_m : c.m;
      // The brute force walks every placement of every scenario: the
      // settings whose walk is long are left to the programs of few bins.
      if (!program.fixed && std::pow((m + 1) * (m / c.r + 1), program.bins) > 7000) continue;
      scratch_dir dir;
      std::vector<std::string> args{"-m", std::to_string(m), "-r", std::to_string(c.r)};
      if (c.omega != nullptr) args.insert(args.end(), {"-o", c.omega, "-e", c.epsilon});
      if (c.compressed) args.push_back("-z");
      if (!default_rule) args.insert(args.end(), {"--alternative", c.rule});
      if (c.scores) args.push_back("--scores");
      if (c.tradeoff) args.push_back("--tradeoff");
      const process_result got = run_program_in(program_path(*profile), args, dir.path());
      ASSERT_EQ(got.status, 0) << profile->name << " " << got.err;
      const float omega = c.omega != nullptr ? std::stof(c.omega) : 0.5f;
      const float epsilon = c.epsilon != nullptr ? std::stof(c.epsilon) : 10000.0f;
      // The table's name as README gives it: the program's prefix, the
      // parameters (six decimals), the rule other than last, the extras.
      char values[160];
      std::snprintf(values, sizeof values, "_m%d_r%d_omega%f_epsilon%f", m, c.r,
                    static_cast<double>(omega), static_cast<double>(epsilon));
      std::string name = program.name_prefix + values;
      if (!default_rule) name += std::string("_") + c.rule;
      if (c.scores) name += "_scores";
      if (c.tradeoff) name += "_tradeoff";
      if (c.compressed) name += ".zst";
      ASSERT_TRUE(file_exists(dir.file(name))) << profile->name << " wrote no " << name;
      const std::string table =
          c.compressed ? decompressed(dir.file(name)) : read_file(dir.file(name));
      const std::string wanted = reference_table(program, *profile, m, c.r, omega, epsilon,
                                                 rules.steps.at(c.rule), c.scores, c.tradeoff);
      ASSERT_FALSE(wanted.empty()) << profile->name;
      // Compared a line at a time; the first line that differs is shown.
      EXPECT_EQ(texts_differ(table, wanted), "")
          << profile->name << " -m " << m << " -r " << c.r << " "
          << (c.omega != nullptr ? c.omega : "") << " " << c.rule << (c.scores ? " --scores" : "")
          << (c.tradeoff ? " --tradeoff" : "");
    }
  }
}

// README describes every program of the build, and each one's header is
// what README says of it: its bins, its occupied pairs, its line's fields
// and layout, its file's name and its one fixed scenario.
TEST(reference_tables, readme_describes_every_program_of_the_build) {
  const std::map<std::string, readme_program> described = readme_programs();
  ASSERT_EQ(described.size(), all_profiles().size()) << "README's programs are the build's";
  for (const variant_profile* profile : all_profiles()) {
    ASSERT_EQ(described.count(profile->name), 1u)
        << profile->name << ": README does not describe it";
    const readme_program& p = described.at(profile->name);
    const std::string name = profile->name;
    // README's own words agree: the fields its table gives are its columns,
    // of as many bins; the pairs fill the bins before the last, or all.
    ASSERT_EQ(static_cast<int>(p.columns.size()), p.fields) << name << ": README's columns";
    ASSERT_EQ(columns_named(p, "p1_"), p.bins) << name << ": README's placement columns";
    const int pairs = columns_named(p, "o1_");
    EXPECT_TRUE(pairs == p.bins - 1 || pairs == p.bins) << name << ": " << pairs << " pairs";
    EXPECT_EQ(profile->bin_count, p.bins) << name << ": bins";
    EXPECT_EQ(profile->occupied_bins, pairs) << name << ": occupied pairs";
    const bool all_scores =
        std::find(p.columns.begin(), p.columns.end(), "meanpos") != p.columns.end();
    EXPECT_EQ(profile->result_layout == result_layout_kind::all_scores, all_scores) << name;
    EXPECT_EQ(std::string(profile->result_name_format),
              p.name_prefix + "_m%i_r%i_omega%f_epsilon%f")
        << name << ": the table's name";
    EXPECT_EQ(profile->fixed_scenario.has_value(), p.fixed) << name;
    if (p.fixed && profile->fixed_scenario) {
      const scenario& f = *profile->fixed_scenario;
      EXPECT_EQ(f.d1, p.fixed_d1) << name;
      EXPECT_EQ(f.d2, p.fixed_d2) << name;
      for (int j = 0; j < pairs; ++j) EXPECT_EQ(f.o1[j] + f.o2[j], p.fixed_fill) << name << j;
    }
  }
}

}  // namespace
}  // namespace fairpack::testing
