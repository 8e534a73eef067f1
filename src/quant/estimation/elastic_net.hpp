// Elastic-net linear regression by cyclic coordinate descent on centred
// data, its lasso and ridge special cases and a cross-validated grid search.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv {

struct ElasticNetResult {
  std::vector<double> coefficients;
  double intercept;
  double alpha;
  double l1_ratio;
  std::uint64_t nonzero_count;
  double r_squared;
};

std::string repr(const ElasticNetResult& r);

using EnMatrix = std::vector<std::vector<double>>;

// The solver alone: (coefficients, intercept), settings taken as passed.
std::pair<std::vector<double>, double> coordinate_descent(const EnMatrix& x, const std::vector<double>& y,
                                                          double alpha, double l1_ratio, std::uint64_t max_iter,
                                                          double tol, const std::function<void()>& between_steps = {});

// The fits call between_steps (when given) between sweeps of coordinate descent.
ElasticNetResult elastic_net_fit(const EnMatrix& x, const std::vector<double>& y, double alpha, double l1_ratio,
                                 std::uint64_t max_iter, double tol, const std::function<void()>& between_steps = {});
std::vector<double> elastic_net_predict(const EnMatrix& x, const ElasticNetResult& result);
ElasticNetResult lasso_fit(const EnMatrix& x, const std::vector<double>& y, double alpha, const std::function<void()>& between_steps = {});
ElasticNetResult ridge_fit(const EnMatrix& x, const std::vector<double>& y, double alpha, const std::function<void()>& between_steps = {});
ElasticNetResult elastic_net_cv(const EnMatrix& x, const std::vector<double>& y,
                                const std::optional<std::vector<double>>& alphas,
                                const std::optional<std::vector<double>>& l1_ratios, std::uint64_t n_folds,
                                const std::function<void()>& between_steps = {});

}  // namespace zv
