// Decimal text of integers and metrics, written straight into a buffer.
// The bytes are those of printf's "%i" and "%f" conversions.
#pragma once

#include <string>
#include <string_view>

#include "bounds.h"

namespace fairpack {

// Writes v as "%i" does; out needs int_text_max bytes. Returns the end.
char* put_int(char* out, int v);

// Writes v widened to double as "%f" does: fixed notation, six decimals,
// rounded exactly; "inf", "-inf", "nan" and "-nan" for the non-finite
// values. out needs fixed6_text_max bytes. Returns the end.
char* put_fixed6(char* out, float v);

// Text from outside (a file name, a line read) as a message may show it on
// a terminal: a backslash, a line feed, a tab and every byte outside
// printable ASCII written as an escape (\\, \n, \t, \x1b), the rest as it
// is.
std::string escaped(std::string_view text);

}  // namespace fairpack
