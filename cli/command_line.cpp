// Option parsing and file names.
#include "command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  const auto shown = static_cast<float>(std::strtod(text, nullptr));
  // Every NaN is shown as "nan" or "-nan", and runs with any NaN write the
  // same lines.
  if (value != value) return shown != shown;
  return shown == value;
}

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
    if (!notice.empty()) notice += "\n";
    notice += name_notice('e', "epsilon", params.epsilon);
  }
  return notice;
}

namespace {

// Long options: their values stand for no letter of the option string.
constexpr int option_version = 256;
constexpr int option_explain = 257;
constexpr int option_zstd = 258;
constexpr int option_part = 259;
constexpr int option_output = 260;
constexpr int option_workers = 261;
constexpr int option_decide = 262;
constexpr int option_alternative = 263;
constexpr int option_scores = 264;
constexpr int option_summary = 265;
constexpr int option_tradeoff = 266;
constexpr option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, option_version},
                                   {"explain", required_argument, nullptr, option_explain},
                                   {"zstd", optional_argument, nullptr, option_zstd},
                                   {"part", required_argument, nullptr, option_part},
                                   {"output", required_argument, nullptr, option_output},
                                   {"workers", required_argument, nullptr, option_workers},
                                   {"decide", required_argument, nullptr, option_decide},
                                   {"alternative", required_argument, nullptr, option_alternative},
                                   {"scores", no_argument, nullptr, option_scores},
                                   {"summary", optional_argument, nullptr, option_summary},
                                   {"tradeoff", no_argument, nullptr, option_tradeoff},
                                   {nullptr, 0, nullptr, 0}};

// K/N: two whole numbers with 1 <= K <= N, and nothing else.
bool read_part(const char* text, int& part, int& parts) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  const std::string k(text, static_cast<std::size_t>(slash - text));
  if (read_number(k.c_str(), part) != number_reading::whole ||
      read_number(slash + 1, parts) != number_reading::whole) {
    return false;
  }
  return part >= 1 && part <= parts;
}

// A number as the platform's floating-point conversion reads it, in full.
// It is read in double precision and then rounded to single precision, as
// the values always were: reading it in single precision at once would
// round some decimal texts to a neighbouring value.
bool read_float(const char* text, float& value) {
  if (std::isspace(static_cast<unsigned char>(text[0])) != 0) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') return false;
  value = static_cast<float>(v);
  return true;
}

// What getopt_long's '?' stands for: an option whose value is missing, or
// one that is not an option; the word names it.
parse_outcome refused_option(char** argv, parse_detail& detail) {
  detail.option = static_cast<char>(optopt);
  const bool letter = optopt > 0 && optopt < 256;
  for (const option& o : long_options) {
    if (o.name != nullptr && o.has_arg == required_argument && o.val == optopt && optopt >= 256) {
      detail.word = std::string("--") + o.name;
      return parse_outcome::missing_argument;
    }
  }
  if (letter && optopt != ':' && optopt != 'h' && std::strchr(option_string, optopt) != nullptr) {
    return parse_outcome::missing_argument;
  }
  // An unknown long option, or one given a value it does not take: the
  // word as given.
  if (optopt == 0 || optopt == 'h' || optopt == option_version) {
    detail.word = argv[optind - 1];
  }
  return parse_outcome::invalid_option;
}

// The value of -m or -r (option): a whole decimal number that fits 32
// bits; run when it is.
parse_outcome read_size(char option, const char* text, int& value, parse_detail& d) {
  const number_reading reading = read_number(text, value);
  if (reading == number_reading::whole) return parse_outcome::run;
  d.option = option;
  d.word = text;
  if (reading == number_reading::not_a_number) return parse_outcome::not_a_number;
  // Beyond 32 bits: the limit the value breaks, as for one within.
  if (option == 'm' && value > 0) return parse_outcome::m_too_large;
  if (option == 'r' && value < 0) return parse_outcome::r_too_small;
  return parse_outcome::out_of_range;
}

// The range of m and r that a run takes: r steps the walk and divides, the
// bins' capacity is bounded by what a line can show.
parse_outcome size_range(int m, int r) {
  if (r < 1) return parse_outcome::r_too_small;
  if (m > capacity_max) return parse_outcome::m_too_large;
  return parse_outcome::run;
}

}  // namespace

