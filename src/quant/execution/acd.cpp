/*
 * Models the waiting time between events, where each expected duration is built from the previous
 * duration and the previous expectation. AcdModel runs that recursion live, one event time per
 * update, and its queries read the latest result under a mutex. acd_log_likelihood runs it over a
 * stored series to score a parameter set, and fit_acd tries a fixed grid of sets with that score.
 * The model it returns carries only the chosen parameters and has seen no events.
 */
#include "quant/execution/acd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {
// Long-run mean duration, the fixed point of the recursion: omega 0.1, alpha 0.1 and beta 0.8 give
// 0.1 / 0.1 = 1. The floor keeps the division finite when alpha + beta is just under 1.
double uncond(double omega, double alpha, double beta) { return omega / std::max((1.0 - alpha) - beta, 1e-10); }
}  // namespace

AcdModel::AcdModel(double omega, double alpha, double beta) : omega_(omega), alpha_(alpha), beta_(beta) {
  // Negated comparisons: a NaN parameter is refused rather than filtered
  // through every later expectation.
  if (!(omega > 0) || !(alpha >= 0) || !(beta >= 0))
    throw ArgError::value("omega must be positive, alpha and beta must be non-negative");
  if (!(alpha + beta < 1)) throw ArgError::value("alpha + beta must be < 1 for stationarity");
  // Infinity passes the omega > 0 test above; alpha and beta cannot be infinite here, since their
  // sum is below 1.
  if (!std::isfinite(omega)) throw ArgError::value("omega must be positive, alpha and beta must be non-negative");
  psi_ = uncond(omega, alpha, beta);
}

AcdState AcdModel::update(double event_time) {
  if (!std::isfinite(event_time)) throw ArgError::value("event_time must be finite");
  std::lock_guard<std::mutex> lock(mu_);
  // A negative value marks that no event has been seen. The first event only starts the clock, as
  // there is no duration to judge yet.
  if (last_event_time_ < 0) {
    last_event_time_ = event_time;
    events_ = 1;
    return {psi_, 0.0, 1.0, false};
  }
  double prev = last_event_time_;
  last_event_time_ = event_time;
  events_ += 1;
  // Uses the stored duration before it is replaced below, so the new duration is compared with a
  // forecast that has not seen it. With the parameters 0.1, 0.1, 0.8, a last duration of 2 and
  // psi_ 0.9, psi is 0.1 + 0.2 + 0.72 = 1.02; an actual 0.5 then gives a ratio of about 0.49,
  // which is unusual.
  double psi = (omega_ + alpha_ * last_duration_) + beta_ * psi_;
  if (!(std::isfinite(psi) && psi > 0)) psi = omega_;
  double actual = std::max(event_time - prev, 0.0);
  double ratio = psi > 1e-15 ? actual / psi : 1.0;
  psi_ = psi;
  last_duration_ = actual;
  bool unusual = ratio > 2.0 || ratio < 0.5;
  return {psi, actual, std::isfinite(ratio) ? ratio : 1.0, unusual};
}

double AcdModel::expected_duration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return psi_;
}

double AcdModel::surprise() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (psi_ > 1e-15) {
    double q = last_duration_ / psi_;
    if (std::isfinite(q)) return q;
  }
  return 1.0;
}

// An exponential wait has a constant hazard of 1 / mean, so elapsed only matters for its sign:
// negative or NaN gives 0, and an expectation of 4 gives 0.25 at any other time.
double AcdModel::hazard_rate(double elapsed) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!(elapsed >= 0)) return 0.0;
  return psi_ > 1e-15 ? 1.0 / psi_ : 0.0;
}

std::string AcdModel::repr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "AcdModel(omega=" + fmt_fixed(omega_, 4) + ", alpha=" + fmt_fixed(alpha_, 4) + ", beta=" +
         fmt_fixed(beta_, 4) + ", events=" + std::to_string(events_) + ")";
}

