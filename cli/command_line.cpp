// Option parsing and file names.
#include "command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "profile.h"
#include "summary.h"
#include "text.h"
#include "version.h"
#include "zstd_frames.h"

namespace fairpack {

namespace {

// The value of a parameter as its file name shows it, read back the way
// the command line reads it.
bool name_shows(float value) {
  // The longest text %f makes of a float is a sign, 39 digits, a point and six decimals, 47 bytes,
  // so 64 hold any value.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  // Read as double and then rounded to float, the same two steps as in read_float. 0.1 is shown as
  // 0.100000 and comes back as the same float; 1e-7 is shown as 0.000000 and comes back as 0, so
  // its name stands for another value.
  const auto shown = static_cast<float>(std::strtod(text, nullptr));
  // Every NaN is shown as "nan" or "-nan", and runs with any NaN write the
  // same lines.
  if (value != value) return shown != shown;
  // Infinities need no case of their own: they are shown as inf or -inf, which strtod reads back
  // as the same value.
  return shown == value;
}

// Nine significant digits tell any two floats apart, so the value in use never looks like a
// neighbour. For 1e-7 the notice sets 1.00000001e-07 against the 0.000000 of the file name.
std::string name_notice(char option, const char* what, float value) {
  char used[64];
  char named[64];
  std::snprintf(used, sizeof used, "%.9g", static_cast<double>(value));
  std::snprintf(named, sizeof named, "%f", static_cast<double>(value));
  return std::string(what) + " is " + used + " in single precision, which the file name shows as " +
         named + "; runs with -" + option + " " + named + " give other lines and append them to " +
         "the same file";
}

}  // namespace

std::string name_value_notice(const run_params& params) {
  std::string notice;
  if (!name_shows(params.omega)) notice = name_notice('o', "omega", params.omega);
  if (!name_shows(params.epsilon)) {
    // The line feed goes only between two notices, never at the end: run_process puts the
    // program's name after each line feed it finds and adds the last one itself.
    if (!notice.empty()) notice += "\n";
    notice += name_notice('e', "epsilon", params.epsilon);
  }
  return notice;
}

namespace {

// K/N: two whole numbers with 1 <= K <= N, and nothing else.
bool read_part(const char* text, int& part, int& parts) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  // The part before the slash is copied because it has no terminator of its own; what follows the
  // slash already ends with the argument.
  const std::string k(text, static_cast<std::size_t>(slash - text));
  if (read_number(k.c_str(), part) != number_reading::whole ||
      read_number(slash + 1, parts) != number_reading::whole) {
    return false;
  }
  // N needs no lower bound of its own: K is at least 1 and at most N, so 1/0 fails here.
  return part >= 1 && part <= parts;
}

// A number as the platform's floating-point conversion reads it, in full.
// It is read in double precision and then rounded to single precision, as
// the values always were: reading it in single precision at once would
// round some decimal texts to a neighbouring value.
bool read_float(const char* text, float& value) {
  // strtod skips leading white space by itself, so " 0.5" would pass without this test. The cast
  // matters because isspace is undefined for a negative char.
  if (std::isspace(static_cast<unsigned char>(text[0])) != 0) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The first test catches a text with no number at all, the empty one included; the second
  // catches a rest, as in 0.5x.
  if (end == text || *end != '\0') return false;
  value = static_cast<float>(v);
  return true;
}

// The value of -m or -r (option): a whole decimal number that fits 32
// bits; run when it is.
parse_outcome read_size(char option, const char* text, int& value, parse_detail& d) {
  // The tests below rely on read_number leaving a value of the right sign even for a number beyond
  // 32 bits.
  const number_reading reading = read_number(text, value);
  if (reading == number_reading::whole) return parse_outcome::run;
  d.option = option;
  d.word = text;
  if (reading == number_reading::not_a_number) return parse_outcome::not_a_number;
  // Beyond 32 bits: the limit the value breaks, as for one within.
  if (option == 'm' && value > 0) return parse_outcome::m_too_large;
  // So -r -3000000000 is told that r must be at least 1, as -r 0 is, and -m 3000000000 is told the
  // limit of m. Only a far too small m or a far too large r is left for out_of_range.
  if (option == 'r' && value < 0) return parse_outcome::r_too_small;
  return parse_outcome::out_of_range;
}

// The range of m and r that a run takes: r steps the walk and divides, the
// bins' capacity is bounded by what a line can show.
parse_outcome size_range(int m, int r) {
  // r comes first, so when both are out of range the message is about r. m has no lower limit
  // here: zero and negative capacities pass.
  if (r < 1) return parse_outcome::r_too_small;
  if (m > capacity_max) return parse_outcome::m_too_large;
  return parse_outcome::run;
}

// What an option's reading works on: the run's parameters, what a refusal
// names, and the words after the option (--summary may take the next).
struct option_reading {
  run_params& params;
  parse_detail& detail;
  int argc;
  char** argv;
  bool have_m = false;
  bool have_r = false;
};

// The values of -o or -e: one number, or several separated by commas (no
// number's text holds a comma).
parse_outcome read_settings(char option, const char* arg, option_reading& in) {
  std::vector<float>& values = option == 'o' ? in.detail.omegas : in.detail.epsilons;
  values.clear();
  std::vector<std::string> texts;
  const std::string text = arg;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    float value = 0.0f;
    parse_outcome refused = parse_outcome::run;
    if (!read_float(item.c_str(), value)) refused = parse_outcome::not_a_number;
    // A setting named twice would run twice, into one table: the same
    // value in single precision (every NaN runs alike) is one.
    for (std::size_t k = 0; k < values.size() && refused == parse_outcome::run; ++k) {
      if (values[k] == value || (values[k] != values[k] && value != value)) {
        in.detail.earlier = texts[k];
        refused = parse_outcome::repeated_value;
      }
    }
    if (refused != parse_outcome::run) {
      in.detail.option = option;
      in.detail.word = item;
      return refused;
    }
    values.push_back(value);
    texts.push_back(item);
    at = comma + 1;
  }
  (option == 'o' ? in.params.omega : in.params.epsilon) = values.front();
  return parse_outcome::run;
}

