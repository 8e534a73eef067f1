// Trading statistics: order-flow and change detectors, Hawkes intensities,
// microstructure measures, information measures, time-series diagnostics,
// prediction-market Greeks and risk / multiple-testing statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zv::quant {

using Vec = std::vector<double>;
using Level = std::pair<double, double>;  // (price, quantity)
using Matrix = std::vector<Vec>;

// ---- detectors ----

class OfiTracker {
 public:
  double update(double best_bid_qty, double best_ask_qty);
  double cumulative() const;
  void reset();
  std::string repr() const;

 private:
  mutable std::mutex mu_;
  double prev_bid_ = 0.0, prev_ask_ = 0.0, cumulative_ = 0.0;
  bool has_previous_ = false;
};

class VpinDetector {
 public:
  // Throws std::bad_alloc when the window for n_buckets cannot be reserved.
  VpinDetector(double bucket_volume, std::uint64_t n_buckets);
  double update(double price, double volume, bool is_buy);
  double current_vpin() const;
  void reset();
  std::string repr() const;

 private:
  mutable std::mutex mu_;
  double bucket_volume_;
  std::size_t n_buckets_;
  std::vector<std::pair<double, double>> ring_;  // capacity n_buckets_, oldest at head_
  std::size_t head_ = 0, count_ = 0;
  double buy_ = 0.0, sell_ = 0.0, volume_ = 0.0, vpin_ = 0.0;
};

class CusumDetector {
 public:
  CusumDetector(double threshold, double drift);
  bool update(double value);
  double upper() const;
  double lower() const;
  void reset();
  std::string repr() const;

 private:
  mutable std::mutex mu_;
  double threshold_, drift_;
  std::uint64_t count_ = 0;
  double mean_ = 0.0, m2_ = 0.0, upper_ = 0.0, lower_ = 0.0;
};

class HawkesProcess {
 public:
  // Throws std::bad_alloc when storage for max_events cannot be reserved.
  HawkesProcess(double mu, double alpha, double beta, std::uint64_t max_events);
  void add_event(double timestamp);
  double intensity(double t) const;
  double intensity_now() const;
  double expected_events(double t, double horizon) const;
  double branching_ratio() const;
  std::uint64_t event_count() const;
  void reset();
  std::string repr() const;

 private:
  double intensity_locked(double t) const;
  mutable std::mutex mu_;
  double mu_rate_, alpha_, beta_;
  std::size_t max_events_;
  std::vector<double> ring_;
  std::size_t head_ = 0, count_ = 0;
};

// ---- microstructure ----
double roll_spread(const Vec& returns);
double amihud_ratio(const Vec& returns, const Vec& volumes);
double kyles_lambda(const Vec& price_changes, const Vec& signed_volumes);
double weighted_mid(const std::vector<Level>& bids, const std::vector<Level>& asks);
double lob_imbalance(const std::vector<Level>& bids, const std::vector<Level>& asks, std::uint64_t levels);
double effective_spread(double fill_price, double mid, bool is_buy);
double realized_spread(double fill_price, double mid_after, bool is_buy);

// ---- information measures ----
double shannon_entropy(double p);
double joint_entropy(const Vec& probs);
double kl_divergence(const Vec& p, const Vec& q);
double mutual_information(const Vec& x, const Vec& y, std::uint64_t n_bins,
                          const std::function<void()>& between_steps = {});
double transfer_entropy(const Vec& source, const Vec& target, std::uint64_t lag, std::uint64_t n_bins,
                        const std::function<void()>& between_steps = {});

// ---- time-series diagnostics ----
double hurst_exponent(const Vec& series, const std::function<void()>& between_steps = {});
double variance_ratio(std::span<const double> returns, std::uint64_t period,
                      const std::function<void()>& between_steps = {});
double signal_half_life(const Vec& values);

// ---- prediction-market Greeks ----
struct PredictionGreeks {
  double delta = 0.0, gamma = 0.0, theta = 0.0, vega = 0.0;
};
std::string repr(const PredictionGreeks& g);
PredictionGreeks prediction_greeks(double price, double size, bool is_yes, double t_hours, double vol);

// ---- risk and multiple testing ----
double inverse_normal_cdf(double p);
Vec average_ranks(const Vec& values, const std::function<void()>& between_steps = {});
double information_coefficient(const Vec& predictions, const Vec& outcomes,
                               const std::function<void()>& between_steps = {});
double deflated_sharpe(double sharpe, std::uint64_t n_obs, std::uint64_t n_trials, double skew, double kurt);
std::vector<bool> benjamini_hochberg(const Vec& p_values, double alpha, const std::function<void()>& between_steps = {});
double bonferroni_threshold(double alpha, std::uint64_t n_trials);
double cornish_fisher_var(const Vec& returns, double confidence);
double cornish_fisher_cvar(const Vec& returns, double confidence);
std::pair<Matrix, double> ledoit_wolf_shrinkage(const Matrix& returns, const std::function<void()>& between_steps = {});

}  // namespace zv::quant
