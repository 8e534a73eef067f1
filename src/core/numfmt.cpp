#include "core/numfmt.hpp"

#include <charconv>
#include <cmath>

namespace zv {

namespace {
const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}
}  // namespace

std::string fmt_float(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // Shortest round-trip in fixed notation is at most 17 significant digits plus
  // up to 324 leading zeros for subnormals, or 309 integer digits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string fmt_fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  if (decimals < 0) decimals = 0;
  std::string out(400 + static_cast<std::size_t>(decimals), '\0');
  // to_chars with a precision rounds the exact binary value correctly
  // (ties to even), which is what a decimal-exact "{:.N}" needs.
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

}  // namespace zv
