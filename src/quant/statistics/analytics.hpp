// Forecast calibration analytics: log loss, reliability table and the decay of
// realised edge by time to resolution.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zv::analytics {

struct CalibrationResult {
  std::vector<std::tuple<double, double, std::uint32_t>> bins;  // (center, frequency, count)
  double brier_score = 0.0;
  double log_loss = 0.0;
  double ece = 0.0;
};

struct EdgeDecayResult {
  std::vector<std::pair<double, double>> decay_curve;  // (hours before resolution, mean edge)
  double half_life_hours = 0.0;
};

std::string repr(const CalibrationResult& r);
std::string repr(const EdgeDecayResult& r);

// Throw ArgError (ValueError) on mismatched or empty input.
double log_loss(const std::vector<double>& predictions, const std::vector<double>& outcomes);
CalibrationResult calibration_curve(const std::vector<double>& predictions, const std::vector<double>& outcomes,
                                    std::uint64_t n_bins);
// Throws std::bad_alloc when n_buckets / n_bins cannot be allocated.
EdgeDecayResult edge_decay(const std::vector<double>& entry_prices, const std::vector<double>& outcomes,
                           const std::vector<double>& entry_ts, const std::vector<double>& resolution_ts,
                           std::uint64_t n_buckets);

}  // namespace zv::analytics
