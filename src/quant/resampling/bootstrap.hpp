// Bootstrap resampling: independent, block and stationary schemes, the
// permutation test of two means, forecast intervals and the jackknife. Each
// call owns one seeded generator, so equal arguments give equal results.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// Every resampling function calls between_steps (when given) between its steps,
// and computes into its own storage: abandoning it by an exception from
// between_steps leaves nothing behind.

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

BootstrapResult bootstrap_mean(std::span<const double> data, std::uint64_t n_resamples, double confidence,
                               std::uint64_t seed, const std::function<void()>& between_steps = {});
BootstrapResult bootstrap_sharpe(std::span<const double> returns, std::uint64_t n_resamples, double confidence,
                                 std::uint64_t seed, const std::function<void()>& between_steps = {});
BootstrapResult bootstrap_var(std::span<const double> returns, double var_level, std::uint64_t n_resamples,
                              double confidence, std::uint64_t seed, const std::function<void()>& between_steps = {});
BootstrapResult bootstrap_correlation(std::span<const double> x, std::span<const double> y,
                                      std::uint64_t n_resamples, double confidence, std::uint64_t seed,
                                      const std::function<void()>& between_steps = {});
BootstrapResult bootstrap_edge(std::span<const double> predictions, std::span<const double> outcomes,
                               std::uint64_t n_resamples, double confidence, std::uint64_t seed,
                               const std::function<void()>& between_steps = {});
BootstrapResult block_bootstrap(std::span<const double> data, std::uint64_t block_size, std::uint64_t n_resamples,
                                double confidence, std::uint64_t seed, const std::function<void()>& between_steps = {});
BootstrapResult circular_block_bootstrap(std::span<const double> data, std::uint64_t block_size,
                                         std::uint64_t n_resamples, double confidence, std::uint64_t seed,
                                         const std::function<void()>& between_steps = {});
BootstrapResult stationary_bootstrap(std::span<const double> data, double expected_block_size,
                                     std::uint64_t n_resamples, double confidence, std::uint64_t seed,
                                     const std::function<void()>& between_steps = {});
BootstrapHypothesisResult bootstrap_hypothesis_test(std::span<const double> a, std::span<const double> b,
                                                    std::uint64_t n_resamples, std::uint64_t seed,
                                                    const std::function<void()>& between_steps = {});
BootstrapResult bootstrap_prediction_interval(std::span<const double> residuals, double point_forecast,
                                              std::uint64_t n_resamples, double confidence, std::uint64_t seed,
                                              const std::function<void()>& between_steps = {});
double jackknife_statistic(std::span<const double> values, const std::string& statistic);
JackknifeResult jackknife_bias(std::span<const double> data, const std::string& statistic,
                               const std::function<void()>& between_steps = {});

}  // namespace zv
