#include "engine/risk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/siphash.hpp"

namespace {

using zv::OrderRequest;
using zv::OrderSide;
using zv::OrderType;
using zv::RiskConfig;
using zv::RiskError;
using zv::RiskManager;
using zv::SdkError;
using zv::Side;
using zv::TimeInForce;
using zv::TokenBucket;
using Kind = RiskError::Kind;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// A monotonic clock the test moves by hand. Copies share one reading.
class FakeClock {
 public:
  FakeClock() : ns_(std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'000'000'000'000})) {}
  zv::MonotonicClock fn() const {
    auto p = ns_;
    return [p] { return zv::MonotonicInstant(std::chrono::nanoseconds(p->load())); };
  }
  void advance(std::chrono::nanoseconds d) { ns_->fetch_add(d.count()); }
  void back(std::chrono::nanoseconds d) { ns_->fetch_sub(d.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns_;
};

OrderRequest limit(std::string market, OrderSide os, double size, double price, Side side = Side::Yes) {
  OrderRequest r;
  r.market_id = std::move(market);
  r.side = side;
  r.order_side = os;
  r.size = size;
  r.price = price;
  r.order_type = OrderType::Limit;
  return r;
}

OrderRequest market(std::string market_id, OrderSide os, double size, double price = 0.0) {
  OrderRequest r = limit(std::move(market_id), os, size, price);
  r.order_type = OrderType::Market;
  return r;
}

// prefix followed by n in decimal.
std::string numbered(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

// The refusal of one check, or nullopt when the order passes.
struct Outcome {
  std::optional<Kind> kind;
  std::string what;  // the SdkError's full text
};

Outcome run(RiskManager& rm, const OrderRequest& r, double position = 0.0, double notional = 0.0) {
  try {
    rm.check_order(r, position, notional);
    return {};
  } catch (const SdkError& e) {
    EXPECT_EQ(e.kind(), SdkError::Kind::RiskViolation);
    const RiskError* risk = e.risk();
    if (risk == nullptr) {
      ADD_FAILURE() << "not a risk violation: " << e.what();
      return {std::nullopt, e.what()};
    }
    return {risk->kind, e.what()};
  }
}

bool passes(RiskManager& rm, const OrderRequest& r, double position = 0.0, double notional = 0.0) {
  const Outcome o = run(rm, r, position, notional);
  EXPECT_FALSE(o.kind.has_value()) << o.what;
  return !o.kind.has_value();
}

std::optional<Kind> refusal(RiskManager& rm, const OrderRequest& r, double position = 0.0,
                            double notional = 0.0) {
  return run(rm, r, position, notional).kind;
}

// ---------------------------------------------------------------------------
// Fingerprint

struct FingerprintCase {
  std::string market;
  Side side;
  OrderSide order_side;
  double size;
  double price;
  std::uint64_t want;
};

// Expected values computed independently with CPython's SipHash-1-3 under
// PYTHONHASHSEED=0 (zero keys), e.g.
//   PYTHONHASHSEED=0 python3 -c "import struct; print(hash(b'0xabc\xff' + struct.pack('<QQdd', 1, 1, 12.5, 0.42)))"
//   -> -5343782776816701015 == 0xb5d711e086fd71a9
TEST(RiskFingerprint, PinnedValues) {
  const std::vector<FingerprintCase> cases = {
      {"0xabc", Side::No, OrderSide::Sell, 12.5, 0.42, 0xb5d711e086fd71a9ULL},
      {"", Side::Long, OrderSide::Buy, 1.0, 0.5, 0xd07d14aa84aef8d9ULL},
      {"will-it-rain-tomorrow-\xc3\xa9", Side::Yes, OrderSide::Buy, 10.0, 0.55, 0x518f8625c85d9bb7ULL},
      {"m", Side::Yes, OrderSide::Buy, 0.1 + 0.2, 0.5, 0x8361e3508531233cULL},
      {"m", Side::Yes, OrderSide::Buy, 0.3, 0.5, 0x3cb383cb8d8479c9ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.market);
    EXPECT_EQ(zv::order_fingerprint(c.market, c.side, c.order_side, c.size, c.price), c.want);
    EXPECT_EQ(zv::fingerprint(limit(c.market, c.order_side, c.size, c.price, c.side)), c.want);
  }
  EXPECT_EQ(static_cast<std::int64_t>(zv::order_fingerprint("0xabc", Side::No, OrderSide::Sell, 12.5, 0.42)),
            std::int64_t{-5343782776816701015});
}

TEST(RiskFingerprint, IsSipHash13OfTheListedBytes) {
  std::string bytes = "abc";
  bytes.push_back('\xff');
  auto put_u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put_u64(1);  // No
  put_u64(0);  // Buy
  put_u64(std::bit_cast<std::uint64_t>(2.5));
  put_u64(std::bit_cast<std::uint64_t>(0.25));
  EXPECT_EQ(zv::order_fingerprint("abc", Side::No, OrderSide::Buy, 2.5, 0.25),
            zv::siphash13(bytes.data(), bytes.size(), 0, 0));
}

TEST(RiskFingerprint, BitExactSizesAndPrices) {
  ASSERT_NE(0.1 + 0.2, 0.3);
  EXPECT_NE(zv::order_fingerprint("m", Side::Yes, OrderSide::Buy, 0.1 + 0.2, 0.5),
            zv::order_fingerprint("m", Side::Yes, OrderSide::Buy, 0.3, 0.5));
  EXPECT_NE(zv::order_fingerprint("m", Side::Yes, OrderSide::Buy, 1.0, 0.1 + 0.2),
            zv::order_fingerprint("m", Side::Yes, OrderSide::Buy, 1.0, 0.3));
  EXPECT_NE(zv::order_fingerprint("m", Side::Yes, OrderSide::Buy, 0.0, 0.5),
            zv::order_fingerprint("m", Side::Yes, OrderSide::Buy, -0.0, 0.5));
}

TEST(RiskFingerprint, EveryKeyFieldCountsAndNothingElse) {
  const OrderRequest base = limit("mkt", OrderSide::Buy, 10.0, 0.5);
  const std::uint64_t fp = zv::fingerprint(base);
  EXPECT_EQ(fp, zv::fingerprint(base));  // stable

  OrderRequest r = base;
  r.market_id = "mkt2";
  EXPECT_NE(zv::fingerprint(r), fp);
  r = base;
  r.side = Side::No;
  EXPECT_NE(zv::fingerprint(r), fp);
  r = base;
  r.side = Side::Long;
  EXPECT_NE(zv::fingerprint(r), fp);
  r = base;
  r.order_side = OrderSide::Sell;
  EXPECT_NE(zv::fingerprint(r), fp);
  r = base;
  r.size = 10.000000000000002;
  EXPECT_NE(zv::fingerprint(r), fp);
  r = base;
  r.price = 0.5000000000000001;
  EXPECT_NE(zv::fingerprint(r), fp);

  r = base;
  r.order_type = OrderType::Market;
  r.time_in_force = TimeInForce::FOK;
  r.post_only = false;
  r.token_id = "tok";
  r.neg_risk = true;
  EXPECT_EQ(zv::fingerprint(r), fp);

  // The 0xFF separator keeps the market id apart from the side bytes.
  EXPECT_NE(zv::order_fingerprint("a", Side::Yes, OrderSide::Buy, 1.0, 0.5),
            zv::order_fingerprint("a\xff", Side::Yes, OrderSide::Buy, 1.0, 0.5));
}

// ---------------------------------------------------------------------------
// The checks in order, with their boundaries

enum class KillSwitch { Off, WithReason, WithoutReason, EmptyReason };

struct CheckCase {
  std::string name;
  OrderRequest request;
  double position = 0.0;
  double notional = 0.0;
  KillSwitch kill = KillSwitch::Off;
  double pnl = 0.0;       // the day's P&L
  double baseline = 0.0;  // the capital
  std::function<void(RiskConfig&)> configure;
  std::optional<Kind> want;  // nullopt: passes
  std::string want_text;     // full SdkError text when refused
};

CheckCase C(std::string name, OrderRequest request, double position = 0.0, double notional = 0.0,
            KillSwitch kill = KillSwitch::Off, double pnl = 0.0, double baseline = 0.0,
            std::function<void(RiskConfig&)> configure = {}, std::optional<Kind> want = std::nullopt,
            std::string want_text = {}) {
  CheckCase c;
  c.name = std::move(name);
  c.request = std::move(request);
  c.position = position;
  c.notional = notional;
  c.kill = kill;
  c.pnl = pnl;
  c.baseline = baseline;
  c.configure = std::move(configure);
  c.want = want;
  c.want_text = std::move(want_text);
  return c;
}

TEST(RiskCheck, StepsInOrderWithBoundaries) {
  const auto L = [](double size, double price, OrderSide os = OrderSide::Buy) {
    return limit("m1", os, size, price);
  };
  const auto M = [](double size, double price = 0.0, OrderSide os = OrderSide::Buy) {
    return market("m1", os, size, price);
  };
  const std::string rv = "risk violation: ";

  const std::vector<CheckCase> cases = {
      C("plain limit buy passes", L(10, 0.5)),
      C("plain market buy passes", M(10)),

      // 1. Kill switch first, whatever else is wrong.
      C("kill switch with reason", L(10, 0.5), 0, 0, KillSwitch::WithReason, 0, 0, {}, Kind::KillSwitchActive,
       rv + "kill switch active: manual halt"),
      C("kill switch without reason says unknown", L(10, 0.5), 0, 0, KillSwitch::WithoutReason, 0, 0, {},
       Kind::KillSwitchActive, rv + "kill switch active: unknown"),
      C("kill switch with empty reason", L(10, 0.5), 0, 0, KillSwitch::EmptyReason, 0, 0, {},
       Kind::KillSwitchActive, rv + "kill switch active: "),
      C("kill switch beats size 0 market order", M(0), 0, 0, KillSwitch::WithReason, 0, 0, {},
       Kind::KillSwitchActive, rv + "kill switch active: manual halt"),
      C("kill switch beats bad price, size, position, notional, drawdown", L(kNaN, kNaN), 1e9, 1e9,
       KillSwitch::WithReason, -100, 100, {}, Kind::KillSwitchActive, rv + "kill switch active: manual halt"),

      // 2. Price range, limit orders only; bounds allowed.
      C("limit at price_min", L(10, 0.01)),
      C("limit at price_max", L(10, 0.99)),
      C("limit just below price_min", L(10, 0.0099999), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidPrice,
       rv + "invalid price: 0.0099999 (must be 0.01-0.99)"),
      C("limit above price_max", L(10, 1.5), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidPrice,
       rv + "invalid price: 1.5 (must be 0.01-0.99)"),
      C("limit price NaN", L(10, kNaN), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidPrice,
       rv + "invalid price: NaN (must be 0.01-0.99)"),
      C("limit price inf", L(10, kInf), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidPrice,
       rv + "invalid price: inf (must be 0.01-0.99)"),
      C("limit price -inf", L(10, -kInf), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidPrice,
       rv + "invalid price: -inf (must be 0.01-0.99)"),
      C("limit price 0 with tiny price_min", L(10, 0.0), 0, 0, KillSwitch::Off, 0, 0,
       [](RiskConfig& c) { c.price_min = 1e-7; }, Kind::InvalidPrice,
       rv + "invalid price: 0 (must be 0.0000001-0.99)"),
      C("price beats size", L(0, 2.0), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidPrice,
       rv + "invalid price: 2 (must be 0.01-0.99)"),
      C("market order price 0 skips the price step", M(10, 0.0)),
      C("market order price NaN skips the price step", M(10, kNaN)),
      C("market order price 5 skips the price step", M(10, 5.0)),

      // 3. Size.
      C("size equal to max_order_size", L(50, 0.5)),
      C("size just above max_order_size", L(50.000001, 0.5), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidSize,
       rv + "invalid size: 50.000001 (must be > 0 and <= 50)"),
      C("size 0", L(0, 0.5), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidSize,
       rv + "invalid size: 0 (must be > 0 and <= 50)"),
      C("size negative", L(-1, 0.5), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidSize,
       rv + "invalid size: -1 (must be > 0 and <= 50)"),
      C("size NaN", L(kNaN, 0.5), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidSize,
       rv + "invalid size: NaN (must be > 0 and <= 50)"),
      C("size inf", M(kInf), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidSize,
       rv + "invalid size: inf (must be > 0 and <= 50)"),
      C("market order size 0", M(0), 0, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidSize,
       rv + "invalid size: 0 (must be > 0 and <= 50)"),
      C("size beats position", L(60, 0.5), 500, 0, KillSwitch::Off, 0, 0, {}, Kind::InvalidSize,
       rv + "invalid size: 60 (must be > 0 and <= 50)"),

      // 4. Projected position.
      C("buy reaching the limit exactly", L(10, 0.5), 90),
      C("buy past the limit", L(10, 0.5), 91, 0, KillSwitch::Off, 0, 0, {}, Kind::PositionLimitExceeded,
       rv + "position limit exceeded: market m1 projected 101.0 (max 100.0)"),
      C("sell beyond position projects 0", L(10, 0.5, OrderSide::Sell), 4),
      C("sell with no position projects 0", L(10, 0.5, OrderSide::Sell), 0),
      C("sell from 150 still above the limit", L(10, 0.5, OrderSide::Sell), 150, 0, KillSwitch::Off, 0, 0, {},
       Kind::PositionLimitExceeded, rv + "position limit exceeded: market m1 projected 140.0 (max 100.0)"),
      C("sell from 150 down to the limit", L(50, 0.5, OrderSide::Sell), 150),
      C("market buy past the limit", M(10), 95, 0, KillSwitch::Off, 0, 0, {}, Kind::PositionLimitExceeded,
       rv + "position limit exceeded: market m1 projected 105.0 (max 100.0)"),
      C("position beats notional", L(10, 0.5), 95, 5000, KillSwitch::Off, 0, 0, {}, Kind::PositionLimitExceeded,
       rv + "position limit exceeded: market m1 projected 105.0 (max 100.0)"),

      // 5. Projected notional; market orders valued at price_max.
      C("limit buy reaching max notional exactly", L(10, 0.5), 0, 995),
      C("limit buy past max notional", L(10, 0.5), 0, 995.01, KillSwitch::Off, 0, 0, {},
       Kind::PortfolioNotionalExceeded, rv + "portfolio notional exceeded: projected 1000.01 (max 1000.00)"),
      C("market buy valued at price_max", M(50, 0.0), 0, 960, KillSwitch::Off, 0, 0, {},
       Kind::PortfolioNotionalExceeded, rv + "portfolio notional exceeded: projected 1009.50 (max 1000.00)"),
      C("market buy valued at price_max, fits", M(50, 0.0), 0, 950),
      C("market buy valued at price_max, not at its own price", M(50, 0.01), 0, 960, KillSwitch::Off, 0, 0, {},
       Kind::PortfolioNotionalExceeded, rv + "portfolio notional exceeded: projected 1009.50 (max 1000.00)"),
      C("market buy valued at a price_max above 1", M(10, 0.0), 0, 960, KillSwitch::Off, 0, 0,
       [](RiskConfig& c) { c.price_max = 5.0; }, Kind::PortfolioNotionalExceeded,
       rv + "portfolio notional exceeded: projected 1010.00 (max 1000.00)"),
      C("sell larger than the notional projects 0", L(10, 0.9, OrderSide::Sell), 10, 1),
      C("sell still above max notional", L(10, 0.5, OrderSide::Sell), 10, 2000, KillSwitch::Off, 0, 0, {},
       Kind::PortfolioNotionalExceeded, rv + "portfolio notional exceeded: projected 1995.00 (max 1000.00)"),
      C("notional beats drawdown", L(10, 0.5), 0, 2000, KillSwitch::Off, -100, 100, {},
       Kind::PortfolioNotionalExceeded, rv + "portfolio notional exceeded: projected 2005.00 (max 1000.00)"),

      // 6. Daily drawdown: the day's loss as a share of the capital.
      C("no loss, no capital", L(10, 0.5), 0, 0, KillSwitch::Off, 0, 0),
      C("no capital: a loss is not measured", L(10, 0.5), 0, 0, KillSwitch::Off, -1, 0),
      C("capital epsilon counts as none", L(10, 0.5), 0, 0, KillSwitch::Off, -1000, kEps),
      C("capital 1000, loss 60: 6%", L(10, 0.5), 0, 0, KillSwitch::Off, -60, 1000, {},
       Kind::DailyDrawdownExceeded, rv + "daily drawdown exceeded: 6.0% (max 5.0%) of the capital 1000.00 (RiskConfig max_daily_drawdown_pct, set_daily_baseline)"),
      C("capital 1000, loss 50: exactly 5% passes", L(10, 0.5), 0, 0, KillSwitch::Off, -50, 1000),
      C("capital 1000, loss 40: 4%", L(10, 0.5), 0, 0, KillSwitch::Off, -40, 1000),
      C("capital 1000, loss 1: 0.1%", L(10, 0.5), 0, 0, KillSwitch::Off, -1, 1000),
      C("capital 1000, a gain", L(10, 0.5), 0, 0, KillSwitch::Off, 1200, 1000),
      C("capital 100, loss 5.5 refuses market orders too", M(1), 0, 0, KillSwitch::Off, -5.5, 100, {},
       Kind::DailyDrawdownExceeded, rv + "daily drawdown exceeded: 5.5% (max 5.0%) of the capital 100.00 (RiskConfig max_daily_drawdown_pct, set_daily_baseline)"),
      C("loss above the capital", L(10, 0.5), 0, 0, KillSwitch::Off, -250, 100, {},
       Kind::DailyDrawdownExceeded, rv + "daily drawdown exceeded: 250.0% (max 5.0%) of the capital 100.00 (RiskConfig max_daily_drawdown_pct, set_daily_baseline)"),
      C("custom drawdown limit", L(10, 0.5), 0, 0, KillSwitch::Off, -60, 1000,
       [](RiskConfig& c) { c.max_daily_drawdown_pct = 6.5; }),
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RiskConfig cfg;
    if (c.configure) c.configure(cfg);
    FakeClock clock;
    RiskManager rm(cfg, clock.fn());
    switch (c.kill) {
      case KillSwitch::Off: break;
      case KillSwitch::WithReason: rm.activate_kill_switch("manual halt"); break;
      case KillSwitch::WithoutReason: rm.activate_kill_switch(std::nullopt); break;
      case KillSwitch::EmptyReason: rm.activate_kill_switch(std::string()); break;
    }
    rm.set_daily_baseline(c.baseline);
    rm.update_daily_pnl(c.pnl);
    const Outcome got = run(rm, c.request, c.position, c.notional);
    EXPECT_EQ(got.kind, c.want) << got.what;
    if (c.want) {
      EXPECT_EQ(got.what, c.want_text);
    }
  }
}

TEST(RiskCheck, RefusalsBeforeStepSevenChangeNothing) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.rate_limit_burst = 1;
  RiskManager rm(cfg, clock.fn());
  const OrderRequest order = limit("m1", OrderSide::Buy, 10, 0.5);
  EXPECT_EQ(refusal(rm, order, 95), Kind::PositionLimitExceeded);
  EXPECT_EQ(refusal(rm, order, 0, 999), Kind::PortfolioNotionalExceeded);
  rm.set_daily_baseline(10);
  rm.update_daily_pnl(-1);
  EXPECT_EQ(refusal(rm, order), Kind::DailyDrawdownExceeded);
  rm.update_daily_pnl(0);
  EXPECT_EQ(rm.recent_orders_size(), 0u);
  EXPECT_DOUBLE_EQ(rm.rate_limiter().tokens(), 1.0);
  EXPECT_TRUE(passes(rm, order));  // neither recorded nor charged before
  EXPECT_EQ(rm.recent_orders_size(), 1u);
}

TEST(RiskCheck, ConfigIsACopy) {
  RiskConfig cfg;
  cfg.max_order_size = 7.0;
  cfg.max_position_per_event = 25.0;
  RiskManager rm(cfg);
  cfg.max_order_size = 1000.0;
  EXPECT_EQ(rm.config().max_order_size, 7.0);
  EXPECT_EQ(rm.config().max_position_per_event, std::optional<double>(25.0));
  EXPECT_EQ(refusal(rm, limit("m", OrderSide::Buy, 8, 0.5)), Kind::InvalidSize);
}

TEST(RiskCheck, DefaultClockWorks) {
  RiskManager rm;
  EXPECT_TRUE(passes(rm, limit("m", OrderSide::Buy, 1, 0.5)));
  EXPECT_EQ(refusal(rm, limit("m", OrderSide::Buy, 1, 0.5)), Kind::DuplicateOrder);
}

// ---------------------------------------------------------------------------
// Naked-short warning path (step 4)

TEST(RiskCheck, SellBeyondPositionTest) {
  struct Case {
    double size, position;
    bool warns;
  };
  const std::vector<Case> cases = {
      {10, 4, true},          {4, 4, false},       {3, 4, false},         {kEps, 0, false},
      {2 * kEps, 0, true},    {1, 0, true},        {0.5, -1, true},       {1, 1 - kEps / 2, false},
      {1 + 2 * kEps, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " vs " + std::to_string(c.position));
    EXPECT_EQ(zv::sell_exceeds_position(c.size, c.position), c.warns);
  }
}

TEST(RiskCheck, NakedShortSellPassesAndProjectsZero) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.max_position_per_market = 1.0;
  RiskManager rm(cfg, clock.fn());
  // Position 4 is already above the limit of 1; a Sell of 10 projects max(4 - 10, 0) = 0.
  EXPECT_TRUE(passes(rm, limit("m1", OrderSide::Sell, 10, 0.5), 4, 0));
  // A Sell of 2 from 4 projects 2 > 1 and is refused.
  EXPECT_EQ(run(rm, limit("m1", OrderSide::Sell, 2, 0.5), 4, 0).what,
            "risk violation: position limit exceeded: market m1 projected 2.0 (max 1.0)");
}

