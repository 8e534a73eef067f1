// Market-making quotes and volatility estimators.
#include "quant/pricing/mm.hpp"
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

// Price series are read in place from a float64 array.
using Vec = std::span<const double>;

void register_mm(kit::Registry& r) {
  namespace q = zv::quant;
  r.add_function("reservation_price", "(mid, inventory, gamma, volatility, time_horizon)",
                 "Avellaneda-Stoikov reservation price: inventory-skewed fair value.\n"
                 "\n"
                 "r = mid - inventory * gamma * volatility^2 * time_horizon.\n"
                 "Returns mid (0.0 when mid is not finite) for non-finite inputs.",
                 [](double mid, double inv, double gamma, double vol, double t) {
                   return q::reservation_price(mid, inv, gamma, vol, t);
                 });
  r.add_function("optimal_spread", "(volatility, inventory, gamma, kappa, time_horizon)",
                 "Optimal bid-ask spread width (Avellaneda-Stoikov).\n"
                 "\n"
                 "spread = (2 / gamma) * ln(1 + gamma / kappa) + gamma * volatility^2 * time_horizon,\n"
                 "never negative; 0.0 when gamma or kappa is not positive or an input is not finite.",
                 [](double vol, double inv, double gamma, double kappa, double t) {
                   return q::optimal_spread(vol, inv, gamma, kappa, t);
                 });
  r.add_function("competitive_spread", "(base_spread, book_spread, book_imbalance, aggression)",
                 "Competitive spread: blend model spread with observed market spread.\n"
                 "\n"
                 "aggression in [0, 1] weights the book spread; a one-sided book (|book_imbalance| up to 1)\n"
                 "narrows the result by up to 10%. The result lies in [0.001, 1.0].",
                 [](double base, double book, double imb, double aggr) {
                   return q::competitive_spread(base, book, imb, aggr);
                 });
  r.add_function("mm_size", "(base_size, inventory, max_position, fill_rate, skew_factor)",
                 "Inventory-skewed bid/ask sizes.\n"
                 "\n"
                 "Returns (bid_size, ask_size); the side that would add to the position shrinks with\n"
                 "inventory / max_position scaled by skew_factor, and fill_rate raises both by up to 50%.",
                 [](double base, double inv, double maxp, double fill, double skew) {
                   return q::mm_size(base, inv, maxp, fill, skew);
                 });
  r.add_function("estimate_volatility", "(prices, annualize=False)",
                 "Estimate volatility from a price series using log-return standard deviation.\n"
                 "\n"
                 "prices: positive prices; pairs with an invalid price are skipped.\n"
                 "annualize: multiply by sqrt(365).",
                 [](Vec prices, bool ann) { return q::estimate_volatility(prices, ann); });
  r.add_function("parkinson_vol", "(highs, lows, annualize=True)",
                 "Parkinson high/low range volatility estimator.\n"
                 "\n"
                 "highs, lows: per-bar high and low prices.\n"
                 "annualize: multiply by sqrt(365).",
                 [](Vec h, Vec l, bool ann) { return q::parkinson_vol(h, l, ann); });
  r.add_function("garman_klass_vol", "(opens, highs, lows, closes, annualize=True)",
                 "Garman-Klass OHLC volatility estimator.\n"
                 "\n"
                 "opens, highs, lows, closes: per-bar prices; bars with an invalid price are skipped.\n"
                 "annualize: multiply by sqrt(365).",
                 [](Vec o, Vec h, Vec l, Vec c, bool ann) { return q::garman_klass_vol(o, h, l, c, ann); });
  r.add_function("yang_zhang_vol", "(opens, highs, lows, closes, annualize=True)",
                 "Yang-Zhang volatility estimator.\n"
                 "\n"
                 "Combines overnight, open-to-close and Rogers-Satchell variances.\n"
                 "annualize: multiply by sqrt(365).",
                 [](Vec o, Vec h, Vec l, Vec c, bool ann) { return q::yang_zhang_vol(o, h, l, c, ann); });
  r.add_function("ewma_vol", "(prices, span=20, annualize=True)",
                 "Exponentially weighted moving average (EWMA) volatility.\n"
                 "\n"
                 "span: decay span, lambda = 2 / (span + 1).\n"
                 "annualize: multiply by sqrt(365).",
                 [](Vec prices, std::uint64_t span, bool ann) { return q::ewma_vol(prices, span, ann); });
  r.add_function("rolling_vol", "(prices, window=20, annualize=True)",
                 "Rolling realized volatility series.\n"
                 "\n"
                 "window: number of returns per value (at least 2).\n"
                 "annualize: multiply by sqrt(365).",
                 [](Vec prices, std::uint64_t window, bool ann) {
                   return kit::nogil(
                       [&](const kit::Steps& steps) { return q::rolling_vol(prices, window, ann, steps); },
                       kit::long_work(prices.size(), window));
                 });
  r.add_function("toxicity_adjusted_spread", "(base_spread, vpin, sensitivity=1.0)",
                 "Adjust spread based on VPIN toxicity signal.\n"
                 "\n"
                 "spread = base_spread * (1 + sensitivity * vpin), clamped to [0, 1].",
                 [](double base, double vpin, double sens) { return q::toxicity_adjusted_spread(base, vpin, sens); });
}

}  // namespace zv::bind
