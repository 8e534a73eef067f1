// Parity and arbitrage result records (made only by the engine's scans) and
// the two pairs-trading functions.
#include "engine/parity.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

template <class T>
void add_repr(kit::ClassBuilder<T>& b) {
  b.special("__repr__", [](const T& v) { return repr(v); });
}

}  // namespace

void register_parity_result(kit::Registry& r) {
  r.add_class<ParityResult>("ParityResult", [](kit::ClassBuilder<ParityResult>& b) {
    b.readonly("market_id", &ParityResult::market_id, "The market checked.");
    b.readonly("yes_price", &ParityResult::yes_price, "Best YES price (ask for buying YES, or feed price).");
    b.readonly("no_price", &ParityResult::no_price,
               "Best NO price (1.0 - yes_price, or actual NO price if available).");
    b.readonly("deviation", &ParityResult::deviation, "Deviation from parity: |yes + no - 1.0|.");
    b.readonly("is_violation", &ParityResult::is_violation, "True if deviation exceeds threshold.");
    b.readonly("exchange", &ParityResult::exchange, "The exchange this data is from.");
    add_repr(b);
  });
}

void register_arbitrage_opportunity(kit::Registry& r) {
  r.add_class<ArbitrageOpportunity>("ArbitrageOpportunity", [](kit::ClassBuilder<ArbitrageOpportunity>& b) {
    b.readonly("market_id", &ArbitrageOpportunity::market_id, "The market both venues quote.");
    b.readonly("buy_exchange", &ArbitrageOpportunity::buy_exchange, "Exchange where you would buy.");
    b.readonly("sell_exchange", &ArbitrageOpportunity::sell_exchange, "Exchange where you would sell.");
    b.readonly("buy_price", &ArbitrageOpportunity::buy_price, "Price to buy at (ask on buy exchange).");
    b.readonly("sell_price", &ArbitrageOpportunity::sell_price, "Price to sell at (bid on sell exchange).");
    b.readonly("raw_edge", &ArbitrageOpportunity::raw_edge, "Raw edge before fees: sell_price - buy_price.");
    b.readonly("net_edge", &ArbitrageOpportunity::net_edge, "Net edge after estimated fees.");
    b.readonly("max_size", &ArbitrageOpportunity::max_size,
               "Maximum executable size (min of available liquidity on both sides).");
    b.readonly("is_executable", &ArbitrageOpportunity::is_executable,
               "Whether this opportunity is executable (net_edge > 0 and max_size > 0).");
    add_repr(b);
  });
}

void register_event_arbitrage_opportunity(kit::Registry& r) {
  r.add_class<EventArbitrageOpportunity>(
      "EventArbitrageOpportunity", [](kit::ClassBuilder<EventArbitrageOpportunity>& b) {
        b.readonly("event_id", &EventArbitrageOpportunity::event_id, "The event whose outcomes were priced.");
        b.readonly("exchange", &EventArbitrageOpportunity::exchange, "Venue the prices come from.");
        b.readonly("price_sum", &EventArbitrageOpportunity::price_sum, "Sum of all outcome YES prices.");
        b.readonly("overround", &EventArbitrageOpportunity::overround, "Overround: sum - 1.0.");
        b.readonly("direction", &EventArbitrageOpportunity::direction,
                   "\"buy_all\" if sum < 1 (outcomes underpriced), \"sell_all\" if sum > 1.");
        b.readonly("net_edge", &EventArbitrageOpportunity::net_edge, "Raw edge after fees on every leg.");
        b.readonly("is_executable", &EventArbitrageOpportunity::is_executable, "True when both the net edge and the maximum size are positive.");
        add_repr(b);
      });
}

void register_parity_arbitrage_opportunity(kit::Registry& r) {
  r.add_class<ParityArbitrageOpportunity>(
      "ParityArbitrageOpportunity", [](kit::ClassBuilder<ParityArbitrageOpportunity>& b) {
        b.readonly("market_id", &ParityArbitrageOpportunity::market_id, "The market scanned.");
        b.readonly("exchange", &ParityArbitrageOpportunity::exchange, "Venue the feed is attributed to.");
        b.readonly("yes_ask", &ParityArbitrageOpportunity::yes_ask, "Price to buy YES.");
        b.readonly("no_ask", &ParityArbitrageOpportunity::no_ask, "Implied price to buy NO.");
        b.readonly("total_cost", &ParityArbitrageOpportunity::total_cost, "Yes_ask + no_ask.");
        b.readonly("raw_edge", &ParityArbitrageOpportunity::raw_edge, "1 - total cost of buying every outcome: the edge before fees.");
        b.readonly("net_edge", &ParityArbitrageOpportunity::net_edge, "Raw edge after fees on both legs.");
        b.readonly("max_size", &ParityArbitrageOpportunity::max_size, "Size the caller allowed.");
        b.readonly("is_executable", &ParityArbitrageOpportunity::is_executable, "Net edge and max size both positive.");
        add_repr(b);
      });
}

void register_latency_arb_opportunity(kit::Registry& r) {
  r.add_class<LatencyArbOpportunity>("LatencyArbOpportunity", [](kit::ClassBuilder<LatencyArbOpportunity>& b) {
    b.readonly("direction", &LatencyArbOpportunity::direction, "\"buy\" or \"sell\"");
    b.readonly("expected_price", &LatencyArbOpportunity::expected_price, "The market mid moved by the reference change, clamped to [0.01, 0.99] (no docstring).");
    b.readonly("market_price", &LatencyArbOpportunity::market_price, "The market ask for \"buy\", the market bid for \"sell\" (no docstring).");
    b.readonly("edge", &LatencyArbOpportunity::edge, "Distance between expected price and market price, less the fee (no docstring).");
    b.readonly("staleness_ms", &LatencyArbOpportunity::staleness_ms, "Age of the market snapshot in milliseconds (no docstring).");
    b.readonly("ref_price_change", &LatencyArbOpportunity::ref_price_change, "The reference feed's price minus its baseline (no docstring).");
    add_repr(b);
  });
}

void register_cointegration_test(kit::Registry& r) {
  r.add_function("cointegration_test", "(prices_a, prices_b)",
                 "OLS cointegration test for two price series.\n"
                 "\n"
                 "Returns (hedge_ratio, residuals, adf_statistic).\n"
                 "hedge_ratio: OLS beta (cov(a,b)/var(b)).\n"
                 "residuals: a - beta*b.\n"
                 "adf_statistic: ADF test statistic on residuals (more negative = more stationary).",
                 [](std::span<const double> prices_a, std::span<const double> prices_b) {
                   CointegrationResult c = cointegration_test(prices_a, prices_b);
                   return std::make_tuple(c.hedge_ratio, std::move(c.residuals), c.adf_statistic);
                 });
}

void register_spread_zscore(kit::Registry& r) {
  r.add_function("spread_zscore", "(residuals, lookback)",
                 "Compute z-score of the latest residual given a lookback window.\n"
                 "\n"
                 "Uses the last `lookback` values of `residuals` to compute rolling mean/std,\n"
                 "then z-scores the final value.",
                 [](std::span<const double> residuals, std::size_t lookback) {
                   return spread_zscore(residuals, lookback);
                 });
}

}  // namespace zv::bind
