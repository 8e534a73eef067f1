// GCC 12 reports a false -Wrestrict inside inlined std::string copies here (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#include "engine/positions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using zv::Fill;
using zv::OrderSide;
using zv::Position;
using zv::PositionManager;
using zv::Side;

constexpr double kTol = 1e-12;
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Fill fill(const std::string& market, Side side, OrderSide os, double size, double price, double fee = 0.0,
          double multiplier = 1.0) {
  Fill f;
  f.fill_id = "f";
  f.order_id = "o";
  f.market_id = market;
  f.side = side;
  f.order_side = os;
  f.size = size;
  f.price = price;
  f.fee = fee;
  f.multiplier = multiplier;
  f.exchange = "paper";
  return f;
}

Fill buy(double size, double price, double fee = 0.0, const std::string& market = "m", Side side = Side::Yes) {
  return fill(market, side, OrderSide::Buy, size, price, fee);
}

Fill sell(double size, double price, double fee = 0.0, const std::string& market = "m", Side side = Side::Yes) {
  return fill(market, side, OrderSide::Sell, size, price, fee);
}

Position pos(const std::string& market, Side side, double size, double avg, double realized = 0.0,
             double unrealized = 0.0, const std::string& exchange = "venue") {
  Position p;
  p.market_id = market;
  p.side = side;
  p.size = size;
  p.avg_entry_price = avg;
  p.realized_pnl = realized;
  p.unrealized_pnl = unrealized;
  p.exchange = exchange;
  return p;
}

// The running figures must always agree with a fresh sum over the map.
void expect_totals_consistent(PositionManager& pm) {
  const double realized = pm.total_realized_pnl();
  const double unrealized = pm.total_unrealized_pnl();
  const double notional = pm.total_notional();
  const auto count = pm.active_count();
  pm.recalculate_totals();
  EXPECT_NEAR(realized, pm.total_realized_pnl(), 1e-9);
  EXPECT_NEAR(unrealized, pm.total_unrealized_pnl(), 1e-9);
  EXPECT_NEAR(notional, pm.total_notional(), 1e-9);
  EXPECT_EQ(count, pm.active_count());
}

// ---------------------------------------------------------------------------
// Applying fills

TEST(PositionManager, WorkedExample) {
  struct Step {
    const char* what;
    std::optional<Fill> f;  // none: mark at `mark`
    double mark;
    double size, avg, realized, unrealized, notional;
    std::uint32_t active;
  };
  const std::vector<Step> steps = {
      {"buy 10 @ 0.40", buy(10, 0.40, 0.02), 0, 10, 0.40, -0.02, 0, 4.00, 1},
      {"buy 5 @ 0.55", buy(5, 0.55, 0.01), 0, 15, 0.45, -0.03, 0, 6.75, 1},
      {"mark 0.50", std::nullopt, 0.50, 15, 0.45, -0.03, 0.75, 6.75, 1},
      {"sell 6 @ 0.60", sell(6, 0.60, 0.012), 0, 9, 0.45, 0.858, 0.45, 4.05, 1},
      {"sell 12 @ 0.30", sell(12, 0.30, 0.01), 0, 0, 0.45, -0.502, 0, 0, 0},
  };
  PositionManager pm;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.f) {
      pm.apply_fill(*s.f);
    } else {
      pm.update_mark_price("m", Side::Yes, s.mark);
    }
    auto p = pm.get("m", Side::Yes);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->size, s.size, kTol);
    EXPECT_NEAR(p->avg_entry_price, s.avg, kTol);
    EXPECT_NEAR(p->realized_pnl, s.realized, kTol);
    EXPECT_NEAR(p->unrealized_pnl, s.unrealized, kTol);
    EXPECT_NEAR(pm.total_realized_pnl(), s.realized, kTol);
    EXPECT_NEAR(pm.total_unrealized_pnl(), s.unrealized, kTol);
    EXPECT_NEAR(pm.total_notional(), s.notional, kTol);
    EXPECT_EQ(pm.active_count(), s.active);
  }
  // Sold flat: kept for its realized P&L, but no longer open.
  EXPECT_TRUE(pm.open_positions().empty());
  ASSERT_EQ(pm.snapshot_rows().size(), 1u);
  EXPECT_EQ(pm.len(), 1u);
}

