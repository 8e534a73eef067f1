// The hive's shared vocabulary: its eight enumerations, the records its
// active classes exchange with Python, the identifier maker and the clock.
// Records are plain copyable values whose members carry the Python field
// names; ids and clock stamps are filled by the new_* helpers, never by
// default construction, so a record can be assembled field by field.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::hive {

// ---------------------------------------------------------------------------
// Enumerations

enum class SpawnSource : std::uint8_t { Evolution, Template, Clone, User, Imprint, Opportunistic };
// Observe is the zero value and the default wherever a record below holds a mode.
enum class AutonomyMode : std::uint8_t { Observe, Suggest, Supervised, Autonomous, Skynet };
// Numbered implicitly from 0, so inserting a member in the middle changes the integer and the
// enum_hash of those after it. New members belong at the end, with a matching row in the traits
// table.
enum class DecisionType : std::uint8_t {
  SpawnAgent,
  KillAgent,
  PauseAgent,
  ResumeAgent,
  ScaleAgent,
  PromoteAgent,
  MutateAgent,
  AllocateCapital,
  RegimePosture,
  EvolveGeneration,
  DreamCycle,
  RiskOff,
  RiskOn,
  Graduation,
  InternalCross,
};
// The integers are written out and leave gaps between groups, so a group can grow without
// renumbering the others. from_int gives no result for a gap such as 6.
enum class HiveEventType : std::uint8_t {
  AgentSpawned = 0,
  AgentTerminated = 1,
  AgentPromoted = 2,
  AgentPaused = 3,
  AgentMutated = 4,
  AgentScaled = 5,
  TradeSubmitted = 10,
  TradeFilled = 11,
  TradeCanceled = 12,
  // DecisionType has a member of the same name with integer 14; scoped enumerations keep the two
  // apart.
  InternalCross = 13,
  RegimeChanged = 20,
  RegimeApproaching = 21,
  DrawdownBreach = 30,
  KillSwitch = 31,
  VvarExceeded = 32,
  CriticalityWarning = 33,
  AvalancheDeploy = 34,
  FactAdded = 40,
  OpportunitySurfaced = 41,
  CausalBreak = 42,
  CrowdingAlert = 50,
  OpportunityDetected = 51,
  GenerationComplete = 60,
  NewSpecies = 61,
  DreamComplete = 62,
  Suggestion = 70,
  ModelUpdated = 71,
  GraduationProposed = 72,
  MarketResolved = 80,
  ViewShift = 81,
  ModeChanged = 90,
  GraduationApproved = 91,
  IncidentDetected = 100,
  IncidentContained = 101,
  IncidentResolved = 102,
};
// New agents start at Spawned. The lifecycle field is a plain value, so the records here do not
// enforce any order of transitions.
enum class AgentLifecycle : std::uint8_t {
  Spawned,
  Initializing,
  Paper,
  Shadow,
  Live,
  Paused,
  Dying,
  Mutating,
  Terminated,
};
// The order is load-bearing: PheromoneField casts these values to indices into its settings table.
// A new channel needs a settings row, a larger kChannels, a field in MarketPheromones, a case in
// channel() and a traits row.
enum class PheromoneChannel : std::uint8_t {
  Bullish,
  Bearish,
  Volatility,
  Crowding,
  Opportunity,
  Toxicity,
  Liquidity,
  RegimeTrend,
  RegimeMR,
};
// Has no neutral member, which is why a genome holds it as an optional.
enum class StrategyArchetype : std::uint8_t {
  Momentum,
  MeanReversion,
  MarketMaker,
  Arbitrage,
  Volatility,
  EventDriven,
  Macro,
  Copy,
  Liquidation,
};
// Starts at 1, and a lower number is more severe. Zero is not a member, so a value-initialised
// Severity is not found in the table; Incident names its default explicitly.
enum class Severity : std::uint8_t { Sev1Critical = 1, Sev2High = 2, Sev3Medium = 3, Sev4Low = 4 };

// One member of a hive enumeration: its value, its name and its value text
// (empty where the enumeration has none).
template <class E>
struct EnumMember {
  E value;
  // Views a string literal, so it stays valid for the whole run.
  std::string_view name;
  std::string_view text;
};

