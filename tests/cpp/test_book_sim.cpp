#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "exchanges/sim/book_sim.hpp"

namespace {

using zv::Level;
using zv::BookSim;
using zv::BookSimSettings;
using zv::FillModel;
using zv::OrderRequest;
using zv::OrderSide;
using zv::OrderStatus;
using zv::OrderType;
using zv::SdkError;
using zv::Side;
using zv::TimeInForce;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Most cases here take liquidity on arrival, which a post-only order may not:
// orders are plain unless a case makes them post-only.
OrderRequest req(const std::string& market, OrderSide os, double price, double size,
                 OrderType type = OrderType::Limit, TimeInForce tif = TimeInForce::GTC) {
  OrderRequest r;
  r.post_only = false;
  r.market_id = market;
  r.order_side = os;
  r.price = price;
  r.size = size;
  r.order_type = type;
  r.time_in_force = tif;
  return r;
}

BookSim deterministic(double temp_bps = 0.0, double perm = 0.0, std::uint32_t latency = 0) {
  return BookSim(0.01, 0.02, FillModel::deterministic(), temp_bps, perm, latency);
}

// The error text an SdkError carries, or "" when the call succeeds.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const SdkError& e) {
    return e.what();
  }
  return "";
}

// The walks of one order against one stored book, deterministic model.
TEST(BookSim, WorkedWalks) {
  struct Case {
    const char* name;
    double temp_bps;
    std::vector<Level> bids, asks;
    OrderRequest order;
    bool fills;
    double size, price;
    bool is_maker;
    OrderStatus status;
    const char* reason;  // nullptr: none
  } cases[] = {
      {"walk stops at the level above the limit", 0.0, {}, {{0.50, 4}, {0.54, 4}, {0.56, 5}},
       req("m", OrderSide::Buy, 0.55, 10), true, 8, 0.52, false, OrderStatus::PartiallyFilled, nullptr},
      {"temporary impact lifts the second level over the limit", 100.0, {}, {{0.50, 4}, {0.54, 4}, {0.56, 5}},
       req("m", OrderSide::Buy, 0.55, 10), true, 4, 0.50, false, OrderStatus::PartiallyFilled, nullptr},
      {"market sell walks the bids", 0.0, {{0.40, 1}, {0.30, 5}}, {{0.45, 1}},
       req("m", OrderSide::Sell, 0.0, 3, OrderType::Market), true, 3, (0.40 + 0.60) / 3, false,
       OrderStatus::Filled, nullptr},
      {"FOK short of liquidity gets nothing and expires", 0.0, {}, {{0.50, 4}, {0.54, 4}},
       req("m", OrderSide::Buy, 0.99, 10, OrderType::Limit, TimeInForce::FOK), false, 0, 0, false,
       OrderStatus::Canceled, "tif_expired"},
      {"FOK with enough liquidity fills whole", 0.0, {}, {{0.50, 4}, {0.54, 8}},
       req("m", OrderSide::Buy, 0.99, 10, OrderType::Limit, TimeInForce::FOK), true, 10, (2.0 + 3.24) / 10,
       false, OrderStatus::Filled, nullptr},
      {"FAK rest expires after its partial fill", 0.0, {}, {{0.50, 4}},
       req("m", OrderSide::Buy, 0.60, 10, OrderType::Limit, TimeInForce::FAK), true, 4, 0.50, false,
       OrderStatus::Canceled, "tif_expired"},
      {"market buy rest expires", 0.0, {}, {{0.50, 2}},
       req("m", OrderSide::Buy, 0.0, 5, OrderType::Market), true, 2, 0.50, false, OrderStatus::Canceled,
       "tif_expired"},
      {"crossed book: a buy crossing on arrival takes, below the mid or not", 0.0, {{0.60, 5}}, {{0.40, 5}},
       req("m", OrderSide::Buy, 0.45, 1), true, 1, 0.40, false, OrderStatus::Filled, nullptr},
      {"crossed book: a sell crossing on arrival takes, above the mid or not", 0.0, {{0.60, 5}}, {{0.40, 5}},
       req("m", OrderSide::Sell, 0.55, 1), true, 1, 0.60, false, OrderStatus::Filled, nullptr},
      {"no asks: a buy gets nothing", 0.0, {{0.40, 5}}, {},
       req("m", OrderSide::Buy, 0.99, 1), false, 0, 0, false, OrderStatus::Accepted, nullptr},
      {"no asks: a sell at the bid takes it", 0.0, {{0.40, 5}}, {},
       req("m", OrderSide::Sell, 0.40, 1), true, 1, 0.40, false, OrderStatus::Filled, nullptr},
      {"sell limit above the best bid rests", 0.0, {{0.40, 5}}, {{0.45, 5}},
       req("m", OrderSide::Sell, 0.42, 1), false, 0, 0, false, OrderStatus::Accepted, nullptr},
      {"sell price with impact never below zero", 1e6, {{0.40, 1}, {0.30, 5}}, {},
       req("m", OrderSide::Sell, 0.0, 3, OrderType::Market), true, 3, 0.40 / 3, false, OrderStatus::Filled,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookSim v = deterministic(c.temp_bps);
    if (c.order.order_side == OrderSide::Sell) v.deposit("m", Side::Yes, c.order.size);  // something to sell
    v.set_book("m", c.bids, c.asks, 100.0);
    const std::string id = v.submit_order(c.order);
    // A walk fills once per level it takes from: the count with the fills.
    const std::uint64_t created = v.tick("m");
    auto fills = v.poll_fills();
    double size = 0.0, notional = 0.0;
    for (const auto& f : fills) {
      size += f.size;
      notional += f.size * f.price;
      EXPECT_EQ(f.is_maker, c.is_maker);
      EXPECT_DOUBLE_EQ(f.fee, (c.is_maker ? 0.01 : 0.02) * f.size * f.price);
    }
    ASSERT_EQ(fills.empty(), !c.fills);
    EXPECT_EQ(created, fills.size());
    if (c.fills) {
      EXPECT_DOUBLE_EQ(size, c.size);
      EXPECT_NEAR(notional / size, c.price, 1e-12);
    }
    for (const auto& f : fills) {
      EXPECT_EQ(f.order_id, id);
      EXPECT_EQ(f.market_id, "m");
      EXPECT_EQ(f.order_side, c.order.order_side);
      EXPECT_EQ(f.exchange, "book_sim");
      EXPECT_EQ(f.timestamp, 100.0);
      EXPECT_FALSE(f.token_id.has_value());
    }
    auto o = v.find_order(id);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, c.status);
    EXPECT_EQ(o->status_reason.has_value(), c.reason != nullptr);
    if (c.reason) {
      EXPECT_EQ(*o->status_reason, c.reason);
    }
    EXPECT_DOUBLE_EQ(o->filled_size, c.size);
    EXPECT_DOUBLE_EQ(o->remaining_size, std::max(c.order.size - c.size, 0.0));
  }
}

// What a taker took of a level is gone until a book shows the level changed;
// the rest of the order waits at its limit for new liquidity.
TEST(BookSim, DisplayedLiquidityIsUsedOnce) {
  BookSim v = deterministic();
  v.set_book("m", {}, {{0.50, 3}}, 1.0);
  const auto a = v.submit_order(req("m", OrderSide::Buy, 0.50, 5));
  const auto b = v.submit_order(req("m", OrderSide::Buy, 0.50, 2));
  EXPECT_EQ(v.tick("m"), 1u);  // a takes the 3; nothing is left for b
  auto f = v.poll_fills();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].order_id, a);
  EXPECT_EQ(f[0].size, 3);
  EXPECT_FALSE(f[0].is_maker);
  EXPECT_EQ(v.find_order(b)->status, OrderStatus::Accepted);

  v.set_book("m", {}, {{0.50, 3}}, 2.0);  // the same level again: still used up
  EXPECT_EQ(v.tick("m"), 0u);
  v.set_book("m", {}, {{0.50, 5}}, 3.0);  // it changed: new liquidity reaches both rests
  EXPECT_EQ(v.tick("m"), 2u);
  f = v.poll_fills();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].order_id, a);
  EXPECT_EQ(f[0].size, 2);
  EXPECT_TRUE(f[0].is_maker);
  EXPECT_EQ(f[1].order_id, b);
  EXPECT_EQ(f[1].size, 2);
  EXPECT_EQ(v.find_order(a)->status, OrderStatus::Filled);
  EXPECT_EQ(v.find_order(b)->status, OrderStatus::Filled);
}

TEST(BookSim, PermanentImpact) {
  BookSim v = deterministic(100.0, 0.5);
  v.set_book("m", {{0.40, 5}}, {{0.50, 4}}, 1.0);
  v.submit_order(req("m", OrderSide::Buy, 1.0, 4));  // 4 x 0.50 = 2.0 traded
  EXPECT_EQ(v.tick("m"), 1u);
  EXPECT_DOUBLE_EQ(v.permanent_impact("m"), 0.01);

  // Storing a new book keeps the impact; Buys see asks higher, Sells bids lower.
  v.set_book("m", {{0.40, 5}}, {{0.50, 5}}, 2.0);
  v.poll_fills();
  const auto rest = v.submit_order(req("m", OrderSide::Buy, 0.505, 1));
  v.submit_order(req("m", OrderSide::Buy, 0.52, 1));
  v.submit_order(req("m", OrderSide::Sell, 0.0, 1, OrderType::Market));
  EXPECT_EQ(v.tick("m"), 2u);
  auto f = v.poll_fills();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_DOUBLE_EQ(f[0].price, 0.51);
  EXPECT_DOUBLE_EQ(f[1].price, 0.39);
  EXPECT_EQ(v.find_order(rest)->status, OrderStatus::Accepted);
  EXPECT_GT(v.permanent_impact("m"), 0.01);
  EXPECT_EQ(v.permanent_impact("other"), 0.0);

  // Without a permanent fraction, nothing accumulates.
  BookSim w = deterministic(100.0, 0.0);
  w.set_book("m", {}, {{0.50, 4}}, 1.0);
  w.submit_order(req("m", OrderSide::Buy, 1.0, 4));
  w.tick("m");
  EXPECT_EQ(w.permanent_impact("m"), 0.0);
}

