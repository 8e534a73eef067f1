// Market-microstructure invariance: trading activity, bet sizes and impact.
#pragma once

#include <cstdint>
#include <string>

namespace zv::quant {

// The defaults are all zero; invariance_analysis fills the fields by position, so their order here
// must match its return statement.
struct InvarianceResult {
  double trading_activity = 0.0, bet_size = 0.0, normal_trade_size = 0.0, impact_per_bet = 0.0,
         market_efficiency_score = 0.0;
};
std::string repr(const InvarianceResult& r);

// Returns 0 for unusable input, as do the next two functions, so a zero can mean bad arguments.
double trading_activity(double dollar_volume, double volatility);
double invariant_bet_size(double dollar_volume, double volatility, std::uint64_t n_trades);
double kyle_obizhaeva_impact(double trade_size, double dollar_volume, double volatility);
bool is_informed_trade(double trade_size, double dollar_volume, double volatility, double threshold);
// Throws ArgError on nonpositive or non-finite input instead of returning zeros.
InvarianceResult invariance_analysis(double dollar_volume, double volatility, std::uint64_t n_trades,
                                     double avg_trade_size);

}  // namespace zv::quant
