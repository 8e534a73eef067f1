#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "engine/parity.hpp"

namespace {

using zv::ArgError;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(CheckParity, DeviationAndViolation) {
  struct Case {
    double yes, no, threshold;
    double deviation;  // NaN: expect NaN
    bool violation;
  };
  const Case cases[] = {
      {0.55, 0.50, 0.02, 0.05, true},
      {0.5, 0.5, 0.02, 0.0, false},
      {0.45, 0.50, 0.02, 0.05, true},     // under parity counts the same
      {0.51, 0.50, 0.02, 0.01, false},
      {0.55, 0.50, kNaN, 0.05, false},     // a NaN threshold never flags
      {kNaN, 0.5, 0.02, kNaN, false},
      {0.5, kInf, 0.02, kNaN, false},
      {-kInf, 0.5, 0.0, kNaN, false},
  };
  for (const auto& c : cases) {
    zv::ParityResult r = zv::check_parity("M", c.yes, c.no, c.threshold, "paper");
    if (std::isnan(c.deviation))
      EXPECT_TRUE(std::isnan(r.deviation)) << c.yes << " " << c.no;
    else
      EXPECT_NEAR(r.deviation, c.deviation, 1e-12) << c.yes << " " << c.no;
    EXPECT_EQ(r.is_violation, c.violation) << c.yes << " " << c.no;
    EXPECT_EQ(r.market_id, "M");
    EXPECT_EQ(r.exchange, "paper");
    EXPECT_TRUE(r.yes_price == c.yes || (std::isnan(c.yes) && std::isnan(r.yes_price)));
  }
  EXPECT_EQ(zv::repr(zv::check_parity("M", 0.55, 0.50, 0.02, "x")),
            "ParityResult(M yes=0.5500 no=0.5000 dev=0.0500 violation=true)");
  EXPECT_EQ(zv::repr(zv::check_parity("M", kNaN, 0.5, 0.02, "x")),
            "ParityResult(M yes=NaN no=0.5000 dev=NaN violation=false)");
}

TEST(CheckEventParity, SumsOutcomePrices) {
  auto r = zv::check_event_parity("ev", {0.30, 0.30, 0.30}, 0.02, "paper");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->market_id, "ev");
  EXPECT_NEAR(r->yes_price, 0.90, 1e-12);
  EXPECT_NEAR(r->no_price, 0.10, 1e-12);
  EXPECT_NEAR(r->deviation, 0.10, 1e-12);
  EXPECT_TRUE(r->is_violation);

  // A missing outcome (0) is just left out of the sum.
  r = zv::check_event_parity("ev", {0.5, 0.0, 0.49}, 0.02, "paper");
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->yes_price, 0.99, 1e-12);
  EXPECT_FALSE(r->is_violation);

  EXPECT_FALSE(zv::check_event_parity("ev", {}, 0.02, "paper"));
  EXPECT_FALSE(zv::check_event_parity("ev", {0.0, -1.0}, 0.02, "paper"));

  // NaN counts as a price, then poisons the figures without flagging.
  r = zv::check_event_parity("ev", {kNaN, 0.0}, 0.02, "paper");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->yes_price) && std::isnan(r->no_price) && std::isnan(r->deviation));
  EXPECT_FALSE(r->is_violation);
}

TEST(CrossVenueArbitrage, PairsInOrder) {
  using Q = zv::VenueQuote;
  auto ops = zv::detect_cross_venue_arbitrage("m", {Q{"X", 0.50, 0.52, 0.0}, Q{"Y", 0.56, 0.58, 0.0}}, 100.0);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].buy_exchange, "X");
  EXPECT_EQ(ops[0].sell_exchange, "Y");
  EXPECT_DOUBLE_EQ(ops[0].buy_price, 0.52);
  EXPECT_DOUBLE_EQ(ops[0].sell_price, 0.56);
  EXPECT_NEAR(ops[0].raw_edge, 0.04, 1e-12);
  EXPECT_NEAR(ops[0].net_edge, 0.04, 1e-12);
  EXPECT_TRUE(ops[0].is_executable);
  EXPECT_EQ(zv::repr(ops[0]), "ArbitrageOpportunity(m buy@X=0.5200 sell@Y=0.5600 edge=0.0400 net=0.0400 size=100.0)");

  // Fees that eat the edge: still listed, not executable.
  ops = zv::detect_cross_venue_arbitrage("m", {Q{"X", 0.50, 0.52, 0.1}, Q{"Y", 0.56, 0.58, 0.1}}, 100.0);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_NEAR(ops[0].net_edge, 0.04 - (0.056 + 0.052), 1e-12);
  EXPECT_FALSE(ops[0].is_executable);

  // Reverse direction: the later venue is the cheap one.
  ops = zv::detect_cross_venue_arbitrage("m", {Q{"Y", 0.56, 0.58, 0.0}, Q{"X", 0.50, 0.52, 0.0}}, 0.0);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].buy_exchange, "X");
  EXPECT_EQ(ops[0].sell_exchange, "Y");
  EXPECT_FALSE(ops[0].is_executable);  // no size allowed

  // Three venues: pairs (0,1), (0,2), (1,2); overlapping books yield nothing.
  ops = zv::detect_cross_venue_arbitrage(
      "m", {Q{"A", 0.40, 0.42, 0.0}, Q{"B", 0.41, 0.43, 0.0}, Q{"C", 0.45, 0.46, 0.0}}, 10.0);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].buy_exchange + ops[0].sell_exchange, "AC");
  EXPECT_EQ(ops[1].buy_exchange + ops[1].sell_exchange, "BC");

  EXPECT_TRUE(zv::detect_cross_venue_arbitrage("m", {Q{"A", 0.4, 0.5, 0.0}}, 10.0).empty());
}

