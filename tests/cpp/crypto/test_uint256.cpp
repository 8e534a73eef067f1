#include <string>
#include <vector>

#include "crypto/uint256.hpp"
#include "crypto_test_util.hpp"

namespace zv::crypto::test {
namespace {

constexpr const char* k2p128m1 = "340282366920938463463374607431768211455";
constexpr const char* k2p128 = "340282366920938463463374607431768211456";
constexpr const char* k2p256m1 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
constexpr const char* k2p256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";

TEST(CryptoUint256, ParsesDecimalTokenIds) {
  struct Case {
    std::string text;
    std::string value;  // canonical decimal
  };
  const std::vector<Case> cases = {
      {"", "0"},
      {"0", "0"},
      {"000", "0"},
      {"+5", "5"},
      {"007", "7"},
      {"18446744073709551616", "18446744073709551616"},  // 2^64
      {k2p128m1, k2p128m1},                               // the fast path's last value
      {k2p128, k2p128},                                   // and the long path's first
      {std::string("+") + k2p128m1, k2p128m1},
      {"10000000000000000000", "10000000000000000000"},  // 10^19, a printing chunk boundary
      {"9999999999999999999", "9999999999999999999"},
      {"100000000000000000000000000000000000000", "100000000000000000000000000000000000000"},
      {k2p256m1, k2p256m1},
      {std::string("0000") + k2p256m1, k2p256m1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uint256_to_decimal(parse_uint256_decimal(c.text)), c.value) << c.text;
    EXPECT_EQ(uint256_to_decimal(parse_uint256_decimal_strict(c.text)), c.value) << c.text;
  }
  // Big-endian, narrow values at the low-order end.
  Word256 expect{};
  expect[30] = 0x01;
  expect[31] = 0x02;
  EXPECT_EQ(parse_uint256_decimal("258"), expect);
  EXPECT_EQ(parse_uint256_decimal(k2p128m1), word_from_u128(~uint128{0}));
}

TEST(CryptoUint256, RefusesNonDigits) {
  const std::string prefix = "Token ID contains non-digit character: ";
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"-5", "-"}, {"12a", "a"}, {" 5", " "}, {"1e3", "e"}, {"+", "+"}, {"++5", "+"}, {"5+", "+"},
      // Only the fast path takes a sign, and only below 2^128.
      {std::string("+") + k2p128, "+"},
      // The first byte of a multi-byte character, as the character with that code.
      {"1\xc3\xa9", "\xc3\x83"},
  };
  for (const auto& c : cases) {
    expect_sdk_error([&] { (void)parse_uint256_decimal(c.text); }, SdkError::Kind::ValidationError,
                     prefix + c.shown);
    expect_sdk_error([&] { (void)parse_uint256_decimal_strict(c.text); }, SdkError::Kind::ValidationError,
                     prefix + c.shown);
  }
}

// Ids of 2^256 and more wrap in the lenient form and are refused by the strict one.
TEST(CryptoUint256, OutOfRangeIds) {
  EXPECT_EQ(uint256_to_decimal(parse_uint256_decimal(k2p256)), "0");
  const std::string plus5 = "115792089237316195423570985008687907853269984665640564039457584007913129639941";
  EXPECT_EQ(uint256_to_decimal(parse_uint256_decimal(plus5)), "5");
  expect_sdk_error([&] { (void)parse_uint256_decimal_strict(k2p256); }, SdkError::Kind::ValidationError,
                   std::string("Token ID out of range: ") + k2p256);
  const std::string huge(300, '9');
  expect_sdk_error([&] { (void)parse_uint256_decimal_strict(huge); }, SdkError::Kind::ValidationError,
                   "Token ID out of range: " + std::string(100, '9') + "...");
}

TEST(CryptoUint256, WordHelpers) {
  EXPECT_EQ(word_to_u64(word_from_u64(UINT64_MAX)), UINT64_MAX);
  EXPECT_FALSE(word_to_u64(word_from_u128(uint128{1} << 64)).has_value());
  EXPECT_TRUE(word_is_zero(Word256{}));
  EXPECT_FALSE(word_is_zero(word_from_u64(1)));
  const Address a = parse_address("0x00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ(hex(word_from_address(a)), std::string(24, '0') + "00112233445566778899aabbccddeeff00112233");
}

TEST(CryptoHex, ProblemsAndDecoding) {
  struct Case {
    std::string digits;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"00ff", ""},
      {"AbCd", ""},
      {"abc", "Odd number of digits"},
      {"zz0", "Odd number of digits"},  // odd length is reported first
      {"0g", "Invalid character 'g' at position 1"},
      {"0x00", "Invalid character 'x' at position 1"},
      {"12 4", "Invalid character ' ' at position 2"},
      {"1\t", "Invalid character '\\t' at position 1"},
      {std::string("1") + '\0', "Invalid character '\\0' at position 1"},
      {"\\1", "Invalid character '\\\\' at position 0"},
      {"\"1", "Invalid character '\"' at position 0"},
      // A byte past ASCII is shown as the character with that code,
      // escaped where that character does not print.
      {"\xc2\xa0", "Invalid character '\xc3\x82' at position 0"},
      {"1\xa0", "Invalid character '\\u{a0}' at position 1"},
      {"\x85" "1", "Invalid character '\\u{85}' at position 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_problem(c.digits), c.problem) << c.digits;

  const HexDecoded d = hex_decode("00Ff7a");
  ASSERT_TRUE(d);
  EXPECT_EQ(d.bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(hex_encode(d.bytes, true), "0x00ff7a");
  EXPECT_FALSE(hex_decode("0"));
  std::array<std::uint8_t, 2> two{};
  EXPECT_FALSE(hex_decode_to("abcdef", two));
  EXPECT_FALSE(hex_decode_to("ab!d", two));
  EXPECT_TRUE(hex_decode_to("abcd", two));

  EXPECT_EQ(strip_0x("0x"), "");
  EXPECT_EQ(strip_0x("0"), "0");
  EXPECT_EQ(strip_0x("0X12"), "0X12");
  EXPECT_EQ(strip_0x("0x0x12"), "0x12");
}

TEST(CryptoHex, ParseAddress) {
  const Address a = parse_address("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E");
  constexpr Address kLiteral = address_literal("0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E");
  EXPECT_EQ(a, kLiteral);
  EXPECT_EQ(parse_address("0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e"), a);
  expect_sdk_error([] { (void)parse_address("0x" + std::string(38, '1')); }, SdkError::Kind::ValidationError,
                   "address must be 20 bytes, got 19");
  expect_sdk_error([] { (void)parse_address(std::string(39, '1')); }, SdkError::Kind::ValidationError,
                   "invalid address hex: Odd number of digits");
  expect_sdk_error([] { (void)parse_address("0X" + std::string(40, '1')); }, SdkError::Kind::ValidationError,
                   "invalid address hex: Invalid character 'X' at position 1");
}

}  // namespace
}  // namespace zv::crypto::test
