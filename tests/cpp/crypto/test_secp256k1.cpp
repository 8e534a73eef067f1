#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "crypto/keccak.hpp"
#include "crypto/secp256k1.hpp"
#include "crypto_test_util.hpp"

namespace zv::crypto::test {
namespace {

constexpr const char* kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// n / 2, the largest s a low-s signature may carry.
constexpr const char* kHalfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(CryptoKey, AddressesMatchReference) {
  for (const auto& v : kKeyVectors) {
    const std::string key = v.key;
    for (const std::string& text : {key, "0x" + key, upper(key), "0x" + upper(key)}) {
      const EthSigningKey k = parse_signing_key(text);
      EXPECT_EQ(k.address_hex(), v.address) << text;
      EXPECT_EQ(k.checksum_address(), v.checksum) << text;
    }
  }
}

TEST(CryptoKey, RefusedTexts) {
  using K = SdkError::Kind;
  const std::string digits64 = kKeyVectors[0].key;
  const std::string bad_key = "invalid private key: signature error";
  struct Case {
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", bad_key},
      {"0x", bad_key},
      {digits64.substr(0, 62), bad_key},
      {digits64 + "ab", bad_key},
      {std::string(64, '0'), bad_key},
      {kOrder, bad_key},
      {"0x" + std::string(kOrder), bad_key},
      {digits64.substr(0, 63), "invalid private key hex: Odd number of digits"},
      {"0", "invalid private key hex: Odd number of digits"},
      {"0X" + digits64, "invalid private key hex: Invalid character 'X' at position 1"},
      {"0x" + digits64.substr(0, 10) + "g" + digits64.substr(11), "invalid private key hex: Invalid character 'g' at position 10"},
      {digits64.substr(0, 5) + "\n" + digits64.substr(6), "invalid private key hex: Invalid character '\\n' at position 5"},
      {digits64.substr(0, 5) + "'" + digits64.substr(6), "invalid private key hex: Invalid character '\\'' at position 5"},
      {digits64.substr(0, 4) + "\x7f" + digits64.substr(5), "invalid private key hex: Invalid character '\\u{7f}' at position 4"},
      // A two-byte character: its first byte is named, as the character with that code.
      {digits64.substr(0, 4) + "\xc3\xa9" + digits64.substr(6), "invalid private key hex: Invalid character '\xc3\x83' at position 4"},
  };
  for (const auto& c : cases) {
    expect_sdk_error([&] { (void)parse_signing_key(c.text); }, K::ExchangeError, c.detail);
  }
  // The group order minus one is the largest valid secret.
  const std::string n_minus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  EXPECT_EQ(parse_signing_key(n_minus_1).address_hex(), kKeyVectors[2].address);
}

TEST(CryptoKey, MovedFromKeyNoLongerSigns) {
  EthSigningKey a = parse_signing_key(kKeyVectors[0].key);
  const Bytes32 digest = keccak256(std::string_view("move"));
  const Signature65 before = sign_digest_recoverable(a, digest);
  EthSigningKey b = std::move(a);
  EXPECT_EQ(sign_digest_recoverable(b, digest), before);
  EXPECT_EQ(b.address_hex(), kKeyVectors[0].address);
  expect_sdk_error([&] { (void)sign_digest_recoverable(a, digest); }, SdkError::Kind::ExchangeError,
                   "ECDSA sign failed: signature error");
}

TEST(CryptoKey, ChecksumAddressPublishedExamples) {
  for (const char* text : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    const Address a = parse_address(text);
    EXPECT_EQ(checksum_address(a), text);
    EXPECT_EQ(address_hex(a), [&] {
      std::string s = text;
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return s;
    }());
  }
}

TEST(CryptoSign, MatchesReferenceSignatures) {
  std::vector<EthSigningKey> keys;
  for (const auto& v : kKeyVectors) keys.push_back(parse_signing_key(v.key));
  const auto half = unhex_array<32>(kHalfOrder);
  for (const auto& v : kSignatureVectors) {
    const auto digest = unhex_array<32>(v.digest);
    const EthSigningKey& key = keys[v.key_index];
    const Signature65 sig = sign_digest_recoverable(key, digest);
    EXPECT_EQ(hex(sig), v.signature) << "key " << v.key_index << " digest " << v.digest;
    // Deterministic, low s, v of 27 or 28, and it recovers the signer.
    EXPECT_EQ(sign_digest_recoverable(key, digest), sig);
    EXPECT_TRUE(std::lexicographical_compare(sig.begin() + 32, sig.begin() + 64, half.begin(), half.end()) ||
                std::equal(sig.begin() + 32, sig.begin() + 64, half.begin()));
    EXPECT_TRUE(sig[64] == 27 || sig[64] == 28);
    const auto who = recover_address(digest, sig);
    ASSERT_TRUE(who.has_value());
    EXPECT_EQ(*who, key.address());
  }
}

TEST(CryptoSign, RecoveryRefusesMalformedSignatures) {
  const EthSigningKey key = parse_signing_key(kKeyVectors[0].key);
  const Bytes32 digest = keccak256(std::string_view("recover"));
  const Signature65 good = sign_digest_recoverable(key, digest);

  // v written as the bare recovery id is understood too.
  Signature65 bare = good;
  bare[64] = static_cast<std::uint8_t>(good[64] - 27);
  EXPECT_EQ(recover_address(digest, bare), key.address());

  for (std::uint8_t v : {4, 26, 31, 255}) {
    Signature65 s = good;
    s[64] = v;
    EXPECT_FALSE(recover_address(digest, s).has_value()) << int(v);
  }
  Signature65 high_s = good;  // s = n: out of range
  const auto n = unhex_array<32>(kOrder);
  std::copy(n.begin(), n.end(), high_s.begin() + 32);
  EXPECT_FALSE(recover_address(digest, high_s).has_value());
  Signature65 zero_r = good;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_FALSE(recover_address(digest, zero_r).has_value());

  // The other parity, or another digest, names someone else.
  Signature65 flipped = good;
  flipped[64] = static_cast<std::uint8_t>(good[64] == 27 ? 28 : 27);
  const auto other = recover_address(digest, flipped);
  EXPECT_TRUE(!other || *other != key.address());
  const auto elsewhere = recover_address(keccak256(std::string_view("other")), good);
  EXPECT_TRUE(!elsewhere || *elsewhere != key.address());
}

// One shared key signing from many threads at once gives the reference bytes.
TEST(CryptoSign, ConcurrentSigningIsConsistent) {
  const EthSigningKey key = parse_signing_key(kKeyVectors[0].key);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        for (const auto& v : kSignatureVectors) {
          if (v.key_index != 0) continue;
          if (hex(sign_digest_recoverable(key, unhex_array<32>(v.digest))) != v.signature) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace zv::crypto::test
