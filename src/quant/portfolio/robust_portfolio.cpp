/*
 * Searches for portfolio weights that maximise expected return less an uncertainty penalty and a
 * variance penalty, under per-asset bounds and a sum of 1. Inputs are checked first, because the
 * helpers index vectors and matrix rows without testing lengths. solve_robust_weights then climbs
 * the objective by gradient steps, and project_weights brings each trial back to the constraints.
 * The optimiser makes one such solve, while the frontier repeats it for a range of uncertainty
 * budgets.
 */
#include "quant/portfolio/robust_portfolio.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"
#include "quant/portfolio/hrp.hpp"

namespace zv {

using quant::finite_or_zero;

namespace {

using Rows = std::vector<std::vector<double>>;

// Tests run from shapes to values, and each row's length is confirmed before its entries are read.
// The first failure decides the message, so a bad covariance is reported before a bad expected
// return.
std::size_t check_robust_inputs(const std::vector<double>& mu, const Rows& cov, const std::vector<double>& sigma) {
  const std::size_t n = mu.size();
  if (n < 2) throw ArgError::value("need at least 2 assets");
  if (cov.size() != n) throw ArgError::value("covariance matrix rows must match number of assets");
  for (std::size_t r = 0; r < n; ++r) {
    if (cov[r].size() != n) throw ArgError::value("covariance matrix row " + std::to_string(r) + " has wrong length");
    for (std::size_t c = 0; c < n; ++c)
      if (!std::isfinite(cov[r][c]))
        throw ArgError::value("non-finite value in covariance at (" + std::to_string(r) + ", " + std::to_string(c) +
                              ")");
  }
  if (sigma.size() != n) throw ArgError::value("return_uncertainty must match number of assets");
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(mu[i])) throw ArgError::value("non-finite expected return at index " + std::to_string(i));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(sigma[i]) || sigma[i] < 0.0)
      throw ArgError::value("return_uncertainty[" + std::to_string(i) + "] must be non-negative and finite");
  return n;
}

double penalty_sum(const std::vector<double>& w, const std::vector<double>& sigma) {
  double q = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double x = w[i] * sigma[i];
    q += x * x;
  }
  return q;
}

double worst_case_expected_return(const std::vector<double>& w, const std::vector<double>& mu,
                                  const std::vector<double>& sigma, double kappa) {
  double nominal = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) nominal += w[i] * mu[i];
  nominal = finite_or_zero(nominal);
  const double q = penalty_sum(w, sigma);
  const double pen = std::isfinite(q) ? std::sqrt(q) : 0.0;
  return finite_or_zero(nominal - kappa * pen);
}

double nominal_expected_return(const std::vector<double>& w, const std::vector<double>& mu) {
  double s = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) s += w[i] * mu[i];
  return finite_or_zero(s);
}

std::vector<double> covariance_times_weights(const Rows& cov, const std::vector<double>& w) {
  std::vector<double> out(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < w.size(); ++j) s += cov[i][j] * w[j];
    out[i] = finite_or_zero(s);
  }
  return out;
}

double quadratic_form(const Rows& cov, const std::vector<double>& w) {
  const std::vector<double> sw = covariance_times_weights(cov, w);
  double v = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) v += w[i] * sw[i];
  return v;
}

// Holds references only, so the inputs and the callback must outlive the solve; it is built on the
// stack for one solve at a time.
struct Problem {
  const std::vector<double>& mu;
  const Rows& cov;
  const std::vector<double>& sigma;
  double kappa;
  double lambda;
  const std::function<void()>& between_steps;
};

double robust_objective(const Problem& pr, const std::vector<double>& w) {
  const double wc = worst_case_expected_return(w, pr.mu, pr.sigma, pr.kappa);
  const double v = finite_or_zero(quadratic_form(pr.cov, w));
  return finite_or_zero(wc - pr.lambda * v);
}

