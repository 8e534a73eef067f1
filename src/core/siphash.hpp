// SipHash-1-3, the keyed hash behind enumeration hashes, order fingerprints and
// generated ids. Keys are zero everywhere in this system, which keeps every
// value stable across processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zv {

std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Streaming form: bytes fed in pieces hash as if concatenated.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(const void* data, std::size_t len);
  void write_u64(std::uint64_t v);  // 8 bytes, little-endian
  void write_f64(double v);         // its IEEE-754 bits, little-endian
  void write_u8(std::uint8_t v);
  void write_str(std::string_view s);  // the bytes, then a 0xff terminator
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
  void compress(std::uint64_t m);
};

}  // namespace zv
