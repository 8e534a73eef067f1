/*
 * Prices and risk-measures binary contracts in log-odds space, where a probability strictly
 * between 0 and 1 maps to an unbounded x. Quoting shifts the mid in that space and maps it back
 * with sigmoid, while the Greeks and the profit breakdown rest on the slope p(1 - p) of that map.
 * Probabilities in those two are clamped first so the logs and slopes stay usable. Their results
 * pass through finite_or_zero one field at a time.
 */
#include "quant/statistics/logit.hpp"

#include <algorithm>
#include <cmath>

#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::logit {
namespace {

using quant::clamp_p;
using quant::finite_or_zero;
using quant::floor_at;

}  // namespace

std::string repr(const LogitGreeks& g) {
  return "LogitGreeks(delta=" + fmt_fixed(g.delta, 6) + ", gamma=" + fmt_fixed(g.gamma, 6) +
         ", theta=" + fmt_fixed(g.theta, 6) + ", belief_vega=" + fmt_fixed(g.belief_vega, 6) + ")";
}

std::string repr(const LogitPnlAttribution& a) {
  return "LogitPnlAttribution(dir=" + fmt_fixed(a.directional, 6) + ", curv=" + fmt_fixed(a.curvature, 6) +
         ", vega=" + fmt_fixed(a.belief_vega_pnl, 6) + ", corr=" + fmt_fixed(a.correlation_vega_pnl, 6) +
         ", res=" + fmt_fixed(a.residual, 6) + ")";
}

double logit(double p) { return quant::clamped_logit(p); }

double sigmoid(double x) {
  // Each branch keeps the exponent at or below zero. The second form at x = 1000 would be infinity
  // over infinity, a NaN, and the first would round very negative x to 0 sooner.
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

double sigmoid_prime(double x) {
  const double s = sigmoid(x);
  return (1.0 - s) * s;
}

// This is the slope times 1 - 2s, so it is zero at x = 0, positive below and negative above.
double sigmoid_double_prime(double x) {
  const double s = sigmoid(x);
  return (1.0 - (s + s)) * ((1.0 - s) * s);
}

double reservation_price(double mid, double inventory, double gamma, double belief_vol, double t) {
  // If an input is non-finite the shift is skipped and mid goes straight to the clamp. Otherwise
  // long inventory lowers the quote: mid 0.5, inventory 10, gamma 0.1, volatility 1 and t 0.2
  // shift the log-odds by -0.2, giving about 0.45.
  double r = mid;
  if (std::isfinite(mid) && std::isfinite(inventory) && std::isfinite(gamma) && std::isfinite(belief_vol) &&
      std::isfinite(t))
    r = sigmoid(logit(mid) - t * (((inventory * gamma) * belief_vol) * belief_vol));
  if (r < 0.01) r = 0.01;
  if (r > 0.99) r = 0.99;
  return r;
}

double optimal_spread(double belief_vol, double inventory, double gamma, double kappa, double t) {
  if (!std::isfinite(belief_vol) || !std::isfinite(inventory) || !std::isfinite(gamma) || !std::isfinite(kappa) ||
      !std::isfinite(t) || kappa <= 0.0 || gamma <= 0.0)
    return 0.0;
  double w = (std::log(gamma / kappa + 1.0) * (2.0 / gamma) + ((belief_vol * gamma) * belief_vol) * t) * 0.5 * 0.5;
  // Overflow to infinity is clamped to 1, but a NaN survives both std::max and std::min in this
  // argument order, so finite_or_zero must come last.
  w = std::min(std::max(w, 0.0), 1.0);
  return finite_or_zero(w);
}

LogitGreeks greeks(double price, double size, bool is_yes, double t_hours, double belief_vol) {
  const double p = clamp_p(price);
  const double s = is_yes ? 1.0 : -1.0;
  const double sigma = floor_at(belief_vol, 1e-10);
  // theta divides by tt, so the floor keeps a contract at expiry from dividing by zero.
  const double tt = floor_at(t_hours, 1e-6);
  const double pq = (1.0 - p) * p;
  LogitGreeks g;
  // A "yes" holding of 100 at 0.6 has slope 0.24, so delta is 24 and gamma is -0.2 * 24 = -4.8.
  // The other side flips both signs.
  g.delta = (size * s) * pq;
  g.gamma = (1.0 - 2.0 * p) * g.delta;
  g.theta = ((((-s) * size) * pq) * sigma) * sigma / (2.0 * tt);
  g.belief_vega = tt * ((2.0 * g.delta) * sigma);
  g.delta = finite_or_zero(g.delta);
  g.gamma = finite_or_zero(g.gamma);
  g.theta = finite_or_zero(g.theta);
  g.belief_vega = finite_or_zero(g.belief_vega);
  return g;
}

LogitPnlAttribution pnl_decompose(double p_before, double p_after, double size, bool is_yes, double vol_before,
                                  double vol_after, double corr_before, double corr_after) {
  const double pb = clamp_p(p_before);
  const double pa = clamp_p(p_after);
  const double q = is_yes ? size : -size;
  const double total = (pa - pb) * q;
  // The terms below expand the move around the starting price. Going from 0.5 to 0.6 with size 100
  // gains 10; dx is about 0.405 and delta 25, so directional is about 10.14, curvature is 0, and
  // with volatility and correlation unchanged the residual is about -0.14.
  const double dx = std::log(pa / (1.0 - pa)) - std::log(pb / (1.0 - pb));
  const double delta = ((1.0 - pb) * pb) * q;
  const double gamma = (1.0 - 2.0 * pb) * delta;
  const double dvol = vol_after - vol_before;
  const double dcorr = corr_after - corr_before;
  LogitPnlAttribution a;
  a.directional = finite_or_zero(delta * dx);
  a.curvature = finite_or_zero(((gamma * 0.5) * dx) * dx);
  a.belief_vega_pnl = finite_or_zero(((delta + delta) * vol_before) * dvol);
  a.correlation_vega_pnl = finite_or_zero(delta * dcorr);
  // Subtracting the terms already stored, after any was zeroed, makes the five fields add up to
  // total, apart from rounding, as long as total is finite.
  a.residual = finite_or_zero(total - a.directional - a.curvature - a.belief_vega_pnl - a.correlation_vega_pnl);
  return a;
}

}  // namespace zv::logit
