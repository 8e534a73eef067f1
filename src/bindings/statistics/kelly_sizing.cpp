// Kelly sizing for binary-outcome contracts.
#include "bindings/registration.hpp"
#include "quant/statistics/kelly_sizing.hpp"

namespace zv::bind {

// Exposes the binary-contract sizing functions of the `kelly` namespace to Python. Each entry
// joins a Python name, a signature text and a help text to a lambda that hands its arguments on in
// the order received, so the arithmetic stays in the library and no state is kept between calls.
// Default values stand only in the signature texts, as the lambdas declare none. The entries go
// from a raw fraction of bankroll, through scaled and capped contract counts, to variants that
// allow for thin liquidity or for the interest that locked capital could earn.
void register_kelly(kit::Registry& r) {
  // By the formula, prob 0.6 at price 0.5 gives (0.6 - 0.5) / (1 - 0.5) = 0.2, a fifth of the
  // bankroll. At price 0.6 with prob 0.5 the quotient is negative, which is the no-edge case
  // reported as 0.0.
  r.add_function("kelly", "(prob, market_price)",
                 "Kelly fraction for buying YES at `market_price` when true probability is `prob`.\n\n"
                 "Formula: f* = (p - P) / (1 - P)\n"
                 "Returns 0.0 if no edge (prob <= price) or invalid inputs.\n"
                 "Result is the fraction of bankroll to risk.",
                 [](double prob, double market_price) { return kelly::kelly(prob, market_price); });
  // Both arguments stay in YES terms: pass the YES price, not its complement. Prob 0.4 at price
  // 0.5 gives (0.5 - 0.4) / 0.5 = 0.2, just what `kelly` gives for the mirrored bet of 0.6 at 0.5.
  r.add_function("kelly_no", "(prob, market_price)",
                 "Kelly fraction for the NO side \u2014 buying NO at `1 - market_price`.\n\n"
                 "Formula: f* = (P - p) / P\n"
                 "Use when you believe the market is overpriced (prob < market_price).",
                 [](double prob, double market_price) { return kelly::kelly_no(prob, market_price); });
  r.add_function("fractional_kelly", "(prob, market_price, fraction)",
                 "Fractional Kelly \u2014 multiplies raw Kelly by a fraction (typically 0.25\u20130.5)\n"
                 "to reduce variance at the cost of slightly lower expected growth.",
                 [](double prob, double market_price, double fraction) {
                   // A raw fraction of 0.2 with `fraction` 0.25 comes to 0.05 of the bankroll.
                   return kelly::fractional_kelly(prob, market_price, fraction);
                 });
  r.add_function("kelly_size", "(prob, market_price, bankroll, fraction, max_size)",
                 "Compute the actual contract size from Kelly fraction.\n\n"
                 "`bankroll`: total capital available.\n"
                 "`fraction`: Kelly scaling factor (1.0 = full Kelly, 0.5 = half Kelly).\n"
                 "`max_size`: hard cap on position size (from risk config).\n\n"
                 "Returns number of contracts to buy at `market_price`.",
                 [](double prob, double market_price, double bankroll, double fraction, double max_size) {
                   // Five doubles in a row: the compiler cannot tell a swapped pair, so this order
                   // must be kept in step with the signature text and the library's declaration.
                   return kelly::kelly_size(prob, market_price, bankroll, fraction, max_size);
                 });
  r.add_function("multi_kelly", "(probs, prices, max_total)",
                 "Independent multi-outcome Kelly: compute Kelly fractions for N binary outcomes.\n\n"
                 "Each outcome is treated independently. If total allocation exceeds 1.0,\n"
                 "fractions are proportionally scaled down to sum to at most `max_total`.\n\n"
                 "Returns a Vec of Kelly fractions (one per outcome).",
                 [](std::span<const double> probs, std::span<const double> prices, double max_total) {
                   // Element i of `probs` and element i of `prices` describe the same outcome. The
                   // spans only view the numbers, so their storage has to last until the call
                   // returns.
                   return kelly::multi_kelly(probs, prices, max_total);
                 });
  r.add_function("liquidity_adjusted_kelly",
                 "(prob, market_price, bankroll, fraction, available_liquidity, max_size)",
                 "Liquidity-adjusted Kelly: reduces sizing when available liquidity is thin.\n\n"
                 "Uses square-root scaling: as your target size approaches available liquidity,\n"
                 "you face increasing market impact. The sqrt dampens aggressive sizing.\n\n"
                 "`available_liquidity`: total shares available at or near the target price.",
                 [](double prob, double market_price, double bankroll, double fraction, double available_liquidity,
                    double max_size) {
                   // The liquidity comes before the cap here, so the fifth argument is not the
                   // `max_size` it is in `kelly_size`.
                   return kelly::liquidity_adjusted_kelly(prob, market_price, bankroll, fraction,
                                                          available_liquidity, max_size);
                 });
  // This is the numerator of the `kelly` formula, before division by 1 - P: prob 0.6 at price 0.5
  // has an edge of 0.1 but a Kelly fraction of 0.2.
  r.add_function("edge", "(prob, market_price)",
                 "Compute the expected edge (expected value per dollar risked).\n\n"
                 "For buying YES: edge = prob * (1 - price) - (1 - prob) * price = prob - price\n"
                 "Returns the raw edge (can be negative if no edge).",
                 [](double prob, double market_price) { return kelly::edge(prob, market_price); });
  r.add_function("yield_adjusted_kelly", "(prob, price, rfr, duration_days, fraction=1.0)",
                 "Yield-adjusted Kelly fraction.\n\n"
                 "Adjusts standard Kelly by subtracting the risk-free opportunity cost.\n"
                 "Accounts for the fact that capital locked in a prediction market position\n"
                 "could otherwise earn the risk-free rate.\n\n"
                 "Formula: max(0, kelly(prob, price) - rfr * duration_days / 365) * fraction",
                 [](double prob, double price, double rfr, double duration_days, double fraction) {
                   // The rate is a yearly fraction, not a percentage, and its cost comes off
                   // before the scaling. With a Kelly fraction of 0.2, rfr 0.05 and 73 days, the
                   // cost is 0.05 * 73 / 365 = 0.01, and `fraction` 0.5 then gives 0.19 * 0.5 =
                   // 0.095.
                   return kelly::yield_adjusted_kelly(prob, price, rfr, duration_days, fraction);
                 });
  r.add_function("opportunity_cost", "(notional, rfr, duration_days)",
                 "Compute the opportunity cost of locking capital at a given risk-free rate.\n\n"
                 "Returns the dollar amount of risk-free interest foregone.",
                 [](double notional, double rfr, double duration_days) {
                   return kelly::opportunity_cost(notional, rfr, duration_days);
                 });
  // Takes no notional, so the result is a threshold to hold against an edge, where
  // `opportunity_cost` gives dollars.
  r.add_function("breakeven_edge", "(rfr, duration_days)",
                 "Compute the breakeven edge required to justify a position given the risk-free rate.\n\n"
                 "If your edge is below this threshold, you'd be better off earning risk-free returns.",
                 [](double rfr, double duration_days) { return kelly::breakeven_edge(rfr, duration_days); });
  // The default `fraction` is 0.5 here but 1.0 in `yield_adjusted_kelly`, so the two work from
  // different fractions unless the caller passes it to both.
  r.add_function("yield_adjusted_kelly_size",
                 "(prob, price, rfr, duration_days, bankroll, fraction=0.5, max_size=1000.0)",
                 "Yield-adjusted Kelly sizing (contracts).\n\n"
                 "Combines yield-adjusted Kelly fraction with bankroll sizing.",
                 [](double prob, double price, double rfr, double duration_days, double bankroll, double fraction,
                    double max_size) {
                   return kelly::yield_adjusted_kelly_size(prob, price, rfr, duration_days, bankroll, fraction,
                                                           max_size);
                 });
}

}  // namespace zv::bind
