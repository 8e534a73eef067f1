// The hive's shared view: internal prediction markets whose consensus
// follows the agents' confidence- and capital-weighted probabilities, with
// payouts from losers to winners on resolution; plus three stateless
// combination rules (IC-weighted signals, softmax expert weights and
// Dempster's rule on singleton hypotheses).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

class ConsensusEngine {
 public:
  // The identifier source; replaceable so tests can force a clash.
  using IdSource = std::function<std::string()>;

  ConsensusEngine();
  explicit ConsensusEngine(IdSource ids);

  // Opens a market and returns its id. An id that already names a market is
  // never reused: a fresh one is drawn until it is free.
  std::string create_market(std::string question, double deadline);
  // Adds or replaces the agent's view; unknown or resolved markets ignore it.
  void submit_view(const std::string& market_id, const std::string& agent_id, double probability, double confidence,
                   double capital_weight);
  // Payouts by agent id; empty for an unknown or already resolved market.
  std::map<std::string, double> resolve_market(const std::string& market_id, bool outcome);
  // The stored consensus, 0.5 for an unknown market.
  double consensus_probability(const std::string& market_id) const;
  std::vector<InternalMarket> active_markets() const;
  // Resolves every open market whose deadline has passed as false (no payouts).
  void expire_markets();
  // As above at a given clock reading.
  void expire_markets_at(double now);

  // Stateless rules; they take no lock.
  static double ic_weighted_combine(const std::map<std::string, double>& signals,
                                    const std::map<std::string, double>& ics);
  static std::map<std::string, double> compute_expert_weights(
      const std::map<std::string, std::vector<double>>& agent_returns, double temperature);
  static std::map<std::string, double> dempster_shafer_combine(const std::vector<std::map<std::string, double>>& beliefs);

  // Number of markets held, resolved ones included.
  std::size_t market_count() const;

 private:
  struct AgentView {
    std::string agent_id;
    double probability = 0.0;
    double confidence = 0.0;
    double capital_weight = 0.0;
    double stake = 0.0;
  };
  struct Entry {
    InternalMarket market;
    std::vector<AgentView> views;  // in order of each agent's first submission
  };

  static void recompute_consensus(Entry& e);

  IdSource ids_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> markets_;
};

}  // namespace zv::hive