parse_outcome read_m_or_r(char option, const char* arg, option_reading& in) {
  const parse_outcome read =
      read_size(option, arg, option == 'm' ? in.params.m : in.params.r, in.detail);
  if (read == parse_outcome::run) (option == 'm' ? in.have_m : in.have_r) = true;
  return read;
}

// Which programs offer an option: every one, those that write a table of
// their walk (not the one fixed scenario), those that compress it.
enum class option_offer { every_program, walking_programs, compressing_programs };

bool offers(const variant_profile& profile, option_offer offer) {
  switch (offer) {
    case option_offer::every_program:
      return true;
    case option_offer::walking_programs:
      return !profile.fixed_scenario;
    case option_offer::compressing_programs:
      return profile.compressed_tables;
  }
  return false;
}

// The lines of the usage text, and the options on no line of it.
enum class usage_line { first, table, choice, mode, none };

// One option: its spellings, its value, the programs that offer it, its
// words in the help and how it is read. A refused value is refused as
// "<spelling> expects <expects>, not '<value>'".
struct option_entry {
  char letter;          // 0: a long option only
  const char* name;     // the long option; null: a letter only
  int letter_argument;  // getopt's no_argument or required_argument, for the letter
  int long_argument;    // the same, or optional_argument, for the long option
  // The value as the help and the usage show it, after the spelling
  // (" <m>", "[=<level>]"); the usage's own form where it differs (null:
  // the same).
  const char* value;
  const char* usage_value;
  option_offer offer;
  usage_line line;
  bool required;
  // What a refused value expects (filled in as the words are).
  const char* expects;
  // The help's words, lines broken where they break, with the values of
  // filled() filled in ({capacity_max}, {rules_glossed}, ...).
  const char* words;
  // Reads the option (its value, or null): run when it is taken.
  parse_outcome (*read)(char option, const char* value, option_reading& in);
};