// ---------------------------------------------------------------------------
// Kill switch

TEST(RiskKillSwitch, StateAndReason) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  EXPECT_FALSE(rm.kill_switch_active());
  EXPECT_EQ(rm.kill_switch_reason(), std::nullopt);

  rm.activate_kill_switch("first");
  EXPECT_TRUE(rm.kill_switch_active());
  EXPECT_EQ(rm.kill_switch_reason(), std::optional<std::string>("first"));
  EXPECT_EQ(run(rm, limit("m", OrderSide::Buy, 1, 0.5)).what, "risk violation: kill switch active: first");

  rm.activate_kill_switch("second");  // replaces the reason
  EXPECT_EQ(rm.kill_switch_reason(), std::optional<std::string>("second"));
  EXPECT_EQ(run(rm, limit("m", OrderSide::Buy, 1, 0.5)).what, "risk violation: kill switch active: second");

  rm.deactivate_kill_switch();
  EXPECT_FALSE(rm.kill_switch_active());
  EXPECT_EQ(rm.kill_switch_reason(), std::nullopt);
  EXPECT_TRUE(passes(rm, limit("m", OrderSide::Buy, 1, 0.5)));

  rm.deactivate_kill_switch();  // off again: no change
  EXPECT_FALSE(rm.kill_switch_active());

  rm.activate_kill_switch(std::nullopt);
  EXPECT_EQ(run(rm, market("m", OrderSide::Buy, 0)).what, "risk violation: kill switch active: unknown");
}

