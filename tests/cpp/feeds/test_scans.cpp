// Parity checks, arbitrage scans, smart routing and arbitrage executions over
// snapshots written straight into the engine's feed manager.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "engine/engine.hpp"

namespace {

using namespace zv;

// A venue whose submits and cancels each test scripts; it records both.
class Venue : public Exchange {
 public:
  explicit Venue(const char* name) : name_(name) {}
  std::function<std::string(const OrderRequest&)> on_submit;
  std::vector<OrderRequest> submitted;
  std::vector<std::string> canceled;
  std::string refuse_cancel_of;  // this id's cancel fails
  int n = 0;

  ExchangeKind kind() const override { return ExchangeKind::Kalshi; }
  const char* name() const override { return name_; }
  std::string submit_order(const OrderRequest& r) override {
    submitted.push_back(r);
    if (on_submit) return on_submit(r);
    return std::string(name_) + "-" + std::to_string(++n);
  }
  void cancel_order(const std::string& id) override {
    if (id == refuse_cancel_of) throw SdkError::exchange("already filled");
    canceled.push_back(id);
  }
  CancelReport cancel_all() override { return {}; }
  CancelReport cancel_for_market(const std::string&) override { return {}; }
  std::vector<Fill> poll_fills() override { return {}; }

 private:
  const char* name_;
};

struct Rig {
  Engine engine{[] {
    EngineOptions o;
    o.db_path = ":memory:";
    return o;
  }()};
  Venue* kalshi;
  Venue* coinbase;
  Rig() {
    auto a = std::make_unique<Venue>("kalshi");
    kalshi = a.get();
    engine.add_client(std::move(a));
    auto b = std::make_unique<Venue>("coinbase");
    coinbase = b.get();
    engine.add_client(std::move(b));
  }
  void quote(const std::string& key, double bid, double ask, double price = 0.0, double ts = 0.0) {
    FeedSnapshot s;
    s.bid = bid;
    s.ask = ask;
    s.price = price;
    s.timestamp = ts;
    engine.ensure_feed_manager().put_snapshot(key, s);
  }
};

TEST(FeedScans, NeutralBeforeAnyFeed) {
  Rig r;
  r.engine.register_event("ev", {"m1", "m2"});
  EXPECT_FALSE(r.engine.parity_check("m1", 0.02, std::nullopt));
  EXPECT_FALSE(r.engine.event_parity_check("ev", 0.02));
  EXPECT_TRUE(r.engine.scan_arbitrage("m1", {{"f", "kalshi", 0.0}}, 100.0).empty());
  EXPECT_FALSE(r.engine.scan_event_arb("ev", 0.002));
  EXPECT_FALSE(r.engine.scan_parity_arb("m1", "f", 0.002, 50.0));
  EXPECT_FALSE(r.engine.scan_latency_arb("m1", "a", "b", 1.0, 500.0, 0.02, 0.002));
  EXPECT_FALSE(r.engine.smart_route_best(OrderSide::Buy));
}

TEST(FeedScans, ParityCheckUsesOnlyTheMarketsOwnQuote) {
  Rig r;
  r.quote("kalshi_book", 0.40, 0.44);
  auto named = r.engine.parity_check("m1", 0.02, std::string("kalshi_book"));
  ASSERT_TRUE(named);
  EXPECT_NEAR(named->yes_price, 0.42, 1e-12);
  EXPECT_NEAR(named->deviation, 0.0, 1e-12);
  EXPECT_EQ(named->exchange, "kalshi");
  // Without a feed name another market's quote is not used.
  EXPECT_FALSE(r.engine.parity_check("m1", 0.02, std::nullopt));
  r.quote("m1", 0.50, 0.60);
  auto own = r.engine.parity_check("m1", 0.02, std::nullopt);
  ASSERT_TRUE(own);
  EXPECT_NEAR(own->yes_price, 0.55, 1e-12);
}

TEST(FeedScans, CrossVenueEventParityAndLatency) {
  Rig r;
  r.quote("x", 0.50, 0.52);
  r.quote("y", 0.56, 0.58);
  r.quote("one_sided", 0.0, 0.3);
  auto opps = r.engine.scan_arbitrage("m1", {{"x", "X", 0.0}, {"y", "Y", 0.0}, {"one_sided", "Z", 0.0}, {"gone", "W", 0.0}}, 100.0);
  ASSERT_EQ(opps.size(), 1u);
  EXPECT_EQ(opps[0].buy_exchange, "X");
  EXPECT_NEAR(opps[0].raw_edge, 0.04, 1e-12);

  r.engine.register_event("ev", {"o1", "o2", "o3"});
  r.quote("feed:o1", 0.29, 0.31);
  r.quote("feed:o2", 0.29, 0.31);
  auto partial = r.engine.event_parity_check("ev", 0.02);
  ASSERT_TRUE(partial);
  EXPECT_NEAR(partial->yes_price, 0.60, 1e-12);  // o3 has no quote
  EXPECT_FALSE(r.engine.scan_event_arb("ev", 0.002));
  r.quote("feed:o3", 0.29, 0.31);
  auto ev = r.engine.scan_event_arb("ev", 0.002);  // buying all three pays the asks
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->direction, "buy_all");
  EXPECT_NEAR(ev->price_sum, 0.93, 1e-12);
  EXPECT_NEAR(ev->net_edge, 0.064, 1e-12);