// An option's words with their values filled in; the profile's fields
// where a profile is given.
std::string filled(const char* words, const variant_profile* profile) {
  std::string rules_glossed;
  for (const alternative_rule_entry& e : alternative_rule_list) {
    if (!rules_glossed.empty())
      rules_glossed += &e == std::end(alternative_rule_list) - 1 ? " or " : ", ";
    rules_glossed += e.name;
    if (e.gloss == nullptr) continue;
    rules_glossed += " (";
    rules_glossed += e.gloss;
    rules_glossed += ')';
  }
  std::string rule_choices;
  for (const alternative_rule_entry& e : alternative_rule_list) {
    if (!rule_choices.empty()) rule_choices += '|';
    rule_choices += e.name;
  }
  const text_value values[] = {
      {"{capacity_max}", std::to_string(capacity_max)},
      {"{workers_max}", std::to_string(workers_max)},
      {"{zstd_min}", std::to_string(zstd_level_min)},
      {"{zstd_max}", std::to_string(zstd_level_max)},
      {"{zstd_default}", std::to_string(zstd_level_default)},
      {"{rules}", alternative_rule_names()},
      {"{rules_glossed}", rules_glossed},
      {"{rule_choices}", rule_choices},
      {"{default_rule}", alternative_rule_name(default_alternative_rule)},
      {"{summary_fields}", profile != nullptr ? summary_field_list(*profile, ",") : ""},
      {"{scenario_fields}", profile != nullptr ? scenario_fields(*profile) : ""},
  };
  return filled_in(words, values);
}

// getopt_long's value of an option: its letter, or for a long option only
// a value past every letter.
constexpr int long_only_value_base = 256;

