/*
 * Checks the ids, clock, enums and records that the hive code shares. Exact digits are pinned
 * through id_digits, which gets its clock reading and number as arguments; make_id takes neither,
 * so its tests look at length, alphabet and uniqueness, also across threads. The record tests
 * mostly build values with the new_ constructors, several of which stamp ids or times, and then
 * check defaults and the values derived from the fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {
namespace {

// The digits must follow from the two arguments alone, so a change to the formula shows here.
// Going from 1 to 2 at the same clock reading gives entirely different digits.
TEST(HiveIds, PublishedVectors) {
  EXPECT_EQ(id_digits(1700000000.5, 1), "c62a94e48c34aeb5");
  EXPECT_EQ(id_digits(1700000000.5, 2), "06966d9e1dcb9437");
  EXPECT_EQ(id_digits(0.0, 1), "7359aa1156ce877a");
}

TEST(HiveIds, ShapeAndPrefix) {
  struct Case {
    std::string_view prefix;
    unsigned n;
  };
  for (Case c : {Case{"hv-", 8}, Case{"ep-", 8}, Case{"sl-", 8}, Case{"", 12}, Case{"", 16}, Case{"", 1}}) {
    const std::string id = make_id(c.prefix, c.n);
    // This check is fatal because substr below throws when the id is shorter than the prefix.
    ASSERT_EQ(id.size(), c.prefix.size() + c.n);
    EXPECT_EQ(id.substr(0, c.prefix.size()), c.prefix);
    for (char ch : id.substr(c.prefix.size())) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  }
  EXPECT_EQ(make_id("", 40).size(), 16u);  // never more than the hash has
}

// Back-to-back calls on one thread, and calls on many threads at once, never
// repeat an identifier; the short forms (8 digits are only 32 bits, where
// 4 x 10^5 draws would almost surely repeat) included.
TEST(HiveIds, UniqueAcrossTightLoopsOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100000;
  for (auto [prefix, n] : {std::pair<std::string_view, unsigned>{"", 16}, {"hv-", 8}, {"", 12}}) {
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&got, t, prefix, n] {
        // The outer vector is sized before the threads start and each thread fills its own
        // element, so no lock is needed.
        auto& mine = got[static_cast<std::size_t>(t)];
        mine.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) mine.push_back(make_id(prefix, n));
      });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : got) all.insert(v.begin(), v.end());
    // Ids are compared within one form. With 32 random bits, 400000 draws would give about 400000
    // * 400000 / 2 / 2^32, or 19, repeated pairs, so the short form cannot be left to chance.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads) * kPerThread) << prefix << n;
  }
}

TEST(HiveIds, ThreadNumbersAreDistinctAndStable) {
  const std::uint64_t mine = thread_number();
  EXPECT_EQ(thread_number(), mine);
  std::uint64_t other = 0;
  // The join comes before other is read, so the write is complete and visible. Starting from 0
  // lets the last check fail if no number was stored.
  std::thread([&other] { other = thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_GE(other, 1u);
}

TEST(HiveClock, NowIsUnixSeconds) {
  const double t = unix_now();
  // The bounds catch a wrong unit: milliseconds would read about a thousand times too high.
  EXPECT_GT(t, 1.6e9);
  EXPECT_LT(t, 4.0e9);
}

TEST(HiveEnums, HashesAndTexts) {
  EXPECT_EQ(enum_hash(0), -4800647303603446203LL);
  EXPECT_EQ(enum_hash(1), 2206609067086327257LL);
  EXPECT_EQ(enum_repr(SpawnSource::Clone), "SpawnSource.Clone");
  EXPECT_EQ(enum_repr(HiveEventType::IncidentResolved), "HiveEventType.IncidentResolved");
  EXPECT_EQ(to_int(HiveEventType::IncidentResolved), 102);
  EXPECT_EQ(to_int(Severity::Sev1Critical), 1);
  EXPECT_EQ(value_text(StrategyArchetype::MeanReversion), "mean_reversion");
  // This severity has no text form and yields an empty string, not an error.
  EXPECT_EQ(value_text(Severity::Sev2High), "");
  EXPECT_EQ(from_value_text<StrategyArchetype>("liquidation"), StrategyArchetype::Liquidation);
  EXPECT_EQ(from_value_text<StrategyArchetype>("Liquidation"), std::nullopt);
  EXPECT_EQ(from_value_text<StrategyArchetype>(""), std::nullopt);
  // The 35 members reach up to at least 102, so the integers have gaps and the lookup must reject
  // numbers such as 7.
  EXPECT_EQ(from_int<HiveEventType>(7), std::nullopt);
  EXPECT_EQ(from_int<Severity>(4), Severity::Sev4Low);
  EXPECT_EQ(HiveEnumTraits<HiveEventType>::members.size(), 35u);
  // Declaration order follows the integers.
  const auto& ev = HiveEnumTraits<HiveEventType>::members;
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_LT(to_int(ev[i - 1].value), to_int(ev[i].value));
}

TEST(HiveRecords, GenomeBehaviorCell) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double holding, bias, vol;
    const char* asset;
    BehaviorCell want;
  };
  // The cell lists the bins of holding period, bias, volatility and asset in that order. Numbers
  // below the range go to bin 0, those above it and NaN to the top bin; 483839 and 483840 straddle
  // the edge between holding bins 3 and 4. Asset names match by case, so PM and an empty name land
  // in bin 3 like cross.
  const Case cases[] = {
      {0.0, 0.0, 0.5, "cross", {0, 2, 1, 3}},     {-5.0, -1.0, -1.0, "pm", {0, 0, 0, 0}},
      {483839.0, 0.6, 0.7, "crypto", {3, 4, 2, 1}}, {483840.0, 7.0, 0.5, "equity", {4, 4, 1, 2}},
      {nan, nan, nan, "PM", {4, 4, 2, 3}},          {1e12, 1.0, 100.0, "", {4, 4, 2, 3}},
  };
  for (const Case& c : cases) {
    StrategyGenome g;
    g.holding_period = c.holding;
    g.directional_bias = c.bias;
    g.volatility_pref = c.vol;
    g.asset_focus = c.asset;
    EXPECT_EQ(g.behavior_cell(), c.want) << c.holding << " " << c.bias << " " << c.vol << " " << c.asset;
  }
}

TEST(HiveRecords, NewHiveAgentTakesTheGenome) {
  StrategyGenome g = new_strategy_genome();
  g.generation = 5;
  const std::string gid = g.genome_id;
  const double before = unix_now();
  HiveAgent a = new_hive_agent(g);
  EXPECT_EQ(a.genome.genome_id, gid);
  EXPECT_EQ(a.genome.generation, 5u);
  EXPECT_EQ(a.agent_id.substr(0, 3), "hv-");
  EXPECT_EQ(a.agent_id.size(), 11u);
  EXPECT_EQ(a.lifecycle, AgentLifecycle::Spawned);
  EXPECT_GE(a.birth_time, before);
  EXPECT_EQ(a.reputation, 0.5);
  EXPECT_EQ(a.capital, 0.0);
  EXPECT_TRUE(a.markets.empty() && a.hyperparams.empty() && a.promotion_history.empty());
  EXPECT_NE(new_hive_agent(g).agent_id, new_hive_agent(g).agent_id);
}

TEST(HiveRecords, CriticalityWarnings) {
  CriticalityReport r = new_criticality_report();
  EXPECT_EQ(r.warning_count(), 0u);
  // The count has to be at or above the limit, so a limit of 0 is met even without warnings.
  EXPECT_TRUE(r.is_critical(0));
  EXPECT_FALSE(r.is_critical(1));

  CriticalityReport hot = r;
  hot.correlation_convergence = hot.contagion_score = hot.hurst_exponent = 0.71;
  hot.regime_shift_detected = true;
  hot.vol_signature_noise = hot.spread_widening = 0.51;
  hot.two_scale_vol_ratio = 2.01;
  // These two warn when low, so a fresh report must start them at 0.3 or higher to have no
  // warnings.
  hot.market_entropy = hot.liquidity_score = 0.29;
  hot.transfer_entropy_surge = hot.vpin_aggregate = hot.amihud_ratio = hot.bocpd_probability = 0.71;
  hot.cusum_trigger_count = 6;
  hot.vine_tail_risk = 0.11;
  EXPECT_EQ(hot.warning_count(), 15u);
  EXPECT_TRUE(hot.is_critical(15));
  EXPECT_FALSE(hot.is_critical(16));

  CriticalityReport edge = r;  // exactly at each limit: no warning
  edge.correlation_convergence = edge.contagion_score = edge.hurst_exponent = 0.7;
  edge.vol_signature_noise = edge.spread_widening = 0.5;
  edge.two_scale_vol_ratio = 2.0;
  edge.market_entropy = edge.liquidity_score = 0.3;
  edge.transfer_entropy_surge = edge.vpin_aggregate = edge.amihud_ratio = edge.bocpd_probability = 0.7;
  edge.cusum_trigger_count = 5;
  edge.vine_tail_risk = 0.1;
  EXPECT_EQ(edge.warning_count(), 0u);

  CriticalityReport nan = r;
  // One of these fields warns above its limit and the other below: NaN fails both comparisons.
  nan.hurst_exponent = nan.market_entropy = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(nan.warning_count(), 0u);
}

TEST(HiveRecords, PlansCountRealSlicesAndKeepSliceIds) {
  std::vector<ExecutionSlice> slices;
  for (int i = 0; i < 3; ++i) slices.push_back(new_execution_slice(1.0, 0.0, 0.5, "v", 0.0, false));
  for (int i = 0; i < 2; ++i) slices.push_back(new_execution_slice(0.1, 0.0, 0.1, "v", 0.0, true));
  const std::string first = slices[0].slice_id;
  ExecutionPlan p = new_execution_plan("m", "buy", 3.2, 0.5, slices);
  // The last argument of a slice decides whether it counts: three false and two true give 3
  // counted out of 5 kept.
  EXPECT_EQ(p.n_slices(), 3u);
  EXPECT_EQ(p.slices.size(), 5u);
  EXPECT_EQ(p.slices[0].slice_id, first);
  EXPECT_EQ(p.plan_id.substr(0, 3), "ep-");
  EXPECT_EQ(first.substr(0, 3), "sl-");
  EXPECT_EQ(new_execution_plan("m", "buy", 0, 0, {}).n_slices(), 0u);
}

TEST(HiveRecords, PheromoneChannelsMapToFields) {
  MarketPheromones m;
  // The added 0.5 keeps channel 0 apart from a field left at zero, and the distinct values expose
  // swapped fields.
  for (const auto& c : HiveEnumTraits<PheromoneChannel>::members)
    m.channel(c.value) = static_cast<double>(to_int(c.value)) + 0.5;
  EXPECT_EQ(m.bullish, 0.5);
  EXPECT_EQ(m.crowding, 3.5);
  EXPECT_EQ(m.regime_mr, 8.5);
  EXPECT_EQ(m.get_channel(PheromoneChannel::RegimeTrend), 7.5);
}

TEST(HiveRecords, StampedConstructors) {
  const HiveDecision d = new_hive_decision(DecisionType::KillAgent, "kill", "dd", 0.9);
  EXPECT_EQ(d.decision_id.size(), 16u);
  EXPECT_EQ(d.decision_type, DecisionType::KillAgent);
  EXPECT_GT(d.timestamp, 0.0);
  const Incident i = new_incident();
  EXPECT_EQ(i.incident_id.size(), 12u);
  EXPECT_EQ(i.state, "detected");
  EXPECT_EQ(i.severity, Severity::Sev4Low);
  const InternalMarket m = new_internal_market("q", 0.0);
  EXPECT_EQ(m.market_id.size(), 12u);
  EXPECT_EQ(m.consensus_probability, 0.5);
  EXPECT_FALSE(m.outcome.has_value());
  // Even an empty graph carries its build time.
  EXPECT_GT(new_causal_graph({}, {}).built_at, 0.0);
}

}  // namespace
}  // namespace zv::hive
