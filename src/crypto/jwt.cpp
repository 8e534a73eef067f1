#include "crypto/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "crypto/pem.hpp"

namespace zv::crypto {

namespace {

struct PkeyGuard {
  EVP_PKEY* key = nullptr;
  ~PkeyGuard() { EVP_PKEY_free(key); }
};

// Literal "\n" pairs stand for line breaks only in a text that has none.
std::string unescape_newlines(std::string_view pem) {
  std::string out;
  out.reserve(pem.size());
  if (pem.find('\n') != std::string_view::npos || pem.find("\\n") == std::string_view::npos) {
    out.append(pem);
    return out;
  }
  for (std::size_t i = 0; i < pem.size(); ++i) {
    if (pem[i] == '\\' && i + 1 < pem.size() && pem[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else if (pem[i] == '\\' && i + 1 < pem.size() && pem[i + 1] == 'r') {
      ++i;  // "\r\n" escaped pairs
    } else {
      out.push_back(pem[i]);
    }
  }
  return out;
}

// The first PEM block's private key, of any type.
EVP_PKEY* read_pem_key(std::string_view pem_text) {
  std::string text = unescape_newlines(pem_text);
  PemBlock block;
  try {
    block = read_pem_block(text);
  } catch (...) {
    wipe_string(text);
    throw;
  }
  wipe_string(text);
  EVP_PKEY* key = nullptr;
  const unsigned char* p = block.der.data();
  const long n = static_cast<long>(block.der.size());
  if (block.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (!info) throw SdkError::validation("not a PKCS#8 private key: " + openssl_reason("bad DER"));
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) throw SdkError::validation("unreadable PKCS#8 private key: " + openssl_reason("bad key"));
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
    if (!key) throw SdkError::validation("not a SEC1 EC private key: " + openssl_reason("bad DER"));
  } else {
    throw SdkError::validation("PEM label is not PRIVATE KEY or EC PRIVATE KEY");
  }
  return key;
}

// Only P-256 among EC keys: ES256 names that curve.
void check_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) throw SdkError::validation("the key is not an EC key");
  char group[64] = {0};
  std::size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen) != 1 ||
      (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0))
    throw SdkError::validation("the EC key is not on the P-256 curve");
}

EVP_PKEY* read_p256(std::string_view pem_text) {
  PkeyGuard guard{read_pem_key(pem_text)};
  check_p256(guard.key);
  EVP_PKEY* key = guard.key;
  guard.key = nullptr;
  return key;
}

std::array<std::uint8_t, 64> es256_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) throw SdkError::internal("ES256: out of memory");
  unsigned char der[80];
  std::size_t der_len = sizeof der;
  const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(md, der, &der_len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw SdkError::validation("ES256 signing failed: " + openssl_reason("key cannot sign"));
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) throw SdkError::internal("ES256: unreadable signature");
  std::array<std::uint8_t, 64> out{};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  const bool fits = BN_bn2binpad(r, out.data(), 32) == 32 && BN_bn2binpad(s, out.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!fits) throw SdkError::internal("ES256: signature out of range");
  return out;
}

// Ed25519 signs the message itself (no digest is named).
std::array<std::uint8_t, 64> eddsa_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) throw SdkError::internal("EdDSA: out of memory");
  std::array<std::uint8_t, 64> out{};
  std::size_t len = out.size();
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(md, out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1 &&
                  len == out.size();
  EVP_MD_CTX_free(md);
  if (!ok) throw SdkError::validation("EdDSA signing failed: " + openssl_reason("key cannot sign"));
  return out;
}

// Leading blanks do not hide a PEM text.
bool looks_like_pem(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text.substr(first).starts_with("-----BEGIN");
}

EVP_PKEY* read_ed25519_base64(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') packed.push_back(c);
  if (packed.empty()) throw SdkError::validation("the key is empty");
  std::optional<SecretBytes> raw = decode_base64_secret(packed);
  wipe_string(packed);
  if (!raw) throw SdkError::validation("the key is neither PEM nor base64");
  if (raw->size() != 32 && raw->size() != 64)
    throw SdkError::validation("an Ed25519 key in base64 decodes to 32 or 64 bytes, not " +
                               std::to_string(raw->size()));
  // The first 32 bytes are the seed; the public half that may follow is
  // derived from it anyway.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data(), 32);
  if (!key) throw SdkError::validation("unreadable Ed25519 key: " + openssl_reason("bad key"));
  return key;
}

}  // namespace

std::array<std::uint8_t, 64> es256_sign_pem(std::string_view pem, std::string_view message) {
  PkeyGuard key{read_p256(pem)};
  return es256_sign(key.key, message);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string s = base64_encode(bytes, Base64Alphabet::UrlSafe);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string base64url(std::string_view text) {
  return base64url(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string jwt_es256(std::string_view header_json, std::string_view claims_json, std::string_view pem) {
  std::string input = base64url(header_json);
  input.push_back('.');
  input += base64url(claims_json);
  const auto sig = es256_sign_pem(pem, input);
  input.push_back('.');
  input += base64url(std::span<const std::uint8_t>(sig));
  return input;
}

JwtKey::JwtKey(std::string_view text) {
  if (!looks_like_pem(text)) {
    key_ = read_ed25519_base64(text);
    ed25519_ = true;
    return;
  }
  PkeyGuard guard{read_pem_key(text)};
  if (EVP_PKEY_get_base_id(guard.key) == EVP_PKEY_ED25519) {
    ed25519_ = true;
  } else {
    check_p256(guard.key);
  }
  key_ = guard.key;
  guard.key = nullptr;
}

JwtKey::~JwtKey() { EVP_PKEY_free(key_); }

const char* JwtKey::algorithm() const { return ed25519_ ? "EdDSA" : "ES256"; }

std::string JwtKey::sign_token(std::string_view header_json, std::string_view claims_json) const {
  std::string input = base64url(header_json);
  input.push_back('.');
  input += base64url(claims_json);
  const auto sig = ed25519_ ? eddsa_sign(key_, input) : es256_sign(key_, input);
  input.push_back('.');
  input += base64url(std::span<const std::uint8_t>(sig));
  return input;
}

}  // namespace zv::crypto
