/*
 * Derives bet sizes, impact and an efficiency score from dollar volume and volatility, all built
 * on the activity W = v * s^(2/3). The single-value functions answer unusable input with 0 or
 * false, while invariance_analysis throws and returns all the figures together.
 */
#include "quant/execution/invariance.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {
constexpr double kTwoThirds = 0.6666666666666666;
}  // namespace

double trading_activity(double v, double s) {
  if (!positive_finite(v) || !positive_finite(s)) return 0.0;
  return finite_or_zero(v * std::pow(s, kTwoThirds));
}

double invariant_bet_size(double v, double s, std::uint64_t n) {
  if (!positive_finite(v) || !positive_finite(s) || n == 0) return 0.0;
  // With s = 1, v = 8000 and 1000 trades, W / n is 8 and the bet size is 8^(2/3) = 4.
  return finite_or_zero(std::pow((std::pow(s, kTwoThirds) * v) / static_cast<double>(n), kTwoThirds));
}

double kyle_obizhaeva_impact(double size, double v, double s) {
  if (!positive_finite(size) || !positive_finite(v) || !positive_finite(s)) return 0.0;
  return finite_or_zero(std::sqrt(size / (v * std::pow(s, kTwoThirds))) * s);
}

bool is_informed_trade(double size, double v, double s, double threshold) {
  if (!positive_finite(size) || !positive_finite(v) || !positive_finite(s)) return false;
  // The same formula as invariant_bet_size with one trade; the threshold is a multiple of this
  // size.
  double b = std::pow(std::pow(s, kTwoThirds) * v, kTwoThirds);
  if (!positive_finite(b)) return false;
  return size > b * threshold;
}

InvarianceResult invariance_analysis(double v, double s, std::uint64_t n, double avg) {
  if (v <= 0 || s <= 0 || n == 0 || avg <= 0)
    throw ArgError::value("all inputs must be positive and n_trades > 0");
  // NaN passes the test above, since its comparisons are false, and is caught here.
  if (!std::isfinite(v) || !std::isfinite(s) || !std::isfinite(avg)) throw ArgError::value("inputs must be finite");
  double w = v * std::pow(s, kTwoThirds);
  double bet = std::pow(w / static_cast<double>(n), kTwoThirds);
  double normal = std::pow(w, kTwoThirds);
  double ratio = bet > 0 ? avg / bet : 0.0;
  // The score is 1 when the average trade equals the predicted bet and falls equally in both
  // directions: a ratio of e or 1/e gives 0.5. The ratio guard keeps log away from zero.
  double score = ratio > 0 ? 1.0 / (std::fabs(std::log(ratio)) + 1.0) : 0.0;
  double impact = s * std::sqrt(avg / w);
  return {finite_or_zero(w), finite_or_zero(bet), finite_or_zero(normal), finite_or_zero(impact), finite_or_zero(score)};
}

std::string repr(const InvarianceResult& r) {
  return "InvarianceResult(trading_activity=" + fmt_fixed(r.trading_activity, 4) + ", bet_size=" +
         fmt_fixed(r.bet_size, 4) + ", efficiency=" + fmt_fixed(r.market_efficiency_score, 4) + ")";
}

}  // namespace zv::quant
