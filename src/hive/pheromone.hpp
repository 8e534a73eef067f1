// Pheromone field: nine signal channels per market that agents deposit on,
// that evaporate with the caller's time step, diffuse to related markets and
// saturate at a per-channel ceiling.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

class PheromoneField {
 public:
  static constexpr std::size_t kChannels = 9;
  // Source market -> (neighbour market, relationship weight) pairs.
  using Neighbors = std::map<std::string, std::vector<std::pair<std::string, double>>>;
  // Agent id -> the markets it is placed on.
  using AgentMarkets = std::map<std::string, std::vector<std::string>>;
  using Snapshot = std::map<std::string, std::map<std::string, double>>;

  PheromoneField();
  PheromoneField(const PheromoneField&) = delete;
  PheromoneField& operator=(const PheromoneField&) = delete;

  // The fixed settings, indexed by channel.
  const std::array<ChannelConfig, kChannels>& configs() const { return configs_; }

  void deposit(const std::string& market_id, PheromoneChannel channel, double amount, double agent_fitness,
               double avg_fitness = 1.0);
  void evaporate(double dt);
  void diffuse(const Neighbors& neighbors);
  void update_crowding(const AgentMarkets& agent_markets, std::uint64_t max_per_market);
  // evaporate, diffuse, update_crowding; each step locks on its own.
  void tick(double dt, const Neighbors& neighbors, const AgentMarkets& agent_markets, std::uint64_t max_per_market);

  // Nine zeros for an unknown market (which is not added).
  MarketPheromones sense(const std::string& market_id) const;
  Snapshot snapshot() const;
  void clear();
  double aggregate_opportunity() const;
  double aggregate_toxicity() const;
  std::vector<std::string> crowded_markets(double threshold) const;
  std::vector<std::string> opportunity_markets(double threshold) const;

 private:
  double mean_reading(PheromoneChannel c) const;
  std::vector<std::string> markets_above(PheromoneChannel c, double threshold) const;
  MarketPheromones& entry(const std::string& market_id);  // caller holds mu_

  const std::array<ChannelConfig, kChannels> configs_;
  mutable std::mutex mu_;
  std::map<std::string, MarketPheromones> markets_;
};

}  // namespace zv::hive
