// The in-process venues standing in for a venue: its fee schedules and their
// rounding, its order rules on terms that change at a time, and the account's
// cash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "exchanges/sim/book_sim.hpp"
#include "exchanges/sim/fees.hpp"
#include "exchanges/sim/paper.hpp"
#include "exchanges/venue_rules.hpp"

namespace {

using zv::BookSim;
using zv::FeeModel;
using zv::FillModel;
using zv::OrderFees;
using zv::OrderRequest;
using zv::OrderSide;
using zv::SdkError;
using zv::Side;

OrderRequest req(const std::string& market, OrderSide os, double price, double size) {
  OrderRequest r;
  r.post_only = false;
  r.market_id = market;
  r.order_side = os;
  r.price = price;
  r.size = size;
  return r;
}

OrderRequest market(OrderRequest r) {
  r.order_type = zv::OrderType::Market;
  r.time_in_force = zv::TimeInForce::FAK;
  return r;
}

FeeModel kalshi_taker() {
  return {FeeModel::Kind::Curve, 0.07, 0.0, 1.0, 0.01, FeeModel::Rounding::Up, FeeModel::Per::Order};
}
FeeModel kalshi_per_fill() {
  FeeModel m = kalshi_taker();
  m.per = FeeModel::Per::Fill;
  return m;
}
FeeModel polymarket(double rate) {
  return {FeeModel::Kind::Curve, rate, 0.0, 1.0, 0.00001, FeeModel::Rounding::Down, FeeModel::Per::Fill};
}

// Fills of one order, each charged by the model with the order's running
// totals: per order, a fill pays the rise of the order's rounded total (so
// split fills sum to the whole order's fee); per fill, each is rounded alone.
TEST(SimFees, RoundingPerOrderAndPerFill) {
  struct Fill {
    double price, size;
    bool maker;
  };
  struct Case {
    const char* name;
    FeeModel model;
    std::vector<Fill> fills;
    std::vector<double> fees;
  } cases[] = {
      // Kalshi: ceil(0.07 * C * P * (1 - P)) to the cent.
      {"kalshi C=1 P=0.50", kalshi_taker(), {{0.50, 1, false}}, {0.02}},
      {"kalshi C=10 P=0.50", kalshi_taker(), {{0.50, 10, false}}, {0.18}},
      {"kalshi C=100 P=0.50 is exactly 1.75, no cent more", kalshi_taker(), {{0.50, 100, false}}, {1.75}},
      {"kalshi C=3 P=0.30", kalshi_taker(), {{0.30, 3, false}}, {0.05}},
      {"kalshi C=25 P=0.85", kalshi_taker(), {{0.85, 25, false}}, {0.23}},
      {"kalshi C=1 P=0.99", kalshi_taker(), {{0.99, 1, false}}, {0.01}},
      {"kalshi split 3+3+4 sums to the order's 0.18", kalshi_taker(),
       {{0.50, 3, false}, {0.50, 3, false}, {0.50, 4, false}}, {0.06, 0.05, 0.07}},
      {"kalshi rounded per fill instead pays a cent more", kalshi_per_fill(),
       {{0.50, 3, false}, {0.50, 3, false}, {0.50, 4, false}}, {0.06, 0.06, 0.07}},
      {"kalshi maker on a market without maker fees", kalshi_taker(), {{0.50, 10, true}}, {0.0}},
      // Polymarket: shares * rate * p * (1 - p), floored to 0.00001 per fill.
      {"polymarket crypto 10 at 0.65", polymarket(0.07), {{0.65, 10, false}}, {0.15925}},
      {"polymarket sports 7 at 0.33", polymarket(0.03), {{0.33, 7, false}}, {0.04643}},
      {"polymarket floors 0.00755097", polymarket(0.07), {{0.123, 1, false}}, {0.00755}},
      {"polymarket split fills each floored", polymarket(0.07),
       {{0.123, 1, false}, {0.123, 1, false}}, {0.00755, 0.00755}},
      {"polymarket makers pay nothing", polymarket(0.07), {{0.65, 10, true}}, {0.0}},
      {"flat is rate * price * size", {FeeModel::Kind::Flat, 0.02, 0.01}, {{0.4, 5, false}, {0.4, 5, true}},
       {0.02 * (5 * 0.4), 0.01 * (5 * 0.4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFees state;
    ASSERT_EQ(c.fills.size(), c.fees.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < c.fills.size(); ++i) {
      const double fee = zv::charge_fee(c.model, state, c.fills[i].price, c.fills[i].size, c.fills[i].maker);
      EXPECT_NEAR(fee, c.fees[i], 1e-12) << "fill " << i;
      sum += fee;
    }
    EXPECT_NEAR(state.charged, sum, 1e-12);
  }
}

// A market's own model from a time on: fee-free, then fee-enabled, then a new rate.
TEST(SimFees, MarketModelsFromATime) {
  zv::FeeSchedule s;
  s.model = kalshi_taker();
  FeeModel free_model{FeeModel::Kind::Flat, 0.0, 0.0};
  s.markets["m"] = {{200.0, polymarket(0.04)}, {100.0, polymarket(0.07)}, {0.0, free_model}};
  s.finish();
  EXPECT_EQ(s.at("other", 150.0).taker, 0.07);
  EXPECT_EQ(s.at("m", -5.0).per, FeeModel::Per::Order);  // before the market's first: the venue's
  EXPECT_EQ(s.at("m", 50.0).taker, 0.0);
  EXPECT_EQ(s.at("m", 100.0).taker, 0.07);
  EXPECT_EQ(s.at("m", 250.0).taker, 0.04);
}

// The tick grid in force is the one at the market's time: a recorded change
// of the tick size changes which prices are refused.
TEST(SimTerms, TickGridChangesAtATime) {
  BookSim sim(0.0, 0.0, FillModel::deterministic(), 0.0, 0.0, 0);
  sim.set_venue_rules("polymarket");
  zv::MarketTerms coarse;
  coarse.tick_size = 0.01;
  coarse.min_size = 5;
  zv::MarketTerms fine = coarse;
  fine.tick_size = 0.001;
  sim.set_market_terms("m", coarse, std::nullopt);
  sim.set_market_terms("m", fine, 100.0);
  std::optional<SdkError> refused;

  sim.set_book("m", {{0.40, 10}}, {{0.60, 10}}, 50.0);
  EXPECT_TRUE(sim.submit_order_refusable(req("m", OrderSide::Buy, 0.505, 10), refused).empty());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SdkError::Kind::ValidationError);
  EXPECT_EQ(refused->detail(), "polymarket: price 0.505 is not on the market's tick size 0.01");
  refused.reset();
  EXPECT_TRUE(sim.submit_order_refusable(req("m", OrderSide::Buy, 0.50, 4), refused).empty());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->detail(), "polymarket: size 4 is below the market's minimum order size of 5 shares");

  sim.set_book("m", {{0.40, 10}}, {{0.60, 10}}, 150.0);
  refused.reset();
  EXPECT_FALSE(sim.submit_order_refusable(req("m", OrderSide::Buy, 0.505, 10), refused).empty());
  EXPECT_FALSE(refused);

  // No venue named: no rules, as before.
  sim.set_venue_rules(std::nullopt);
  sim.set_book("m", {{0.40, 10}}, {{0.60, 10}}, 50.0);
  EXPECT_FALSE(sim.submit_order_refusable(req("m", OrderSide::Buy, 0.5051, 2.5), refused).empty());
  EXPECT_FALSE(refused);
  EXPECT_THROW(sim.set_venue_rules("nasdaq"), zv::ArgError);
}

// Without the market's terms the venue's price range alone decides: the
// simulator takes and refuses exactly the prices the venue's rule does, near
// the range's ends as well as inside it.
TEST(SimTerms, PriceRangeWithoutTheMarketsTerms) {
  BookSim sim(0.0, 0.0, FillModel::deterministic(), 0.0, 0.0, 0);
  sim.set_venue_rules("polymarket");
  const zv::MarketTerms unknown;
  for (const double price : {0.00005, 0.0000999, 0.0001, 0.00011, 0.0005, 0.000999, 0.001, 0.0011, 0.5, 0.9989, 0.999,
                             0.99901, 0.9995, 0.9999, 0.99991, 0.99995, 1.0}) {
    SCOPED_TRACE(price);
    const OrderRequest r = req("m", OrderSide::Buy, price, 1);
    const std::optional<SdkError> want = zv::venue_price_refusal(zv::VenueRules::Polymarket, r, unknown);
    std::optional<SdkError> refused;
    const std::string id = sim.submit_order_refusable(r, refused);
    EXPECT_EQ(id.empty(), want.has_value());
    ASSERT_EQ(refused.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(refused->detail(), want->detail());
    }
  }
}

// Open buys reserve their cost while open: a partial fill settles its part
// from the balance and keeps the rest reserved, a cancel releases it, an
// order the free cash does not cover is refused, settlement pays in.
TEST(SimTerms, CashReservedWhileOpen) {
  BookSim sim(0.0, 0.0, FillModel::deterministic(), 0.0, 0.0, 0);
  sim.set_cash(100.0);
  sim.set_book("m", {{0.40, 10}}, {{0.60, 10}}, 10.0);
  const std::string id = sim.submit_order(req("m", OrderSide::Buy, 0.50, 10));
  EXPECT_EQ(sim.cash(), std::make_pair(100.0, 5.0));

  sim.set_trades("m", {{0.50, 4, OrderSide::Sell}}, 11.0);  // 4 of it fill at 0.50
  EXPECT_DOUBLE_EQ(sim.cash().first, 98.0);
  EXPECT_DOUBLE_EQ(sim.cash().second, 3.0);

  std::optional<SdkError> refused;
  EXPECT_TRUE(sim.submit_order_refusable(req("m", OrderSide::Buy, 0.50, 191), refused).empty());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SdkError::Kind::OrderError);
  EXPECT_EQ(refused->detail(), "book_sim: order needs " + zv::fmt_float(95.5) + " but only " + zv::fmt_float(95.0) +
                                   " cash is free");
  // As the venue stood in for refuses it.
  sim.set_venue_rules("polymarket");
  refused.reset();
  sim.submit_order_refusable(req("m", OrderSide::Buy, 0.50, 191), refused);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SdkError::Kind::ExchangeError);
  EXPECT_EQ(refused->http_status(), 400);
  EXPECT_EQ(refused->detail(), R"(polymarket order rejected (400 Bad Request): {"error":"not enough balance / allowance"})");
  sim.set_venue_rules("kalshi");
  refused.reset();
  sim.submit_order_refusable(req("m", OrderSide::Buy, 0.50, 191), refused);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->detail().rfind("kalshi order rejected (400 Bad Request): ", 0), 0u);
  sim.set_venue_rules(std::nullopt);

  sim.cancel_order(id);
  EXPECT_EQ(sim.cash(), std::make_pair(98.0, 0.0));
  EXPECT_FALSE(sim.submit_order_refusable(req("m", OrderSide::Buy, 0.50, 196), refused).empty());
  sim.cancel_all();

  sim.settle_position("m", Side::Yes, 4.0, 1.0);
  EXPECT_DOUBLE_EQ(sim.cash().first, 102.0);
  EXPECT_EQ(sim.held("m", Side::Yes), 0.0);
}

