// Monte Carlo simulation of a book of YES/NO prediction-market positions,
// independent or correlated through a Cholesky factor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quant/common/numeric.hpp"

namespace zv {

struct SimPosition {
  std::string market_id;
  std::string side;  // stored lower-cased; only "yes" is the YES side
  double size = 0.0;
  double entry_price = 0.0;
  double current_price = 0.5;  // clamped to [0.001, 0.999]
};

// Validates the numbers and clamps the price; the side is lower-cased by the caller.
SimPosition make_sim_position(std::string market_id, std::string side, double size, double entry_price,
                              double current_price);

struct SimulationResult {
  double mean_pnl = 0.0;
  double median_pnl = 0.0;
  double std_dev = 0.0;
  double var_95 = 0.0;
  double var_99 = 0.0;
  double cvar_95 = 0.0;
  double max_loss = 0.0;
  double max_gain = 0.0;
  double win_probability = 0.0;
  std::vector<double> scenario_pnl;
  std::vector<std::pair<double, double>> percentiles;
};

std::string repr(const SimPosition& p);
std::string repr(const SimulationResult& r);

// Standard normal distribution function (Abramowitz-Stegun 7.1.26).
using quant::norm_cdf_as;

SimulationResult monte_carlo(const std::vector<SimPosition>& positions, std::uint64_t scenarios,
                             const std::optional<std::vector<std::vector<double>>>& correlation,
                             std::optional<std::uint64_t> seed,
                             const std::function<void()>& between_steps = {});

}  // namespace zv
