// Live correlations between markets: pairwise matrices, the best
// diversifiers, constant-time updates from running sums, regime-shift tests
// on mean correlation and contagion scores. Nothing here raises for values:
// degenerate input gives neutral results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zv {

struct CorrelationEntry {
  std::string market_a;
  std::string market_b;
  double correlation = 0.0;
  std::uint64_t num_observations = 0;
};

struct DecorrelationResult {
  std::string market_id;
  double avg_correlation = 0.0;
  double max_correlation = 0.0;
  double diversification_score = 0.0;
};

struct RegimeShiftResult {
  bool shifted = false;
  double old_mean_corr = 0.0;
  double new_mean_corr = 0.0;
  double change_magnitude = 0.0;
  double confidence = 0.0;
};

struct ContagionAlert {
  std::string source_market;
  std::vector<std::string> affected_markets;
  double contagion_score = 0.0;
  double avg_correlation = 0.0;
};

// (correlation, number of points used) over the common prefix.
std::pair<double, std::uint64_t> pairwise_correlation(const std::vector<double>& x, const std::vector<double>& y);
// These two call between_steps before each pair (it may throw to abandon the
// call).
std::vector<CorrelationEntry> live_correlation_matrix(const std::vector<std::string>& ids,
                                                      const std::vector<std::vector<double>>& returns,
                                                      const std::function<void()>& between_steps = {});
std::vector<DecorrelationResult> find_decorrelated(const std::vector<std::string>& ids,
                                                   const std::vector<std::vector<double>>& returns,
                                                   std::uint64_t top_n,
                                                   const std::function<void()>& between_steps = {});
std::tuple<std::uint64_t, double, double, double, double, double, double> incremental_correlation_update(
    std::uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2, double new_x,
    double new_y);
RegimeShiftResult detect_regime_shift(const std::vector<double>& historical, const std::vector<double>& recent,
                                      double threshold);
ContagionAlert contagion_score(const std::string& source, const std::vector<std::string>& ids,
                               const std::vector<double>& correlations, const std::vector<double>& price_changes,
                               double threshold);

std::string repr(const CorrelationEntry& e);
std::string repr(const DecorrelationResult& r);
std::string repr(const RegimeShiftResult& r);
std::string repr(const ContagionAlert& a);

}  // namespace zv