// The fee schedule charges fills and the reservation covers the most fee the
// rest can cost (as a maker, once it rests); the paper venue settles the same way.
TEST(SimTerms, FeesByScheduleSettleFromCash) {
  zv::FeeSchedule s;
  s.model = kalshi_taker();
  BookSim sim(0.0, 0.0, FillModel::deterministic(), 0.0, 0.0, 0);
  sim.set_fee_schedule(s);
  sim.set_cash(10.0);
  sim.set_book("m", {{0.40, 10}}, {{0.50, 3}, {0.60, 7}}, 1.0);
  sim.submit_order(req("m", OrderSide::Buy, 0.50, 10));  // takes 3 at 0.50, rests 7
  sim.tick("m");
  const auto fills = sim.poll_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_NEAR(fills[0].fee, 0.06, 1e-12);
  EXPECT_NEAR(sim.cash().first, 10.0 - 1.5 - 0.06, 1e-12);
  // 7 more at up to 0.50: 3.50. Resting, they fill only as a maker, and makers pay nothing here: the
  // order's rounded total stays 0.06, so no fee is held back (at the taker rate it could reach 0.18).
  EXPECT_NEAR(sim.cash().second, 3.5, 1e-12);

  zv::PaperExchange paper(0.0, 0.0, 1.0);
  paper.set_fee_schedule(s);
  paper.set_cash(10.0);
  paper.submit_order(req("m", OrderSide::Buy, 0.50, 10));
  paper.tick("m", 0.45);
  const auto paper_fills = paper.poll_fills();
  ASSERT_EQ(paper_fills.size(), 1u);
  EXPECT_NEAR(paper_fills[0].fee, 0.18, 1e-12);
  EXPECT_NEAR(paper.cash().first, 10.0 - 5.0 - 0.18, 1e-12);
  EXPECT_EQ(paper.cash().second, 0.0);
}

