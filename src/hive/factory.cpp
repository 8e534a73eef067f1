#include "hive/factory.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/errors.hpp"

namespace zv::hive {

namespace {

using TemplateTable = std::map<std::string, Hyperparams>;

// Rebuilt on every use rather than cached: it is small and never changes.
TemplateTable template_table() {
  return {
      {"momentum",
       {{"signal_threshold", 0.5},
        {"position_size_mult", 1.0},
        {"stop_loss_pct", 0.05},
        {"take_profit_pct", 0.15},
        {"rebalance_interval", 3600.0},
        {"max_position_pct", 0.1}}},
      {"mean_reversion",
       {{"signal_threshold", 1.5}, {"position_size_mult", 0.8}, {"stop_loss_pct", 0.03}, {"take_profit_pct", 0.08}}},
      {"market_maker",
       {{"signal_threshold", 0.1},
        {"position_size_mult", 1.5},
        {"stop_loss_pct", 0.02},
        {"take_profit_pct", 0.04},
        {"spread_mult", 2.0}}},
      {"arbitrage", {{"signal_threshold", 0.01}, {"position_size_mult", 2.0}, {"stop_loss_pct", 0.01}}},
      {"volatility", {{"signal_threshold", 0.3}, {"position_size_mult", 0.7}, {"stop_loss_pct", 0.08}}},
      {"event_driven", {{"signal_threshold", 0.7}, {"position_size_mult", 1.2}, {"stop_loss_pct", 0.04}}},
      {"macro", {{"signal_threshold", 0.4}, {"position_size_mult", 0.6}, {"stop_loss_pct", 0.1}}},
      {"copy", {{"signal_threshold", 0.0}, {"position_size_mult", 0.5}, {"stop_loss_pct", 0.05}}},
      {"liquidation", {{"signal_threshold", 0.0}, {"position_size_mult", 1.0}, {"stop_loss_pct", 0.0}}},
  };
}

std::uint64_t clock_seed() {
  using namespace std::chrono;
  const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                         system_clock::now().time_since_epoch())
                         .count();
  if (ticks < 0) return 1;
  return static_cast<std::uint64_t>(ticks) * 100u + 1u;
}

// The genome every new (non-evolved) agent starts from.
StrategyGenome fresh_genome(SpawnSource source, std::vector<std::string> target_markets) {
  StrategyGenome g = new_strategy_genome();
  g.source = source;
  g.archetype.reset();
  g.generation = 0;
  g.holding_period = 0.0;
  g.directional_bias = 0.0;
  g.volatility_pref = 0.5;
  g.asset_focus = "cross";
  g.fitness = 0.0;
  g.sharpe = 0.0;
  g.max_drawdown = 0.0;
  g.num_trades = 0;
  g.complexity = 0;
  g.target_markets = std::move(target_markets);
  return g;
}

}  // namespace

AgentFactory::AgentFactory() : rng_(clock_seed()) {}

AgentFactory::AgentFactory(std::uint64_t state) : rng_(state) {}

std::uint64_t AgentFactory::generator_state() const {
  std::lock_guard lock(mu_);
  return rng_.state();
}

HiveAgent AgentFactory::spawn_from_template(const std::string& archetype, std::vector<std::string> markets,
                                            double capital) {
  TemplateTable table = template_table();
  auto it = table.find(archetype);
  if (it == table.end()) {
    std::string names = "[";
    bool first = true;
    for (const auto& [name, hp] : table) {
      if (!first) names += ", ";
      first = false;
      names += '"';
      names += name;
      names += '"';
    }
    names += ']';
    throw ArgError::value("unknown archetype '" + archetype + "'; available: " + names);
  }
  StrategyGenome g = fresh_genome(SpawnSource::Template, markets);
  g.archetype = from_value_text<StrategyArchetype>(it->first);
  g.hyperparams = it->second;
  HiveAgent agent = new_hive_agent(std::move(g));
  agent.capital = capital;
  agent.markets = std::move(markets);
  agent.hyperparams = std::move(it->second);
  spawned_.fetch_add(1, std::memory_order_relaxed);
  return agent;
}

void AgentFactory::perturb(Hyperparams& hp, double magnitude) {
  const double m = std::fabs(magnitude);
  std::lock_guard lock(mu_);
  for (auto& [name, v] : hp) {
    const double u = rng_.uniform();
    v = v * ((1.0 - m) + u * (2.0 * m));
  }
}

HiveAgent AgentFactory::spawn_from_clone(const HiveAgent& parent, bool mutate, double mutation_magnitude) {
  StrategyGenome g = parent.genome;
  g.genome_id = make_id("", 12);
  g.source = SpawnSource::Clone;
  g.lineage.push_back(parent.genome.genome_id);
  Hyperparams hp = parent.hyperparams;
  if (mutate) perturb(hp, mutation_magnitude);
  g.hyperparams = hp;
  HiveAgent agent = new_hive_agent(std::move(g));
  agent.capital = parent.capital;
  agent.markets = parent.markets;
  agent.hyperparams = std::move(hp);
  spawned_.fetch_add(1, std::memory_order_relaxed);
  return agent;
}

HiveAgent AgentFactory::spawn_from_user(std::vector<std::string> markets, double capital) {
  HiveAgent agent = new_hive_agent(fresh_genome(SpawnSource::User, markets));
  agent.capital = capital;
  agent.markets = std::move(markets);
  spawned_.fetch_add(1, std::memory_order_relaxed);
  return agent;
}

HiveAgent AgentFactory::spawn_from_evolution(StrategyGenome genome, std::vector<std::string> markets) {
  Hyperparams hp = genome.hyperparams;
  HiveAgent agent = new_hive_agent(std::move(genome));
  agent.markets = std::move(markets);
  agent.capital = 0.0;
  agent.hyperparams = std::move(hp);
  spawned_.fetch_add(1, std::memory_order_relaxed);
  return agent;
}

std::vector<std::string> AgentFactory::available_templates() {
  std::vector<std::string> names;
  for (const auto& [name, hp] : template_table()) names.push_back(name);
  // std::map already iterates in ascending byte order.
  return names;
}

Hyperparams AgentFactory::template_config(const std::string& archetype) {
  TemplateTable table = template_table();
  auto it = table.find(archetype);
  if (it == table.end()) return {};
  return std::move(it->second);
}

}  // namespace zv::hive
