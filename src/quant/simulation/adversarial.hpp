// Adversarial agents (whale, front-runner, spoofer, liquidity drainer) and
// the metrics that compare a baseline run with an adversarial one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"

namespace zv {

// The values index EnumTraits<AdversaryType>::names, so a new or moved enumerator needs the same
// change there.
enum class AdversaryType : std::uint8_t { Whale, FrontRunner, Spoofing, LiquidityDrainer };

template <>
struct EnumTraits<AdversaryType> {
  static constexpr std::string_view class_name = "AdversaryType";
  static constexpr std::array<std::string_view, 4> names{"Whale", "FrontRunner", "Spoofing", "LiquidityDrainer"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

struct AdversaryConfig {
  AdversaryType adversary_type = AdversaryType::Whale;
  double intensity = 1.0;
  std::string market_id;
  double size_multiplier = 5.0;
};

// The .cpp fills this by position, so reordering the fields silently changes what size and price
// receive.
struct AdversaryAction {
  AdversaryType adversary_type = AdversaryType::Whale;
  std::string market_id;
  std::string side;
  double size = 0.0;
  double price = 0.0;
  // Set to true for the spoofing levels only; the other actions leave it false.
  bool is_cancel = false;
  std::string description;
};

// An empty series yields these defaults unchanged.
struct SimulationMetrics {
  double total_pnl = 0.0;
  // An amount in the units of the series, not a fraction of the peak, and never negative from
  // series_metrics.
  double max_drawdown = 0.0;
  double sharpe_ratio = 0.0;
  // The length of the series, so zero entries count as trades but not as wins.
  std::uint64_t num_trades = 0;
  double win_rate = 0.0;
  // series_metrics does not set this, so it stays 0 in its results.
  double avg_slippage = 0.0;
};

// The impacts are adversarial minus baseline: a negative pnl_impact is a loss, while a positive
// drawdown_impact means a deeper drawdown.
struct AdversarialResult {
  SimulationMetrics baseline;
  SimulationMetrics adversarial;
  double pnl_impact = 0.0;
  double drawdown_impact = 0.0;
  double sharpe_impact = 0.0;
  double vulnerability_score = 0.0;
};

std::string_view adversary_name(AdversaryType t);
std::string repr(const AdversaryConfig& c);
std::string repr(const AdversaryAction& a);
std::string repr(const SimulationMetrics& m);
std::string repr(const AdversarialResult& r);

// The seed fixes both size and side, so equal arguments give an equal action.
AdversaryAction whale_action(const std::string& market_id, double current_price, double avg_size, double intensity,
                             std::uint64_t seed);
AdversaryAction front_runner_action(const std::string& market_id, const std::string& detected_side,
                                    double detected_price, double detected_size, double edge_bps);
std::vector<AdversaryAction> spoofing_action(const std::string& market_id, double current_price, double spoof_size,
                                             std::uint32_t levels);
// Returns at most one sell at the bid and one buy at the ask; a price that is not above zero drops
// its side.
std::vector<AdversaryAction> liquidity_drainer_action(const std::string& market_id, double bid_price,
                                                      double ask_price, double available_size);
SimulationMetrics series_metrics(const std::vector<double>& pnls);
AdversarialResult compute_simulation_metrics(const std::vector<double>& baseline, const std::vector<double>& adversarial);
double vulnerability_score(double baseline_sharpe, double adversarial_sharpe, double baseline_pnl,
                           double adversarial_pnl);

}  // namespace zv
