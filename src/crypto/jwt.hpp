// ES256 (ECDSA P-256 with SHA-256) and EdDSA (Ed25519) signatures and
// compact JSON Web Tokens, through OpenSSL 3.
//
//   std::string token = zv::crypto::jwt_es256(header_json, claims_json, pem);
//   zv::crypto::JwtKey key(text);   // either kind of key
//   header["alg"] = key.algorithm();
//   std::string token = key.sign_token(header_json, claims_json);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace zv::crypto {

// A P-256 private key's PEM as venues hand it out: PKCS#8 "PRIVATE KEY"
// (id-ecPublicKey, prime256v1) or SEC1 "EC PRIVATE KEY"; a text whose line
// breaks arrive as the two characters backslash and "n" (JSON-escaped key
// files pasted whole) is read as if they were line breaks. The decoded key
// bytes are overwritten before they are freed. Returns the signature r || s
// (32 bytes each, big-endian) over `message`. Throws SdkError validation with
// a description that never quotes the key text.
std::array<std::uint8_t, 64> es256_sign_pem(std::string_view pem, std::string_view message);

// base64url without padding (RFC 4648 section 5).
std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view text);

// header.claims.signature with both JSON texts used as given.
std::string jwt_es256(std::string_view header_json, std::string_view claims_json, std::string_view pem);

// A token signing key in one of the forms key issuers hand out: a PEM
// private key (EC P-256 as es256_sign_pem reads it, or a PKCS#8 Ed25519
// key), or the base64 of an Ed25519 private key, its 32-byte seed or seed
// and public key (64 bytes), blanks around or inside it ignored. Throws
// SdkError validation that never quotes the text; decoded key bytes are
// overwritten before they are freed.
class JwtKey {
 public:
  explicit JwtKey(std::string_view text);
  ~JwtKey();
  JwtKey(const JwtKey&) = delete;
  JwtKey& operator=(const JwtKey&) = delete;

  // The token header's "alg": "ES256" or "EdDSA".
  const char* algorithm() const;
  // header.claims.signature; the header should name algorithm().
  std::string sign_token(std::string_view header_json, std::string_view claims_json) const;

 private:
  evp_pkey_st* key_ = nullptr;
  bool ed25519_ = false;
};

}  // namespace zv::crypto
