// Metamorphic executor: slices a parent order into a randomised execution
// plan (sizes, delays, aggression, venues, price offsets, optional decoys) so
// that repeated executions leave no regular footprint.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "hive/types.hpp"

namespace zv::hive {

// The hive's generator seed: wall-clock nanoseconds since the epoch plus 1,
// or 1 when the clock reads before the epoch.
std::uint64_t hive_clock_seed();

class MetamorphicExecutor {
 public:
  explicit MetamorphicExecutor(double size_jitter = 0.15, double aggression_alpha = 2.0,
                               double aggression_beta = 5.0, bool enabled = true);
  MetamorphicExecutor(const MetamorphicExecutor&) = delete;
  MetamorphicExecutor& operator=(const MetamorphicExecutor&) = delete;

  // `venues` given and non-empty: the plan's venues; absent or empty: the
  // executor's own list. Throws ArgError (value) when no venue is left.
  ExecutionPlan create_plan(const std::string& market_id, const std::string& side, double total_size,
                            double urgency = 1.0, std::uint64_t n_slices = 0, bool add_decoys = false,
                            const std::optional<std::vector<std::string>>& venues = std::nullopt);
  double behavioral_entropy() const;
  void increase_randomization(double factor);
  void decrease_randomization(double factor);
  void set_venues(const std::vector<std::string>& venues);
  std::map<std::string, double> status() const;

  // Gamma(k) with scale 1 from `rng` (Marsaglia-Tsang, boosted below 1).
  static double gamma_draw(Lcg64& rng, double k);

 private:
  double beta_draw();          // caller holds mu_
  double entropy_locked() const;

  mutable std::mutex mu_;
  double size_jitter_;
  double aggression_alpha_;
  double aggression_beta_;
  bool enabled_;
  std::vector<std::string> venues_{"default"};
  std::deque<double> entropy_history_;
  std::uint64_t plans_created_ = 0;
  Lcg64 rng_;
};

}  // namespace zv::hive