TEST(RiskKillSwitch, RefusalTakesNoTokenAndRecordsNothing) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.rate_limit_burst = 1;
  RiskManager rm(cfg, clock.fn());
  rm.activate_kill_switch("halt");
  const OrderRequest order = limit("m", OrderSide::Buy, 1, 0.5);
  EXPECT_EQ(refusal(rm, order), Kind::KillSwitchActive);
  rm.deactivate_kill_switch();
  EXPECT_TRUE(passes(rm, order));
}

// ---------------------------------------------------------------------------
// Daily P&L and baseline

TEST(RiskDaily, SettersStoreFiniteValuesOnly) {
  RiskManager rm;
  EXPECT_EQ(rm.daily_pnl(), 0.0);
  EXPECT_EQ(rm.daily_baseline(), 0.0);
  rm.update_daily_pnl(-12.5);
  rm.set_daily_baseline(1000.0);
  EXPECT_EQ(rm.daily_pnl(), -12.5);
  EXPECT_EQ(rm.daily_baseline(), 1000.0);
  for (double bad : {kNaN, kInf, -kInf}) {
    rm.update_daily_pnl(bad);
    rm.set_daily_baseline(bad);
    EXPECT_EQ(rm.daily_pnl(), -12.5);
    EXPECT_EQ(rm.daily_baseline(), 1000.0);
  }
}

