// The hive's enumerations and record classes as Python sees them.
#include "bindings/hive/records.hpp"

#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

namespace zv::kit {

pb::object dict_items_snapshot(PyObject* h, const char* arg) {
  if (!PyDict_Check(h)) throw_type_error(arg, "'" + short_type_name(h) + "' object cannot be converted to 'dict'");
  PyObject* items = PyDict_Items(h);
  if (!items) throw pb::error_already_set();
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

std::string text_of(std::string_view v) { return std::string(v); }

// Stands for "no genome given": a fresh default genome is made per call,
// so two agents built without one never share a genome id.
pb::object& no_genome_sentinel() {
  static pb::object* s = new pb::object(pb::module_::import("builtins").attr("object")());
  return *s;
}

}  // namespace

void add_hive_enums(kit::Registry& reg) {
  // Registration order of the eight enumerations.
  reg.add_enum<AutonomyMode>();
  reg.add_enum<AgentLifecycle>();
  reg.add_enum<SpawnSource>();
  reg.add_enum<PheromoneChannel>();
  reg.add_enum<Severity>();
  reg.add_enum<StrategyArchetype>();
  reg.add_enum<DecisionType>();
  reg.add_enum<zv::hive::HiveEventType>();
}

void add_ChannelConfig(kit::Registry& reg) {
  reg.add_class<ChannelConfig>("ChannelConfig", [](kit::ClassBuilder<ChannelConfig>& b) {
    b.init([](double evaporation_rate, std::int32_t diffusion_radius, double saturation, double deposit_weight) {
      return ChannelConfig{evaporation_rate, diffusion_radius, saturation, deposit_weight};
    });
    b.readonly("evaporation_rate", &ChannelConfig::evaporation_rate);
    b.readonly("diffusion_radius", &ChannelConfig::diffusion_radius);
    b.readonly("saturation", &ChannelConfig::saturation);
    b.readonly("deposit_weight", &ChannelConfig::deposit_weight);
  });
}

void add_MarketPheromones(kit::Registry& reg) {
  reg.add_class<MarketPheromones>("MarketPheromones", [](kit::ClassBuilder<MarketPheromones>& b) {
    b.init([](double bullish, double bearish, double volatility, double crowding, double opportunity, double toxicity,
              double liquidity, double regime_trend, double regime_mr) {
      return MarketPheromones{bullish,  bearish,   volatility,   crowding, opportunity,
                              toxicity, liquidity, regime_trend, regime_mr};
    });
    b.readwrite("bullish", &MarketPheromones::bullish);
    b.readwrite("bearish", &MarketPheromones::bearish);
    b.readwrite("volatility", &MarketPheromones::volatility);
    b.readwrite("crowding", &MarketPheromones::crowding);
    b.readwrite("opportunity", &MarketPheromones::opportunity);
    b.readwrite("toxicity", &MarketPheromones::toxicity);
    b.readwrite("liquidity", &MarketPheromones::liquidity);
    b.readwrite("regime_trend", &MarketPheromones::regime_trend);
    b.readwrite("regime_mr", &MarketPheromones::regime_mr);
    b.method("as_dict", "($self)", "", [](const MarketPheromones& m) {
      pb::dict d;
      for (const auto& c : zv::hive::HiveEnumTraits<PheromoneChannel>::members)
        d[pb::str(std::string(c.text))] = pb::float_(m.get_channel(c.value));
      return pb::object(std::move(d));
    });
    b.method("get_channel", "($self, channel)", "",
             [](const MarketPheromones& m, PheromoneChannel channel) { return m.get_channel(channel); });
  });
}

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
      HiveConfig c;
      c.host = std::move(host);
      c.port = port;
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
        {{"host", pb::str("0.0.0.0")}, {"initial_mode", hive_enum_member(AutonomyMode::Observe)}, {"db_path", pb::str("hive.db")}});
    b.readwrite("host", &HiveConfig::host);
    b.readwrite("port", &HiveConfig::port);
    b.readwrite("auth_token", &HiveConfig::auth_token);
    b.readwrite("max_agents", &HiveConfig::max_agents);
    b.readwrite("total_capital", &HiveConfig::total_capital);
    b.readwrite("max_capital_per_agent_pct", &HiveConfig::max_capital_per_agent_pct);
    b.readwrite("max_drawdown_pct", &HiveConfig::max_drawdown_pct);
    b.readwrite("population_size", &HiveConfig::population_size);
    b.readwrite("generations_per_cycle", &HiveConfig::generations_per_cycle);
    b.readwrite("island_count", &HiveConfig::island_count);
    b.readwrite("migration_interval", &HiveConfig::migration_interval);
    b.readwrite("migration_fraction", &HiveConfig::migration_fraction);
    b.readwrite("gp_max_depth", &HiveConfig::gp_max_depth);
    b.readwrite("gp_tournament_size", &HiveConfig::gp_tournament_size);
    b.readwrite("gp_crossover_rate", &HiveConfig::gp_crossover_rate);
    b.readwrite("gp_mutation_rate", &HiveConfig::gp_mutation_rate);
    b.readwrite("pheromone_tick_interval", &HiveConfig::pheromone_tick_interval);
    b.readwrite("initial_mode", &HiveConfig::initial_mode);
    b.readwrite("graduation_cooldown_days", &HiveConfig::graduation_cooldown_days);
    b.readwrite("imprint_enabled", &HiveConfig::imprint_enabled);
    b.readwrite("imprint_min_actions", &HiveConfig::imprint_min_actions);
    b.readwrite("imprint_train_interval_hours", &HiveConfig::imprint_train_interval_hours);
    b.readwrite("fitness_gamma", &HiveConfig::fitness_gamma);
    b.readwrite("diversity_tax_threshold", &HiveConfig::diversity_tax_threshold);
    b.readwrite("age_cull_days", &HiveConfig::age_cull_days);
    b.readwrite("min_sharpe_paper", &HiveConfig::min_sharpe_paper);
    b.readwrite("min_sharpe_shadow", &HiveConfig::min_sharpe_shadow);
    b.readwrite("criticality_check_interval", &HiveConfig::criticality_check_interval);
    b.readwrite("avalanche_reserve_pct", &HiveConfig::avalanche_reserve_pct);
    b.readwrite("avalanche_deploy_threshold", &HiveConfig::avalanche_deploy_threshold);
    b.readwrite("pbt_interval_hours", &HiveConfig::pbt_interval_hours);
    b.readwrite("pbt_exploit_fraction", &HiveConfig::pbt_exploit_fraction);
    b.readwrite("pbt_explore_magnitude", &HiveConfig::pbt_explore_magnitude);
    b.readwrite("dream_enabled", &HiveConfig::dream_enabled);
    b.readwrite("dream_generations", &HiveConfig::dream_generations);
    b.readwrite("consensus_prediction_market_enabled", &HiveConfig::consensus_prediction_market_enabled);
    b.readwrite("impact_gate_margin", &HiveConfig::impact_gate_margin);
    b.readwrite("internal_crossing_enabled", &HiveConfig::internal_crossing_enabled);
    b.readwrite("metamorphic_enabled", &HiveConfig::metamorphic_enabled);
    b.readwrite("metamorphic_size_jitter", &HiveConfig::metamorphic_size_jitter);
    b.readwrite("metamorphic_aggression_alpha", &HiveConfig::metamorphic_aggression_alpha);
    b.readwrite("metamorphic_aggression_beta", &HiveConfig::metamorphic_aggression_beta);
    b.readwrite("db_path", &HiveConfig::db_path);
  });
}

