// ES256 and EdDSA signatures and compact tokens, checked with OpenSSL's
// verification of the public half.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "crypto/jwt.hpp"

namespace {

using zv::SdkError;
namespace crypto = zv::crypto;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

struct Key {
  EVP_PKEY* pkey;
  std::string pkcs8, sec1;
  explicit Key(const char* curve) : pkey(EVP_EC_gen(curve)) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    pkcs8 = bio_text(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    sec1 = bio_text(b);
  }
  ~Key() { EVP_PKEY_free(pkey); }
};

bool verify(EVP_PKEY* key, const std::string& msg, const std::array<std::uint8_t, 64>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(n),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// An ES256 token's signature (its third part, r||s unpadded base64url) over its first two parts.
bool token_verifies(EVP_PKEY* key, const std::string& token) {
  const auto d2 = token.rfind('.');
  const auto raw = crypto::base64_decode(token.substr(d2 + 1), crypto::Base64Alphabet::UrlSafe,
                                         crypto::Base64Padding::None);
  if (!raw || raw->size() != 64) return false;
  std::array<std::uint8_t, 64> rs{};
  std::copy(raw->begin(), raw->end(), rs.begin());
  return verify(key, token.substr(0, d2), rs);
}

std::string escaped(std::string pem) {
  std::string out;
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

TEST(Es256, EveryAcceptedKeyFormSignsVerifiably) {
  Key k("P-256");
  const std::string msg = "header.claims";
  for (const std::string& pem : {k.pkcs8, k.sec1, escaped(k.pkcs8), escaped(k.sec1)}) {
    const auto sig = crypto::es256_sign_pem(pem, msg);
    EXPECT_TRUE(verify(k.pkey, msg, sig));
    EXPECT_FALSE(verify(k.pkey, msg + ".", sig));
  }
}

TEST(Es256, TokenIsThreeUnpaddedUrlSafeParts) {
  Key k("P-256");
  const std::string token = crypto::jwt_es256(R"({"alg":"ES256"})", R"({"uri":"GET a/b?"})", k.pkcs8);
  const auto d1 = token.find('.'), d2 = token.rfind('.');
  ASSERT_NE(d1, d2);
  EXPECT_EQ(token.substr(0, d1), crypto::base64url(std::string_view(R"({"alg":"ES256"})")));
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(token.size() - d2 - 1, 86u);  // 64 bytes
  EXPECT_TRUE(token_verifies(k.pkey, token));
}

TEST(Es256, OtherKeysAreRefusedWithoutQuotingThem) {
  Key p384("P-384");
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string rsa_pem = bio_text(b);
  EVP_PKEY_free(rsa);
  Key good("P-256");
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, good.pkey, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
  const std::string encrypted = bio_text(b);
  for (const std::string& pem : {p384.pkcs8, p384.sec1, rsa_pem, encrypted, std::string(""),
                                 std::string("c2VjcmV0c2VjcmV0c2VjcmV0")}) {
    try {
      crypto::es256_sign_pem(pem, "m");
      ADD_FAILURE() << "accepted a key";
    } catch (const SdkError& e) {
      EXPECT_EQ(e.kind(), SdkError::Kind::ValidationError);
      if (pem.size() > 80) {
        EXPECT_EQ(e.message().find(pem.substr(pem.find('\n') + 1, 16)), std::string::npos);
      }
    }
  }
}

bool verify_eddsa(EVP_PKEY* key, const std::string& msg, const std::string& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The forms key issuers hand an Ed25519 key out in: the base64 of seed and
// public key (Coinbase CDP), of the seed alone, with blanks, and PKCS#8 PEM.
TEST(JwtKey, EveryEd25519FormSignsEdDsaVerifiably) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  std::uint8_t both[64];
  std::size_t n = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(ed, both, &n), 1);
  n = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ed, both + 32, &n), 1);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, ed, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string pem = bio_text(b);
  const std::string full = crypto::base64_encode(std::span<const std::uint8_t>(both, 64));
  const std::string seed = crypto::base64_encode(std::span<const std::uint8_t>(both, 32));
  for (const std::string& text : {full, seed, "\n  " + full + "\n", full.substr(0, 40) + "\n" + full.substr(40), pem,
                                  escaped(pem)}) {
    crypto::JwtKey key(text);
    EXPECT_STREQ(key.algorithm(), "EdDSA");
    const std::string token = key.sign_token(R"({"alg":"EdDSA"})", R"({"iss":"cdp"})");
    const auto d2 = token.rfind('.');
    const auto raw = crypto::base64_decode(token.substr(d2 + 1), crypto::Base64Alphabet::UrlSafe,
                                          crypto::Base64Padding::None);
    ASSERT_TRUE(raw && raw->size() == 64);
    const std::string sig(raw->begin(), raw->end());
    EXPECT_TRUE(verify_eddsa(ed, token.substr(0, d2), sig));
    EXPECT_FALSE(verify_eddsa(ed, token.substr(0, d2) + "x", sig));
  }
  EVP_PKEY_free(ed);
}

TEST(JwtKey, AnEcPemSignsEs256) {
  Key k("P-256");
  for (const std::string& pem : {k.pkcs8, k.sec1, escaped(k.sec1)}) {
    crypto::JwtKey key(pem);
    EXPECT_STREQ(key.algorithm(), "ES256");
    EXPECT_TRUE(token_verifies(k.pkey, key.sign_token(R"({"alg":"ES256"})", "{}")));
  }
}

TEST(JwtKey, OtherTextsAreRefusedWithoutQuotingThem) {
  Key p384("P-384");
  const std::string forty_eight = crypto::base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>("0123456789abcdef0123456789abcdef0123456789abcdef"), 48));
  for (const std::string& text : {std::string(""), std::string(" \n"), std::string("c2VjcmV0"), forty_eight,
                                  std::string("not:base64"), p384.pkcs8}) {
    try {
      crypto::JwtKey key(text);
      ADD_FAILURE() << "accepted a key";
    } catch (const SdkError& e) {
      EXPECT_EQ(e.kind(), SdkError::Kind::ValidationError);
      if (text.size() > 16) {
        EXPECT_EQ(e.message().find(text.substr(0, 16)), std::string::npos);
      }
    }
  }
}

}  // namespace
