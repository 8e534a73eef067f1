// Bootstrap particle filter for a scalar Gaussian random walk observed with
// Gaussian noise, driven by its own seeded xoshiro256++ stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/random.hpp"

namespace zv {

// Result of one update. The three numbers are measured before resampling, so when resampled is
// true, ess is the low value that triggered it.
struct PFState {
  double estimate;
  double variance;
  double ess;
  bool resampled;
};

std::string repr(const PFState& s);

class ParticleFilter {
 public:
  static constexpr std::uint64_t kMinParticles = 10;
  // Bounds memory: at this size the three vectors of doubles take about 2.4 MB.
  static constexpr std::uint64_t kMaxParticles = 100000;

  ParticleFilter(std::uint64_t n_particles, double initial_state, double process_noise, double measurement_noise,
                 std::uint64_t seed);

  PFState update(double observation);
  double state_estimate() const;
  double state_variance() const;
  double effective_sample_size() const;
  std::vector<double> particles() const;
  std::vector<double> weights() const;
  void reset(double initial_state);
  std::uint64_t n_particles() const { return n_; }
  double state_median() const;
  std::pair<double, double> credible_interval(double level) const;
  std::string repr() const;

 private:
  void draw_cloud(double centre);
  double mean_unlocked() const;
  double ess_unlocked() const;
  std::vector<std::pair<double, double>> sorted_pairs() const;

  // Guards the vectors and rng_, which update changes together. n_ and the noise levels are fixed
  // after construction, so n_particles reads without it.
  mutable std::mutex mu_;
  // buffer_ is scratch space for resampling and holds no state between calls.
  std::vector<double> particles_, weights_, buffer_;
  std::size_t n_;
  double process_noise_, measurement_noise_;
  Xoshiro256pp rng_;
};

}  // namespace zv
