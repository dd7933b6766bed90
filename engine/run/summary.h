// Summaries of a table: the run's workers reduce the lines as they form
// them, without writing them, into one row per group of the scenario's
// fields asked for (none: one row for the whole table). A row holds the
// scenarios, the share with the alternative taken, and the mean, least and
// greatest of the layout's cost and of the scores of fairness and
// acceptance, over the values the table prints.
//
// The means are exact, whatever the number of workers: every printed value
// is a whole number of 2^-43 (six decimals of a single-precision value), so
// the sums are kept as whole numbers of that unit and rounded once, to
// double, at the end; the mean is that sum divided by the count, in double.
// A NaN (a score of 0/0) is left out of its metric: the mean, least and
// greatest are those of the values that are numbers, and a group with none
// has the NaN of 0/0 for all three.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "params.h"
#include "records.h"

namespace fairpack {

struct variant_profile;

// The metrics of a row: the layout's cost (postotal, or meanpos), then
// totalfairness, fb, fw, acc1 and acc2, and with --tradeoff best_meanpos,
// best_totalfairness and epsilon_min.
constexpr int summary_metric_count = 6;
constexpr int summary_metrics_max = summary_metric_count + 3;
// Scenario fields a summary can group by: the occupancy pairs and the demand.
constexpr int summary_fields_max = 2 * 3 + 2;

// The names of the metrics of profile's summary rows, in row order.
std::vector<std::string> summary_metric_names(const variant_profile& profile, bool tradeoff);

// The names of the scenario's fields a summary can group by, in line order,
// separator between them: "o1_1,o2_1,...,d1,d2".
std::string summary_field_list(const variant_profile& profile, const char* separator);

// The scenario's fields a summary groups by, in the order asked, as
// columns of the table (0 .. demand_column + 1). Reads a comma-separated
// list of their names (o1_1, o2_1, ..., d1, d2; empty: none); false with
// why when a name is not one of them or is named twice.
bool read_summary_fields(const variant_profile& profile, const std::string& text,
                         std::vector<int>& by, std::string& why);
// Why name is not a field a summary groups by, in read_summary_fields'
// words.
std::string summary_field_refusal(const variant_profile& profile, const std::string& name);

// A row's columns, in order: omega, epsilon and rule (the run's setting),
// the fields grouped by, scenarios, alternative_share, then for each metric
// <name>_mean, <name>_min and <name>_max.
enum class summary_column_kind { program, size, setting, rule, field, count, share, mean, extreme };
struct summary_column {
  std::string name;
  summary_column_kind kind;
};
std::vector<summary_column> summary_columns(const variant_profile& profile, std::span<const int> by,
                                            bool tradeoff);

struct summary_statistic {
  double mean = 0.0;
  float least = 0.0f;
  float greatest = 0.0f;
};
struct summary_row {
  const char* program = "";  // the program, m and r of the table summarised
  int m = 0;
  int r = 0;
  float omega = 0.0f;
  float epsilon = 0.0f;
  alternative_rule rule = default_alternative_rule;
  int field[summary_fields_max] = {};  // the values of the fields grouped by, in their order
  std::int64_t scenarios = 0;
  double alternative_share = 0.0;
  int metrics = summary_metric_count;  // of metric, in use
  summary_statistic metric[summary_metrics_max];
  // How many of the group's values of each metric are numbers (the rest
  // are NaNs): what the rows of parts are combined by.
  std::int64_t numbers[summary_metrics_max] = {};
};

struct summary_result {
  std::vector<summary_row> rows;  // ordered by the fields grouped by, in their order
  bool stopped = false;           // a stop request, or cancel, cut it short
  std::string why;                // the summary could not be made
  bool out_of_memory = false;     // for want of memory (why says so too)
};

// The summary of params' table (its share, with --part) grouped by by, on
// workers threads besides this one (0: default_workers of task_cpus). Stops
// when cancel, if given, becomes true, and at a stop request.
summary_result summarize(const run_params& params, const variant_profile& profile,
                         std::span<const int> by, int workers, int task_cpus,
                         const std::atomic<bool>* cancel = nullptr);

// The rows as records of fixed layout, for a reader that takes them
// without text (the module): the columns of summary_columns at fixed
// offsets, packed, as numpy's types: the program 'U' (summary_program_characters
// UCS-4 characters), m and r 'i' (int32), a setting 'f' (float32), the rule 'U'
// (summary_rule_characters UCS-4 characters), a field as the table's
// records hold it (wholes), scenarios 'q' (int64), the share and the means
// 'd' (float64), least and greatest 'f'.
constexpr int summary_rule_characters = 8;
static_assert(alternative_rule_name_max() <= summary_rule_characters, "every rule's name fits");
constexpr int summary_program_characters = 16;
struct summary_field {
  std::string name;
  summary_column_kind kind;
  char type;
  int size;
  int offset;
};
struct summary_record_layout {
  std::vector<summary_field> fields;
  int bytes = 0;
};
summary_record_layout summary_records(const run_params& params, const variant_profile& profile,
                                      std::span<const int> by, whole_numbers wholes);
// Writes rows into out, layout.bytes each, in order.
void put_summary_records(const std::vector<summary_row>& rows, const summary_record_layout& layout,
                         char* out);

// The CSV of rows: a header line of the column names, then a line a row;
// numbers as the table prints them (six decimals).
std::string summary_csv(const variant_profile& profile, std::span<const int> by, bool tradeoff,
                        const std::vector<summary_row>& rows);
// The same a piece at a time: the header line, and one row's line
// appended to text (fields: the fields grouped by).
// With counts, each row ends in <name>_count of every metric, as the
// summary of a part (--part) gives them, so that the rows of the parts
// combine into the whole's.
std::string summary_csv_header(const variant_profile& profile, std::span<const int> by,
                               bool tradeoff, bool counts = false);
void put_summary_csv_row(std::string& text, const summary_row& row, std::size_t fields,
                         bool tradeoff, bool counts = false);

// Summaries of several settings of one program, m and r (a sweep) on a
// thread of their own, one after the other, their rows in the order of the
// settings: for a caller that answers interrupts while it waits.
class summary_job {
 public:
  summary_job(std::vector<run_params> settings, const variant_profile& profile, std::vector<int> by,
              int workers, int task_cpus);
  // Cancels the summaries and waits for the thread.
  ~summary_job();
  summary_job(const summary_job&) = delete;
  summary_job& operator=(const summary_job&) = delete;

  // Waits at most wait_ms; true once every summary is done (or one failed).
  bool wait_for(int wait_ms);
  void cancel();
  // Once done: every row, or why the summaries could not be made.
  const summary_result& result() const { return result_; }

 private:
  std::vector<run_params> settings_;
  const variant_profile& profile_;
  std::vector<int> by_;
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  summary_result result_;
  std::thread thread_;
};

}  // namespace fairpack
