// Market-impact invariance helpers.
#include "quant/execution/invariance.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;

void register_invariance(kit::Registry& r) {
  r.add_class<InvarianceResult>("InvarianceResult", [](kit::ClassBuilder<InvarianceResult>& b) {
    b.readonly("trading_activity", &InvarianceResult::trading_activity, "W = V × σ^(2/3).");
    b.readonly("bet_size", &InvarianceResult::bet_size, "(W / n_trades)^(2/3).");
    b.readonly("normal_trade_size", &InvarianceResult::normal_trade_size, "Trade size expected in normal trading activity: W to the power 2/3.");
    b.readonly("impact_per_bet", &InvarianceResult::impact_per_bet, "Σ × √(avg_trade_size / W).");
    b.readonly("market_efficiency_score", &InvarianceResult::market_efficiency_score, "Ln(avg_trade_size / bet_size)\\.");
    b.special("__repr__", [](const InvarianceResult& v) { return repr(v); });
  });
  r.add_function("trading_activity", "(dollar_volume, volatility)", "Trading activity: W = V * sigma^(2/3).",
                 [](double v, double s) { return trading_activity(v, s); });
  r.add_function("invariant_bet_size", "(dollar_volume, volatility, n_trades)",
                 "Invariant bet size: (V * sigma^(2/3) / N)^(2/3).",
                 [](double v, double s, std::uint64_t n) { return invariant_bet_size(v, s, n); });
  r.add_function("kyle_obizhaeva_impact", "(trade_size, dollar_volume, volatility)",
                 "Kyle-Obizhaeva price impact estimate.",
                 [](double q, double v, double s) { return kyle_obizhaeva_impact(q, v, s); });
  r.add_function("is_informed_trade", "(trade_size, dollar_volume, volatility, threshold=2.0)",
                 "Determine if a trade is informed based on invariance framework.",
                 [](double q, double v, double s, double th) { return is_informed_trade(q, v, s, th); });
  r.add_function("invariance_analysis", "(dollar_volume, volatility, n_trades, avg_trade_size)",
                 "Full invariance analysis.",
                 [](double v, double s, std::uint64_t n, double avg) { return invariance_analysis(v, s, n, avg); });
}

}  // namespace zv::bind
