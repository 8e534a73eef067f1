// Equality of two short byte runs without a library call: the feeds compare
// member names, stream names and sources of a dozen bytes or so with every
// message, where a call to memcmp costs more than the compare itself. Runs
// of eight bytes or more go eight bytes at a time, shorter ones four or two
// at a time (the last word overlapping the one before).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zv::feeds {

// Always inlined: with a length known where it is called the branches fold
// away.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const auto load = [](const char* at, auto w) {
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (load(p + i, std::uint64_t{}) != load(q + i, std::uint64_t{})) return false;
    return load(p + n - 8, std::uint64_t{}) == load(q + n - 8, std::uint64_t{});
  }
  if (n >= 4)
    return load(p, std::uint32_t{}) == load(q, std::uint32_t{}) &&
           load(p + n - 4, std::uint32_t{}) == load(q + n - 4, std::uint32_t{});
  if (n >= 2)
    return load(p, std::uint16_t{}) == load(q, std::uint16_t{}) &&
           load(p + n - 2, std::uint16_t{}) == load(q + n - 2, std::uint16_t{});
  return n == 0 || p[0] == q[0];
}

}  // namespace zv::feeds
