#include <string>
#include <vector>

#include "crypto/hmac.hpp"
#include "crypto_test_util.hpp"

namespace zv::crypto::test {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CryptoHmac, Sha256AndRfc4231) {
  EXPECT_EQ(hex(sha256(std::string_view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(std::span<const std::uint8_t>{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is used as such.
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
  EXPECT_EQ(hex(hmac_sha256({}, std::span<const std::uint8_t>{})), cases.back().mac);
}

// A venue API secret in URL-safe Base64 signs a request message; the MAC
// goes out as URL-safe Base64 with padding (44 characters).
TEST(CryptoHmac, ApiRequestSignature) {
  const auto key = decode_base64_secret(kApiSecretUrlSafe);
  ASSERT_TRUE(key.has_value());
  const std::string sig = base64_encode(hmac_sha256(key->span(), kApiMessage), Base64Alphabet::UrlSafe);
  EXPECT_EQ(sig, kApiSignature);
  EXPECT_EQ(sig.size(), 44u);
  EXPECT_EQ(sig.back(), '=');
}

TEST(CryptoBase64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), coded);
    const auto back = base64_decode(coded, Base64Alphabet::Standard, Base64Padding::Required);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(CryptoBase64, RoundTripsBothAlphabets) {
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(0xF8 + i * 37);
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      const std::string coded = base64_encode(data, alphabet);
      EXPECT_EQ(coded.size(), (n + 2) / 3 * 4);
      const auto back = base64_decode(coded, alphabet, Base64Padding::Required);
      ASSERT_TRUE(back.has_value()) << coded;
      EXPECT_EQ(*back, data);
      // Without its padding it decodes under the no-padding rule.
      std::string bare = coded;
      while (!bare.empty() && bare.back() == '=') bare.pop_back();
      const auto back_bare = base64_decode(bare, alphabet, Base64Padding::None);
      ASSERT_TRUE(back_bare.has_value()) << bare;
      EXPECT_EQ(*back_bare, data);
    }
  }
  // The two alphabets differ only in their last two characters.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-_-_");
}

// The secret decoders, tried in turn: standard padded, URL-safe padded,
// URL-safe unpadded.
TEST(CryptoBase64, SecretDecoding) {
  struct Case {
    std::string text;
    bool accepted;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"", true, {}},
      {"+/+/", true, {0xFB, 0xFF, 0xBF}},    // standard
      {"-_-_", true, {0xFB, 0xFF, 0xBF}},    // URL-safe
      {"-_8=", true, {0xFB, 0xFF}},          // URL-safe, padded
      {"-_8", true, {0xFB, 0xFF}},           // URL-safe, unpadded
      {"Zm8", true, {'f', 'o'}},             // unpadded, letters only
      {"+/8", false, {}},                    // unpadded with "+" or "/": no decoder takes it
      {"+_8=", false, {}},                   // alphabets mixed
      {"Zm8==", false, {}},                  // wrong padding length
      {"Zg=", false, {}},
      {"Zg===", false, {}},
      {"Z===", false, {}},
      {"====", false, {}},
      {"Zh==", false, {}},                   // non-zero unused bits
      {"Zm9=", false, {}},
      {"Zh", false, {}},
      {"Z", false, {}},                      // a lone character holds no byte
      {"Zm 9v", false, {}},                  // no blanks
      {"Zm9v\n", false, {}},
      {"Zm=8", false, {}},                   // padding only at the end
  };
  for (const auto& c : cases) {
    const auto got = decode_base64_secret(c.text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.text;
    if (got && c.accepted) {
      EXPECT_EQ(std::vector<std::uint8_t>(got->data(), got->data() + got->size()), c.bytes) << c.text;
    }
  }
}

TEST(CryptoSecret, HoldersMoveAndWipe) {
  SecretString s(std::string(100, 'k'));
  SecretString t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.str(), std::string(100, 'k'));
  SecretString u(std::string("short"));
  u = std::move(t);
  EXPECT_EQ(u.size(), 100u);
  EXPECT_TRUE(t.empty());

  std::string plain = "secret";
  wipe_string(plain);
  EXPECT_TRUE(plain.empty());

  SecretBytes b(reinterpret_cast<const std::uint8_t*>("abcdef"), 6);
  const std::uint8_t* storage = b.data();
  b.truncate(2);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.data(), storage);  // shrunk in place
  SecretBytes c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(std::string(c.data(), c.data() + c.size()), "ab");
}

TEST(CryptoSecret, RandomAndCompare) {
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(random_u64(), random_u64());
  EXPECT_TRUE(random_bytes(0).empty());

  EXPECT_TRUE(constant_time_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abcd")));
}

}  // namespace
}  // namespace zv::crypto::test