TEST(RiskDaily, DrawdownFollowsTheLatestValues) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  rm.set_daily_baseline(1000.0);
  rm.update_daily_pnl(-60.0);
  EXPECT_EQ(run(rm, market("m", OrderSide::Buy, 1)).what,
            "risk violation: daily drawdown exceeded: 6.0% (max 5.0%) of the capital 1000.00 (RiskConfig "
            "max_daily_drawdown_pct, set_daily_baseline)");
  rm.update_daily_pnl(kNaN);  // ignored: still -60
  EXPECT_EQ(refusal(rm, market("m", OrderSide::Buy, 1)), Kind::DailyDrawdownExceeded);
  rm.update_daily_pnl(-40.0);
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));
  // A larger capital makes the same loss a smaller share.
  rm.update_daily_pnl(-500.0);
  EXPECT_EQ(refusal(rm, market("m", OrderSide::Buy, 1)), Kind::DailyDrawdownExceeded);
  rm.set_daily_baseline(20000.0);
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));
  // Setting the capital never touches the day's P&L.
  EXPECT_EQ(rm.daily_pnl(), -500.0);
}

TEST(RiskDaily, PushedFigureRulesUntilANewDay) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  rm.set_daily_baseline(100.0);
  double engine_pnl = -2.0;
  const auto own = [&] { return engine_pnl; };
  rm.feed_daily_pnl(own);
  EXPECT_EQ(rm.daily_pnl(), -2.0);
  EXPECT_FALSE(rm.daily_pnl_pushed());

  rm.update_daily_pnl(-1.0);  // the strategy's own figure
  EXPECT_TRUE(rm.daily_pnl_pushed());
  engine_pnl = -9.0;
  rm.feed_daily_pnl(own);  // ignored while the pushed figure rules
  EXPECT_EQ(rm.daily_pnl(), -1.0);
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));

  engine_pnl = 0.0;
  rm.start_new_day(own);
  EXPECT_FALSE(rm.daily_pnl_pushed());
  EXPECT_EQ(rm.daily_pnl(), 0.0);
  engine_pnl = -9.0;
  rm.feed_daily_pnl(own);
  EXPECT_EQ(run(rm, market("m", OrderSide::Buy, 1)).what,
            "risk violation: daily drawdown exceeded: 9.0% (max 5.0%) of the capital 100.00 (RiskConfig "
            "max_daily_drawdown_pct, set_daily_baseline)");
  engine_pnl = kNaN;  // a figure that is not finite is not stored
  rm.feed_daily_pnl(own);
  EXPECT_EQ(rm.daily_pnl(), -9.0);
}

