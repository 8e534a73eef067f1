// The hive's enumerations and record classes as Python sees them.
#include "bindings/hive/records.hpp"

#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

namespace zv::kit {

// Defines how the hive's enumerations and records look from Python. One function registers the
// enumerations, and one function for each record registers its constructor, its fields and any
// methods. Records that need an id, a creation time or preset values start from a new_ function;
// the others are built directly from the arguments. Defaults that are Python objects, such as
// enumeration members or the fresh-genome marker, are handed to init beside the lambda, which is
// why the enumerations are registered first. The dict helper at the top serves converters that
// must walk a dict while running other code.
pb::object dict_items_snapshot(PyObject* h, const char* arg) {
  if (!PyDict_Check(h)) throw_type_error(arg, "'" + short_type_name(h) + "' object cannot be converted to 'dict'");
  // PyDict_Items builds a new list of (key, value) tuples, and that list holds its own references.
  // Later changes to the dict therefore neither alter the list nor free the objects in it.
  PyObject* items = PyDict_Items(h);
  // A null result means that Python has already set an error, usually for lack of memory;
  // error_already_set carries that same error on.
  if (!items) throw pb::error_already_set();
  // The list comes with a reference that this function owns, so it is stolen. Borrowing would add
  // a second reference and leak the list at every call.
  return pb::reinterpret_steal<pb::object>(items);
}

}  // namespace zv::kit