// What kind of `value` attribute an enumeration's members carry.
enum class EnumValueKind : std::uint8_t { Text, Integer, None };

// Per enumeration: class name, value kind and members in declaration order.
template <class E>
struct HiveEnumTraits;

// Builds the name from the enumerator itself, so the two cannot drift apart; only the value text
// is typed by hand. Undefined again after the last table.
#define ZV_HIVE_M(E, m, t) EnumMember<E>{E::m, #m, t}

// The specialisation is what makes the generic helpers below accept the enumeration. The array
// size is explicit: an extra row fails to compile, but a missing row leaves a value-initialised
// entry at the end, so the size and the rows must change together.
template <>
struct HiveEnumTraits<SpawnSource> {
  static constexpr std::string_view class_name = "SpawnSource";
  static constexpr EnumValueKind value_kind = EnumValueKind::Text;
  static constexpr std::array<EnumMember<SpawnSource>, 6> members{{
      ZV_HIVE_M(SpawnSource, Evolution, "evolution"),
      ZV_HIVE_M(SpawnSource, Template, "template"),
      ZV_HIVE_M(SpawnSource, Clone, "clone"),
      ZV_HIVE_M(SpawnSource, User, "user"),
      ZV_HIVE_M(SpawnSource, Imprint, "imprint"),
      ZV_HIVE_M(SpawnSource, Opportunistic, "opportunistic"),
  }};
};
// The texts are matched exactly by from_value_text, so changing one changes which strings are
// accepted.
template <>
struct HiveEnumTraits<AutonomyMode> {
  static constexpr std::string_view class_name = "AutonomyMode";
  static constexpr EnumValueKind value_kind = EnumValueKind::Text;
  static constexpr std::array<EnumMember<AutonomyMode>, 5> members{{
      ZV_HIVE_M(AutonomyMode, Observe, "observe"),
      ZV_HIVE_M(AutonomyMode, Suggest, "suggest"),
      ZV_HIVE_M(AutonomyMode, Supervised, "supervised"),
      ZV_HIVE_M(AutonomyMode, Autonomous, "autonomous"),
      ZV_HIVE_M(AutonomyMode, Skynet, "skynet"),
  }};
};
// Value texts are the snake_case form of the names, for example SpawnAgent and "spawn_agent".
// value_text and from_value_text convert between member and text in both directions.
template <>
struct HiveEnumTraits<DecisionType> {
  static constexpr std::string_view class_name = "DecisionType";
  static constexpr EnumValueKind value_kind = EnumValueKind::Text;
  static constexpr std::array<EnumMember<DecisionType>, 15> members{{
      ZV_HIVE_M(DecisionType, SpawnAgent, "spawn_agent"),
      ZV_HIVE_M(DecisionType, KillAgent, "kill_agent"),
      ZV_HIVE_M(DecisionType, PauseAgent, "pause_agent"),
      ZV_HIVE_M(DecisionType, ResumeAgent, "resume_agent"),
      ZV_HIVE_M(DecisionType, ScaleAgent, "scale_agent"),
      ZV_HIVE_M(DecisionType, PromoteAgent, "promote_agent"),
      ZV_HIVE_M(DecisionType, MutateAgent, "mutate_agent"),
      ZV_HIVE_M(DecisionType, AllocateCapital, "allocate_capital"),
      ZV_HIVE_M(DecisionType, RegimePosture, "regime_posture"),
      ZV_HIVE_M(DecisionType, EvolveGeneration, "evolve_generation"),
      ZV_HIVE_M(DecisionType, DreamCycle, "dream_cycle"),
      ZV_HIVE_M(DecisionType, RiskOff, "risk_off"),
      ZV_HIVE_M(DecisionType, RiskOn, "risk_on"),
      ZV_HIVE_M(DecisionType, Graduation, "graduation"),
      ZV_HIVE_M(DecisionType, InternalCross, "internal_cross"),
  }};
};
// Members carry no value text, so they are looked up by name or integer. Table position is not the
// integer: TradeSubmitted is the seventh row but has the value 10, so lookups compare values and
// never index.
template <>
struct HiveEnumTraits<HiveEventType> {
  static constexpr std::string_view class_name = "HiveEventType";
  static constexpr EnumValueKind value_kind = EnumValueKind::None;
  static constexpr std::array<EnumMember<HiveEventType>, 35> members{{
      ZV_HIVE_M(HiveEventType, AgentSpawned, ""),
      ZV_HIVE_M(HiveEventType, AgentTerminated, ""),
      ZV_HIVE_M(HiveEventType, AgentPromoted, ""),
      ZV_HIVE_M(HiveEventType, AgentPaused, ""),
      ZV_HIVE_M(HiveEventType, AgentMutated, ""),
      ZV_HIVE_M(HiveEventType, AgentScaled, ""),
      ZV_HIVE_M(HiveEventType, TradeSubmitted, ""),
      ZV_HIVE_M(HiveEventType, TradeFilled, ""),
      ZV_HIVE_M(HiveEventType, TradeCanceled, ""),
      ZV_HIVE_M(HiveEventType, InternalCross, ""),
      ZV_HIVE_M(HiveEventType, RegimeChanged, ""),
      ZV_HIVE_M(HiveEventType, RegimeApproaching, ""),
      ZV_HIVE_M(HiveEventType, DrawdownBreach, ""),
      ZV_HIVE_M(HiveEventType, KillSwitch, ""),
      ZV_HIVE_M(HiveEventType, VvarExceeded, ""),
      ZV_HIVE_M(HiveEventType, CriticalityWarning, ""),
      ZV_HIVE_M(HiveEventType, AvalancheDeploy, ""),
      ZV_HIVE_M(HiveEventType, FactAdded, ""),
      ZV_HIVE_M(HiveEventType, OpportunitySurfaced, ""),
      ZV_HIVE_M(HiveEventType, CausalBreak, ""),
      ZV_HIVE_M(HiveEventType, CrowdingAlert, ""),
      ZV_HIVE_M(HiveEventType, OpportunityDetected, ""),
      ZV_HIVE_M(HiveEventType, GenerationComplete, ""),
      ZV_HIVE_M(HiveEventType, NewSpecies, ""),
      ZV_HIVE_M(HiveEventType, DreamComplete, ""),
      ZV_HIVE_M(HiveEventType, Suggestion, ""),
      ZV_HIVE_M(HiveEventType, ModelUpdated, ""),
      ZV_HIVE_M(HiveEventType, GraduationProposed, ""),
      ZV_HIVE_M(HiveEventType, MarketResolved, ""),
      ZV_HIVE_M(HiveEventType, ViewShift, ""),
      ZV_HIVE_M(HiveEventType, ModeChanged, ""),
      ZV_HIVE_M(HiveEventType, GraduationApproved, ""),
      ZV_HIVE_M(HiveEventType, IncidentDetected, ""),
      ZV_HIVE_M(HiveEventType, IncidentContained, ""),
      ZV_HIVE_M(HiveEventType, IncidentResolved, ""),
  }};
};
// Rows follow the enumerator order, though the lookups scan and do not depend on it.
template <>
struct HiveEnumTraits<AgentLifecycle> {
  static constexpr std::string_view class_name = "AgentLifecycle";
  static constexpr EnumValueKind value_kind = EnumValueKind::Text;
  static constexpr std::array<EnumMember<AgentLifecycle>, 9> members{{
      ZV_HIVE_M(AgentLifecycle, Spawned, "spawned"),
      ZV_HIVE_M(AgentLifecycle, Initializing, "initializing"),
      ZV_HIVE_M(AgentLifecycle, Paper, "paper"),
      ZV_HIVE_M(AgentLifecycle, Shadow, "shadow"),
      ZV_HIVE_M(AgentLifecycle, Live, "live"),
      ZV_HIVE_M(AgentLifecycle, Paused, "paused"),
      ZV_HIVE_M(AgentLifecycle, Dying, "dying"),
      ZV_HIVE_M(AgentLifecycle, Mutating, "mutating"),
      ZV_HIVE_M(AgentLifecycle, Terminated, "terminated"),
  }};
};
// These texts are the inner keys of PheromoneField::snapshot, so a changed text changes that
// output too.
template <>
struct HiveEnumTraits<PheromoneChannel> {
  static constexpr std::string_view class_name = "PheromoneChannel";
  static constexpr EnumValueKind value_kind = EnumValueKind::Text;
  static constexpr std::array<EnumMember<PheromoneChannel>, 9> members{{
      ZV_HIVE_M(PheromoneChannel, Bullish, "bullish"),
      ZV_HIVE_M(PheromoneChannel, Bearish, "bearish"),
      ZV_HIVE_M(PheromoneChannel, Volatility, "volatility"),
      ZV_HIVE_M(PheromoneChannel, Crowding, "crowding"),
      ZV_HIVE_M(PheromoneChannel, Opportunity, "opportunity"),
      ZV_HIVE_M(PheromoneChannel, Toxicity, "toxicity"),
      ZV_HIVE_M(PheromoneChannel, Liquidity, "liquidity"),
      ZV_HIVE_M(PheromoneChannel, RegimeTrend, "regime_trend"),
      ZV_HIVE_M(PheromoneChannel, RegimeMR, "regime_mr"),
  }};
};
// "volatility" is also the text of a pheromone channel. from_value_text therefore needs the
// enumeration named explicitly, as the string alone does not decide it.
template <>
struct HiveEnumTraits<StrategyArchetype> {
  static constexpr std::string_view class_name = "StrategyArchetype";
  static constexpr EnumValueKind value_kind = EnumValueKind::Text;
  static constexpr std::array<EnumMember<StrategyArchetype>, 9> members{{
      ZV_HIVE_M(StrategyArchetype, Momentum, "momentum"),
      ZV_HIVE_M(StrategyArchetype, MeanReversion, "mean_reversion"),
      ZV_HIVE_M(StrategyArchetype, MarketMaker, "market_maker"),
      ZV_HIVE_M(StrategyArchetype, Arbitrage, "arbitrage"),
      ZV_HIVE_M(StrategyArchetype, Volatility, "volatility"),
      ZV_HIVE_M(StrategyArchetype, EventDriven, "event_driven"),
      ZV_HIVE_M(StrategyArchetype, Macro, "macro"),
      ZV_HIVE_M(StrategyArchetype, Copy, "copy"),
      ZV_HIVE_M(StrategyArchetype, Liquidation, "liquidation"),
  }};
};
// The kind is Integer: the number itself is the value, so value_text returns an empty view for
// these members.
template <>
struct HiveEnumTraits<Severity> {
  static constexpr std::string_view class_name = "Severity";
  static constexpr EnumValueKind value_kind = EnumValueKind::Integer;
  static constexpr std::array<EnumMember<Severity>, 4> members{{
      ZV_HIVE_M(Severity, Sev1Critical, ""),
      ZV_HIVE_M(Severity, Sev2High, ""),
      ZV_HIVE_M(Severity, Sev3Medium, ""),
      ZV_HIVE_M(Severity, Sev4Low, ""),
  }};
};