TEST(PositionManager, FillEdgeCases) {
  struct Case {
    const char* what;
    std::vector<Fill> fills;
    double size, avg, realized, unrealized, notional;
    std::uint32_t active;
    bool open, saved;
  };
  const std::vector<Case> cases = {
      {"first sell without a holding books only the fee", {sell(5, 0.7, 0.03)}, 0, 0.7, -0.03, 0, 0, 0, false, true},
      {"first sell without a holding and no fee is not worth saving", {sell(5, 0.7, 0.0)}, 0, 0.7, 0, 0, 0, 0, false,
       false},
      {"oversell closes the held size and pays the whole fee",
       {buy(4, 0.5), sell(10, 0.6, 0.05)},
       0,
       0.5,
       0.4 - 0.05,
       0,
       0,
       0,
       false,
       true},
      {"sold flat then bought again averages afresh", {buy(4, 0.5), sell(4, 0.5), buy(2, 0.8)}, 2, 0.8, 0, 0, 1.6, 1,
       true, true},
      {"a buy bringing the size to 1e-10 or less flattens it", {buy(1, 0.5), buy(-1 + 5e-11, 0.5)}, 0, 0, 0, 0, 0, 0,
       false, false},
      {"a sell on a flat position books the fee only", {sell(1, 0.4, 0.0), sell(2, 0.9, 0.01)}, 0, 0.4, -0.01, 0, 0, 0,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PositionManager pm;
    for (const auto& f : c.fills) pm.apply_fill(f);
    auto p = pm.get("m", Side::Yes);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->size, c.size, kTol);
    EXPECT_NEAR(p->avg_entry_price, c.avg, kTol);
    EXPECT_NEAR(p->realized_pnl, c.realized, kTol);
    EXPECT_NEAR(p->unrealized_pnl, c.unrealized, kTol);
    EXPECT_NEAR(pm.total_notional(), c.notional, kTol);
    EXPECT_EQ(pm.active_count(), c.active);
    EXPECT_EQ(pm.open_positions().size(), c.open ? 1u : 0u);
    EXPECT_EQ(pm.snapshot_rows().size(), c.saved ? 1u : 0u);
    expect_totals_consistent(pm);
  }
}

TEST(PositionManager, NonFiniteFillIsRefused) {
  const std::vector<Fill> bad = {
      buy(1, kNaN),      buy(kNaN, 0.5),     buy(1, 0.5, kNaN), buy(1, kInf),
      sell(1, 0.5, -kInf), sell(kInf, 0.5), buy(-kInf, 0.5),
  };
  for (const auto& f : bad) {
    PositionManager pm;
    pm.apply_fill(buy(2, 0.5, 0.01));
    pm.apply_fill(f);
    auto p = pm.get("m", Side::Yes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size, 2);
    EXPECT_EQ(p->avg_entry_price, 0.5);
    EXPECT_EQ(p->realized_pnl, -0.01);
    EXPECT_EQ(pm.total_realized_pnl(), -0.01);
    EXPECT_EQ(pm.total_notional(), 1.0);
    EXPECT_EQ(pm.active_count(), 1u);
  }
  // Nothing is created for a refused first fill.
  PositionManager pm;
  pm.apply_fill(buy(1, 0.5, kNaN));
  EXPECT_FALSE(pm.get("m", Side::Yes));
}