namespace zv::bind::hive {

namespace {

using kit::hive_enum_member;
using zv::hive::AgentLifecycle;
using zv::hive::AutonomyMode;
using zv::hive::CausalEdge;
using zv::hive::CausalGraph;
using zv::hive::ChannelConfig;
using zv::hive::ConsensusView;
using zv::hive::CriticalityReport;
using zv::hive::DecisionType;
using zv::hive::ExecutionPlan;
using zv::hive::ExecutionSlice;
using zv::hive::HiveAgent;
using zv::hive::HiveConfig;
using zv::hive::HiveDecision;
using zv::hive::ImprintAction;
using zv::hive::Incident;
using zv::hive::InternalMarket;
using zv::hive::MarketPheromones;
using zv::hive::PheromoneChannel;
using zv::hive::Severity;
using zv::hive::SpawnSource;
using zv::hive::StrategyArchetype;
using zv::hive::StrategyGenome;
using zv::hive::SwarmStatus;
namespace pb = pybind11;

// Makes an owning copy, since a string_view neither owns its characters nor promises a closing
// NUL.
std::string text_of(std::string_view v) { return std::string(v); }

// The default of HiveAgent's `genome`: stands for "a new genome per call",
// so two agents built without one never share a genome id. It prints as
// StrategyGenome(), which is what a call without a genome builds.
pb::object& fresh_genome() {
  // Built on the first call and kept for the life of the process. The object sits behind a pointer
  // that is never deleted, so no static destructor tries to release a Python reference after the
  // interpreter has shut down. Every call must return this same object, because HiveAgent's
  // constructor recognises it by identity.
  static pb::object* s = [] {
    pb::dict ns;
    // is_method makes pybind11 wrap the function so that it binds to an instance when looked up. A
    // bare built-in function in a class dict would be called without self, and repr() would fail.
    ns["__repr__"] = pb::cpp_function([](pb::handle) { return std::string("StrategyGenome()"); }, pb::is_method(pb::none()));
    ns["__doc__"] = pb::str("A new StrategyGenome built without arguments, made per call.");
    // Calls Python's type(name, bases, namespace), which creates a small class at run time, with
    // no C++ type behind it.
    pb::object cls = pb::module_::import("builtins").attr("type")("FreshStrategyGenome", pb::make_tuple(), ns);
    // The marker is one instance of that class. It is not a StrategyGenome and has none of its
    // fields, so it must be swapped for a real genome before use.
    return new pb::object(cls());
  }();
  return *s;
}

}  // namespace

// Members of these enumerations serve as constructor defaults further down: AutonomyMode,
// SpawnSource, AgentLifecycle, DecisionType and Severity. This function therefore has to run
// before the record functions, as register_hive_classes does.
void add_hive_enums(kit::Registry& reg) {
  // Registration order of the eight enumerations.
  reg.add_enum<AutonomyMode>();
  reg.add_enum<AgentLifecycle>();
  reg.add_enum<SpawnSource>();
  reg.add_enum<PheromoneChannel>();
  reg.add_enum<Severity>();
  reg.add_enum<StrategyArchetype>();
  reg.add_enum<DecisionType>();
  // Written with its full name because it has no using-declaration above; no record in this file
  // has a field of this type.
  reg.add_enum<zv::hive::HiveEventType>();
}

// The settings of one pheromone channel. The fields are read-only from Python, so a different
// setting means building a new object.
void add_ChannelConfig(kit::Registry& reg) {
  reg.add_class<ChannelConfig>("ChannelConfig", [](kit::ClassBuilder<ChannelConfig>& b) {
    b.init([](double evaporation_rate, std::int32_t diffusion_radius, double saturation, double deposit_weight) {
      // The values are matched by position, so their order must follow the member order of
      // ChannelConfig. Swapping two of the doubles would still compile and silently exchange, say,
      // the saturation and the deposit weight.
      return ChannelConfig{evaporation_rate, diffusion_radius, saturation, deposit_weight};
    });
    b.readonly("evaporation_rate", &ChannelConfig::evaporation_rate, "How fast the channel's value evaporates.");
    b.readonly("diffusion_radius", &ChannelConfig::diffusion_radius, "How far the channel spreads to related markets; 0 means it does not diffuse.");
    // With a saturation of 1.0, a channel at 0.9 that receives 0.3 ends at 1.0 and not at 1.2.
    b.readonly("saturation", &ChannelConfig::saturation, "The ceiling of the channel's value: deposits are clamped to the range from 0 to this value.");
    b.readonly("deposit_weight", &ChannelConfig::deposit_weight, "The factor applied to every deposit on the channel.");
  });
}

// One market's levels on the nine channels. It is a plain value that Python can build and edit;
// the ranges named in the field texts are kept by the pheromone field, not by this record.
void add_MarketPheromones(kit::Registry& reg) {
  reg.add_class<MarketPheromones>("MarketPheromones", [](kit::ClassBuilder<MarketPheromones>& b) {
    b.init([](double bullish, double bearish, double volatility, double crowding, double opportunity, double toxicity,
              double liquidity, double regime_trend, double regime_mr) {
      // All nine members are doubles filled by position, so the compiler cannot notice two that
      // trade places. A new or moved member in the struct needs the same change here and in the
      // parameter list.
      return MarketPheromones{bullish,  bearish,   volatility,   crowding, opportunity,
                              toxicity, liquidity, regime_trend, regime_mr};
    });
    b.readwrite("bullish", &MarketPheromones::bullish, "Reading of the bullish channel (`PheromoneChannel.Bullish`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("bearish", &MarketPheromones::bearish, "Reading of the bearish channel (`PheromoneChannel.Bearish`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("volatility", &MarketPheromones::volatility, "Reading of the volatility channel (`PheromoneChannel.Volatility`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("crowding", &MarketPheromones::crowding, "Reading of the crowding channel (`PheromoneChannel.Crowding`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("opportunity", &MarketPheromones::opportunity, "Reading of the opportunity channel (`PheromoneChannel.Opportunity`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("toxicity", &MarketPheromones::toxicity, "Reading of the toxicity channel (`PheromoneChannel.Toxicity`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("liquidity", &MarketPheromones::liquidity, "Reading of the liquidity channel (`PheromoneChannel.Liquidity`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("regime_trend", &MarketPheromones::regime_trend, "Reading of the trending-regime channel (`PheromoneChannel.RegimeTrend`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    b.readwrite("regime_mr", &MarketPheromones::regime_mr, "Reading of the mean-reversion-regime channel (`PheromoneChannel.RegimeMR`) on this market (the pheromone field keeps it between 0.0 and the channel's saturation).");
    // The keys come from the enumeration's own table, so they match the channel texts used
    // elsewhere, and a channel added to PheromoneChannel appears here without a change to this
    // function.
    b.method("as_dict", "($self)", "The nine channels as a dict from channel name to level.", [](const MarketPheromones& m) -> kit::Typed<"dict[str, float]"> {
      pb::dict d;
      for (const auto& c : zv::hive::HiveEnumTraits<PheromoneChannel>::members)
        d[pb::str(std::string(c.text))] = pb::float_(m.get_channel(c.value));
      return pb::object(std::move(d));
    });
    // The same lookup that as_dict makes for each channel, so the two agree on every level.
    b.method("get_channel", "($self, channel)", "The level of one pheromone channel.",
             [](const MarketPheromones& m, PheromoneChannel channel) { return m.get_channel(channel); });
  });
}

// The whole configuration of the hive as one editable record. A new setting needs a parameter, an
// assignment in the constructor and a readwrite line: without the assignment the argument would be
// accepted and then lost, and without the readwrite line Python could not see it.
void add_HiveConfig(kit::Registry& reg) {
  reg.add_class<HiveConfig>("HiveConfig", [](kit::ClassBuilder<HiveConfig>& b) {
    b.init(
        [](
             std::string host,
             std::uint16_t port,
             std::optional<std::string> auth_token,
             std::uint64_t max_agents,
             double total_capital,
             double max_capital_per_agent_pct,
             double max_drawdown_pct,
             std::uint64_t population_size,
             std::uint64_t generations_per_cycle,
             std::uint64_t island_count,
             std::uint64_t migration_interval,
             double migration_fraction,
             std::uint64_t gp_max_depth,
             std::uint64_t gp_tournament_size,
             double gp_crossover_rate,
             double gp_mutation_rate,
             double pheromone_tick_interval,
             AutonomyMode initial_mode,
             std::uint32_t graduation_cooldown_days,
             bool imprint_enabled,
             std::uint64_t imprint_min_actions,
             double imprint_train_interval_hours,
             double fitness_gamma,
             double diversity_tax_threshold,
             std::uint32_t age_cull_days,
             double min_sharpe_paper,
             double min_sharpe_shadow,
             double criticality_check_interval,
             double avalanche_reserve_pct,
             double avalanche_deploy_threshold,
             double pbt_interval_hours,
             double pbt_exploit_fraction,
             double pbt_explore_magnitude,
             bool dream_enabled,
             std::uint64_t dream_generations,
             bool consensus_prediction_market_enabled,
             double impact_gate_margin,
             bool internal_crossing_enabled,
             bool metamorphic_enabled,
             double metamorphic_size_jitter,
             double metamorphic_aggression_alpha,
             double metamorphic_aggression_beta,
             std::string db_path) {
      // Starts from a default object and assigns by name, so the order of the members in
      // HiveConfig does not matter. That is safer than positional filling for a list this long,
      // where many neighbours share a type.
      HiveConfig c;
      c.host = std::move(host);
      c.port = port;
      // An optional text: None from Python becomes an empty optional, which is distinct from an
      // empty text.
      c.auth_token = std::move(auth_token);
      c.max_agents = max_agents;
      c.total_capital = total_capital;
      c.max_capital_per_agent_pct = max_capital_per_agent_pct;
      c.max_drawdown_pct = max_drawdown_pct;
      c.population_size = population_size;
      c.generations_per_cycle = generations_per_cycle;
      c.island_count = island_count;
      c.migration_interval = migration_interval;
      c.migration_fraction = migration_fraction;
      c.gp_max_depth = gp_max_depth;
      c.gp_tournament_size = gp_tournament_size;
      c.gp_crossover_rate = gp_crossover_rate;
      c.gp_mutation_rate = gp_mutation_rate;
      c.pheromone_tick_interval = pheromone_tick_interval;
      c.initial_mode = initial_mode;
      c.graduation_cooldown_days = graduation_cooldown_days;
      c.imprint_enabled = imprint_enabled;
      c.imprint_min_actions = imprint_min_actions;
      c.imprint_train_interval_hours = imprint_train_interval_hours;
      c.fitness_gamma = fitness_gamma;
      c.diversity_tax_threshold = diversity_tax_threshold;
      c.age_cull_days = age_cull_days;
      c.min_sharpe_paper = min_sharpe_paper;
      c.min_sharpe_shadow = min_sharpe_shadow;
      c.criticality_check_interval = criticality_check_interval;
      c.avalanche_reserve_pct = avalanche_reserve_pct;
      c.avalanche_deploy_threshold = avalanche_deploy_threshold;
      c.pbt_interval_hours = pbt_interval_hours;
      c.pbt_exploit_fraction = pbt_exploit_fraction;
      c.pbt_explore_magnitude = pbt_explore_magnitude;
      c.dream_enabled = dream_enabled;
      c.dream_generations = dream_generations;
      c.consensus_prediction_market_enabled = consensus_prediction_market_enabled;
      c.impact_gate_margin = impact_gate_margin;
      c.internal_crossing_enabled = internal_crossing_enabled;
      c.metamorphic_enabled = metamorphic_enabled;
      c.metamorphic_size_jitter = metamorphic_size_jitter;
      c.metamorphic_aggression_alpha = metamorphic_aggression_alpha;
      c.metamorphic_aggression_beta = metamorphic_aggression_beta;
      c.db_path = std::move(db_path);
      return c;
    },
        {{"initial_mode", hive_enum_member(AutonomyMode::Observe)}});
    b.readwrite("host", &HiveConfig::host, "Address the hive's server listens on; \"0.0.0.0\" (every interface) by default. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("port", &HiveConfig::port, "TCP port of the hive's server, 0 to 65535; 8780 by default. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("auth_token", &HiveConfig::auth_token, "Token the hive's server requires from clients, or None (the default) for none. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("max_agents", &HiveConfig::max_agents, "Most agents the swarm holds; at this count no agent can be spawned (the coordinator's `max_agents`). Default 50.");
    // Shares such as avalanche_reserve_pct are taken of this amount, so changing it changes the
    // money they stand for.
    b.readwrite("total_capital", &HiveConfig::total_capital, "The fleet's capital, in the money unit of each agent's `capital`. Default 100000.0.");
    // With a deployable budget of 80000, the default of 0.15 caps one agent at 12000. The base is
    // the deployable budget and not total_capital.
    b.readwrite("max_capital_per_agent_pct", &HiveConfig::max_capital_per_agent_pct, "Cap of one agent's capital, as a share of the deployable budget, in the rebalance. Default 0.15.");
    // At the default, an agent with a drawdown of 0.25 is culled and one at exactly 0.20 stays.
    // The value is a fraction, so 20 would mean 2000% and in effect switch the rule off.
    b.readwrite("max_drawdown_pct", &HiveConfig::max_drawdown_pct, "Drawdown (a share, 0.20 = 20%) above which the coordinator's tick culls an agent. Default 0.20.");
    b.readwrite("population_size", &HiveConfig::population_size, "Size of the population of the hive's evolutionary search; default 100. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("generations_per_cycle", &HiveConfig::generations_per_cycle, "Generations of the hive's evolutionary search per cycle; default 10. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("island_count", &HiveConfig::island_count, "Islands (sub-populations) of the hive's evolutionary search; default 5. Kept for the hive's own loop; no class of the module reads it.");
    // Counted in generations, not cycles: at the defaults of 50 here and 10 generations per cycle,
    // a migration falls due every fifth cycle.
    b.readwrite("migration_interval", &HiveConfig::migration_interval, "Generations between two migrations between islands; default 50. Kept for the hive's own loop; no class of the module reads it.");
    // An island of 20 individuals sends 20 * 0.05 = 1 at the default. On smaller islands the
    // product falls below one.
    b.readwrite("migration_fraction", &HiveConfig::migration_fraction, "Share of an island's population that migrates, in [0, 1]; default 0.05. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("gp_max_depth", &HiveConfig::gp_max_depth, "Deepest expression tree of the genetic programming; default 8. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("gp_tournament_size", &HiveConfig::gp_tournament_size, "Individuals per tournament selection of the genetic programming; default 5. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("gp_crossover_rate", &HiveConfig::gp_crossover_rate, "Crossover probability of the genetic programming, in [0, 1]; default 0.7. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("gp_mutation_rate", &HiveConfig::gp_mutation_rate, "Mutation probability of the genetic programming, in [0, 1]; default 0.2. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("pheromone_tick_interval", &HiveConfig::pheromone_tick_interval, "Seconds between two ticks of the pheromone field; default 1.0. Kept for the hive's own loop; no class of the module reads it.");
    // Just the starting mode, as the name says; the mode in force later is reported by
    // SwarmStatus.autonomy_mode.
    b.readwrite("initial_mode", &HiveConfig::initial_mode, "The `AutonomyMode` the autonomy controller starts in; `AutonomyMode.Observe` by default.");
    b.readwrite("graduation_cooldown_days", &HiveConfig::graduation_cooldown_days, "Days between two lifecycle promotions of an agent; default 7. Kept for the hive's own loop; no class of the module reads it.");
    // ImprintSystem takes this and imprint_min_actions as plain constructor arguments. An edit
    // made here after a system was built does not reach that system.
    b.readwrite("imprint_enabled", &HiveConfig::imprint_enabled, "Whether the imprint system records operator actions and learns from them (its `enabled`). Default True.");
    b.readwrite("imprint_min_actions", &HiveConfig::imprint_min_actions, "Recorded actions the imprint system needs before it trains (its `min_actions`). Default 100.");
    b.readwrite("imprint_train_interval_hours", &HiveConfig::imprint_train_interval_hours, "Hours between two training runs of the imprint system; default 24.0. Kept for the hive's own loop; no class of the module reads it.");
    // Exponents above 1 favour the fittest agents more than in proportion. At 1.5, fitness 4
    // against fitness 1 gives weights of 8 to 1; at 1.0 it would be 4 to 1, and at 0 the weights
    // would be equal.
    b.readwrite("fitness_gamma", &HiveConfig::fitness_gamma, "Exponent applied to fitness in the coordinator's capital rebalance weights. Default 1.5.");
    b.readwrite("diversity_tax_threshold", &HiveConfig::diversity_tax_threshold, "Similarity threshold, in [0, 1], of the diversity tax on fitness; default 0.7. Kept for the hive's own loop; no class of the module reads it.");
    // Age alone is not enough: the agent must also be active and under-performing, which is
    // measured against min_sharpe_paper.
    b.readwrite("age_cull_days", &HiveConfig::age_cull_days, "Age in days beyond which the coordinator's tick culls an under-performing active agent. Default 30.");
    // This one number has two uses, so raising it makes promotion to Shadow harder and also widens
    // the set of older agents that the age cull removes.
    b.readwrite("min_sharpe_paper", &HiveConfig::min_sharpe_paper, "Sharpe ratio an agent needs to move from Paper to Shadow (also the age cull's floor). Default 1.0.");
    b.readwrite("min_sharpe_shadow", &HiveConfig::min_sharpe_shadow, "Sharpe ratio an agent needs to move from Shadow to Live. Default 1.2.");
    b.readwrite("criticality_check_interval", &HiveConfig::criticality_check_interval, "Seconds between two criticality reports; default 60.0. Kept for the hive's own loop; no class of the module reads it.");
    // At the defaults this is 0.15 * 100000 = 15000. CriticalityMonitor receives the share, the
    // threshold and the capital as plain numbers when it is built, so later edits to this record
    // do not change an existing monitor.
    b.readwrite("avalanche_reserve_pct", &HiveConfig::avalanche_reserve_pct, "Share of `total_capital` held back as the avalanche reserve. Default 0.15.");
    // The drawdown is compared as a fraction: 0.35 is past the default and 0.25 is not. It
    // concerns the market's drawdown, whereas max_drawdown_pct concerns a single agent's.
    b.readwrite("avalanche_deploy_threshold", &HiveConfig::avalanche_deploy_threshold, "Market drawdown magnitude above which the avalanche reserve is released. Default 0.30.");
    b.readwrite("pbt_interval_hours", &HiveConfig::pbt_interval_hours, "Hours between two rounds of population-based training; default 24.0. Kept for the hive's own loop; no class of the module reads it.");
    // In a population of 100 the default replaces 20 individuals in each round.
    b.readwrite("pbt_exploit_fraction", &HiveConfig::pbt_exploit_fraction, "Share of the population replaced in each population-based training round; default 0.2. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("pbt_explore_magnitude", &HiveConfig::pbt_explore_magnitude, "Relative perturbation of copied hyperparameters in population-based training; default 0.2. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("dream_enabled", &HiveConfig::dream_enabled, "Whether offline (dream) evolution runs; default True. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("dream_generations", &HiveConfig::dream_generations, "Generations of one dream run; default 10000. Kept for the hive's own loop; no class of the module reads it.");
    b.readwrite("consensus_prediction_market_enabled", &HiveConfig::consensus_prediction_market_enabled, "Whether agents' views are pooled in the internal consensus market; default True. Kept for the hive's own loop; no class of the module reads it.");
    // At the default, an order with an alpha estimate of 0.02 may have a predicted impact of up to
    // 0.5 * 0.02 = 0.01; anything above that is rejected. A smaller margin is therefore the
    // stricter one.
    b.readwrite("impact_gate_margin", &HiveConfig::impact_gate_margin, "Share of |alpha estimate| an order's predicted impact may reach before the self-impact gate rejects it (`SelfImpactModel`'s `impact_gate_margin`). Default 0.5.");
    b.readwrite("internal_crossing_enabled", &HiveConfig::internal_crossing_enabled, "Whether the self-impact model crosses the hive's own opposite orders internally (`SelfImpactModel`'s `internal_crossing`). Default True.");
    // When this is False the jitter and the two Beta parameters below have no effect on the
    // slices, since they steer the random draws.
    b.readwrite("metamorphic_enabled", &HiveConfig::metamorphic_enabled, "Whether the metamorphic executor randomises slice sizes and aggression; False makes equal, deterministic slices. Default True.");
    // At 0.15 the size factor of a slice lies between 0.85 and 1.15. A value of 1 would let it
    // range from 0 to 2, and above 1 the factor could turn negative, hence the upper bound.
    b.readwrite("metamorphic_size_jitter", &HiveConfig::metamorphic_size_jitter, "Half-width of the relative size jitter of an execution slice, in [0, 1]. Default 0.15.");
    // A Beta distribution has the mean alpha / (alpha + beta). The defaults of 2 and 5 give 2/7,
    // about 0.29, so most slices are passive; raising this parameter shifts them towards
    // aggressive.
    b.readwrite("metamorphic_aggression_alpha", &HiveConfig::metamorphic_aggression_alpha, "First shape parameter of the Beta distribution of slice aggression. Default 2.0.");
    // Raising this one lowers the mean: 2 and 8 give 0.2 instead of 0.29. Both shape parameters
    // must be positive for the distribution to exist.
    b.readwrite("metamorphic_aggression_beta", &HiveConfig::metamorphic_aggression_beta, "Second shape parameter of the Beta distribution of slice aggression. Default 5.0.");
    b.readwrite("db_path", &HiveConfig::db_path, "SQLite file of the hive's state; \"hive.db\" by default. Kept for the hive's own loop; no class of the module reads it.");
  });
}

// The description of one strategy, used both as a part of HiveAgent and as an entry of
// MAPElitesArchive. The constructor takes what defines the strategy; its identity and results can
// only be set afterwards, through the fields.
void add_StrategyGenome(kit::Registry& reg) {
  reg.add_class<StrategyGenome>("StrategyGenome", [](kit::ClassBuilder<StrategyGenome>& b) {
    b.init(
        [](SpawnSource source, std::optional<StrategyArchetype> archetype, std::uint32_t generation,
           std::map<std::string, double> hyperparams, double holding_period, double directional_bias,
           double volatility_pref, std::string asset_focus, std::vector<std::string> target_markets,
           std::map<std::string, std::string> pipeline_config) {
          // new_strategy_genome supplies what the arguments do not cover: the id, the lineage, the
          // target exchanges and the result fields, such as fitness and num_trades. The
          // assignments that follow must leave those alone, or a new genome would lose its fresh
          // id.
          StrategyGenome g = zv::hive::new_strategy_genome();
          g.source = source;
          // An empty optional is a valid value and means that the genome belongs to no archetype;
          // HiveAgent.to_dict relies on this to leave the key out.
          g.archetype = archetype;
          g.generation = generation;
          g.hyperparams = std::move(hyperparams);
          g.holding_period = holding_period;
          g.directional_bias = directional_bias;
          g.volatility_pref = volatility_pref;
          g.asset_focus = std::move(asset_focus);
          g.target_markets = std::move(target_markets);
          g.pipeline_config = std::move(pipeline_config);
          return g;
        },
        {{"source", hive_enum_member(SpawnSource::Template)}});
    // Writable, so a genome loaded from storage can get its old id back. Code that writes it takes
    // over the duty of keeping ids distinct.
    b.readwrite("genome_id", &StrategyGenome::genome_id, "Identity of the genome: 12 lower-case hexadecimal digits.");
    b.readwrite("source", &StrategyGenome::source, "How the genome came into being.");
    b.readwrite("archetype", &StrategyGenome::archetype, "Strategy family (`StrategyArchetype`), or None.");
    b.readwrite("generation", &StrategyGenome::generation, "Evolutionary generation of the genome (0 to 2**32 - 1).");
    // Not a constructor argument, so a genome built in Python starts with whatever
    // new_strategy_genome provides and gains ancestors only when they are added.
    b.readwrite("lineage", &StrategyGenome::lineage, "Ancestry: ids of the genomes this one descends from (the agent factory appends the parent's `genome_id` when it clones).");
    // Kept apart from HiveAgent.hyperparams: editing one does not edit the other.
    b.readwrite("hyperparams", &StrategyGenome::hyperparams, "Named numeric parameters of the strategy.");
    b.readwrite("holding_period", &StrategyGenome::holding_period, "Typical holding period in seconds.");
    // The sign carries the direction: -1 is fully short, 0 is neutral and +1 is fully long.
    b.readwrite("directional_bias", &StrategyGenome::directional_bias, "Long/short tilt on the scale -1 to +1.");
    b.readwrite("volatility_pref", &StrategyGenome::volatility_pref, "Appetite for volatility on the scale 0 to 1.");
    b.readwrite("asset_focus", &StrategyGenome::asset_focus, "Asset class the strategy trades; the behaviour cell knows \"pm\", \"crypto\" and \"equity\" and counts every other text as one further class.");
    // The archive compares this number when two genomes fall into the same cell, so it has to be
    // set before the genome is added; a new genome enters with 0.0.
    b.readwrite("fitness", &StrategyGenome::fitness, "Fitness score of the genome; 0.0 when new.");
    b.readwrite("sharpe", &StrategyGenome::sharpe, "Sharpe ratio the genome achieved; 0.0 when new.");
    b.readwrite("max_drawdown", &StrategyGenome::max_drawdown, "Maximum drawdown the genome suffered; 0.0 when new.");
    b.readwrite("num_trades", &StrategyGenome::num_trades, "Number of trades made with the genome; 0 when new.");
    b.readwrite("complexity", &StrategyGenome::complexity, "Complexity measure of the genome; 0 when new.");
    b.readwrite("target_markets", &StrategyGenome::target_markets, "Market ids the strategy is meant for.");
    b.readwrite("target_exchanges", &StrategyGenome::target_exchanges, "Venue names the strategy is meant for; empty when new.");
    b.readwrite("pipeline_config", &StrategyGenome::pipeline_config, "Free-form pipeline settings, text to text.");
    // The cell follows from the current field values, so editing those fields can move a genome to
    // another cell.
    b.method("behavior_cell", "($self)", "Discretize behavioral descriptor for MAP-Elites grid.",
             [](const StrategyGenome& g) {
               // The four numbers are copied into a tuple so that Python gets a fixed-length,
               // hashable value that can serve as a dict key. Their sequence is that of the native
               // array.
               const auto c = g.behavior_cell();
               return std::make_tuple(c[0], c[1], c[2], c[3]);
             });
  });
}

// One agent: a genome together with its lifecycle stage, capital and results. Python can set only
// the genome and the stage at construction; the remaining fields get their starting values from
// new_hive_agent and are written later.
void add_HiveAgent(kit::Registry& reg) {
  reg.add_class<HiveAgent>("HiveAgent", [](kit::ClassBuilder<HiveAgent>& b) {
    b.init(
        [](kit::Typed<"StrategyGenome"> genome, AgentLifecycle lifecycle) {
          // The marker is recognised by identity and replaced by a new genome at each call. A
          // genome used directly as the default would be a single object shared by all calls, and
          // every such agent would carry the same genome id. Any other argument is loaded as a
          // StrategyGenome, with the argument name passed along for the error text, and the agent
          // gets its own value.
          StrategyGenome g = genome.is(fresh_genome())
                                 ? zv::hive::new_strategy_genome()
                                 : StrategyGenome(kit::Arg<StrategyGenome>::load(genome.ptr(), "genome").get());
          // The local genome is moved in because it is not needed again.
          HiveAgent a = zv::hive::new_hive_agent(std::move(g));
          // Set afterwards because new_hive_agent takes just the genome; without this line the
          // lifecycle argument would be ignored.
          a.lifecycle = lifecycle;
          return a;
        },
        {{"genome", fresh_genome()}, {"lifecycle", hive_enum_member(AgentLifecycle::Spawned)}});
    b.readwrite("agent_id", &HiveAgent::agent_id, "\"hv-\" followed by 8 lower-case hexadecimal digits from `make_id`.");
    b.readwrite("genome", &HiveAgent::genome, "A genome built exactly as a `StrategyGenome` constructed without arguments.");
    b.readwrite("lifecycle", &HiveAgent::lifecycle, "The agent's lifecycle stage (`AgentLifecycle`); `Spawned` when new.");
    // Unix seconds, the same unit as the timestamps of reports, decisions and incidents, so they
    // can be compared directly.
    b.readwrite("birth_time", &HiveAgent::birth_time, "Moment of birth, Unix seconds.");
    b.readwrite("promotion_history", &HiveAgent::promotion_history, "One entry per recorded promotion, appended by the swarm coordinator.");
    b.readwrite("capital", &HiveAgent::capital, "Capital allotted to the agent.");
    b.readwrite("markets", &HiveAgent::markets, "Market ids the agent trades.");
    b.readwrite("sharpe", &HiveAgent::sharpe, "Sharpe ratio of the agent's trading; 0.0 when new.");
    b.readwrite("pnl", &HiveAgent::pnl, "Profit and loss of the agent; 0.0 when new.");
    b.readwrite("max_drawdown", &HiveAgent::max_drawdown, "Maximum drawdown of the agent; 0.0 when new.");
    b.readwrite("alpha", &HiveAgent::alpha, "Alpha (excess return) of the agent; 0.0 when new.");
    // Separate from genome.fitness: the coordinator ranks by this field, while the archive
    // compares the genome's own.
    b.readwrite("fitness", &HiveAgent::fitness, "Fitness score the coordinator ranks and weights agents by; 0.0 when new.");
    b.readwrite("num_trades", &HiveAgent::num_trades, "Number of trades the agent made; 0 when new.");
    // Starts in the middle at 0.5, so a new agent is neither favoured nor penalised for having no
    // record.
    b.readwrite("reputation", &HiveAgent::reputation, "Reputation score of the agent; 0.5 when new.");
    b.readwrite("reputation_confidence", &HiveAgent::reputation_confidence, "Confidence in the reputation score.");
    b.readwrite("hyperparams", &HiveAgent::hyperparams, "The agent's own parameter values (not copied from the genome).");
    b.method("age_seconds", "($self)", "Seconds since the agent was created.", [](const HiveAgent& a) { return a.age_seconds(); });
    b.method("age_days", "($self)", "Days since the agent was created.", [](const HiveAgent& a) { return a.age_days(); });
    // A flat summary for display or logging, not a full copy. It leaves out birth_time,
    // promotion_history, alpha, reputation_confidence and hyperparams, so an agent cannot be
    // rebuilt from it.
    b.method("to_dict", "($self)", "The agent as a dict of plain values.", [](const HiveAgent& a) -> kit::Typed<"dict[str, Any]"> {
      pb::dict d;
      d["agent_id"] = a.agent_id;
      // The genome appears only through its id, generation, archetype and source; the id is the
      // link back to the full record.
      d["genome_id"] = a.genome.genome_id;
      // Enumerations are written as their value texts, so the dict holds plain Python values and
      // its reader does not need the enumeration classes.
      d["lifecycle"] = text_of(zv::hive::value_text(a.lifecycle));
      d["capital"] = pb::float_(a.capital);
      d["markets"] = kit::to_py(a.markets);
      d["sharpe"] = pb::float_(a.sharpe);
      d["pnl"] = pb::float_(a.pnl);
      d["max_drawdown"] = pb::float_(a.max_drawdown);
      d["fitness"] = pb::float_(a.fitness);
      d["reputation"] = pb::float_(a.reputation);
      d["num_trades"] = pb::int_(a.num_trades);
      // Worked out at the moment of the call, so two dicts of the same agent taken at different
      // times differ here even when nothing else has changed.
      d["age_days"] = pb::float_(a.age_days());
      d["generation"] = pb::int_(a.genome.generation);
      // The key is absent when the genome has no archetype; it is not present with None. Readers
      // should use get("archetype") rather than indexing.
      if (a.genome.archetype) d["archetype"] = text_of(zv::hive::value_text(*a.genome.archetype));
      d["source"] = text_of(zv::hive::value_text(a.genome.source));
      return pb::object(std::move(d));
    });
  });
}

// The result of one CriticalityMonitor.compute_report call. It is read-only, so a finished report
// keeps the numbers that its warnings were based on. An object built in Python without arguments
// holds just the starting values.
void add_CriticalityReport(kit::Registry& reg) {
  reg.add_class<CriticalityReport>("CriticalityReport", [](kit::ClassBuilder<CriticalityReport>& b) {
    b.init([]() { return zv::hive::new_criticality_report(); });
    // The absolute value is averaged, so markets that move in strict opposition count as fully
    // converged: correlations of 0.9, -0.8 and 0.7 give 0.8, which is a warning, while their plain
    // mean would be about 0.27.
    b.readonly("correlation_convergence", &CriticalityReport::correlation_convergence, "Mean absolute pairwise correlation of the markets' log-return series, in [0, 1]; 0.0 with fewer than two series. Warning above 0.7.");
    // The largest eigenvalue of an n by n correlation matrix is at least 1 and at most n, so with
    // n markets the score cannot fall below 1/n. For two markets with correlation r it is (1 +
    // |r|) / 2, so the warning starts once |r| passes 0.4. Scores from different numbers of
    // markets are therefore not directly comparable.
    b.readonly("contagion_score", &CriticalityReport::contagion_score, "Largest eigenvalue of the markets' return correlation matrix divided by the number of markets, in [0, 1]; 0.0 with fewer than two series. Warning above 0.7.");
    // Depends on the report before it: a move from 0.35 to 0.70 sets it, and so does a fall by the
    // same amount. Extra compute_report calls shift the baseline.
    b.readonly("regime_shift_detected", &CriticalityReport::regime_shift_detected, "True when `correlation_convergence` moved by more than 0.3 since the monitor's previous report (a warning).");
    // Above 0.5 moves tend to continue and below 0.5 they tend to reverse, so the warning at 0.7
    // is about strong trending.
    b.readonly("hurst_exponent", &CriticalityReport::hurst_exponent, "Hurst exponent of the pooled returns by rescaled-range analysis, in [0, 1]; 0.5 (a random walk) with fewer than 20 returns. Warning above 0.7.");
    b.readonly("vol_signature_noise", &CriticalityReport::vol_signature_noise, "Standard deviation of the volatility signature (root mean square of returns sampled every 1, 2, 5, 10 and 20 steps). Warning above 0.5.");
    // The neutral value of 1.0 replaces a division by zero, so a flat series does not raise a
    // warning.
    b.readonly("two_scale_vol_ratio", &CriticalityReport::two_scale_vol_ratio, "Volatility at step 1 over volatility at step 20 of the pooled returns; 1.0 when the latter is zero. Warning above 2.0.");
    // This warning points downwards. Returns spread evenly over the 20 bins give 1, and returns
    // that all fall into one bin give 0. An empty input reads as 1.0 so that missing data is not
    // taken for a warning.
    b.readonly("market_entropy", &CriticalityReport::market_entropy, "Shannon entropy of the pooled returns over 20 bins, normalised to [0, 1]; 1.0 with no returns. Warning below 0.3.");
    // Measured in nats and without an upper bound of 1, so it should not be read as a share.
    b.readonly("transfer_entropy_surge", &CriticalityReport::transfer_entropy_surge, "Largest transfer entropy (nats) between any two markets' returns, at least 0.0. Warning above 0.7.");
    b.readonly("vpin_aggregate", &CriticalityReport::vpin_aggregate, "VPIN (order-flow toxicity) the caller passed to `compute_report`, unchanged. Warning above 0.7.");
    // Feeds with spreads of 0.1 and 0.3 have a mean of 0.2 and score 0.8. Low values are the bad
    // ones: the warning starts when the mean spread passes 0.7, and a mean of 1 or more scores 0.
    b.readonly("liquidity_score", &CriticalityReport::liquidity_score, "1 minus the mean of the feeds' spreads, clamped to [0, 1]; 1.0 without feeds. Warning below 0.3.");
    // A mean spread that grows by 0.1 per report gives 0.1, and a narrowing one gives 0.0. The
    // unit is reports and not seconds, so the value depends on how often compute_report is called.
    b.readonly("spread_widening", &CriticalityReport::spread_widening, "Slope of the mean feed spread over the monitor's last 120 reports (spread per report), at least 0.0. Warning above 0.5.");
    // The scale depends on the unit of the volumes: a return of 0.01 on a volume of 1000 gives
    // 0.00001, while the same trade counted in thousands gives 0.01. The fixed limit of 0.7 is
    // meaningful only for a consistent unit.
    b.readonly("amihud_ratio", &CriticalityReport::amihud_ratio, "Amihud illiquidity: mean of |return| / volume over the markets with volumes (zero volumes skipped). Warning above 0.7.");
    b.readonly("bocpd_probability", &CriticalityReport::bocpd_probability, "Change-point probability the caller passed to `compute_report`, unchanged. Warning above 0.7.");
    // A count and not a rate, so a longer price history tends to give more hits under the same
    // conditions; the limit of 6 does not adjust for length.
    b.readonly("cusum_trigger_count", &CriticalityReport::cusum_trigger_count, "Number of pooled returns larger in size than twice their standard deviation. Warning at 6 or more.");
    // Note the limit of 0.1, much lower than the 0.7 used for the other two values that the caller
    // passes in.
    b.readonly("vine_tail_risk", &CriticalityReport::vine_tail_risk, "Tail-dependence risk the caller passed to `compute_report`, unchanged. Warning above 0.1.");
    b.readonly("timestamp", &CriticalityReport::timestamp, "When the report was made, Unix seconds (0.0 if the clock reads before 1970).");
    // Contains the fifteen indicators and nothing else: the timestamp is left out and must be read
    // from the field if a stored report needs its time.
    b.method("to_dict", "($self)", "The report as a dict of plain values.", [](const CriticalityReport& r) -> kit::Typed<"dict[str, Any]"> {
      pb::dict d;
      d["correlation_convergence"] = pb::float_(r.correlation_convergence);
      d["contagion_score"] = pb::float_(r.contagion_score);
      // Written as 1.0 or 0.0 so that every value in this dict is a float and can go into a
      // numeric table or an average without special cases.
      d["regime_shift_detected"] = pb::float_(r.regime_shift_detected ? 1.0 : 0.0);
      d["hurst_exponent"] = pb::float_(r.hurst_exponent);
      d["vol_signature_noise"] = pb::float_(r.vol_signature_noise);
      d["two_scale_vol_ratio"] = pb::float_(r.two_scale_vol_ratio);
      d["market_entropy"] = pb::float_(r.market_entropy);
      d["transfer_entropy_surge"] = pb::float_(r.transfer_entropy_surge);
      d["vpin_aggregate"] = pb::float_(r.vpin_aggregate);
      d["liquidity_score"] = pb::float_(r.liquidity_score);
      d["spread_widening"] = pb::float_(r.spread_widening);
      d["amihud_ratio"] = pb::float_(r.amihud_ratio);
      d["bocpd_probability"] = pb::float_(r.bocpd_probability);
      // Converted for the same reason; a count of 6 appears as 6.0. A 64-bit float holds whole
      // numbers exactly up to 2 to the power of 53.
      d["cusum_trigger_count"] = pb::float_(static_cast<double>(r.cusum_trigger_count));
      d["vine_tail_risk"] = pb::float_(r.vine_tail_risk);
      return pb::object(std::move(d));
    });
    b.method("warning_count", "($self)", "How many of the warning conditions hold.", [](const CriticalityReport& r) { return r.warning_count(); });
    // The threshold is unsigned and counts conditions, so 3 means three warnings of any kind; the
    // indicators are not weighted against each other.
    b.method("is_critical", "($self, threshold)", "True when at least `threshold` of the warning conditions hold.",
             [](const CriticalityReport& r, std::uint32_t threshold) { return r.is_critical(threshold); });
  });
}

// An entry of the hive's decision log. The constructor takes what is known when the decision is
// made; the verdict and the outcome are filled in later through the writable fields.
void add_HiveDecision(kit::Registry& reg) {
  reg.add_class<HiveDecision>("HiveDecision", [](kit::ClassBuilder<HiveDecision>& b) {
    b.init(
        [](DecisionType decision_type, std::string action_taken, std::string reasoning, double confidence,
           AutonomyMode autonomy_mode) {
          // The id and the timestamp are made in new_hive_decision, so each object built here is a
          // new decision even when all the arguments are equal.
          return zv::hive::new_hive_decision(decision_type, std::move(action_taken), std::move(reasoning), confidence,
                                             autonomy_mode);
        },
        {{"decision_type", hive_enum_member(DecisionType::SpawnAgent)},
         {"autonomy_mode", hive_enum_member(AutonomyMode::Observe)}});
    b.readwrite("decision_id", &HiveDecision::decision_id, "Identity of the decision: 12 lower-case hexadecimal digits.");
    b.readwrite("timestamp", &HiveDecision::timestamp, "When the decision was recorded, Unix seconds.");
    b.readwrite("decision_type", &HiveDecision::decision_type, "Kind of decision.");
    b.readwrite("action_taken", &HiveDecision::action_taken, "What was done or proposed.");
    b.readwrite("reasoning", &HiveDecision::reasoning, "Why the decision was taken, in words; empty by default.");
    b.readwrite("confidence", &HiveDecision::confidence, "Confidence of the decision.");
    b.readwrite("regime", &HiveDecision::regime, "Market regime at the time (plain text, not optional).");
    b.readwrite("autonomy_mode", &HiveDecision::autonomy_mode, "Autonomy mode in force.");
    // Not a constructor argument, because the answer comes after the decision is recorded. The
    // same goes for outcome and was_correct.
    b.readwrite("user_approved", &HiveDecision::user_approved, "The user's verdict, once given.");
    b.readwrite("outcome", &HiveDecision::outcome, "How it turned out, once known.");
    b.readwrite("was_correct", &HiveDecision::was_correct, "Whether it proved right, once known.");
    // Covers the decision as it was taken. The fields regime, user_approved, outcome and
    // was_correct are not included, so a reader who wants the later verdict must take it from the
    // object.
    b.method("to_dict", "($self)", "The decision as a dict of plain values.", [](const HiveDecision& d) -> kit::Typed<"dict[str, Any]"> {
      pb::dict o;
      o["decision_id"] = d.decision_id;
      o["timestamp"] = pb::float_(d.timestamp);
      o["decision_type"] = text_of(zv::hive::value_text(d.decision_type));
      o["action_taken"] = d.action_taken;
      o["reasoning"] = d.reasoning;
      o["confidence"] = pb::float_(d.confidence);
      // The text records the mode stored in this decision, not the mode in force when the dict is
      // made.
      o["autonomy_mode"] = text_of(zv::hive::value_text(d.autonomy_mode));
      return pb::object(std::move(o));
    });
  });
}

// One agent's opinion on one market. It is read-only, so changing an opinion means making a new
// view.
void add_ConsensusView(kit::Registry& reg) {
  reg.add_class<ConsensusView>("ConsensusView", [](kit::ClassBuilder<ConsensusView>& b) {
    b.init([](std::string agent_id, double probability, double confidence, double stake) {
      // Three doubles follow the id by position, so exchanging probability, confidence and stake
      // would compile without complaint. They must stay in the member order of ConsensusView.
      return ConsensusView{std::move(agent_id), probability, confidence, stake};
    });
    b.readonly("agent_id", &ConsensusView::agent_id, "The agent that holds the view.");
    b.readonly("probability", &ConsensusView::probability, "The agent's probability for the market's question.");
    b.readonly("confidence", &ConsensusView::confidence, "The agent's confidence in that probability.");
    b.readonly("stake", &ConsensusView::stake, "What the agent stakes on the view, as the consensus engine works it out.");
  });
}

// A yes-or-no question that agents put probabilities on. Only the question and the deadline come
// from the caller; new_internal_market fills in the rest.
void add_InternalMarket(kit::Registry& reg) {
  reg.add_class<InternalMarket>("InternalMarket", [](kit::ClassBuilder<InternalMarket>& b) {
    b.init([](std::string question, double deadline) {
      return zv::hive::new_internal_market(std::move(question), deadline);
    });
    b.readwrite("market_id", &InternalMarket::market_id, "A fresh identifier of 12 hexadecimal digits, no prefix (`make_id`).");
    b.readwrite("question", &InternalMarket::question, "The question the market settles.");
    b.readwrite("deadline", &InternalMarket::deadline, "The argument (Unix seconds).");
    // This flag and outcome are two independent fields from Python's side. Code that settles a
    // market by hand has to write both, or readers will see a resolved market without an answer.
    b.readwrite("resolved", &InternalMarket::resolved, "Whether the market has been resolved; False when new.");
    b.readwrite("outcome", &InternalMarket::outcome, "The resolved outcome (True or False), or None while unresolved.");
    b.readwrite("created_at", &InternalMarket::created_at, "`unix_now` at construction.");
    // Views of 0.8 with stake 3 and 0.4 with stake 1 give (2.4 + 0.4) / 4 = 0.7, while a plain
    // average would give 0.6.
    b.readwrite("consensus_probability", &InternalMarket::consensus_probability, "Stake-weighted average of the agents' probabilities; 0.5 when new.");
  });
}

// A snapshot of what an operator did and the situation it was done in. ImprintSystem takes this
// record both as a training example in observe and as the context in predict_action and suggest.
// It is read-only, so an example cannot be altered once built.
void add_ImprintAction(kit::Registry& reg) {
  reg.add_class<ImprintAction>("ImprintAction", [](kit::ClassBuilder<ImprintAction>& b) {
    b.init(
        [](double timestamp, std::string action_type, std::map<std::string, std::string> action_params,
           std::map<std::string, double> feed_snapshots, double pnl, std::string regime, double volatility,
           double time_of_day, std::uint8_t day_of_week) {
          // Filled by position in the member order of ImprintAction. The texts and maps are moved,
          // as the lambda owns them and does not use them again.
          return ImprintAction{timestamp,        std::move(action_type), std::move(action_params),
                               std::move(feed_snapshots), pnl,           std::move(regime),
                               volatility,       time_of_day,            day_of_week};
        });
    b.readonly("timestamp", &ImprintAction::timestamp, "Time of the action.");
    b.readonly("action_type", &ImprintAction::action_type, "Name of the operator action.");
    b.readonly("action_params", &ImprintAction::action_params, "The action's parameters.");
    b.readonly("feed_snapshots", &ImprintAction::feed_snapshots, "Readings of the data feeds at the time, by name.");
    b.readonly("pnl", &ImprintAction::pnl, "Profit and loss at the time.");
    b.readonly("regime", &ImprintAction::regime, "Market-regime label at the time.");
    b.readonly("volatility", &ImprintAction::volatility, "Volatility at the time.");
    // Counted from midnight, so 14:30 is 14 * 3600 + 30 * 60 = 52200. It is passed separately from
    // timestamp and is not derived from it here.
    b.readonly("time_of_day", &ImprintAction::time_of_day, "Time of day in seconds (0 to 86400).");
    b.readonly("day_of_week", &ImprintAction::day_of_week, "Day of the week (0 to 6).");
  });
}

// The record of one incident. KillChain.trigger returns incidents, and the phase callbacks receive
// one as their argument. The id and the creation time come from new_incident.
void add_Incident(kit::Registry& reg) {
  reg.add_class<Incident>("Incident", [](kit::ClassBuilder<Incident>& b) {
    // Severity falls back to Sev4Low when it is not given. Remediation runs only for SEV1 and
    // SEV2, so anything serious needs its severity stated.
    b.init(
        [](Severity severity, std::string trigger, std::vector<std::string> affected_agents, double pnl_impact) {
          return zv::hive::new_incident(severity, std::move(trigger), std::move(affected_agents), pnl_impact);
        },
        {{"severity", hive_enum_member(Severity::Sev4Low)}});
    b.readwrite("incident_id", &Incident::incident_id, "`make_id` with an empty prefix and 12 digits: 12 lower-case hexadecimal characters.");
    b.readwrite("severity", &Incident::severity, "The `severity` argument (a `Severity` member).");
    b.readwrite("trigger", &Incident::trigger, "A copy of the `trigger` argument text.");
    b.readwrite("affected_agents", &Incident::affected_agents, "The `affected_agents` argument as a list of texts, order and duplicates kept.");
    b.readwrite("state", &Incident::state, "\"detected\" at creation, then the phase texts below.");
    b.readwrite("root_cause", &Incident::root_cause, "Root cause of the incident once diagnosed, or None.");
    // Because NaN can be stored, and a comparison with NaN is false, code that sorts or filters by
    // this field should test for it first.
    b.readwrite("pnl_impact", &Incident::pnl_impact, "The `pnl_impact` argument, not validated (NaN and infinities pass).");
    b.readwrite("created_at", &Incident::created_at, "The current time when the incident is built (Unix seconds as a 64-bit float; 0.0 if the clock reads before 1970).");
    // Together with created_at it gives the duration, both in Unix seconds; test for None before
    // subtracting.
    b.readwrite("resolved_at", &Incident::resolved_at, "When the incident was resolved, Unix seconds, or None while open.");
  });
}

// A snapshot of the swarm's totals. The fields are read-only and belong to one moment, so a new
// status has to be fetched to see later changes.
void add_SwarmStatus(kit::Registry& reg) {
  reg.add_class<SwarmStatus>("SwarmStatus", [](kit::ClassBuilder<SwarmStatus>& b) {
    // The empty braces value-initialise the struct, so numeric members without an initialiser of
    // their own start at zero and not at an undefined value.
    b.init([]() { return SwarmStatus{}; });
    b.readonly("total_agents", &SwarmStatus::total_agents, "Number of agents in the swarm, whatever their lifecycle.");
    // With 5 paper, 2 shadow and 1 live agents this is 8. It can be lower than total_agents, which
    // also counts agents in the other stages.
    b.readonly("active_agents", &SwarmStatus::active_agents, "Agents in an active lifecycle: `paper_agents` + `shadow_agents` + `live_agents`.");
    b.readonly("paper_agents", &SwarmStatus::paper_agents, "Number of agents in lifecycle `Paper`.");
    b.readonly("shadow_agents", &SwarmStatus::shadow_agents, "Number of agents in lifecycle `Shadow`.");
    b.readonly("live_agents", &SwarmStatus::live_agents, "Number of agents in lifecycle `Live`.");
    b.readonly("total_capital", &SwarmStatus::total_capital, "The fleet's capital (the coordinator's `total_capital` setting).");
    b.readonly("allocated_capital", &SwarmStatus::allocated_capital, "Sum of `capital` over all agents, whatever their lifecycle.");
    // By this formula a share of 0.15 on a capital of 100000 gives 15000 whatever has been
    // deployed. What is left of the reserve is answered by CriticalityMonitor.reserve_remaining.
    b.readonly("reserve_capital", &SwarmStatus::reserve_capital, "`avalanche_reserve_pct` × `total_capital`: the capital held back as avalanche reserve.");
    b.readonly("total_pnl", &SwarmStatus::total_pnl, "Sum of `pnl` over all agents; 0.0 if that sum is infinite or NaN.");
    // Each agent counts equally, whatever its capital: Sharpe ratios of 2.0 and 1.0 give 1.5 even
    // if one agent holds nearly all the money. It is not the Sharpe ratio of the combined
    // portfolio.
    b.readonly("aggregate_sharpe", &SwarmStatus::aggregate_sharpe, "Mean `sharpe` over all agents; 0.0 without agents or when not finite.");
    // This is the worst single agent and not the drawdown of the fleet: 0.05 and 0.12 give 0.12.
    b.readonly("aggregate_drawdown", &SwarmStatus::aggregate_drawdown, "Largest `max_drawdown` over all agents, never below 0.0 (NaN values ignored).");
    b.readonly("autonomy_mode", &SwarmStatus::autonomy_mode, "Autonomy mode in force.");
  });
}

// One child order of an ExecutionPlan, read-only once it is made.
void add_ExecutionSlice(kit::Registry& reg) {
  reg.add_class<ExecutionSlice>("ExecutionSlice", [](kit::ClassBuilder<ExecutionSlice>& b) {
    b.init([](double size, double delay_seconds, double aggression, std::string venue, double price_offset,
              bool is_decoy) {
      // The id is made in here and cannot be passed in, so a slice rebuilt from saved values gets
      // a different slice_id.
      return zv::hive::new_execution_slice(size, delay_seconds, aggression, std::move(venue), price_offset, is_decoy);
    });
    b.readonly("slice_id", &ExecutionSlice::slice_id, "\"sl-\" followed by 8 lower-case hexadecimal digits, made at construction by `make_id` with prefix \"sl-\" and length 8.");
    b.readonly("size", &ExecutionSlice::size, "Size of this child order.");
    b.readonly("delay_seconds", &ExecutionSlice::delay_seconds, "Delay before this child order is sent, in seconds.");
    b.readonly("aggression", &ExecutionSlice::aggression, "Aggression level of this child order.");
    b.readonly("venue", &ExecutionSlice::venue, "Venue name for this child order.");
    b.readonly("price_offset", &ExecutionSlice::price_offset, "Price offset of this child order.");
    // Decoys sit in the same list as real slices, so code that adds up sizes or sends orders must
    // look at this flag.
    b.readonly("is_decoy", &ExecutionSlice::is_decoy, "True for a decoy child order.");
  });
}

// A parent order with the child orders it was split into. MetamorphicExecutor.create_plan returns
// these, and Python can also build one from its own list of slices.
void add_ExecutionPlan(kit::Registry& reg) {
  reg.add_class<ExecutionPlan>("ExecutionPlan", [](kit::ClassBuilder<ExecutionPlan>& b) {
    b.init([](std::string market_id, std::string side, double total_size, double urgency,
              std::vector<ExecutionSlice> slices) {
      // Texts and slices are moved because the lambda received its own values and has no further
      // use for them; the plan id is made in the called function.
      return zv::hive::new_execution_plan(std::move(market_id), std::move(side), total_size, urgency,
                                          std::move(slices));
    });
    b.readonly("plan_id", &ExecutionPlan::plan_id, "\"ep-\" followed by 8 lower-case hexadecimal digits, made at construction by `make_id` with prefix \"ep-\" and length 8.");
    b.readonly("market_id", &ExecutionPlan::market_id, "Market of the parent order.");
    b.readonly("side", &ExecutionPlan::side, "Side of the parent order, free text (not validated).");
    b.readonly("total_size", &ExecutionPlan::total_size, "Size of the parent order.");
    b.readonly("urgency", &ExecutionPlan::urgency, "Urgency of execution.");
    b.readonly("slices", &ExecutionPlan::slices, "The child orders in plan order, decoys included; the plan owns its own copies.");
    // Computed by a method and not stored, hence the lambda in place of a member pointer. A plan
    // of 5 slices with 2 decoys reports 3 while slices has 5 entries, so this number must not be
    // used as the bound of a loop over slices.
    b.readonly("n_slices", [](const ExecutionPlan& p) { return static_cast<std::uint64_t>(p.n_slices()); }, "Number of real slices of the plan (decoys not counted).");
  });
}

// A directed link between two markets, read-only. Direction matters: an edge from A to B says
// nothing about B to A.
void add_CausalEdge(kit::Registry& reg) {
  reg.add_class<CausalEdge>("CausalEdge", [](kit::ClassBuilder<CausalEdge>& b) {
    b.init([](std::string source, std::string target, double granger_pvalue, double transfer_entropy,
              std::int32_t lag, double weight) {
      // Source and target are both texts filled by position, so swapping them would compile and
      // silently reverse the direction of the edge.
      return CausalEdge{std::move(source), std::move(target), granger_pvalue, transfer_entropy, lag, weight};
    });
    b.readonly("source", &CausalEdge::source, "Identifier of the market whose series leads (the cause).");
    b.readonly("target", &CausalEdge::target, "Identifier of the market whose series is led (the effect).");
    // Smaller values are stronger evidence, the opposite of weight and transfer_entropy, so
    // sorting edges by strength needs the other direction here.
    b.readonly("granger_pvalue", &CausalEdge::granger_pvalue, "P-value of the Granger-causality F-test of `source` on `target`.");
    b.readonly("transfer_entropy", &CausalEdge::transfer_entropy, "Transfer entropy from `source` to `target`.");
    b.readonly("lag", &CausalEdge::lag, "Lead-lag between the two series, in observations (the causal engine stores the lag it found optimal).");
    b.readonly("weight", &CausalEdge::weight, "Strength of the edge (the causal engine's edge weight).");
  });
}

// The edges and the markets they connect, taken at one time. The market list is passed separately
// because a market without any edge could not be recovered from the edges.
void add_CausalGraph(kit::Registry& reg) {
  reg.add_class<CausalGraph>("CausalGraph", [](kit::ClassBuilder<CausalGraph>& b) {
    b.init([](std::vector<CausalEdge> edges, std::vector<std::string> markets) {
      // Both lists are moved in. The build time is not an argument, so a graph rebuilt from saved
      // edges carries the time of the rebuild.
      return zv::hive::new_causal_graph(std::move(edges), std::move(markets));
    });
    b.readonly("edges", &CausalGraph::edges, "The graph's directed edges, in the order given.");
    b.readonly("markets", &CausalGraph::markets, "The market identifiers the graph covers, in the order given.");
    b.readonly("built_at", &CausalGraph::built_at, "Wall-clock time of construction, Unix seconds with a fractional part.");
  });
}

}  // namespace zv::bind::hive
