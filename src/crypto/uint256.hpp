// 256-bit words as EIP-712 encodes integers, decimal token ids, and the
// hexadecimal text that keys and addresses arrive in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"

namespace zv::crypto {

__extension__ using uint128 = unsigned __int128;

// Narrower integers fill the low-order end of the word; the rest is zero.
Word256 word_from_u64(std::uint64_t v);
Word256 word_from_u128(uint128 v);
// 12 zero bytes, then the 20 address bytes.
Word256 word_from_address(const Address& a);
// The value when it fits in 64 bits.
std::optional<std::uint64_t> word_to_u64(const Word256& w);
bool word_is_zero(const Word256& w);

// A decimal token id as a word. The empty text is zero; a single leading "+"
// is taken only for values below 2^128; any other non-digit byte is refused
// with the validation error "Token ID contains non-digit character: {}".
// Values of 2^256 and above keep their low-order 256 bits: prefer the strict
// form wherever the word identifies something on chain.
Word256 parse_uint256_decimal(std::string_view text);
// As above, but a value of 2^256 or more is refused with the validation error
// "Token ID out of range: {}" rather than wrapped onto another id.
Word256 parse_uint256_decimal_strict(std::string_view text);
// Canonical decimal text: no sign, no leading zeros ("0" for zero).
std::string uint256_to_decimal(const Word256& w);

// Lower-case hexadecimal, optionally with "0x" in front.
std::string hex_encode(std::span<const std::uint8_t> bytes, bool with_prefix = false);
// Drops a leading "0x" (small x only) from a text of two or more characters.
std::string_view strip_0x(std::string_view text);
// Why the text is not whole bytes of hexadecimal digits (either case, no
// separators): "Odd number of digits" first, else "Invalid character {} at
// position {}" for the first offending byte; empty when it is fine. Only the
// offending character is shown, so key texts can be checked safely.
std::string hex_problem(std::string_view digits);
// Decodes digits that hex_problem() accepts into exactly digits.size() / 2
// bytes at out; false (and nothing written) when they do not fit that way.
bool hex_decode_to(std::string_view digits, std::span<std::uint8_t> out);

struct HexDecoded {
  std::vector<std::uint8_t> bytes;
  std::string error;  // hex_problem()'s text; empty on success
  explicit operator bool() const { return error.empty(); }
};
HexDecoded hex_decode(std::string_view digits);

// "0x" optional, then exactly 40 hexadecimal digits; anything else is a
// validation error.
Address parse_address(std::string_view text);

}  // namespace zv::crypto
