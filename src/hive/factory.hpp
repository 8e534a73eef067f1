// The agent factory: new strategy agents from archetype templates, clones of
// existing agents, blank user agents and evolved genomes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "hive/types.hpp"

namespace zv::hive {

using Hyperparams = std::map<std::string, double>;

class AgentFactory {
 public:
  // The generator is seeded from the wall clock (whole nanoseconds at 100 ns
  // resolution, plus 1).
  AgentFactory();
  // A factory whose generator starts at `state` (for reproducible tests).
  explicit AgentFactory(std::uint64_t state);
  AgentFactory(const AgentFactory&) = delete;
  AgentFactory& operator=(const AgentFactory&) = delete;

  // ArgError::value "unknown archetype '...'; available: [...]" for a name
  // that is no template; nothing is counted then.
  HiveAgent spawn_from_template(const std::string& archetype, std::vector<std::string> markets, double capital);
  // Scales each hyperparameter by a uniform factor in [1 - |m|, 1 + |m|) when
  // `mutate` is set.
  HiveAgent spawn_from_clone(const HiveAgent& parent, bool mutate, double mutation_magnitude);
  HiveAgent spawn_from_user(std::vector<std::string> markets, double capital);
  HiveAgent spawn_from_evolution(StrategyGenome genome, std::vector<std::string> markets);

  // Template names in ascending byte order.
  static std::vector<std::string> available_templates();
  // A copy of the named template; empty for any other text.
  static Hyperparams template_config(const std::string& archetype);

  std::uint64_t agents_spawned() const { return spawned_.load(std::memory_order_relaxed); }
  std::uint64_t generator_state() const;

 private:
  void perturb(Hyperparams& hp, double magnitude);

  mutable std::mutex mu_;  // guards only the generator
  Lcg64 rng_;
  std::atomic<std::uint64_t> spawned_{0};
};

}  // namespace zv::hive
