#include "crypto/keccak.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#include <immintrin.h>
#endif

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

// The rho rotation of each lane (index x + 5y), from its definition: lane
// (1, 0) first, then each next lane (y, 2x + 3y), turned by the triangular
// numbers.
constexpr std::array<int, 25> kRho = [] {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[static_cast<std::size_t>(x + 5 * y)] = ((t + 1) * (t + 2) / 2) % 64;
    const int next_y = (2 * x + 3 * y) % 5;
    x = y;
    y = next_y;
  }
  return r;
}();

// pi moves lane (x, y) to (y, 2x + 3y); this is the lane that lands on
// (X, Y), as an index x + 5y.
constexpr int pi_source(int X, int Y) { return (3 * (((Y - 3 * X) % 5 + 5) % 5)) % 5 + 5 * X; }

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One round is written output row by output row: the five lanes that pi
// brings into a row get theta and rho, then chi makes the row. A row's
// inputs die as its outputs are born, which keeps few values alive, and
// two state copies alternate so no lane is written before it is read.

template <int I>
inline std::uint64_t rho(std::uint64_t v) {
  if constexpr (kRho[I] == 0) return v;
  else return std::rotl(v, kRho[I]);
}

template <int Y>
[[gnu::always_inline]] inline void row_round(const std::uint64_t* a, const std::uint64_t* d, std::uint64_t* e) {
  constexpr int s0 = pi_source(0, Y), s1 = pi_source(1, Y), s2 = pi_source(2, Y), s3 = pi_source(3, Y),
                s4 = pi_source(4, Y);
  const std::uint64_t b0 = rho<s0>(a[s0] ^ d[s0 % 5]);
  const std::uint64_t b1 = rho<s1>(a[s1] ^ d[s1 % 5]);
  const std::uint64_t b2 = rho<s2>(a[s2] ^ d[s2 % 5]);
  const std::uint64_t b3 = rho<s3>(a[s3] ^ d[s3 % 5]);
  const std::uint64_t b4 = rho<s4>(a[s4] ^ d[s4 % 5]);
  e[5 * Y + 0] = b0 ^ (~b1 & b2);
  e[5 * Y + 1] = b1 ^ (~b2 & b3);
  e[5 * Y + 2] = b2 ^ (~b3 & b4);
  e[5 * Y + 3] = b3 ^ (~b4 & b0);
  e[5 * Y + 4] = b4 ^ (~b0 & b1);
}

[[gnu::always_inline]] inline void keccak_round(const std::uint64_t* a, std::uint64_t* e, std::uint64_t rc) {
  std::uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
  row_round<0>(a, d, e);
  row_round<1>(a, d, e);
  row_round<2>(a, d, e);
  row_round<3>(a, d, e);
  row_round<4>(a, d, e);
  e[0] ^= rc;
}

// On x86-64 a second copy for processors with BMI (andn, rorx) is picked at
// load time: chi's and-not and the rotations then take one instruction each.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define ZV_KECCAK_X86 1
#define ZV_KECCAK_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define ZV_KECCAK_X86 0
#define ZV_KECCAK_CLONES
#endif

ZV_KECCAK_CLONES void permute_portable(std::array<std::uint64_t, 25>& lanes) {
  // Local copies let the compiler keep lanes in registers.
  std::uint64_t a[25], e[25];
  for (int i = 0; i < 25; ++i) a[i] = lanes[static_cast<std::size_t>(i)];
  for (std::size_t r = 0; r < kRoundConstants.size(); r += 2) {
    keccak_round(a, e, kRoundConstants[r]);
    keccak_round(e, a, kRoundConstants[r + 1]);
  }
  for (int i = 0; i < 25; ++i) lanes[static_cast<std::size_t>(i)] = a[i];
}

#if ZV_KECCAK_X86
// With AVX-512VL each lane sits in its own vector register (32 of them hold
// the state), and vpternlogq does theta's three-way xor and chi's
// and-not-xor in one instruction each: about a third fewer operations than
// the general-purpose registers need, and no spilling of lanes to memory.
#define ZV_AVX512 __attribute__((target("avx512f,avx512vl")))
#define ZV_AVX512_INLINE __attribute__((target("avx512f,avx512vl"), always_inline)) inline

