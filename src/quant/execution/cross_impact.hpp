// Cross impact: how each market's signed flow moves every market's returns,
// projected onto the positive-semidefinite matrices.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zv::quant {

struct CrossImpactMatrix {
  std::vector<std::vector<double>> matrix;
  std::vector<std::string> market_names;
  std::vector<double> eigenvalues;
  bool is_psd = true;
};
std::string repr(const CrossImpactMatrix& m);

// The fits call between_steps now and then (it may throw to abandon the fit).
// Callers guarantee at least 2 series, each of the first return series' length.
CrossImpactMatrix fit_cross_impact(const std::vector<std::vector<double>>& returns,
                                   const std::vector<std::vector<double>>& volumes,
                                   const std::vector<std::string>& names,
                                   const std::function<void()>& between_steps = {});
// Checks its input strictly (ArgError, ValueError) and fits.
CrossImpactMatrix estimate_cross_impact(const std::vector<std::vector<double>>& returns_matrix,
                                        const std::vector<std::vector<double>>& volume_matrix,
                                        const std::vector<std::string>& names,
                                        const std::function<void()>& between_steps = {});

class CrossImpactEstimator {
 public:
  CrossImpactEstimator(std::uint64_t n_markets, std::uint64_t lookback);
  void add_observation(const std::vector<double>& returns, const std::vector<double>& signed_volumes);
  // Fits on a copy of the windows taken under the mutex.
  CrossImpactMatrix estimate(const std::function<void()>& between_steps = {}) const;

 private:
  mutable std::mutex mu_;
  std::size_t n_;
  std::size_t lookback_;
  std::vector<std::deque<double>> returns_, volumes_;
};

}  // namespace zv::quant
