// Realized volatility under microstructure noise: the signature plot, the
// two-scale estimator and the noise variance.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::quant {

struct SignaturePlot {
  std::vector<std::uint64_t> frequencies;
  std::vector<double> realized_vols;
  std::uint64_t optimal_frequency = 1;
  double two_scale_rv = 0.0, noise_variance = 0.0;
};
std::string repr(const SignaturePlot& p);

SignaturePlot volatility_signature(const std::vector<double>& prices, std::optional<std::uint64_t> max_freq,
                                   std::uint64_t n_points,
                                   const std::function<void()>& between_steps = {});
double two_scale_realized_vol(const std::vector<double>& prices, std::uint64_t slow_freq);
double noise_variance_estimate(const std::vector<double>& prices);
std::uint64_t optimal_sampling_frequency(const std::vector<double>& prices);

}  // namespace zv::quant
