// Fixed-size byte strings shared by the signing code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zv::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
// An unsigned 256-bit integer, most significant byte first.
using Word256 = Bytes32;
using Address = std::array<std::uint8_t, 20>;
// r (32 bytes) || s (32 bytes) || v (1 byte, 27 + recovery id).
using Signature65 = std::array<std::uint8_t, 65>;

namespace detail {
consteval std::uint8_t hex_nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  throw "not a hexadecimal digit";  // rejected at compile time
}
}  // namespace detail

// A fixed address written in source as 40 hexadecimal digits, with or
// without "0x"; a malformed literal does not compile.
consteval Address address_literal(std::string_view hex) {
  if (hex.size() == 42 && hex[0] == '0' && hex[1] == 'x') hex.remove_prefix(2);
  if (hex.size() != 40) throw "an address literal has 40 hexadecimal digits";
  Address a{};
  for (std::size_t i = 0; i < a.size(); ++i)
    a[i] = static_cast<std::uint8_t>(detail::hex_nibble(hex[2 * i]) << 4 | detail::hex_nibble(hex[2 * i + 1]));
  return a;
}

}  // namespace zv::crypto