#undef ZV_HIVE_M

// The primary template is only declared, so an enumeration without a specialisation fails this
// check at the call instead of deep inside a helper.
template <class E>
concept HiveEnum = requires { HiveEnumTraits<E>::members; };

// The member's integer.
template <HiveEnum E>
constexpr std::int64_t to_int(E e) {
  // Widening matters when printing: the underlying uint8_t would be streamed as a character.
  return static_cast<std::int64_t>(e);
}

// The member's entry in its table, or nullptr for a value outside it.
template <HiveEnum E>
constexpr const EnumMember<E>* find_member(E e) {
  // A linear scan over a static table. The returned pointer refers to that table and stays valid
  // for the whole run.
  for (const auto& m : HiveEnumTraits<E>::members)
    if (m.value == e) return &m;
  return nullptr;
}

// The member's name ("Clone"); empty for a value outside the table.
template <HiveEnum E>
constexpr std::string_view member_name(E e) {
  // The null check covers integers cast to the enumeration without being a member.
  const auto* m = find_member(e);
  return m ? m->name : std::string_view{};
}

// The member's value text ("clone", "mean_reversion"); empty for the two
// enumerations without one.
template <HiveEnum E>
constexpr std::string_view value_text(E e) {
  const auto* m = find_member(e);
  return m ? m->text : std::string_view{};
}

