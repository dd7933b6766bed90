// Decimal text of integers and metrics, written straight into a buffer.
// The bytes are those of printf's "%i" and "%f" conversions.
#pragma once

#include "bounds.h"

namespace fairpack {

// Writes v as "%i" does; out needs int_text_max bytes. Returns the end.
char* put_int(char* out, int v);

// Writes v widened to double as "%f" does: fixed notation, six decimals,
// rounded exactly; "inf", "-inf", "nan" and "-nan" for the non-finite
// values. out needs fixed6_text_max bytes. Returns the end.
char* put_fixed6(char* out, float v);

}  // namespace fairpack