// Every option, in the order of the help and the usage.
constexpr option_entry option_list[] = {
    {'m', nullptr, required_argument, no_argument, " <m>", nullptr, option_offer::every_program,
     usage_line::first, true, "a whole number",
     "capacity of every bin, in units: a whole number, at most {capacity_max}\n(required)",
     read_m_or_r},
    {'r', nullptr, required_argument, no_argument, " <r>", nullptr, option_offer::every_program,
     usage_line::first, true, "a whole number",
     "units taken by one class-2 item: a whole number, at least 1\n(required)", read_m_or_r},
    {'o', nullptr, required_argument, no_argument, " <omega>", nullptr, option_offer::every_program,
     usage_line::first, false, "a number",
     "weight of blocking fairness in totalfairness (default 0.5)", read_settings},
    {'e', nullptr, required_argument, no_argument, " <epsilon>", nullptr,
     option_offer::every_program, usage_line::first, false, "a number",
     "how far below the best totalfairness a cheaper alternative may\n"
     "lie (default 10000)\n"
     "-o and -e take a comma-separated list too, a sweep: a run\n"
     "per (omega, epsilon), omega outermost, each to its own name",
     read_settings},
    {'i', nullptr, required_argument, no_argument, " <text>", nullptr, option_offer::every_program,
     usage_line::first, false, nullptr, "accepted and ignored",
     [](char, const char*, option_reading&) { return parse_outcome::run; }},
    {'z', "zstd", no_argument, optional_argument, "[=<level>]", "=<level>",
     option_offer::compressing_programs, usage_line::first, false,
     "a level from {zstd_min} to {zstd_max}",
     "write the table as zstd frames of whole lines to the usual\n"
     "name with .zst after it (level {zstd_min} to {zstd_max}, default {zstd_default})",
     [](char, const char* value, option_reading& in) {
       int level = zstd_level_default;
       if (value != nullptr && (read_number(value, level) != number_reading::whole ||
                                level < zstd_level_min || level > zstd_level_max)) {
         return parse_outcome::bad_value;
       }
       in.params.zstd_level = level;
       return parse_outcome::run;
     }},
    {0, "part", no_argument, required_argument, " <k>/<n>", nullptr, option_offer::walking_programs,
     usage_line::table, false, "K/N, whole numbers with 1 <= K <= N",
     "walk the k-th of n shares of the table, balanced by lines,\n"
     "to the usual name with _part<k>of<n> after it (before .zst);\n"
     "the n parts concatenated in order are the whole table",
     [](char, const char* value, option_reading& in) {
       return read_part(value, in.params.part, in.params.parts) ? parse_outcome::run
                                                                : parse_outcome::bad_value;
     }},
    {0, "output", no_argument, required_argument, " <path>", nullptr,
     option_offer::walking_programs, usage_line::table, false, nullptr,
     "the table goes to path instead (- for standard output)",
     [](char, const char* value, option_reading& in) {
       if (value[0] == '\0' || std::strlen(value) >= path_bytes_max) {
         return parse_outcome::bad_output;
       }
       in.params.output = value;
       return parse_outcome::run;
     }},
    {0, "workers", no_argument, required_argument, " <n>", nullptr, option_offer::walking_programs,
     usage_line::table, false, "a whole number from 1",
     "worker threads, at most {workers_max} (default: one per CPU the run may\nuse)",
     [](char, const char* value, option_reading& in) {
       // More than a run starts are taken as its most: a job script may
       // pass the cores it was given, whatever their number.
       int& workers = in.params.workers;
       if (const number_reading reading = read_number(value, workers);
           (reading != number_reading::whole && reading != number_reading::out_of_range) ||
           workers < 1) {
         return parse_outcome::bad_value;
       }
       workers = std::min(workers, workers_max);
       return parse_outcome::run;
     }},
    {0, "alternative", no_argument, required_argument, " <rule>", " {rule_choices}",
     option_offer::walking_programs, usage_line::choice, false, "{rules}",
     "of the candidates within epsilon and cheaper than the\n"
     "fairest, the one a line shows:\n"
     "{rules_glossed};\n"
     "another rule than {default_rule} writes to the usual name\n"
     "with _<rule> after it",
     [](char, const char* value, option_reading& in) {
       return read_alternative_rule(value, in.params.alternative) ? parse_outcome::run
                                                                  : parse_outcome::bad_value;
     }},
    {0, "scores", no_argument, no_argument, "", nullptr, option_offer::walking_programs,
     usage_line::choice, false, nullptr,
     "every line carries, after its flag, the scores of the\n"
     "other program's line, to the usual name with _scores\n"
     "after it",
     [](char, const char*, option_reading& in) {
       in.params.scores = true;
       return parse_outcome::run;
     }},
    {0, "tradeoff", no_argument, no_argument, "", nullptr, option_offer::walking_programs,
     usage_line::choice, false, nullptr,
     "every line carries, after its flag (and the scores), the\n"
     "fairest placement's meanpos and totalfairness and\n"
     "epsilon_min, the least epsilon at which the scenario\n"
     "takes a cheaper alternative (empty: none at any), to the\n"
     "usual name with _tradeoff after it",
     [](char, const char*, option_reading& in) {
       in.params.tradeoff = true;
       return parse_outcome::run;
     }},
    {0, "explain", no_argument, required_argument, " <scenario>", nullptr,
     option_offer::walking_programs, usage_line::mode, false, nullptr,
     "for one scenario, given as {scenario_fields},\n"
     "every maximum-fill placement with its scores and the choice,\n"
     "then the scenario's result line, on standard output; no file\n"
     "is written",
     [](char, const char* value, option_reading& in) {
       in.detail.scenario = value;
       return parse_outcome::run;
     }},
    {0, "decide", no_argument, required_argument, " <file>", nullptr,
     option_offer::walking_programs, usage_line::mode, false, nullptr,
     "for every scenario in file (- for standard input), one a\n"
     "line as --explain takes it, its result line on standard\n"
     "output, in the order given; no file is written",
     [](char, const char* value, option_reading& in) {
       in.detail.decide = value;
       return parse_outcome::run;
     }},
    {0, "summary", no_argument, optional_argument, " [<fields>]", nullptr,
     option_offer::walking_programs, usage_line::mode, false, nullptr,
     "the table reduced, not written: a CSV on standard output,\n"
     "a row per value of the fields named, comma-separated, of\n"
     "{summary_fields}\n"
     "(none: one row): its scenarios, the share with the\n"
     "alternative, the mean, least and greatest of each score",
     [](char, const char* value, option_reading& in) {
       // The fields as --summary=<fields> or as the next word, when that
       // is no option: --summary d1,d2 as --summary=d1,d2.
       if (value != nullptr) {
         in.detail.summary = value;
       } else if (optind < in.argc && in.argv[optind][0] != '-') {
         in.detail.summary = in.argv[optind++];
       } else {
         in.detail.summary = "";
       }
       return parse_outcome::run;
     }},
    {'h', "help", no_argument, no_argument, "", nullptr, option_offer::every_program,
     usage_line::none, false, nullptr, "this text",
     [](char, const char*, option_reading&) { return parse_outcome::help; }},
    {0, "version", no_argument, no_argument, "", nullptr, option_offer::every_program,
     usage_line::none, false, nullptr, "the program's name and version",
     [](char, const char*, option_reading&) { return parse_outcome::version; }},
};
constexpr std::size_t option_count = std::size(option_list);