// The first uniform of seed 12345. It lies in [0.5, 1), so 1 - (1 - u0) == u0
// exactly and the chance can be set to equal the draw; one step of 2^-53
// (u0's spacing) above it is the smallest chance that beats it.
constexpr double kU0 = 0.5530478066930038;

TEST(BookSim, FillModelBoundaryIsStrict) {
  struct Case {
    const char* name;
    FillModel model;
    bool fills;
  } cases[] = {
      {"probabilistic chance equal to the draw", FillModel::probabilistic(0.0, 1.0 - kU0), false},
      {"probabilistic chance just above the draw",
       FillModel::probabilistic(0.0, (1.0 - kU0) - 0x1p-53), true},
      {"glft chance equal to the draw", FillModel::glft(kU0, 0.0), false},
      {"glft chance just above the draw", FillModel::glft(std::nextafter(kU0, 1.0), 0.0), true},
      {"probabilistic queue position 1 never fills", FillModel::probabilistic(1.0, 1.0), false},
      {"glft capped chance 1 always fills", FillModel::glft(2.0, 1.5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookSim v(0.0, 0.0, c.model, 0.0, 0.0, 0, 12345);
    v.set_book("m", {}, {{0.50, 4}}, 1.0);
    v.submit_order(req("m", OrderSide::Buy, 0.50, 1));
    EXPECT_EQ(v.tick("m"), c.fills ? 1u : 0u);
  }
}

TEST(BookSim, FillModelDistances) {
  // Glft intensity 2, kappa 1.5: a level trades whatever the draw while
  // 2 exp(-1.5 d) >= 1, i.e. d <= ln 2 / 1.5 (about 0.462).
  const double d_max = std::log(2.0) / 1.5;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    BookSim v(0.0, 0.0, FillModel::glft(2.0, 1.5), 0.0, 0.0, 0, seed);
    v.set_book("m", {}, {{0.10, 1}, {0.10 + d_max * 0.99, 1}}, 1.0);
    v.submit_order(req("m", OrderSide::Buy, 0.10 + d_max * 0.99, 2));  // d is 0.99 d_max, then 0
    ASSERT_EQ(v.tick("m"), 2u) << seed;  // one fill per level
    const auto f = v.poll_fills();
    EXPECT_EQ(f[0].size + f[1].size, 2) << seed;
  }
  // Queue position 1 never fills, at any distance and over many draws.
  BookSim p(0.0, 0.0, FillModel::probabilistic(0.0, 1.0), 0.0, 0.0, 0, 7);
  p.deposit("m", Side::Yes, 5);
  p.set_book("m", {{0.5, 10}}, {{0.5, 10}, {0.6, 10}}, 1.0);
  p.submit_order(req("m", OrderSide::Buy, 0.9, 5));
  p.submit_order(req("m", OrderSide::Sell, 0.1, 5));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p.tick("m"), 0u);
}

std::vector<zv::Fill> seeded_run(std::uint64_t seed) {
  BookSim v(0.001, 0.002, FillModel::probabilistic(5.0, 0.3), 10.0, 0.2, 0, seed);
  v.deposit("a", Side::Yes, 100);  // the sells' holding
  std::vector<zv::Fill> all;
  for (int t = 0; t < 40; ++t) {
    const double shift = 0.001 * (t % 7);
    v.set_book("a", {{0.48 - shift, 3}, {0.46, 4}}, {{0.52 + shift, 3}, {0.55, 4}, {0.60, 10}}, 1000.0 + t);
    v.set_book("b", {{0.30, 5}}, {{0.35, 5}, {0.40, 5}}, 1000.0 + t);
    if (t % 3 == 0) v.submit_order(req("a", OrderSide::Buy, 0.58, 4));
    if (t % 4 == 0) v.submit_order(req("a", OrderSide::Sell, 0.45, 2, OrderType::Limit, TimeInForce::FAK));
    if (t % 5 == 0) v.submit_order(req("b", OrderSide::Buy, 0.40, 6));
    v.tick("a");
    v.tick("b");
    auto f = v.poll_fills();
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

TEST(BookSim, SameSeedSameFills) {
  const auto a = seeded_run(12345);
  const auto b = seeded_run(12345);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].order_id, b[i].order_id);
    EXPECT_EQ(a[i].size, b[i].size);
    EXPECT_EQ(a[i].price, b[i].price);
    EXPECT_EQ(a[i].fee, b[i].fee);
    EXPECT_NE(a[i].fill_id, b[i].fill_id);  // ids are unique across instances
  }
  // The draws matter: another seed trades differently.
  const auto c = seeded_run(99);
  bool differs = a.size() != c.size();
  for (std::size_t i = 0; !differs && i < a.size(); ++i)
    differs = a[i].size != c[i].size || a[i].order_id != c[i].order_id;
  EXPECT_TRUE(differs);
}

TEST(BookSim, LatencyCountsTheOrdersOwnMarketsTicks) {
  BookSim v = deterministic(0.0, 0.0, 2);
  v.set_book("a", {}, {{0.50, 5}}, 1.0);
  v.submit_order(req("a", OrderSide::Buy, 0.50, 1));
  EXPECT_EQ(v.pending_orders().size(), 1u);
  EXPECT_EQ(v.tick("a"), 0u);  // tick 1: still waiting
  EXPECT_EQ(v.tick("a"), 1u);  // tick 2: tradable and fills at once

  const auto id2 = v.submit_order(req("a", OrderSide::Buy, 0.50, 1));
  EXPECT_EQ(v.tick("zzz"), 0u);  // other markets' ticks do not age it
  EXPECT_EQ(v.tick("b"), 0u);
  EXPECT_EQ(v.pending_orders().size(), 1u);
  EXPECT_EQ(v.tick("a"), 0u);
  EXPECT_EQ(v.tick("a"), 1u);
  EXPECT_EQ(v.find_order(id2)->status, OrderStatus::Filled);

  // A pending order cannot be amended; its cancel travels behind it, so the
  // order reaches the book and takes before the cancel gets there.
  const auto id3 = v.submit_order(req("a", OrderSide::Buy, 0.50, 1));
  EXPECT_EQ(error_of([&] { v.amend_order(id3, 0.4, std::nullopt, {}); }),
            "order error: order not found for amendment: " + id3);
  v.tick("a");
  EXPECT_NO_THROW(v.cancel_order(id3));
  EXPECT_TRUE(v.find_order(id3));
  EXPECT_EQ(v.tick("a"), 1u);
  EXPECT_EQ(v.find_order(id3)->status, OrderStatus::Filled);
  EXPECT_EQ(v.tick("a"), 0u);
  EXPECT_EQ(v.poll_fills().size(), 3u);
}

TEST(BookSim, LatencyInTimeOnTheOrdersOwnMarketsClock) {
  BookSimSettings settings;
  settings.entry_latency = zv::OrderLatency::constant(0.5, "entry_latency");
  BookSim v(0.01, 0.02, FillModel::deterministic(), 0.0, 0.0, 0, BookSim::kDefaultSeed, settings);
  v.set_book("a", {}, {{0.50, 5}}, 100.0);
  v.set_book("b", {}, {{0.50, 5}}, 100.0);
  const auto id = v.submit_order(req("a", OrderSide::Buy, 0.50, 1));  // reaches the venue at 100.5
  v.set_book("b", {}, {{0.50, 5}}, 300.0);
  v.set_trades("b", {{0.50, 1, OrderSide::Buy}}, 301.0);
  EXPECT_EQ(v.tick("b"), 0u);
  EXPECT_EQ(v.tick("a"), 0u);
  EXPECT_EQ(v.pending_orders().size(), 1u);
  v.set_book("a", {}, {{0.50, 5}}, 100.5);  // due at this book's time: it meets this book at the tick
  EXPECT_EQ(v.pending_orders().size(), 1u);
  v.set_book("a", {}, {{0.52, 5}}, 100.7);  // ...or, not ticked, before the next book is applied
  EXPECT_TRUE(v.pending_orders().empty());
  EXPECT_EQ(v.tick("a"), 1u);
  const auto f = v.poll_fills();
  EXPECT_EQ(f[0].order_id, id);
  EXPECT_EQ(f[0].price, 0.50);
  EXPECT_EQ(f[0].timestamp, 100.5);

  // latency_ticks and a latency in time are one or the other.
  EXPECT_EQ(error_of([&] { BookSim(0, 0, FillModel::deterministic(), 0, 0, 1, 1, settings); }),
            "validation error: latency_ticks and a latency in time (entry_latency, cancel_latency) cannot be "
            "combined");
}