// The member whose value text equals `text` exactly, if any.
template <HiveEnum E>
constexpr std::optional<E> from_value_text(std::string_view text) {
  // Without this check an empty string would match the first row of a table that has no texts,
  // turning it into AgentSpawned or Sev1Critical.
  if (text.empty()) return std::nullopt;
  // The comparison is case-sensitive: "clone" finds SpawnSource::Clone, while "Clone" finds
  // nothing.
  for (const auto& m : HiveEnumTraits<E>::members)
    if (m.text == text) return m.value;
  return std::nullopt;
}

// The member whose integer is `v`, if any.
template <HiveEnum E>
constexpr std::optional<E> from_int(std::int64_t v) {
  // Compares in 64 bits instead of narrowing v. Cast to uint8_t first, 256 would wrap to 0 and
  // wrongly match a member with value 0.
  for (const auto& m : HiveEnumTraits<E>::members)
    if (static_cast<std::int64_t>(m.value) == v) return m.value;
  return std::nullopt;
}

// "SpawnSource.Clone".
template <HiveEnum E>
std::string enum_repr(E e) {
  // For a value outside the table the result ends after the dot, as member_name is then empty.
  std::string out(HiveEnumTraits<E>::class_name);
  out += '.';
  out += member_name(e);
  return out;
}