constexpr int getopt_value(std::size_t i) {
  const option_entry& o = option_list[i];
  return o.letter != 0 ? o.letter : long_only_value_base + static_cast<int>(i);
}

// getopt_long's options, made from the list.
struct getopt_options {
  std::array<option, option_count + 1> longs{};
  char letters[3 * option_count + 2] = {};
};
constexpr getopt_options make_getopt_options() {
  getopt_options g;
  std::size_t n = 0;
  std::size_t at = 0;
  // Missing values are told apart from unknown options.
  g.letters[at++] = ':';
  for (std::size_t i = 0; i < option_count; ++i) {
    const option_entry& o = option_list[i];
    if (o.name != nullptr) g.longs[n++] = option{o.name, o.long_argument, nullptr, getopt_value(i)};
    if (o.letter != 0) {
      g.letters[at++] = o.letter;
      if (o.letter_argument == required_argument) g.letters[at++] = ':';
    }
  }
  g.longs[n] = option{nullptr, 0, nullptr, 0};
  return g;
}
constexpr getopt_options getopt_list = make_getopt_options();

const option_entry* option_of_value(int value) {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (getopt_value(i) == value) return &option_list[i];
  }
  return nullptr;
}

// What getopt_long's '?' or ':' stands for: an option whose value is
// missing, or one that is not an option; the word names it.
parse_outcome refused_option(int returned, char** argv, parse_detail& detail) {
  const option_entry* o = optopt != 0 ? option_of_value(optopt) : nullptr;
  if (returned == ':' && o != nullptr) {
    if (o->letter == 0 || argv[optind - 1][1] == '-') {
      detail.word = std::string("--") + o->name;
    } else {
      detail.option = o->letter;
    }
    return parse_outcome::missing_argument;
  }
  // An unknown letter, an unknown long option, or one given a value it
  // does not take: the letter, or the word as given.
  detail.option = static_cast<char>(optopt);
  if (o != nullptr || optopt == 0) detail.word = argv[optind - 1];
  return parse_outcome::invalid_option;
}

// The spelling a refusal of the option names: -m, --zstd.
std::string spelling(const option_entry& o) {
  return o.name != nullptr ? std::string("--") + o.name : std::string("-") + o.letter;
}

}  // namespace

parse_outcome parse_command_line(int argc, char** argv, run_params& params, parse_detail* detail) {
  params = run_params{};
  parse_detail ignored;
  parse_detail& d = detail != nullptr ? *detail : ignored;
  d = parse_detail{};
  option_reading in{params, d, argc, argv};
  // The parser stays silent: the program says what was wrong itself.
  opterr = 0;
  // Start afresh, so that a process may parse more than one command line.
  optind = 0;
  int value;
  while ((value = getopt_long(argc, argv, getopt_list.letters, getopt_list.longs.data(),
                              nullptr)) != -1) {
    const option_entry* o = option_of_value(value);
    if (o == nullptr) return refused_option(value, argv, d);
    const parse_outcome read = o->read(o->letter, optarg, in);
    // A number not read names the item of a list; any other value is
    // named whole.
    if (read == parse_outcome::bad_value || read == parse_outcome::bad_output) d.word = optarg;
    if (read == parse_outcome::bad_value || read == parse_outcome::not_a_number) {
      d.refused = spelling(*o) + " expects " + filled(o->expects, nullptr);
    }
    if (read != parse_outcome::run) return read;
  }
  // getopt_long moves the words that are not options after the options.
  if (optind < argc) {
    d.word = argv[optind];
    return parse_outcome::unexpected_argument;
  }
  if (!in.have_m || !in.have_r) return parse_outcome::missing_m_or_r;
  if (const parse_outcome range = size_range(params.m, params.r); range != parse_outcome::run) {
    return range;
  }
  if (d.scenario != nullptr) return parse_outcome::explain;
  if (d.summary != nullptr) return parse_outcome::summary;
  return d.decide != nullptr ? parse_outcome::decide : parse_outcome::run;
}

