/*
 * Plans how to work off a position in n equal steps, weighing market impact against the variance
 * of what is still held. The public functions check their arguments and cap the sizes, then hand
 * over to solve, which yields the remaining holdings, expected cost and variance for one risk
 * aversion. frontier repeats solve over a range of risk aversions to trace cost against variance.
 * There is no shared state, so each call depends only on its arguments.
 */
#include "quant/execution/almgren_chriss.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

// x holds n + 1 remaining holdings, from the full position at x[0] down to 0 at x[n]; e is the
// expected cost and v the variance.
struct Solved {
  std::vector<double> x;
  double e = 0.0, v = 0.0;
};

// The horizon is one time unit whatever n is. For big_x 1000, n 2, lambda 2 and sigma = eta = 1: h
// is 1.25, kappa is log 2, and the holdings are 1000, 400, 0. The trades of 600 and 400 cost
// 1040000 in temporary impact, and the variance is 0.5 * 400 * 400 = 80000.
Solved solve(double big_x, std::size_t n, double sigma, double gamma, double eta, double lambda) {
  const double tau = 1.0 / static_cast<double>(n);
  double h = lambda * sigma * sigma * tau * tau / (eta + eta) + 1.0;
  h = h > 1.0 ? h : 1.0;
  double kappa = std::log(h + std::sqrt(std::max(h * h - 1.0, 0.0)));
  // When h rounds to 1, kappa is 0 and the schedule would be 0 / 0. The tiny value gives an almost
  // straight line instead, and expm1 keeps its precision there.
  if (!(std::isfinite(kappa) && kappa > 0)) kappa = 1e-10;
  const double nd = static_cast<double>(n);
  // sinh((N-j)k)/sinh(Nk) written as exp(-jk) (1 - exp(-2(N-j)k)) / (1 - exp(-2Nk)):
  // the sinh form overflows for large kN and would zero the whole schedule.
  const double den = std::expm1(-2.0 * nd * kappa);
  Solved s;
  s.x.resize(n + 1);
  for (std::size_t j = 0; j <= n; ++j) {
    double jd = static_cast<double>(j);
    double xj = big_x * std::exp(-jd * kappa) * (std::expm1(-2.0 * (nd - jd) * kappa) / den);
    s.x[j] = finite_or_zero(xj);
  }
  // Permanent impact depends on the total size only, so the schedule cannot change this part.
  double e = gamma * 0.5 * big_x * big_x;
  double sum = 0.0;
  for (std::size_t k = 1; k <= n; ++k) {
    double nk = s.x[k - 1] - s.x[k];
    sum += eta * nk * nk / tau;
  }
  e += sum;
  double v = 0.0;
  for (std::size_t k = 1; k <= n; ++k) v += s.x[k] * s.x[k];
  v = sigma * sigma * tau * v;
  s.e = finite_or_zero(e);
  s.v = finite_or_zero(v);
  return s;
}

std::vector<std::pair<double, double>> frontier(double x, std::size_t n, double sigma, double gamma, double eta,
                                                std::size_t points, const std::function<void()>& between_steps = {}) {
  std::vector<std::pair<double, double>> out;
  out.reserve(points);
  for (std::size_t i = 0; i < points; ++i) {
    if (between_steps) between_steps();
    // Spaces lambda evenly in its exponent from 1e-4 to 1e4: five points give 1e-4, 1e-2, 1, 1e2
    // and 1e4. A single point uses 1, which also avoids dividing by zero.
    double lam = points >= 2 ? std::pow(10.0, (static_cast<double>(i) / static_cast<double>(points - 1)) * 8.0 - 4.0)
                             : 1.0;
    Solved s = solve(x, n, sigma, gamma, eta, lam);
    out.emplace_back(finite_or_zero(s.e), finite_or_zero(s.v));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

double ac_kappa(double sigma, double gamma, double eta, double lambda) {
  check_positive_finite(sigma, "volatility");
  check_nonnegative_finite(gamma, "permanent_impact");
  check_positive_finite(eta, "temporary_impact");
  check_positive_finite(lambda, "risk_aversion");
  // Has no tau factor, so it matches the kappa in solve for a single step. gamma is checked but
  // does not enter the result.
  double h = lambda * sigma * sigma / (eta + eta) + 1.0;
  double k = std::log(h + std::sqrt(std::max(h * h - 1.0, 0.0)));
  return finite_or_zero(k);
}

ACTrajectory ac_optimal_schedule(double x, std::uint64_t n_steps, double sigma, double gamma, double eta,
                                 double lambda) {
  check_positive_finite(x, "total_shares");
  if (n_steps < 1) throw ArgError::value("n_steps must be at least 1");
  check_positive_finite(sigma, "volatility");
  check_nonnegative_finite(gamma, "permanent_impact");
  check_positive_finite(eta, "temporary_impact");
  check_positive_finite(lambda, "risk_aversion");
  // Larger requests are cut to 100000 steps without an error, so callers should take the step
  // count from the schedule's length.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n_steps, 100000));
  Solved s = solve(x, n, sigma, gamma, eta, lambda);
  ACTrajectory t;
  t.schedule = std::move(s.x);
  t.expected_cost = s.e;
  t.variance = s.v;
  // Ten more solves of n steps each; the frontier uses its own range of lambda, not the caller's.
  t.efficient_frontier = frontier(x, n, sigma, gamma, eta, 10);
  return t;
}

std::vector<std::pair<double, double>> ac_efficient_frontier(double x, std::uint64_t n_steps, double sigma,
                                                             double gamma, double eta, std::uint64_t n_points,
                                                             const std::function<void()>& between_steps) {
  check_positive_finite(x, "total_shares");
  if (n_steps < 1) throw ArgError::value("n_steps must be at least 1");
  check_positive_finite(sigma, "volatility");
  check_nonnegative_finite(gamma, "permanent_impact");
  check_positive_finite(eta, "temporary_impact");
  if (n_points < 1) throw ArgError::value("n_points must be at least 1");
  std::size_t pts = static_cast<std::size_t>(std::min<std::uint64_t>(n_points, 1000));
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n_steps, 100000));
  return frontier(x, n, sigma, gamma, eta, pts, between_steps);
}

std::string repr(const ACTrajectory& t) {
  // The schedule has one entry more than there are steps; the empty check stops size() - 1 from
  // wrapping around.
  std::size_t steps = t.schedule.empty() ? 0 : t.schedule.size() - 1;
  return "ACTrajectory(steps=" + std::to_string(steps) + ", expected_cost=" + fmt_fixed(t.expected_cost, 6) +
         ", variance=" + fmt_fixed(t.variance, 6) + ", frontier_points=" + std::to_string(t.efficient_frontier.size()) +
         ")";
}

}  // namespace zv::quant
