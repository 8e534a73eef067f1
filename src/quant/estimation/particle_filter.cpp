/*
 * Estimates a hidden scalar that drifts by Gaussian steps from noisy readings of it, using a cloud
 * of weighted samples. The constructor and reset scatter the cloud around a starting value with
 * equal weights. After that, update moves the particles, weighs them by the new observation,
 * measures mean and variance, and resamples once the weight sits on too few of them. The other
 * queries read the current cloud under the same mutex, so they see the state between two updates,
 * after any resampling.
 */
#include "quant/estimation/particle_filter.hpp"

#include <algorithm>
#include <cmath>
#include "quant/common/estimation_fmt.hpp"
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

std::string repr(const PFState& s) {
  return estfmt::format("PFState(estimate={}, variance={}, ess={}, resampled={})", fmt_fixed(s.estimate, 6),
                     fmt_fixed(s.variance, 6), fmt_fixed(s.ess, 1), s.resampled ? "true" : "false");
}

namespace {
using quant::positive_finite;
}  // namespace

ParticleFilter::ParticleFilter(std::uint64_t n_particles, double initial_state, double process_noise,
                               double measurement_noise, std::uint64_t seed)
    : rng_(seed) {
  if (n_particles < kMinParticles) throw ArgError::value("n_particles must be >= 10");
  if (n_particles > kMaxParticles)
    throw ArgError::value(estfmt::format("n_particles must be <= {}, got {}", kMaxParticles, n_particles));
  if (!positive_finite(process_noise)) throw ArgError::value("process_noise must be > 0 and finite");
  if (!positive_finite(measurement_noise)) throw ArgError::value("measurement_noise must be > 0 and finite");
  if (!std::isfinite(initial_state)) throw ArgError::value("initial_state must be finite");
  n_ = static_cast<std::size_t>(n_particles);
  process_noise_ = process_noise;
  measurement_noise_ = measurement_noise;
  particles_.assign(n_, 0.0);
  weights_.assign(n_, 0.0);
  buffer_.assign(n_, 0.0);
  draw_cloud(initial_state);
}

// Takes no lock: the constructor calls it before the object is shared, and reset calls it with mu_
// already held.
void ParticleFilter::draw_cloud(double centre) {
  for (std::size_t i = 0; i < n_; ++i) particles_[i] = rng_.normal(1e-15) * process_noise_ + centre;
  std::fill(weights_.begin(), weights_.end(), 1.0 / static_cast<double>(n_));
}

PFState ParticleFilter::update(double obs) {
  if (!std::isfinite(obs)) throw ArgError::value("observation must be finite");
  std::lock_guard lk(mu_);
  const double nf = static_cast<double>(n_);
  for (std::size_t i = 0; i < n_; ++i) particles_[i] = rng_.normal(1e-15) * process_noise_ + particles_[i];
  const double v = measurement_noise_ * measurement_noise_;
  // With measurement_noise 0.5, v is 0.25 and k is 2. The cap keeps k finite when the square is
  // tiny or underflows to zero.
  const double k = v > 1e-15 ? 1.0 / (2.0 * v) : 1e15;
  std::vector<double> lw(n_);
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n_; ++i) {
    const double d = obs - particles_[i];
    // The Gaussian's constant factor is left out because it cancels when the weights are
    // normalised.
    lw[i] = -(d * d) * k;
    if (lw[i] > m) m = lw[i];
  }
  // m stays at minus infinity when every squared distance overflows; the weights then fall back to
  // equal ones instead of becoming NaN.
  bool uniform = !std::isfinite(m);
  if (!uniform) {
    double s = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      // Subtracting the largest log weight gives the best particle exp(0) = 1. Log weights of -800
      // and -801 would both underflow to 0 unshifted, but become 1 and about 0.368 here.
      weights_[i] = std::exp(lw[i] - m);
      s += weights_[i];
    }
    if (s > 0.0) {
      for (double& w : weights_) w /= s;
    } else {
      uniform = true;
    }
  }
  if (uniform) std::fill(weights_.begin(), weights_.end(), 1.0 / nf);

  double est = 0.0;
  for (std::size_t i = 0; i < n_; ++i) est += particles_[i] * weights_[i];
  double var = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    const double d = particles_[i] - est;
    var += weights_[i] * (d * d);
  }
  const double ess = ess_unlocked();
  const bool resample = ess < 0.5 * nf;
  if (resample) {
    // Systematic resampling: one random offset serves all n evenly spaced thresholds. With n = 10,
    // u0 = 0.03 and a first weight of 0.25, thresholds 0.03, 0.13 and 0.23 copy particle 0 and
    // 0.33 moves on.
    const double u0 = rng_.uniform() / nf;
    std::size_t j = 0;
    double c = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double t = static_cast<double>(i) / nf + u0;
      // Thresholds only grow, so j and c carry over between particles. The bound on j keeps the
      // index valid if rounding leaves the weights summing to just under t.
      while (j < n_ - 1 && c + weights_[j] < t) {
        c += weights_[j];
        ++j;
      }
      // Copies go through buffer_ because a source index j can lie below i, where writing in place
      // would already have overwritten it.
      buffer_[i] = particles_[j];
    }
    std::copy(buffer_.begin(), buffer_.end(), particles_.begin());
    std::fill(weights_.begin(), weights_.end(), 1.0 / nf);
  }
  return PFState{est, var, ess, resample};
}