// Note the order of the bounds: hi comes before lo here, while project_weights takes lo first.
// Both are doubles, so a swap would compile. The search starts from equal weights moved inside the
// bounds.
std::vector<double> solve_robust_weights(const Problem& pr, double hi, double lo) {
  const std::size_t n = pr.mu.size();
  std::vector<double> w = project_weights(std::vector<double>(n, 1.0 / static_cast<double>(n)), lo, hi);
  double f = robust_objective(pr, w);
  double m = 0.01;
  std::vector<double> r(n), trial(n);
  for (int i = 0; i < 2000; ++i) {
    if (pr.between_steps) pr.between_steps();
    const double q = penalty_sum(w, pr.sigma);
    const double t = std::isfinite(q) ? std::sqrt(q) : 0.0;
    const std::vector<double> sw = covariance_times_weights(pr.cov, w);
    double ss = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Gradient of the objective at w. The penalty term divides by its own length t and is left
      // out when t is practically zero, where that slope is undefined. The factor 2 in the
      // variance term relies on a symmetric covariance.
      double g = pr.mu[j];
      if (t > 1e-15) g -= pr.kappa * (pr.sigma[j] * pr.sigma[j]) * w[j] / t;
      g -= 2.0 * pr.lambda * sw[j];
      r[j] = finite_or_zero(g);
      ss += r[j] * r[j];
    }
    // Stops on a flat gradient, or on one whose squared length overflows and gives no usable
    // direction.
    if (!std::isfinite(ss) || std::sqrt(ss) < 1e-10) break;
    for (std::size_t j = 0; j < n; ++j) trial[j] = w[j] + finite_or_zero(m * r[j]);
    std::vector<double> wt = project_weights(trial, lo, hi);
    const double ft = robust_objective(pr, wt);
    // Every 200th iteration after the first cuts the step by an extra half, whether or not the
    // trial succeeds.
    const bool epoch = i > 0 && i % 200 == 0;
    // Only a strictly better trial replaces w, so the objective never falls and w is the best
    // point found so far. Success lengthens the step by 5% up to 0.1.
    if (ft > f) {
      w = std::move(wt);
      f = ft;
      m = std::min(m * 1.05, 0.1);
      if (epoch) m *= 0.5;
    } else {
      // A failed trial keeps w and retries closer to it. If no trial succeeds from the initial
      // 0.01, 43 halvings leave about 1.1e-15 and the next failure ends the search.
      if (m * 0.5 < 1e-15) break;
      m *= epoch ? 0.25 : 0.5;
    }
  }
  return w;
}

// Scales the variance penalty inversely to the typical size of the returns: 0.08 and -0.12 have
// mean magnitude 0.10, which gives 5. Returns near zero use 1 instead of a huge factor. The vector
// must not be empty.
double risk_aversion(const std::vector<double>& mu) {
  double a = 0.0;
  for (double x : mu) a += std::fabs(x);
  a /= static_cast<double>(mu.size());
  return a > 1e-10 ? 0.5 / a : 1.0;
}

}  // namespace

// Clamps to the bounds, then spreads the excess over 1 evenly among entries that can still move.
// With bounds 0 and 0.6, {0.9, 0.6, 0} clamps to {0.6, 0.6, 0}; the excess 0.2 comes off the first
// two, as the third is at its floor, giving {0.5, 0.5, 0}. lo must not exceed hi, since std::clamp
// requires it.
std::vector<double> project_weights(std::vector<double> q, double lo, double hi) {
  for (double& x : q) x = std::clamp(x, lo, hi);
  const double lo_f = lo + 1e-15, hi_f = hi - 1e-15;
  std::vector<std::size_t> free_idx;
  for (int pass = 0; pass < 100; ++pass) {
    double s = 0.0;
    for (double x : q) s += x;
    const double g = s - 1.0;
    if (std::fabs(g) < 1e-12) break;
    free_idx.clear();
    for (std::size_t i = 0; i < q.size(); ++i)
      if (g > 0.0 ? q[i] > lo_f : q[i] < hi_f) free_idx.push_back(i);
    // With every entry at the bound that blocks the move, further passes would change nothing.
    if (free_idx.empty()) break;
    const double k = static_cast<double>(free_idx.size());
    for (std::size_t i : free_idx) q[i] = std::clamp(q[i] - g / k, lo, hi);
  }
  double s = 0.0;
  for (double x : q) s += x;
  // Removes the remaining rounding error from the sum. The clamp comes last, so the bounds win
  // over an exact sum of 1.
  if (std::isfinite(s) && s > 0.0)
    for (double& x : q) x = std::clamp(x / s, lo, hi);
  return q;
}

