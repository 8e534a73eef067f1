/*
 * Maintains a probability distribution over the current run length, the number of observations
 * since the last change. Entry r of the state's probabilities and entry r of its
 * normal-inverse-gamma parameters describe the same run length, so both vectors must change size
 * together. For each new value, step scores it under every run length, splits the mass between
 * growth and change, and shifts the updated parameters up one index. Single updates do this under
 * the mutex, while batches work on a copy and use a change counter to tell whether that copy is
 * still current when they store it.
 */
#include "quant/estimation/bocpd.hpp"

#include <cmath>
#include "quant/common/estimation_fmt.hpp"
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

std::string repr(const BocpdResult& r) {
  return estfmt::format("BocpdResult(change_prob={}, run_length={}, is_changepoint={})", fmt_fixed(r.change_prob, 6),
                     r.most_likely_run_length, r.is_changepoint ? "true" : "false");
}

namespace bocpd {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLnPi = 1.1447298858494002;
constexpr double kHalfLn2Pi = 0.9189385332046727;
constexpr double kPi = 3.141592653589793;
// These coefficients go with the 7.5 offset in ln_gamma; changing either one alone breaks the
// approximation.
constexpr double kLanczos[9] = {0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
                                771.32342877765313,   -176.61502916214059,   12.507343278686905,
                                -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
}  // namespace

// Below 0.5 the reflection formula gamma(z) * gamma(1 - z) = pi / sin(pi * z) is used. The
// recursive argument 1 - z then exceeds 0.5, so the recursion goes one level deep.
double ln_gamma(double z) {
  if (z <= 0.0) return kInf;
  if (z < 0.5) {
    const double s = std::fabs(std::sin(kPi * z));
    if (s < 1e-300) return kInf;
    return kLnPi - std::log(s) - ln_gamma(1.0 - z);
  }
  const double w = z - 1.0;
  const double t = w + 7.5;
  double a = kLanczos[0];
  for (int i = 1; i < 9; ++i) a += kLanczos[i] / (w + static_cast<double>(i));
  return kHalfLn2Pi + (w + 0.5) * std::log(t) - t + std::log(a);
}

// Depends on alpha alone, which lets step cache it per run length. For alpha = 1, nu is 2 and the
// result is ln_gamma(1.5) - ln_gamma(1), about -0.121.
double lgamma_diff(double alpha) {
  const double nu = 2.0 * alpha;
  return ln_gamma((nu + 1.0) / 2.0) - ln_gamma(nu / 2.0);
}

// Log density of a Student-t with nu = 2 * alpha degrees of freedom, centre mu and squared scale
// s2; alpha = beta = kappa = 1 gives nu = 2 and s2 = 2. The caller must pass lg =
// lgamma_diff(p.alpha). Unusable parameters, including a NaN s2, yield the fixed value -50 instead
// of a non-finite one.
double predictive_log_density(const NigParams& p, double x, double lg) {
  const double nu = 2.0 * p.alpha;
  const double s2 = p.beta * (p.kappa + 1.0) / (p.alpha * p.kappa);
  if (s2 <= 0.0) return -50.0;
  if (nu <= 0.0 || !std::isfinite(s2)) return -50.0;
  const double d = x - p.mu;
  return lg - 0.5 * std::log(nu * kPi * s2) - ((nu + 1.0) / 2.0) * std::log(1.0 + d * d / (nu * s2));
}

double predictive_log_density(const NigParams& p, double x) { return predictive_log_density(p, x, lgamma_diff(p.alpha)); }

}  // namespace bocpd

using bocpd::NigParams;

namespace {

using quant::argmax_last;
using quant::positive_finite;

}  // namespace