// Past the limit only a sell that reduces what is held passes; the engine's
// figure of what can be reduced is asked only for a sell the limit would refuse.
TEST(RiskDaily, ReducingOnlyPastTheLimit) {
  struct Case {
    const char* name;
    OrderRequest order;
    std::optional<double> reducible;  // nullopt: no figure given
    bool passes;
  };
  const std::vector<Case> cases = {
      {"sell within what can be reduced", limit("m", OrderSide::Sell, 30, 0.5), 30.0, true},
      {"market sell within it", market("m", OrderSide::Sell, 10), 30.0, true},
      {"sell one epsilon above", limit("m", OrderSide::Sell, 30 + 1e-9, 0.5), 30.0, false},
      {"sell with nothing to reduce", limit("m", OrderSide::Sell, 1, 0.5), 0.0, false},
      {"sell with no figure", limit("m", OrderSide::Sell, 1, 0.5), std::nullopt, false},
      {"sell with a NaN figure", limit("m", OrderSide::Sell, 1, 0.5), kNaN, false},
      {"buy", limit("m", OrderSide::Buy, 1, 0.5), 30.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RiskManager rm;
    rm.set_daily_baseline(1000.0);
    rm.update_daily_pnl(-60.0);
    int asked = 0;
    zv::ReducibleFn fn;
    if (c.reducible) fn = [&] { ++asked; return *c.reducible; };
    std::optional<Kind> got;
    try {
      rm.check_order(c.order, 40.0, 20.0, std::nullopt, fn);
    } catch (const SdkError& e) {
      got = e.risk() ? std::optional<Kind>(e.risk()->kind) : std::nullopt;
      EXPECT_STREQ(e.what(), "risk violation: daily drawdown exceeded: 6.0% (max 5.0%) of the capital 1000.00 "
                             "(RiskConfig max_daily_drawdown_pct, set_daily_baseline)");
    }
    EXPECT_EQ(!got.has_value(), c.passes);
    EXPECT_EQ(asked, c.reducible && c.order.order_side == OrderSide::Sell ? 1 : 0);
  }

  // Within the limit the figure is never asked for; the kill switch refuses
  // even a reducing sell.
  RiskManager rm;
  rm.set_daily_baseline(1000.0);
  rm.update_daily_pnl(-40.0);
  int asked = 0;
  const zv::ReducibleFn fn = [&] { ++asked; return 100.0; };
  EXPECT_NO_THROW(rm.check_order(limit("m", OrderSide::Sell, 10, 0.5), 40.0, 20.0, std::nullopt, fn));
  EXPECT_EQ(asked, 0);
  rm.update_daily_pnl(-60.0);
  rm.activate_kill_switch("halt");
  try {
    rm.check_order(limit("m", OrderSide::Sell, 10, 0.5), 40.0, 20.0, std::nullopt, fn);
    ADD_FAILURE() << "kill switch let a sell through";
  } catch (const SdkError& e) {
    EXPECT_EQ(e.risk()->kind, Kind::KillSwitchActive);
  }
}

// ---------------------------------------------------------------------------
// Token bucket

TEST(RiskRateLimit, BurstThenSustainedRefill) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());  // 300 burst, 50 per minute
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(passes(rm, market("m", OrderSide::Buy, 1))) << "order " << i;
  }
  EXPECT_EQ(run(rm, market("m", OrderSide::Buy, 1)).what,
            "risk violation: rate limit exceeded: at most 50 per minute after a burst of 300 orders (RiskConfig "
            "rate_limit_sustained, rate_limit_burst)");

  clock.advance(600ms);  // 0.5 token
  EXPECT_EQ(refusal(rm, market("m", OrderSide::Buy, 1)), Kind::RateLimitExceeded);
  clock.advance(599ms);  // 0.99916 token: refused calls keep what was refilled
  EXPECT_EQ(refusal(rm, market("m", OrderSide::Buy, 1)), Kind::RateLimitExceeded);
  clock.advance(2ms);  // 1.00083 tokens, 1.201 s after the burst
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));
  EXPECT_EQ(refusal(rm, market("m", OrderSide::Buy, 1)), Kind::RateLimitExceeded);
  clock.advance(1200ms);
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));
}

