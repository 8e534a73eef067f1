#include "crypto/keccak.hpp"

#include <bit>
#include <cstring>
#include <utility>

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
// With AVX-512VL the state lives in fifteen vector registers, two lanes of
// one column each: register 3x + k holds lanes (x, 2k) and (x, 2k + 1), and
// register 3x + 2 holds lane (x, 4) with a zero beside it. theta's
// three-way xor and chi's and-not-xor are one vpternlogq each for two lanes
// at a time, rho is one variable rotation per register, and pi, which
// gathers lanes of one old row into new columns, is one unpack of two
// registers per new register. The state never leaves the registers.
#define ZV_AVX512 __attribute__((target("avx512f,avx512vl")))
#define ZV_AVX512_INLINE __attribute__((target("avx512f,avx512vl"), always_inline)) inline

struct alignas(16) PairCounts {
  std::int64_t count[15][2];
};

// rho's rotation of each register's two lanes.
constexpr PairCounts kPairRho = [] {
  PairCounts c{};
  for (int x = 0; x < 5; ++x)
    for (int k = 0; k < 3; ++k) {
      c.count[3 * x + k][0] = kRho[static_cast<std::size_t>(x + 10 * k)];
      c.count[3 * x + k][1] = k < 2 ? kRho[static_cast<std::size_t>(x + 10 * k + 5)] : 0;
    }
  return c;
}();

// The register of new column X holding rows 2K and 2K + 1 (or row 4): both
// lanes come from old row X, so from the same half of two old registers.
template <int X, int K>
ZV_AVX512_INLINE __m128i pi_gather(const __m128i* t) {
  constexpr int first = pi_source(X, 2 * K) % 5;  // the old lane's column
  constexpr int half = X / 2;                      // old row X sits in register 3x + X/2 ...
  if constexpr (K < 2) {
    constexpr int second = pi_source(X, 2 * K + 1) % 5;
    if constexpr (X % 2 == 0)  // ... low lane for an even row
      return _mm_unpacklo_epi64(t[3 * first + half], t[3 * second + half]);
    else
      return _mm_unpackhi_epi64(t[3 * first + half], t[3 * second + half]);
  } else {
    if constexpr (X % 2 == 0)
      return _mm_move_epi64(t[3 * first + half]);
    else
      return _mm_unpackhi_epi64(t[3 * first + half], _mm_setzero_si128());
  }
}

template <std::size_t... I>
ZV_AVX512_INLINE void pi_all(const __m128i* t, __m128i* out, std::index_sequence<I...>) {
  ((out[I] = pi_gather<static_cast<int>(I) / 3, static_cast<int>(I) % 3>(t)), ...);
}

ZV_AVX512_INLINE void round_pairs(const __m128i* a, __m128i* e, std::uint64_t rc) {
  // theta: each column's parity, in both lanes of its register.
  __m128i c[5], c_rotl[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    const __m128i halves = _mm_ternarylogic_epi64(a[3 * x], a[3 * x + 1], a[3 * x + 2], 0x96);
    c[x] = _mm_xor_si128(halves, _mm_shuffle_epi32(halves, 0x4E));
  }
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c_rotl[x] = _mm_rol_epi64(c[x], 1);
  // theta's xor, then rho; the row-4 registers keep their zero lane.
  __m128i t[15];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    const __m128i left = c[(x + 4) % 5], right = c_rotl[(x + 1) % 5];
    const auto* rho = reinterpret_cast<const __m128i*>(kPairRho.count[3 * x]);
    t[3 * x] = _mm_rolv_epi64(_mm_ternarylogic_epi64(a[3 * x], left, right, 0x96), _mm_load_si128(rho));
    t[3 * x + 1] = _mm_rolv_epi64(_mm_ternarylogic_epi64(a[3 * x + 1], left, right, 0x96), _mm_load_si128(rho + 1));
    t[3 * x + 2] =
        _mm_rolv_epi64(_mm_mask_ternarylogic_epi64(a[3 * x + 2], 0x1, left, right, 0x96), _mm_load_si128(rho + 2));
  }
  __m128i b[15];
  pi_all(t, b, std::make_index_sequence<15>{});
  // chi along each row: the same rows of columns x + 1 and x + 2.
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i) {
    const int x = i / 3, k = i % 3;
    // 0xD2: first ^ (~second & third)
    e[i] = _mm_ternarylogic_epi64(b[i], b[3 * ((x + 1) % 5) + k], b[3 * ((x + 2) % 5) + k], 0xD2);
  }
  e[0] = _mm_xor_si128(e[0], _mm_cvtsi64_si128(static_cast<long long>(rc)));
}

ZV_AVX512 void permute_avx512(std::array<std::uint64_t, 25>& lanes) {
  auto lane = [&](int x, int y) { return static_cast<long long>(lanes[static_cast<std::size_t>(x + 5 * y)]); };
  __m128i a[15], e[15];
  for (int x = 0; x < 5; ++x) {
    a[3 * x] = _mm_set_epi64x(lane(x, 1), lane(x, 0));
    a[3 * x + 1] = _mm_set_epi64x(lane(x, 3), lane(x, 2));
    a[3 * x + 2] = _mm_cvtsi64_si128(lane(x, 4));
  }
  for (std::size_t r = 0; r < kRoundConstants.size(); r += 2) {
    round_pairs(a, e, kRoundConstants[r]);
    round_pairs(e, a, kRoundConstants[r + 1]);
  }
  for (int x = 0; x < 5; ++x) {
    auto put = [&](int y, long long v) { lanes[static_cast<std::size_t>(x + 5 * y)] = static_cast<std::uint64_t>(v); };
    put(0, _mm_cvtsi128_si64(a[3 * x]));
    put(1, _mm_extract_epi64(a[3 * x], 1));
    put(2, _mm_cvtsi128_si64(a[3 * x + 1]));
    put(3, _mm_extract_epi64(a[3 * x + 1], 1));
    put(4, _mm_cvtsi128_si64(a[3 * x + 2]));
  }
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