TEST(PositionManager, CreatingFillsMultiplierSticks) {
  PositionManager pm;
  pm.apply_fill(fill("m", Side::Long, OrderSide::Buy, 10, 0.5, 0.0, 2.0));
  pm.apply_fill(fill("m", Side::Long, OrderSide::Buy, 10, 0.7, 0.0, 5.0));  // multiplier ignored
  auto p = pm.get("m", Side::Long);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->multiplier, 2.0);
  EXPECT_NEAR(pm.total_notional(), 20 * 0.6 * 2.0, kTol);
  pm.update_mark_price("m", Side::Long, 0.8);
  EXPECT_NEAR(pm.get("m", Side::Long)->unrealized_pnl, (0.8 - 0.6) * 20 * 2.0, kTol);
  pm.apply_fill(fill("m", Side::Long, OrderSide::Sell, 5, 1.0, 0.1, 9.0));
  // (1.0 - 0.6) * 5 * 2 - fee; the fee is not scaled.
  EXPECT_NEAR(pm.get("m", Side::Long)->realized_pnl, 4.0 - 0.1, kTol);
  EXPECT_NEAR(pm.total_notional(), 15 * 0.6 * 2.0, kTol);
  expect_totals_consistent(pm);
}

// ---------------------------------------------------------------------------
// Marks

TEST(PositionManager, MarkPrice) {
  PositionManager pm;
  pm.update_mark_price("m", Side::Yes, 0.5);  // unknown key: nothing is created
  EXPECT_FALSE(pm.get("m", Side::Yes));
  EXPECT_EQ(pm.len(), 0u);

  pm.apply_fill(buy(10, 0.4));
  pm.update_mark_price("m", Side::Yes, 0.6);
  EXPECT_NEAR(pm.total_unrealized_pnl(), 2.0, kTol);
  for (double bad : {kNaN, kInf, -kInf}) {
    pm.update_mark_price("m", Side::Yes, bad);
    EXPECT_NEAR(pm.get("m", Side::Yes)->unrealized_pnl, 2.0, kTol);
    EXPECT_NEAR(pm.total_unrealized_pnl(), 2.0, kTol);
  }
  pm.update_mark_price("m", Side::Yes, 0.3);  // a loss on the same formula
  EXPECT_NEAR(pm.total_unrealized_pnl(), -1.0, kTol);

  pm.apply_fill(sell(10, 0.3));
  EXPECT_EQ(pm.get("m", Side::Yes)->unrealized_pnl, 0.0);
  EXPECT_NEAR(pm.total_unrealized_pnl(), 0.0, kTol);
  pm.update_mark_price("m", Side::Yes, 0.9);  // size 0: nothing unrealized
  EXPECT_EQ(pm.get("m", Side::Yes)->unrealized_pnl, 0.0);
  expect_totals_consistent(pm);
}

// ---------------------------------------------------------------------------
// Market-level lookups and lists

TEST(PositionManager, MarketLookups) {
  PositionManager pm;
  EXPECT_EQ(pm.market_size("a"), 0.0);
  EXPECT_EQ(pm.market_avg_entry("a"), std::make_pair(0.0, 0.0));

  pm.apply_fill(buy(10, 0.4, 0, "a", Side::Yes));
  pm.apply_fill(buy(5, 0.7, 0, "a", Side::No));
  pm.apply_fill(buy(5, 0.1, 0, "a", Side::Long));
  pm.apply_fill(buy(100, 0.9, 0, "b", Side::Yes));
  pm.apply_fill(buy(1, 0.9, 0, "ab", Side::Yes));  // a similar id is another market

  EXPECT_NEAR(pm.market_size("a"), 20, kTol);
  const auto [avg, size] = pm.market_avg_entry("a");
  EXPECT_NEAR(avg, (4.0 + 3.5 + 0.5) / 20, kTol);
  EXPECT_NEAR(size, 20, kTol);
  const auto [exp_size, notional] = pm.exposure_for("a");
  EXPECT_NEAR(exp_size, 20, kTol);
  EXPECT_NEAR(notional, 4.0 + 3.5 + 0.5 + 90 + 0.9, kTol);
  EXPECT_EQ(pm.exposure_for("none").first, 0.0);

  pm.update_mark_price("a", Side::Yes, 0.5);
  pm.update_mark_price("a", Side::Long, 0.0);
  EXPECT_NEAR(pm.market_unrealized_pnl("a"), 1.0 - 0.5, kTol);

  // Flat everywhere: the average is (0, 0).
  PositionManager flat;
  flat.apply_fill(sell(3, 0.5, 0.0, "z", Side::Yes));
  flat.apply_fill(sell(3, 0.5, 0.0, "z", Side::No));
  EXPECT_EQ(flat.market_avg_entry("z"), std::make_pair(0.0, 0.0));
}

