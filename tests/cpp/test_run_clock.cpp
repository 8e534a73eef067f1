// The engine's run clock (risk checks and the day boundary on replayed time),
// settlement through the fill path and the venue, and which failures are an
// order's refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/risk.hpp"

namespace {

using namespace zv;
using namespace std::chrono_literals;

constexpr double kT0 = 1'709'337'600.0;  // 2024-03-02 00:00:00 UTC

OrderRequest bid(double price, double size = 1.0, std::string market = "m1") {
  return OrderRequest::make(std::move(market), Side::Yes, OrderSide::Buy, size, price);
}

Engine paper_engine(RiskConfig risk) {
  EngineOptions o;
  o.risk_config = std::move(risk);
  return Engine(o);
}

// The refusal text of one order, or "" when it went on.
std::string submit(Engine& e, const OrderRequest& r) {
  std::optional<SdkError> refused;
  e.submit_order_refusable(r, std::nullopt, refused);
  return refused ? refused->message() : std::string();
}

// Orders at offsets (seconds) from the start, each with its price: a repeated
// price within the window is a duplicate.
struct Step {
  double at;
  double price;
};

// What a risk manager on a monotonic clock moved by the same spacing refuses.
std::vector<std::string> on_wall_clock(const RiskConfig& cfg, const std::vector<Step>& steps) {
  auto ns = std::make_shared<std::atomic<std::int64_t>>(5'000'000'000'000);
  RiskManager rm(cfg, [ns] { return MonotonicInstant(std::chrono::nanoseconds(ns->load())); });
  const std::int64_t start = ns->load();
  std::vector<std::string> out;
  for (const Step& s : steps) {
    ns->store(start + static_cast<std::int64_t>(s.at * 1e9));
    std::optional<SdkError> r = rm.order_refusal(bid(s.price), 0.0, 0.0);
    out.push_back(r ? r->message() : std::string());
  }
  return out;
}

std::vector<std::string> on_run_clock(const RiskConfig& cfg, const std::vector<Step>& steps) {
  Engine e = paper_engine(cfg);
  std::vector<std::string> out;
  for (const Step& s : steps) {
    e.set_run_time(kT0 + s.at);
    out.push_back(submit(e, bid(s.price)));
  }
  return out;
}

TEST(RunClock, RefusesWhatTheWallClockWouldAtTheSameSpacing) {
  RiskConfig cfg;
  cfg.rate_limit_burst = 3;
  cfg.rate_limit_sustained = 60;  // one a second
  cfg.dedup_window_ms = 500;
  const std::vector<std::vector<Step>> cases = {
      // a burst, then refusals until a second has refilled one token
      {{0, 0.40}, {0, 0.41}, {0, 0.42}, {0, 0.43}, {0.5, 0.44}, {1.0, 0.45}, {1.2, 0.46}, {2.0, 0.47}},
      // the same order again: a duplicate inside the window, not at its end
      {{0, 0.40}, {0.1, 0.40}, {0.499, 0.40}, {0.5, 0.40}, {0.6, 0.40}, {1.2, 0.40}},
      // spread out: nothing refused
      {{0, 0.40}, {1, 0.41}, {2, 0.42}, {3, 0.43}, {4, 0.44}, {5, 0.45}},
  };
  for (const auto& steps : cases) {
    const std::vector<std::string> wall = on_wall_clock(cfg, steps);
    EXPECT_EQ(on_run_clock(cfg, steps), wall);
    bool refused_any = false;
    for (const auto& r : wall) refused_any |= !r.empty();
    if (&steps != &cases.back()) {
      EXPECT_TRUE(refused_any);
    }
  }
  // The texts name the settings.
  const std::vector<std::string> burst = on_wall_clock(cfg, cases[0]);
  EXPECT_EQ(burst[3],
            "risk violation: rate limit exceeded: at most 60 per minute after a burst of 3 orders (RiskConfig "
            "rate_limit_sustained, rate_limit_burst)");
  EXPECT_EQ(on_wall_clock(cfg, cases[1])[1],
            "risk violation: duplicate order detected within dedup window: the same market, side, size and price "
            "again within 500 ms (RiskConfig dedup_window_ms)");
}

TEST(RunClock, SetOnlyToFiniteTimes) {
  Engine e = paper_engine({});
  EXPECT_FALSE(e.run_time().has_value());
  EXPECT_THROW(e.set_run_time(std::nan("")), ArgError);
  EXPECT_THROW(e.set_run_time(1.0 / 0.0), ArgError);
  EXPECT_FALSE(e.run_time().has_value());
  e.set_run_time(kT0);
  EXPECT_EQ(e.run_time(), kT0);
  EXPECT_EQ(e.run_now(), kT0);
}

Fill fill(std::string id, OrderSide os, double price, double size, Side side = Side::Yes, std::string market = "m1",
          std::string venue = "paper") {
  return Fill::make(std::move(id), "x", std::move(market), side, os, price, size, 0.0, kT0, std::nullopt,
                    std::move(venue));
}

TEST(RunClock, DayRolloverAtUtcMidnightOfTheRunsClock) {
  RiskConfig cfg;
  cfg.dedup_window_ms = 0;
  Engine e = paper_engine(cfg);
  e.set_daily_baseline(100.0);
  e.set_run_time(kT0 - 120.0);  // 23:58 the day before
  e.set_day_rollover(true);
  e.process_fill(fill("b", OrderSide::Buy, 0.50, 20.0));
  e.process_fill(fill("s", OrderSide::Sell, 0.20, 20.0));  // -6: 6 % of 100
  ASSERT_NEAR(e.status().daily_pnl, -6.0, 1e-9);
  EXPECT_NE(submit(e, bid(0.10)), "");
  e.set_run_time(kT0 - 0.001);
  EXPECT_NEAR(e.status().daily_pnl, -6.0, 1e-9);
  e.set_run_time(kT0);  // midnight: a new day at the current total
  EXPECT_EQ(e.status().daily_pnl, 0.0);
  EXPECT_EQ(submit(e, bid(0.10)), "");
  // Stepping back into the old day and forth again starts no second day.
  e.process_fill(fill("b2", OrderSide::Buy, 0.50, 10.0));
  e.process_fill(fill("s2", OrderSide::Sell, 0.40, 10.0));
  e.set_run_time(kT0 - 10.0);
  e.set_run_time(kT0 + 10.0);
  EXPECT_NEAR(e.status().daily_pnl, -1.0, 1e-9);
  // Off: passing the next midnight starts nothing.
  e.set_day_rollover(false);
  e.set_run_time(kT0 + 86'400.0);
  EXPECT_NEAR(e.status().daily_pnl, -1.0, 1e-9);
}

// A live-style venue that records what it was asked to settle.
class SettlingVenue : public Exchange {
 public:
  std::vector<std::tuple<std::string, Side, double, double>> settled;
  std::vector<std::string> placed;
  ExchangeKind kind() const override { return ExchangeKind::Kalshi; }
  const char* name() const override { return "kalshi"; }
  std::string submit_order(const OrderRequest&) override {
    placed.push_back("k" + std::to_string(placed.size() + 1));
    return placed.back();
  }
  void cancel_order(const std::string&) override {}
  CancelReport cancel_all() override {
    CancelReport r;
    for (const auto& id : placed) r.confirm(id);
    return r;
  }
  CancelReport cancel_for_market(const std::string&) override { return cancel_all(); }
  std::vector<Fill> poll_fills() override { return {}; }
  void settle_position(const std::string& market_id, Side side, double size, double payout) override {
    settled.emplace_back(market_id, side, size, payout);
  }
};

TEST(Settlement, ClosesEachSideAtItsPayoutAndTellsTheVenue) {
  RiskConfig cfg;
  cfg.dedup_window_ms = 0;
  Engine e = paper_engine(cfg);
  auto v = std::make_unique<SettlingVenue>();
  SettlingVenue* venue = v.get();
  e.add_client(std::move(v));
  e.process_fill(fill("y", OrderSide::Buy, 0.40, 10.0, Side::Yes, "m1", "kalshi"));
  e.process_fill(fill("n", OrderSide::Buy, 0.30, 4.0, Side::No, "m1", "kalshi"));
  e.process_fill(fill("o", OrderSide::Buy, 0.50, 2.0, Side::Yes, "m2", "kalshi"));
  const std::string resting = e.submit_order(bid(0.10, 1.0, "m1"), "kalshi");
  e.set_order_events(true);

  const std::vector<Fill> fills = e.settle_market("m1", 0.75, kT0 + 5.0, std::nullopt);
  ASSERT_EQ(fills.size(), 2u);
  // The id ends in the engine's own token, so a later run's settlement of the
  // same market in the same journal is not taken for a duplicate.
  EXPECT_TRUE(fills[0].fill_id.starts_with("settlement:m1:yes:")) << fills[0].fill_id;
  EXPECT_TRUE(fills[1].fill_id.starts_with("settlement:m1:no:")) << fills[1].fill_id;
  EXPECT_EQ(fills[0].fill_id.substr(18), fills[1].fill_id.substr(17));
  EXPECT_EQ(fills[0].price, 0.75);
  EXPECT_EQ(fills[1].price, 0.25);
  EXPECT_EQ(fills[0].order_id, "settlement");
  EXPECT_EQ(fills[0].exchange, "kalshi");
  EXPECT_EQ(fills[0].order_side, OrderSide::Sell);
  EXPECT_EQ(fills[0].fee, 0.0);
  EXPECT_EQ(fills[0].timestamp, kT0 + 5.0);
  EXPECT_TRUE(e.positions_for_market("m1").empty());
  EXPECT_NEAR(e.positions_manager().total_realized_pnl(), (0.75 - 0.40) * 10 + (0.25 - 0.30) * 4, 1e-12);
  EXPECT_EQ(e.positions_for_market("m2").size(), 1u);
  EXPECT_EQ(venue->settled,
            (std::vector<std::tuple<std::string, Side, double, double>>{{"m1", Side::Yes, 10.0, 0.75},
                                                                        {"m1", Side::No, 4.0, 0.25}}));
  EXPECT_FALSE(e.orders().get(resting)->is_open());
  const std::vector<OrderEvent> events = e.take_order_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OrderEvent::Kind::Cancelled);
  EXPECT_EQ(events[0].order_id, resting);
  EXPECT_EQ(events[0].reason, "market resolved");

  // Settled once: a second call finds nothing.
  EXPECT_TRUE(e.settle_market("m1", 0.75, kT0 + 6.0, std::nullopt).empty());
  EXPECT_EQ(venue->settled.size(), 2u);
  EXPECT_THROW(e.settle_market("m2", 1.5, kT0, std::nullopt), ArgError);
  EXPECT_THROW(e.settle_market("m2", 1.0, kT0, std::string("nowhere")), ArgError);
}

TEST(OrderRefusal, WhichFailuresAreTheOrdersRefusal) {
  const std::vector<std::pair<SdkError, bool>> cases = {
      {SdkError(RiskError::duplicate_order()), true},
      {SdkError::order("paper: sell of 2 exceeds the holding"), true},
      {SdkError::validation("kalshi: price 0.505 is not on the price grid"), true},
      {SdkError::refused(400, "polymarket order rejected (400): not enough balance", true), true},
      {SdkError::refused(429, "too many requests"), true},
      {SdkError::refused(200, "polymarket order rejected: not enough balance"), true},
      {SdkError::refused(503, "service unavailable"), false},
      {SdkError::refused(401, "unauthorized"), false},
      {SdkError::refused(404, "no such market", true), false},
      {SdkError::exchange("polymarket request failed: timeout"), false},
      {SdkError::internal("bad"), false},
      {SdkError::auth("no key"), false},
  };
  for (const auto& [error, refusal] : cases) EXPECT_EQ(is_order_refusal(error), refusal) << error.message();
  // The order may be live at the venue, whatever the kind of the failure.
  EXPECT_FALSE(is_order_refusal(OrderOutcomeUnknown(SdkError::order("lost answer"))));
}

}  // namespace
