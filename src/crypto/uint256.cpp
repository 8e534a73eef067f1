/*
 * Converts between big-endian 32-byte words and the text or integers that callers hold. Decimal
 * text is accumulated in four 64-bit limbs, least significant first, and turned into a word at the
 * end; printing runs the other way by repeated division. Both public decimal parsers share one
 * routine that only reports overflow, so each decides what to do about it. The hexadecimal half
 * checks text first and decodes second, so a message can name the exact problem before any output
 * byte is written.
 */
#include "crypto/uint256.hpp"

#include <algorithm>
#include <array>

#include "core/errors.hpp"

namespace zv::crypto {

namespace {

// Little-endian 64-bit limbs for arithmetic; words are big-endian bytes.
using Limbs = std::array<std::uint64_t, 4>;

Word256 limbs_to_word(const Limbs& l) {
  Word256 w{};
  // Byte i counts from the low end: i = 9 is bits 8 to 15 of l[1] and lands in w[22].
  for (std::size_t i = 0; i < 32; ++i) w[31 - i] = static_cast<std::uint8_t>(l[i / 8] >> (8 * (i % 8)));
  return w;
}

Limbs word_to_limbs(const Word256& w) {
  Limbs l{};
  for (std::size_t i = 0; i < 32; ++i) l[i / 8] |= static_cast<std::uint64_t>(w[31 - i]) << (8 * (i % 8));
  return l;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte shown as the character with that code (Latin-1), in UTF-8.
std::string byte_as_char(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  // Two UTF-8 bytes cover 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// A byte as a quoted character literal, with unprintable ones escaped.
std::string quoted_char(unsigned char b) {
  std::string body;
  switch (b) {
    case 0: body = "\\0"; break;
    case '\t': body = "\\t"; break;
    case '\r': body = "\\r"; break;
    case '\n': body = "\\n"; break;
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    default: {
      // 0xA0 (no-break space) and 0xAD (soft hyphen) would be invisible in a message, so they are
      // escaped like control bytes.
      const bool printable = (b >= 0x20 && b < 0x7F) || (b > 0xA0 && b != 0xAD);
      if (printable) {
        body = byte_as_char(b);
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        body = "\\u{";
        if (b >= 0x10) body += kHex[b >> 4];
        body += kHex[b & 0xF];
        body += '}';
      }
    }
  }
  return "'" + body + "'";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" followed by digits only, worth less than 2^128: the only form in which
// a sign is accepted.
std::optional<uint128> signed_u128(std::string_view text) {
  if (text.size() < 2 || text[0] != '+') return std::nullopt;
  uint128 v = 0;
  constexpr uint128 kMax = ~uint128{0};
  for (char c : text.substr(1)) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because the product would wrap silently. Integer division makes
    // the bound exact: v * 10 + d fits in 128 bits precisely when v <= (kMax - d) / 10.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Digits only, accumulated modulo 2^256; *overflowed tells whether any carry
// left the word.
Word256 parse_decimal(std::string_view text, bool* overflowed) {
  *overflowed = false;
  if (text.empty()) return Word256{};
  // Signed text that is refused here falls through to the loop, which then reports its "+" as a
  // non-digit. A lone "+" and a signed value of 2^128 or more both end that way.
  if (auto v = signed_u128(text)) return word_from_u128(*v);
  Limbs acc{};
  for (char c : text) {
    if (!is_digit(c))
      throw SdkError::validation("Token ID contains non-digit character: " + byte_as_char(static_cast<unsigned char>(c)));
    uint128 carry = static_cast<unsigned>(c - '0');
    for (auto& limb : acc) {
      // The largest product plus carry is 10 * 2^64 - 1, so t fits easily and the carry into the
      // next limb is at most 9.
      const uint128 t = static_cast<uint128>(limb) * 10 + carry;
      limb = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    // The flag stays set and the loop goes on, so a bad character later in an overlong number is
    // still reported as such.
    if (carry != 0) *overflowed = true;
  }
  return limbs_to_word(acc);
}

}  // namespace

Word256 word_from_u64(std::uint64_t v) { return word_from_u128(v); }

Word256 word_from_u128(uint128 v) {
  Word256 w{};
  for (std::size_t i = 0; i < 16; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

Word256 word_from_address(const Address& a) {
  Word256 w{};
  std::copy(a.begin(), a.end(), w.begin() + 12);
  return w;
}

std::optional<std::uint64_t> word_to_u64(const Word256& w) {
  // The top 24 bytes must be zero; otherwise the value needs more than 64 bits.
  if (std::any_of(w.begin(), w.begin() + 24, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 24; i < 32; ++i) v = (v << 8) | w[i];
  return v;
}

bool word_is_zero(const Word256& w) {
  return std::all_of(w.begin(), w.end(), [](std::uint8_t b) { return b == 0; });
}

Word256 parse_uint256_decimal(std::string_view text) {
  bool overflowed = false;
  return parse_decimal(text, &overflowed);
}

Word256 parse_uint256_decimal_strict(std::string_view text) {
  bool overflowed = false;
  Word256 w = parse_decimal(text, &overflowed);
  if (overflowed) {
    // Only digits reach here; a very long run is shortened for the message.
    constexpr std::size_t kShown = 100;
    std::string shown(text.substr(0, kShown));
    if (text.size() > kShown) shown += "...";
    throw SdkError::validation("Token ID out of range: " + shown);
  }
  return w;
}

std::string uint256_to_decimal(const Word256& w) {
  Limbs l = word_to_limbs(w);
  std::string out;
  // Peel off 19 decimal digits at a time (10^19 fits in 64 bits).
  constexpr std::uint64_t kChunk = 10000000000000000000ULL;
  do {
    uint128 rem = 0;
    // Long division from the top limb down. rem stays below 10^19, which is less than 2^64, so the
    // shift loses nothing and each quotient fits its limb.
    for (std::size_t i = l.size(); i-- > 0;) {
      const uint128 cur = (rem << 64) | l[i];
      l[i] = static_cast<std::uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    auto part = static_cast<std::uint64_t>(rem);
    const bool more = std::any_of(l.begin(), l.end(), [](std::uint64_t x) { return x != 0; });
    // While higher digits remain, all 19 places are written, zeros included: 10^19 yields nineteen
    // zeros, then a final "1". The last chunk stops at its top digit, and i == 0 makes zero print
    // as "0".
    for (int i = 0; i < 19 && (more || part != 0 || i == 0); ++i) {
      out += static_cast<char>('0' + part % 10);
      part /= 10;
    }
    if (!more) break;
  } while (true);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes, bool with_prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 2);
  if (with_prefix) out = "0x";
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string_view strip_0x(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  return text;
}

std::string hex_problem(std::string_view digits) {
  if (digits.size() % 2 != 0) return "Odd number of digits";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_value(digits[i]) < 0)
      return "Invalid character " + quoted_char(static_cast<unsigned char>(digits[i])) + " at position " +
             std::to_string(i);
  }
  return {};
}

bool hex_decode_to(std::string_view digits, std::span<std::uint8_t> out) {
  if (digits.size() != out.size() * 2) return false;
  // Every digit is checked before the first write, which keeps out untouched on failure and keeps
  // -1 out of the shifts below.
  for (char c : digits)
    if (hex_value(c) < 0) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return true;
}

HexDecoded hex_decode(std::string_view digits) {
  HexDecoded r;
  r.error = hex_problem(digits);
  if (r.error.empty()) {
    r.bytes.resize(digits.size() / 2);
    // The buffer was just sized to half the digits and the digits passed the check, so the result
    // needs no test. Empty text succeeds with no bytes.
    hex_decode_to(digits, r.bytes);
  }
  return r;
}

Address parse_address(std::string_view text) {
  const std::string_view digits = strip_0x(text);
  // Positions in the message count from after the prefix: "0xzz" fails at position 0.
  if (std::string problem = hex_problem(digits); !problem.empty())
    throw SdkError::validation("invalid address hex: " + problem);
  // The length is known to be even by now, so half of it is a true byte count.
  if (digits.size() != 40)
    throw SdkError::validation("address must be 20 bytes, got " + std::to_string(digits.size() / 2));
  Address a{};
  hex_decode_to(digits, a);
  return a;
}

}  // namespace zv::crypto