BocpdDetector::BocpdDetector(double hazard_rate, double mu0, double kappa0, double alpha0, double beta0) {
  if (!positive_finite(hazard_rate)) throw ArgError::value("hazard_rate must be > 0 and finite");
  if (!positive_finite(kappa0)) throw ArgError::value("kappa0 must be > 0 and finite");
  if (!positive_finite(alpha0)) throw ArgError::value("alpha0 must be > 0 and finite");
  if (!positive_finite(beta0)) throw ArgError::value("beta0 must be > 0 and finite");
  if (!std::isfinite(mu0)) throw ArgError::value("mu0 must be finite");
  hazard_rate_ = hazard_rate;
  mu0_ = mu0;
  kappa0_ = kappa0;
  alpha0_ = alpha0;
  beta0_ = beta0;
  // One entry with all the mass at run length 0; every later step relies on the state being
  // non-empty.
  st_.probs = {1.0};
  st_.params = {prior()};
}

BocpdResult BocpdDetector::step(State& st, double x) const {
  const std::size_t r_len = st.probs.size();
  // The hazard_rate parameter acts as a mean run length: 100 gives a change probability of 0.01
  // per step. At exactly 1, 1 - h is zero and the floor keeps its logarithm finite.
  const double h = 1.0 / hazard_rate_;
  const double ln_grow = std::log(std::max(1.0 - h, 1e-300));
  const double ln_change = std::log(std::max(h, 1e-300));
  std::vector<double> g(r_len), c(r_len);
  double m = -std::numeric_limits<double>::infinity();
  while (st.lgamma_cache.size() < r_len) st.lgamma_cache.push_back(bocpd::lgamma_diff(st.params[st.lgamma_cache.size()].alpha));
  for (std::size_t r = 0; r < r_len; ++r) {
    const double base =
        std::log(std::max(st.probs[r], 1e-300)) + bocpd::predictive_log_density(st.params[r], x, st.lgamma_cache[r]);
    g[r] = base + ln_grow;
    c[r] = base + ln_change;
    // m becomes the largest log weight. Subtracting it before exp makes the largest term 1, so
    // very small likelihoods do not all underflow to zero.
    if (g[r] > m) m = g[r];
    if (c[r] > m) m = c[r];
  }
  std::vector<double> q(r_len + 1, 0.0);
  double q0 = 0.0;
  for (std::size_t r = 0; r < r_len; ++r) q0 += std::exp(c[r] - m);
  // Index 0 collects the change mass from all run lengths, while the growth mass of r moves to r +
  // 1.
  q[0] = q0;
  for (std::size_t r = 0; r < r_len; ++r) q[r + 1] = std::exp(g[r] - m);
  double s = 0.0;
  for (double v : q) s += v;
  if (s > 0.0) {
    for (double& v : q) v /= s;
  } else {
    // Also reached when s is NaN, since NaN fails the comparison. That happens if every log
    // density is minus infinity, for example after d * d overflows.
    std::fill(q.begin(), q.end(), 1.0 / static_cast<double>(r_len + 1));
  }
  std::vector<NigParams> np(r_len + 1);
  np[0] = prior();
  for (std::size_t r = 0; r < r_len; ++r) {
    const NigParams& p = st.params[r];
    const double d = x - p.mu;
    // With mu = 0, kappa = alpha = beta = 1 and x = 2, this gives mu = 1, kappa = 2, alpha = 1.5
    // and beta = 2. Alpha at index r is thus alpha0 + r / 2 at every step, which keeps the lgamma
    // cache valid by index.
    np[r + 1] = NigParams{(p.kappa * p.mu + x) / (p.kappa + 1.0), p.kappa + 1.0, p.alpha + 0.5,
                          p.beta + p.kappa * (d * d) / (2.0 * (p.kappa + 1.0))};
  }
  // Bounds the memory and time of each step. The cut mass moves to index 0, so the total is kept
  // apart from rounding.
  if (q.size() > kMaxRunLengths) {
    double tail = 0.0;
    for (std::size_t i = kMaxRunLengths; i < q.size(); ++i) tail += q[i];
    q[0] += tail;
    q.resize(kMaxRunLengths);
    np.resize(kMaxRunLengths);
    double kept = 0.0;
    for (double v : q) kept += v;
    if (kept > 0.0)
      for (double& v : q) v /= kept;
  }
  // Only the tail is trimmed, because an entry's position is its run length. One entry has to
  // remain, as probs[0] is read below.
  while (q.size() > 1 && q.back() < 1e-30) {
    q.pop_back();
    np.pop_back();
  }
  st.probs = std::move(q);
  st.params = std::move(np);
  ++st.n_obs;
  BocpdResult res{st.probs[0], argmax_last(st.probs), false};
  res.is_changepoint = res.change_prob > 0.5 || (res.change_prob > 0.3 && res.most_likely_run_length < 2);
  return res;
}