TEST(CrossVenueArbitrage, TieGoesToSecondDirection) {
  // Both crossed by the same amount: a == b, so the second rule (buy on j) wins.
  using Q = zv::VenueQuote;
  auto ops = zv::detect_cross_venue_arbitrage("m", {Q{"I", 0.60, 0.50, 0.0}, Q{"J", 0.60, 0.50, 0.0}}, 1.0);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].buy_exchange, "J");
  EXPECT_EQ(ops[0].sell_exchange, "I");
}

TEST(EventArbitrage, Table) {
  struct Case {
    std::vector<double> prices;
    double fee;
    std::optional<std::string> direction;
    double net;
  };
  const Case cases[] = {
      {{0.30, 0.30, 0.30}, 0.002, "buy_all", 0.094},
      {{0.40, 0.40, 0.30}, 0.002, "sell_all", 0.094},
      {{0.334, 0.335, 0.335}, 0.002, std::nullopt, 0.0},  // |0.004| <= 0.006
      {{0.30, 0.0, 0.30}, 0.002, std::nullopt, 0.0},      // a missing or zero price
      {{0.30, -0.1, 0.30}, 0.002, std::nullopt, 0.0},
      {{0.30, kNaN, 0.30}, 0.002, std::nullopt, 0.0},     // no NaN edges
      {{0.30, kInf}, 0.002, std::nullopt, 0.0},
      {{}, 0.002, std::nullopt, 0.0},                     // nothing to trade
  };
  for (const auto& c : cases) {
    auto o = zv::detect_event_arbitrage("ev", "paper", c.prices, c.fee);
    ASSERT_EQ(o.has_value(), c.direction.has_value()) << c.prices.size();
    if (!o) continue;
    EXPECT_EQ(o->direction, *c.direction);
    EXPECT_NEAR(o->net_edge, c.net, 1e-12);
    EXPECT_TRUE(o->is_executable);
    EXPECT_EQ(o->exchange, "paper");
  }
  auto o = zv::detect_event_arbitrage("ev", "paper", {0.30, 0.30, 0.30}, 0.002);
  EXPECT_EQ(zv::repr(*o), "EventArbitrageOpportunity(event='ev' sum=0.9000 overround=-0.1000 dir=buy_all edge=0.0940)");
}

TEST(ParityArbitrage, CrossedBookOnly) {
  auto o = zv::detect_parity_arbitrage("m", "paper", 0.52, 0.50, 0.002, 50.0);
  ASSERT_TRUE(o);
  EXPECT_NEAR(o->no_ask, 0.48, 1e-12);
  EXPECT_NEAR(o->total_cost, 0.98, 1e-12);
  EXPECT_NEAR(o->raw_edge, 0.02, 1e-12);
  EXPECT_NEAR(o->net_edge, 0.016, 1e-12);
  EXPECT_TRUE(o->is_executable);
  EXPECT_EQ(zv::repr(*o), "ParityArbitrageOpportunity(m yes_ask=0.5000 no_ask=0.4800 cost=0.9800 edge=0.0160)");

  o = zv::detect_parity_arbitrage("m", "paper", 0.52, 0.50, 0.002, 0.0);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->is_executable);

  struct None {
    double bid, ask;
  };
  for (None c : {None{0.50, 0.52}, None{1.0, 0.5}, None{1.2, 0.5}, None{0.0, 0.5}, None{0.5, 0.0},
                 None{0.52, kInf}, None{kNaN, 0.5}, None{kInf, 0.5}})
    EXPECT_FALSE(zv::detect_parity_arbitrage("m", "paper", c.bid, c.ask, 0.002, 50.0)) << c.bid << " " << c.ask;
}

