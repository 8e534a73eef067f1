// Binders of the hive's active classes. The hive's registration step calls
// them at their places among the records, so each class lands in __all__ in
// registration order.
#pragma once

#include "bindings/kit.hpp"

namespace zv::bind::hive {

void bind_PheromoneField(kit::Registry& reg);
void bind_ReputationSystem(kit::Registry& reg);
void bind_ConsensusEngine(kit::Registry& reg);
void bind_CriticalityMonitor(kit::Registry& reg);
void bind_SelfImpactModel(kit::Registry& reg);
void bind_ImprintSystem(kit::Registry& reg);
void bind_CausalEngine(kit::Registry& reg);
void bind_MAPElitesArchive(kit::Registry& reg);
void bind_MetamorphicExecutor(kit::Registry& reg);
void bind_AutonomyController(kit::Registry& reg);
void bind_KillChain(kit::Registry& reg);
void bind_AgentFactory(kit::Registry& reg);
void bind_SwarmCoordinator(kit::Registry& reg);

}  // namespace zv::bind::hive
