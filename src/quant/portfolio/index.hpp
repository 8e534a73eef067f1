// Custom index over a set of components: the level from prices and weights,
// equal / liquidity / inverse-volatility weighting, rebalance deltas, tracking
// error and an index-versus-fair-level arbitrage signal. Never raises for
// values or lengths: lists are cut to the shortest, unusable data falls back
// to equal weights and non-finite results become 0.0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"

namespace zv {

enum class WeightingMethod : std::uint8_t { Equal, InverseVol, Liquidity, Custom };

template <>
struct EnumTraits<WeightingMethod> {
  static constexpr std::string_view class_name = "WeightingMethod";
  static constexpr std::array<std::string_view, 4> names{"Equal", "InverseVol", "Liquidity", "Custom"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

struct IndexLevel {
  double level = 0.0;
  double timestamp = 0.0;
  std::uint64_t num_components = 0;
  double total_weight = 0.0;
};

struct IndexWeight {
  std::string market_id;
  double weight = 0.0;
};

struct IndexRebalanceAction {
  std::string market_id;
  double current_weight = 0.0;
  double target_weight = 0.0;
  double delta = 0.0;
};

struct IndexArbSignal {
  double index_level = 0.0;
  double fair_level = 0.0;
  double deviation = 0.0;
  double signal_strength = 0.0;
};

// n weights of 1/n. A count that no list could hold is refused with
// std::bad_alloc (MemoryError in Python) before anything is allocated.
std::vector<double> equal_weights(std::uint64_t n);

IndexLevel compute_index_level(const std::vector<double>& prices, const std::vector<double>& weights,
                               double base_level);
std::vector<double> compute_weights_liquidity(const std::vector<double>& volumes);
std::vector<double> compute_weights_inverse_vol(const std::vector<double>& volatilities);
std::vector<IndexRebalanceAction> rebalance_weights(const std::vector<std::string>& market_ids,
                                                    const std::vector<double>& current_weights,
                                                    const std::vector<double>& target_weights);
double index_tracking_error(const std::vector<double>& portfolio_returns, const std::vector<double>& index_returns);
IndexArbSignal index_arb_signal(double index_level, const std::vector<double>& prices,
                                const std::vector<double>& weights, double threshold);

std::string repr(const IndexLevel& v);
std::string repr(const IndexWeight& v);
std::string repr(const IndexRebalanceAction& v);
std::string repr(const IndexArbSignal& v);

}  // namespace zv
