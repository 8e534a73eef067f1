// Ethereum keys over secp256k1 (through libsecp256k1): the private key with
// its address, recoverable signatures of 32-byte digests, and recovery of
// the signer's address.
//
// Every function is pure and safe to call from any thread: the library's
// context is built once per process and then only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace zv::crypto {

// One secp256k1 private key with its public point and address. Built only
// by parse_signing_key(); immutable afterwards, so it may be shared by
// reference across threads. The secret is never copied: the key can be
// moved (the source is wiped and no longer signs) but not copied, and its
// secret is overwritten with zeros when it is destroyed.
class EthSigningKey {
 public:
  EthSigningKey(const EthSigningKey&) = delete;
  EthSigningKey& operator=(const EthSigningKey&) = delete;
  EthSigningKey(EthSigningKey&& other) noexcept;
  EthSigningKey& operator=(EthSigningKey&& other) noexcept;
  ~EthSigningKey();

  const Address& address() const { return address_; }
  // "0x" and 40 lower-case hexadecimal digits.
  std::string address_hex() const;
  // The mixed-case checksummed form (EIP-55).
  std::string checksum_address() const;
  // x || y of the public point, each 32 bytes big-endian, no format byte.
  const std::array<std::uint8_t, 64>& public_key() const { return public_key_; }

 private:
  friend EthSigningKey parse_signing_key(std::string_view text);
  friend Signature65 sign_digest_recoverable(const EthSigningKey& key, const Bytes32& digest);
  EthSigningKey() = default;
  void wipe() noexcept;

  std::array<std::uint8_t, 32> secret_{};
  std::array<std::uint8_t, 64> public_key_{};
  Address address_{};
};

// A private key from hexadecimal text: an optional "0x" (small x), then 64
// digits of either case. Failures are exchange errors, never echoing the key:
//   "invalid private key hex: Odd number of digits"
//   "invalid private key hex: Invalid character '{}' at position {}"
//   "invalid private key: signature error" (not 32 bytes, zero, or not below
//   the group order)
EthSigningKey parse_signing_key(std::string_view text);

// Signs the digest as given (it is not hashed again): deterministic nonce
// (RFC 6979, HMAC-SHA256) and low s, so one key and digest always give the
// same 65 bytes r || s || v with v = 27 + recovery id. A failure of the
// signing step is the exchange error "ECDSA sign failed: signature error".
Signature65 sign_digest_recoverable(const EthSigningKey& key, const Bytes32& digest);

// The address whose key made sig over digest; absent for a malformed
// signature (v outside 27..30 or 0..3, r or s out of range) or one that
// recovers no point.
std::optional<Address> recover_address(const Bytes32& digest, const Signature65& sig);

// The last 20 bytes of keccak256(x || y).
Address address_from_public_key(const std::array<std::uint8_t, 64>& xy);
// "0x" and 40 lower-case hexadecimal digits.
std::string address_hex(const Address& a);
// EIP-55: a hexadecimal letter is upper case where the matching nibble of
// keccak256 of the lower-case digits is 8 or more.
std::string checksum_address(const Address& a);

}  // namespace zv::crypto