// No price makes a reserve that overflows, goes below nothing or stops short
// of what a market order can pay: a market buy walks the book whatever its
// price, so it holds back the top of the range (or its price when higher).
TEST(SimTerms, ReservesNeverOverflowNorFallShort) {
  struct Case {
    const char* venue;  // nullptr: none
    OrderRequest order;
    bool taken;
    double reserved;
  } cases[] = {
      {nullptr, market(req("m", OrderSide::Buy, 1e308, 10)), false, 0.0},  // 1e309: no cash covers it
      {nullptr, req("m", OrderSide::Buy, 1e308, 10), false, 0.0},
      {nullptr, market(req("m", OrderSide::Buy, 5e-324, 10)), true, 10.0},
      {nullptr, market(req("m", OrderSide::Buy, 0.30, 10)), true, 10.0},
      {nullptr, market(req("m", OrderSide::Buy, 0.0, 10)), true, 10.0},
      {nullptr, req("m", OrderSide::Buy, 0.0, 10), true, 0.0},
      {"kalshi", market(req("m", OrderSide::Sell, 0.0, 10)), true, 10.0},  // opens NO at up to 1
      {"kalshi", market(req("m", OrderSide::Sell, 0.70, 10)), true, 10.0},
      {"kalshi", market(req("m", OrderSide::Sell, 2.0, 10)), false, 0.0},
      {"polymarket", market(req("m", OrderSide::Buy, 0.30, 10)), true, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.venue ? c.venue : "no venue") + " " + zv::fmt_float(c.order.price));
    BookSim sim(0.0, 0.0, FillModel::deterministic(), 0.0, 0.0, 0);
    if (c.venue) sim.set_venue_rules(c.venue);
    sim.set_cash(10.0);
    std::optional<SdkError> refused;
    const std::string id = sim.submit_order_refusable(c.order, refused);  // no book: it waits for one
    EXPECT_EQ(!id.empty(), c.taken);
    EXPECT_EQ(refused.has_value(), !c.taken);
    EXPECT_EQ(sim.cash(), std::make_pair(10.0, c.reserved));
    // The book it meets is dearer than any price it carried: the balance still covers it.
    sim.set_book("m", {{0.20, 100}}, {{0.95, 100}}, 1.0);
    sim.tick("m");
    EXPECT_GE(sim.cash().first, 0.0);
  }
}