TEST(PositionManager, PositionsForMarketOrder) {
  PositionManager pm;
  pm.apply_fill(buy(2, 0.3, 0, "m", Side::Long));
  pm.apply_fill(buy(1, 0.6, 0, "m", Side::No));
  pm.apply_fill(sell(1, 0.6, 0.01, "m", Side::Yes));  // flat: left out
  const auto got = pm.positions_for_market("m");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].side, Side::No);
  EXPECT_EQ(got[1].side, Side::Long);
  EXPECT_EQ(pm.open_positions().size(), 2u);
  EXPECT_EQ(pm.snapshot_rows().size(), 3u);
}

TEST(PositionManager, SnapshotRowsThreshold) {
  // A flat position is saved only when |realized| > 2^-52.
  struct Case {
    double fee;
    bool saved;
  };
  const std::vector<Case> cases = {
      {0.0, false}, {kEps, false}, {-kEps, false}, {2 * kEps, true}, {-2 * kEps, true}, {0.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fee);
    PositionManager pm;
    pm.apply_fill(sell(1, 0.5, c.fee));
    EXPECT_EQ(pm.snapshot_rows().size(), c.saved ? 1u : 0u);
    EXPECT_TRUE(pm.open_positions().empty());
  }
}

// ---------------------------------------------------------------------------
// Reconciliation and restore

TEST(PositionManager, Reconcile) {
  PositionManager pm;
  pm.apply_fill(buy(10, 0.4, 0.5, "a", Side::Yes));
  pm.apply_fill(sell(5, 0.6, 0.0, "a", Side::Yes));  // realized -0.5 + 1.0 = 0.5
  pm.apply_fill(buy(10, 0.4, 0.2, "b", Side::Yes));

  pm.reconcile({});  // an empty report changes nothing
  EXPECT_EQ(pm.len(), 2u);
  EXPECT_EQ(pm.active_count(), 2u);

  pm.reconcile({pos("a", Side::Yes, 7, 0.45, 99.0, 0.3, "kalshi"), pos("c", Side::No, 2, 0.2, 1.0)});
  auto a = pm.get("a", Side::Yes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 7);
  EXPECT_EQ(a->avg_entry_price, 0.45);
  EXPECT_NEAR(a->realized_pnl, 0.5, kTol);  // ours, not the venue's
  EXPECT_EQ(a->unrealized_pnl, 0.3);
  EXPECT_EQ(a->exchange, "kalshi");
  EXPECT_FALSE(pm.get("b", Side::Yes));  // not reported: removed
  auto c = pm.get("c", Side::No);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->realized_pnl, 1.0);  // no local value to keep
  EXPECT_EQ(pm.active_count(), 2u);
  EXPECT_NEAR(pm.total_realized_pnl(), 1.5, kTol);
  EXPECT_NEAR(pm.total_unrealized_pnl(), 0.3, kTol);
  EXPECT_NEAR(pm.total_notional(), 7 * 0.45 + 2 * 0.2, kTol);

  // The same key twice: the later report stays.
  pm.reconcile({pos("c", Side::No, 1, 0.1), pos("c", Side::No, 3, 0.3)});
  EXPECT_EQ(pm.len(), 1u);
  EXPECT_EQ(pm.get("c", Side::No)->size, 3);
  EXPECT_EQ(pm.get("c", Side::No)->realized_pnl, 1.0);
}