BocpdResult BocpdDetector::update(double observation) {
  // Rejected before the lock is taken, so a bad value leaves the state and the change counter
  // untouched.
  if (!std::isfinite(observation)) throw ArgError::value("observation must be finite");
  std::lock_guard lk(mu_);
  ++changes_;
  return step(st_, observation);
}

std::vector<BocpdResult> BocpdDetector::run_on(State& st, const std::vector<double>& xs,
                                               const std::function<void()>& between_steps) const {
  std::vector<BocpdResult> out;
  out.reserve(xs.size());
  for (double x : xs) {
    if (between_steps) between_steps();
    out.push_back(step(st, x));
  }
  return out;
}

std::vector<BocpdResult> BocpdDetector::run_batch(const std::vector<double>& xs,
                                                  const std::function<void()>& between_steps) {
  // The whole batch is checked first, so one bad value at the end rejects it before anything is
  // processed.
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (!std::isfinite(xs[i]))
      throw ArgError::value(estfmt::format("observation[{}] is not finite: {}", i, fmt_float(xs[i])));
  State st;
  std::uint64_t seen = 0;
  {
    // The state and its counter are copied under one lock so that they match. The long run then
    // goes without the mutex, and an exception from between_steps leaves st_ as it was.
    std::lock_guard lk(mu_);
    st = st_;
    seen = changes_;
  }
  std::vector<BocpdResult> out = run_on(st, xs, between_steps);
  std::lock_guard lk(mu_);
  if (changes_ != seen) {
    // Overtaken by another call: run again after it, holding the mutex and
    // without between_steps (which may need what the waiting callers hold).
    st = st_;
    out = run_on(st, xs, {});
  }
  st_ = std::move(st);
  ++changes_;
  return out;
}

std::vector<double> BocpdDetector::run_length_distribution() const {
  std::lock_guard lk(mu_);
  return st_.probs;
}

std::uint64_t BocpdDetector::most_likely_run_length() const {
  std::lock_guard lk(mu_);
  return argmax_last(st_.probs);
}

double BocpdDetector::change_probability() const {
  std::lock_guard lk(mu_);
  return st_.probs[0];
}

void BocpdDetector::reset() {
  std::lock_guard lk(mu_);
  st_.probs = {1.0};
  st_.params = {prior()};
  st_.n_obs = 0;
  // Bumping the counter makes a batch in progress notice the reset and rerun from the fresh state.
  // The lgamma cache can stay, as it depends only on alpha0 and the index.
  ++changes_;
}

std::uint64_t BocpdDetector::n_observations() const {
  std::lock_guard lk(mu_);
  return st_.n_obs;
}

double BocpdDetector::expected_run_length() const {
  std::lock_guard lk(mu_);
  double s = 0.0;
  // Probabilities 0.2, 0.3 and 0.5 give 0.3 + 2 * 0.5 = 1.3.
  for (std::size_t r = 0; r < st_.probs.size(); ++r) s += static_cast<double>(r) * st_.probs[r];
  return s;
}

std::string BocpdDetector::repr() const {
  // A single lock covers all the figures, so they describe the same state.
  std::lock_guard lk(mu_);
  return estfmt::format("BocpdDetector(hazard_rate={}, n_obs={}, run_lengths={}, change_prob={})",
                     fmt_fixed(hazard_rate_, 0), st_.n_obs, st_.probs.size(), fmt_fixed(st_.probs[0], 4));
}

}  // namespace zv
