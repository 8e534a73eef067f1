// Market making by backward induction of the HJB equation on a grid of time
// steps and inventory levels, and quote lookup in the solved grid.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv::quant {

struct HJBConfig {
  std::int32_t max_inventory = 10;
  std::uint64_t n_time_steps = 100;
  double gamma = 0.1, sigma = 0.3, kappa = 1.5, alpha = 0.01, terminal_time = 1.0;
  // Throws ArgError (ValueError) for non-positive or NaN values.
  static HJBConfig make(std::int32_t max_inventory, std::uint64_t n_time_steps, double gamma, double sigma,
                        double kappa, double alpha, double terminal_time);
};

using Grid = std::vector<std::vector<double>>;

struct HJBSolution {
  Grid bid_deltas, ask_deltas, value_function;
  HJBConfig config;
};

struct HJBQuote {
  double bid_delta = 0.0, ask_delta = 0.0, spread = 0.0, value = 0.0;
};

std::string repr(const HJBConfig& c);
std::string repr(const HJBSolution& s);
std::string repr(const HJBQuote& q);

// Throws ArgError (ValueError) when the grid cannot be sized and
// std::bad_alloc when it cannot be allocated.
// between_steps (when given) is called between time steps.
HJBSolution solve_hjb(const HJBConfig& config, const std::function<void()>& between_steps = {});
HJBQuote hjb_quote(const HJBSolution& solution, std::int32_t inventory, double time_fraction);
double hjb_arrival_rate(double delta, double kappa, double alpha);

}  // namespace zv::quant