std::string refusal_text(parse_outcome outcome, const parse_detail& raw) {
  parse_detail detail = raw;
  detail.word = shown_argument(raw.word);
  switch (outcome) {
    case parse_outcome::run:
    case parse_outcome::help:
    case parse_outcome::version:
    case parse_outcome::explain:
    case parse_outcome::decide:
    case parse_outcome::summary:
      return "";
    case parse_outcome::invalid_option:
      if (!detail.word.empty()) return "unrecognized option '" + detail.word + "'";
      return "invalid option -- '" + escaped(std::string_view(&detail.option, 1)) + "'";
    case parse_outcome::missing_argument:
      if (!detail.word.empty()) return "option '" + detail.word + "' requires an argument";
      return "option requires an argument -- '" + escaped(std::string_view(&detail.option, 1)) +
             "'";
    case parse_outcome::unexpected_argument:
      return "unexpected argument '" + detail.word + "'";
    case parse_outcome::missing_m_or_r:
      return "-m and -r are required";
    case parse_outcome::not_a_number:
    case parse_outcome::bad_value:
      return detail.refused + ", not '" + detail.word + "'";
    case parse_outcome::r_too_small:
      return "-r must be at least 1";
    case parse_outcome::m_too_large:
      return "-m must be at most " + std::to_string(capacity_max);
    case parse_outcome::bad_output:
      if (raw.word.empty()) return "--output expects a path, or - for standard output";
      return "--output takes a path of at most " + std::to_string(path_bytes_max - 1) +
             " bytes, not one of " + std::to_string(raw.word.size());
    case parse_outcome::repeated_value:
      if (raw.earlier == raw.word) {
        return std::string("-") + detail.option + " names " + detail.word +
               " twice: a sweep runs each setting once";
      }
      return std::string("-") + detail.option + " names " + shown_argument(raw.earlier) + " and " +
             detail.word + ", which run alike (one value in single precision): a sweep runs " +
             "each setting once";
    case parse_outcome::out_of_range:
      return std::string("-") + detail.option + " must be from " +
             (detail.option == 'm' ? std::to_string(INT_MIN) + " to " + std::to_string(capacity_max)
                                   : "1 to " + std::to_string(INT_MAX)) +
             ", not '" + detail.word + "'";
  }
  return "";
}

std::string parameter_refusal(const std::string& m_text, const std::string& r_text) {
  // The command line's own rules and words: the values as -m and -r give
  // them.
  run_params params;
  parse_detail detail;
  // Calls read_size directly instead of building a command line, which keeps it clear of
  // getopt_long's globals.
  parse_outcome outcome = read_size('m', m_text.c_str(), params.m, detail);
  if (outcome == parse_outcome::run) outcome = read_size('r', r_text.c_str(), params.r, detail);
  // The order decides which message comes out. For m 3000000 and r 0 both texts fit 32 bits, so
  // the range check speaks, about r first; for m 3000000000 and r 0 reading m already fails and
  // the message is about m. The range outcomes need nothing from detail.
  if (outcome == parse_outcome::run) outcome = size_range(params.m, params.r);
  return outcome == parse_outcome::run ? "" : refusal_text(outcome, detail);
}

bool refusal_shows_usage(parse_outcome outcome) {
  // These four are mistakes in the form of the command line. A refused value gets only its
  // message, which says what the option expects.
  return outcome == parse_outcome::invalid_option || outcome == parse_outcome::missing_argument ||
         outcome == parse_outcome::unexpected_argument || outcome == parse_outcome::missing_m_or_r;
}

namespace {

// A name format with its conversions shown as the values they take.
std::string name_pattern(const char* format) {
  std::string text = format;
  // The values must stand in the order of the format's conversions.
  for (const char* value : {"<m>", "<r>", "<omega>", "<epsilon>"}) {
    const std::size_t at = text.find('%');
    if (at == std::string::npos) break;
    // Two characters are replaced, the percent sign and one letter, so a conversion with a width
    // or precision would leave a rest behind. "%d_%d" becomes "<m>_<r>", and the loop then stops
    // for want of a percent sign. Searching from the start again is fine, as no inserted value
    // contains one.
    text.replace(at, 2, value);
  }
  return text;
}

}  // namespace

