// SwarmCoordinator. Each C++ call returns copies with the coordinator's lock
// already released; only then are the Python objects built.
#include <memory>
#include <string>

#include "hive/coordinator.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

namespace {

using zv::hive::HiveAgent;
using zv::hive::RankingEntry;
using zv::hive::SwarmCoordinator;
using zv::hive::TickResult;
namespace pb = kit::pb;

pb::object tick_dict(const TickResult& r) {
  pb::dict d;
  d["tick"] = pb::int_(r.tick);
  d["fitness_updated"] = pb::int_(r.fitness_updated);
  d["culled"] = pb::int_(r.culled);
  d["promoted"] = pb::int_(r.promoted);
  d["scaled"] = pb::int_(r.scaled);
  d["rebalanced"] = pb::bool_(r.rebalanced);
  d["total_agents"] = pb::int_(r.total_agents);
  return d;
}

pb::object ranking_dict(const RankingEntry& e) {
  pb::dict d;
  d["agent_id"] = pb::str(e.agent_id);
  d["genome_id"] = pb::str(e.genome_id);
  d["lifecycle"] = kit::to_py(zv::hive::value_text(e.lifecycle));
  d["capital"] = pb::float_(e.capital);
  d["markets"] = kit::to_py(e.markets);
  d["sharpe"] = pb::float_(e.sharpe);
  d["pnl"] = pb::float_(e.pnl);
  d["max_drawdown"] = pb::float_(e.max_drawdown);
  d["fitness"] = pb::float_(e.fitness);
  d["reputation"] = pb::float_(e.reputation);
  d["num_trades"] = pb::int_(e.num_trades);
  d["age_days"] = pb::float_(e.age_days);
  d["generation"] = pb::int_(e.generation);
  if (e.archetype) d["archetype"] = kit::to_py(zv::hive::value_text(*e.archetype));
  d["source"] = kit::to_py(zv::hive::value_text(e.source));
  return d;
}

}  // namespace

void bind_SwarmCoordinator(kit::Registry& reg) {
  reg.add_class<SwarmCoordinator>("SwarmCoordinator", [](kit::ClassBuilder<SwarmCoordinator>& b) {
    b.init([](std::uint64_t max_agents, double total_capital, double max_capital_per_agent_pct,
              double max_drawdown_pct, double fitness_gamma, std::uint32_t age_cull_days, double min_sharpe_paper,
              double min_sharpe_shadow, double avalanche_reserve_pct) {
      zv::hive::CoordinatorSettings s;
      s.max_agents = max_agents;
      s.total_capital = total_capital;
      s.max_capital_per_agent_pct = max_capital_per_agent_pct;
      s.max_drawdown_pct = max_drawdown_pct;
      s.fitness_gamma = fitness_gamma;
      s.age_cull_days = age_cull_days;
      s.min_sharpe_paper = min_sharpe_paper;
      s.min_sharpe_shadow = min_sharpe_shadow;
      s.avalanche_reserve_pct = avalanche_reserve_pct;
      return std::make_unique<SwarmCoordinator>(s);
    });
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.method("add_agent", "($self, agent)", "Add an agent to the swarm.",
             [](SwarmCoordinator& c, const HiveAgent& agent) { c.add_agent(agent); }, shared);
    b.method("remove_agent", "($self, agent_id, _reason)",
             "Remove an agent and archive its genome. Returns the agent if found.",
             [](SwarmCoordinator& c, std::string agent_id, std::string) { return c.remove_agent(agent_id); },
             shared);
    b.method("get_agent", "($self, agent_id)", "Get a clone of an agent by ID.",
             [](SwarmCoordinator& c, std::string agent_id) { return c.get_agent(agent_id); }, shared);
    b.method("all_agents", "($self)", "All agents (active + inactive).",
             [](SwarmCoordinator& c) { return c.all_agents(); }, shared);
    b.method("active_agents", "($self)", "Active agents: Paper, Shadow, or Live lifecycle.",
             [](SwarmCoordinator& c) { return c.active_agents(); }, shared);
    b.method("tick", "($self)", "Main tick loop.\n\nReturns a status dict with counts of actions taken.",
             [](SwarmCoordinator& c) -> kit::Typed<"dict[str, int | bool]"> {
               const TickResult r = c.tick();
               return tick_dict(r);
             },
             shared);
    b.method("kill_agent", "($self, agent_id, _reason)", "Kill an agent by ID with a reason. Returns true if found.",
             [](SwarmCoordinator& c, std::string agent_id, std::string) { return c.kill_agent(agent_id); }, shared);
    b.method("pause_agent", "($self, agent_id, _reason)",
             "Pause an agent. Returns true if found and successfully paused.",
             [](SwarmCoordinator& c, std::string agent_id, std::string) { return c.pause_agent(agent_id); }, shared);
    b.method("resume_agent", "($self, agent_id)",
             "Resume a paused agent back to Paper. Returns true if found and resumed.",
             [](SwarmCoordinator& c, std::string agent_id) { return c.resume_agent(agent_id); }, shared);
    b.method("scale_agent", "($self, agent_id, new_capital)", "Scale an agent's capital. Returns true if found.",
             [](SwarmCoordinator& c, std::string agent_id, double new_capital) {
               return c.scale_agent(agent_id, new_capital);
             },
             shared);
    b.method("deploy_reserves", "($self, amount)",
             "Deploy capital from reserves. Returns the amount actually deployed\n(capped to available reserves).",
             [](SwarmCoordinator& c, double amount) { return c.deploy_reserves(amount); }, shared);
    b.method("swarm_status", "($self)", "Build a SwarmStatus snapshot.",
             [](SwarmCoordinator& c) { return c.swarm_status(); }, shared);
    b.method("agent_ranking", "($self)", "Agents sorted by fitness descending, each as a dict.",
             [](SwarmCoordinator& c) -> kit::Typed<"list[dict[str, Any]]"> {
               const std::vector<RankingEntry> rows = c.agent_ranking();
               pb::list out(rows.size());
               for (std::size_t i = 0; i < rows.size(); ++i) out[i] = ranking_dict(rows[i]);
               return pb::object(out);
             },
             shared);
    b.readonly("can_spawn", [](const SwarmCoordinator& c) { return c.can_spawn(); },
               "Whether new agents can be spawned (under max_agents limit).");
    b.readonly("agent_count", [](const SwarmCoordinator& c) { return c.agent_count(); },
               "Current number of agents.");
  });
}

}  // namespace zv::bind::hive