TEST(PositionManager, RestoreSnapshot) {
  PositionManager pm;
  pm.apply_fill(buy(10, 0.4, 0.0, "a", Side::Yes));
  pm.apply_fill(buy(1, 0.5, 0.0, "b", Side::No));
  pm.restore_snapshot({pos("a", Side::Yes, 3, 0.2, 0.7), pos("d", Side::Long, 0, 0.3, -0.2)});
  EXPECT_EQ(pm.get("a", Side::Yes)->size, 3);        // replaced
  EXPECT_EQ(pm.get("b", Side::No)->size, 1);         // other keys stay
  EXPECT_EQ(pm.get("d", Side::Long)->size, 0);       // flat rows come back too
  EXPECT_EQ(pm.active_count(), 2u);
  EXPECT_NEAR(pm.total_realized_pnl(), 0.5, kTol);
  EXPECT_NEAR(pm.total_notional(), 0.6 + 0.5, kTol);
}

// The held keys a run marks at each fill, after every way a position comes
// and goes (a fill, a snapshot, a venue's report, a clear), over markets
// spread across every shard: each listing holds exactly the positions with a
// size, in the order open_positions lists them, and the entries past the
// count are left for the next call.
TEST(PositionManager, OpenKeysFollowEveryChange) {
  PositionManager pm;
  constexpr int kMarkets = 64;  // many more than the shards
  const auto market = [](int i) { return "market-with-a-long-name-" + std::to_string(i); };
  std::vector<std::string> names = {"never-bought", "snap-a", "venue-x"};
  for (int i = 0; i < kMarkets; ++i) names.push_back(market(i));
  std::vector<std::pair<std::string, Side>> keys;
  const auto check = [&](const char* step) {
    const std::size_t n = pm.open_keys(keys);
    std::vector<std::pair<std::string, Side>> want;
    for (const Position& p : pm.open_positions()) want.emplace_back(p.market_id, p.side);
    ASSERT_EQ(n, want.size()) << step;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), keys.begin())) << step;
    // The truth key by key, by point lookups that walk no shard.
    std::vector<std::pair<std::string, Side>> held;
    for (const std::string& m : names)
      for (Side side : {Side::Yes, Side::No, Side::Long})
        if (const auto p = pm.get(m, side); p && p->size > 0.0) held.emplace_back(m, side);
    std::vector<std::pair<std::string, Side>> got(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(held.begin(), held.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, held) << step;
    // The market-level figures agree with the sides' own entries.
    for (const std::string& m : names) {
      double size = 0.0;
      double weighted = 0.0;
      for (Side side : {Side::Yes, Side::No, Side::Long})
        if (const auto p = pm.get(m, side)) {
          weighted += p->avg_entry_price * p->size;
          size += p->size;
        }
      EXPECT_EQ(pm.market_size(m), size) << step << ": " << m;
      EXPECT_EQ(pm.exposure_for(m).first, size) << step << ": " << m;
      const auto want = size > 0.0 ? std::make_pair(weighted / size, size) : std::make_pair(0.0, 0.0);
      EXPECT_EQ(pm.market_avg_entry(m), want) << step << ": " << m;
    }
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"nothing held", [] {}},
      {"one buy", [&] { pm.apply_fill(buy(1, 0.5, 0.0, market(0))); }},
      {"buys everywhere",
       [&] {
         for (int i = 1; i < kMarkets; ++i) pm.apply_fill(buy(1, 0.5, 0.0, market(i), i % 2 ? Side::Yes : Side::No));
       }},
      {"some sold flat",
       [&] {
         for (int i = 0; i < kMarkets; i += 3) pm.apply_fill(sell(1, 0.6, 0.0, market(i), i % 2 ? Side::Yes : Side::No));
       }},
      {"a sell with nothing held", [&] { pm.apply_fill(sell(1, 0.6, 0.0, "never-bought")); }},
      {"a snapshot", [&] { pm.restore_snapshot({pos("snap-a", Side::Long, 2, 0.3, 0.0), pos(market(5), Side::Yes, 4, 0.2, 0.0)}); }},
      {"a venue's report", [&] { pm.reconcile({pos("venue-x", Side::Yes, 3, 0.4, 0.0), pos(market(7), Side::Yes, 1, 0.4, 0.0)}); }},
      {"bought again", [&] { pm.apply_fill(buy(2, 0.5, 0.0, market(9))); }},
      {"sides the report removed, bought again",
       [&] {
         pm.apply_fill(buy(1, 0.5, 0.0, market(1), Side::Yes));
         pm.apply_fill(buy(2, 0.25, 0.0, market(1), Side::No));
         pm.apply_fill(buy(3, 0.75, 0.0, market(2), Side::Long));
       }},
      {"cleared", [&] { pm.clear(); }},
      {"after the clear", [&] { pm.apply_fill(buy(1, 0.5, 0.0, market(11))); }},
  };
  for (const Step& step : steps) {
    step.run();
    check(step.name);
  }
  // Fewer keys than the last call: the count says where they end.
  keys.assign(5, {"left over", Side::No});
  EXPECT_EQ(pm.open_keys(keys), 1u);
  EXPECT_EQ(keys[0], std::make_pair(market(11), Side::Yes));
  EXPECT_EQ(keys.size(), 5u);
}