void add_StrategyGenome(kit::Registry& reg) {
  reg.add_class<StrategyGenome>("StrategyGenome", [](kit::ClassBuilder<StrategyGenome>& b) {
    b.init(
        [](SpawnSource source, std::optional<StrategyArchetype> archetype, std::uint32_t generation,
           std::map<std::string, double> hyperparams, double holding_period, double directional_bias,
           double volatility_pref, std::string asset_focus, std::vector<std::string> target_markets,
           std::map<std::string, std::string> pipeline_config) {
          StrategyGenome g = zv::hive::new_strategy_genome();
          g.source = source;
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
        {{"source", hive_enum_member(SpawnSource::Template)},
         {"hyperparams", pb::dict()},
         {"asset_focus", pb::str("cross")},
         {"target_markets", pb::list()},
         {"pipeline_config", pb::dict()}});
    b.readwrite("genome_id", &StrategyGenome::genome_id);
    b.readwrite("source", &StrategyGenome::source);
    b.readwrite("archetype", &StrategyGenome::archetype);
    b.readwrite("generation", &StrategyGenome::generation);
    b.readwrite("lineage", &StrategyGenome::lineage);
    b.readwrite("hyperparams", &StrategyGenome::hyperparams);
    b.readwrite("holding_period", &StrategyGenome::holding_period);
    b.readwrite("directional_bias", &StrategyGenome::directional_bias);
    b.readwrite("volatility_pref", &StrategyGenome::volatility_pref);
    b.readwrite("asset_focus", &StrategyGenome::asset_focus);
    b.readwrite("fitness", &StrategyGenome::fitness);
    b.readwrite("sharpe", &StrategyGenome::sharpe);
    b.readwrite("max_drawdown", &StrategyGenome::max_drawdown);
    b.readwrite("num_trades", &StrategyGenome::num_trades);
    b.readwrite("complexity", &StrategyGenome::complexity);
    b.readwrite("target_markets", &StrategyGenome::target_markets);
    b.readwrite("target_exchanges", &StrategyGenome::target_exchanges);
    b.readwrite("pipeline_config", &StrategyGenome::pipeline_config);
    b.method("behavior_cell", "($self)", "Discretize behavioral descriptor for MAP-Elites grid.",
             [](const StrategyGenome& g) {
               const auto c = g.behavior_cell();
               return std::make_tuple(c[0], c[1], c[2], c[3]);
             });
  });
}

void add_HiveAgent(kit::Registry& reg) {
  reg.add_class<HiveAgent>("HiveAgent", [](kit::ClassBuilder<HiveAgent>& b) {
    b.init(
        [](pb::object genome, AgentLifecycle lifecycle) {
          StrategyGenome g = genome.is(no_genome_sentinel())
                                 ? zv::hive::new_strategy_genome()
                                 : StrategyGenome(kit::Arg<StrategyGenome>::load(genome.ptr(), "genome").get());
          HiveAgent a = zv::hive::new_hive_agent(std::move(g));
          a.lifecycle = lifecycle;
          return a;
        },
        {{"genome", no_genome_sentinel()}, {"lifecycle", hive_enum_member(AgentLifecycle::Spawned)}});
    b.readwrite("agent_id", &HiveAgent::agent_id);
    b.readwrite("genome", &HiveAgent::genome);
    b.readwrite("lifecycle", &HiveAgent::lifecycle);
    b.readwrite("birth_time", &HiveAgent::birth_time);
    b.readwrite("promotion_history", &HiveAgent::promotion_history);
    b.readwrite("capital", &HiveAgent::capital);
    b.readwrite("markets", &HiveAgent::markets);
    b.readwrite("sharpe", &HiveAgent::sharpe);
    b.readwrite("pnl", &HiveAgent::pnl);
    b.readwrite("max_drawdown", &HiveAgent::max_drawdown);
    b.readwrite("alpha", &HiveAgent::alpha);
    b.readwrite("fitness", &HiveAgent::fitness);
    b.readwrite("num_trades", &HiveAgent::num_trades);
    b.readwrite("reputation", &HiveAgent::reputation);
    b.readwrite("reputation_confidence", &HiveAgent::reputation_confidence);
    b.readwrite("hyperparams", &HiveAgent::hyperparams);
    b.method("age_seconds", "($self)", "", [](const HiveAgent& a) { return a.age_seconds(); });
    b.method("age_days", "($self)", "", [](const HiveAgent& a) { return a.age_days(); });
    b.method("to_dict", "($self)", "", [](const HiveAgent& a) {
      pb::dict d;
      d["agent_id"] = a.agent_id;
      d["genome_id"] = a.genome.genome_id;
      d["lifecycle"] = text_of(zv::hive::value_text(a.lifecycle));
      d["capital"] = pb::float_(a.capital);
      d["markets"] = kit::to_py(a.markets);
      d["sharpe"] = pb::float_(a.sharpe);
      d["pnl"] = pb::float_(a.pnl);
      d["max_drawdown"] = pb::float_(a.max_drawdown);
      d["fitness"] = pb::float_(a.fitness);
      d["reputation"] = pb::float_(a.reputation);
      d["num_trades"] = pb::int_(a.num_trades);
      d["age_days"] = pb::float_(a.age_days());
      d["generation"] = pb::int_(a.genome.generation);
      if (a.genome.archetype) d["archetype"] = text_of(zv::hive::value_text(*a.genome.archetype));
      d["source"] = text_of(zv::hive::value_text(a.genome.source));
      return pb::object(std::move(d));
    });
  });
}

void add_CriticalityReport(kit::Registry& reg) {
  reg.add_class<CriticalityReport>("CriticalityReport", [](kit::ClassBuilder<CriticalityReport>& b) {
    b.init([]() { return zv::hive::new_criticality_report(); });
    b.readonly("correlation_convergence", &CriticalityReport::correlation_convergence);
    b.readonly("contagion_score", &CriticalityReport::contagion_score);
    b.readonly("regime_shift_detected", &CriticalityReport::regime_shift_detected);
    b.readonly("hurst_exponent", &CriticalityReport::hurst_exponent);
    b.readonly("vol_signature_noise", &CriticalityReport::vol_signature_noise);
    b.readonly("two_scale_vol_ratio", &CriticalityReport::two_scale_vol_ratio);
    b.readonly("market_entropy", &CriticalityReport::market_entropy);
    b.readonly("transfer_entropy_surge", &CriticalityReport::transfer_entropy_surge);
    b.readonly("vpin_aggregate", &CriticalityReport::vpin_aggregate);
    b.readonly("liquidity_score", &CriticalityReport::liquidity_score);
    b.readonly("spread_widening", &CriticalityReport::spread_widening);
    b.readonly("amihud_ratio", &CriticalityReport::amihud_ratio);
    b.readonly("bocpd_probability", &CriticalityReport::bocpd_probability);
    b.readonly("cusum_trigger_count", &CriticalityReport::cusum_trigger_count);
    b.readonly("vine_tail_risk", &CriticalityReport::vine_tail_risk);
    b.readonly("timestamp", &CriticalityReport::timestamp);
    b.method("to_dict", "($self)", "", [](const CriticalityReport& r) {
      pb::dict d;
      d["correlation_convergence"] = pb::float_(r.correlation_convergence);
      d["contagion_score"] = pb::float_(r.contagion_score);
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
      d["cusum_trigger_count"] = pb::float_(static_cast<double>(r.cusum_trigger_count));
      d["vine_tail_risk"] = pb::float_(r.vine_tail_risk);
      return pb::object(std::move(d));
    });
    b.method("warning_count", "($self)", "", [](const CriticalityReport& r) { return r.warning_count(); });
    b.method("is_critical", "($self, threshold)", "",
             [](const CriticalityReport& r, std::uint32_t threshold) { return r.is_critical(threshold); });
  });
}

void add_HiveDecision(kit::Registry& reg) {
  reg.add_class<HiveDecision>("HiveDecision", [](kit::ClassBuilder<HiveDecision>& b) {
    b.init(
        [](DecisionType decision_type, std::string action_taken, std::string reasoning, double confidence,
           AutonomyMode autonomy_mode) {
          return zv::hive::new_hive_decision(decision_type, std::move(action_taken), std::move(reasoning), confidence,
                                             autonomy_mode);
        },
        {{"decision_type", hive_enum_member(DecisionType::SpawnAgent)},
         {"action_taken", pb::str("")},
         {"reasoning", pb::str("")},
         {"autonomy_mode", hive_enum_member(AutonomyMode::Observe)}});
    b.readwrite("decision_id", &HiveDecision::decision_id);
    b.readwrite("timestamp", &HiveDecision::timestamp);
    b.readwrite("decision_type", &HiveDecision::decision_type);
    b.readwrite("action_taken", &HiveDecision::action_taken);
    b.readwrite("reasoning", &HiveDecision::reasoning);
    b.readwrite("confidence", &HiveDecision::confidence);
    b.readwrite("regime", &HiveDecision::regime);
    b.readwrite("autonomy_mode", &HiveDecision::autonomy_mode);
    b.readwrite("user_approved", &HiveDecision::user_approved);
    b.readwrite("outcome", &HiveDecision::outcome);
    b.readwrite("was_correct", &HiveDecision::was_correct);
    b.method("to_dict", "($self)", "", [](const HiveDecision& d) {
      pb::dict o;
      o["decision_id"] = d.decision_id;
      o["timestamp"] = pb::float_(d.timestamp);
      o["decision_type"] = text_of(zv::hive::value_text(d.decision_type));
      o["action_taken"] = d.action_taken;
      o["reasoning"] = d.reasoning;
      o["confidence"] = pb::float_(d.confidence);
      o["autonomy_mode"] = text_of(zv::hive::value_text(d.autonomy_mode));
      return pb::object(std::move(o));
    });
  });
}

void add_ConsensusView(kit::Registry& reg) {
  reg.add_class<ConsensusView>("ConsensusView", [](kit::ClassBuilder<ConsensusView>& b) {
    b.init([](std::string agent_id, double probability, double confidence, double stake) {
      return ConsensusView{std::move(agent_id), probability, confidence, stake};
    });
    b.readonly("agent_id", &ConsensusView::agent_id);
    b.readonly("probability", &ConsensusView::probability);
    b.readonly("confidence", &ConsensusView::confidence);
    b.readonly("stake", &ConsensusView::stake);
  });
}

void add_InternalMarket(kit::Registry& reg) {
  reg.add_class<InternalMarket>("InternalMarket", [](kit::ClassBuilder<InternalMarket>& b) {
    b.init([](std::string question, double deadline) {
      return zv::hive::new_internal_market(std::move(question), deadline);
    });
    b.readwrite("market_id", &InternalMarket::market_id);
    b.readwrite("question", &InternalMarket::question);
    b.readwrite("deadline", &InternalMarket::deadline);
    b.readwrite("resolved", &InternalMarket::resolved);
    b.readwrite("outcome", &InternalMarket::outcome);
    b.readwrite("created_at", &InternalMarket::created_at);
    b.readwrite("consensus_probability", &InternalMarket::consensus_probability);
  });
}

void add_ImprintAction(kit::Registry& reg) {
  reg.add_class<ImprintAction>("ImprintAction", [](kit::ClassBuilder<ImprintAction>& b) {
    b.init(
        [](double timestamp, std::string action_type, std::map<std::string, std::string> action_params,
           std::map<std::string, double> feed_snapshots, double pnl, std::string regime, double volatility,
           double time_of_day, std::uint8_t day_of_week) {
          return ImprintAction{timestamp,        std::move(action_type), std::move(action_params),
                               std::move(feed_snapshots), pnl,           std::move(regime),
                               volatility,       time_of_day,            day_of_week};
        },
        {{"action_params", pb::dict()}, {"feed_snapshots", pb::dict()}, {"regime", pb::str("")}});
    b.readonly("timestamp", &ImprintAction::timestamp);
    b.readonly("action_type", &ImprintAction::action_type);
    b.readonly("action_params", &ImprintAction::action_params);
    b.readonly("feed_snapshots", &ImprintAction::feed_snapshots);
    b.readonly("pnl", &ImprintAction::pnl);
    b.readonly("regime", &ImprintAction::regime);
    b.readonly("volatility", &ImprintAction::volatility);
    b.readonly("time_of_day", &ImprintAction::time_of_day);
    b.readonly("day_of_week", &ImprintAction::day_of_week);
  });
}

void add_Incident(kit::Registry& reg) {
  reg.add_class<Incident>("Incident", [](kit::ClassBuilder<Incident>& b) {
    b.init(
        [](Severity severity, std::string trigger, std::vector<std::string> affected_agents, double pnl_impact) {
          return zv::hive::new_incident(severity, std::move(trigger), std::move(affected_agents), pnl_impact);
        },
        {{"severity", hive_enum_member(Severity::Sev4Low)}, {"trigger", pb::str("")}, {"affected_agents", pb::list()}});
    b.readwrite("incident_id", &Incident::incident_id);
    b.readwrite("severity", &Incident::severity);
    b.readwrite("trigger", &Incident::trigger);
    b.readwrite("affected_agents", &Incident::affected_agents);
    b.readwrite("state", &Incident::state);
    b.readwrite("root_cause", &Incident::root_cause);
    b.readwrite("pnl_impact", &Incident::pnl_impact);
    b.readwrite("created_at", &Incident::created_at);
    b.readwrite("resolved_at", &Incident::resolved_at);
  });
}

void add_SwarmStatus(kit::Registry& reg) {
  reg.add_class<SwarmStatus>("SwarmStatus", [](kit::ClassBuilder<SwarmStatus>& b) {
    b.init([]() { return SwarmStatus{}; });
    b.readonly("total_agents", &SwarmStatus::total_agents);
    b.readonly("active_agents", &SwarmStatus::active_agents);
    b.readonly("paper_agents", &SwarmStatus::paper_agents);
    b.readonly("shadow_agents", &SwarmStatus::shadow_agents);
    b.readonly("live_agents", &SwarmStatus::live_agents);
    b.readonly("total_capital", &SwarmStatus::total_capital);
    b.readonly("allocated_capital", &SwarmStatus::allocated_capital);
    b.readonly("reserve_capital", &SwarmStatus::reserve_capital);
    b.readonly("total_pnl", &SwarmStatus::total_pnl);
    b.readonly("aggregate_sharpe", &SwarmStatus::aggregate_sharpe);
    b.readonly("aggregate_drawdown", &SwarmStatus::aggregate_drawdown);
    b.readonly("autonomy_mode", &SwarmStatus::autonomy_mode);
  });
}

void add_ExecutionSlice(kit::Registry& reg) {
  reg.add_class<ExecutionSlice>("ExecutionSlice", [](kit::ClassBuilder<ExecutionSlice>& b) {
    b.init([](double size, double delay_seconds, double aggression, std::string venue, double price_offset,
              bool is_decoy) {
      return zv::hive::new_execution_slice(size, delay_seconds, aggression, std::move(venue), price_offset, is_decoy);
    });
    b.readonly("slice_id", &ExecutionSlice::slice_id);
    b.readonly("size", &ExecutionSlice::size);
    b.readonly("delay_seconds", &ExecutionSlice::delay_seconds);
    b.readonly("aggression", &ExecutionSlice::aggression);
    b.readonly("venue", &ExecutionSlice::venue);
    b.readonly("price_offset", &ExecutionSlice::price_offset);
    b.readonly("is_decoy", &ExecutionSlice::is_decoy);
  });
}

void add_ExecutionPlan(kit::Registry& reg) {
  reg.add_class<ExecutionPlan>("ExecutionPlan", [](kit::ClassBuilder<ExecutionPlan>& b) {
    b.init([](std::string market_id, std::string side, double total_size, double urgency,
              std::vector<ExecutionSlice> slices) {
      return zv::hive::new_execution_plan(std::move(market_id), std::move(side), total_size, urgency,
                                          std::move(slices));
    });
    b.readonly("plan_id", &ExecutionPlan::plan_id);
    b.readonly("market_id", &ExecutionPlan::market_id);
    b.readonly("side", &ExecutionPlan::side);
    b.readonly("total_size", &ExecutionPlan::total_size);
    b.readonly("urgency", &ExecutionPlan::urgency);
    b.readonly("slices", &ExecutionPlan::slices);
    b.readonly("n_slices", [](const ExecutionPlan& p) { return static_cast<std::uint64_t>(p.n_slices()); });
  });
}

void add_CausalEdge(kit::Registry& reg) {
  reg.add_class<CausalEdge>("CausalEdge", [](kit::ClassBuilder<CausalEdge>& b) {
    b.init([](std::string source, std::string target, double granger_pvalue, double transfer_entropy,
              std::int32_t lag, double weight) {
      return CausalEdge{std::move(source), std::move(target), granger_pvalue, transfer_entropy, lag, weight};
    });
    b.readonly("source", &CausalEdge::source);
    b.readonly("target", &CausalEdge::target);
    b.readonly("granger_pvalue", &CausalEdge::granger_pvalue);
    b.readonly("transfer_entropy", &CausalEdge::transfer_entropy);
    b.readonly("lag", &CausalEdge::lag);
    b.readonly("weight", &CausalEdge::weight);
  });
}

void add_CausalGraph(kit::Registry& reg) {
  reg.add_class<CausalGraph>("CausalGraph", [](kit::ClassBuilder<CausalGraph>& b) {
    b.init([](std::vector<CausalEdge> edges, std::vector<std::string> markets) {
      return zv::hive::new_causal_graph(std::move(edges), std::move(markets));
    });
    b.readonly("edges", &CausalGraph::edges);
    b.readonly("markets", &CausalGraph::markets);
    b.readonly("built_at", &CausalGraph::built_at);
  });
}

}  // namespace zv::bind::hive