// Python's hash of an enumeration member: SipHash-1-3 (zero key) over the
// integer's 8 little-endian bytes, -1 mapped to -2.
std::int64_t enum_hash(std::int64_t value);

// ---------------------------------------------------------------------------
// Identifiers and the clock

// Wall clock as Unix seconds; 0.0 before 1970.
double unix_now();

// `prefix` followed by the first `n` (1..16, larger taken as 16) lower-case
// hex digits of SipHash-1-3 over (clock reading, thread number). Unique per
// process: a thread's reading that does not move past its last one is
// advanced to the next representable double above it, and a shortened id that
// repeats one already handed out in the same form (prefix and n) is re-drawn
// from the next reading.
std::string make_id(std::string_view prefix, unsigned n);

// The digits make_id produces for a given reading and thread number.
std::string id_digits(double t, std::uint64_t thread_number);
// The calling thread's number (1 for the first thread that asks).
std::uint64_t thread_number();

// ---------------------------------------------------------------------------
// Records

using BehaviorCell = std::array<std::uint32_t, 4>;  // holding, direction, volatility, asset

// Describes one strategy as a plain value. Only behavior_cell interprets any of it here, using the
// holding period, bias, volatility preference and asset focus; two genomes that agree on those
// bins share a cell whatever their fitness.
struct StrategyGenome {
  std::string genome_id;  // 12 hex digits (new_strategy_genome)
  // The default is Template, not the enumeration's zero value Evolution.
  SpawnSource source = SpawnSource::Template;
  std::optional<StrategyArchetype> archetype;
  std::uint32_t generation = 0;
  std::vector<std::string> lineage;
  std::map<std::string, double> hyperparams;
  // In seconds: behavior_cell divides by one week, giving bins of 1.4 days each. Anything of 5.6
  // days or more lands in the top bin.
  double holding_period = 0.0;
  // Binned over -1 to 1, with 0 in the middle bin; values outside are clamped to the end bins.
  double directional_bias = 0.0;
  // Binned in thirds over 0 to 1, so the default 0.5 is the middle bin.
  double volatility_pref = 0.5;
  // Binning knows "pm", "crypto" and "equity", spelled exactly so; other text shares the fourth
  // bin.
  std::string asset_focus = "cross";
  double fitness = 0.0;
  double sharpe = 0.0;
  double max_drawdown = 0.0;
  std::uint32_t num_trades = 0;
  std::uint32_t complexity = 0;
  std::vector<std::string> target_markets;
  std::vector<std::string> target_exchanges;
  std::map<std::string, std::string> pipeline_config;

  // The MAP-Elites cell: 5 holding x 5 direction x 3 volatility x 4 asset bins.
  BehaviorCell behavior_cell() const;
};