TEST(OrderLatency, ConstantAndInterpolated) {
  EXPECT_EQ(zv::OrderLatency().at(5.0), 0.0);
  EXPECT_TRUE(zv::OrderLatency().none());
  EXPECT_EQ(zv::OrderLatency::constant(0.25, "x").at(-1e9), 0.25);
  const auto l = zv::OrderLatency::interpolated({{0.0, 1.0}, {10.0, 3.0}, {10.0, 5.0}, {20.0, 5.0}}, "x");
  EXPECT_FALSE(l.none());
  EXPECT_EQ(l.at(-5.0), 1.0);   // flat before the first row
  EXPECT_EQ(l.at(kNaN), 1.0);
  EXPECT_DOUBLE_EQ(l.at(5.0), 2.0);
  EXPECT_DOUBLE_EQ(l.at(2.5), 1.5);
  EXPECT_EQ(l.at(15.0), 5.0);   // past a step at 10
  EXPECT_EQ(l.at(99.0), 5.0);   // flat after the last
  EXPECT_EQ(error_of([] { zv::OrderLatency::constant(-1.0, "entry_latency"); }),
            "validation error: entry_latency must be finite and not negative, got -1");
  EXPECT_EQ(error_of([] { zv::OrderLatency::interpolated({{1.0, 1.0}, {0.5, 1.0}}, "x"); }),
            "validation error: x row 1: times must not go back");
  EXPECT_EQ(error_of([] { zv::OrderLatency::interpolated({{kInf, 1.0}}, "x"); }),
            "validation error: x row 0: time and latency must be finite and the latency not negative, got (inf, 1)");
  EXPECT_EQ(error_of([] { zv::OrderLatency::interpolated({}, "x"); }),
            "validation error: x needs at least one (time, latency) row");
}

TEST(WholeLots, RoundDownWithoutFloatNoise) {
  EXPECT_EQ(zv::whole_lots(2.7, 1.0), 2.0);
  EXPECT_EQ(zv::whole_lots(0.1 + 0.2 + 0.7, 1.0), 1.0);  // 0.9999999999999999
  EXPECT_EQ(zv::whole_lots(0.1 + 0.2, 0.1), 3 * 0.1);  // three lots of 0.1, as 3 * 0.1 is
  EXPECT_EQ(zv::whole_lots(2.5, 0.5), 2.5);
  EXPECT_EQ(zv::whole_lots(0.99, 1.0), 0.0);
  EXPECT_EQ(zv::whole_lots(7.3, 0.0), 7.3);  // no lot size
  EXPECT_EQ(zv::whole_lots(-1.0, 1.0), 0.0);
  EXPECT_EQ(zv::whole_lots(kNaN, 1.0), 0.0);
}

TEST(BookSim, SimulatedClock) {
  BookSim v = deterministic();
  v.set_book("m", {}, {{0.50, 5}}, 500.0);
  const auto id = v.submit_order(req("m", OrderSide::Buy, 0.50, 1));
  EXPECT_EQ(v.find_order(id)->created_at, 500.0);
  v.tick("m");
  EXPECT_EQ(v.poll_fills()[0].timestamp, 500.0);

  v.set_book("m", {}, {{0.50, 5}}, 0.0);
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  v.submit_order(req("m", OrderSide::Buy, 0.50, 1));
  v.tick("m");
  EXPECT_GE(v.poll_fills()[0].timestamp, before);
}

TEST(BookSim, SubmitAndIds) {
  BookSim v = deterministic();
  auto r = req("m", OrderSide::Buy, 0.5, 1);
  r.token_id = "tok";
  r.neg_risk = true;
  EXPECT_EQ(v.submit_order(r), "bs1");
  v.deposit("m", Side::Yes, 1);
  EXPECT_EQ(v.submit_order(req("m", OrderSide::Sell, -0.1, 1)), "bs2");  // a negative price is not refused
  auto o = v.find_order("bs1");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, OrderStatus::Accepted);
  EXPECT_EQ(o->exchange, "book_sim");
  EXPECT_EQ(o->token_id, "tok");
  EXPECT_TRUE(o->neg_risk);
  EXPECT_EQ(o->remaining_size, 1);

  struct Bad {
    double price, size;
    const char* text;
  } bad[] = {
      {kNaN, 1, "order error: book_sim: invalid order price=NaN size=1"},
      {kInf, 1, "order error: book_sim: invalid order price=inf size=1"},
      {0.5, 0, "order error: book_sim: invalid order price=0.5 size=0"},
      {0.5, -2, "order error: book_sim: invalid order price=0.5 size=-2"},
      {0.5, -kInf, "order error: book_sim: invalid order price=0.5 size=-inf"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_of([&] { v.submit_order(req("m", OrderSide::Buy, b.price, b.size)); }), b.text);
  EXPECT_EQ(v.orders().size(), 2u);
  EXPECT_EQ(v.submit_order(req("m", OrderSide::Buy, 0.5, 1)), "bs3");

  EXPECT_STREQ(v.name(), "book_sim");
  EXPECT_EQ(v.kind(), zv::ExchangeKind::BookSim);
  EXPECT_TRUE(v.fetch_positions().empty());
}

// "bs_fill_" + 16 lower-case hex digits + "_" + the counter; returns the counter text.
std::string fill_seq(const std::string& id) {
  const std::string head = "bs_fill_";
  if (id.size() < head.size() + 18 || id.compare(0, head.size(), head) != 0 || id[head.size() + 16] != '_')
    return "";
  for (std::size_t i = head.size(); i < head.size() + 16; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(id[i])) || std::isupper(static_cast<unsigned char>(id[i]))) return "";
  return id.substr(head.size() + 17);
}

TEST(BookSim, FillIdsUniqueAcrossInstances) {
  std::set<std::string> seen;
  for (int inst = 0; inst < 3; ++inst) {
    BookSim v = deterministic();
    v.set_book("m", {}, {{0.50, 100}}, 1.0);
    for (int k = 1; k <= 3; ++k) {
      v.submit_order(req("m", OrderSide::Buy, 0.50, 1));
      v.tick("m");
      auto f = v.poll_fills();
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(fill_seq(f[0].fill_id), std::to_string(k)) << f[0].fill_id;
      EXPECT_TRUE(seen.insert(f[0].fill_id).second) << f[0].fill_id;
    }
  }
}

TEST(BookSim, Cancels) {
  BookSim v = deterministic();  // no latency: cancels act at once
  v.set_book("a", {}, {{0.50, 1}}, 1.0);
  v.submit_order(req("a", OrderSide::Buy, 0.40, 1));  // bs1
  v.submit_order(req("b", OrderSide::Buy, 0.40, 1));  // bs2

  EXPECT_EQ(error_of([&] { v.cancel_order("nope"); }), "order error: order not found: nope");
  EXPECT_EQ(v.cancel_all().canceled, 2u);
  EXPECT_EQ(v.cancel_all().canceled, 0u);
  EXPECT_EQ(v.find_order("bs1")->status_reason, "cancel_all");
  EXPECT_EQ(error_of([&] { v.cancel_order("bs1"); }), "order error: order not found: bs1");

  v.submit_order(req("a", OrderSide::Buy, 0.40, 1));  // bs3
  v.submit_order(req("b", OrderSide::Buy, 0.40, 1));  // bs4
  EXPECT_EQ(v.cancel_for_market("a").canceled, 1u);
  EXPECT_EQ(v.cancel_for_market("a").canceled, 0u);
  EXPECT_EQ(v.find_order("bs3")->status_reason, "cancel_market");
  EXPECT_EQ(v.find_order("bs4")->status, OrderStatus::Accepted);
  v.cancel_order("bs4");
  EXPECT_EQ(v.find_order("bs4")->status_reason, "canceled");
  EXPECT_EQ(error_of([&] { v.cancel_order("bs4"); }), "order error: order not found: bs4");

  // A filled order cannot be cancelled.
  v.submit_order(req("a", OrderSide::Buy, 0.50, 1));  // bs5
  v.tick("a");
  EXPECT_EQ(v.find_order("bs5")->status, OrderStatus::Filled);
  EXPECT_EQ(error_of([&] { v.cancel_order("bs5"); }), "order error: order not found: bs5");
}

// Only the venue's own id finds its order: an id naming the same count in
// another form (a leading zero, a sign, another prefix, a tail, a count past
// a word) names none, for a lookup and a cancel alike.
TEST(BookSim, OnlyTheExactIdFindsAnOrder) {
  BookSim v = deterministic();
  v.set_book("a", {}, {{0.50, 1}}, 1.0);
  for (int k = 0; k < 12; ++k) v.submit_order(req("a", OrderSide::Buy, 0.40, 1));  // bs1 .. bs12
  for (const char* id : {"bs01", "bs+1", "bs-1", "Bs1", "bS1", "xs1", "bs1 ", "bs1x", "bs", "b", "", "bs 1",
                         "bs0", "bs00012", "bs18446744073709551617", "bs18446744073709551628"}) {
    EXPECT_FALSE(v.find_order(id)) << id;
    EXPECT_FALSE(v.queue_ahead(id)) << id;
    EXPECT_EQ(error_of([&] { v.cancel_order(id); }), std::string("order error: order not found: ") + id) << id;
  }
  for (int k = 1; k <= 12; ++k) EXPECT_EQ(v.find_order("bs" + std::to_string(k))->status, OrderStatus::Accepted);
  v.cancel_order("bs12");
  EXPECT_EQ(v.find_order("bs12")->status, OrderStatus::Canceled);
  EXPECT_EQ(v.find_order("bs1")->status, OrderStatus::Accepted);
}