RobustPortfolioResult robust_optimize(const std::vector<double>& mu, const Rows& cov, const std::vector<double>& sigma,
                                      double kappa, double max_weight, double min_weight,
                                      const std::function<void()>& between_steps) {
  const std::size_t n = check_robust_inputs(mu, cov, sigma);
  if (!std::isfinite(kappa) || kappa < 0.0) throw ArgError::value("uncertainty_budget must be non-negative and finite");
  if (!std::isfinite(max_weight) || !std::isfinite(min_weight)) throw ArgError::value("weight bounds must be finite");
  if (max_weight < min_weight) throw ArgError::value("min_weight must be <= max_weight");
  const double nd = static_cast<double>(n);
  // The bounds must leave room for a sum of 1: four assets with a maximum of 0.2 reach only 0.8.
  // The small slack lets limits such as 1/n pass despite rounding. A negative minimum is accepted
  // and permits short positions.
  if (min_weight * nd > 1.0000000001) throw ArgError::value("min_weight * n_assets > 1: infeasible");
  if (max_weight * nd < 0.9999999999) throw ArgError::value("max_weight * n_assets < 1: infeasible");
  const Problem pr{mu, cov, sigma, kappa, risk_aversion(mu), between_steps};
  RobustPortfolioResult out;
  out.weights = solve_robust_weights(pr, max_weight, min_weight);
  out.worst_case_return = finite_or_zero(worst_case_expected_return(out.weights, mu, sigma, kappa));
  out.nominal_return = finite_or_zero(nominal_expected_return(out.weights, mu));
  out.uncertainty_budget = kappa;
  return out;
}

// Checks lengths only; values and budget are used as given, and empty vectors give 0.
double worst_case_return(const std::vector<double>& w, const std::vector<double>& mu, const std::vector<double>& sigma,
                         double budget) {
  if (w.size() != mu.size() || w.size() != sigma.size())
    throw ArgError::value("all vectors must have the same length");
  return worst_case_expected_return(w, mu, sigma, budget);
}

std::vector<std::pair<double, double>> robust_efficient_frontier(const std::vector<double>& mu, const Rows& cov,
                                                                 const std::vector<double>& sigma,
                                                                 std::size_t n_points,
                                                                 const std::function<void()>& between_steps) {
  check_robust_inputs(mu, cov, sigma);
  if (n_points < 2) throw ArgError::value("n_points must be at least 2");
  double s = 0.0;
  for (double x : sigma) s = std::max(s, x);
  // The budgets run evenly from 0 to three times the largest uncertainty, but at least to 0.5. A
  // largest uncertainty of 0.2 and four points give 0, 0.2, 0.4 and 0.6. At least two points are
  // needed because the spacing divides by n_points - 1.
  const double top = std::max(3.0 * s, 0.5);
  const double lambda = risk_aversion(mu);
  std::vector<std::pair<double, double>> out;
  // Tested before reserve, which would throw std::length_error for such a count.
  if (n_points > out.max_size()) throw std::bad_alloc();
  out.reserve(n_points);
  for (std::size_t k = 0; k < n_points; ++k) {
    const double kappa = (static_cast<double>(k) * top) / static_cast<double>(n_points - 1);
    const Problem pr{mu, cov, sigma, kappa, lambda, between_steps};
    // Each point is solved afresh with weights between 0 and 1, and yields a pair of worst-case
    // return and standard deviation.
    const std::vector<double> w = solve_robust_weights(pr, 1.0, 0.0);
    const double wc = worst_case_expected_return(w, mu, sigma, kappa);
    const double v = quadratic_form(cov, w);
    const double risk = std::isfinite(v) ? std::sqrt(v) : 0.0;
    out.emplace_back(finite_or_zero(wc), finite_or_zero(risk));
  }
  return out;
}

std::string repr(const RobustPortfolioResult& r) {
  return "RobustPortfolioResult(n=" + std::to_string(r.weights.size()) + ", weights=[" + head_list_repr(r.weights) +
         "], wc_ret=" + fmt_fixed(r.worst_case_return, 6) + ", nom_ret=" + fmt_fixed(r.nominal_return, 6) + ")";
}

}  // namespace zv