namespace {

// The option as the help names it: "-m <m>", "-z, --zstd[=<level>]".
std::string help_spelling(const option_entry& o) {
  std::string text;
  if (o.letter != 0) text += std::string("-") + o.letter;
  if (o.letter != 0 && o.name != nullptr) text += ", ";
  if (o.name != nullptr) text += std::string("--") + o.name;
  return text + o.value;
}

// The option as the usage names it: "-m <m>", "[-z | --zstd=<level>]";
// the options of one line's group of modes, one at a time, in one pair of
// brackets.
std::string usage_spelling(const option_entry& o) {
  const std::string value = filled(o.usage_value != nullptr ? o.usage_value : o.value, nullptr);
  if (o.letter != 0 && o.name != nullptr) {
    return std::string("-") + o.letter + " | --" + o.name + value;
  }
  return (o.letter != 0 ? std::string("-") + o.letter : std::string("--") + o.name) + value;
}

// The usage: the program, then each line's options, the later lines below
// the first's.
std::string usage_lines(const variant_profile& profile) {
  const std::string name = profile.name;
  std::string text = name;
  for (const usage_line line :
       {usage_line::first, usage_line::table, usage_line::choice, usage_line::mode}) {
    std::string pieces;
    for (const option_entry& o : option_list) {
      if (o.line != line || !offers(profile, o.offer)) continue;
      // Built a piece at a time: GCC 12 at -O3 sees an overlap in a
      // concatenation of temporaries that is not there.
      if (line == usage_line::mode) {
        pieces += pieces.empty() ? "[" : " | ";
        pieces += usage_spelling(o);
        continue;
      }
      if (!pieces.empty()) pieces += ' ';
      if (!o.required) pieces += '[';
      pieces += usage_spelling(o);
      if (!o.required) pieces += ']';
    }
    if (pieces.empty()) continue;
    if (line == usage_line::mode) pieces += "]";
    if (line == usage_line::first) {
      text += ' ';
    } else {
      text += '\n';
      text.append(name.size() + 1, ' ');
    }
    text += pieces;
  }
  return text + "\n";
}

// An option's paragraph: its spelling, and its words in a column of their
// own (below the spelling when that is too wide).
std::string help_paragraph(const option_entry& o, const variant_profile& profile) {
  constexpr std::size_t words_column = 18;
  std::string text = "  " + help_spelling(o);
  if (text.size() >= words_column) {
    text += "\n" + std::string(words_column, ' ');
  } else {
    text.append(words_column - text.size(), ' ');
  }
  const std::string words = filled(o.words, &profile);
  for (std::size_t at = 0; at < words.size();) {
    const std::size_t end = std::min(words.find('\n', at), words.size());
    if (at > 0) text += std::string(words_column, ' ');
    text.append(words, at, end - at);
    text += '\n';
    at = end + 1;
  }
  return text;
}

}  // namespace

std::string help_text(const variant_profile& profile) {
  std::string text = usage_text + usage_lines(profile) + "\n";
  for (const option_entry& o : option_list) {
    if (offers(profile, o.offer)) text += help_paragraph(o, profile);
  }
  text += "\n";
  if (profile.fixed_scenario) {
    text += "Evaluates one fixed scenario, appends its result line to\n" +
            name_pattern(profile.result_name_format) + ",\nleaves its candidates in " +
            name_pattern(profile.candidate_name_format) + "\n";
    if (profile.trace) text += "and prints a trace of every evaluation on standard output,\n";
    text += "in the current directory (omega and epsilon with six decimals).\n";
  } else {
    text += "Appends one line per admitted scenario, in walk order, to\n" +
            name_pattern(profile.result_name_format) +
            "\nin the current directory (omega and epsilon with six decimals).\n";
  }
  return text;
}

std::string version_text(const variant_profile& profile) {
  // The line feed belongs to the text, because run_process puts it out unchanged.
  return std::string(profile.name) + " " + version + "\n";
}

}  // namespace fairpack
