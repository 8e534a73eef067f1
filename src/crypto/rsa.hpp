// RSA private keys from PEM and RSASSA-PSS signatures (SHA-256, MGF1-SHA-256,
// salt of 32 bytes), through OpenSSL 3. The key is parsed once and shared
// read-only; OpenSSL clears its private numbers when the last holder drops it.
//
//   auto key = zv::crypto::RsaPrivateKey::from_pem(pem);   // throws on a bad key
//   std::vector<std::uint8_t> sig = key->sign_pss_sha256(message);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace zv::crypto {

class RsaPrivateKey {
 public:
  // A PEM block labelled "PRIVATE KEY" (PKCS#8, rsaEncryption) or "RSA
  // PRIVATE KEY" (PKCS#1). Throws SdkError validation with a description of
  // the fault that never quotes the key text. The decoded key bytes are
  // overwritten before they are freed.
  static std::shared_ptr<const RsaPrivateKey> from_pem(std::string_view pem);

  RsaPrivateKey(const RsaPrivateKey&) = delete;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;
  ~RsaPrivateKey();

  // RSASSA-PSS over `message` (hashed with SHA-256 here), a fresh random
  // salt each call, through OpenSSL's default (blinded) private-key
  // operation; k bytes. Throws SdkError validation when the key cannot sign
  // (a modulus too small for the encoding).
  std::vector<std::uint8_t> sign_pss_sha256(std::string_view message) const;

  std::size_t modulus_bytes() const;
  // The public half as a "PUBLIC KEY" PEM (tests, diagnostics).
  std::string public_pem() const;

 private:
  explicit RsaPrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

}  // namespace zv::crypto
