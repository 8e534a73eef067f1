/*
 * Turns a strip of call prices into a density over the strikes, reads probabilities from it, and
 * weighs a probability against a market price. The density comes from second differences scaled to
 * unit mass, and the implied probabilities rebuild it on each call and integrate it above a level.
 * Strikes must ascend, since nothing here sorts them. The comparison functions take plain
 * probabilities and need no strip.
 */
#include "quant/pricing/breeden_litzenberger.hpp"

#include <algorithm>
#include <cmath>

#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

// Clamp that keeps NaN out: a NaN becomes the lower bound.
double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// Integrates the piecewise linear density from level to the last strike by trapezoids. The panel
// holding level is cut there and the density interpolated: with densities 0 and 0.1 at strikes 100
// and 110, level 105 gives 5 * (0.05 + 0.1) / 2 = 0.375 for that panel.
double mass_above(const RiskNeutralDensity& d, double level) {
  if (d.densities.size() < 3) return 0.0;
  const auto& k = d.strikes;
  const auto& den = d.densities;
  double sum = 0.0;
  for (std::size_t j = 1; j < den.size(); ++j) {
    // The negated test also skips the panel when the strike or the level is NaN.
    if (!(k[j] > level)) continue;
    double lo = std::max(level, k[j - 1]);
    if (!(k[j] - lo > 0)) continue;
    double gap = k[j] - k[j - 1];
    double frac = std::fabs(gap) > 1e-15 ? (lo - k[j - 1]) / gap : 0.0;
    double dlo = den[j - 1] + frac * (den[j] - den[j - 1]);
    sum += (k[j] - lo) * (dlo + den[j]) / 2.0;
  }
  if (!std::isfinite(sum)) return 0.0;
  return std::clamp(sum, 0.0, 1.0);
}

}  // namespace

RiskNeutralDensity risk_neutral_density(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                        double r, double t) {
  const std::size_t n = std::min(strikes.size(), call_prices.size());
  RiskNeutralDensity out;
  // A second difference needs three points, so a shorter strip gets zero densities.
  if (n < 3) {
    out.strikes = strikes;
    out.densities.assign(n, 0.0);
    out.cdf.assign(n, 0.0);
    return out;
  }
  const auto& k = strikes;
  const auto& c = call_prices;
  double growth = std::exp(r * t);
  std::vector<double> raw(n, 0.0);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (k[i + 1] - k[i - 1] > 1e-15) {
      // Calls of 12, 8 and 5 at strikes 90, 100 and 110 with no discounting give (5 - 16 + 12) /
      // 100 = 0.01. Prices that are not convex give a negative value, which the next line turns
      // into 0, as it does a NaN.
      double v = (c[i + 1] - 2.0 * c[i] + c[i - 1]) * growth / std::max((k[i] - k[i - 1]) * (k[i + 1] - k[i]), 1e-15);
      raw[i] = v > 0 ? v : 0.0;
    }
  }
  double mass = 0.0;
  for (std::size_t i = 1; i < n; ++i) mass += (raw[i - 1] + raw[i]) / 2.0 * (k[i] - k[i - 1]);
  out.densities.assign(n, 0.0);
  // Without mass there is nothing to scale, and the densities stay zero.
  if (mass > 1e-15) {
    for (std::size_t i = 0; i < n; ++i) out.densities[i] = finite_or_zero(raw[i] / mass);
  }
  const auto& d = out.densities;
  out.cdf.assign(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) out.cdf[i] = out.cdf[i - 1] + (d[i - 1] + d[i]) / 2.0 * (k[i] - k[i - 1]);
  // Dividing by the last entry makes the cdf end at 1 despite rounding. An all-zero cdf is left
  // alone.
  if (out.cdf[n - 1] > 0) {
    double last = out.cdf[n - 1];
    for (double& x : out.cdf) x /= last;
  }
  double mean = 0.0, second = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    // Each panel's mass is placed at its midpoint, so the variance leaves out the spread within a
    // panel.
    double m = (k[i - 1] + k[i]) / 2.0;
    double w = (d[i - 1] + d[i]) / 2.0 * (k[i] - k[i - 1]);
    mean += w * m;
    second += w * m * m;
  }
  out.mean = finite_or_zero(mean);
  out.variance = finite_or_zero(std::max(second - mean * mean, 0.0));
  if (!std::isfinite(mean)) out.variance = 0.0;
  out.strikes.assign(strikes.begin(), strikes.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

double implied_probability_above(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t) {
  return mass_above(risk_neutral_density(strikes, call_prices, r, t), threshold);
}

double implied_probability_below(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t) {
  // mass_above is within [0, 1] and never NaN, so this is too.
  return 1.0 - implied_probability_above(strikes, call_prices, threshold, r, t);
}

double implied_probability_between(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                   double lower, double upper, double r, double t) {
  // Bounds given in reverse order make this difference zero or negative, and the clamp then
  // returns 0.
  double v = implied_probability_above(strikes, call_prices, lower, r, t) -
             implied_probability_above(strikes, call_prices, upper, r, t);
  return clamp01(finite_or_zero(v));
}

CrossAssetEdge cross_asset_edge(double option_prob, double market_price, double transaction_cost) {
  double p = clamp01(option_prob), m = clamp01(market_price), c = clamp01(transaction_cost);
  double raw = p - m;
  // The cost pulls the edge towards zero but never past it: an edge of 0.05 keeps 0.03 after a
  // cost of 0.02, and nothing after a cost of 0.08.
  double adjusted = raw > 0 ? std::max(raw - c, 0.0) : std::min(raw + c, 0.0);
  double conf;
  // Confidence is the edge in units of cost, capped at 1, so an edge of 0.01 at cost 0.02 gives
  // 0.5. With almost no cost it is all or nothing.
  if (c > 1e-10)
    conf = std::min(std::fabs(raw) / c, 1.0);
  else
    conf = std::fabs(raw) > 1e-10 ? 1.0 : 0.0;
  return {p, m, finite_or_zero(raw), finite_or_zero(adjusted), finite_or_zero(conf)};
}

double risk_premium_adjustment(double option_prob, double market_price, double historical_ratio) {
  // Weights above 1 extrapolate beyond the option's probability: 1.5 with 0.6 against 0.5 gives
  // 0.65. A NaN ratio falls back to the market price.
  double w = std::isnan(historical_ratio) ? 0.0 : std::clamp(historical_ratio, 0.0, 2.0);
  double p = clamp01(option_prob), m = clamp01(market_price);
  double v = w * p + (1.0 - w) * m;
  return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

std::string repr(const RiskNeutralDensity& d) {
  return "RiskNeutralDensity(n=" + std::to_string(d.strikes.size()) + ", mean=" + fmt_fixed(d.mean, 4) +
         ", var=" + fmt_fixed(d.variance, 4) + ")";
}

std::string repr(const CrossAssetEdge& e) {
  return "CrossAssetEdge(implied=" + fmt_fixed(e.option_implied_prob, 4) + ", market=" + fmt_fixed(e.market_price, 4) +
         ", edge=" + fmt_fixed(e.raw_edge, 4) + ", conf=" + fmt_fixed(e.confidence, 4) + ")";
}

}  // namespace zv::quant
