// ReputationSystem: results are plain C++ values built under the system's
// lock and turned into Python objects after it is released.
#include <map>
#include <memory>
#include <string>

#include "hive/reputation.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

using zv::hive::ReputationSystem;

void bind_ReputationSystem(kit::Registry& reg) {
  reg.add_class<ReputationSystem>("ReputationSystem", [](kit::ClassBuilder<ReputationSystem>& b) {
    b.init([]() { return std::make_unique<ReputationSystem>(); });
    b.method("update", "($self, agent_id, success, magnitude)",
             "Record a success or failure for an agent.\n"
             "The increment is |magnitude|, capped at 1.0.",
             [](ReputationSystem& r, std::string agent_id, bool success, double magnitude) {
               r.update(agent_id, success, magnitude);
             });
    b.method("get", "($self, agent_id)", "Get (score, confidence) for an agent. Returns (0.5, 0.0) if unknown.",
             [](ReputationSystem& r, std::string agent_id) { return r.get(agent_id); });
    b.method("decay", "($self, dt_seconds, halflife)",
             "Exponential decay toward 0.5 for all agents.\n"
             "decay_factor = exp(-ln(2) * dt_seconds / halflife)\n"
             "alpha' = 1 + (alpha - 1) * decay_factor\n"
             "beta'  = 1 + (beta  - 1) * decay_factor",
             [](ReputationSystem& r, double dt_seconds, double halflife) { r.decay(dt_seconds, halflife); });
    b.method("capital_weight", "($self, agent_id)", "Capital allocation weight: score^2 clamped to [0.1, 2.0].",
             [](ReputationSystem& r, std::string agent_id) { return r.capital_weight(agent_id); });
    b.method("pheromone_weight", "($self, agent_id)",
             "Pheromone deposit weight: score * (1 + confidence) clamped to [0.5, 2.0].",
             [](ReputationSystem& r, std::string agent_id) { return r.pheromone_weight(agent_id); });
    b.method("detect_style_drift", "($self, agent_id, current_stats, threshold)",
             "Detect if agent's current stats deviate from fingerprint by > threshold * std.\n"
             "Returns true if ANY stat deviates beyond the threshold.",
             [](ReputationSystem& r, std::string agent_id, std::map<std::string, double> current_stats,
                double threshold) { return r.detect_style_drift(agent_id, current_stats, threshold); });
    b.method("update_fingerprint", "($self, agent_id, stats)",
             "Update behavioral fingerprint using EMA (alpha=0.1) and Welford online variance.",
             [](ReputationSystem& r, std::string agent_id, std::map<std::string, double> stats) {
               r.update_fingerprint(agent_id, stats);
             });
    b.method("ranking", "($self)",
             "All agents sorted by score descending, as a list of (agent_id, score, confidence).",
             [](ReputationSystem& r) { return r.ranking(); });
    b.method("top_agents", "($self, fraction)", "Top fraction of agents by score.",
             [](ReputationSystem& r, double fraction) { return r.top_agents(fraction); });
    b.method("bottom_agents", "($self, fraction)", "Bottom fraction of agents by score.",
             [](ReputationSystem& r, double fraction) { return r.bottom_agents(fraction); });
  });
}

}  // namespace zv::bind::hive