template <int I>
ZV_AVX512_INLINE __m128i rho_v(__m128i v) {
  if constexpr (kRho[I] == 0) return v;
  else return _mm_rol_epi64(v, kRho[I]);
}

// theta for lane I: a ^ c[x - 1] ^ rotl(c[x + 1], 1), then rho.
template <int I>
ZV_AVX512_INLINE __m128i theta_rho_v(const __m128i* a, const __m128i* c, const __m128i* c1) {
  return rho_v<I>(_mm_ternarylogic_epi64(a[I], c[(I % 5 + 4) % 5], c1[(I % 5 + 1) % 5], 0x96));
}

template <int Y>
ZV_AVX512_INLINE void row_round_v(const __m128i* a, const __m128i* c, const __m128i* c1,
                                                          __m128i* e) {
  const __m128i b0 = theta_rho_v<pi_source(0, Y)>(a, c, c1);
  const __m128i b1 = theta_rho_v<pi_source(1, Y)>(a, c, c1);
  const __m128i b2 = theta_rho_v<pi_source(2, Y)>(a, c, c1);
  const __m128i b3 = theta_rho_v<pi_source(3, Y)>(a, c, c1);
  const __m128i b4 = theta_rho_v<pi_source(4, Y)>(a, c, c1);
  // 0xD2: first ^ (~second & third)
  e[5 * Y + 0] = _mm_ternarylogic_epi64(b0, b1, b2, 0xD2);
  e[5 * Y + 1] = _mm_ternarylogic_epi64(b1, b2, b3, 0xD2);
  e[5 * Y + 2] = _mm_ternarylogic_epi64(b2, b3, b4, 0xD2);
  e[5 * Y + 3] = _mm_ternarylogic_epi64(b3, b4, b0, 0xD2);
  e[5 * Y + 4] = _mm_ternarylogic_epi64(b4, b0, b1, 0xD2);
}

ZV_AVX512_INLINE void round_v(const __m128i* a, __m128i* e, std::uint64_t rc) {
  __m128i c[5], c1[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x)
    c[x] = _mm_ternarylogic_epi64(_mm_ternarylogic_epi64(a[x], a[x + 5], a[x + 10], 0x96), a[x + 15], a[x + 20], 0x96);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c1[x] = _mm_rol_epi64(c[x], 1);
  row_round_v<0>(a, c, c1, e);
  row_round_v<1>(a, c, c1, e);
  row_round_v<2>(a, c, c1, e);
  row_round_v<3>(a, c, c1, e);
  row_round_v<4>(a, c, c1, e);
  e[0] = _mm_xor_si128(e[0], _mm_cvtsi64_si128(static_cast<long long>(rc)));
}

ZV_AVX512 void permute_avx512(std::array<std::uint64_t, 25>& lanes) {
  __m128i a[25], e[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm_cvtsi64_si128(static_cast<long long>(lanes[static_cast<std::size_t>(i)]));
  for (std::size_t r = 0; r < kRoundConstants.size(); r += 2) {
    round_v(a, e, kRoundConstants[r]);
    round_v(e, a, kRoundConstants[r + 1]);
  }
  for (int i = 0; i < 25; ++i) lanes[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(_mm_cvtsi128_si64(a[i]));
}

bool has_avx512vl() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}
#endif

using Permutation = void (*)(std::array<std::uint64_t, 25>&);

Permutation best_permutation() {
#if ZV_KECCAK_X86
  if (has_avx512vl()) return permute_avx512;
#endif
  return permute_portable;
}

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& lanes) {
  // Picked once, on first use (a function-local static, so a caller from
  // another file's static initialisation still finds it set).
  static const Permutation permute = best_permutation();
  permute(lanes);
}

void keccak_f1600_portable(std::array<std::uint64_t, 25>& lanes) { permute_portable(lanes); }

bool keccak_f1600_avx512(std::array<std::uint64_t, 25>& lanes) {
#if ZV_KECCAK_X86
  if (!has_avx512vl()) return false;
  permute_avx512(lanes);
  return true;
#else
  static_cast<void>(lanes);
  return false;
#endif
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
