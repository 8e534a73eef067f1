// Per-agent Bayesian reputation (a Beta posterior over successes and
// failures) with derived capital and pheromone weights, plus a behavioural
// fingerprint of each agent's statistics for spotting style drift.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::hive {

class ReputationSystem {
 public:
  struct Spread {
    std::uint64_t count = 0;
    double mean = 0.0;
    double m2 = 0.0;
  };
  struct Record {
    double alpha = 1.0;
    double beta = 1.0;
    double score = 0.5;
    double confidence = 0.0;
    std::unordered_map<std::string, double> fp_mean;
    std::unordered_map<std::string, Spread> fp_spread;
  };
  // (agent_id, score, confidence), score descending.
  using Ranked = std::tuple<std::string, double, double>;

  ReputationSystem() = default;
  ReputationSystem(const ReputationSystem&) = delete;
  ReputationSystem& operator=(const ReputationSystem&) = delete;

  void update(const std::string& agent_id, bool success, double magnitude);
  std::pair<double, double> get(const std::string& agent_id) const;
  void decay(double dt_seconds, double halflife);
  double capital_weight(const std::string& agent_id) const;
  double pheromone_weight(const std::string& agent_id) const;
  bool detect_style_drift(const std::string& agent_id, const std::map<std::string, double>& current_stats,
                          double threshold) const;
  void update_fingerprint(const std::string& agent_id, const std::map<std::string, double>& stats);
  std::vector<Ranked> ranking() const;
  std::vector<std::string> top_agents(double fraction) const;
  std::vector<std::string> bottom_agents(double fraction) const;

  // The entries a fraction of `n` ranked agents selects: ceil(n x fraction)
  // with fraction clamped to [0, 1]; NaN selects none.
  static std::size_t fraction_count(std::size_t n, double fraction);

 private:
  static void refresh(Record& r);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> agents_;
};

}  // namespace zv::hive