// With a latency, a cancel reaches the venue as late as an order does, and in
// the order they were sent.
TEST(BookSim, CancelsTravelBehindTheirOrders) {
  BookSim v = deterministic(0.0, 0.0, 1);
  v.set_book("a", {}, {{0.50, 1}}, 1.0);
  v.submit_order(req("a", OrderSide::Buy, 0.40, 1));  // bs1
  v.submit_order(req("b", OrderSide::Buy, 0.40, 1));  // bs2
  v.tick("a");
  v.tick("b");                                        // both tradable
  v.submit_order(req("a", OrderSide::Buy, 0.40, 1));  // bs3 pending
  EXPECT_EQ(v.cancel_all().canceled, 3u);
  EXPECT_EQ(v.cancel_all().canceled, 0u);  // already on their way
  EXPECT_EQ(v.find_order("bs1")->status, OrderStatus::Accepted);
  v.tick("a");  // bs3 arrives and rests, then the cancels of bs1 and bs3 arrive
  EXPECT_EQ(v.find_order("bs1")->status_reason, "cancel_all");
  EXPECT_EQ(v.find_order("bs3")->status_reason, "cancel_all");
  EXPECT_EQ(v.find_order("bs2")->status, OrderStatus::Accepted);
  v.tick("b");
  EXPECT_EQ(v.find_order("bs2")->status_reason, "cancel_all");
  EXPECT_TRUE(v.pending_orders().empty());

  v.submit_order(req("a", OrderSide::Buy, 0.40, 1));  // bs4 pending
  EXPECT_EQ(v.cancel_for_market("a").canceled, 1u);
  EXPECT_EQ(v.cancel_for_market("a").canceled, 0u);
  v.tick("a");
  EXPECT_EQ(v.find_order("bs4")->status_reason, "cancel_market");

  // Until its cancel arrives, a resting order still fills.
  v.submit_order(req("a", OrderSide::Buy, 0.49, 1));  // bs5
  v.tick("a");                                        // arrives, rests
  v.cancel_order("bs5");
  v.set_book("a", {}, {{0.45, 1}}, 2.0);              // crosses it when given
  EXPECT_EQ(v.tick("a"), 1u);
  EXPECT_EQ(v.find_order("bs5")->status, OrderStatus::Filled);
  EXPECT_EQ(v.poll_fills().back().price, 0.49);
}

TEST(BookSim, Amend) {
  BookSim v = deterministic();
  v.set_book("m", {}, {{0.50, 4}}, 1.0);
  const auto id = v.submit_order(req("m", OrderSide::Buy, 0.50, 10));
  v.tick("m");  // fills 4
  v.poll_fills();

  struct Bad {
    std::optional<double> price, size;
    const char* text;
  } bad[] = {
      {kNaN, 0.0, "order error: book_sim amend: invalid price NaN"},
      {-0.01, std::nullopt, "order error: book_sim amend: invalid price -0.01"},
      {std::nullopt, 0.0, "order error: book_sim amend: invalid size 0"},
      {std::nullopt, kInf, "order error: book_sim amend: invalid size inf"},
      {std::nullopt, 3.5, "order error: book_sim amend: new size 3.5 < filled_size 4"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of([&] { v.amend_order(id, b.price, b.size, {}); }), b.text);
  EXPECT_EQ(error_of([&] { v.amend_order("bs99", 0.5, std::nullopt, {}); }),
            "order error: order not found for amendment: bs99");
  EXPECT_EQ(v.find_order(id)->amendment_count, 0u);
  EXPECT_EQ(v.find_order(id)->size, 10);

  EXPECT_EQ(v.amend_order(id, -0.0, std::nullopt, {}), id);
  EXPECT_EQ(v.amend_order(id, std::nullopt, std::nullopt, {}), id);
  EXPECT_EQ(v.amend_order(id, 0.45, 6.0, {}), id);
  auto o = *v.find_order(id);
  EXPECT_EQ(o.amendment_count, 3u);
  EXPECT_EQ(o.price, 0.45);
  EXPECT_EQ(o.size, 6);
  EXPECT_EQ(o.remaining_size, 2);
  EXPECT_EQ(o.status, OrderStatus::PartiallyFilled);
}

TEST(BookSim, AmendDownToFilledSizeCompletesTheOrder) {
  BookSim v = deterministic();
  v.set_book("m", {}, {{0.50, 4}}, 1.0);
  const auto id = v.submit_order(req("m", OrderSide::Buy, 0.50, 10));
  v.tick("m");
  v.poll_fills();
  EXPECT_EQ(v.amend_order(id, std::nullopt, 4.0, {}), id);
  auto o = *v.find_order(id);
  EXPECT_EQ(o.status, OrderStatus::Filled);
  EXPECT_EQ(o.remaining_size, 0);
  EXPECT_FALSE(o.status_reason);
  // Nothing more trades, and a finished order is no longer amendable.
  EXPECT_EQ(v.tick("m"), 0u);
  EXPECT_TRUE(v.poll_fills().empty());
  EXPECT_EQ(error_of([&] { v.amend_order(id, 0.4, std::nullopt, {}); }),
            "order error: order not found for amendment: " + id);
  EXPECT_EQ(v.cancel_all().canceled, 0u);
}

TEST(BookSim, RefusesNonFiniteSettings) {
  struct Case {
    double maker, taker, temp, perm;
    FillModel model;
    const char* text;
  } cases[] = {
      {kNaN, 0, 0, 0, FillModel::deterministic(), "validation error: maker_fee_rate must be finite, got NaN"},
      {0, kInf, 0, 0, FillModel::deterministic(), "validation error: taker_fee_rate must be finite, got inf"},
      {0, 0, -kInf, 0, FillModel::deterministic(),
       "validation error: impact_temporary_bps must be finite, got -inf"},
      {0, 0, 0, kNaN, FillModel::deterministic(),
       "validation error: impact_permanent_fraction must be finite, got NaN"},
      {0, 0, 0, 0, FillModel::probabilistic(kInf, 0.5), "validation error: fill_lambda must be finite, got inf"},
      {0, 0, 0, 0, FillModel::probabilistic(1.0, kNaN),
       "validation error: fill_queue_position must be finite, got NaN"},
      {0, 0, 0, 0, FillModel::glft(kNaN, 1.5), "validation error: fill_intensity must be finite, got NaN"},
      {0, 0, 0, 0, FillModel::glft(1.0, -kInf), "validation error: fill_kappa must be finite, got -inf"},
      {kNaN, kNaN, 0, 0, FillModel::deterministic(), "validation error: maker_fee_rate must be finite, got NaN"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      BookSim v(c.maker, c.taker, c.model, c.temp, c.perm, 0);
    } catch (const SdkError& e) {
      EXPECT_EQ(e.kind(), SdkError::Kind::ValidationError);
      got = e.what();
    }
    EXPECT_EQ(got, c.text);
  }

  // Negative fee rates are rebates: accepted, and the fee comes out negative.
  BookSim v(-0.001, -0.002, FillModel::deterministic(), 0.0, 0.0, 0);
  v.set_book("m", {}, {{0.50, 4}}, 1.0);
  v.submit_order(req("m", OrderSide::Buy, 0.50, 2));
  v.tick("m");
  EXPECT_DOUBLE_EQ(v.poll_fills()[0].fee, -0.002 * 2 * 0.50);
}

TEST(BookSim, UnusableLevelsAreSkipped) {
  BookSim v = deterministic();
  v.deposit("m", Side::Yes, 2);
  // The bad levels come first: kept, they would be the best levels.
  v.set_book("m", {{kNaN, 5}, {0.45, -1}, {kInf, 5}, {0.40, 5}},
             {{-0.5, 5}, {0.50, kNaN}, {0.52, kInf}, {0.55, 5}}, 1.0);
  const auto buy = v.submit_order(req("m", OrderSide::Buy, 0.0, 3, OrderType::Market));
  const auto sell = v.submit_order(req("m", OrderSide::Sell, 0.0, 2, OrderType::Market));
  EXPECT_EQ(v.tick("m"), 2u);
  auto f = v.poll_fills();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].order_id, buy);
  EXPECT_EQ(f[0].size, 3);
  EXPECT_EQ(f[0].price, 0.55);
  EXPECT_EQ(f[1].order_id, sell);
  EXPECT_EQ(f[1].size, 2);
  EXPECT_EQ(f[1].price, 0.40);
  for (const auto& x : f) EXPECT_TRUE(std::isfinite(x.fee));

  // A book of nothing but bad levels trades nothing.
  v.set_book("n", {{kNaN, kNaN}}, {{0.5, -kInf}}, 1.0);
  v.submit_order(req("n", OrderSide::Buy, 0.0, 1, OrderType::Market));
  EXPECT_EQ(v.tick("n"), 0u);
}

TEST(BookSim, PruneFinished) {
  BookSim v = deterministic();
  v.set_book("m", {}, {{0.50, 1}}, 1.0);
  v.submit_order(req("m", OrderSide::Buy, 0.50, 1));  // bs1 fills
  v.submit_order(req("m", OrderSide::Buy, 0.40, 1));  // bs2 rests
  v.submit_order(req("n", OrderSide::Buy, 0.40, 1));  // bs3 rests, cancelled below
  v.submit_order(req("n", OrderSide::Buy, 0.40, 1));  // bs4 rests
  EXPECT_EQ(v.tick("m"), 1u);
  v.poll_fills();
  v.cancel_order("bs3");
  EXPECT_EQ(v.prune_finished(), 2u);
  auto left = v.orders();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "bs2");
  EXPECT_EQ(left[1].id, "bs4");
  EXPECT_FALSE(v.find_order("bs1"));
  EXPECT_EQ(error_of([&] { v.cancel_order("bs1"); }), "order error: order not found: bs1");

  // The kept orders still trade, cancel and amend after the list shrank.
  EXPECT_EQ(v.amend_order("bs2", 0.50, std::nullopt, {}), "bs2");
  v.set_book("m", {}, {{0.50, 2}}, 2.0);  // bs1 used the level up; now it shows more
  ASSERT_EQ(v.tick("m"), 1u);
  EXPECT_EQ(v.poll_fills()[0].order_id, "bs2");
  EXPECT_EQ(v.cancel_for_market("n").canceled, 1u);
  EXPECT_EQ(v.prune_finished(), 2u);
  EXPECT_TRUE(v.orders().empty());
}