TEST(RiskRateLimit, LimitOrdersAreChargedToo) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.rate_limit_burst = 3;
  RiskManager rm(cfg, clock.fn());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(passes(rm, limit(numbered("m", i), OrderSide::Buy, 1, 0.5)));
  EXPECT_EQ(refusal(rm, limit("other", OrderSide::Buy, 1, 0.5)), Kind::RateLimitExceeded);
}

struct BucketStep {
  std::chrono::milliseconds advance;  // negative: the clock reads earlier
  bool want;
  double tokens_after;
};

TEST(RiskRateLimit, TokenBucketArithmetic) {
  // 60 per minute: one token per second; capacity 2.
  FakeClock clock;
  TokenBucket bucket(60, 2, clock.fn());
  EXPECT_EQ(bucket.sustained(), 60u);
  EXPECT_EQ(bucket.burst(), 2u);
  EXPECT_EQ(bucket.tokens(), 2.0);
  const std::vector<BucketStep> steps = {
      {0ms, true, 1.0},       {0ms, true, 0.0},        {0ms, false, 0.0},    {250ms, false, 0.25},
      {500ms, false, 0.75},   {250ms, true, 0.0},      {10'000ms, true, 1.0},  // capped at 2 before the take
      {-5'000ms, true, 0.0},  // clock reads earlier: nothing refilled
      {500ms, false, 0.5},    // last refill moved to the earlier reading
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    if (s.advance.count() >= 0) {
      clock.advance(s.advance);
    } else {
      clock.back(-s.advance);
    }
    EXPECT_EQ(bucket.try_acquire(), s.want);
    EXPECT_DOUBLE_EQ(bucket.tokens(), s.tokens_after);
  }
}

TEST(RiskRateLimit, BucketStartsFullAtConstruction) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.rate_limit_burst = 2;
  cfg.rate_limit_sustained = 1;  // one per minute
  RiskManager rm(cfg, clock.fn());
  clock.advance(std::chrono::hours(24));  // nothing to add: already full
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));
  EXPECT_EQ(refusal(rm, market("m", OrderSide::Buy, 1)), Kind::RateLimitExceeded);
  clock.advance(59s);
  EXPECT_EQ(refusal(rm, market("m", OrderSide::Buy, 1)), Kind::RateLimitExceeded);
  clock.advance(1s);
  EXPECT_TRUE(passes(rm, market("m", OrderSide::Buy, 1)));
}

