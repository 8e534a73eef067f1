/*
 * Drives a simulated exchange through its public calls and checks the orders, fills, closes and
 * errors that come back. A test submits orders, moves the market with a mid price, and then reads
 * the result through the order lookup and the fill buffer. Reading that buffer empties it, so
 * several tests drain it early to keep later checks apart. Order ids count up from p1 in each
 * exchange, which is why tests name orders by id. Sells need a holding first, so tests deposit or
 * buy before selling.
 */
#include "exchanges/sim/paper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using zv::Fill;
using zv::Order;
using zv::OrderRequest;
using zv::OrderSide;
using zv::OrderStatus;
using zv::OrderType;
using zv::PaperExchange;
using zv::SdkError;
using zv::Side;
using zv::TimeInForce;

// NaN never equals itself, so the cases below compare the formatted error text, where NaN shows as
// plain text, and not the number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The other builders go through here. The side is fixed to Yes and the market defaults to m, so a
// test for another outcome or a token changes the returned request before submitting it.
OrderRequest req(OrderSide os, double size, double price, TimeInForce tif = TimeInForce::GTC,
                 OrderType type = OrderType::Limit, const std::string& market = "m") {
  OrderRequest r;
  r.market_id = market;
  r.side = Side::Yes;
  r.order_side = os;
  r.size = size;
  r.price = price;
  r.order_type = type;
  r.time_in_force = tif;
  return r;
}

OrderRequest buy(double size, double price, TimeInForce tif = TimeInForce::GTC, const std::string& market = "m") {
  return req(OrderSide::Buy, size, price, tif, OrderType::Limit, market);
}

OrderRequest sell(double size, double price, TimeInForce tif = TimeInForce::GTC, const std::string& market = "m") {
  return req(OrderSide::Sell, size, price, tif, OrderType::Limit, market);
}

// The time in force stays GTC, so when the rest of a market order expires in a test, the order
// type causes it and not the time in force. The price is passed along but does not affect the
// fill.
OrderRequest market_order(OrderSide os, double size, double price = 0.0) {
  return req(os, size, price, TimeInForce::GTC, OrderType::Market);
}

