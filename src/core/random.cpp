#include "core/random.hpp"

#include <algorithm>
#include <cmath>

namespace zv {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

double box_muller_cos(double u1, double u2) { return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2); }

std::uint64_t SplitMix64::next_u64() {
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Xoshiro256pp::Xoshiro256pp(std::uint64_t seed) {
  SplitMix64 sm(seed);
  for (auto& w : s_) w = sm.next_u64();
}

Xoshiro256pp Xoshiro256pp::from_state(const State& s) {
  if (s == State{}) return Xoshiro256pp(0);
  Xoshiro256pp g;
  g.s_ = s;
  return g;
}

std::uint64_t Xoshiro256pp::next_u64() {
  const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

namespace {

// A floor outside [0, 1) (or NaN) would reject every pair and never return.
double sane_floor(double min_u1) { return (min_u1 >= 0.0 && min_u1 < 1.0) ? min_u1 : 0.0; }

}  // namespace

double Xoshiro256pp::normal(double min_u1) {
  min_u1 = sane_floor(min_u1);
  for (;;) {
    const double u1 = uniform();
    const double u2 = uniform();
    if (u1 > min_u1) return box_muller_cos(u1, u2);
  }
}

std::pair<double, double> Xoshiro256pp::normal_pair(double min_u1) {
  min_u1 = sane_floor(min_u1);
  for (;;) {
    const double u1 = uniform();
    const double u2 = uniform();
    if (u1 > min_u1) {
      const double r = std::sqrt(-2.0 * std::log(u1));
      const double a = kTwoPi * u2;
      return {r * std::cos(a), r * std::sin(a)};
    }
  }
}

double Lcg64::normal() {
  const double u1 = uniform();
  const double u2 = uniform();
  return box_muller_cos(std::max(u1, 1e-15), u2);
}

}  // namespace zv
