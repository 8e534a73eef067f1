// The swarm coordinator: the registry of strategy agents, the operator's
// controls over them, fleet snapshots and the periodic tick that scores,
// culls, promotes and re-allocates capital.
//
// Every method takes the coordinator's mutex for its whole work and returns
// plain C++ copies, so the caller builds Python objects only after the lock
// is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

// Fixed at construction; stored as given (no validation).
struct CoordinatorSettings {
  std::uint64_t max_agents = 50;
  double total_capital = 100000.0;
  double max_capital_per_agent_pct = 0.15;
  double max_drawdown_pct = 0.20;
  double fitness_gamma = 1.5;
  std::uint32_t age_cull_days = 30;
  double min_sharpe_paper = 1.0;
  double min_sharpe_shadow = 1.2;
  double avalanche_reserve_pct = 0.15;
};

// Counts of what one tick did.
struct TickResult {
  std::uint64_t tick = 0;
  std::uint64_t fitness_updated = 0;
  std::uint64_t culled = 0;
  std::uint64_t promoted = 0;
  std::uint64_t scaled = 0;
  bool rebalanced = false;
  std::uint64_t total_agents = 0;
};

// One row of the fitness ranking.
struct RankingEntry {
  std::string agent_id;
  std::string genome_id;
  AgentLifecycle lifecycle = AgentLifecycle::Spawned;
  double capital = 0.0;
  std::vector<std::string> markets;
  double sharpe = 0.0;
  double pnl = 0.0;
  double max_drawdown = 0.0;
  double fitness = 0.0;
  double reputation = 0.0;
  std::uint32_t num_trades = 0;
  double age_days = 0.0;
  std::uint32_t generation = 0;
  std::optional<StrategyArchetype> archetype;
  SpawnSource source = SpawnSource::Template;
};

// Paper, Shadow and Live: the agents that trade or are being evaluated.
bool is_active_lifecycle(AgentLifecycle l);

// The fitness the tick stores for an agent (finite; 0.0 when it would not be).
double agent_fitness(double sharpe, double max_drawdown, std::uint32_t num_trades);

class SwarmCoordinator {
 public:
  explicit SwarmCoordinator(CoordinatorSettings settings = {});
  SwarmCoordinator(const SwarmCoordinator&) = delete;
  SwarmCoordinator& operator=(const SwarmCoordinator&) = delete;

  // Stores the agent (replacing one of the same id); Spawned agents also
  // enter the nursery queue. There is no capacity check.
  void add_agent(HiveAgent agent);
  // Removes the agent and archives its genome; the agent as it was stored.
  std::optional<HiveAgent> remove_agent(const std::string& agent_id);
  bool kill_agent(const std::string& agent_id);
  std::optional<HiveAgent> get_agent(const std::string& agent_id) const;
  std::vector<HiveAgent> all_agents() const;
  std::vector<HiveAgent> active_agents() const;

  bool pause_agent(const std::string& agent_id);
  bool resume_agent(const std::string& agent_id);
  bool scale_agent(const std::string& agent_id, double new_capital);
  double deploy_reserves(double amount) const;

  SwarmStatus swarm_status() const;
  std::vector<RankingEntry> agent_ranking() const;
  bool can_spawn() const;
  std::size_t agent_count() const;

  // One tick at the current wall-clock time.
  TickResult tick();
  // One tick with `now` (Unix seconds) as its clock reading.
  TickResult tick_at(double now);

  const CoordinatorSettings& settings() const { return settings_; }
  // Inspection for tests: the nursery queue and the archived genomes.
  std::vector<std::string> nursery() const;
  std::vector<StrategyGenome> genome_archive() const;
  std::uint64_t tick_count() const;

 private:
  std::optional<HiveAgent> remove_locked(const std::string& agent_id);

  const CoordinatorSettings settings_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, HiveAgent> registry_;
  std::vector<std::string> nursery_;
  std::vector<StrategyGenome> archive_;
  std::uint64_t ticks_ = 0;
};

}  // namespace zv::hive
