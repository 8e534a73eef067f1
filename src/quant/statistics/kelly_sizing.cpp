/*
 * Turns a probability and a market price into Kelly fractions, and those into contract counts. The
 * sizing functions share one path: reject unusable inputs, compute the fraction, scale it by the
 * clamped multiplier, convert bankroll to contracts by dividing by price, then cap and floor the
 * result. The yield variants subtract the return forgone while money is tied up, using simple
 * interest over a 365-day year. No state is kept, so calls can come in any order.
 */
#include "quant/statistics/kelly_sizing.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "quant/common/numeric.hpp"

namespace zv::kelly {
namespace {

// A NaN fraction stays NaN so the caller's NaN rule sees it.
double clamp01(double f) {
  if (std::isnan(f)) return f;
  return std::min(std::max(f, 0.0), 1.0);
}
// A NaN on one side yields the other, so a NaN cap means no cap. A NaN x would return the cap
// itself, which is why the sizing functions test their inputs first.
double capmin(double x, double c) {
  if (std::isnan(x)) return c;
  if (std::isnan(c)) return x;
  return std::min(x, c);
}
double floor0(double x) { return std::isnan(x) || x < 0.0 ? 0.0 : x; }

// Sizes are 0 whenever any input is non-finite: a NaN must never turn into
// the largest allowed position.
using quant::all_finite;

}  // namespace

double edge(double prob, double market_price) { return prob - market_price; }

// At p = 0.6 and P = 0.5 the fraction is 0.1 / 0.5 = 0.2. The range checks keep 1 - P positive and
// the result within 0 to 1; no edge gives 0 rather than a negative stake.
double kelly(double p, double P) {
  if (!std::isfinite(p) || !std::isfinite(P)) return 0.0;
  if (P >= p || P >= 1.0 || P <= 0.0 || p > 1.0 || p < 0.0) return 0.0;
  return (p - P) / (1.0 - P);
}

// P is still the YES price. A NO contract costs 1 - P and gains P when it wins, so the divisor is
// P: p = 0.4 at P = 0.5 gives 0.2.
double kelly_no(double p, double P) {
  if (!std::isfinite(p) || !std::isfinite(P)) return 0.0;
  if (p >= P || P >= 1.0 || P <= 0.0 || p > 1.0 || p < 0.0) return 0.0;
  return (P - p) / P;
}

double fractional_kelly(double prob, double market_price, double fraction) {
  return clamp01(fraction) * kelly(prob, market_price);
}

double kelly_size(double prob, double market_price, double bankroll, double fraction, double max_size) {
  if (!all_finite({prob, market_price, bankroll, fraction})) return 0.0;
  if (market_price <= 0.0 || bankroll <= 0.0) return 0.0;
  // Dividing by price converts money to contracts. Bankroll 1000, fraction 0.5, probability 0.6
  // and price 0.5 stake 100, which buys 200 contracts.
  const double raw = bankroll * (clamp01(fraction) * kelly(prob, market_price)) / market_price;
  return floor0(capmin(raw, max_size));
}

std::vector<double> multi_kelly(std::span<const double> probs, std::span<const double> prices,
                                double max_total) {
  // Spans of unequal length are cut to the shorter one, so extra entries are ignored.
  const std::size_t n = std::min(probs.size(), prices.size());
  std::vector<double> f(n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = kelly(probs[i], prices[i]);
    s += f[i];
  }
  // Scaling all fractions alike keeps their proportions: 0.2 and 0.4 under a cap of 0.3 become 0.1
  // and 0.2. The s > 0 test prevents a division by zero when the cap is negative and no bet has an
  // edge.
  if (s > max_total && s > 0.0) {
    const double scale = max_total / s;
    for (double& v : f) v *= scale;
  }
  return f;
}

double liquidity_adjusted_kelly(double prob, double market_price, double bankroll, double fraction,
                                double available_liquidity, double max_size) {
  if (!all_finite({prob, market_price, bankroll, fraction})) return 0.0;
  if (market_price <= 0.0 || bankroll <= 0.0) return 0.0;
  const double k = kelly(prob, market_price);
  // Written as a negated comparison so that NaN liquidity is rejected too.
  if (!(available_liquidity > 0.0)) return 0.0;
  const double target = floor0(capmin(bankroll * (clamp01(fraction) * k) / market_price, max_size));
  // The next step divides by target, so zero must leave here.
  if (target <= 0.0) return 0.0;
  double b = target * std::sqrt(std::min(available_liquidity / target, 1.0));
  b = capmin(b, max_size);
  return capmin(b, available_liquidity);
}

double yield_adjusted_kelly(double prob, double price, double rfr, double duration_days, double fraction) {
  if (!std::isfinite(rfr) || !std::isfinite(price) || !std::isfinite(prob)) return 0.0;
  if (std::isnan(duration_days) || std::isinf(duration_days) || duration_days < 0.0) return 0.0;
  if (price >= 1.0 || price <= 0.0 || prob > 1.0 || prob < 0.0) return 0.0;
  const double k = price >= prob ? 0.0 : (prob - price) / (1.0 - price);
  // The carry cost comes off the full fraction before the multiplier applies. A rate of 0.05 over
  // 73 days costs 0.01, turning 0.2 into 0.19; a negative remainder is floored to 0.
  const double t = rfr * duration_days / -365.0 + k;
  return clamp01(fraction) * floor0(t);
}

double opportunity_cost(double notional, double rfr, double duration_days) {
  if (!std::isfinite(notional) || !std::isfinite(rfr) || !std::isfinite(duration_days)) return 0.0;
  if (duration_days < 0.0 || notional < 0.0) return 0.0;
  const double v = notional * rfr * duration_days / 365.0;
  // Finite inputs can still overflow in the product, and that case answers 0.
  return std::isfinite(v) ? v : 0.0;
}

double breakeven_edge(double rfr, double duration_days) {
  if (!std::isfinite(rfr) || !std::isfinite(duration_days) || duration_days < 0.0) return 0.0;
  const double v = rfr * duration_days / 365.0;
  return std::isfinite(v) ? v : 0.0;
}

double yield_adjusted_kelly_size(double prob, double price, double rfr, double duration_days, double bankroll,
                                 double fraction, double max_size) {
  if (!all_finite({prob, price, rfr, duration_days, bankroll, fraction})) return 0.0;
  if (price <= 0.0 || bankroll <= 0.0) return 0.0;
  // w already includes the fraction multiplier, so it must not be applied again.
  const double w = yield_adjusted_kelly(prob, price, rfr, duration_days, fraction);
  return floor0(capmin(bankroll * w / price, max_size));
}

}  // namespace zv::kelly
