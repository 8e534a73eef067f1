// Optimal exit by Longstaff-Schwartz regression over simulated price paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv::quant {

struct StopPolicy {
  std::vector<double> exercise_boundary;
  double expected_payoff = 0.0, optimal_stop_time = 0.0;
};
std::string repr(const StopPolicy& p);

std::vector<std::vector<double>> generate_gbm_paths(double s0, double mu, double sigma, double dt,
                                                    std::uint64_t n_steps, std::uint64_t n_paths,
                                                    std::uint64_t seed,
                                                    const std::function<void()>& between_steps = {});
// Both call between_steps (when given) between steps of their work.
StopPolicy longstaff_schwartz(const std::vector<std::vector<double>>& paths, double strike, std::uint64_t n_basis,
                              const std::function<void()>& between_steps = {});
bool should_exit(double price, const std::vector<double>& boundary, std::uint64_t time_step);

}  // namespace zv::quant