TEST(FillModel, FromName) {
  EXPECT_TRUE(FillModel::from_name(std::nullopt, 1, 0.5, 1, 1.5).is_deterministic());
  EXPECT_TRUE(FillModel::from_name("deterministic", 1, 0.5, 1, 1.5).is_deterministic());
  const auto p = FillModel::from_name("probabilistic", 2.0, 0.25, 3.0, 4.0);
  ASSERT_TRUE(std::holds_alternative<FillModel::Probabilistic>(p.model));
  EXPECT_EQ(std::get<FillModel::Probabilistic>(p.model).lambda, 2.0);
  EXPECT_EQ(std::get<FillModel::Probabilistic>(p.model).queue_position, 0.25);
  for (const auto& [name, func] : {std::pair{"power", FillModel::QueueFunc::Power}, {"log", FillModel::QueueFunc::Log},
                                   {"risk_averse", FillModel::QueueFunc::RiskAverse},
                                   {"optimistic", FillModel::QueueFunc::Optimistic}}) {
    SCOPED_TRACE(name);
    const auto q = FillModel::from_name("queue", 1.0, 0.5, 1, 1.5, std::string_view(name));
    EXPECT_EQ(std::get<FillModel::Queue>(q.model).func, func);
  }
  const auto g = FillModel::from_name("glft", 2.0, 0.25, 3.0, 4.0);
  ASSERT_TRUE(std::holds_alternative<FillModel::Glft>(g.model));
  EXPECT_EQ(std::get<FillModel::Glft>(g.model).intensity, 3.0);
  EXPECT_EQ(std::get<FillModel::Glft>(g.model).kappa, 4.0);
}


TEST(FillModel, UnknownNamesAreRefused) {
  for (const char* name : {"GLFT", "Glft", "glft ", "", "book", "Queue"}) {
    SCOPED_TRACE(name);
    try {
      FillModel::from_name(std::string_view(name), 1, 0.5, 1, 1.5);
      ADD_FAILURE() << "accepted";
    } catch (const zv::ArgError& e) {
      EXPECT_EQ(e.kind(), zv::ArgError::Kind::Config);
      EXPECT_EQ(e.message(), "unknown fill_model: \"" + std::string(name) +
                                 "\" (valid: deterministic, probabilistic, glft, queue)");
    }
  }
  const auto q = FillModel::from_name("queue", 2.0, 0.25, 3.0, 4.0);  // the power is fill_lambda
  ASSERT_TRUE(q.is_queue());
  EXPECT_EQ(std::get<FillModel::Queue>(q.model).power, 2.0);
  for (double bad : {-1.0, kNaN, kInf})
    EXPECT_EQ(error_of([&] { BookSim(0, 0, FillModel::queue(bad), 0, 0, 0); }),
              "validation error: fill_lambda (the queue model's power) must be finite and not negative, got " +
                  zv::fmt_float(bad));
}

// Sells are covered by what the account holds (its own fills and deposits)
// less what its open and pending sells already offer.
TEST(BookSim, SellsNeedAHolding) {
  const std::string none = "order error: book_sim: sell of 1 exceeds the holding of m Yes (0 held, 0 offered by open sells)";
  for (std::uint32_t latency : {0u, 1u}) {
    SCOPED_TRACE(latency);
    BookSim v = deterministic(0.0, 0.0, latency);
    v.set_book("m", {{0.40, 10}}, {{0.50, 10}}, 1.0);
    EXPECT_EQ(error_of([&] { v.submit_order(req("m", OrderSide::Sell, 0.40, 1)); }), none);
    EXPECT_EQ(error_of([&] { v.submit_order(req("m", OrderSide::Sell, 0.0, 1, OrderType::Market)); }), none);
    EXPECT_TRUE(v.orders().empty() && v.pending_orders().empty());

    v.submit_order(req("m", OrderSide::Buy, 0.50, 3));
    ASSERT_EQ(v.tick("m"), 1u);
    EXPECT_EQ(v.held("m", Side::Yes), 3);
    EXPECT_EQ(v.held("m", Side::No), 0);  // the other outcome is another token

    const auto offer = v.submit_order(req("m", OrderSide::Sell, 0.60, 2));  // rests above the bid
    EXPECT_EQ(error_of([&] { v.submit_order(req("m", OrderSide::Sell, 0.60, 2)); }),
              "order error: book_sim: sell of 2 exceeds the holding of m Yes (3 held, 2 offered by open sells)");
    const auto taker = v.submit_order(req("m", OrderSide::Sell, 0.0, 1, OrderType::Market));
    EXPECT_NE(error_of([&] { v.submit_order(req("m", OrderSide::Sell, 0.60, 0.5)); }), "");
    v.tick("m");
    EXPECT_EQ(v.find_order(taker)->status, OrderStatus::Filled);
    EXPECT_EQ(v.held("m", Side::Yes), 2);

    if (latency == 0) {  // only tradable orders can be amended
      EXPECT_EQ(error_of([&] { v.amend_order(offer, std::nullopt, 2.5, {}); }),
                "order error: book_sim: sell of 2.5 exceeds the holding of m Yes (2 held, 0 offered by open sells)");
      EXPECT_EQ(v.amend_order(offer, std::nullopt, 1.5, {}), offer);  // shrinking frees the rest
      EXPECT_EQ(v.find_order(offer)->size, 1.5);
    }
    v.cancel_order(offer);
    if (latency > 0) v.tick("m");  // the offer is held until its cancel arrives
    EXPECT_EQ(error_of([&] { v.submit_order(req("m", OrderSide::Sell, 0.60, 2)); }), "");
  }

  // Tokens brought in from outside are a holding too.
  BookSim v = deterministic();
  EXPECT_EQ(error_of([&] { v.deposit("m", Side::No, 0.0); }),
            "validation error: deposit size must be finite and positive, got 0");
  EXPECT_EQ(error_of([&] { v.deposit("m", Side::No, kNaN); }),
            "validation error: deposit size must be finite and positive, got NaN");
  v.deposit("m", Side::No, 5);
  auto r = req("m", OrderSide::Sell, 0.40, 5);
  r.side = Side::No;
  EXPECT_EQ(error_of([&] { v.submit_order(r); }), "");
}

// A resting order is reached by the book at its own price, as a maker; only
// what crosses on arrival walks the book as a taker.
TEST(BookSim, RestingOrdersFillAtTheirPriceAsMakers) {
  for (FillModel model : {FillModel::deterministic(), FillModel::queue(1.0)}) {
    SCOPED_TRACE(model.is_queue() ? "queue" : "deterministic");
    BookSim v(0.01, 0.02, model, 0.0, 0.0, 0);
    v.set_book("m", {{0.48, 5}}, {{0.50, 5}}, 1.0);
    auto bid = req("m", OrderSide::Buy, 0.49, 10);
    bid.post_only = true;
    const auto rests = v.submit_order(bid);
    const auto crosses = v.submit_order(req("m", OrderSide::Buy, 0.55, 10));  // takes the 5 at 0.50
    ASSERT_EQ(v.tick("m"), 1u);
    auto f = v.poll_fills();
    EXPECT_EQ(f[0].order_id, crosses);
    EXPECT_EQ(f[0].size, 5);
    EXPECT_EQ(f[0].price, 0.50);
    EXPECT_FALSE(f[0].is_maker);
    EXPECT_DOUBLE_EQ(f[0].fee, 0.02 * 5 * 0.50);

    // The asks fall through both resting prices. Every model fills the bid
    // by the 7 shown up to its price, which leaves none for the other.
    v.set_book("m", {{0.40, 5}}, {{0.45, 4}, {0.47, 3}, {0.60, 9}}, 2.0);
    ASSERT_EQ(v.tick("m"), 1u);
    f = v.poll_fills();
    const double rest_size = 7.0;
    EXPECT_EQ(f[0].order_id, rests);
    EXPECT_EQ(f[0].size, rest_size);
    EXPECT_EQ(f[0].price, 0.49);
    EXPECT_TRUE(f[0].is_maker);
    EXPECT_DOUBLE_EQ(f[0].fee, 0.01 * rest_size * 0.49);
  }
}

