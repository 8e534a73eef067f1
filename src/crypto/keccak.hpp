// Keccak-256 as Ethereum uses it: the original Keccak padding (0x01 ... 0x80),
// not the SHA-3 one, so its digests differ from SHA3-256. OpenSSL 3.0 offers
// only the SHA-3 variant, hence the permutation here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"

namespace zv::crypto {

// Incremental hasher: bytes fed in pieces hash as if concatenated. A value
// type with no heap state; finish() returns the digest and starts afresh.
class Keccak256 {
 public:
  static constexpr std::size_t kRate = 136;

  Keccak256() { reset(); }
  void reset();
  Keccak256& update(const void* data, std::size_t len);
  Keccak256& update(std::span<const std::uint8_t> bytes) { return update(bytes.data(), bytes.size()); }
  Keccak256& update(std::string_view text) { return update(text.data(), text.size()); }
  Bytes32 finish();

 private:
  std::array<std::uint64_t, 25> state_;
  std::size_t fill_ = 0;  // bytes absorbed into the current block
};

Bytes32 keccak256(const void* data, std::size_t len);
inline Bytes32 keccak256(std::span<const std::uint8_t> bytes) { return keccak256(bytes.data(), bytes.size()); }
inline Bytes32 keccak256(std::string_view text) { return keccak256(text.data(), text.size()); }

// The Keccak-f[1600] permutation (24 rounds) over 25 little-endian lanes.
void keccak_f1600(std::array<std::uint64_t, 25>& lanes);

}  // namespace zv::crypto
