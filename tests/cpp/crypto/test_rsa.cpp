// RSA private keys from PEM and RSA-PSS signatures, checked against OpenSSL's
// own verification of the public half (salt 32, MGF1-SHA-256).
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "core/errors.hpp"
#include "crypto/rsa.hpp"

namespace {

using zv::SdkError;
using zv::crypto::RsaPrivateKey;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

struct Pems {
  std::string pkcs8, pkcs1, pub, encrypted;
};

const Pems& pems() {
  static const Pems p = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    Pems out;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.pkcs8 = bio_text(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.pkcs1 = bio_text(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    out.pub = bio_text(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
    out.encrypted = bio_text(b);
    EVP_PKEY_free(key);
    return out;
  }();
  return p;
}

bool verify_pss(const std::string& public_pem, const std::string& msg, const std::vector<std::uint8_t>& sig) {
  BIO* b = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok = pub && EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pub) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                   msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  return ok;
}

TEST(RsaPss, BothPemFormsOfOneKeySignVerifiably) {
  const std::string msg = "1709296245250GET/trade-api/v2/portfolio/fills";
  auto a = RsaPrivateKey::from_pem(pems().pkcs8);
  auto b = RsaPrivateKey::from_pem(pems().pkcs1);
  EXPECT_EQ(a->public_pem(), pems().pub);
  EXPECT_EQ(b->public_pem(), pems().pub);
  const auto s1 = a->sign_pss_sha256(msg);
  const auto s2 = b->sign_pss_sha256(msg);
  EXPECT_EQ(s1.size(), 256u);
  EXPECT_NE(s1, s2);  // a fresh salt each time
  EXPECT_TRUE(verify_pss(pems().pub, msg, s1));
  EXPECT_TRUE(verify_pss(pems().pub, msg, s2));
  EXPECT_FALSE(verify_pss(pems().pub, msg + "x", s1));
}

TEST(RsaPss, UnusableTextsAreRefusedWithoutQuotingThem) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string ec_sec1 = bio_text(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string ec_pkcs8 = bio_text(bio);
  EVP_PKEY_free(ec);
  const std::string body_line = pems().pkcs8.substr(pems().pkcs8.find('\n') + 1, 40);
  const std::string corrupt = "-----BEGIN PRIVATE KEY-----\n" + body_line + "\n-----END PRIVATE KEY-----\n";
  for (const std::string& text : {pems().pub, pems().encrypted, ec_sec1, ec_pkcs8, corrupt, std::string("no pem"),
                                  std::string("")}) {
    try {
      RsaPrivateKey::from_pem(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 30);
    } catch (const SdkError& e) {
      EXPECT_EQ(e.kind(), SdkError::Kind::ValidationError);
      EXPECT_EQ(e.message().find(body_line.substr(0, 12)), std::string::npos) << e.message();
    }
  }
}

}  // namespace
