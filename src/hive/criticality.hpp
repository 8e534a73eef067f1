// Criticality monitor: swarm-level early-warning indicators computed from a
// snapshot of market series, and the avalanche reserve that is released when
// a market-wide drawdown goes past a threshold.
#pragma once

#include <boost/circular_buffer.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

// The numeric indicators, exposed so they can be checked one by one. Every
// std is the population standard deviation.
namespace criticality {

// ln(p[t+1] / p[t]) for each step, a non-finite result becoming 0.0.
std::vector<double> log_returns(const std::vector<double>& prices);
// Pearson correlation of the newest common stretch of x and y, clamped to
// [-1, 1]; 0.0 for fewer than two common values or a flat series.
double pair_correlation(const std::vector<double>& x, const std::vector<double>& y);
// Largest eigenvalue of the correlation matrix over the number of series,
// clamped to [0, 1]; 0.0 for fewer than two series.
double contagion(const std::vector<std::vector<double>>& corr);
// Rescaled-range Hurst exponent, clamped to [0, 1]; 0.5 when undetermined.
double hurst_rs(const std::vector<double>& x);
// Root mean square of x[0], x[b], x[2b], ...; 0.0 when b exceeds the length.
double vol_at_stride(const std::vector<double>& x, std::size_t b);
// Normalised 20-bin Shannon entropy; 1.0 for no values, 0.0 for a flat series.
double binned_entropy(const std::vector<double>& x);
// Transfer entropy from source to target over their newest common stretch,
// on three-state symbolisations; 0.0 for fewer than 10 common values.
double transfer_entropy(const std::vector<double>& source, const std::vector<double>& target);

}  // namespace criticality

class CriticalityMonitor {
 public:
  using SeriesMap = std::map<std::string, std::vector<double>>;

  explicit CriticalityMonitor(double avalanche_reserve_pct = 0.15, double avalanche_deploy_threshold = 0.30,
                              double total_capital = 100000.0);

  CriticalityMonitor(const CriticalityMonitor&) = delete;
  CriticalityMonitor& operator=(const CriticalityMonitor&) = delete;

  // The fifteen indicators for one snapshot. `feed_spreads` are the current
  // spreads of the feeds (their names play no part).
  CriticalityReport compute_report(const SeriesMap& price_series, const SeriesMap& volume_series,
                                   const std::vector<double>& feed_spreads, double vpin_aggregate = 0.0,
                                   double bocpd_probability = 0.0, double vine_tail_risk = 0.0);

  // Releases part of the reserve when |market_drawdown| is beyond the
  // threshold; returns the amount released (0.0 when nothing is).
  double avalanche_check(double market_drawdown);
  void replenish_reserve(double amount);
  double reserve_remaining() const;

 private:
  static constexpr std::size_t kSpreadHistory = 120;

  const double avalanche_reserve_pct_;
  const double avalanche_deploy_threshold_;
  const double total_capital_;

  mutable std::mutex mu_;
  double reserve_;
  boost::circular_buffer<double> spread_history_{kSpreadHistory};
  double last_mean_abs_correlation_ = 0.0;
};

}  // namespace zv::hive
