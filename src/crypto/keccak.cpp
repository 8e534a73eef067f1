#include "crypto/keccak.hpp"

#include <bit>
#include <cstring>

namespace zv::crypto {

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, walking
// the single 24-lane cycle of pi that starts at lane 1.
constexpr std::array<int, 24> kRho = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                      27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPi = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                     15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// On x86-64 a second copy for processors with BMI (andn, rorx) is picked at
// load time: chi's and-not and the rotations then take one instruction each.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define ZV_KECCAK_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define ZV_KECCAK_CLONES
#endif

ZV_KECCAK_CLONES void keccak_f1600(std::array<std::uint64_t, 25>& lanes) {
  // Work on a local copy so the compiler can keep lanes in registers; the
  // fixed-count loops are unrolled fully.
  std::uint64_t a[25];
  for (int i = 0; i < 25; ++i) a[i] = lanes[i];
  for (std::uint64_t rc : kRoundConstants) {
    // theta
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[x == 0 ? 4 : x - 1] ^ std::rotl(c[x == 4 ? 0 : x + 1], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    std::uint64_t carry = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const std::uint64_t t = a[j];
      a[j] = std::rotl(carry, kRho[i]);
      carry = t;
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      const std::uint64_t r0 = a[y], r1 = a[y + 1], r2 = a[y + 2], r3 = a[y + 3], r4 = a[y + 4];
      a[y] = r0 ^ (~r1 & r2);
      a[y + 1] = r1 ^ (~r2 & r3);
      a[y + 2] = r2 ^ (~r3 & r4);
      a[y + 3] = r3 ^ (~r4 & r0);
      a[y + 4] = r4 ^ (~r0 & r1);
    }
    // iota
    a[0] ^= rc;
  }
  for (int i = 0; i < 25; ++i) lanes[i] = a[i];
}

void Keccak256::reset() {
  state_.fill(0);
  fill_ = 0;
}

Keccak256& Keccak256::update(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Top up a partly filled block byte by byte.
  while (len > 0 && fill_ != 0) {
    state_[fill_ / 8] ^= static_cast<std::uint64_t>(*p) << (8 * (fill_ % 8));
    ++p;
    --len;
    if (++fill_ == kRate) {
      keccak_f1600(state_);
      fill_ = 0;
    }
  }
  // Whole blocks lane by lane.
  while (len >= kRate) {
    for (std::size_t i = 0; i < kRate / 8; ++i) state_[i] ^= load_le64(p + 8 * i);
    keccak_f1600(state_);
    p += kRate;
    len -= kRate;
  }
  for (; len > 0; --len, ++p, ++fill_) state_[fill_ / 8] ^= static_cast<std::uint64_t>(*p) << (8 * (fill_ % 8));
  return *this;
}

Bytes32 Keccak256::finish() {
  // Keccak padding: 0x01 after the message, 0x80 into the block's last byte
  // (both land in one byte, 0x81, when a single byte is free).
  state_[fill_ / 8] ^= std::uint64_t{0x01} << (8 * (fill_ % 8));
  state_[(kRate - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((kRate - 1) % 8));
  keccak_f1600(state_);
  Bytes32 out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
  reset();
  return out;
}

void Keccak256Writer::spill(const char* data, std::size_t len) {
  const std::size_t top = sizeof buf_ - used_;
  std::memcpy(buf_ + used_, data, top);
  hash_.update(buf_, sizeof buf_);
  data += top;
  len -= top;
  // Long writes skip the buffer, whole blocks at a time.
  const std::size_t whole = len - len % Keccak256::kRate;
  hash_.update(data, whole);
  used_ = len - whole;
  if (used_ != 0) std::memcpy(buf_, data + whole, used_);
}

Bytes32 Keccak256Writer::finish() {
  hash_.update(buf_, used_);
  used_ = 0;
  return hash_.finish();
}

Bytes32 keccak256(const void* data, std::size_t len) { return Keccak256().update(data, len).finish(); }

}  // namespace zv::crypto
