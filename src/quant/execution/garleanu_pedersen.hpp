// Gârleanu-Pedersen style execution towards a decaying-alpha aim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::quant {

struct GPTrajectory {
  // Parallel vectors: gp_optimal_trajectory writes the starting position at time 0 first, then one
  // entry per step.
  std::vector<double> times, positions;
  double target = 0.0, rate = 0.0, total_cost = 0.0;
};
std::string repr(const GPTrajectory& t);

double gp_urgency(double alpha_decay_rate, double temporary_impact, double risk_aversion, double volatility);
// Temporary impact comes before permanent impact here, the reverse of ac_optimal_schedule, and the
// compiler cannot catch a swap.
GPTrajectory gp_optimal_trajectory(double current_position, double target_position, double alpha_decay_rate,
                                   double temporary_impact, double permanent_impact, double risk_aversion,
                                   std::uint64_t n_steps, double dt);
// Returns 0 for a trajectory with fewer than two positions.
double gp_execution_cost(const GPTrajectory& trajectory, double temporary_impact, double permanent_impact);

}  // namespace zv::quant