TEST(LatencyArbitrage, Table) {
  zv::LatencyInputs in;
  in.ref_price = 100.05;
  in.ref_bid = 100.0;
  in.market_bid = 0.49;
  in.market_ask = 0.55;
  in.staleness_ms = 1234.4;
  // mid 0.52 + 1.6 * 0.05 = 0.60 against the ask 0.55
  auto o = zv::detect_latency_arbitrage(in, 1.6, 500.0, 0.02, 0.002);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->direction, "buy");
  EXPECT_NEAR(o->expected_price, 0.60, 1e-9);
  EXPECT_DOUBLE_EQ(o->market_price, 0.55);
  EXPECT_NEAR(o->edge, 0.048, 1e-9);
  EXPECT_NEAR(o->ref_price_change, 0.05, 1e-9);
  EXPECT_EQ(zv::repr(*o), "LatencyArbOpportunity(dir=buy expected=0.6000 market=0.5500 edge=0.0480 stale=1234ms)");

  // Too fresh: the market feed must have been quiet for min_age_ms.
  in.staleness_ms = 400.0;
  EXPECT_FALSE(zv::detect_latency_arbitrage(in, 1.6, 500.0, 0.02, 0.002));
  in.staleness_ms = 1000.0;

  // A large move is clamped to 0.99.
  o = zv::detect_latency_arbitrage(in, 100.0, 500.0, 0.02, 0.002);
  ASSERT_TRUE(o);
  EXPECT_DOUBLE_EQ(o->expected_price, 0.99);

  // A fall: sell at the bid.
  in.ref_price = 99.9;
  o = zv::detect_latency_arbitrage(in, 1.0, 500.0, 0.02, 0.002);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->direction, "sell");
  EXPECT_DOUBLE_EQ(o->market_price, 0.49);
  EXPECT_NEAR(o->expected_price, 0.42, 1e-9);
  EXPECT_NEAR(o->edge, 0.49 - 0.42 - 0.002, 1e-9);

  // Without a bid the reference baseline is its own price: no change, no edge.
  in.ref_bid = 0.0;
  EXPECT_FALSE(zv::detect_latency_arbitrage(in, 1.0, 500.0, 0.02, 0.002));

  // Non-finite or one-sided inputs are refused.
  zv::LatencyInputs bad = in;
  bad.ref_price = kNaN;
  EXPECT_FALSE(zv::detect_latency_arbitrage(bad, 1.0, 0.0, 0.0, 0.0));
  bad = in;
  bad.market_ask = kInf;
  EXPECT_FALSE(zv::detect_latency_arbitrage(bad, 1.0, 0.0, 0.0, 0.0));
  bad = in;
  bad.market_bid = 0.0;
  EXPECT_FALSE(zv::detect_latency_arbitrage(bad, 1.0, 0.0, 0.0, 0.0));
}

TEST(QuoteHelpers, MidOrLastPrice) {
  EXPECT_DOUBLE_EQ(zv::quote_price(0.7, 0.40, 0.44), 0.42);
  EXPECT_DOUBLE_EQ(zv::quote_price(0.7, 0.0, 0.44), 0.7);
  EXPECT_DOUBLE_EQ(zv::quote_price(-0.2, kNaN, 0.44), -0.2);
}

TEST(Cointegration, ArgumentChecksInOrder) {
  struct Case {
    std::vector<double> a, b;
    const char* message;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, "prices_a and prices_b must have the same length"},
      {{1, 2, 3}, {1, 2, 3, 4, 5}, "prices_a and prices_b must have the same length"},
      {{1, 2, 3, 4}, {1, 2, 3, 4}, "need at least 5 observations for cointegration test"},
      {{}, {}, "need at least 5 observations for cointegration test"},
      {{1, 2, kNaN, 4, 5}, {1, 1, 1, 1, 1}, "price series contain non-finite values"},
      {{1, 2, 3, 4, 5}, {1, 2, 3, kInf, 5}, "price series contain non-finite values"},
      {{1, 2, 3, 4, 5}, {3, 3, 3, 3, 3}, "prices_b has zero variance"},
  };
  for (const auto& c : cases) {
    try {
      zv::cointegration_test(c.a, c.b);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ArgError& e) {
      EXPECT_EQ(e.kind(), ArgError::Kind::Value);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Cointegration, ExactMultipleIsDegenerate) {
  std::vector<double> b{1.0, 1.5, 0.7, 2.2, 3.1, 2.9};
  std::vector<double> a;
  for (double x : b) a.push_back(2.0 * x);
  auto c = zv::cointegration_test(a, b);
  EXPECT_EQ(c.hedge_ratio, 2.0);
  ASSERT_EQ(c.residuals.size(), b.size());
  for (double r : c.residuals) EXPECT_EQ(r, 0.0);
  EXPECT_EQ(c.adf_statistic, -kInf);
}

TEST(SpreadZscore, Windows) {
  struct Case {
    std::vector<double> r;
    std::size_t lookback;
    double z;
  };
  const double full = (5.0 - 3.0) / std::sqrt(2.5);
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 3, 1.0},
      {{1, 2, 3, 4, 5}, 10, full},
      {{1, 2, 3, 4, 5}, 5, full},
      {{1, 2, 3, 4, 5}, 1, 0.0},
      {{1, 2, 3, 4, 5}, 0, 0.0},
      {{7}, 5, 0.0},
      {{}, 5, 0.0},
      {{2, 2, 2, 2}, 4, 0.0},
      {{1, 9, 3}, 2, -3.0 / std::sqrt(18.0)},  // window [9, 3]: mean 6, sd sqrt(18)
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(zv::spread_zscore(c.r, c.lookback), c.z, 1e-12) << c.r.size() << " " << c.lookback;
  }
  EXPECT_TRUE(std::isnan(zv::spread_zscore(std::vector<double>{1, kNaN, 3}, 3)));
}

}  // namespace
