// "{}" substitution for the estimation modules' messages and reprs (the
// toolchain has no <format>): integers in decimal, texts as they are.
// Floats are formatted by the caller (fmt_float / fmt_fixed) first.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace zv::estfmt {

inline std::string piece(const std::string& s) { return s; }
inline std::string piece(const char* s) { return s; }
template <std::integral I>
std::string piece(I v) {
  return std::to_string(v);
}

inline void fill(std::string& out, std::string_view pat) { out += pat; }

template <class A, class... R>
void fill(std::string& out, std::string_view pat, const A& a, const R&... rest) {
  const auto at = pat.find("{}");
  if (at == std::string_view::npos) {
    out += pat;
    return;
  }
  out += pat.substr(0, at);
  out += piece(a);
  fill(out, pat.substr(at + 2), rest...);
}

template <class... A>
std::string format(std::string_view pat, const A&... args) {
  std::string out;
  fill(out, pat, args...);
  return out;
}

}  // namespace zv::estfmt
