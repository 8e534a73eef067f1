// Robust mean-variance portfolios under an ellipsoidal uncertainty set for the
// expected returns: the worst-case return of given weights, a projected
// gradient solver over box-and-budget constraints, and the frontier traced by
// rising uncertainty budgets. Inputs are checked here (ArgError::value).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zv {

struct RobustPortfolioResult {
  std::vector<double> weights;
  double worst_case_return = 0.0;
  double nominal_return = 0.0;
  double uncertainty_budget = 0.0;
};

RobustPortfolioResult robust_optimize(const std::vector<double>& expected_returns,
                                      const std::vector<std::vector<double>>& covariance,
                                      const std::vector<double>& return_uncertainty, double uncertainty_budget,
                                      double max_weight, double min_weight,
                                      const std::function<void()>& between_steps = {});

double worst_case_return(const std::vector<double>& weights, const std::vector<double>& expected_returns,
                         const std::vector<double>& return_uncertainty, double budget);

std::vector<std::pair<double, double>> robust_efficient_frontier(const std::vector<double>& expected_returns,
                                                                 const std::vector<std::vector<double>>& covariance,
                                                                 const std::vector<double>& return_uncertainty,
                                                                 std::size_t n_points,
                                                                 const std::function<void()>& between_steps = {});

// Approximate projection onto {lo <= w[i] <= hi, sum w = 1}; needs lo <= hi.
std::vector<double> project_weights(std::vector<double> v, double lo, double hi);

std::string repr(const RobustPortfolioResult& r);

}  // namespace zv