// ---------------------------------------------------------------------------
// Running figures under load

TEST(PositionManager, RunningTotalsMatchRecalculation) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> px(0.01, 0.99), qty(0.1, 20.0), fee(0.0, 0.05);
  std::uniform_int_distribution<int> pick(0, 5);
  const std::string markets[] = {"a", "b", "c"};
  const Side sides[] = {Side::Yes, Side::No, Side::Long};
  PositionManager pm;
  for (int i = 0; i < 3000; ++i) {
    const auto& m = markets[pick(rng) % 3];
    const Side s = sides[pick(rng) % 3];
    switch (pick(rng)) {
      case 0:
      case 1:
      case 2: pm.apply_fill(buy(qty(rng), px(rng), fee(rng), m, s)); break;
      case 3:
      case 4: pm.apply_fill(sell(qty(rng), px(rng), fee(rng), m, s)); break;
      default: pm.update_mark_price(m, s, px(rng)); break;
    }
  }
  expect_totals_consistent(pm);
}

TEST(PositionManager, ConcurrentFillsKeepTotals) {
  PositionManager pm;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pm, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string m = "m";
        m += std::to_string(i % 10);
        const Side s = (t % 2) ? Side::Yes : Side::No;
        pm.apply_fill(buy(1.0, 0.5, 0.001, m, s));
        if (i % 3 == 0) pm.update_mark_price(m, s, 0.6);
        if (i % 2 == 1) pm.apply_fill(sell(1.0, 0.5, 0.0, m, s));
        (void)pm.exposure_for(m);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Odd-numbered markets are sold back flat at cost after every buy; the even
  // ones keep every buy.
  double held = 0.0;
  for (const auto& p : pm.open_positions()) held += p.size;
  EXPECT_NEAR(held, kThreads * kPerThread / 2.0, 1e-6);
  EXPECT_NEAR(pm.total_notional(), held * 0.5, 1e-6);
  EXPECT_NEAR(pm.total_realized_pnl(), -0.001 * kThreads * kPerThread, 1e-6);
  EXPECT_EQ(pm.active_count(), 10u);
  expect_totals_consistent(pm);
}

}  // namespace
