// Almgren-Chriss optimal liquidation schedules and their efficient frontier.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zv::quant {

// Every member has an empty or zero default, so a value-initialised trajectory holds no schedule
// and no frontier points.
struct ACTrajectory {
  std::vector<double> schedule;
  double expected_cost = 0.0, variance = 0.0;
  std::vector<std::pair<double, double>> efficient_frontier;
};
std::string repr(const ACTrajectory& t);

// The parameters are all doubles, so swapped arguments compile silently. Volatility, then
// permanent, then temporary impact is the order in all three functions here.
double ac_kappa(double volatility, double permanent_impact, double temporary_impact, double risk_aversion);
ACTrajectory ac_optimal_schedule(double total_shares, std::uint64_t n_steps, double volatility,
                                 double permanent_impact, double temporary_impact, double risk_aversion);
// Takes n_points where ac_optimal_schedule takes risk_aversion. The default between_steps is an
// empty std::function, and calling an empty one throws std::bad_function_call, so it has to be
// tested first.
std::vector<std::pair<double, double>> ac_efficient_frontier(double total_shares, std::uint64_t n_steps,
                                                             double volatility, double permanent_impact,
                                                             double temporary_impact, std::uint64_t n_points,
                                                             const std::function<void()>& between_steps = {});

}  // namespace zv::quant
