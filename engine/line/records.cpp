// Column names, a line's values read back, and records of them.
#include "records.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "params.h"
#include "profile.h"
#include "text.h"

namespace fairpack {

namespace {

// A whole number as put_int writes it, ending at a comma or the end.
bool read_whole(const char*& at, const char* end, std::int64_t& value) {
  bool negative = false;
  if (at < end && *at == '-') {
    negative = true;
    ++at;
  }
  // Eighteen digits at most are taken, so v stays below 10^18 and cannot overflow an int64. A
  // longer number leaves its remaining digits at at, where read_line_values finds no comma or end
  // and refuses the line.
  const char* digits = at;
  std::int64_t v = 0;
  while (at < end && *at >= '0' && *at <= '9' && at - digits < 18) v = 10 * v + (*at++ - '0');
  // An empty field or a lone minus has no digits. at may by then have moved past the sign, so a
  // caller must not go on from it after a false.
  if (at == digits) return false;
  value = negative ? -v : v;
  return true;
}

// A metric as put_fixed6 writes it: the single-precision value nearest the
// decimal text. Six decimals of a number below 2^53 / 10^6 are a whole
// number of millionths, which one division rounds correctly to double, as
// reading the text would; wider texts and the non-finite ones are read by
// the library.
bool read_metric(const char*& at, const char* end, float& value) {
  const char* start = at;
  const char* comma =
      static_cast<const char*>(std::memchr(at, ',', static_cast<std::size_t>(end - at)));
  const char* stop = comma != nullptr ? comma : end;
  bool negative = false;
  const char* p = at;
  if (p < stop && *p == '-') {
    negative = true;
    ++p;
  }
  const char* digits = p;
  // With nine digits before the point and six after it, the millionths reach 999,999,999,999,999
  // at most, which is below 2^53 and so exact in a double.
  std::int64_t whole = 0;
  while (p < stop && *p >= '0' && *p <= '9' && p - digits < 9) whole = 10 * whole + (*p++ - '0');
  // p + 7 == stop asks for the point and six characters after it, and also keeps *p inside the
  // field. For "-12.500000" whole is 12, the loop below makes 12,500,000 millionths, and the
  // division gives 12.5 before the sign is put back.
  if (p > digits && p + 7 == stop && *p == '.') {
    std::int64_t millionths = whole;
    bool decimals = true;
    for (const char* d = p + 1; d < stop; ++d) {
      if (*d < '0' || *d > '9') decimals = false;
      millionths = 10 * millionths + (*d - '0');
    }
    if (decimals) {
      const double v = static_cast<double>(millionths) / 1e6;
      // The sign is applied to the double, not to the whole number, so "-0.000000" is read as a
      // negative zero.
      value = static_cast<float>(negative ? -v : v);
      at = stop;
      return true;
    }
  }
  // strtod needs a terminated string, which a field inside a line is not; the copy also ends the
  // parse at this field's end.
  const std::string text(start, stop);
  char* parsed = nullptr;
  const double v = std::strtod(text.c_str(), &parsed);
  // For empty text strtod stops where it began, which is also the end, so the comparison alone
  // would accept it.
  if (parsed != text.c_str() + text.size() || text.empty()) return false;
  // "-nan" is read as a NaN with its sign, as printed.
  value = static_cast<float>(v);
  at = stop;
  return true;
}

// The smallest numpy integer type for values up to bound.
char whole_type(std::int64_t bound, int& size) {
  // The types are signed, so a bound of 127 still takes one byte and 128 takes two. With m = 20 an
  // occupancy is a 'b', while a demand, bounded by 140, is an 'h'.
  if (bound <= 127) {
    size = 1;
    return 'b';
  }
  if (bound <= 32767) {
    size = 2;
    return 'h';
  }
  size = 4;
  return 'i';
}

}  // namespace

namespace {

bool digits(const char*& at, const char* end) {
  const char* from = at;
  while (at < end && *at >= '0' && *at <= '9') ++at;
  return at > from;
}

// A field as put_int writes it.
bool whole_field(const char* at, const char* end) {
  // at is a copy here, so moving it does not move the caller's position.
  if (at < end && *at == '-') ++at;
  return digits(at, end) && at == end;
}

// A field as put_fixed6 writes it.
bool fixed6_field(const char* at, const char* end) {
  const std::string_view text(at, static_cast<std::size_t>(end - at));
  if (text == "nan" || text == "-nan" || text == "inf" || text == "-inf") return true;
  if (at < end && *at == '-') ++at;
  if (!digits(at, end) || at == end || *at != '.') return false;
  ++at;
  const char* decimals = at;
  // Exactly six decimals are asked for: "1.5" is refused here, though read_metric would take it
  // through strtod.
  return digits(at, end) && at == end && end - decimals == 6;
}

// A field as put_exact_float writes it: the text of the value it reads as.
bool exact_field(const char* at, const char* end) {
  // The text is parsed, narrowed to float and written again; any other spelling of the same value
  // differs from what put_exact_float gives and is refused.
  const std::string text(at, end);
  char* parsed = nullptr;
  const double v = std::strtod(text.c_str(), &parsed);
  if (text.empty() || parsed != text.c_str() + text.size()) return false;
  char again[exact_float_text_max];
  const char* stop = put_exact_float(again, static_cast<float>(v));
  return std::string_view(again, static_cast<std::size_t>(stop - again)) == text;
}

}  // namespace

// The text must come without its newline: unlike read_line_values this does not drop one, and the
// last field would fail with it.
bool line_has_columns(const char* text, std::size_t length, const column* columns, int count) {
  const char* at = text;
  const char* end = text + length;
  for (int c = 0; c < count; ++c) {
    const char* comma =
        static_cast<const char*>(std::memchr(at, ',', static_cast<std::size_t>(end - at)));
    // Each field but the last must end at a comma, and the last must have none after it. So a line
    // with too few fields fails on a missing comma, and one with too many on a comma left over.
    const char* stop = c + 1 < count ? comma : end;
    if (stop == nullptr || (c + 1 == count && comma != nullptr)) return false;
    bool ok = false;
    switch (columns[c].kind) {
      case column_kind::within_m:
      case column_kind::within_7m:
        ok = whole_field(at, stop);
        break;
      case column_kind::flag:
        ok = stop - at == 1 && (*at == '0' || *at == '1');
        break;
      case column_kind::metric:
        ok = fixed6_field(at, stop);
        break;
      case column_kind::tradeoff: {
        // A column carries only its name and kind, so the way its value is written is looked up by
        // name; a name not in the list is checked as six decimals.
        bool of_best = true;
        for (const tradeoff_column& t : tradeoff_column_list) {
          if (std::strcmp(t.name, columns[c].name) == 0) of_best = t.of_best;
        }
        ok = at == stop || (of_best ? fixed6_field(at, stop) : exact_field(at, stop));
        break;
      }
    }
    if (!ok) return false;
    at = stop + 1;
  }
  return true;
}

// Writing the value and reading it back gives the float that a reader of the table gets, so a
// value from memory can be compared with one from a line.
float printed_value(float v) {
  char text[fixed6_text_max];
  const char* end = put_fixed6(text, v);
  const char* at = text;
  float value = 0.0f;
  read_metric(at, end, value);
  return value;
}

// The occupancy pairs come first in whole_column_list, so with 3 occupied bins they take columns 0
// to 5 and the demand starts at 6. This must follow any change of that list's order.
int demand_column(const variant_profile& profile) { return 2 * profile.occupied_bins; }

line_extras extras_of(const run_params& params) { return {params.scores, params.tradeoff}; }

// A column's position in out is also its index in line_values and in a record layout's fields.
// With 3 occupied bins, 4 bins and position sums there are 18 whole numbers, 3 metrics and the
// flag: 22 columns, or 33 with both extras.
int table_columns(const variant_profile& profile, column* out, line_extras extras) {
  int n = 0;
  for (const whole_column_section& c : whole_column_list) {
    for (int i = 0; i < whole_section_fields(c.section, profile); ++i) {
      out[n++] = {whole_column_name(c.section, i), c.kind};
    }
  }
  for (const metric_column& m : layout_metric_columns(profile.result_layout)) {
    out[n++] = {m.name, column_kind::metric};
  }
  out[n++] = {"alternative", column_kind::flag};
  if (extras.scores) {
    for (const metric_column& m : other_metric_columns(profile.result_layout)) {
      out[n++] = {m.name, column_kind::metric};
    }
  }
  if (extras.tradeoff) {
    for (const tradeoff_column& c : tradeoff_column_list) {
      out[n++] = {c.name, column_kind::tradeoff};
    }
  }
  return n;
}

bool read_line_values(const char* text, std::size_t length, const variant_profile& profile,
                      int first, line_values& out, line_extras extras) {
  // The column list is formed anew at each call; a caller with many lines can form it once and use
  // the other overload.
  column columns[columns_max];
  const int count = table_columns(profile, columns, extras);
  return read_line_values(text, length, columns, count, first, out);
}

bool read_line_values(const char* text, std::size_t length, const column* columns, int count,
                      int first, line_values& out) {
  // The text starts at column first, not at column 0, yet values are stored under their full
  // column index. Entries before first are left alone, and after a false the fields already read
  // stay in out.
  const char* at = text;
  const char* end = text + length;
  if (end > at && end[-1] == '\n') --end;
  for (int c = first; c < count; ++c) {
    bool ok = false;
    switch (columns[c].kind) {
      case column_kind::metric:
        ok = read_metric(at, end, out.metric[c]);
        break;
      case column_kind::tradeoff:
        // An empty field: there is none.
        if (at == end || *at == ',') {
          out.metric[c] = std::numeric_limits<float>::quiet_NaN();
          ok = true;
        } else {
          ok = read_metric(at, end, out.metric[c]);
        }
        break;
      case column_kind::within_m:
      case column_kind::within_7m:
      case column_kind::flag:
        ok = read_whole(at, end, out.whole[c]);
        break;
    }
    if (!ok) return false;
    if (c + 1 < count) {
      // The readers may stop at a character they do not take, as read_whole does at the x of
      // "12x"; it is refused here, or by the last return for the last column.
      if (at == end || *at != ',') return false;
      ++at;
    }
  }
  return at == end;
}

record_layout table_record_layout(const run_params& params, const variant_profile& profile,
                                  const char* extra_flag, whole_numbers wholes) {
  column columns[columns_max];
  const int count = table_columns(profile, columns, extras_of(params));
  record_layout layout;
  // Widened to int64, so that 49 * m * m is formed in 64 bits: at m = 6620 it is 2,147,395,600,
  // just within int32, and at 6621 it is past it.
  const std::int64_t m = params.m < 0 ? 0 : params.m;
  // Every whole number of a run fits int32 (m is at most capacity_max), and
  // so do the sums and products of two columns while the largest product,
  // (7m)^2, does (m up to 6620); beyond, they are int64.
  const bool products_fit = 49 * m * m <= std::numeric_limits<std::int32_t>::max();
  auto whole = [wholes, products_fit](std::int64_t bound, int& size) {
    if (wholes == whole_numbers::compact) return whole_type(bound, size);
    size = products_fit ? 4 : 8;
    return products_fit ? 'i' : 'q';
  };
  for (int c = 0; c < count; ++c) {
    record_field& f = layout.fields[c];
    f.name = columns[c].name;
    switch (columns[c].kind) {
      case column_kind::within_m:
        f.type = whole(m, f.size);
        break;
      case column_kind::within_7m:
        f.type = whole(7 * m, f.size);
        break;
      case column_kind::metric:
      case column_kind::tradeoff:
        f.type = 'f';
        f.size = 4;
        break;
      case column_kind::flag:
        f.type = '?';
        f.size = 1;
        break;
    }
    // No padding is added, so fields may be unaligned: in the compact form with m = 20, 3 occupied
    // bins and 4 bins, the first metric starts at byte 22.
    f.offset = layout.bytes;
    layout.bytes += f.size;
  }
  layout.count = count;
  // Packed, in column order: numpy's dtype is made from these offsets.
  assert(count == 0 ||
         layout.fields[count - 1].offset + layout.fields[count - 1].size == layout.bytes);
  // The extra flag goes after the line's own columns, so their indexes and offsets are the same
  // with or without it.
  if (extra_flag != nullptr) {
    layout.fields[count] = {extra_flag, '?', 1, layout.bytes};
    layout.bytes += 1;
    layout.count = count + 1;
  }
  return layout;
}

void put_record_field(char* at, char type, const line_values& values, int c) {
  // The bytes are copied with memcpy because a packed field need not be aligned for its type. The
  // narrowing casts check nothing: 200 put as a 'b' reads back as -56, so fits_record_field has to
  // be asked first where a value may exceed its bound.
  switch (type) {
    case 'f':
      std::memcpy(at, &values.metric[c], sizeof(float));
      break;
    case '?':
      *at = values.whole[c] != 0 ? 1 : 0;
      break;
    case 'b': {
      const auto v = static_cast<std::int8_t>(values.whole[c]);
      std::memcpy(at, &v, sizeof v);
      break;
    }
    case 'h': {
      const auto v = static_cast<std::int16_t>(values.whole[c]);
      std::memcpy(at, &v, sizeof v);
      break;
    }
    case 'q':
      std::memcpy(at, &values.whole[c], sizeof(std::int64_t));
      break;
    default: {
      const auto v = static_cast<std::int32_t>(values.whole[c]);
      std::memcpy(at, &v, sizeof v);
      break;
    }
  }
}

bool fits_record_field(char type, std::int64_t value) {
  switch (type) {
    case 'b':
      return value >= std::numeric_limits<std::int8_t>::min() &&
             value <= std::numeric_limits<std::int8_t>::max();
    case 'h':
      return value >= std::numeric_limits<std::int16_t>::min() &&
             value <= std::numeric_limits<std::int16_t>::max();
    case 'i':
      return value >= std::numeric_limits<std::int32_t>::min() &&
             value <= std::numeric_limits<std::int32_t>::max();
    case '?':
      return value == 0 || value == 1;
    // A 'q' holds any int64, and an 'f' takes its value from metric, not from a whole number.
    default:
      return true;
  }
}

void put_record_columns(char* record, const record_layout& layout, const line_values& values,
                        int first, int last) {
  // last is excluded, and fields outside the range are not written, so a record can be filled in
  // parts, such as its scenario once and its tail later.
  for (int c = first; c < last; ++c) {
    const record_field& f = layout.fields[c];
    put_record_field(record + f.offset, f.type, values, c);
  }
}

}  // namespace fairpack
