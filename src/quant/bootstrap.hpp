// Bootstrap resampling: independent, block and stationary schemes, the
// permutation test of two means, forecast intervals and the jackknife. Each
// call owns one seeded generator, so equal arguments give equal results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/random.hpp"

namespace zv {

struct BootstrapResult {
  double point_estimate = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double std_error = 0.0;
  std::uint64_t n_resamples = 0;
  double bias = 0.0;
};

struct BootstrapHypothesisResult {
  double test_statistic = 0.0;
  double p_value = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  bool reject = false;
};

struct JackknifeResult {
  std::vector<double> pseudovalues;
  double estimate = 0.0;
  double bias = 0.0;
  double std_error = 0.0;
};

std::string repr(const BootstrapResult& r);
std::string repr(const BootstrapHypothesisResult& r);
std::string repr(const JackknifeResult& r);

// xoshiro256++ seeded through SplitMix64; one output per operation.
class ResampleRng {
 public:
  explicit ResampleRng(std::uint64_t seed) : g_(seed) {}
  std::uint64_t next_u64() { return g_.next_u64(); }
  double next_uniform() { return u64_to_unit(g_.next_u64()); }
  // floor(uniform * m), saturated, then mod m; m >= 1.
  std::uint64_t next_index(std::uint64_t m);

 private:
  Xoshiro256pp g_;
};

// Ascending sort with NaN placed after every number, so that a NaN never
// breaks the ordering the sort relies on.
void sort_nan_last(std::vector<double>& v);
std::pair<double, double> percentile_interval(std::vector<double>& values, double confidence);
BootstrapResult summarize_bootstrap(double point_estimate, std::vector<double> stats, double confidence,
                                    std::uint64_t n_resamples);

BootstrapResult bootstrap_mean(const std::vector<double>& data, std::uint64_t n_resamples, double confidence,
                               std::uint64_t seed);
BootstrapResult bootstrap_sharpe(const std::vector<double>& returns, std::uint64_t n_resamples, double confidence,
                                 std::uint64_t seed);
BootstrapResult bootstrap_var(const std::vector<double>& returns, double var_level, std::uint64_t n_resamples,
                              double confidence, std::uint64_t seed);
BootstrapResult bootstrap_correlation(const std::vector<double>& x, const std::vector<double>& y,
                                      std::uint64_t n_resamples, double confidence, std::uint64_t seed);
BootstrapResult bootstrap_edge(const std::vector<double>& predictions, const std::vector<double>& outcomes,
                               std::uint64_t n_resamples, double confidence, std::uint64_t seed);
BootstrapResult block_bootstrap(const std::vector<double>& data, std::uint64_t block_size, std::uint64_t n_resamples,
                                double confidence, std::uint64_t seed);
BootstrapResult circular_block_bootstrap(const std::vector<double>& data, std::uint64_t block_size,
                                         std::uint64_t n_resamples, double confidence, std::uint64_t seed);
BootstrapResult stationary_bootstrap(const std::vector<double>& data, double expected_block_size,
                                     std::uint64_t n_resamples, double confidence, std::uint64_t seed);
BootstrapHypothesisResult bootstrap_hypothesis_test(const std::vector<double>& a, const std::vector<double>& b,
                                                    std::uint64_t n_resamples, std::uint64_t seed);
BootstrapResult bootstrap_prediction_interval(const std::vector<double>& residuals, double point_forecast,
                                              std::uint64_t n_resamples, double confidence, std::uint64_t seed);
double jackknife_statistic(const std::vector<double>& values, const std::string& statistic);
JackknifeResult jackknife_bias(const std::vector<double>& data, const std::string& statistic);

}  // namespace zv