// ---------------------------------------------------------------------------
// Duplicate window

TEST(RiskDuplicate, WindowBoundaries) {
  struct Case {
    std::string name;
    std::uint64_t window_ms;
    std::vector<std::chrono::milliseconds> at;  // send times after the first, cumulative offsets from t0
    std::vector<bool> want;                     // passes?
  };
  const std::vector<Case> cases = {
      {"999 ms apart is a duplicate", 1000, {0ms, 999ms}, {true, false}},
      {"1000 ms apart passes", 1000, {0ms, 1000ms}, {true, true}},
      {"a refusal does not move the window", 1000, {0ms, 999ms, 1001ms}, {true, false, true}},
      {"a pass does move the window", 1000, {0ms, 1000ms, 1999ms, 2000ms}, {true, true, false, true}},
      {"same instant", 1000, {0ms, 0ms}, {true, false}},
      {"window 0 never refuses", 0, {0ms, 0ms, 0ms}, {true, true, true}},
      {"window 1500", 1500, {0ms, 1499ms, 1500ms}, {true, false, true}},
      {"window 1 ms", 1, {0ms, 0ms, 1ms}, {true, false, true}},
      {"window of u64 max never expires", std::numeric_limits<std::uint64_t>::max(),
       {0ms, std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100))}, {true, false}},
      {"window beyond the clock's range never expires", std::uint64_t{10'000'000'000'000'000},
       {0ms, std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100))}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RiskConfig cfg;
    cfg.dedup_window_ms = c.window_ms;
    RiskManager rm(cfg, clock.fn());
    const OrderRequest order = limit("m1", OrderSide::Buy, 10, 0.5);
    std::chrono::milliseconds now{0};
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      clock.advance(c.at[i] - now);
      now = c.at[i];
      const Outcome got = run(rm, order);
      if (c.want[i]) {
        EXPECT_FALSE(got.kind.has_value()) << "send " << i << ": " << got.what;
      } else {
        EXPECT_EQ(got.kind, Kind::DuplicateOrder) << "send " << i;
        // The text names the window and its setting (shown exactly below 2^53 ms).
        if (c.window_ms < (std::uint64_t{1} << 53)) {
          EXPECT_EQ(got.what,
                    "risk violation: duplicate order detected within dedup window: the same market, side, size and "
                    "price again within " + std::to_string(c.window_ms) + " ms (RiskConfig dedup_window_ms)");
        }
      }
    }
  }
}

TEST(RiskDuplicate, MarketOrdersAreNeverDuplicates) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(passes(rm, market("m1", OrderSide::Buy, 10, 0.5)));
  EXPECT_EQ(rm.recent_orders_size(), 0u);
  // Nor do they block a limit order with the same key.
  EXPECT_TRUE(passes(rm, limit("m1", OrderSide::Buy, 10, 0.5)));
}

TEST(RiskDuplicate, OnlyTheKeyFieldsMatter) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  OrderRequest a = limit("m1", OrderSide::Buy, 10, 0.5);
  EXPECT_TRUE(passes(rm, a));
  OrderRequest b = a;
  b.time_in_force = TimeInForce::GTD;
  b.post_only = false;
  b.token_id = "tok";
  b.neg_risk = true;
  EXPECT_EQ(refusal(rm, b), Kind::DuplicateOrder);
  OrderRequest c = a;
  c.side = Side::No;
  EXPECT_TRUE(passes(rm, c));
  OrderRequest d = a;
  d.price = 0.51;
  EXPECT_TRUE(passes(rm, d));
  OrderRequest e = limit("m2", OrderSide::Buy, 0.1 + 0.2, 0.5);
  OrderRequest f = limit("m2", OrderSide::Buy, 0.3, 0.5);
  EXPECT_TRUE(passes(rm, e));
  EXPECT_TRUE(passes(rm, f));
}

TEST(RiskDuplicate, ZeroWindowRefusesNothingAndKeepsNothing) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.dedup_window_ms = 0;
  RiskManager rm(cfg, clock.fn());
  const OrderRequest order = limit("m1", OrderSide::Buy, 10, 0.5);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(passes(rm, order));
  EXPECT_FALSE(rm.dedup_active());
  EXPECT_EQ(rm.recent_orders_size(), 0u);
}

TEST(RiskDuplicate, ForgetFingerprint) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  const OrderRequest order = limit("m1", OrderSide::Sell, 5, 0.4, Side::No);
  EXPECT_TRUE(passes(rm, order, 10));
  EXPECT_EQ(refusal(rm, order, 10), Kind::DuplicateOrder);
  // Cancellation computes the key from the stored order's fields.
  rm.forget_fingerprint(zv::order_fingerprint("m1", Side::No, OrderSide::Sell, 5, 0.4));
  EXPECT_EQ(rm.recent_orders_size(), 0u);
  EXPECT_TRUE(passes(rm, order, 10));  // at once, same instant
  EXPECT_EQ(refusal(rm, order, 10), Kind::DuplicateOrder);
  rm.forget_fingerprint(12345);  // unknown: no effect
  EXPECT_EQ(rm.recent_orders_size(), 1u);
  EXPECT_EQ(refusal(rm, order, 10), Kind::DuplicateOrder);
}

TEST(RiskDuplicate, RateLimitedOrderLeavesNoFingerprint) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.rate_limit_burst = 1;
  cfg.rate_limit_sustained = 1;
  RiskManager rm(cfg, clock.fn());
  const OrderRequest a = limit("a", OrderSide::Buy, 1, 0.5);
  const OrderRequest b = limit("b", OrderSide::Buy, 1, 0.5);
  EXPECT_TRUE(passes(rm, a));
  EXPECT_EQ(refusal(rm, b), Kind::RateLimitExceeded);
  // The refused order never went on: an identical retry is not a duplicate.
  EXPECT_EQ(rm.recent_orders_size(), 1u);
  EXPECT_EQ(refusal(rm, b), Kind::RateLimitExceeded);
  clock.advance(std::chrono::seconds(61));  // a token again (1 a minute); b is no duplicate
  EXPECT_TRUE(passes(rm, b));
}