TEST(BookSim, PostOnlyOrdersNeverTake) {
  auto post_only = [](OrderRequest r) {
    r.post_only = true;
    return r;
  };
  BookSim v = deterministic();
  v.deposit("m", Side::Yes, 10);
  v.set_book("m", {{0.40, 5}}, {{0.50, 5}}, 1.0);
  EXPECT_EQ(error_of([&] { v.submit_order(post_only(req("m", OrderSide::Buy, 0.50, 1))); }),
            "order error: book_sim: post-only buy at 0.5 would cross the best ask 0.5"
            " (the order is post-only, OrderRequest's default; to take liquidity, build it with post_only=False)");
  EXPECT_EQ(error_of([&] { v.submit_order(post_only(req("m", OrderSide::Sell, 0.35, 1))); }),
            "order error: book_sim: post-only sell at 0.35 would cross the best bid 0.4"
            " (the order is post-only, OrderRequest's default; to take liquidity, build it with post_only=False)");
  EXPECT_TRUE(v.orders().empty());

  // Amended into the book, it is refused and keeps what it had.
  const auto id = v.submit_order(post_only(req("m", OrderSide::Buy, 0.45, 1)));
  EXPECT_EQ(error_of([&] { v.amend_order(id, 0.55, std::nullopt, {}); }),
            "order error: book_sim amend: post-only buy at 0.55 would cross the best ask 0.5");
  EXPECT_EQ(v.find_order(id)->price, 0.45);
  EXPECT_EQ(v.find_order(id)->amendment_count, 0u);

  // Immediate orders take by nature: the flag does not apply to them.
  v.submit_order(post_only(req("m", OrderSide::Buy, 0.50, 1, OrderType::Limit, TimeInForce::FAK)));
  v.submit_order(post_only(req("m", OrderSide::Buy, 0.0, 1, OrderType::Market)));
  EXPECT_EQ(v.tick("m"), 2u);

  // Reaching the venue later (latency, or no book yet), a post-only order that
  // would cross by then is closed by the venue with its reason.
  BookSim w = deterministic(0.0, 0.0, 1);
  w.set_book("m", {{0.40, 5}}, {{0.50, 5}}, 1.0);
  const auto late = w.submit_order(post_only(req("m", OrderSide::Buy, 0.45, 1)));
  const auto unbooked = w.submit_order(post_only(req("n", OrderSide::Buy, 0.45, 1)));
  w.set_book("m", {{0.40, 5}}, {{0.44, 5}}, 2.0);
  EXPECT_EQ(w.tick("m"), 0u);
  EXPECT_EQ(w.find_order(late)->status, OrderStatus::Canceled);
  EXPECT_EQ(w.find_order(late)->status_reason, BookSim::kPostOnlyReason);
  EXPECT_EQ(w.tick("n"), 0u);  // no book for n: it waits
  w.set_book("n", {}, {{0.30, 5}}, 3.0);
  EXPECT_EQ(w.tick("n"), 0u);
  const auto closed = w.take_closed();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].order_id, late);
  EXPECT_EQ(closed[0].reason, "post_only_would_cross");
  EXPECT_EQ(closed[1].order_id, unbooked);
  EXPECT_TRUE(w.poll_fills().empty());
}