// Runs f and returns the SdkError it throws (kind and detail), or fails.
SdkError sdk_error_of(const std::function<void()>& f) {
  // Only SdkError is caught. Another exception type escapes to the test framework and fails the
  // test there.
  try {
    f();
  } catch (const SdkError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without returning, which lets a function with a return value
  // use it. The placeholder error then gives the caller something to compare.
  ADD_FAILURE() << "no SdkError thrown";
  return SdkError::internal("none");
}

// An unknown id records a failure and yields a default Order, so the caller's checks run on
// without dereferencing an empty optional. The ASSERT macros cannot be used here because they
// return void.
Order order_of(const PaperExchange& px, const std::string& id) {
  auto o = px.order(id);
  EXPECT_TRUE(o) << id;
  return o ? *o : Order{};
}

// ---------------------------------------------------------------------------
// Construction and identity

TEST(PaperExchange, ConstructionChecks) {
  struct Case {
    double maker, taker;
    const char* error;  // nullptr: accepted
  };
  // Negative zero is accepted because it is not below zero, while the tiny -1e-7 is refused and
  // must print as a plain decimal, not with an exponent. Where both rates are bad, the maker rate
  // is the one reported.
  const std::vector<Case> cases = {
      {0.0, 0.0, nullptr},
      {-0.0, -0.0, nullptr},
      {0.002, 0.001, nullptr},
      {kNaN, 0.0, "maker_fee_rate must be non-negative and finite, got NaN"},
      {-0.01, kNaN, "maker_fee_rate must be non-negative and finite, got -0.01"},  // maker first
      {kInf, 0.0, "maker_fee_rate must be non-negative and finite, got inf"},
      {0.0, -kInf, "taker_fee_rate must be non-negative and finite, got -inf"},
      {0.0, -1e-7, "taker_fee_rate must be non-negative and finite, got -0.0000001"},
  };
  for (const auto& c : cases) {
    // std::to_string prints six decimals, so the -1e-7 case shows as -0.000000 in the trace. The
    // error text is what tells it apart.
    SCOPED_TRACE(std::to_string(c.maker) + " " + std::to_string(c.taker));
    if (c.error == nullptr) {
      EXPECT_NO_THROW(PaperExchange(c.maker, c.taker, 1.0));
      continue;
    }
    const SdkError e = sdk_error_of([&] { PaperExchange px(c.maker, c.taker, 1.0); });
    EXPECT_EQ(e.kind(), SdkError::Kind::ValidationError);
    EXPECT_EQ(e.detail(), c.error);
    EXPECT_EQ(e.message(), std::string("validation error: ") + c.error);
  }
}

TEST(PaperExchange, RatioIsClamped) {
  // Values outside 0 to 1 go to the nearer bound, infinities included: 7 becomes 1 and -0.5
  // becomes 0. NaN has no nearer bound and becomes 1, meaning whole fills. It needs a rule of its
  // own, since comparisons with NaN are false and a plain clamp would let it through.
  const std::vector<std::pair<double, double>> cases = {
      {-0.5, 0.0}, {0.0, 0.0}, {0.25, 0.25}, {1.0, 1.0}, {7.0, 1.0}, {kInf, 1.0}, {-kInf, 0.0}, {kNaN, 1.0},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(PaperExchange(0, 0, given).partial_fill_ratio(), want) << given;
}

TEST(PaperExchange, Identity) {
  PaperExchange px(0.002, 0.001, 1.0);
  EXPECT_STREQ(px.name(), "paper");
  EXPECT_EQ(px.kind(), zv::ExchangeKind::Paper);
  // A fresh exchange reports no positions.
  EXPECT_TRUE(px.fetch_positions().empty());
  EXPECT_EQ(px.maker_fee_rate(), 0.002);
  EXPECT_EQ(px.taker_fee_rate(), 0.001);
}

// ---------------------------------------------------------------------------
// Order entry and cancellation

TEST(PaperExchange, SubmitBuildsOrder) {
  PaperExchange px(0, 0, 1.0);
  OrderRequest r = buy(10, 0.45, TimeInForce::GTD);
  // These fields are set to values the builder does not use, so the checks below show that they
  // are carried from the request to the stored order.
  r.token_id = "tok";
  r.neg_risk = true;
  r.side = Side::No;
  EXPECT_EQ(px.submit_order(r), "p1");
  // Open sells reserve what they offer, so the two sells of 3 need all 6. The deposit is on Yes
  // because the sell builder uses Yes; the buy above was switched to No and does not matter to it.
  px.deposit("m", Side::Yes, 6);  // something to sell
  EXPECT_EQ(px.submit_order(sell(3, 0.0)), "p2");   // zero price is not refused here
  EXPECT_EQ(px.submit_order(sell(3, -0.2)), "p3");  // nor a negative one

  const Order o = order_of(px, "p1");
  EXPECT_EQ(o.market_id, "m");
  EXPECT_EQ(o.side, Side::No);
  EXPECT_EQ(o.order_side, OrderSide::Buy);
  EXPECT_EQ(o.price, 0.45);
  EXPECT_EQ(o.size, 10);
  EXPECT_EQ(o.filled_size, 0);
  EXPECT_EQ(o.remaining_size, 10);
  EXPECT_EQ(o.order_type, OrderType::Limit);
  EXPECT_EQ(o.time_in_force, TimeInForce::GTD);
  EXPECT_EQ(o.status, OrderStatus::Accepted);
  // The reason is an optional that stays empty while the order is open. Cancelling or expiring
  // fills it in.
  EXPECT_FALSE(o.status_reason);
  EXPECT_EQ(o.exchange, "paper");
  EXPECT_EQ(o.amendment_count, 0u);
  EXPECT_EQ(o.token_id, "tok");
  EXPECT_TRUE(o.neg_risk);
  EXPECT_GT(o.created_at, 1.6e9);
}

TEST(PaperExchange, SubmitRefusals) {
  struct Case {
    double size, price;
    const char* error;
  };
  // Zero, negative and non-finite sizes are refused, but a price is refused only when it is not
  // finite. A request with both wrong reports the size.
  const std::vector<Case> cases = {
      {0.0, 0.5, "paper: invalid order size 0"},
      {-1.5, 0.5, "paper: invalid order size -1.5"},
      {kNaN, 0.5, "paper: invalid order size NaN"},
      {kInf, 0.5, "paper: invalid order size inf"},
      {kNaN, kNaN, "paper: invalid order size NaN"},  // size first
      {1.0, kNaN, "paper: invalid order price NaN"},
      {1.0, -kInf, "paper: invalid order price -inf"},
  };
  PaperExchange px(0, 0, 1.0);
  for (const auto& c : cases) {
    const SdkError e = sdk_error_of([&] { px.submit_order(buy(c.size, c.price)); });
    EXPECT_EQ(e.kind(), SdkError::Kind::OrderError);
    EXPECT_EQ(e.detail(), c.error);
  }
  // A refused request leaves no trace in the order list, so the next valid order also gets the
  // first id.
  EXPECT_TRUE(px.orders().empty());
  EXPECT_EQ(px.submit_order(buy(1, 0.5)), "p1");  // refusals take no id
}

TEST(PaperExchange, Cancellation) {
  PaperExchange px(0, 0, 1.0);
  // One unit in each market covers the one sell placed there. Without these deposits p4 and p5
  // would be refused and the ids would shift.
  px.deposit("m", Side::Yes, 1);
  px.deposit("other", Side::Yes, 1);
  px.submit_order(buy(1, 0.5));                                         // p1
  px.submit_order(buy(1, 0.5, TimeInForce::GTC, "other"));              // p2
  px.submit_order(buy(1, 0.9));                                         // p3: fills below
  px.submit_order(sell(1, 0.9));                                        // p4
  px.submit_order(sell(1, 0.9, TimeInForce::GTC, "other"));             // p5

  px.cancel_order("p1");
  EXPECT_EQ(order_of(px, "p1").status, OrderStatus::Canceled);
  EXPECT_EQ(order_of(px, "p1").status_reason, "canceled");

  // At a mid of 0.8 the buy at 0.9 crosses, while the sell at 0.9 asks for more than the mid and
  // rests. The orders in the other market are not looked at.
  ASSERT_EQ(px.tick("m", 0.8), 1u);  // p3 fills; p4 does not cross
  // A cancelled, a filled and an unknown id all give the same error, so a caller cannot tell from
  // it whether the order ever existed.
  for (const char* id : {"p1", "p3", "nope"}) {
    const SdkError e = sdk_error_of([&] { px.cancel_order(id); });
    EXPECT_EQ(e.kind(), SdkError::Kind::OrderError);
    EXPECT_EQ(e.detail(), std::string("order not found: ") + id);
  }

  // By now p1 is cancelled and p3 filled, so p4 is the one open order left in m. The count covers
  // orders cancelled by this call, and an empty or unknown market gives zero, not an error.
  EXPECT_EQ(px.cancel_for_market("m").canceled, 1u);  // p4
  EXPECT_EQ(order_of(px, "p4").status_reason, "cancel_market");
  EXPECT_EQ(px.cancel_for_market("m").canceled, 0u);
  EXPECT_EQ(px.cancel_for_market("unknown").canceled, 0u);

  EXPECT_EQ(px.cancel_all().canceled, 2u);  // p2, p5
  EXPECT_EQ(order_of(px, "p2").status_reason, "cancel_all");
  EXPECT_EQ(px.cancel_all().canceled, 0u);
  EXPECT_EQ(order_of(px, "p3").status, OrderStatus::Filled);  // finished orders are left alone
}

// ---------------------------------------------------------------------------
// Amend in place

TEST(PaperExchange, AmendRefusals) {
  PaperExchange px(0, 0, 0.5);
  px.submit_order(buy(10, 0.6));  // p1, half filled below
  px.submit_order(buy(10, 0.6));  // p2, cancelled
  // With a ratio of 0.5 each order of 10 fills 5. That leaves p1 open with a filled size for the
  // last case below to run into, and p2 partly filled when it is cancelled.
  ASSERT_EQ(px.tick("m", 0.5), 2u);
  px.cancel_order("p2");
  const Order before = order_of(px, "p1");
  ASSERT_EQ(before.filled_size, 5);

  struct Case {
    const char* id;
    std::optional<double> price, size;
    const char* error;
  };
  // The price is checked before the size, and a finished order counts as not found. The last case
  // pairs a valid new price with a size of 4.5, below the 5 already filled, so it shows whether
  // the price is changed before the size is refused.
  const std::vector<Case> cases = {
      {"p1", kNaN, 0.0, "paper amend: invalid price NaN"},  // price checked first
      {"p1", -0.01, std::nullopt, "paper amend: invalid price -0.01"},
      {"p1", kInf, std::nullopt, "paper amend: invalid price inf"},
      {"p1", std::nullopt, 0.0, "paper amend: invalid size 0"},
      {"p1", std::nullopt, -2.0, "paper amend: invalid size -2"},
      {"p1", std::nullopt, kNaN, "paper amend: invalid size NaN"},
      {"nope", 0.5, std::nullopt, "order not found for amendment: nope"},
      {"p2", 0.5, std::nullopt, "order not found for amendment: p2"},
      {"p1", 0.7, 4.5, "paper amend: new size 4.5 < filled_size 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const SdkError e = sdk_error_of([&] { px.amend_order(c.id, c.price, c.size, OrderRequest{}); });
    EXPECT_EQ(e.kind(), SdkError::Kind::OrderError);
    EXPECT_EQ(e.detail(), c.error);
  }
  // A refused amendment must change nothing: the price stays 0.6 even though 0.7 was valid by
  // itself, and the amendment count does not move.
  const Order after = order_of(px, "p1");
  EXPECT_EQ(after.price, before.price);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.amendment_count, 0u);
}

TEST(PaperExchange, AmendInPlace) {
  PaperExchange px(0, 0, 0.5);
  px.submit_order(buy(10, 0.6));
  ASSERT_EQ(px.tick("m", 0.5), 1u);  // filled 5

  // An amendment that changes neither price nor size is still accepted and still counted.
  EXPECT_EQ(px.amend_order("p1", std::nullopt, std::nullopt, OrderRequest{}), "p1");
  EXPECT_EQ(order_of(px, "p1").amendment_count, 1u);

  // Only prices below zero are refused, and -0.0 is not below zero. It compares equal to 0.0 in
  // the next check.
  EXPECT_EQ(px.amend_order("p1", -0.0, std::nullopt, OrderRequest{}), "p1");  // -0 is a price
  EXPECT_EQ(order_of(px, "p1").price, 0.0);
  EXPECT_EQ(order_of(px, "p1").size, 10);

  // The new size is the total, not what is left: 12 less the 5 already filled leaves 7. The order
  // keeps its id and its partly filled status.
  EXPECT_EQ(px.amend_order("p1", 0.55, 12.0, OrderRequest{}), "p1");
  Order o = order_of(px, "p1");
  EXPECT_EQ(o.price, 0.55);
  EXPECT_EQ(o.size, 12);
  EXPECT_EQ(o.remaining_size, 7);
  EXPECT_EQ(o.status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(o.amendment_count, 3u);

  // Down to exactly the filled size: the order is complete, and a crossing
  // tick produces no empty fill for it.
  px.amend_order("p1", std::nullopt, 5.0, OrderRequest{});
  o = order_of(px, "p1");
  EXPECT_EQ(o.remaining_size, 0);
  EXPECT_EQ(o.status, OrderStatus::Filled);
  // Drains the fill from the first tick, so the last check sees only what the two ticks below
  // produce.
  px.poll_fills();
  // The order is a buy at 0.55, so 0.01 is the tick that crosses it. With nothing remaining it
  // must be skipped, or the 0.01 minimum fill size could give it a bogus fill.
  px.tick("m", 0.01);
  px.tick("m", 0.99);
  EXPECT_TRUE(px.poll_fills().empty());
}

// ---------------------------------------------------------------------------
// Matching

TEST(PaperExchange, TickRefusesBadMid) {
  PaperExchange px(0, 0, 1.0);
  // A market order would fill on any accepted mid, so finding it still accepted at the end shows
  // that a refused tick neither matched nor expired anything.
  px.submit_order(market_order(OrderSide::Buy, 1));
  const std::vector<std::pair<double, const char*>> cases = {
      {0.0, "0"}, {-0.0, "-0"}, {-0.5, "-0.5"}, {kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"},
  };
  for (const auto& [mid, shown] : cases) {
    // The init capture makes a named copy of mid, because C++17 lambdas cannot capture a
    // structured binding directly.
    const SdkError e = sdk_error_of([&, mid = mid] { px.tick("m", mid); });
    EXPECT_EQ(e.kind(), SdkError::Kind::ValidationError);
    EXPECT_EQ(e.detail(), std::string("mid_price must be finite and positive, got ") + shown);
  }
  EXPECT_EQ(order_of(px, "p1").status, OrderStatus::Accepted);
  EXPECT_TRUE(px.poll_fills().empty());
}

TEST(PaperExchange, CrossingRules) {
  struct Case {
    const char* what;
    OrderRequest r;
    double mid;
    std::optional<double> fill_price;  // none: no fill
  };
  // A limit order crosses when its limit is at or beyond the mid, equality included, and it fills
  // at its own limit, not at the better mid: a buy at 0.60 with the mid at 0.55 pays 0.60. Market
  // orders ignore their price and take the mid.
  const std::vector<Case> cases = {
      {"buy limit above mid fills at its limit", buy(10, 0.60), 0.55, 0.60},
      {"buy limit at mid fills", buy(10, 0.60), 0.60, 0.60},
      {"buy limit below mid rests", buy(10, 0.60), 0.61, std::nullopt},
      {"sell limit below mid fills at its limit", sell(10, 0.40), 0.45, 0.40},
      {"sell limit at mid fills", sell(10, 0.40), 0.40, 0.40},
      {"sell limit above mid rests", sell(10, 0.40), 0.39, std::nullopt},
      {"market buy fills at the mid whatever its price", market_order(OrderSide::Buy, 10, 0.01), 0.7, 0.7},
      {"market sell fills at the mid whatever its price", market_order(OrderSide::Sell, 10, 0.99), 0.3, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The maker rate is fifty times the taker rate, so a fee charged at the wrong rate cannot
    // pass. For the buy at 0.60 the right fee is 0.01 * 10 * 0.60 = 0.06.
    PaperExchange px(0.5, 0.01, 1.0);
    OrderRequest r = c.r;
    r.token_id = "tok";
    r.side = Side::Long;
    px.deposit("m", Side::Long, 10);  // what a sell sells
    const std::string id = px.submit_order(r);
    // This tick must also not count as the order having rested; otherwise the fill below would
    // come out as a maker fill.
    EXPECT_EQ(px.tick("elsewhere", c.mid), 0u);  // other markets are not matched
    const auto n = px.tick("m", c.mid);
    const auto fills = px.poll_fills();
    // ASSERT stops the test here on a mismatch, which guards the fills[0] access further down.
    ASSERT_EQ(fills.size(), n);
    const Order o = order_of(px, id);
    if (!c.fill_price) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(o.status, OrderStatus::Accepted);
      continue;
    }
    ASSERT_EQ(n, 1u);
    const Fill& f = fills[0];
    EXPECT_EQ(f.order_id, id);
    EXPECT_EQ(f.market_id, "m");
    EXPECT_EQ(f.side, Side::Long);
    EXPECT_EQ(f.order_side, r.order_side);
    EXPECT_EQ(f.price, *c.fill_price);
    EXPECT_EQ(f.size, 10);
    EXPECT_DOUBLE_EQ(f.fee, 0.01 * 10 * *c.fill_price);  // always the taker rate
    EXPECT_FALSE(f.is_maker);
    EXPECT_EQ(f.token_id, "tok");
    EXPECT_EQ(f.exchange, "paper");
    EXPECT_EQ(f.multiplier, 1.0);
    EXPECT_GT(f.timestamp, 1.6e9);
    EXPECT_EQ(o.status, OrderStatus::Filled);
    EXPECT_EQ(o.filled_size, 10);
    EXPECT_EQ(o.remaining_size, 0);
    EXPECT_EQ(px.tick("m", c.mid), 0u);  // nothing left to fill
  }
}

TEST(PaperExchange, PartialFillSequences) {
  struct Case {
    const char* what;
    double ratio;
    double size;
    std::vector<double> fills;  // one per tick
    OrderStatus final_status;
  };
  // Each fill is the remaining size times the ratio, raised to at least 0.01 and capped at what
  // remains. From 10 at 0.25: 2.5, then 7.5 * 0.25 = 1.875, then 5.625 * 0.25 = 1.40625. From
  // 0.005 at 0.5 the product 0.0025 is below the floor, and the cap brings the fill to 0.005.
  const std::vector<Case> cases = {
      {"ratio 0.25 takes a quarter of what remains", 0.25, 10, {2.5, 1.875, 1.40625, 1.0546875}, OrderStatus::PartiallyFilled},
      {"ratio 0 takes the 0.01 floor", 0.0, 0.025, {0.01, 0.01, 0.005}, OrderStatus::Filled},
      {"a remainder below the floor fills whole", 0.5, 0.005, {0.005}, OrderStatus::Filled},
      {"ratio 1 fills whole", 1.0, 7, {7}, OrderStatus::Filled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PaperExchange px(0, 0, c.ratio);
    px.submit_order(buy(c.size, 0.5));
    for (double want : c.fills) {
      ASSERT_EQ(px.tick("m", 0.5), 1u);
      const auto fills = px.poll_fills();
      ASSERT_EQ(fills.size(), 1u);
      // Repeated subtraction of 0.01 is not exact in binary, so the last piece of 0.025 may differ
      // from 0.005 in its final digits.
      EXPECT_NEAR(fills[0].size, want, 1e-15);
    }
    EXPECT_EQ(order_of(px, "p1").status, c.final_status);
  }
}

TEST(PaperExchange, TimeInForce) {
  struct Case {
    const char* what;
    OrderRequest r;
    double ratio;
    double mid;
    std::vector<double> fills;
    OrderStatus status;
    std::optional<std::string> reason;
  };
  // FOK ignores the ratio and takes all 10. FAK takes 10 * 0.25 = 2.5 and cancels the rest, so its
  // final status is canceled although it has a fill. Limit orders that are GTC, GTD or Day stay
  // open after the tick, filled or not.
  const std::vector<Case> cases = {
      {"FOK fills whole even with a ratio", buy(10, 0.6, TimeInForce::FOK), 0.25, 0.5, {10}, OrderStatus::Filled,
       std::nullopt},
      {"FOK that does not cross expires", buy(10, 0.6, TimeInForce::FOK), 1.0, 0.7, {}, OrderStatus::Canceled,
       "tif_expired"},
      {"FAK that does not cross expires", sell(10, 0.6, TimeInForce::FAK), 1.0, 0.5, {}, OrderStatus::Canceled,
       "tif_expired"},
      {"FAK partly filled expires", buy(10, 0.6, TimeInForce::FAK), 0.25, 0.5, {2.5}, OrderStatus::Canceled,
       "tif_expired"},
      {"market order rest expires", market_order(OrderSide::Buy, 10), 0.25, 0.5, {2.5}, OrderStatus::Canceled,
       "tif_expired"},
      {"GTC rests", buy(10, 0.6, TimeInForce::GTC), 1.0, 0.7, {}, OrderStatus::Accepted, std::nullopt},
      {"GTD rests", buy(10, 0.6, TimeInForce::GTD), 0.25, 0.5, {2.5}, OrderStatus::PartiallyFilled, std::nullopt},
      {"Day rests", buy(10, 0.6, TimeInForce::Day), 1.0, 0.7, {}, OrderStatus::Accepted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PaperExchange px(0, 0, c.ratio);
    // Covers the one sell among the cases; the buys do not need it.
    px.deposit("m", Side::Yes, 10);
    px.submit_order(c.r);
    px.tick("other", c.mid);  // another market's tick expires nothing here
    EXPECT_EQ(order_of(px, "p1").status, OrderStatus::Accepted);
    // The tick returns the number of fills. An order that only expires adds nothing to it.
    EXPECT_EQ(px.tick("m", c.mid), c.fills.size());
    const auto fills = px.poll_fills();
    ASSERT_EQ(fills.size(), c.fills.size());
    for (std::size_t i = 0; i < fills.size(); ++i) EXPECT_EQ(fills[i].size, c.fills[i]);
    const Order o = order_of(px, "p1");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.status_reason, c.reason);
  }
}

TEST(PaperExchange, MatchingOrderAndBuffer) {
  PaperExchange px(0, 0, 1.0);
  // The two sells offer 2 and 4, which uses the whole deposit of 6.
  px.deposit("m", Side::Yes, 6);
  px.submit_order(buy(1, 0.6));   // p1
  px.submit_order(sell(2, 0.4));  // p2
  px.submit_order(buy(3, 0.4));   // p3: rests
  px.submit_order(market_order(OrderSide::Sell, 4));
  // At 0.5 the buy at 0.6, the sell at 0.4 and the market sell fill, while the buy at 0.4 is below
  // the mid. Buys and sells are handled in one sequence by creation, not side by side, and the
  // simulated orders do not trade with each other.
  EXPECT_EQ(px.tick("m", 0.5), 3u);
  EXPECT_EQ(px.tick("m", 0.5), 0u);
  const auto fills = px.poll_fills();  // both ticks' fills, in creation order
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].order_id, "p1");
  EXPECT_EQ(fills[1].order_id, "p2");
  EXPECT_EQ(fills[2].order_id, "p4");
  EXPECT_TRUE(px.poll_fills().empty());
  EXPECT_EQ(order_of(px, "p3").status, OrderStatus::Accepted);
}

TEST(PaperExchange, ConcurrentCallersGetDistinctIds) {
  // Half fills keep orders open across several ticks, so the threads keep working on each other's
  // orders as well as their own.
  PaperExchange px(0, 0, 0.5);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one never reallocates. The shared state under test is then the exchange alone.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&px, &ids, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(px.submit_order(buy(1, 0.6)));
        px.tick("m", 0.5);
        // Pruning moves stored orders while other threads submit and match, which is where a
        // missing lock would be likely to show.
        if (i % 50 == 0) px.prune_finished();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> fill_ids;
  // insert reports false for an id already in the set, so each repeated fill id fails the check.
  for (const auto& f : px.poll_fills()) EXPECT_TRUE(fill_ids.insert(f.fill_id).second);
}

// ---------------------------------------------------------------------------
// Pruning

TEST(PaperExchange, PruneFinished) {
  PaperExchange px(0, 0, 1.0);
  px.deposit("b", Side::Yes, 1);
  px.submit_order(buy(1, 0.6));                                 // p1: filled
  px.submit_order(buy(1, 0.1, TimeInForce::GTC, "b"));          // p2: open
  px.submit_order(buy(1, 0.1));                                 // p3: cancelled
  px.submit_order(buy(1, 0.2));                                 // p4: open
  px.submit_order(sell(1, 0.9, TimeInForce::GTC, "b"));         // p5: open
  ASSERT_EQ(px.tick("m", 0.5), 1u);
  px.cancel_order("p3");
  // Drops the fill of p1, so that at(0) below reads the newest fill.
  px.poll_fills();

  // The filled p1 and the cancelled p3 go. The open orders keep their ids and their order.
  EXPECT_EQ(px.prune_finished(), 2u);
  std::vector<std::string> ids;
  for (const auto& o : px.orders()) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p4", "p5"}));
  EXPECT_EQ(px.prune_finished(), 0u);

  // The market index follows the moved orders.
  EXPECT_EQ(px.tick("m", 0.15), 1u);
  EXPECT_EQ(px.poll_fills().at(0).order_id, "p4");
  // At 0.95 the sell at 0.9 crosses and the buy at 0.1 does not, leaving p2 as the one open order
  // of market b for the cancel below.
  EXPECT_EQ(px.tick("b", 0.95), 1u);
  EXPECT_EQ(px.poll_fills().at(0).order_id, "p5");
  EXPECT_EQ(px.cancel_for_market("b").canceled, 1u);
  EXPECT_EQ(order_of(px, "p2").status_reason, "cancel_market");
  EXPECT_EQ(px.submit_order(buy(1, 0.5)), "p6");  // ids keep counting
  EXPECT_EQ(px.tick("m", 0.5), 1u);
}

// ---------------------------------------------------------------------------
// Fill ids

std::string fill_id_after_one_fill(PaperExchange& px) {
  // Needs a ratio of 1, an empty fill buffer and no other open order in m that would cross at 0.5.
  // The order then fills whole, and each call leaves the exchange ready for the next.
  px.submit_order(buy(1, 0.6));
  EXPECT_EQ(px.tick("m", 0.5), 1u);
  return px.poll_fills().at(0).fill_id;
}

TEST(PaperExchange, FillIdShape) {
  PaperExchange px(0, 0, 1.0);
  const std::string& prefix = px.fill_id_prefix();
  // rfind with position 0 looks for a match only at the start, which makes it a starts-with test.
  ASSERT_EQ(prefix.rfind("paper_fill_", 0), 0u);
  ASSERT_EQ(prefix.back(), '_');
  // Cuts out the part between the 11 characters of paper_fill_ and the closing underscore, hence
  // the size less 12. A prefix of 20 characters leaves a token of 8.
  const std::string token = prefix.substr(11, prefix.size() - 12);
  EXPECT_GE(token.size(), 8u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  EXPECT_EQ(fill_id_after_one_fill(px), prefix + "1");
  EXPECT_EQ(fill_id_after_one_fill(px), prefix + "2");
}

TEST(PaperExchange, FillIdsNeverRepeatAcrossInstances) {
  // Two venues (or two runs on one database) must not hand out the same id:
  // fills are de-duplicated and stored by id.
  std::set<std::string> seen;
  // The counter restarts at 1 in each exchange, so the two ids end in the same numbers every time
  // round. Only the token in the prefix keeps the 400 ids apart.
  for (int i = 0; i < 200; ++i) {
    PaperExchange px(0, 0, 1.0);
    EXPECT_TRUE(seen.insert(fill_id_after_one_fill(px)).second);
    EXPECT_TRUE(seen.insert(fill_id_after_one_fill(px)).second);
  }
  PaperExchange a(0, 0, 1.0);
  PaperExchange b(0, 0, 1.0);
  EXPECT_NE(a.fill_id_prefix(), b.fill_id_prefix());
  EXPECT_NE(fill_id_after_one_fill(a), fill_id_after_one_fill(b));
}

// ---------------------------------------------------------------------------
// Holdings and maker fills

// The account sells only what its own fills and deposits hold, less what its
// open sells of the same market and outcome already offer.
TEST(PaperExchange, SellsNeedAHolding) {
  PaperExchange px(0.0, 0.0, 1.0);
  const auto refused = [&](const OrderRequest& r, const std::string& error) {
    const SdkError e = sdk_error_of([&] { px.submit_order(r); });
    EXPECT_EQ(e.kind(), SdkError::Kind::OrderError);
    EXPECT_EQ(e.detail(), error);
  };
  refused(sell(1, 0.4), "paper: sell of 1 exceeds the holding of m Yes (0 held, 0 offered by open sells)");
  refused(market_order(OrderSide::Sell, 1), "paper: sell of 1 exceeds the holding of m Yes (0 held, 0 offered by open sells)");
  EXPECT_TRUE(px.orders().empty());

  px.submit_order(buy(3, 0.5));  // p1
  ASSERT_EQ(px.tick("m", 0.5), 1u);
  EXPECT_EQ(px.held("m", Side::Yes), 3);
  // The same market with the other outcome: the 3 held on Yes must not cover a sell of No.
  OrderRequest no = sell(1, 0.4);
  no.side = Side::No;
  refused(no, "paper: sell of 1 exceeds the holding of m No (0 held, 0 offered by open sells)");
  refused(sell(1, 0.4, TimeInForce::GTC, "other"),
          "paper: sell of 1 exceeds the holding of other Yes (0 held, 0 offered by open sells)");

  EXPECT_EQ(px.submit_order(sell(2, 0.9)), "p2");  // rests
  // Of the 3 held, 2 are already offered by p2, so only 1 is free and 1.5 is too much.
  refused(sell(1.5, 0.9), "paper: sell of 1.5 exceeds the holding of m Yes (3 held, 2 offered by open sells)");
  // An amended sell is measured against the holding without its own present offer, which is why
  // the message says 0 offered. If p2 counted against itself, even growing it to 3 would fail.
  const SdkError grow = sdk_error_of([&] { px.amend_order("p2", std::nullopt, 3.5, OrderRequest{}); });
  EXPECT_EQ(grow.detail(), "paper: sell of 3.5 exceeds the holding of m Yes (3 held, 0 offered by open sells)");
  EXPECT_EQ(order_of(px, "p2").size, 2);
  EXPECT_EQ(px.submit_order(sell(1, 0.9)), "p3");  // exactly what is left

  ASSERT_EQ(px.tick("m", 0.95), 2u);  // both sells fill
  // A sell lowers the holding when it fills, not when it is placed; until then it only counts as
  // offered.
  EXPECT_EQ(px.held("m", Side::Yes), 0);
  refused(sell(0.5, 0.9), "paper: sell of 0.5 exceeds the holding of m Yes (0 held, 0 offered by open sells)");
  px.cancel_all();

  // A cancelled sell offers nothing any more; a deposit is a holding too.
  px.deposit("m", Side::No, 4);
  EXPECT_EQ(px.submit_order(no), "p4");
  px.cancel_order("p4");
  // This takes the whole deposit of 4. If the cancelled p4 still reserved its 1, only 3 would be
  // free and the order would be refused.
  no.size = 4;
  EXPECT_EQ(px.submit_order(no), "p5");
}

// A limit order that rested through a tick of its market is filled by the
// market moving onto it: a maker fill at the maker rate. Crossing at its first
// tick it took liquidity, as a taker; so does a re-priced order.
TEST(PaperExchange, RestedOrdersFillAsMakers) {
  PaperExchange px(0.001, 0.01, 1.0);
  px.submit_order(buy(10, 0.5));    // p1: rests at the first tick
  px.submit_order(buy(10, 0.6));    // p2: crosses at once
  px.submit_order(buy(10, 0.45));   // p3: re-priced below before it is reached
  ASSERT_EQ(px.tick("m", 0.55), 1u);
  // The amendment comes after p3 has rested through a tick, so the taker fill below shows that a
  // new price discards its maker standing.
  px.amend_order("p3", 0.49, std::nullopt, OrderRequest{});
  // At 0.48 both remaining buys cross, p1 at 0.5 and p3 at 0.49. Their fees differ by the rate:
  // 0.001 * 10 * 0.5 = 0.005 for p1 as maker, 0.01 * 10 * 0.49 = 0.049 for p3 as taker.
  ASSERT_EQ(px.tick("m", 0.48), 2u);
  const auto fills = px.poll_fills();
  ASSERT_EQ(fills.size(), 3u);
  struct Want {
    const char* id;
    bool maker;
    double fee;
  } want[] = {{"p2", false, 0.01 * 10 * 0.6}, {"p1", true, 0.001 * 10 * 0.5}, {"p3", false, 0.01 * 10 * 0.49}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(fills[i].order_id, want[i].id);
    EXPECT_EQ(fills[i].is_maker, want[i].maker);
    EXPECT_DOUBLE_EQ(fills[i].fee, want[i].fee);
  }
}

// A tick taken in one step (match_and_take) hands over exactly what a tick
// followed by poll_fills and take_closed would: every waiting fill (earlier
// ticks' too, of any market) and every close, in order; a refused mid hands
// over nothing and leaves both buffers waiting.
TEST(PaperExchange, MatchAndTakeAsTickPollAndTakeClosed) {
  struct Step {
    const char* market;
    double mid;
  };
  struct Case {
    const char* what;
    std::vector<OrderRequest> orders;
    std::vector<Step> before;  // plain ticks first, their fills left waiting
    Step step;
  };
  // In the case with market x, the plain tick half fills p1 for 0.5 and expires the FOK p3. The
  // step on m then fills 1.5 of p2, so the caller must receive both fills, x first, and the
  // waiting close.
  const std::vector<Case> cases = {
      {"nothing open", {}, {}, {"m", 0.5}},
      {"one crossing buy", {buy(1, 0.6)}, {}, {"m", 0.5}},
      {"fills and a FAK's close", {buy(1, 0.6), buy(2, 0.4, TimeInForce::FAK), sell(1, 0.4)}, {}, {"m", 0.5}},
      {"earlier fills of another market first",
       {buy(1, 0.6, TimeInForce::GTC, "x"), buy(3, 0.6), buy(1, 0.4, TimeInForce::FOK, "x")},
       {{"x", 0.5}},
       {"m", 0.5}},
      {"refused mid", {buy(1, 0.6), buy(1, 0.4, TimeInForce::FAK)}, {{"m", 0.5}}, {"m", kNaN}},
  };
  // Leaves out the fill id and the timestamp, since each exchange has its own id prefix and its
  // own clock readings. What remains must match exactly.
  const auto key = [](const std::vector<Fill>& fills) {
    std::vector<std::tuple<std::string, std::string, double, double>> out;
    for (const Fill& f : fills) out.emplace_back(f.order_id, f.market_id, f.price, f.size);
    return out;
  };
  const auto closes = [](const std::vector<zv::VenueClose>& closed) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : closed) out.emplace_back(c.order_id, c.reason);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two exchanges get identical input, one taking the separate calls and the other the combined
    // one. Their buffers can then be compared directly.
    PaperExchange apart(0, 0, 0.5), one(0, 0, 0.5);
    for (PaperExchange* px : {&apart, &one}) {
      px->deposit("m", Side::Yes, 10);
      for (const auto& r : c.orders) px->submit_order(r);
      for (const auto& [market, mid] : c.before) px->tick(market, mid);
    }
    const bool refused = !std::isfinite(c.step.mid);
    std::uint64_t made_apart = 0, made_one = 0;
    std::vector<Fill> fills;
    std::vector<zv::VenueClose> closed;
    if (refused) {
      EXPECT_THROW(apart.tick(c.step.market, c.step.mid), SdkError);
      EXPECT_THROW(one.match_and_take(c.step.market, c.step.mid, fills, closed), SdkError);
      EXPECT_TRUE(fills.empty());
      EXPECT_TRUE(closed.empty());
    } else {
      made_apart = apart.tick(c.step.market, c.step.mid);
      made_one = one.match_and_take(c.step.market, c.step.mid, fills, closed);
    }
    // Both counts cover the fills of this step alone, so they can be smaller than the number of
    // fills handed over when earlier ones were waiting.
    EXPECT_EQ(made_one, made_apart);
    if (refused) {  // what waited is still there for the next poll
      fills = one.poll_fills();
      closed = one.take_closed();
    }
    EXPECT_EQ(key(fills), key(apart.poll_fills()));
    EXPECT_EQ(closes(closed), closes(apart.take_closed()));
    // The combined call must empty both buffers, or the same fill or close would be handed out
    // twice.
    EXPECT_TRUE(one.poll_fills().empty());
    EXPECT_TRUE(one.take_closed().empty());
  }
}

// Closes a caller could not act on go back in front of the ones made since.
TEST(PaperExchange, RestoredClosesComeFirst) {
  PaperExchange px(0, 0, 1.0);
  px.submit_order(buy(1, 0.4, TimeInForce::FAK));  // p1
  std::vector<Fill> fills;
  std::vector<zv::VenueClose> closed;
  // The buy at 0.4 does not cross at 0.5, so the FAK order expires and its close leaves the
  // exchange through the closed vector.
  px.match_and_take("m", 0.5, fills, closed);
  ASSERT_EQ(closed.size(), 1u);
  px.submit_order(buy(1, 0.4, TimeInForce::FOK));  // p2
  px.tick("m", 0.5);
  // The close of p2 is already waiting at this point, so putting p1 back must place it in front
  // and not append it. The vector is moved in and not used again here.
  px.restore_closed(std::move(closed));
  const auto back = px.take_closed();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].order_id, "p1");
  EXPECT_EQ(back[1].order_id, "p2");
  EXPECT_EQ(back[1].reason, "tif_expired");
}

}  // namespace
