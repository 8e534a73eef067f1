// Ed25519 signatures (RFC 8032, through OpenSSL EVP) for venues that sign
// requests with a key pair instead of a shared secret.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/hmac.hpp"

namespace zv::crypto {

// A signing key built from its 32-byte seed; the seed is kept wiped-on-drop.
class Ed25519Key {
 public:
  // SdkError validation when the seed is not 32 bytes.
  explicit Ed25519Key(std::span<const std::uint8_t> seed);

  std::array<std::uint8_t, 64> sign(std::string_view message) const;
  std::array<std::uint8_t, 32> public_key() const;

 private:
  SecretBytes seed_;
};

}  // namespace zv::crypto