parse_outcome parse_command_line(int argc, char** argv, run_params& params, parse_detail* detail) {
  params = run_params{};
  parse_detail ignored;
  parse_detail& d = detail != nullptr ? *detail : ignored;
  d = parse_detail{};
  bool have_m = false;
  bool have_r = false;
  // The parser stays silent: the program says what was wrong itself.
  opterr = 0;
  // Start afresh, so that a process may parse more than one command line.
  optind = 0;
  int option;
  while ((option = getopt_long(argc, argv, option_string, long_options, nullptr)) != -1) {
    switch (option) {
      case 'o':
      case 'e': {
        // One number, or several separated by commas: no number's text
        // holds a comma.
        std::vector<float>& values = option == 'o' ? d.omegas : d.epsilons;
        values.clear();
        std::vector<std::string> texts;
        const std::string text = optarg;
        for (std::size_t at = 0; at <= text.size();) {
          const std::size_t comma = std::min(text.find(',', at), text.size());
          const std::string item = text.substr(at, comma - at);
          float value = 0.0f;
          if (!read_float(item.c_str(), value)) {
            d.option = static_cast<char>(option);
            d.word = item;
            return parse_outcome::not_a_number;
          }
          // A setting named twice would run twice, into one table: the
          // same value in single precision (every NaN runs alike) is one.
          for (std::size_t k = 0; k < values.size(); ++k) {
            if (values[k] == value || (values[k] != values[k] && value != value)) {
              d.option = static_cast<char>(option);
              d.word = item;
              d.earlier = texts[k];
              return parse_outcome::repeated_value;
            }
          }
          values.push_back(value);
          texts.push_back(item);
          at = comma + 1;
        }
        (option == 'o' ? params.omega : params.epsilon) = values.front();
        break;
      }
      case 'm':
      case 'r': {
        const parse_outcome read =
            read_size(static_cast<char>(option), optarg, option == 'm' ? params.m : params.r, d);
        if (read != parse_outcome::run) return read;
        (option == 'm' ? have_m : have_r) = true;
        break;
      }
      case 'i':
        break;
      case 'z':
        params.zstd_level = zstd_level_default;
        break;
      case option_zstd: {
        int level = zstd_level_default;
        if (optarg != nullptr && (read_number(optarg, level) != number_reading::whole ||
                                  level < zstd_level_min || level > zstd_level_max)) {
          d.word = optarg;
          return parse_outcome::bad_zstd_level;
        }
        params.zstd_level = level;
        break;
      }
      case 'h':
        return parse_outcome::help;
      case option_version:
        return parse_outcome::version;
      case option_explain:
        d.scenario = optarg;
        break;
      case option_decide:
        d.decide = optarg;
        break;
      case option_scores:
        params.scores = true;
        break;
      case option_tradeoff:
        params.tradeoff = true;
        break;
      case option_summary:
        // The fields as --summary=<fields> or as the next word, when that is
        // no option: --summary d1,d2 as --summary=d1,d2.
        if (optarg != nullptr) {
          d.summary = optarg;
        } else if (optind < argc && argv[optind][0] != '-') {
          d.summary = argv[optind++];
        } else {
          d.summary = "";
        }
        break;
      case option_alternative:
        if (!read_alternative_rule(optarg, params.alternative)) {
          d.word = optarg;
          return parse_outcome::bad_alternative;
        }
        break;
      case option_part:
        if (!read_part(optarg, params.part, params.parts)) {
          d.word = optarg;
          return parse_outcome::bad_part;
        }
        break;
      case option_output:
        if (optarg[0] == '\0' || std::strlen(optarg) >= path_bytes_max) {
          d.word = optarg;
          return parse_outcome::bad_output;
        }
        params.output = optarg;
        break;
      case option_workers:
        // More than a run starts are taken as its most: a job script
        // may pass the cores it was given, whatever their number.
        if (const number_reading reading = read_number(optarg, params.workers);
            (reading != number_reading::whole && reading != number_reading::out_of_range) ||
            params.workers < 1) {
          d.word = optarg;
          return parse_outcome::bad_workers;
        }
        params.workers = std::min(params.workers, workers_max);
        break;
      default:
        return refused_option(argv, d);
    }
  }
  // getopt_long moves the words that are not options after the options.
  if (optind < argc) {
    d.word = argv[optind];
    return parse_outcome::unexpected_argument;
  }
  if (!have_m || !have_r) return parse_outcome::missing_m_or_r;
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
      if (detail.option == 'm' || detail.option == 'r') {
        return std::string("-") + detail.option + " expects a whole number, not '" + detail.word +
               "'";
      }
      return std::string("-") + detail.option + " expects a number, not '" + detail.word + "'";
    case parse_outcome::r_too_small:
      return "-r must be at least 1";
    case parse_outcome::m_too_large:
      return "-m must be at most 2396745";
    case parse_outcome::bad_zstd_level:
      return "--zstd expects a level from " + std::to_string(zstd_level_min) + " to " +
             std::to_string(zstd_level_max) + ", not '" + detail.word + "'";
    case parse_outcome::bad_part:
      return "--part expects K/N, whole numbers with 1 <= K <= N, not '" + detail.word + "'";
    case parse_outcome::bad_output:
      if (raw.word.empty()) return "--output expects a path, or - for standard output";
      return "--output takes a path of at most " + std::to_string(path_bytes_max - 1) +
             " bytes, not one of " + std::to_string(raw.word.size());
    case parse_outcome::bad_workers:
      return "--workers expects a whole number from 1, not '" + detail.word + "'";
    case parse_outcome::bad_alternative:
      return "--alternative expects " + alternative_rule_names() + ", not '" + detail.word + "'";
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
             (detail.option == 'm' ? "-2147483648 to 2396745" : "1 to 2147483647") + ", not '" +
             detail.word + "'";
  }
  return "";
}

