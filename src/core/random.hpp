// The library's seeded random streams. Every seeded function and simulated
// venue draws from one of these, so a given seed reproduces its results on
// any platform:
//   Xoshiro256pp  xoshiro256++ whose state is the first four SplitMix64
//                 outputs from the seed
//   Lcg64         a 64-bit linear congruential generator (multiplier
//                 6364136223846793005), stepped before each read
// Uniforms are (x >> 11) * 2^-53, in [0, 1). Normals use the cosine form of
// Box-Muller; callers differ in how they guard ln(u1) against u1 near zero,
// so both the rejecting and the flooring form are offered.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace zv {

inline constexpr double kTwoPi = 6.283185307179586;

// (x >> 11) * 2^-53: the top 53 bits as a double in [0, 1).
inline double u64_to_unit(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

// Cosine-form Box-Muller over two uniforms; u1 must be above zero.
double box_muller_cos(double u1, double u2);

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next_u64();

 private:
  std::uint64_t state_;
};

class Xoshiro256pp {
 public:
  using State = std::array<std::uint64_t, 4>;

  explicit Xoshiro256pp(std::uint64_t seed);
  // Resumes a stream from a saved state. An all-zero state would only ever
  // yield zeros; it is replaced by the state of seed 0.
  static Xoshiro256pp from_state(const State& s);

  std::uint64_t next_u64();
  double uniform() { return u64_to_unit(next_u64()); }
  // One normal from a pair (u1, u2), drawing a fresh pair while u1 is at most
  // `min_u1` (a floor outside [0, 1) counts as 0); the sine partner is dropped.
  double normal(double min_u1 = 1e-15);
  // Both members (r cos a, r sin a) of one accepted pair.
  std::pair<double, double> normal_pair(double min_u1 = 1e-15);

  const State& state() const { return s_; }

 private:
  Xoshiro256pp() = default;
  State s_{};
};

class Lcg64 {
 public:
  static constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
  static constexpr std::uint64_t kIncrement = 1442695040888963407ULL;

  explicit Lcg64(std::uint64_t state, std::uint64_t increment = kIncrement) : state_(state), inc_(increment) {}

  // Steps, then returns the new state.
  std::uint64_t next_u64() {
    state_ = state_ * kMultiplier + inc_;
    return state_;
  }
  double uniform() { return u64_to_unit(next_u64()); }
  // The whole new state modulo m; m == 0 gives 0.
  std::uint64_t below(std::uint64_t m) {
    const std::uint64_t s = next_u64();
    return m == 0 ? 0 : s % m;
  }
  // sqrt(-2 ln(max(u1, 1e-15))) cos(2 pi u2) over two consecutive uniforms.
  double normal();

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
  std::uint64_t inc_;
};

}  // namespace zv