  r.quote("crossed", 0.52, 0.50);
  auto pa = r.engine.scan_parity_arb("m1", "crossed", 0.002, 50.0);
  ASSERT_TRUE(pa);
  EXPECT_NEAR(pa->net_edge, 0.016, 1e-12);

  // The latency scan measures the reference's move since the market's quote.
  const double t0 = now_unix();
  r.quote("ref", 0.0, 0.0, 0.65, t0 - 5.0);
  r.quote("ref_bid", 0.55, 0.0, 0.65, t0 - 5.0);  // a bid below the price is no move
  r.quote("late_ref", 0.0, 0.0, 0.90, t0 - 1.0);  // no price known at the market's quote
  r.quote("slow", 0.50, 0.55, 0.0, t0 - 2.0);
  r.quote("recent", 0.50, 0.55, 0.0, t0 - 0.4);
  EXPECT_FALSE(r.engine.scan_latency_arb("m1", "ref", "slow", 1.0, 500.0, 0.02, 0.002));
  EXPECT_FALSE(r.engine.scan_latency_arb("m1", "ref_bid", "slow", 1.0, 500.0, 0.02, 0.002));
  EXPECT_FALSE(r.engine.scan_latency_arb("m1", "late_ref", "slow", 1.0, 500.0, 0.02, 0.002));
  r.quote("ref", 0.0, 0.0, 0.725, t0 - 1.0);  // +0.075 after the slow quote
  EXPECT_FALSE(r.engine.scan_latency_arb("m1", "ref", "recent", 1.0, 500.0, 0.02, 0.002));
  auto lat = r.engine.scan_latency_arb("m1", "ref", "slow", 1.0, 500.0, 0.02, 0.002);
  ASSERT_TRUE(lat);
  EXPECT_EQ(lat->direction, "buy");
  EXPECT_NEAR(lat->ref_price_change, 0.075, 1e-12);
  EXPECT_NEAR(lat->expected_price, 0.60, 1e-12);
  EXPECT_NEAR(lat->edge, 0.60 - 0.55 - 0.002, 1e-9);
  r.quote("slow", 0.50, 0.55, 0.0, t0 - 0.9);  // the market quoted again after the move
  EXPECT_FALSE(r.engine.scan_latency_arb("m1", "ref", "slow", 1.0, 500.0, 0.02, 0.002));
  r.quote("untimed", 0.50, 0.55, 0.0, 0.0);  // a quote without a time: no moment to measure from
  EXPECT_FALSE(r.engine.scan_latency_arb("m1", "ref", "untimed", 1.0, 0.0, 0.02, 0.002));
}

