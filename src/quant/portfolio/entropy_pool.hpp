// Entropy pooling: the scenario probabilities closest to a prior in relative
// entropy that meet linear views on expected values, found by a damped Newton
// method on the views' multipliers; and the weighted moments of a scenario set.
// Inputs are checked here and refused with ArgError::value.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zv {

struct ViewConstraint {
  std::vector<double> coefficients;
  double bound = 0.0;
  bool is_equality = true;

  // Checks: non-empty coefficients, finite bound, finite coefficients.
  static ViewConstraint make(std::vector<double> coefficients, double bound, bool is_equality);
};

struct EntropyPoolResult {
  std::vector<double> posterior_probs;
  std::vector<double> prior_probs;
  double relative_entropy = 0.0;
  double effective_scenarios = 0.0;
  // False when the views could not all be met (contradictory views or a bound
  // outside the scenarios' range): the posterior is then the solver's last
  // iterate, not a solution.
  bool converged = true;
};

EntropyPoolResult entropy_pool(const std::vector<double>& prior_probs,
                               const std::vector<std::vector<double>>& scenarios,
                               const std::vector<ViewConstraint>& views,
                               const std::function<void()>& between_steps = {});

std::vector<double> posterior_mean(const std::vector<double>& probs, const std::vector<std::vector<double>>& scenarios);
std::vector<std::vector<double>> posterior_covariance(const std::vector<double>& probs,
                                                      const std::vector<std::vector<double>>& scenarios);

std::string repr(const ViewConstraint& v);
std::string repr(const EntropyPoolResult& r);

}  // namespace zv
