// Portable alpha: single-factor alpha/beta decomposition, per-factor
// exposures, neutrality gaps against target betas and an EWMA beta updated one
// observation at a time. Never raises for values or lengths: lists are cut to
// the shortest and non-finite statistics are reported as 0.0.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace zv {

struct FactorExposure {
  std::string factor_name;
  double beta = 0.0;
  double r_squared = 0.0;
  double residual_vol = 0.0;
};

struct AlphaDecomposition {
  double alpha = 0.0;
  double beta = 0.0;
  double r_squared = 0.0;
  std::vector<double> residual_returns;
  double tracking_error = 0.0;
  double information_ratio = 0.0;
};

struct NeutralityTarget {
  std::string factor_name;
  double target_beta = 0.0;
  double tolerance = 0.05;
};

struct NeutralityAdjustment {
  std::string factor_name;
  double current_beta = 0.0;
  double target_beta = 0.0;
  double hedge_ratio = 0.0;
  bool is_within_tolerance = false;
};

// Regression of the portfolio series on the factor series.
AlphaDecomposition single_factor_regression(std::vector<double> portfolio, const std::vector<double>& factor);
AlphaDecomposition beta_decompose(const std::vector<double>& portfolio, const std::vector<double>& factor);
std::vector<FactorExposure> compute_factor_exposures(const std::vector<double>& portfolio,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<std::vector<double>>& factors,
                                                     const std::function<void()>& between_steps = {});
std::vector<NeutralityAdjustment> neutrality_adjustment(const std::vector<double>& current_betas,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<double>& target_betas,
                                                        const std::vector<double>& tolerances);
std::tuple<double, double, double> incremental_beta_update(double prev_cov, double prev_var, double new_port_ret,
                                                           double new_factor_ret, double decay);

std::string repr(const FactorExposure& v);
std::string repr(const AlphaDecomposition& v);
std::string repr(const NeutralityTarget& v);
std::string repr(const NeutralityAdjustment& v);

}  // namespace zv