TEST(FeedScans, SmartRoutingPicksTheBestVenueQuote) {
  Rig r;
  r.quote("kalshi_a", 0.50, 0.55);
  r.quote("kalshi_b", 0.51, 0.52);
  r.quote("coinbase_a", 0.49, 0.53);
  r.quote("unrelated", 0.90, 0.01);
  r.quote("coinbase_nan", 0.2, std::numeric_limits<double>::quiet_NaN());  // skipped at the write
  auto buy = r.engine.smart_route_best(OrderSide::Buy);
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->first, "kalshi");
  EXPECT_EQ(buy->second, 0.52);
  auto sell = r.engine.smart_route_best(OrderSide::Sell);
  EXPECT_EQ(sell->first, "kalshi");
  EXPECT_EQ(sell->second, 0.51);

  const std::string id =
      r.engine.submit_order_smart(OrderRequest::make("m1", Side::Yes, OrderSide::Buy, 1.0, 0.5), std::string("paper"));
  EXPECT_EQ(id, "kalshi-1");
  // The chosen venue refuses: the same request goes to the fallback.
  r.kalshi->on_submit = [](const OrderRequest&) -> std::string { throw SdkError::exchange("down"); };
  const std::string fb =
      r.engine.submit_order_smart(OrderRequest::make("m1", Side::Yes, OrderSide::Buy, 2.0, 0.5), std::string("coinbase"));
  EXPECT_EQ(fb, "coinbase-1");
}

TEST(ArbExecutions, LegsAndTheSameInstrumentRule) {
  Rig r;
  auto ids = r.engine.execute_arbitrage("m1", "kalshi", "coinbase", 0.50, 0.56, 10.0, Side::No, std::string("tok"), true);
  EXPECT_EQ(ids.first, "kalshi-1");
  EXPECT_EQ(ids.second, "coinbase-1");
  const OrderRequest& b = r.kalshi->submitted.at(0);
  EXPECT_EQ(b.time_in_force, TimeInForce::FOK);
  EXPECT_FALSE(b.post_only);
  EXPECT_EQ(b.side, Side::No);
  EXPECT_EQ(r.coinbase->submitted.at(0).order_side, OrderSide::Sell);

  // One token id cannot stand for both parity legs, nor for every event leg.
  EXPECT_THROW(r.engine.execute_parity_arb("m2", "kalshi", 0.4, 0.5, 5.0, std::string("tok"), false), ArgError);
  r.engine.register_event("ev", {"a", "b"});
  EXPECT_THROW(r.engine.execute_event_arb("ev", "buy_all", 5.0, std::string("kalshi"), true, std::string("t"), false),
               ArgError);
  r.engine.register_event("dup", {"a", "a"});
  EXPECT_THROW(r.engine.execute_event_arb("dup", "buy_all", 5.0, std::string("kalshi"), true, std::nullopt, false),
               ArgError);
  EXPECT_EQ(r.kalshi->submitted.size(), 1u);  // nothing more was sent

  auto pids = r.engine.execute_parity_arb("m2", "kalshi", 0.4, 0.5, 5.0, std::nullopt, false);
  EXPECT_EQ(r.kalshi->submitted.at(1).side, Side::Yes);
  EXPECT_EQ(r.kalshi->submitted.at(2).side, Side::No);
  EXPECT_EQ(pids.second, "kalshi-3");
}

TEST(ArbExecutions, EventLegSizesAndPrices) {
  Rig r;
  r.engine.register_event("ev", {"a", "b", "c"});
  r.quote("a", 0.0, 0.0, 0.2);
  r.quote("b", 0.0, 0.0, 0.3);
  r.quote("c", 0.0, 0.0, 0.5);
  auto ids = r.engine.execute_event_arb("ev", "buy_all", 100.0, std::string("kalshi"), true, std::nullopt, false);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NEAR(r.kalshi->submitted[0].size, 48.387096774, 1e-6);
  EXPECT_NEAR(r.kalshi->submitted[2].size, 19.354838709, 1e-6);
  EXPECT_EQ(r.kalshi->submitted[0].price, 0.2);

  Rig q;  // no snapshots: every leg at 0.5, size max(size / n, 1)
  q.engine.register_event("ev", {"a", "b", "c"});
  q.engine.execute_event_arb("ev", "sell_all", 2.0, std::string("kalshi"), true, std::nullopt, false);
  for (const auto& l : q.kalshi->submitted) {
    EXPECT_EQ(l.price, 0.5);
    EXPECT_EQ(l.size, 1.0);
    EXPECT_EQ(l.order_side, OrderSide::Sell);
  }
  try {
    q.engine.execute_event_arb("nope", "BUY", 1.0, std::nullopt, true, std::nullopt, false);
  } catch (const ArgError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown event: nope");
  }
  try {
    q.engine.execute_event_arb("ev", "buy", 1.0, std::nullopt, true, std::nullopt, false);
  } catch (const ArgError& e) {
    EXPECT_EQ(std::string(e.what()), "direction must be 'buy_all' or 'sell_all'");
  }
}

