// ConsensusEngine: internal prediction markets and the combination rules.
#include "hive/consensus.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

void bind_ConsensusEngine(kit::Registry& reg) {
  using E = zv::hive::ConsensusEngine;
  using Dict = std::map<std::string, double>;
  reg.add_class<E>("ConsensusEngine", [](kit::ClassBuilder<E>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([]() { return std::make_unique<E>(); });
    b.method("create_market", "($self, question, deadline)", "Create an internal prediction market. Returns market_id.",
             [](E& e, std::string question, double deadline) { return e.create_market(std::move(question), deadline); },
             shared);
    b.method("submit_view", "($self, market_id, agent_id, probability, confidence, capital_weight)",
             "Submit an agent's view to an internal market.\n\nstake = (probability - 0.5) * confidence * "
             "capital_weight",
             [](E& e, std::string market_id, std::string agent_id, double probability, double confidence,
                double capital_weight) { e.submit_view(market_id, agent_id, probability, confidence, capital_weight); },
             shared);
    b.method("resolve_market", "($self, market_id, outcome)",
             "Resolve a market and compute payouts.\n\nReturns agent_id -> payout. Agents on the correct side share "
             "the\nlosing side's total stake proportionally.",
             [](E& e, std::string market_id, bool outcome) { return e.resolve_market(market_id, outcome); }, shared);
    b.method("consensus_probability", "($self, market_id)", "Weighted average probability for a market.",
             [](E& e, std::string market_id) { return e.consensus_probability(market_id); }, shared);
    b.method("active_markets", "($self)", "All unresolved internal markets.",
             [](E& e) { return e.active_markets(); }, shared);
    b.method("expire_markets", "($self)", "Resolve all past-deadline markets as outcome=false.",
             [](E& e) { e.expire_markets(); }, shared);
    b.method("ic_weighted_combine", "($self, signals, ics)",
             "IC-weighted signal combination.\n\nresult = sum(ic_i * signal_i) / sum(|ic_i|)\nReturns 0.0 if no "
             "signals or all ICs are zero.",
             [](E&, Dict signals, Dict ics) { return E::ic_weighted_combine(signals, ics); }, shared);
    b.method("compute_expert_weights", "($self, agent_returns, temperature)",
             "Compute expert weights via softmax over mean returns.\n\nweight_i = exp(mean_return_i / temperature) / "
             "sum(exp(mean_return_j / temperature))",
             [](E&, std::map<std::string, std::vector<double>> agent_returns, double temperature) {
               return E::compute_expert_weights(agent_returns, temperature);
             },
             shared);
    b.method("dempster_shafer_combine", "($self, beliefs)",
             "Dempster-Shafer belief combination with normalization.\n\nIteratively combines mass functions. Each "
             "belief map is\nhypothesis -> mass (must sum to <= 1.0). Conflict mass is\nredistributed proportionally "
             "(normalization).",
             [](E&, std::vector<Dict> beliefs) { return E::dempster_shafer_combine(beliefs); }, shared);
  });
}

}  // namespace zv::bind::hive
