// Keccak-256 as Ethereum uses it: the original Keccak padding (0x01 ... 0x80),
// not the SHA-3 one, so its digests differ from SHA3-256. OpenSSL 3.0 offers
// only the SHA-3 variant, hence the permutation here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A byte sink over Keccak256 with the write(const char*, size_t) that stream
// serialisers call (msgpack::packer<Stream>, ...), so a document is hashed
// as it is written and never held whole. Small writes are gathered and
// absorbed several whole blocks at a time.
class Keccak256Writer {
 public:
  void write(const char* data, std::size_t len) {
    if (len <= sizeof buf_ - used_) {
      if (len != 0) std::memcpy(buf_ + used_, data, len);
      used_ += len;
      return;
    }
    spill(data, len);
  }
  void write(std::span<const std::uint8_t> bytes) {
    write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The digest of everything written; the writer starts afresh.
  Bytes32 finish();

 private:
  void spill(const char* data, std::size_t len);

  Keccak256 hash_;
  std::size_t used_ = 0;
  // A whole number of blocks, so the hasher is only ever fed whole blocks
  // before finish().
  std::uint8_t buf_[Keccak256::kRate * 8];
};

Bytes32 keccak256(const void* data, std::size_t len);
inline Bytes32 keccak256(std::span<const std::uint8_t> bytes) { return keccak256(bytes.data(), bytes.size()); }
inline Bytes32 keccak256(std::string_view text) { return keccak256(text.data(), text.size()); }

// The Keccak-f[1600] permutation (24 rounds) over 25 little-endian lanes,
// by the fastest implementation this processor runs.
void keccak_f1600(std::array<std::uint64_t, 25>& lanes);

// Each implementation on its own, so they can be checked against each
// other: the portable one, and the AVX-512VL one (false, lanes untouched,
// where the build or the processor lacks it).
void keccak_f1600_portable(std::array<std::uint64_t, 25>& lanes);
bool keccak_f1600_avx512(std::array<std::uint64_t, 25>& lanes);

}  // namespace zv::crypto