TEST(ArbExecutions, RollBackMarksOnlyConfirmedCancels) {
  // Sell venue unknown: the buy leg is canceled and marked.
  Rig r;
  auto [id1, id2] = r.engine.execute_arbitrage("m1", "kalshi", "coinbase", 0.5, 0.56, 1.0, std::nullopt, std::nullopt, false);
  (void)id2;
  try {
    r.engine.execute_arbitrage("m3", "kalshi", "nowhere", 0.5, 0.56, 1.0, std::nullopt, std::nullopt, false);
    FAIL();
  } catch (const ArgError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown exchange: nowhere");
  }
  auto rolled = r.engine.orders().get("kalshi-2");
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->status, OrderStatus::Canceled);
  EXPECT_EQ(rolled->status_reason, std::optional<std::string>("arb_sell_failed"));

  // The venue refuses the cancel: the order is not marked, the leg's error is raised.
  r.kalshi->refuse_cancel_of = "kalshi-3";
  r.coinbase->on_submit = [](const OrderRequest&) -> std::string { throw SdkError::exchange("no liquidity"); };
  try {
    r.engine.execute_arbitrage("m4", "kalshi", "coinbase", 0.5, 0.56, 1.0, std::nullopt, std::nullopt, false);
    FAIL();
  } catch (const SdkError& e) {
    EXPECT_EQ(e.message(), "exchange error: no liquidity");
  }
  EXPECT_EQ(r.engine.orders().get("kalshi-3")->status, OrderStatus::Submitted);

  // Event arbitrage: the third leg refused; legs one and two rolled back in
  // order, the second one's cancel refused.
  r.engine.register_event("ev", {"e1", "e2", "e3"});
  r.coinbase->on_submit = nullptr;
  int k = 0;
  r.coinbase->on_submit = [&](const OrderRequest&) -> std::string {
    if (++k == 3) throw SdkError::exchange("leg refused");
    return "cb-" + std::to_string(k);
  };
  r.coinbase->refuse_cancel_of = "cb-2";
  EXPECT_THROW(r.engine.execute_event_arb("ev", "buy_all", 3.0, std::string("coinbase"), false, std::nullopt, false),
               SdkError);
  EXPECT_EQ(r.coinbase->canceled, std::vector<std::string>{"cb-1"});
  EXPECT_EQ(r.engine.orders().get("cb-1")->status, OrderStatus::Canceled);
  EXPECT_EQ(r.engine.orders().get("cb-1")->status_reason, std::optional<std::string>("event_arb_rollback"));
  EXPECT_EQ(r.engine.orders().get("cb-2")->status, OrderStatus::Submitted);

  // Parity arbitrage: the NO leg refused; the YES leg is canceled and marked.
  Rig p;
  p.kalshi->on_submit = [](const OrderRequest& req) -> std::string {
    if (req.side == Side::No) throw SdkError::exchange("no NO liquidity");
    return "yes-leg";
  };
  EXPECT_THROW(p.engine.execute_parity_arb("m9", "kalshi", 0.4, 0.5, 2.0, std::nullopt, false), SdkError);
  EXPECT_EQ(p.kalshi->canceled, std::vector<std::string>{"yes-leg"});
  EXPECT_EQ(p.engine.orders().get("yes-leg")->status_reason, std::optional<std::string>("parity_arb_no_failed"));
}

}  // namespace
