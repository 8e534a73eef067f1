// Fractional differentiation of price series and the simplified ADF test used
// to pick the smallest order that makes a series stationary.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace zv {

// The long ones call between_steps (when given) between steps of their work.

// Weights w_0 = 1, w_k = ((d - k) + 1) * (-w_{k-1}) / k until |w_k| falls below
// max(|threshold|, 1e-15), a weight is not finite, or 100,001 weights are held.
std::vector<double> frac_diff_weights(double d, double threshold);

// Fixed-width-window fractional difference; shorter than the input by
// len(weights) - 1. Non-finite outputs are stored as 0.0.
std::vector<double> frac_diff_ffd(std::span<const double> series, double d, double threshold,
                                  const std::function<void()>& between_steps = {});

// Full-memory fractional difference, as long as the input.
std::vector<double> frac_diff_expanding(std::span<const double> series, double d,
                                        const std::function<void()>& between_steps = {});

// t-statistic of beta in dy_t = alpha + beta * y_{t-1} + e_t.
double adf_statistic(std::span<const double> series);

// Grid search over d in [0, max_d] for the first order whose FFD series has an
// ADF statistic below the 5 % critical value; returns (d, [(d_i, stat_i)]).
std::pair<double, std::vector<std::pair<double, double>>> min_frac_diff(std::span<const double> series,
                                                                       double max_d, std::uint64_t n_steps,
                                                                       double weight_threshold,
                                                                       const std::function<void()>& between_steps = {});

}  // namespace zv
