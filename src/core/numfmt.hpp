// Number texts used in reprs, error messages and log fields.
#pragma once

#include <string>

namespace zv {

// "{}": the shortest decimal that reads back to the same double, never with an
// exponent and without a fractional part when whole (2.0 -> "2", 1e-7 ->
// "0.0000001"); NaN -> "NaN", infinities -> "inf" / "-inf".
std::string fmt_float(double v);

// "{:.N}": exactly `decimals` digits after the point, rounding the exact binary
// value to nearest with ties to even; a negative value that rounds to zero
// keeps its sign ("-0.00"). NaN -> "NaN", infinities -> "inf" / "-inf".
std::string fmt_fixed(double v, int decimals);

}  // namespace zv
