// Self-impact model: fits the hive's own market impact from its fills
// (alpha + beta * sqrt(size / ADV) + gamma * sigma), gates orders whose
// predicted cost outweighs their expected alpha, and crosses opposite orders
// of the hive's agents internally before they reach a venue.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zv::hive {

struct FillObservation {
  double participation = 0.0;
  double volatility = 0.0;
  double realised_impact = 0.0;
};

struct CrossingOrder {
  std::string market_id;
  std::string side;  // "buy" or "sell": the waiting order's side
  double size = 0.0;  // not yet crossed
  double submitted_at = 0.0;
};

// A queued order that a later submission crossed: the caller already routed
// that order's residual to a venue and must reduce it by `amount`.
struct CounterpartCross {
  std::string market_id;
  std::string side;
  double amount = 0.0;
  double submitted_at = 0.0;  // identifies the queued residual
};

class SelfImpactModel {
 public:
  static constexpr std::size_t kFillCap = 10000;
  // Crossings waiting for take_crossings at most. A full list stops internal
  // crossing (every order then goes to its venue whole) rather than drop a
  // reduction the caller still has to make; the first refusal logs a warning.
  static constexpr std::size_t kCrossingCap = 10000;
  static constexpr const char* kLogTarget = "_zorvane::hive::impact";

  explicit SelfImpactModel(double impact_gate_margin = 0.5, bool internal_crossing = true);
  SelfImpactModel(const SelfImpactModel&) = delete;
  SelfImpactModel& operator=(const SelfImpactModel&) = delete;

  void record_fill(const std::string& market_id, double size, double expected_price, double actual_price, double adv,
                   double volatility);
  void calibrate();
  double predict_impact(const std::string& market_id, double size) const;
  bool gate_order(const std::string& market_id, double size, double alpha_estimate) const;
  double submit_for_crossing(const std::string& market_id, const std::string& side, double size);
  // Crossings of queued orders since the last call, oldest first; the list
  // is emptied (and crossing resumes if it was full).
  std::vector<CounterpartCross> take_crossings();
  void flush_stale(double max_age_seconds = 300.0);
  std::map<std::string, double> status() const;

  // Test access: the stored observations and the queue.
  std::vector<FillObservation> observations() const;
  std::vector<CrossingOrder> queue() const;

 private:
  double raw_impact(const std::string& market_id, double size) const;

  mutable std::mutex mu_;
  std::deque<FillObservation> fills_;
  std::deque<CrossingOrder> queue_;
  std::vector<CounterpartCross> crossings_;
  bool warned_full_ = false;  // since the list was last drained
  std::unordered_map<std::string, double> last_adv_;
  std::unordered_map<std::string, double> last_vol_;
  double alpha_ = 0.0001;
  double beta_ = 0.1;
  double gamma_ = 0.01;
  const double impact_gate_margin_;
  std::uint64_t total_fills_ = 0;
  double total_crossed_ = 0.0;
  std::uint32_t calibration_count_ = 0;
  const bool internal_crossing_;
};

}  // namespace zv::hive