std::string parameter_refusal(const std::string& m_text, const std::string& r_text) {
  // The command line's own rules and words: the values as -m and -r give
  // them.
  run_params params;
  parse_detail detail;
  parse_outcome outcome = read_size('m', m_text.c_str(), params.m, detail);
  if (outcome == parse_outcome::run) outcome = read_size('r', r_text.c_str(), params.r, detail);
  if (outcome == parse_outcome::run) outcome = size_range(params.m, params.r);
  return outcome == parse_outcome::run ? "" : refusal_text(outcome, detail);
}

bool refusal_shows_usage(parse_outcome outcome) {
  return outcome == parse_outcome::invalid_option || outcome == parse_outcome::missing_argument ||
         outcome == parse_outcome::unexpected_argument || outcome == parse_outcome::missing_m_or_r;
}

namespace {

// A name format with its conversions shown as the values they take.
std::string name_pattern(const char* format) {
  std::string text = format;
  for (const char* value : {"<m>", "<r>", "<omega>", "<epsilon>"}) {
    const std::size_t at = text.find('%');
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
  }
  return text;
}

}  // namespace

std::string help_text(const variant_profile& profile) {
  const std::string name = profile.name;
  std::string text = usage_text;
  text += name + " -m <m> -r <r> [-o <omega>] [-e <epsilon>] [-i <text>]";
  if (profile.compressed_tables) text += " [-z | --zstd=<level>]";
  if (!profile.fixed_scenario) {
    text += '\n';
    text.append(name.size() + 1, ' ');
    text += "[--part <k>/<n>] [--output <path>] [--workers <n>]\n";
    text.append(name.size() + 1, ' ');
    text += "[--alternative last|cheapest|fairest] [--scores] [--tradeoff]\n";
    text.append(name.size() + 1, ' ');
    text += "[--explain <scenario> | --decide <file> | --summary [<fields>]]";
  }
  text += "\n";
  text +=
      "\n"
      "  -m <m>          capacity of every bin, in units: a whole number, at most 2396745\n"
      "                  (required)\n"
      "  -r <r>          units taken by one class-2 item: a whole number, at least 1\n"
      "                  (required)\n"
      "  -o <omega>      weight of blocking fairness in totalfairness (default 0.5)\n"
      "  -e <epsilon>    how far below the best totalfairness a cheaper alternative may\n"
      "                  lie (default 10000)\n"
      "                  -o and -e take a comma-separated list too, a sweep: a run\n"
      "                  per (omega, epsilon), omega outermost, each to its own name\n"
      "  -i <text>       accepted and ignored\n";
  if (profile.compressed_tables) {
    text +=
        "  -z, --zstd[=<level>]\n"
        "                  write the table as zstd frames of whole lines to the usual\n"
        "                  name with .zst after it (level " +
        std::to_string(zstd_level_min) + " to " + std::to_string(zstd_level_max) + ", default " +
        std::to_string(zstd_level_default) + ")\n";
  }
  if (!profile.fixed_scenario) {
    text +=
        "  --part <k>/<n>  walk the k-th of n shares of the table, balanced by lines,\n"
        "                  to the usual name with _part<k>of<n> after it (before .zst);\n"
        "                  the n parts concatenated in order are the whole table\n"
        "  --output <path> the table goes to path instead (- for standard output)\n"
        "  --workers <n>   worker threads, at most 16 (default: one per CPU the run may\n"
        "                  use)\n"
        "  --alternative <rule>\n"
        "                  of the candidates within epsilon and cheaper than the\n"
        "                  fairest, the one a line shows: last (in walk order, the\n"
        "                  default), cheapest or fairest; another rule than last\n"
        "                  writes to the usual name with _<rule> after it\n"
        "  --scores        every line carries, after its flag, the scores of the\n"
        "                  other program's line, to the usual name with _scores\n"
        "                  after it\n"
        "  --tradeoff      every line carries, after its flag (and the scores), the\n"
        "                  fairest placement's meanpos and totalfairness and\n"
        "                  epsilon_min, the least epsilon at which the scenario\n"
        "                  takes a cheaper alternative (empty: none at any), to the\n"
        "                  usual name with _tradeoff after it\n"
        "  --decide <file> for every scenario in file (- for standard input), one a\n"
        "                  line as --explain takes it, its result line on standard\n"
        "                  output, in the order given; no file is written\n"
        "  --summary [<fields>]\n"
        "                  the table reduced, not written: a CSV on standard output,\n"
        "                  a row per value of the fields named, comma-separated, of\n"
        "                  " +
        summary_field_list(profile, ",") +
        "\n"
        "                  (none: one row): its scenarios, the share with the\n"
        "                  alternative, the mean, least and greatest of each score\n"
        "  --explain <scenario>\n"
        "                  for one scenario, given as " +
        scenario_fields(profile) +
        ",\n"
        "                  every maximum-fill placement with its scores and the choice,\n"
        "                  then the scenario's result line, on standard output; no file\n"
        "                  is written\n";
  }
  text +=
      "  -h, --help      this text\n"
      "  --version       the program's name and version\n"
      "\n";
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
  return std::string(profile.name) + " " + version + "\n";
}

}  // namespace fairpack
