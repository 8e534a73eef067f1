/*
 * Loads an RSA private key from PEM and signs messages with it through OpenSSL's EVP interface.
 * The PEM label picks one of two DER parsers, and both yield an EVP_PKEY that the key object then
 * owns and frees in its destructor. Signing and public-key export are const and build their own
 * OpenSSL context or BIO on each call, freeing it before they return or throw.
 */
#include "crypto/rsa.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/errors.hpp"
#include "crypto/pem.hpp"

namespace zv::crypto {

namespace {

constexpr int kSaltBytes = 32;

EVP_PKEY* rsa_from_pkcs8(const SecretBytes& der) {
  // The d2i call advances the pointer it is given, so it gets a local one.
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) throw SdkError::validation("not a PKCS#8 private key: " + openssl_reason("bad DER"));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) throw SdkError::validation("unreadable PKCS#8 private key: " + openssl_reason("bad key"));
  // PKCS#8 names its algorithm inside the DER, so an EC key decodes this far and is refused only
  // here. A key restricted to RSASSA-PSS has a different id and is refused too.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    throw SdkError::validation("PKCS#8 key is not an RSA key");
  }
  return key;
}

EVP_PKEY* rsa_from_pkcs1(const SecretBytes& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!key) throw SdkError::validation("not a PKCS#1 RSA private key: " + openssl_reason("bad DER"));
  return key;
}

}  // namespace

std::shared_ptr<const RsaPrivateKey> RsaPrivateKey::from_pem(std::string_view pem) {
  PemBlock block = read_pem_block(pem);
  EVP_PKEY* key = nullptr;
  if (block.label == "PRIVATE KEY")
    key = rsa_from_pkcs8(block.der);
  else if (block.label == "RSA PRIVATE KEY")
    key = rsa_from_pkcs1(block.der);
  else
    throw SdkError::validation("PEM label is not PRIVATE KEY or RSA PRIVATE KEY");
  return std::shared_ptr<const RsaPrivateKey>(new RsaPrivateKey(key));
}

RsaPrivateKey::~RsaPrivateKey() { EVP_PKEY_free(key_); }

std::size_t RsaPrivateKey::modulus_bytes() const {
  const int n = EVP_PKEY_get_size(key_);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::vector<std::uint8_t> RsaPrivateKey::sign_pss_sha256(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) throw SdkError::internal("RSA-PSS: out of memory");
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  std::vector<std::uint8_t> sig(modulus_bytes());
  std::size_t len = sig.size();
  // The order matters: the init call sets pctx, which the setters then configure, and the first
  // failure skips the rest.
  const bool ok = EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key_) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kSaltBytes) == 1 &&
                  EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw SdkError::validation("RSA-PSS signing failed: " + openssl_reason("key cannot sign"));
  // A signature is always k bytes; keep the left padding explicit anyway.
  if (len < sig.size()) {
    // With k = 256 and len = 255, one zero goes in front, making 257 bytes, and the resize drops
    // the unused last one.
    sig.insert(sig.begin(), sig.size() - len, 0);
    sig.resize(modulus_bytes());
  }
  return sig;
}

std::string RsaPrivateKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) throw SdkError::internal("out of memory");
  std::string out;
  if (PEM_write_bio_PUBKEY(bio, key_) == 1) {
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the text is copied out before BIO_free. If
    // encoding fails, the result stays empty.
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

}  // namespace zv::crypto
