// PheromoneField: the stigmergic signal field over markets.
#include "hive/pheromone.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

// Gives Python the shared signal field through which agents influence each other: they deposit on
// a market's channels and later read them with sense. Between deposits the field is kept moving by
// evaporate, diffuse and update_crowding, which can be called singly or together through tick. The
// aggregate and threshold queries scan the whole field for means or lists of markets. All levels
// live in the native object, and these wrappers only forward to it.
void bind_PheromoneField(kit::Registry& reg) {
  using F = zv::hive::PheromoneField;
  using zv::hive::PheromoneChannel;
  reg.add_class<F>("PheromoneField", [](kit::ClassBuilder<F>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([]() { return std::make_unique<F>(); });
    // The channel arrives as a PheromoneChannel member and not as a text, so a misspelt name fails
    // in Python instead of naming an unknown channel. Two fitness values are passed because an
    // agent is scaled relative to the average, which defaults to 1.0.
    b.method("deposit", "($self, market_id, channel, amount, agent_fitness, avg_fitness=1.0)",
             "Deposit pheromone on a market channel, scaled by agent fitness.",
             [](F& f, std::string market_id, PheromoneChannel channel, double amount, double agent_fitness,
                double avg_fitness) { f.deposit(market_id, channel, amount, agent_fitness, avg_fitness); },
             shared);
    // With a rate of 0.1 and dt of 10 the factor is exp(-1), about 0.368, so a level of 1.0 falls
    // to 0.368. Because exponents add, two steps of 5 give the same result as one of 10, apart
    // from the snap to zero.
    b.method("evaporate", "($self, dt)", "Evaporate all channels: value *= exp(-rate * dt). Snap to 0 if < 1e-10.",
             [](F& f, double dt) { f.evaporate(dt); }, shared);
    b.method("diffuse", "($self, neighbors)",
             "Diffuse pheromone to neighbor markets weighted by relationship strength.",
             [](F& f, F::Neighbors neighbors) { f.diffuse(neighbors); }, shared);
    b.method("update_crowding", "($self, agent_markets, max_per_market)",
             "Update crowding channel based on agent density per market.",
             [](F& f, F::AgentMarkets agent_markets, std::uint64_t max_per_market) {
               f.update_crowding(agent_markets, max_per_market);
             },
             shared);
    // An unknown market is not an error here, so a reading of zeros can mean either no signal or a
    // mistyped market id.
    b.method("sense", "($self, market_id)", "Sense pheromone readings for a single market. Returns zeros if unknown.",
             [](F& f, std::string market_id) { return f.sense(market_id); }, shared);
    // Takes the inputs of all three steps at once. The stated order matters: levels decay before
    // they spread, and crowding is set last, from the agent counts of this tick.
    b.method("tick", "($self, dt, neighbors, agent_markets, max_per_market)",
             "Single tick: evaporate + diffuse + update_crowding.",
             [](F& f, double dt, F::Neighbors neighbors, F::AgentMarkets agent_markets, std::uint64_t max_per_market) {
               f.tick(dt, neighbors, agent_markets, max_per_market);
             },
             shared);
    b.method("snapshot", "($self)", "Serialize entire field to nested dict: market_id -> channel_name -> value.",
             [](F& f) { return f.snapshot(); }, shared);
    b.method("clear", "($self)", "Reset all pheromone data.", [](F& f) { f.clear(); }, shared);
    b.method("aggregate_opportunity", "($self)", "Mean opportunity pheromone across all markets.",
             [](F& f) { return f.aggregate_opportunity(); }, shared);
    b.method("aggregate_toxicity", "($self)", "Mean toxicity pheromone across all markets.",
             [](F& f) { return f.aggregate_toxicity(); }, shared);
    // The threshold is a share of the channel's saturation and not a level: with a saturation of
    // 2.0, a threshold of 0.8 selects markets above 1.6.
    b.method("crowded_markets", "($self, threshold)", "Markets where crowding exceeds threshold * saturation.",
             [](F& f, double threshold) { return f.crowded_markets(threshold); }, shared);
    b.method("opportunity_markets", "($self, threshold)", "Markets where opportunity exceeds threshold * saturation.",
             [](F& f, double threshold) { return f.opportunity_markets(threshold); }, shared);
  });
}

}  // namespace zv::bind::hive