// Owns its genome by value, so copying an agent copies the genome as well. Sharpe, drawdown,
// fitness, trade count and hyperparameters exist both here and in the genome, and nothing in these
// types keeps the two sets equal.
struct HiveAgent {
  std::string agent_id;  // "hv-" + 8 hex digits (new_hive_agent)
  StrategyGenome genome;
  AgentLifecycle lifecycle = AgentLifecycle::Spawned;
  // Unix seconds, set by new_hive_agent. Left at 0.0, the age methods would count from 1970.
  double birth_time = 0.0;
  std::vector<std::map<std::string, std::string>> promotion_history;
  double capital = 0.0;
  std::vector<std::string> markets;
  double sharpe = 0.0;
  double pnl = 0.0;
  double max_drawdown = 0.0;
  double alpha = 0.0;
  double fitness = 0.0;
  std::uint32_t num_trades = 0;
  // This default and the confidence below equal what ReputationSystem::get returns for an agent it
  // does not know.
  double reputation = 0.5;
  double reputation_confidence = 0.0;
  std::map<std::string, double> hyperparams;

  double age_seconds() const;  // unix_now() - birth_time
  double age_days() const;     // age_seconds() / 86400
};

// A bundle of settings with defaults. The struct checks no ranges and no relations between fields,
// so whoever fills it must supply consistent values.
struct HiveConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8780;
  std::optional<std::string> auth_token;
  std::uint64_t max_agents = 50;
  double total_capital = 100000.0;
  double max_capital_per_agent_pct = 0.15;
  double max_drawdown_pct = 0.2;
  std::uint64_t population_size = 100;
  std::uint64_t generations_per_cycle = 10;
  std::uint64_t island_count = 5;
  std::uint64_t migration_interval = 50;
  double migration_fraction = 0.05;
  std::uint64_t gp_max_depth = 8;
  std::uint64_t gp_tournament_size = 5;
  double gp_crossover_rate = 0.7;
  double gp_mutation_rate = 0.2;
  double pheromone_tick_interval = 1.0;
  AutonomyMode initial_mode = AutonomyMode::Observe;
  std::uint32_t graduation_cooldown_days = 7;
  bool imprint_enabled = true;
  std::uint64_t imprint_min_actions = 100;
  double imprint_train_interval_hours = 24.0;
  double fitness_gamma = 1.5;
  double diversity_tax_threshold = 0.7;
  std::uint32_t age_cull_days = 30;
  double min_sharpe_paper = 1.0;
  double min_sharpe_shadow = 1.2;
  double criticality_check_interval = 60.0;
  double avalanche_reserve_pct = 0.15;
  double avalanche_deploy_threshold = 0.3;
  double pbt_interval_hours = 24.0;
  double pbt_exploit_fraction = 0.2;
  double pbt_explore_magnitude = 0.2;
  bool dream_enabled = true;
  std::uint64_t dream_generations = 10000;
  bool consensus_prediction_market_enabled = true;
  double impact_gate_margin = 0.5;
  bool internal_crossing_enabled = true;
  // This switch and the three values after it repeat the constructor defaults of
  // MetamorphicExecutor. Changing a default in one place does not change the other.
  bool metamorphic_enabled = true;
  double metamorphic_size_jitter = 0.15;
  double metamorphic_aggression_alpha = 2.0;
  double metamorphic_aggression_beta = 5.0;
  std::string db_path = "hive.db";
};

// new_hive_decision fills the id, the time and its five arguments. The regime and the three
// optional fields stay unset for later.
struct HiveDecision {
  std::string decision_id;  // 16 hex digits (new_hive_decision)
  double timestamp = 0.0;
  DecisionType decision_type = DecisionType::SpawnAgent;
  std::string action_taken;
  std::string reasoning;
  double confidence = 0.0;
  std::string regime;
  AutonomyMode autonomy_mode = AutonomyMode::Observe;
  // Three states: unset means no answer recorded, which must not be read as false. Test
  // has_value() before the value.
  std::optional<bool> user_approved;
  std::optional<std::string> outcome;
  std::optional<bool> was_correct;
};