double ParticleFilter::mean_unlocked() const {
  double est = 0.0;
  for (std::size_t i = 0; i < n_; ++i) est += particles_[i] * weights_[i];
  return est;
}

// Gives n for equal weights and 1 when a single particle holds all the weight. Needs mu_ held, as
// does mean_unlocked; the mutex is not recursive, so locked methods must use these helpers, not
// the public getters.
double ParticleFilter::ess_unlocked() const {
  double q = 0.0;
  for (double w : weights_) q += w * w;
  return q > 0.0 ? 1.0 / q : 0.0;
}

double ParticleFilter::state_estimate() const {
  std::lock_guard lk(mu_);
  return mean_unlocked();
}

double ParticleFilter::state_variance() const {
  std::lock_guard lk(mu_);
  const double mu = mean_unlocked();
  double var = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    const double d = particles_[i] - mu;
    var += weights_[i] * (d * d);
  }
  return var;
}

double ParticleFilter::effective_sample_size() const {
  std::lock_guard lk(mu_);
  return ess_unlocked();
}

std::vector<double> ParticleFilter::particles() const {
  std::lock_guard lk(mu_);
  return particles_;
}

std::vector<double> ParticleFilter::weights() const {
  std::lock_guard lk(mu_);
  return weights_;
}

void ParticleFilter::reset(double initial_state) {
  if (!std::isfinite(initial_state)) throw ArgError::value("initial_state must be finite");
  std::lock_guard lk(mu_);
  // The generator is not reseeded, so the new cloud continues the random stream.
  draw_cloud(initial_state);
}

std::vector<std::pair<double, double>> ParticleFilter::sorted_pairs() const {
  std::vector<std::pair<double, double>> p(n_);
  for (std::size_t i = 0; i < n_; ++i) p[i] = {particles_[i], weights_[i]};
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return p;
}

double ParticleFilter::state_median() const {
  std::lock_guard lk(mu_);
  const auto p = sorted_pairs();
  double s = 0.0;
  for (const auto& [x, w] : p) {
    s += w;
    if (s >= 0.5) return x;
  }
  return p.back().first;
}

// Cuts equal tails: level 0.9 gives a = 0.05, so the bounds are the first sorted particles whose
// cumulative weight reaches 0.05 and 0.95. The largest particle stands in if rounding keeps the
// sum short.
std::pair<double, double> ParticleFilter::credible_interval(double level) const {
  if (!(level > 0.0 && level < 1.0)) throw ArgError::value("level must be in (0, 1)");
  std::lock_guard lk(mu_);
  const auto p = sorted_pairs();
  const double a = (1.0 - level) * 0.5;
  double lo = p.front().first, hi = p.back().first;
  bool have_lo = false;
  double s = 0.0;
  for (const auto& [x, w] : p) {
    s += w;
    if (!have_lo && s >= a) {
      lo = x;
      have_lo = true;
    }
    if (s >= 1.0 - a) {
      hi = x;
      break;
    }
  }
  return {lo, hi};
}

std::string ParticleFilter::repr() const {
  std::lock_guard lk(mu_);
  return estfmt::format("ParticleFilter(n={}, estimate={}, ess={})", n_, fmt_fixed(mean_unlocked(), 6),
                     fmt_fixed(ess_unlocked(), 1));
}

}  // namespace zv
