// The table's columns as numbers: their names, a line's values read back
// from its text as the table prints them, and records of fixed layout that
// hold them, for readers that take a table without parsing text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bounds.h"
#include "columns.h"

namespace fairpack {

struct run_params;
struct variant_profile;

struct column {
  const char* name;
  column_kind kind;
};

// Columns of a line at most (the four-bin line of --scores and --tradeoff).
constexpr int columns_max =
    static_cast<int>(line_ints_max + line_metrics_max + tradeoff_columns) + 1;

// The fields a line carries after its flag: the other layout's scores
// (--scores), then the trade-off (--tradeoff).
struct line_extras {
  bool scores = false;
  bool tradeoff = false;
};
line_extras extras_of(const run_params& params);

// The columns of a program's table, in line order: o1_1, o2_1, ..., d1,
// d2, p1_1, p2_1, ..., placed1, placed2, the layout's metrics,
// alternative, with scores the other layout's metrics, with tradeoff
// best_meanpos, best_totalfairness and epsilon_min. Returns their number.
int table_columns(const variant_profile& profile, column* out, line_extras extras = {});

// The first column of the demand: a line's text from there on is what
// every state of a fill vector shares for a demand pair.
int demand_column(const variant_profile& profile);

// A line's values: whole numbers as printed, each metric the single-
// precision value nearest its six printed decimals (what a reader of the
// text gets; a value of --tradeoff read the same way, a NaN where its
// field is empty), the flag 0 or 1. Indexed by column.
struct line_values {
  std::int64_t whole[columns_max];
  float metric[columns_max];
};

// Reads the columns from first onwards from text (a line, or the part of
// it from that column), up to the flag; false when the text is not such
// fields.
bool read_line_values(const char* text, std::size_t length, const variant_profile& profile,
                      int first, line_values& out, line_extras extras = {});
// The same with the table's columns at hand (count of them).
bool read_line_values(const char* text, std::size_t length, const column* columns, int count,
                      int first, line_values& out);

// A metric as the table prints it, read back: the single-precision value
// nearest its six printed decimals.
float printed_value(float v);

// Whether text (a line without its line feed) is a line of the table of
// these columns, field by field as the table writes them: whole numbers,
// metrics with six decimals, the flag, the trade-off's fields (empty, six
// decimals, or the least epsilon's nine digits). A line of another
// program, or of --scores or --tradeoff the other way, is not.
bool line_has_columns(const char* text, std::size_t length, const column* columns, int count);

// A record of the table: every column at a fixed offset, whole numbers as
// int32 (so that sums and products of two columns hold; int64 where m is
// large enough that they would not, beyond 6620), or compact: in the
// smallest signed type that holds the run's values (of m, or of 7m);
// metrics as float32, the flag as one byte 0 or 1; packed, no padding.
// Types are numpy's letters: 'b' int8, 'h' int16, 'i' int32, 'q' int64, 'f' float32,
// '?' bool. extra_flag adds a one-byte column of that name at the end.
struct record_field {
  const char* name;
  char type;
  int size;
  int offset;
};
struct record_layout {
  int count = 0;
  record_field fields[columns_max + 1];
  int bytes = 0;
};
enum class whole_numbers { int32, compact };
record_layout table_record_layout(const run_params& params, const variant_profile& profile,
                                  const char* extra_flag = nullptr,
                                  whole_numbers wholes = whole_numbers::int32);

// Writes column c of values at at, as field's type.
void put_record_field(char* at, char type, const line_values& values, int c);
// Whether a whole number fits a record field's type.
bool fits_record_field(char type, std::int64_t value);

// Writes columns first .. last - 1 of values into record at their offsets.
void put_record_columns(char* record, const record_layout& layout, const line_values& values,
                        int first, int last);

}  // namespace fairpack