TEST(RiskDuplicate, DuplicateRefusalTakesNoToken) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.rate_limit_burst = 2;
  cfg.rate_limit_sustained = 1;
  RiskManager rm(cfg, clock.fn());
  const OrderRequest a = limit("a", OrderSide::Buy, 1, 0.5);
  EXPECT_TRUE(passes(rm, a));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal(rm, a), Kind::DuplicateOrder);
  EXPECT_TRUE(passes(rm, limit("b", OrderSide::Buy, 1, 0.5)));
  EXPECT_EQ(refusal(rm, limit("c", OrderSide::Buy, 1, 0.5)), Kind::RateLimitExceeded);
}

TEST(RiskDuplicate, SweepRunsOnlyAbove128Entries) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  auto order = [](int i) { return limit(numbered("m", i), OrderSide::Buy, 1, 0.5); };
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(passes(rm, order(i)));
  EXPECT_EQ(rm.recent_orders_size(), 128u);
  clock.advance(1000ms);  // every entry has aged out
  ASSERT_TRUE(passes(rm, order(128)));  // 128 entries: no sweep
  EXPECT_EQ(rm.recent_orders_size(), 129u);
  ASSERT_TRUE(passes(rm, order(129)));  // 129 entries: the 128 expired ones go
  EXPECT_EQ(rm.recent_orders_size(), 2u);
  // The sweep kept the young entry: it is still a duplicate.
  EXPECT_EQ(refusal(rm, order(128)), Kind::DuplicateOrder);
}

TEST(RiskDuplicate, MapMayExceed128WithinOneWindow) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(passes(rm, limit(numbered("m", i), OrderSide::Buy, 1, 0.5)));
    clock.advance(1ms);
  }
  EXPECT_EQ(rm.recent_orders_size(), 200u);
  clock.advance(900ms);  // now t0 + 1100: entries 0..100 (age >= 1000) expire
  ASSERT_TRUE(passes(rm, limit("new", OrderSide::Buy, 1, 0.5)));
  EXPECT_EQ(rm.recent_orders_size(), 100u);
}

TEST(RiskDuplicate, ClockReadingEarlierCountsAsAgeZero) {
  FakeClock clock;
  RiskManager rm(RiskConfig{}, clock.fn());
  const OrderRequest order = limit("m1", OrderSide::Buy, 10, 0.5);
  clock.advance(5000ms);
  EXPECT_TRUE(passes(rm, order));
  clock.back(3000ms);
  EXPECT_EQ(refusal(rm, order), Kind::DuplicateOrder);
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(RiskConcurrency, IdenticalOrdersAtOnceExactlyOnePasses) {
  for (int round = 0; round < 20; ++round) {
    FakeClock clock;
    RiskManager rm(RiskConfig{}, clock.fn());
    const OrderRequest order = limit("m1", OrderSide::Buy, 10, 0.5);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, passed{0}, dup{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        try {
          rm.check_order(order, 0, 0);
          passed.fetch_add(1);
        } catch (const SdkError& e) {
          if (e.risk() && e.risk()->kind == Kind::DuplicateOrder) dup.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(dup.load(), kThreads - 1);
  }
}

TEST(RiskConcurrency, BurstIsSharedExactly) {
  FakeClock clock;
  RiskConfig cfg;
  cfg.rate_limit_burst = 100;
  RiskManager rm(cfg, clock.fn());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::atomic<int> passed{0}, limited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const OrderRequest r = limit(numbered(numbered("t", t) + "-", i), OrderSide::Buy, 1, 0.5);
        try {
          rm.check_order(r, 0, 0);
          passed.fetch_add(1);
        } catch (const SdkError& e) {
          if (e.risk() && e.risk()->kind == Kind::RateLimitExceeded) limited.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 100);
  EXPECT_EQ(limited.load(), kThreads * kPerThread - 100);
  // Only the orders that passed keep their duplicate-window entry.
  EXPECT_EQ(rm.recent_orders_size(), 100u);
}

TEST(RiskConcurrency, ChecksRaceWithWriters) {
  // A smoke test for the sanitizer builds: checks, kill-switch toggles, P&L
  // updates and forgets all at once; every outcome is one of the valid ones.
  RiskConfig cfg;
  cfg.rate_limit_burst = 1'000'000;
  RiskManager rm(cfg);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const OrderRequest r = limit(numbered("m", i % 7), OrderSide::Buy, 1 + t, 0.5);
        try {
          rm.check_order(r, 0, 0);
        } catch (const SdkError& e) {
          const RiskError* k = e.risk();
          if (k == nullptr) {
            bad.fetch_add(1);
          } else if (k->kind == Kind::KillSwitchActive) {
            if (k->text_arg != "halt" && k->text_arg != "unknown") bad.fetch_add(1);
          } else if (k->kind != Kind::DuplicateOrder && k->kind != Kind::DailyDrawdownExceeded) {
            bad.fetch_add(1);
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2) rm.activate_kill_switch("halt");
      else rm.deactivate_kill_switch();
      rm.set_daily_baseline(i % 3 ? 100.0 : 0.0);
      rm.update_daily_pnl(i % 5 ? 100.0 : -50.0);
      rm.forget_fingerprint(zv::order_fingerprint(numbered("m", i % 7), Side::Yes, OrderSide::Buy,
                                                  1 + i % 4, 0.5));
      (void)rm.kill_switch_reason();
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop.store(true);
  threads.back().join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
