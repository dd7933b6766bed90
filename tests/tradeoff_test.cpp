// The least epsilon of a line tells every run's flag: a run at any epsilon
// takes the alternative exactly where epsilon >= epsilon_min, and
// epsilon_min is the same whatever epsilon and rule the run has; the rest
// of a line of --tradeoff is the line without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fairpack2.h"
#include "fairpack4.h"
#include "support.h"

namespace fairpack::testing {
namespace {

// A line's fields, split at its commas.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = line.find(',', at);
    out.push_back(line.substr(at, comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// How -e reads its value: to double, then to single precision.
float read_as_epsilon(const std::string& text) {
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

std::string nine_digits(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

TEST(tradeoff, flag_at_every_epsilon_is_epsilon_at_least_epsilon_min) {
  struct tradeoff_case {
    const variant_profile* profile;
    std::vector<std::string> args;  // besides -e and --output
  };
  const tradeoff_case cases[] = {
      {&fairpack4_profile, {"-m", "3", "-r", "2"}},
      {&fairpack4_profile, {"-m", "2", "-r", "2", "-o", "0.9", "--alternative", "cheapest"}},
      {&fairpack2_profile, {"-m", "4", "-r", "2", "-o", "0.2"}},
      // The best pass takes no candidate where every totalfairness is
      // negative: the tolerance test then compares with the reset best.
      {&fairpack2_profile, {"-m", "4", "-r", "2", "-o", "1.5", "--alternative", "fairest"}},
  };
  for (const tradeoff_case& c : cases) {
    const std::string program = program_path(*c.profile);
    scratch_dir dir;
    auto run = [&](const std::string& epsilon, bool tradeoff, const std::string& name) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-e", epsilon, "--output", dir.file(name)});
      if (tradeoff) args.push_back("--tradeoff");
      const process_result got = run_program_in(program, args, dir.path());
      ASSERT_EQ(got.status, 0) << got.err;
    };
    run("10000", true, "default");
    // The least epsilons of the table, and epsilons chosen from them: each
    // and the value just below it, with some that no table takes apart.
    std::vector<std::string> least;
    std::set<float> distinct;
    {
      std::ifstream table(dir.file("default"));
      for (std::string line; std::getline(table, line);) {
        const std::string e = fields_of(line).back();
        least.push_back(e);
        if (!e.empty()) distinct.insert(read_as_epsilon(e));
      }
    }
    ASSERT_GT(distinct.size(), 3U) << c.profile->name;
    std::vector<std::string> epsilons = {"0", "-0.5", "10000", "nan", "inf"};
    const std::vector<float> sorted(distinct.begin(), distinct.end());
    for (const std::size_t at : {std::size_t{0}, sorted.size() / 4, sorted.size() / 2,
                                 3 * sorted.size() / 4, sorted.size() - 1}) {
      epsilons.push_back(nine_digits(sorted[at]));
      epsilons.push_back(nine_digits(std::nextafter(sorted[at], -INFINITY)));
    }
    std::vector<int> alternatives(epsilons.size(), 0);
    for (std::size_t k = 0; k < epsilons.size(); ++k) {
      const std::string with = "with" + std::to_string(k);
      const std::string without = "without" + std::to_string(k);
      run(epsilons[k], true, with);
      run(epsilons[k], false, without);
      const float epsilon = read_as_epsilon(epsilons[k]);
      std::ifstream a(dir.file(with));
      std::ifstream b(dir.file(without));
      std::size_t n = 0;
      std::string line;
      std::string plain;
      while (std::getline(a, line)) {
        ASSERT_TRUE(std::getline(b, plain)) << c.profile->name << " -e " << epsilons[k];
        ASSERT_LT(n, least.size());
        const std::vector<std::string> f = fields_of(line);
        const std::string& e = least[n];
        // The line without the flag, then the flag, then the trade-off.
        ASSERT_EQ(line.rfind(plain + ",", 0), 0U)
            << c.profile->name << " -e " << epsilons[k] << " line " << n + 1 << ": " << line
            << " against " << plain;
        ASSERT_EQ(f.back(), e) << c.profile->name << " -e " << epsilons[k] << " line " << n + 1
                               << ": epsilon_min depends on -e";
        const bool taken = !e.empty() && epsilon >= read_as_epsilon(e);
        const std::string& flag = f[f.size() - 4];
        ASSERT_EQ(flag, taken ? "1" : "0")
            << c.profile->name << " -e " << epsilons[k] << " line " << n + 1 << ": " << line;
        alternatives[k] += taken ? 1 : 0;
        ++n;
      }
      EXPECT_FALSE(std::getline(b, plain)) << c.profile->name << " -e " << epsilons[k];
      EXPECT_EQ(n, least.size()) << c.profile->name << " -e " << epsilons[k];
    }
    // Each least epsilon of the table takes more alternatives than the
    // value just below it.
    for (std::size_t k = 5; k + 1 < epsilons.size(); k += 2) {
      EXPECT_GT(alternatives[k], alternatives[k + 1]) << c.profile->name << " -e " << epsilons[k];
    }
  }
}

}  // namespace
}  // namespace fairpack::testing
