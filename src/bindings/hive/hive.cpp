// The hive's registration step: the eight enumerations, the sixteen records
// and the thirteen active classes, each added in its fixed place.
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

// Registers the hive's Python types in one pass over a single registry: enumerations, then plain
// records, then the classes that act on them. A record that is part of another comes before it:
// StrategyGenome before HiveAgent, ExecutionSlice before ExecutionPlan, CausalEdge before
// CausalGraph.
void register_hive_classes(kit::Registry& reg) {
  // Enumerations go first because several record constructors take their members as defaults, such
  // as AutonomyMode::Observe in HiveConfig and Severity::Sev4Low in Incident.
  hive::add_hive_enums(reg);
  hive::add_ChannelConfig(reg);
  hive::add_MarketPheromones(reg);
  hive::add_HiveConfig(reg);
  hive::add_StrategyGenome(reg);
  hive::add_HiveAgent(reg);
  hive::add_CriticalityReport(reg);
  hive::add_HiveDecision(reg);
  hive::add_ConsensusView(reg);
  hive::add_InternalMarket(reg);
  hive::add_ImprintAction(reg);
  hive::add_Incident(reg);
  hive::add_SwarmStatus(reg);
  hive::add_ExecutionSlice(reg);
  hive::add_ExecutionPlan(reg);
  hive::add_CausalEdge(reg);
  hive::add_CausalGraph(reg);
  hive::bind_PheromoneField(reg);
  hive::bind_ReputationSystem(reg);
  hive::bind_ConsensusEngine(reg);
  hive::bind_CriticalityMonitor(reg);
  hive::bind_SelfImpactModel(reg);
  hive::bind_ImprintSystem(reg);
  hive::bind_CausalEngine(reg);
  hive::bind_MAPElitesArchive(reg);
  hive::bind_MetamorphicExecutor(reg);
  hive::bind_AutonomyController(reg);
  hive::bind_KillChain(reg);
  hive::bind_AgentFactory(reg);
  hive::bind_SwarmCoordinator(reg);
}

}  // namespace zv::bind
