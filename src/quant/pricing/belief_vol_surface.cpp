/*
 * Splits the moves of a quoted probability, measured in logit space, into a diffusion variance and
 * a jump variance. Each update differences the new logit against the last one and blends the
 * squared move into decaying averages, while the readers report the state those averages have
 * reached. One mutex guards that state, and reset restores the starting variances but keeps the
 * decay and the minimum count.
 */
#include "quant/pricing/belief_vol_surface.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

BeliefVolSurface::BeliefVolSurface(double decay, std::uint64_t min_observations) {
  // A NaN decay would poison every variance from the first move on.
  if (std::isnan(decay)) throw ArgError::value("decay must be a number");
  s_.decay = std::clamp(decay, 0.5, 0.9999);
  s_.min_observations = min_observations;
}

double BeliefVolSurface::update(double price, double /*timestamp*/, double bid, double ask, double /*volume*/) {
  std::lock_guard<std::mutex> lock(mu_);
  State& s = s_;
  double x = clamped_logit(price);
  s.observation_count += 1;
  // The first price after construction or reset only sets the reference, so the result is the
  // starting volatility, sqrt(0.01) = 0.1.
  if (!s.last_logit) {
    s.last_logit = x;
    return std::sqrt(s.diffusion_var);
  }
  double dx = x - *s.last_logit;
  s.last_logit = x;
  double noise = 0.0;
  if (ask > bid && bid > 0) {
    double w = clamped_logit(ask) - clamped_logit(bid);
    // The variance of a uniform spread of width w: a logit width of 0.6 takes 0.03 off the squared
    // move.
    noise = w * w / 12.0;
  }
  double m = floor_at(dx * dx - noise, 0.0);
  const double d = s.decay;
  // The count includes the reference price, so a minimum of 3 leaves one move to the plain
  // average. The jump state stays untouched until then.
  if (s.observation_count < s.min_observations) {
    s.ewma_var = m * (1.0 - d) + s.ewma_var * d;
    s.diffusion_var = s.ewma_var;
    return std::sqrt(s.diffusion_var);
  }
  double vd = floor_at(s.diffusion_var, 1e-10);
  double vj = floor_at(s.jump_var, 1e-10);
  double q = std::clamp(s.jump_prob, 0.001, 0.999);
  double e = -0.5 * dx * dx;
  double fd = std::exp(e / vd) / std::sqrt(kTwoPi * vd) * (1.0 - q);
  double sum = vd + vj;
  double fj = std::exp(e / sum) / std::sqrt(kTwoPi * sum) * q;
  // Posterior chance that the move was a jump. When both densities underflow, the prior q stands
  // in, which avoids 0 / 0.
  double r = (fd + fj > 1e-30) ? fj / (fd + fj) : q;
  s.diffusion_var = floor_at(m * (1.0 - r) * (1.0 - d) + vd * d, 1e-10);
  s.jump_var = floor_at(m * r * (1.0 - d) + vj * d, 1e-10);
  double jp = r * (1.0 - d) + q * d;
  s.jump_prob = std::isnan(jp) ? 0.001 : std::clamp(jp, 0.001, 0.999);
  return std::sqrt(s.diffusion_var);
}

double BeliefVolSurface::surface_point(double time_to_resolution, double /*logit_moneyness*/) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The floor keeps the square root real for zero or negative times.
  double t = floor_at(time_to_resolution, 1e-6);
  double v = std::sqrt(t) * std::sqrt(s_.diffusion_var);
  return std::isfinite(v) ? v : 0.0;
}

double BeliefVolSurface::jump_probability() const {
  std::lock_guard<std::mutex> lock(mu_);
  return s_.jump_prob;
}

double BeliefVolSurface::current_vol() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::sqrt(s_.diffusion_var);
}

void BeliefVolSurface::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  s_.last_logit.reset();
  s_.ewma_var = 0.01;
  s_.diffusion_var = 0.01;
  s_.jump_var = 0.1;
  s_.jump_prob = 0.05;
  s_.observation_count = 0;
}

std::string BeliefVolSurface::repr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "BeliefVolSurface(vol=" + fmt_fixed(std::sqrt(s_.diffusion_var), 6) + ", jump_prob=" +
         fmt_fixed(s_.jump_prob, 4) + ", n=" + std::to_string(s_.observation_count) + ")";
}

}  // namespace zv::quant