std::string repr(const AcdState& s) {
  return "AcdState(expected=" + fmt_fixed(s.expected_duration, 4) + ", actual=" + fmt_fixed(s.actual_duration, 4) +
         ", surprise=" + fmt_fixed(s.surprise, 4) + ", unusual=" + (s.is_unusual ? "true" : "false") + ")";
}

namespace {

// What one block hands to the next, so that cutting the pass into blocks does not change its
// result.
struct LikelihoodRun {
  double psi, ll;
};

// Durations [lo, hi) of the likelihood pass, carrying psi and the sum along:
// a function of its own, so that the pass can call between_steps between
// blocks without slowing the recursion down.
[[gnu::noinline]] void likelihood_block(const std::vector<double>& x, std::size_t lo, std::size_t hi, double omega,
                                        double alpha, double beta, LikelihoodRun& run) {
  double psi = run.psi, ll = run.ll;
  for (std::size_t i = lo; i < hi; ++i) {
    if (!positive_finite(x[i])) continue;
    // i counts from the start of the series, so a later block reads its predecessor's last
    // duration as x[i - 1].
    if (i >= 1) {
      psi = omega + alpha * x[i - 1] + beta * psi;
      if (!(std::isfinite(psi) && psi > 0)) psi = omega;
    }
    // Log density of an exponential with mean psi: psi = 2 and x = 2 add -0.693 - 1 = -1.693.
    if (psi > 1e-15) ll += -std::log(psi) - x[i] / psi;
  }
  run = {psi, ll};
}

}  // namespace

double acd_log_likelihood(const std::vector<double>& x, double omega, double alpha, double beta,
                          const std::function<void()>& between_steps) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  // Parameters outside the stationary region score minus infinity instead of throwing, so a search
  // ranks them last.
  if (x.size() < 2 || omega <= 0 || alpha < 0 || beta < 0 || alpha + beta >= 1) return kNegInf;
  LikelihoodRun run{uncond(omega, alpha, beta), 0.0};
  constexpr std::size_t kBlock = 1 << 16;
  for (std::size_t lo = 0; lo < x.size(); lo += kBlock) {
    if (between_steps && lo > 0) between_steps();
    likelihood_block(x, lo, std::min(x.size(), lo + kBlock), omega, alpha, beta, run);
  }
  return std::isfinite(run.ll) ? run.ll : kNegInf;
}

std::unique_ptr<AcdModel> fit_acd(const std::vector<double>& x, const std::function<void()>& between_steps) {
  if (x.size() < 5) throw ArgError::value("need at least 5 durations to fit ACD model");
  double sum = 0.0;
  std::size_t count = 0;
  for (double v : x)
    if (positive_finite(v)) {
      sum += v;
      ++count;
    }
  if (count == 0) throw ArgError::value("no valid durations");
  const double mu = sum / static_cast<double>(count);
  // Kept when no candidate scores above minus infinity; this set has mu as its long-run mean.
  double best_o = 0.1 * mu, best_a = 0.1, best_b = 0.8;
  double best_ll = -std::numeric_limits<double>::infinity();
  for (double m : {0.01, 0.05, 0.1, 0.2})
    for (double a : {0.05, 0.1, 0.15, 0.2, 0.3})
      for (double b : {0.5, 0.6, 0.7, 0.8, 0.85, 0.9}) {
        // Stays clear of the boundary the constructor rejects, leaving 80 of the 120 grid points.
        if (a + b >= 0.99) continue;
        double o = ((1.0 - a) - b) * (m * mu);
        if (between_steps) between_steps();
        double ll = acd_log_likelihood(x, o, a, b, between_steps);
        // Strictly greater, so the earlier grid point wins a tie.
        if (ll > best_ll) {
          best_ll = ll;
          best_o = o;
          best_a = a;
          best_b = b;
        }
      }
  return std::make_unique<AcdModel>(best_o, best_a, best_b);
}

}  // namespace zv::quant