// The rules as the live clients give them, from the terms alone.
TEST(SimTerms, VenueRuleRefusals) {
  zv::MarketTerms none;
  zv::MarketTerms kalshi;
  kalshi.tick_size = 0.01;
  const std::string huge = "polymarket: price " + zv::fmt_float(1e308) +
                           " is outside the venue's range 0.0001 to 0.9999 (the market's tick size is not known)";
  const std::string tiny =
      "kalshi: price " + zv::fmt_float(5e-324) + " is finer than the venue's price resolution of 0.0001";
  struct Case {
    const char* venue;
    OrderRequest order;
    const zv::MarketTerms* terms;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {"polymarket", req("m", OrderSide::Buy, 0.5051, 2.5), &none, nullptr},  // rules unknown: unchecked
      {"kalshi", req("T", OrderSide::Buy, 0.555, 1), &kalshi,
       "kalshi: price 0.555 is not on the price grid of T (steps of 0.01 from 0.00 to 1.00, linear_cent)"},
      {"kalshi", req("T", OrderSide::Buy, 0.55, 1.5), &none,
       "kalshi: size 1.5 is not a whole number of contracts (fractions of a contract only on markets with "
       "fractional trading enabled)"},
      {"kalshi", req("T", OrderSide::Buy, 0.55, 2), &kalshi, nullptr},
      // Every price against the venue's range, a market order's included, whatever the market's terms.
      {"polymarket", req("m", OrderSide::Buy, 1e308, 10), &none, huge.c_str()},
      {"polymarket", market(req("m", OrderSide::Buy, 2.0, 10)), &none,
       "polymarket: price 2 is outside the venue's range 0.0001 to 0.9999 (the market's tick size is not known)"},
      {"polymarket", market(req("m", OrderSide::Buy, 0.0, 10)), &none,
       "polymarket: price 0 is outside the venue's range 0.0001 to 0.9999 (the market's tick size is not known)"},
      {"polymarket", market(req("m", OrderSide::Buy, 0.0001, 10)), &none, nullptr},
      {"kalshi", market(req("T", OrderSide::Sell, 2.0, 5)), &none,
       "kalshi: price 2 is outside the venue's prices (above 0 and below 1)"},
      {"kalshi", market(req("T", OrderSide::Buy, 5e-324, 5)), &kalshi, tiny.c_str()},
      {"kalshi", req("T", OrderSide::Buy, 5e-324, 5), &none, tiny.c_str()},  // rounds to 0 ticks
      {"kalshi", market(req("T", OrderSide::Buy, 0.0, 5)), &none, nullptr},  // none: at the extreme
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.venue);
    const auto refused = zv::venue_rule_refusal(c.venue, c.order, *c.terms);
    if (!c.text) {
      EXPECT_FALSE(refused);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->detail(), c.text);
  }
}

}  // namespace