// The queue models' arithmetic, step by step, as the reference rules state
// it: a bid joins the back of a level of 10; 20 join behind it; 6 leave (a
// cancel: no prints); 3 trade at its price; the level goes to 20, of which
// 3 are the prints; then prints take the rest ahead and reach it.
TEST(BookSim, QueueModels) {
  using QF = FillModel::QueueFunc;
  const auto split = [](double front, double back, double chg, double p) {
    return front - (1.0 - p) * chg + std::min(back - p * chg, 0.0);
  };
  struct Case {
    const char* name;
    FillModel model;
    double after_cancel;  // ahead after 30 -> 24 with front 10, back 20
  } cases[] = {
      {"power 1", FillModel::queue(1.0), split(10, 20, 6, 20.0 / 30.0)},
      {"power 2", FillModel::queue(2.0), split(10, 20, 6, 400.0 / 500.0)},
      {"power 0", FillModel::queue(0.0), split(10, 20, 6, 0.5)},
      {"log", FillModel::queue(1.0, QF::Log),
       split(10, 20, 6, std::log1p(20.0) / (std::log1p(20.0) + std::log1p(10.0)))},
      {"risk averse", FillModel::queue(7.0, QF::RiskAverse), 10.0},
      {"optimistic: the whole decrease from the front", FillModel::queue(7.0, QF::Optimistic), 10.0 - 6.0},
      {"walking models keep the risk-averse queue", FillModel::deterministic(), 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookSim v(0.01, 0.02, c.model, 0.0, 0.0, 0);
    const auto book = [&](double bid_size, double t) { v.set_book("m", {{0.48, bid_size}}, {{0.50, 10}}, t); };
    book(10, 1.0);
    auto r = req("m", OrderSide::Buy, 0.48, 2);
    r.post_only = true;
    const auto id = v.submit_order(r);
    EXPECT_EQ(v.queue_ahead(id), 10.0);
    book(10, 2.0);
    EXPECT_EQ(v.queue_ahead(id), 10.0);  // a static book moves nothing
    book(30, 3.0);
    EXPECT_EQ(v.queue_ahead(id), 10.0);  // newcomers queue behind it
    book(24, 4.0);
    const double ahead = c.after_cancel;
    EXPECT_NEAR(*v.queue_ahead(id), ahead, 1e-12);
    v.set_trades("m", {{0.48, 3, OrderSide::Sell}, {0.48, 5, OrderSide::Buy}}, 5.0);  // a buyer's print: not its side
    EXPECT_NEAR(*v.queue_ahead(id), ahead - 3, 1e-12);
    book(21, 5.0);  // 24 - 21 is the 3 printed: no cancel
    EXPECT_NEAR(*v.queue_ahead(id), ahead - 3, 1e-12);
    EXPECT_EQ(v.tick("m"), 0u);
    // Prints reach it: what passes the front beyond it fills, in whole lots.
    v.set_trades("m", {{0.48, ahead - 3 + 1.5, OrderSide::Sell}}, 6.0);
    EXPECT_EQ(v.tick("m"), 1u);
    auto f = v.poll_fills();
    EXPECT_EQ(f[0].size, 1.0);
    EXPECT_EQ(f[0].price, 0.48);
    EXPECT_TRUE(f[0].is_maker);
    EXPECT_EQ(f[0].timestamp, 6.0);
    EXPECT_EQ(v.queue_ahead(id), 0.0);
    // Nothing ahead: a decrease of the level is those behind it leaving.
    book(0, 7.0);
    EXPECT_EQ(v.tick("m"), 0u);
    v.set_trades("m", {{0.47, 1, OrderSide::Sell}}, 8.0);  // through its price
    EXPECT_EQ(v.tick("m"), 1u);
    EXPECT_EQ(v.find_order(id)->status, OrderStatus::Filled);
    EXPECT_FALSE(v.queue_ahead(id));
  }

  // An order that improves the price starts at the front; an amended price, or
  // a larger size, goes to the back of the level it then joins.
  BookSim w(0.0, 0.0, FillModel::queue(2.0), 0.0, 0.0, 0);
  w.set_book("m", {{0.48, 9}, {0.47, 10}}, {{0.50, 10}}, 1.0);
  const auto first = w.submit_order(req("m", OrderSide::Buy, 0.49, 1));
  EXPECT_EQ(w.queue_ahead(first), 0.0);
  w.amend_order(first, 0.47, std::nullopt, {});
  EXPECT_EQ(w.queue_ahead(first), 10.0);
  const auto second = w.submit_order(req("m", OrderSide::Buy, 0.48, 1));
  w.set_book("m", {{0.48, 4}, {0.47, 10}}, {{0.50, 10}}, 2.0);
  EXPECT_EQ(w.queue_ahead(second), 4.0);
  w.amend_order(second, std::nullopt, 6.0, {});
  EXPECT_EQ(w.queue_ahead(second), 4.0);
  // The ask coming down to its price fills it by the size offered, used up
  // once; a larger offer fills what is left, whole lots only.
  w.amend_order(second, std::nullopt, 6.5, {});
  w.set_book("m", {{0.47, 10}}, {{0.48, 1}}, 3.0);
  ASSERT_EQ(w.tick("m"), 1u);
  EXPECT_EQ(w.poll_fills()[0].size, 1.0);
  w.set_book("m", {{0.47, 10}}, {{0.48, 1}}, 3.5);
  EXPECT_EQ(w.tick("m"), 0u);
  w.set_book("m", {{0.47, 10}}, {{0.48, 10}}, 4.0);
  ASSERT_EQ(w.tick("m"), 1u);
  EXPECT_EQ(w.poll_fills()[0].size, 5.0);
  EXPECT_EQ(w.find_order(second)->remaining_size, 0.5);  // below a lot: it never fills
}

// A print through a resting order's price passes its queue as one at its price
// does under the queue model: only what goes beyond those ahead fills it.
TEST(BookSim, ThroughPrintsPassTheQueue) {
  using QF = FillModel::QueueFunc;
  const auto S = OrderSide::Sell;
  const auto B = OrderSide::Buy;
  struct Case {
    const char* name;
    FillModel model;
    bool bid;                          // the order: a 5-lot bid at 0.48, or a 5-lot ask at 0.50
    std::vector<zv::Print> prints;     // with 4 ahead of it
    double filled;
    std::optional<double> ahead;       // after the prints (none: not resting)
  } cases[] = {
      {"a 6-lot sell through a 5-lot bid with 4 ahead fills 2", FillModel::queue(1.0), true, {{0.47, 6, S}}, 2, 0.0},
      {"the same sweep printed level by level", FillModel::queue(1.0), true, {{0.48, 4, S}, {0.47, 2, S}}, 2, 0.0},
      {"less than the volume ahead fills nothing", FillModel::queue(1.0), true, {{0.46, 3, S}}, 0, 1.0},
      {"more than the queue and the order fills it all", FillModel::queue(1.0), true, {{0.47, 20, S}}, 5, std::nullopt},
      {"a part of a lot beyond the queue waits", FillModel::queue(1.0), true, {{0.47, 4.5, S}}, 0, -0.5},
      {"a buyer's print is not its side", FillModel::queue(1.0), true, {{0.47, 10, B}}, 0, 4.0},
      {"risk-averse counts it the same", FillModel::queue(1.0, QF::RiskAverse), true, {{0.47, 6, S}}, 2, 0.0},
      {"optimistic counts it the same", FillModel::queue(1.0, QF::Optimistic), true, {{0.47, 6, S}}, 2, 0.0},
      {"an ask: a 6-lot buy through it", FillModel::queue(2.0), false, {{0.51, 6, B}}, 2, 0.0},
      {"level-walking models: a print through fills what is left", FillModel::deterministic(), true,
       {{0.47, 1, S}}, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookSim v(0.0, 0.0, c.model, 0.0, 0.0, 0);
    v.deposit("m", Side::Yes, 10);
    v.set_book("m", {{0.48, 4}, {0.47, 10}}, {{0.50, 4}, {0.51, 10}}, 1.0);
    auto r = req("m", c.bid ? B : S, c.bid ? 0.48 : 0.50, 5);
    r.post_only = true;
    const auto id = v.submit_order(r);
    ASSERT_EQ(v.queue_ahead(id), 4.0);
    v.set_trades("m", c.prints, 2.0);
    v.tick("m");
    double filled = 0.0;
    for (const auto& f : v.poll_fills()) {
      EXPECT_EQ(f.price, c.bid ? 0.48 : 0.50);  // at its own price, as a maker
      EXPECT_TRUE(f.is_maker);
      filled += f.size;
    }
    EXPECT_EQ(filled, c.filled);
    EXPECT_EQ(v.queue_ahead(id), c.ahead);
  }

  // The rest waits at the front: the next print at its price fills it.
  BookSim v(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  v.set_book("m", {{0.48, 4}, {0.47, 10}}, {{0.50, 4}}, 1.0);
  auto r = req("m", B, 0.48, 5);
  r.post_only = true;
  const auto id = v.submit_order(r);
  v.set_trades("m", {{0.47, 6, S}}, 2.0);
  v.set_book("m", {{0.47, 4}}, {{0.50, 4}}, 2.0);  // the level went with the sweep
  ASSERT_EQ(v.tick("m"), 1u);
  EXPECT_EQ(v.poll_fills()[0].size, 2.0);
  EXPECT_EQ(v.queue_ahead(id), 0.0);
  v.set_trades("m", {{0.48, 2, S}}, 3.0);
  ASSERT_EQ(v.tick("m"), 1u);
  EXPECT_EQ(v.poll_fills()[0].size, 2.0);
  // An opposite best price through it keeps its rule: what is left fills, at its own price.
  v.set_book("m", {{0.46, 4}}, {{0.45, 4}}, 4.0);
  ASSERT_EQ(v.tick("m"), 1u);
  const auto f = v.poll_fills();
  EXPECT_EQ(f[0].size, 1.0);
  EXPECT_EQ(f[0].price, 0.48);
  EXPECT_EQ(v.find_order(id)->status, OrderStatus::Filled);
}

// Orders and cancels leave at the run's time, the latest event of any market,
// and reach their own market when its clock gets there.
TEST(BookSim, LatencyCountsFromTheRunsTime) {
  BookSimSettings settings;
  settings.entry_latency = zv::OrderLatency::constant(0.005, "entry_latency");
  settings.cancel_latency = zv::OrderLatency::constant(0.005, "cancel_latency");
  BookSim v(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0, BookSim::kDefaultSeed, settings);
  v.set_book("b", {{0.48, 0}}, {{0.50, 10}}, 9.990);
  auto r = req("b", OrderSide::Buy, 0.48, 1);
  r.post_only = true;
  const auto resting = v.submit_order(r);  // at 9.995 on b
  v.set_book("b", {{0.48, 0}}, {{0.50, 10}}, 9.996);
  ASSERT_EQ(v.queue_ahead(resting), 0.0);
  // Market a's event at 10.000 prompts a cancel of the bid on b and a new bid
  // there: both leave at 10.000 and arrive at 10.005, not 9.996 + 0.005.
  v.set_book("a", {{0.30, 5}}, {{0.70, 5}}, 10.000);
  v.cancel_order(resting);
  const auto late = v.submit_order(r);
  v.set_trades("b", {{0.48, 1, OrderSide::Sell}}, 10.003);
  ASSERT_EQ(v.tick("b"), 1u);
  EXPECT_EQ(v.poll_fills()[0].order_id, resting);  // its cancel was still on its way
  EXPECT_EQ(v.pending_orders().size(), 1u);       // and the new bid too
  v.set_book("b", {{0.48, 0}}, {{0.50, 10}}, 10.006);
  EXPECT_TRUE(v.pending_orders().empty());
  EXPECT_EQ(v.queue_ahead(late), 0.0);

  // The run's clock set on its own (a timer) counts too, and a market's own
  // later time wins over it.
  v.set_run_time(20.0);
  const auto timed = v.submit_order(r);
  v.set_book("b", {{0.48, 0}}, {{0.50, 10}}, 20.004);
  EXPECT_EQ(v.pending_orders().size(), 1u);
  v.set_book("b", {{0.48, 0}}, {{0.50, 10}}, 20.006);
  EXPECT_TRUE(v.pending_orders().empty());
  EXPECT_EQ(v.queue_ahead(timed), 0.0);
  v.set_book("b", {{0.48, 0}}, {{0.50, 10}}, 30.0);
  v.cancel_order(late);  // at 30.000, b's own time: both still fill from a print before 30.005
  v.cancel_order(timed);
  v.set_trades("b", {{0.48, 1, OrderSide::Sell}}, 30.004);
  EXPECT_EQ(v.tick("b"), 2u);
}

TEST(BookSim, LevelsAreSortedBestFirst) {
  BookSim v = deterministic();
  v.deposit("m", Side::Yes, 3);
  v.set_book("m", {{0.30, 1}, {0.45, 1}, {kNaN, 9}, {0.40, 1}}, {{0.60, 1}, {0.50, 1}, {kInf, 9}, {0.55, 1}}, 1.0);
  v.submit_order(req("m", OrderSide::Buy, 0.0, 2, OrderType::Market));
  v.submit_order(req("m", OrderSide::Sell, 0.0, 2, OrderType::Market));
  ASSERT_EQ(v.tick("m"), 4u);  // each walks two levels, best first, a fill per level
  const auto f = v.poll_fills();
  EXPECT_DOUBLE_EQ(f[0].price, 0.50);
  EXPECT_DOUBLE_EQ(f[1].price, 0.55);
  EXPECT_DOUBLE_EQ(f[2].price, 0.45);
  EXPECT_DOUBLE_EQ(f[3].price, 0.40);
}

// A replayed event of prints alone trades against the book the venue holds and
// leaves it as it is: the next book's drop by what was printed is no cancel.
TEST(BookSim, ReplayedPrintsAloneKeepTheBookAndWhatTheyTraded) {
  BookSim v(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  v.set_book("m", {{0.48, 30}}, {{0.50, 10}}, 1.0);
  auto r = req("m", OrderSide::Buy, 0.48, 2);
  r.post_only = true;
  const auto id = v.submit_order(r);
  ASSERT_EQ(v.queue_ahead(id), 30.0);
  // event 0: a seller's print of 6 at its price alone; event 1: the book after it
  const std::vector<double> times{2.0, 3.0};
  const std::vector<double> bids{0.48, 24}, asks{0.50, 10};
  zv::BookEvents ev;
  ev.times = times;
  ev.bids = {bids.data(), 0, {0, 2}};
  ev.asks = {asks.data(), 0, {0, 2}};
  ev.prints = {{0.48, 6, OrderSide::Sell}};
  ev.print_ends = {1, 1};
  const std::vector<std::uint8_t> has_book{0, 1};
  ev.has_book = has_book;
  std::vector<zv::Fill> fills;
  std::vector<zv::VenueClose> closed;
  std::size_t at = 0;
  EXPECT_EQ(v.replay_mixed({"m"}, std::vector<std::int32_t>{0, 0}, ev, 0, 1, kInf, fills, closed, at), 1u);
  EXPECT_EQ(v.queue_ahead(id), 24.0);
  EXPECT_EQ(v.replay_mixed({"m"}, std::vector<std::int32_t>{0, 0}, ev, 1, 2, kInf, fills, closed, at), 2u);
  EXPECT_EQ(v.queue_ahead(id), 24.0);  // 30 - 24 is the 6 printed: nothing left ahead by cancels
  EXPECT_TRUE(fills.empty());
}

// A placement refused at any check leaves nothing behind: the next order
// takes the next id and the place after the last accepted one, with every
// field of its request, whether it trades at once or waits out a latency.
TEST(BookSim, RefusedPlacementsLeaveNoTrace) {
  for (const std::uint32_t latency : {0u, 1u}) {
    SCOPED_TRACE(latency);
    BookSim v = deterministic(0.0, 0.0, latency);
    v.set_book("m", {{0.40, 5}}, {{0.50, 5}}, 1.0);
    auto first = req("m", OrderSide::Buy, 0.45, 2);
    first.post_only = true;
    EXPECT_EQ(v.submit_order(first), "bs1");
    auto crossing = req("m", OrderSide::Buy, 0.55, 1);
    crossing.post_only = true;
    const std::string crossing_error = error_of([&] { v.submit_order(crossing); });
    // Only an order that trades at once is held against the book when placed.
    EXPECT_EQ(crossing_error.empty(), latency > 0) << crossing_error;
    EXPECT_NE(error_of([&] { v.submit_order(req("m", OrderSide::Buy, kNaN, 1)); }), "");
    EXPECT_NE(error_of([&] { v.submit_order(req("m", OrderSide::Sell, 0.45, 1)); }), "");  // nothing held
    auto next = req("m", OrderSide::Buy, 0.42, 3, OrderType::Limit, TimeInForce::GTD);
    next.token_id = "tok";
    next.neg_risk = true;
    const std::string id = v.submit_order(next);
    EXPECT_EQ(id, latency > 0 ? "bs3" : "bs2");
    if (latency > 0) v.tick("m");
    const auto orders = v.orders();
    ASSERT_EQ(orders.size(), latency > 0 ? 3u : 2u);
    const zv::Order& o = orders.back();
    EXPECT_EQ(o.id, id);
    EXPECT_EQ(o.market_id, "m");
    EXPECT_EQ(o.order_side, OrderSide::Buy);
    EXPECT_EQ(o.price, 0.42);
    EXPECT_EQ(o.size, 3);
    EXPECT_EQ(o.remaining_size, 3);
    EXPECT_EQ(o.time_in_force, TimeInForce::GTD);
    EXPECT_EQ(o.token_id, "tok");
    EXPECT_TRUE(o.neg_risk);
    EXPECT_EQ(o.exchange, "book_sim");
    EXPECT_EQ(o.status, OrderStatus::Accepted);
    EXPECT_EQ(v.find_order(id)->price, 0.42);
    EXPECT_EQ(v.queue_ahead(id), 0.0);  // a level of its own
    // It trades where it stands: a book through its price fills all of it.
    v.set_book("m", {{0.40, 5}}, {{0.41, 10}}, 2.0);
    v.tick("m");
    const auto fills = v.poll_fills();
    ASSERT_FALSE(fills.empty());
    EXPECT_EQ(fills.back().order_id, id);
    EXPECT_EQ(fills.back().size, 3);
    EXPECT_EQ(v.find_order(id)->status, OrderStatus::Filled);
  }
}

// A market's tick hands over that market's fills only, in the order they
// were made, whether the others' wait beside them or none were made.
TEST(BookSim, TicksHandOverTheirOwnMarketsFills) {
  BookSim v = deterministic();
  for (const char* m : {"a", "b"}) {
    v.set_book(m, {{0.40, 50}}, {{0.60, 50}}, 1.0);
    for (int k = 0; k < 2; ++k) v.submit_order(req(m, OrderSide::Buy, 0.45, 1));
  }
  // New books through the resting bids fill them all, each fill kept for its market's tick.
  v.set_book("a", {{0.40, 50}}, {{0.44, 50}}, 2.0);
  v.set_book("b", {{0.40, 50}}, {{0.44, 50}}, 2.0);
  EXPECT_EQ(v.tick("b"), 2u);
  auto b = v.poll_fills();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].order_id, "bs3");
  EXPECT_EQ(b[1].order_id, "bs4");
  EXPECT_EQ(v.tick("b"), 0u);
  EXPECT_EQ(v.tick("a"), 2u);
  auto a = v.poll_fills();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].order_id, "bs1");
  EXPECT_EQ(a[1].order_id, "bs2");
  EXPECT_EQ(a[0].market_id, "a");
  EXPECT_EQ(fill_seq(a[0].fill_id), "1");
  EXPECT_EQ(fill_seq(b[1].fill_id), "4");
  // One market alone: its fills go over whole, and the next ones after them.
  v.submit_order(req("a", OrderSide::Buy, 0.45, 1));
  v.tick("a");
  auto again = v.poll_fills();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].order_id, "bs5");
  EXPECT_EQ(fill_seq(again[0].fill_id), "5");
}