// new_incident sets who, what and when it was created; the state, root cause and resolution time
// keep their defaults and are changed by assigning to the fields.
struct Incident {
  std::string incident_id;  // 12 hex digits (new_incident)
  // The default is the least severe level, so a more serious incident must say so explicitly.
  Severity severity = Severity::Sev4Low;
  std::string trigger;
  std::vector<std::string> affected_agents;
  // Free text rather than an enumeration, so a misspelt state compiles and is simply a different
  // state.
  std::string state = "detected";
  std::optional<std::string> root_cause;
  double pnl_impact = 0.0;
  double created_at = 0.0;
  // Empty until a time is assigned, so an unresolved incident cannot be mistaken for one resolved
  // at time 0.
  std::optional<double> resolved_at;
};

// A plain set of totals. Nothing here checks that the per-stage counts add up to total_agents or
// that the capital figures balance.
struct SwarmStatus {
  std::uint64_t total_agents = 0;
  std::uint64_t active_agents = 0;
  std::uint64_t paper_agents = 0;
  std::uint64_t shadow_agents = 0;
  std::uint64_t live_agents = 0;
  double total_capital = 0.0;
  double allocated_capital = 0.0;
  double reserve_capital = 0.0;
  double total_pnl = 0.0;
  double aggregate_sharpe = 0.0;
  double aggregate_drawdown = 0.0;
  AutonomyMode autonomy_mode = AutonomyMode::Observe;
};

// The settings table fills these by position, so reordering the fields would change the meaning of
// its rows.
struct ChannelConfig {
  // Rate per unit of the caller's dt, applied as exp(-rate x dt); 0 means the reading does not
  // decay.
  double evaporation_rate = 0.0;
  // Each unit lets a tenth of the reading flow to direct neighbours per diffuse call, up to half.
  // Zero or less keeps the channel local.
  std::int32_t diffusion_radius = 0;
  // Upper bound of a reading, and the full scale for crowding and for threshold queries. Left at
  // 0.0 it would clamp every deposit to nothing.
  double saturation = 0.0;
  // Multiplies the deposited amount: at weight 1.5 and a fitness ratio of 1, depositing 10 adds
  // 15.
  double deposit_weight = 0.0;
};

// One field per PheromoneChannel member. A default-constructed value is all zeros, which is also
// what sense returns for an unknown market.
struct MarketPheromones {
  double bullish = 0.0;
  double bearish = 0.0;
  double volatility = 0.0;
  // Recomputed from agent placements by update_crowding, so other writes last only until its next
  // call.
  double crowding = 0.0;
  double opportunity = 0.0;
  double toxicity = 0.0;
  double liquidity = 0.0;
  double regime_trend = 0.0;
  double regime_mr = 0.0;

  double get_channel(PheromoneChannel c) const;
  // Returns a reference into this object, so writes go straight to the field. The ceiling is not
  // applied here; the caller has to clamp.
  double& channel(PheromoneChannel c);  // the field of that channel
};

struct ConsensusView {
  std::string agent_id;
  double probability = 0.0;
  double confidence = 0.0;
  double stake = 0.0;
};

// new_internal_market sets the question, deadline, id and creation time. A fresh market is
// unresolved, with an even 0.5 consensus.
struct InternalMarket {
  std::string market_id;  // 12 hex digits (new_internal_market)
  std::string question;
  double deadline = 0.0;
  bool resolved = false;
  // Separate from resolved, and nothing here ties the two together; code that settles a market has
  // to set both.
  std::optional<bool> outcome;
  double created_at = 0.0;
  double consensus_probability = 0.5;
};

// Directed: source and target are separate strings, and the reverse link needs an edge of its own.
struct CausalEdge {
  std::string source;
  std::string target;
  double granger_pvalue = 0.0;
  double transfer_entropy = 0.0;
  std::int32_t lag = 0;
  double weight = 0.0;
};

// Markets are listed apart from the edges, so one without any link can still appear. The edge ends
// are not checked against this list.
struct CausalGraph {
  std::vector<CausalEdge> edges;
  std::vector<std::string> markets;
  double built_at = 0.0;
};

