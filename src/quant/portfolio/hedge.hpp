// Hedging tools: minimum-variance ratios, rolling correlation, effectiveness
// and basis risk of a ratio, capped hedge size, Greeks-style sensitivities of
// a hedge against its spot, a multi-instrument least-squares hedge, a
// one-move scenario and a running hedge-cost tracker. Value and length
// problems give neutral results (0.0, empty lists), never errors; the one
// refusal is a non-finite amount recorded into a cost tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/borrow.hpp"

namespace zv {

struct HedgeSensitivities {
  double delta = 0.0;
  double cross_gamma = 0.0;
  double beta = 0.0;
  double tracking_error = 0.0;
  double hedge_decay = 0.0;
};

struct MultiHedgeResult {
  std::vector<double> weights;
  std::vector<std::string> tickers;
  double hedge_effectiveness = 0.0;
  double portfolio_variance = 0.0;
  double tracking_error = 0.0;
};

struct ScenarioOutcome {
  double spot_move_pct = 0.0;
  double hedge_move_pct = 0.0;
  double portfolio_pnl = 0.0;
  double unhedged_pnl = 0.0;
  double hedge_benefit = 0.0;
};

// ln(p[i+1] / p[i]), 0.0 unless both prices are above zero.
std::vector<double> hedge_log_returns(std::span<const double> prices);

double hedge_ratio_ols(std::span<const double> spot_prices, std::span<const double> hedge_prices,
                       std::size_t window);
// between_steps (when given) is called between output values.
std::vector<double> rolling_correlation(std::span<const double> a, std::span<const double> b,
                                        std::size_t window, const std::function<void()>& between_steps = {});
double hedge_effectiveness(std::span<const double> spot_returns, std::span<const double> hedge_returns,
                           double hedge_ratio);
double basis_risk(std::span<const double> spot_returns, std::span<const double> hedge_returns,
                  double hedge_ratio);
double optimal_hedge_size(double spot_notional, double hedge_ratio, double max_hedge_notional);
HedgeSensitivities compute_hedge_sensitivities(std::span<const double> spot_prices,
                                               std::span<const double> hedge_prices, double position_size,
                                               std::size_t window);
MultiHedgeResult multi_ticker_hedge(std::span<const double> spot_returns,
                                    const std::vector<std::vector<double>>& hedge_returns,
                                    std::vector<std::string> tickers,
                                    const std::function<void()>& between_steps = {});
ScenarioOutcome hedge_scenario(double spot_position, double spot_price, double hedge_position, double hedge_price,
                               double spot_move_pct, double correlation, double hedge_vol, double spot_vol);

class HedgeCostTracker {
 public:
  // Refuses (ArgError::value) a NaN or infinite amount, recording nothing: one
  // such amount would otherwise turn every later query into 0.0.
  void record_trade(double notional, double commission, double slippage);
  double total_cost() const;
  double cost_as_pct_of_notional() const;
  double avg_cost_per_rebalance() const;
  std::uint64_t trades() const { return trades_; }
  BorrowFlag& borrow_flag() { return borrow_; }

 private:
  double commission_ = 0.0;
  double slippage_ = 0.0;
  double notional_ = 0.0;
  std::uint64_t trades_ = 0;
  BorrowFlag borrow_;
};

std::string repr(const HedgeSensitivities& v);
std::string repr(const MultiHedgeResult& v);
std::string repr(const ScenarioOutcome& v);
std::string repr(const HedgeCostTracker& v);

}  // namespace zv
