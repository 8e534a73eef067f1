/*
 * Simulates moving a position towards a target in fixed time steps while following an aim that
 * mixes the target with a decaying signal term. gp_optimal_trajectory validates its inputs,
 * derives a trading rate from them and records time, position and accumulated cost at each step.
 * gp_execution_cost prices an existing trajectory from its recorded points, and gp_urgency
 * computes a separate rate that includes volatility.
 */
#include "quant/execution/garleanu_pedersen.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {
void check_finite(double v, const char* name) {
  if (!std::isfinite(v)) throw ArgError::value(std::string(name) + " must be finite");
}
}  // namespace

double gp_urgency(double alpha, double eta, double lambda, double sigma) {
  check_positive_finite(alpha, "alpha_decay_rate");
  check_positive_finite(eta, "temporary_impact");
  check_positive_finite(lambda, "risk_aversion");
  check_positive_finite(sigma, "volatility");
  // With alpha 0.5, lambda 2, sigma 0.2 and eta 0.01 this is sqrt(0.04 / 0.01) = 2.
  return finite_or_zero(std::sqrt(alpha * lambda * sigma * sigma / eta));
}

GPTrajectory gp_optimal_trajectory(double x0, double q, double alpha, double eta, double gamma, double lambda,
                                   std::uint64_t n_steps, double dt) {
  check_finite(x0, "current_position");
  check_finite(q, "target_position");
  check_positive_finite(alpha, "alpha_decay_rate");
  check_positive_finite(eta, "temporary_impact");
  check_nonnegative_finite(gamma, "permanent_impact");
  check_positive_finite(lambda, "risk_aversion");
  if (n_steps < 1) throw ArgError::value("n_steps must be at least 1");
  check_positive_finite(dt, "dt");
  // Larger requests are cut to 100000 steps without an error, and the horizon shrinks with them
  // because span uses the capped count.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n_steps, 100000));
  double a = lambda * alpha / eta;
  double u = std::sqrt(a);
  // Valid inputs can still underflow the quotient to zero or overflow it to infinity; the rate
  // then falls back to 1.
  if (!(a > 0) || !std::isfinite(u)) u = 1.0;
  double w = std::min(1.0, alpha / (alpha + u));
  if (std::isnan(w)) w = 0.0;
  const double span = static_cast<double>(n) * dt;
  GPTrajectory out;
  out.times.reserve(n + 1);
  out.positions.reserve(n + 1);
  out.times.push_back(0.0);
  out.positions.push_back(x0);
  double x = x0, total = 0.0;
  for (std::size_t i = 1; i <= n; ++i) {
    double t = finite_or_zero(static_cast<double>(i) * dt);
    double b = finite_or_zero(std::exp(-alpha * t) * (w * q));
    double r = finite_or_zero(span - t);
    double h = r > 0 ? 1.0 - std::exp(-u * r) : 1.0;
    h = std::isnan(h) ? 0.0 : std::clamp(h, 0.0, 1.0);
    // h is clamped to 0..1, so the aim m lies between the decayed term b and the target q.
    double m = finite_or_zero((q - b) * h + b);
    // Closes the fraction u * dt of the gap to the aim: a rate of 2 with dt 0.1 trades 20% of it.
    double d = finite_or_zero((m - x) * u * dt);
    // The cost has to be taken before x is updated, because the permanent part is charged on the
    // position held before the trade.
    double c = finite_or_zero(std::fabs(x) * (std::fabs(d) * gamma) + (eta * 0.5) * d * d);
    x = finite_or_zero(x + d);
    out.times.push_back(t);
    out.positions.push_back(x);
    total = finite_or_zero(total + c);
  }
  out.target = q;
  out.rate = u;
  out.total_cost = finite_or_zero(total);
  return out;
}

double gp_execution_cost(const GPTrajectory& tr, double eta, double gamma) {
  check_nonnegative_finite(eta, "temporary_impact");
  check_nonnegative_finite(gamma, "permanent_impact");
  const auto& p = tr.positions;
  const auto& s = tr.times;
  if (p.size() < 2) return 0.0;
  double total = 0.0;
  for (std::size_t i = 1; i < p.size() && i < s.size(); ++i) {
    double ds = s[i] - s[i - 1];
    // Skips repeated, backward and NaN times, which would make the division by ds below
    // meaningless.
    if (!(ds > 0)) continue;
    double dp = p[i] - p[i - 1];
    // The temporary part charges the squared trading rate over the interval: 10 units in 2 time
    // units with eta 0.1 cost 0.05 * 25 * 2 = 2.5.
    double c = std::fabs(p[i - 1]) * (std::fabs(dp) * gamma) + eta * 0.5 * (dp / ds) * (dp / ds) * ds;
    total += finite_or_zero(c);
  }
  return finite_or_zero(total);
}

std::string repr(const GPTrajectory& t) {
  return "GPTrajectory(steps=" + std::to_string(t.times.size()) + ", target=" + fmt_fixed(t.target, 4) +
         ", rate=" + fmt_fixed(t.rate, 4) + ", cost=" + fmt_fixed(t.total_cost, 6) + ")";
}

}  // namespace zv::quant