// A long run's finished orders are dropped in bulk once thousands of them
// have piled up: the open ones keep their place in their queues, their
// markets' lists and the index, and a finished order gone is refused as one
// never placed.
TEST(BookSim, FinishedOrdersAreDroppedWithoutMovingTheOpenOnes) {
  BookSim v(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  v.set_book("m", {{0.48, 10}}, {{0.52, 10}}, 1.0);
  v.set_book("n", {{0.30, 5}}, {{0.70, 5}}, 1.0);
  auto resting = req("m", OrderSide::Buy, 0.48, 2);
  resting.post_only = true;
  const auto a = v.submit_order(resting);
  auto other = req("n", OrderSide::Buy, 0.30, 1);
  other.post_only = true;
  const auto b = v.submit_order(other);
  std::vector<std::string> churned;
  for (int i = 0; i < 5000; ++i) {
    auto r = req(i % 2 ? "m" : "n", OrderSide::Buy, 0.20, 1);
    r.post_only = true;
    churned.push_back(v.submit_order(r));
    v.cancel_order(churned.back());
  }
  EXPECT_FALSE(v.find_order(churned.front()));
  EXPECT_EQ(error_of([&] { v.cancel_order(churned.front()); }), "order error: order not found: " + churned.front());
  ASSERT_TRUE(v.find_order(churned.back()));  // the latest stay a while
  EXPECT_EQ(v.find_order(churned.back())->status, OrderStatus::Canceled);
  EXPECT_LT(v.orders().size(), 5000u);
  EXPECT_EQ(v.queue_ahead(a), 10.0);
  EXPECT_EQ(v.queue_ahead(b), 5.0);
  // Each open order still meets its own market's prints and cancels.
  v.set_trades("m", {{0.47, 12, OrderSide::Sell}}, 2.0);
  ASSERT_EQ(v.tick("m"), 1u);
  const auto fills = v.poll_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].order_id, a);
  EXPECT_EQ(fills[0].size, 2.0);
  EXPECT_EQ(v.find_order(a)->status, OrderStatus::Filled);
  const auto report = v.cancel_for_market("n");
  EXPECT_EQ(report.confirmed, std::vector<std::string>{b});
  EXPECT_EQ(v.find_order(b)->status, OrderStatus::Canceled);
  EXPECT_EQ(v.tick("n"), 0u);
}

// A change stream replayed an event at a time, orders placed between its
// events: an order placed before the first book arrives with it, one that
// crosses walks the next event's book as a taker, one placed resting joins
// behind its level at once, and prints alone trade with the queue. A print
// no book could hold is refused before anything of its event changes.
TEST(BookSim, OrdersPlacedBetweenReplayedChangesMeetTheNextEvent) {
  using zv::LevelChange;
  BookSim v(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  // 0: the whole book; 1: its bid 0.48 to 28; 2: a seller's print of 31 at
  // 0.48 alone; 3: its ask 0.51 to 25; 4: a print priced NaN alone.
  const std::vector<LevelChange> changes{{0.48, 30, 0, 0}, {0.47, 10, 0, 1}, {0.50, 10, 1, 0},
                                         {0.51, 20, 1, 1}, {0.48, 28, 0, 0},  {0.51, 25, 1, 1}};
  const std::vector<std::size_t> ends{4, 5, 5, 6, 6};
  const std::vector<std::uint8_t> resets{1, 0, 0, 0, 0}, has_book{1, 1, 0, 1, 0};
  const std::vector<double> times{1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<std::int32_t> markets(5, 0);
  zv::BookEvents ev;
  ev.times = times;
  ev.changes = changes;
  ev.change_ends = ends;
  ev.resets = resets;
  ev.has_book = has_book;
  ev.prints = {{0.48, 31, OrderSide::Sell}, {kNaN, 1, OrderSide::Sell}};
  ev.print_ends = {0, 0, 1, 1, 2};
  std::vector<zv::Fill> fills;
  const auto replay = [&](std::size_t i) {
    fills.clear();
    std::vector<zv::VenueClose> closed;
    std::size_t at = 0;
    return v.replay_mixed({"m"}, markets, ev, i, i + 1, kInf, fills, closed, at);
  };
  const auto early = v.submit_order(req("m", OrderSide::Buy, 0.48, 2));
  EXPECT_FALSE(v.queue_ahead(early).has_value());  // no book yet: it has not arrived
  ASSERT_EQ(replay(0), 1u);
  EXPECT_EQ(v.queue_ahead(early), 30.0);
  EXPECT_TRUE(fills.empty());

  const auto taker = v.submit_order(req("m", OrderSide::Buy, 0.51, 15));
  const auto rests = v.submit_order(req("m", OrderSide::Buy, 0.47, 1));
  EXPECT_EQ(v.queue_ahead(rests), 10.0);  // behind its level at once
  ASSERT_EQ(replay(1), 2u);
  ASSERT_EQ(fills.size(), 2u);  // the walk of the book it arrived at: 10 at 0.50, 5 at 0.51
  for (const auto& f : fills) {
    EXPECT_EQ(f.order_id, taker);
    EXPECT_FALSE(f.is_maker);
  }
  EXPECT_EQ(fills[0].price, 0.50);
  EXPECT_EQ(fills[0].size, 10.0);
  EXPECT_EQ(fills[1].price, 0.51);
  EXPECT_EQ(fills[1].size, 5.0);
  EXPECT_EQ(v.queue_ahead(early), 28.0);  // the level's 2 lots gone ahead of it: cancels
  EXPECT_EQ(v.queue_ahead(rests), 10.0);

  ASSERT_EQ(replay(2), 3u);  // 31 printed: 28 ahead, then its 2 lots
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].order_id, early);
  EXPECT_TRUE(fills[0].is_maker);
  EXPECT_EQ(fills[0].price, 0.48);
  EXPECT_EQ(fills[0].size, 2.0);
  EXPECT_EQ(v.find_order(early)->status, OrderStatus::Filled);

  ASSERT_EQ(replay(3), 4u);
  EXPECT_TRUE(fills.empty());
  EXPECT_EQ(v.queue_ahead(rests), 10.0);
  std::vector<Level> bids, asks;
  v.copy_book("m", bids, asks);
  EXPECT_EQ(asks, (std::vector<Level>{{0.50, 10}, {0.51, 25}}));  // the walk's use is not the book's

  EXPECT_NE(error_of([&] { replay(4); }).find("trade 0: price and size must be finite"), std::string::npos);
  EXPECT_EQ(v.queue_ahead(rests), 10.0);
}

}  // namespace
