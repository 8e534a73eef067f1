// Kelly sizing for binary-outcome contracts: edges, fractions and sizes.
// Every function answers bad numbers with 0.0 rather than raising.
#pragma once

#include <span>
#include <vector>

namespace zv::kelly {

double edge(double prob, double market_price);
// A result of 0.0 can mean either no edge or an input out of range, so callers that need to tell
// them apart must check the inputs themselves.
double kelly(double prob, double market_price);
double kelly_no(double prob, double market_price);
double fractional_kelly(double prob, double market_price, double fraction);
// The result and max_size are in contracts, not money.
double kelly_size(double prob, double market_price, double bankroll, double fraction, double max_size);
// Results follow input order, and max_total limits the sum of the fractions, not each one.
std::vector<double> multi_kelly(std::span<const double> probs, std::span<const double> prices,
                                double max_total);
double liquidity_adjusted_kelly(double prob, double market_price, double bankroll, double fraction,
                                double available_liquidity, double max_size);
// rfr is a yearly rate as a fraction, so 5% is 0.05.
double yield_adjusted_kelly(double prob, double price, double rfr, double duration_days, double fraction);
double opportunity_cost(double notional, double rfr, double duration_days);
double breakeven_edge(double rfr, double duration_days);
double yield_adjusted_kelly_size(double prob, double price, double rfr, double duration_days, double bankroll,
                                 double fraction, double max_size);

}  // namespace zv::kelly