// Defaults are neutral rather than all zero: a zero market_entropy or liquidity_score would
// already count as a warning, because those two warn when low.
struct CriticalityReport {
  double correlation_convergence = 0.0;
  double contagion_score = 0.0;
  bool regime_shift_detected = false;
  // 0.5 is the value of a random walk without memory; the warning starts above 0.7.
  double hurst_exponent = 0.5;
  double vol_signature_noise = 0.0;
  // Neutral at 1.0, with a warning only above 2.0.
  double two_scale_vol_ratio = 1.0;
  // Warns below 0.3, the opposite direction to most fields here.
  double market_entropy = 1.0;
  double transfer_entropy_surge = 0.0;
  double vpin_aggregate = 0.0;
  double liquidity_score = 1.0;
  double spread_widening = 0.0;
  double amihud_ratio = 0.0;
  double bocpd_probability = 0.0;
  // Exactly 5 triggers do not warn; the sixth does.
  std::uint32_t cusum_trigger_count = 0;
  double vine_tail_risk = 0.0;
  double timestamp = 0.0;

  std::uint32_t warning_count() const;               // 0..15
  bool is_critical(std::uint32_t threshold) const;   // warning_count() >= threshold
};

// One piece of a plan. The fields are stored as given, so new_execution_slice adds only the id and
// checks no ranges.
struct ExecutionSlice {
  std::string slice_id;  // "sl-" + 8 hex digits (new_execution_slice)
  double size = 0.0;
  double delay_seconds = 0.0;
  double aggression = 0.0;
  std::string venue;
  double price_offset = 0.0;
  // Decoys sit in the same vector as real slices, so code that sums sizes or counts must test this
  // flag.
  bool is_decoy = false;
};

// Holds its slices by value, so copying a plan copies them and both copies keep the same ids.
struct ExecutionPlan {
  std::string plan_id;  // "ep-" + 8 hex digits (new_execution_plan)
  std::string market_id;
  std::string side;
  // The figure given by the caller, not a sum over the slices; editing the slices leaves it
  // unchanged.
  double total_size = 0.0;
  double urgency = 0.0;
  std::vector<ExecutionSlice> slices;

  // Differs from slices.size() when decoys are present: five slices with two decoys give 3.
  std::size_t n_slices() const;  // slices that are not decoys
};

// Has no stamping helper, so the timestamp stays 0.0 until the caller sets it. Action parameters
// are text, whereas feed snapshots are numbers.
struct ImprintAction {
  double timestamp = 0.0;
  std::string action_type;
  std::map<std::string, std::string> action_params;
  std::map<std::string, double> feed_snapshots;
  double pnl = 0.0;
  std::string regime;
  double volatility = 0.0;
  double time_of_day = 0.0;
  // A uint8_t prints as a character when streamed, so convert it to an int first.
  std::uint8_t day_of_week = 0;
};

// ---------------------------------------------------------------------------
// Constructors that stamp ids and clock readings as the Python ones do

// A genome with its defaults and a fresh 12-digit genome_id.
StrategyGenome new_strategy_genome();
// An agent owning `genome`: fresh "hv-" id, Spawned, born now, other defaults.
HiveAgent new_hive_agent(StrategyGenome genome);
// All arguments have defaults, so calling it with none gives a stamped SpawnAgent decision in
// Observe mode with confidence 0.
HiveDecision new_hive_decision(DecisionType decision_type = DecisionType::SpawnAgent, std::string action_taken = {},
                               std::string reasoning = {}, double confidence = 0.0,
                               AutonomyMode autonomy_mode = AutonomyMode::Observe);
// Takes its strings and list by value and moves them into the record; pass them with std::move to
// avoid a copy.
Incident new_incident(Severity severity = Severity::Sev4Low, std::string trigger = {},
                      std::vector<std::string> affected_agents = {}, double pnl_impact = 0.0);
// The deadline is stored as passed and is not compared with the current time.
InternalMarket new_internal_market(std::string question, double deadline);
CausalGraph new_causal_graph(std::vector<CausalEdge> edges, std::vector<std::string> markets);
// The neutral report, stamped now.
CriticalityReport new_criticality_report();
// Each call draws a fresh id, so two slices with equal arguments still differ.
ExecutionSlice new_execution_slice(double size, double delay_seconds, double aggression, std::string venue,
                                   double price_offset, bool is_decoy);
// Takes over finished slices without changing them, so build them first with new_execution_slice
// if they need ids.
ExecutionPlan new_execution_plan(std::string market_id, std::string side, double total_size, double urgency,
                                 std::vector<ExecutionSlice> slices);

}  // namespace zv::hive
