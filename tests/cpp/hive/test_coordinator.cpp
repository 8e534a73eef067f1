// Swarm coordinator and agent factory: the tick's steps at a fixed clock
// reading, the removal procedure's bookkeeping, and ids from a tight loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "hive/coordinator.hpp"
#include "hive/factory.hpp"

namespace zv::hive {
namespace {

constexpr double kDay = 86400.0;
constexpr double kNow = 1.7e9;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Built by appending: gcc 12 warns falsely on "literal" + std::to_string(i).
std::string numbered(const char* stem, int i) {
  std::string s = stem;
  s += std::to_string(i);
  return s;
}

// The genome id is derived from the agent id, so archived genomes can be matched to agents. The
// age is set by moving birth_time back from kNow, so it holds for ticks run at kNow.
HiveAgent agent(const std::string& id, AgentLifecycle l, double age_days = 0.0) {
  HiveAgent a;
  a.agent_id = id;
  a.genome.genome_id = "g-" + id;
  a.lifecycle = l;
  a.birth_time = kNow - age_days * kDay;
  return a;
}

// The rows fit Sharpe minus twice the drawdown plus 0.001 per trade, with that bonus stopping at
// 0.1: Sharpe 1.5, drawdown 0.1 and 250 trades give 1.5 - 0.2 + 0.1 = 1.4. A negative or NaN
// drawdown costs nothing, and a NaN or infinite Sharpe counts as zero while the other terms stay.
TEST(HiveCoordinator, FitnessFormula) {
  struct Case {
    double sharpe, dd;
    std::uint32_t trades;
    double want;
  } cases[] = {
      {1.5, 0.1, 250, 1.5 - 0.2 + 0.1},
      {kNaN, 0.1, 500, -0.1},
      {1.0, -0.5, 0, 1.0},
      {std::numeric_limits<double>::infinity(), 0.0, 0, 0.0},
      {1.0, kNaN, 10, 1.0 + 0.01},
      {1e308, -1e308, 0, 1e308},
      {-1e308, 1e308, 0, 0.0},  // -1e308 - 2e308 overflows: stored as 0.0
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(agent_fitness(c.sharpe, c.dd, c.trades), c.want) << c.sharpe;
}

TEST(HiveCoordinator, CullArchivesGenomesAndEmptiesNursery) {
  SwarmCoordinator c;
  HiveAgent deep = agent("deep", AgentLifecycle::Spawned);
  deep.max_drawdown = 0.25;
  c.add_agent(deep);
  c.add_agent(agent("kid", AgentLifecycle::Spawned));
  c.add_agent(agent("kid", AgentLifecycle::Spawned));  // queued twice, stored once
  HiveAgent stale = agent("stale", AgentLifecycle::Live, 31.0);
  stale.sharpe = 0.5;
  c.add_agent(stale);
  HiveAgent resting = agent("resting", AgentLifecycle::Paused, 31.0);
  resting.sharpe = 0.5;
  c.add_agent(resting);
  // The nursery lists Spawned agents, repeats included: deep, kid and kid again. The Live and
  // Paused agents do not enter it.
  EXPECT_EQ(c.nursery().size(), 3u);

  TickResult r = c.tick_at(kNow);
  EXPECT_EQ(r.tick, 1u);
  // Fitness is counted over the four stored agents before removal takes deep for its drawdown and
  // stale for its age and low Sharpe, so 4 updated and 2 culled leave 2.
  EXPECT_EQ(r.fitness_updated, 4u);
  EXPECT_EQ(r.culled, 2u);
  EXPECT_EQ(r.promoted, 1u);
  EXPECT_EQ(r.total_agents, 2u);
  EXPECT_TRUE(c.nursery().empty());
  std::set<std::string> archived;
  for (const auto& g : c.genome_archive()) archived.insert(g.genome_id);
  EXPECT_EQ(archived, (std::set<std::string>{"g-deep", "g-stale"}));
  EXPECT_EQ(c.get_agent("kid")->lifecycle, AgentLifecycle::Paper);
  // Age and Sharpe equal those of stale, so being Paused is what spares this agent.
  EXPECT_EQ(c.get_agent("resting")->lifecycle, AgentLifecycle::Paused);
}

// The rows sit on or near each threshold: Paper needs 14 days, 50 trades and a Sharpe of 1.0,
// Shadow needs 21 days and 1.2 with no trades required. A NaN Sharpe blocks promotion, and the
// Live and Initializing agents stay put even with good numbers.
TEST(HiveCoordinator, PromotionThresholdsAndHistory) {
  struct Case {
    AgentLifecycle from;
    double age_days;
    std::uint32_t trades;
    double sharpe;
    AgentLifecycle want;
  } cases[] = {
      {AgentLifecycle::Paper, 14.0 + 10.0 / kDay, 50, 1.0, AgentLifecycle::Shadow},
      {AgentLifecycle::Paper, 14.0 + 10.0 / kDay, 49, 1.0, AgentLifecycle::Paper},
      {AgentLifecycle::Paper, 13.9, 50, 1.0, AgentLifecycle::Paper},
      {AgentLifecycle::Paper, 14.5, 50, 0.99, AgentLifecycle::Paper},
      {AgentLifecycle::Paper, 14.5, 50, kNaN, AgentLifecycle::Paper},
      {AgentLifecycle::Paper, 25.0, 80, 2.0, AgentLifecycle::Shadow},  // one stage per tick
      {AgentLifecycle::Shadow, 21.0, 0, 1.2, AgentLifecycle::Live},
      {AgentLifecycle::Shadow, 20.9, 0, 1.2, AgentLifecycle::Shadow},
      {AgentLifecycle::Shadow, 22.0, 0, 1.19, AgentLifecycle::Shadow},
      {AgentLifecycle::Live, 25.0, 0, 3.0, AgentLifecycle::Live},
      {AgentLifecycle::Initializing, 25.0, 100, 3.0, AgentLifecycle::Initializing},
  };
  for (const auto& cs : cases) {
    SwarmCoordinator c;
    HiveAgent a = agent("a", cs.from, cs.age_days);
    a.num_trades = cs.trades;
    a.sharpe = cs.sharpe;
    c.add_agent(a);
    const double now = kNow + 0.6;  // rounds up to the next whole second
    TickResult r = c.tick_at(now);
    HiveAgent got = *c.get_agent("a");
    EXPECT_EQ(got.lifecycle, cs.want) << cs.age_days << " " << cs.trades << " " << cs.sharpe;
    const bool moved = cs.want != cs.from;
    EXPECT_EQ(r.promoted, moved ? 1u : 0u);
    ASSERT_EQ(got.promotion_history.size(), moved ? 1u : 0u);
    if (moved) {
      const auto& rec = got.promotion_history[0];
      EXPECT_EQ(rec.size(), 3u);
      EXPECT_EQ(rec.at("from"), std::string(value_text(cs.from)));
      EXPECT_EQ(rec.at("to"), std::string(value_text(cs.want)));
      EXPECT_EQ(rec.at("at"), "1700000001");
    }
  }
}

TEST(HiveCoordinator, ScaleDownThenRebalanceOnSixtiethTick) {
  SwarmCoordinator c;
  HiveAgent a = agent("a", AgentLifecycle::Live), b = agent("b", AgentLifecycle::Live);
  a.capital = 60000.0;
  b.capital = 40000.0;
  a.sharpe = 1.0;
  b.sharpe = 3.0;
  HiveAgent p = agent("p", AgentLifecycle::Paused);
  c.add_agent(a);
  c.add_agent(b);
  c.add_agent(p);
  TickResult r = c.tick_at(kNow);
  // 60000 + 40000 is over the 85000 budget, so capital is multiplied by 0.85: 60000 becomes 51000
  // and 40000 becomes 34000. The count of 3 includes the Paused agent.
  EXPECT_EQ(r.scaled, 3u);
  EXPECT_DOUBLE_EQ(c.get_agent("a")->capital, 51000.0);
  EXPECT_DOUBLE_EQ(c.get_agent("b")->capital, 34000.0);
  for (int i = 2; i < 60; ++i) EXPECT_FALSE(c.tick_at(kNow).rebalanced);
  EXPECT_EQ(c.tick_at(kNow).scaled, 0u);  // exactly at the budget
  c.scale_agent("p", 777.0);
  r = c.tick_at(kNow);
  EXPECT_EQ(r.tick, 61u);
  EXPECT_FALSE(r.rebalanced);
  EXPECT_EQ(c.tick_count(), 61u);
}

TEST(HiveCoordinator, RebalanceCapsAndNeverWritesNonFinite) {
  SwarmCoordinator c;
  HiveAgent a = agent("a", AgentLifecycle::Live), b = agent("b", AgentLifecycle::Shadow);
  a.sharpe = 1.0;
  b.sharpe = 3.0;
  HiveAgent p = agent("p", AgentLifecycle::Paused);
  p.capital = 5.0;
  c.add_agent(a);
  c.add_agent(b);
  c.add_agent(p);
  TickResult r{};
  for (int i = 0; i < 60; ++i) r = c.tick_at(kNow);
  EXPECT_TRUE(r.rebalanced);
  // 12750 is 15 percent of the 85000 budget. Both agents stop there despite their different Sharpe
  // values, and what the cap cuts off is not handed out again: together they hold 25500. The
  // Paused agent keeps its 5.
  EXPECT_DOUBLE_EQ(c.get_agent("a")->capital, 12750.0);
  EXPECT_DOUBLE_EQ(c.get_agent("b")->capital, 12750.0);
  EXPECT_DOUBLE_EQ(c.get_agent("p")->capital, 5.0);

  // Eight equal candidates share the budget evenly under the cap.
  SwarmCoordinator even;
  for (int i = 0; i < 8; ++i) even.add_agent(agent(numbered("e", i), AgentLifecycle::Paper));
  for (int i = 0; i < 60; ++i) even.tick_at(kNow);
  // 85000 / 8 = 10625 lies below the 12750 cap, so the cap does not bind.
  for (const auto& x : even.all_agents()) EXPECT_DOUBLE_EQ(x.capital, 10625.0);

  // A NaN per-agent cap and an infinite budget leave no NaN or infinity behind.
  CoordinatorSettings s;
  s.max_capital_per_agent_pct = kNaN;
  s.total_capital = std::numeric_limits<double>::infinity();
  SwarmCoordinator odd(s);
  odd.add_agent(agent("x", AgentLifecycle::Live));
  for (int i = 0; i < 60; ++i) odd.tick_at(kNow);
  EXPECT_TRUE(std::isfinite(odd.get_agent("x")->capital));
}

TEST(HiveCoordinator, RankingPutsNaNFitnessLastWithoutFailing) {
  SwarmCoordinator c;
  const double fits[] = {0.5, kNaN, 2.0, -1.0, kNaN, 7.0};
  for (int i = 0; i < 6; ++i) {
    HiveAgent a = agent(numbered("r", i), AgentLifecycle::Paper);
    // Fitness is set directly and no tick is run, since a tick would compute it anew.
    a.fitness = fits[i];
    c.add_agent(a);
  }
  // NaN compares false with every number, so a plain greater-than sort would have no valid
  // ordering; the ranking has to place NaN explicitly.
  auto rows = c.agent_ranking();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].fitness, 7.0);
  EXPECT_EQ(rows[1].fitness, 2.0);
  EXPECT_EQ(rows[2].fitness, 0.5);
  EXPECT_EQ(rows[3].fitness, -1.0);
  EXPECT_TRUE(std::isnan(rows[4].fitness) && std::isnan(rows[5].fitness));
}

TEST(HiveCoordinator, AgentsSpawnedInTightLoopsStayDistinct) {
  // Several threads spawn through one factory into one coordinator at once.
  AgentFactory f;
  SwarmCoordinator c;
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) c.add_agent(f.spawn_from_user({"m"}, 1.0));
    });
  for (auto& t : ts) t.join();
  // A repeated agent id would be stored once and pull the count below 1000. Genome ids are
  // gathered separately, since a clash there would not change the count.
  EXPECT_EQ(c.agent_count(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(f.agents_spawned(), static_cast<std::uint64_t>(kThreads * kEach));
  std::set<std::string> genomes;
  for (const auto& a : c.all_agents()) genomes.insert(a.genome.genome_id);
  EXPECT_EQ(genomes.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(HiveFactory, CloneMutationFollowsTheGenerator) {
  AgentFactory f(12345);
  HiveAgent parent = f.spawn_from_template("momentum", {"m"}, 10.0);
  // The reference starts from the bare seed although the parent is already spawned, so the test
  // also requires that spawning from a template draws nothing.
  Lcg64 ref(12345);
  HiveAgent child = f.spawn_from_clone(parent, true, -0.2);
  for (const auto& [k, v] : parent.hyperparams) {
    // One draw is replayed per parameter in the map's iteration order; u = 0.25 scales the
    // parent's value by 0.9. Drawing in another order would give different children for the same
    // seed.
    const double u = ref.uniform();
    EXPECT_DOUBLE_EQ(child.hyperparams.at(k), v * (0.8 + u * 0.4)) << k;
    EXPECT_EQ(child.genome.hyperparams.at(k), child.hyperparams.at(k));
  }
  EXPECT_EQ(f.generator_state(), ref.state());
  f.spawn_from_clone(parent, false, 0.5);
  EXPECT_EQ(f.generator_state(), ref.state());  // no draw without mutation
}

}  // namespace
}  // namespace zv::hive
