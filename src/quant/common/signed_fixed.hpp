// "{:+.N}" for the analytics' reprs: fixed-point text with the sign always shown.
#pragma once

#include <string>

#include "core/numfmt.hpp"

namespace zv::quant {

// fmt_fixed(v, decimals) with a '+' before non-negative numbers; "NaN" stays as it is.
inline std::string signed_fixed(double v, int decimals) {
  std::string s = fmt_fixed(v, decimals);
  if (s[0] != '-' && s != "NaN") s.insert(s.begin(), '+');
  return s;
}

}  // namespace zv::quant
