#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "engine/engine.hpp"
#include "engine/quoter.hpp"
#include "quant/pricing/mm.hpp"

namespace zv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GlftQuote, ClosedForm) {
  // gamma 0.1, kappa 100, A 1, sigma 0.001, worked by hand.
  const quant::GlftQuote g = quant::glft_quote(0.1, 100.0, 1.0, 0.001);
  const double c1 = std::log1p(0.001) / 0.1;
  const double c2 = std::sqrt(0.1 / 200.0 * std::pow(1.001, 1001.0));
  EXPECT_DOUBLE_EQ(g.half_spread, c1 + 0.0005 * c2);
  EXPECT_DOUBLE_EQ(g.skew, 0.001 * c2);
  EXPECT_NEAR(g.half_spread, 0.01001, 1e-4);
  // Unusable parameters give no spread and no skew.
  for (const auto& bad : {quant::glft_quote(0.0, 1.0, 1.0, 0.1), quant::glft_quote(0.1, -1.0, 1.0, 0.1),
                          quant::glft_quote(0.1, 1.0, 0.0, 0.1), quant::glft_quote(0.1, 1.0, 1.0, kNaN)}) {
    EXPECT_EQ(bad.half_spread, 0.0);
    EXPECT_EQ(bad.skew, 0.0);
  }
}

QuoterSpec touch_spec() {
  QuoterSpec s;
  s.size = 5.0;
  s.max_inventory = 10.0;
  return s;
}

TEST(QuoteTargets, TouchSpreadSkewBandAndGrid) {
  struct Case {
    const char* what;
    double half_spread, skew, inventory, best_bid, best_ask;
    double bid, bid_size, ask, ask_size;
  };
  const Case cases[] = {
      {"at the touch, nothing held: no ask", 0, 0, 0, 0.45, 0.47, 0.45, 5, kNaN, 0},
      {"two ticks out", 2, 0, 3, 0.45, 0.47, 0.43, 5, 0.49, 3},
      {"long: both shifted down, the ask kept above the best bid", 0, 0.004, 8, 0.45, 0.47, 0.41, 2, 0.46, 5},
      {"at the band: no bid", 0, 0, 10, 0.45, 0.47, kNaN, 0, 0.47, 5},
      {"a negative spread stays passive", -3, 0, 6, 0.45, 0.47, 0.46, 4, 0.46, 5},
      {"at the grid's edges: no quote off (0, 1)", 1, 0, 2, 0.01, 0.99, kNaN, 0, kNaN, 0},
  };
  for (const Case& c : cases) {
    QuoterSpec s = touch_spec();
    s.half_spread = c.half_spread;
    s.skew = c.skew;
    const QuoteTargets t = quote_targets(s, c.best_bid, c.best_ask, c.inventory);
    SCOPED_TRACE(c.what);
    if (std::isnan(c.bid)) {
      EXPECT_TRUE(std::isnan(t.bid));
    } else {
      EXPECT_EQ(t.bid, c.bid);  // the grid's own doubles (k / 100), not k * 0.01
      EXPECT_EQ(t.bid_size, c.bid_size);
    }
    if (std::isnan(c.ask)) {
      EXPECT_TRUE(std::isnan(t.ask));
    } else {
      EXPECT_EQ(t.ask, c.ask);
      EXPECT_EQ(t.ask_size, c.ask_size);
    }
  }
}

TEST(QuoteTargets, ModelPricesAroundTheMid) {
  QuoterSpec s = touch_spec();
  s.mode = QuoterSpec::Mode::AvellanedaStoikov;
  s.gamma = 1.0;
  s.kappa = 50.0;
  s.sigma = 0.01;
  s.horizon = 100.0;
  // r = 0.5 - 4 * 1 * 1e-4 * 100 = 0.46; spread = 0.01 + 2 ln(1.02) = 0.0496
  QuoteTargets t = quote_targets(s, 0.40, 0.60, 4.0);
  EXPECT_EQ(t.bid, 0.43);
  EXPECT_EQ(t.ask, 0.49);
  s.mode = QuoterSpec::Mode::Glft;
  s.gamma = 0.1;
  s.kappa = 100.0;
  s.intensity = 1.0;
  s.sigma = 0.001;
  t = quote_targets(s, 0.40, 0.60, 0.0);
  EXPECT_EQ(t.bid, 0.48);  // half spread ~0.01 around 0.50
  EXPECT_TRUE(std::isnan(t.ask));
}

TEST(QuoterRules, WhenEachRuleRequotes) {
  auto run = [](QuoterSpec::Rule rule, double every) {
    QuoterSpec s = touch_spec();
    s.rule = rule;
    s.every = every;
    Quoter q(s);
    QuoteTargets out;
    std::string seen;
    // t, bid, ask, fill before
    const struct {
      double t, b, a;
      bool fill;
    } steps[] = {{0, 0.45, 0.47, false}, {1, 0.45, 0.47, false}, {2, 0.46, 0.47, false},
                 {3, 0.46, 0.47, true},  {4, 0.46, 0.46, false}, {9, 0.46, 0.47, false}};
    for (const auto& st : steps) {
      if (st.fill) q.filled("m");
      seen += q.decide("m", st.t, st.b, st.a, 0.0, out) ? '1' : '0';
    }
    return seen;
  };
  EXPECT_EQ(run(QuoterSpec::Rule::Touch, 0), "101100");  // first book, a new bid, a fill; crossed: nothing
  EXPECT_EQ(run(QuoterSpec::Rule::Fill, 0), "100100");
  EXPECT_EQ(run(QuoterSpec::Rule::Every, 2.5), "100101");
  QuoterSpec other = touch_spec();
  other.market = "x";
  Quoter q(other);
  EXPECT_FALSE(q.quotes("m"));
  EXPECT_TRUE(q.quotes("x"));
}

// The venue's minimum is read only when the quotes are worked out again, and
// no side is quoted under it: 3 held under a minimum of 5 is no ask.
TEST(QuoterRules, NoQuoteUnderTheVenuesMinimum) {
  Quoter q(touch_spec());
  struct Reads {
    int n = 0;
    double least = 5.0;
  } reads;
  const MinSizeOf min_size{[](const void* c) {
                             auto& r = *static_cast<Reads*>(const_cast<void*>(c));
                             ++r.n;
                             return r.least;
                           },
                           &reads};
  QuoteTargets out;
  ASSERT_TRUE(q.decide("m", 0, 0.45, 0.47, 3.0, out, min_size));
  EXPECT_EQ(out.bid_size, 5.0);
  EXPECT_TRUE(std::isnan(out.ask));
  EXPECT_FALSE(q.decide("m", 1, 0.45, 0.47, 3.0, out, min_size));  // nothing moved: not read again
  EXPECT_EQ(reads.n, 1);
  ASSERT_TRUE(q.decide("m", 2, 0.45, 0.47, 6.0, out, min_size));  // 6 held: the ask is 5 of them
  EXPECT_EQ(reads.n, 2);
  EXPECT_EQ(out.ask_size, 5.0);
  EXPECT_TRUE(std::isnan(out.bid));  // the band of 10 leaves room for 4: no bid
  reads.least = kNaN;  // an unreadable minimum is none
  ASSERT_TRUE(q.decide("m", 3, 0.45, 0.47, 3.0, out, min_size));
  EXPECT_EQ(out.ask_size, 3.0);
}

TEST(QuoterSpec, RefusesValuesOutOfRange) {
  const auto refused = [](auto change) {
    QuoterSpec s;
    change(s);
    return [s] { s.check(); };
  };
  EXPECT_THROW(refused([](QuoterSpec& s) { s.size = 0.0; })(), ArgError);
  EXPECT_THROW(refused([](QuoterSpec& s) { s.tick = kNaN; })(), ArgError);
  EXPECT_THROW(refused([](QuoterSpec& s) { s.max_inventory = -1.0; })(), ArgError);
  EXPECT_THROW(refused([](QuoterSpec& s) {
                 s.rule = QuoterSpec::Rule::Every;
                 s.every = 0.0;
               })(),
               ArgError);
  EXPECT_THROW(refused([](QuoterSpec& s) {
                 s.mode = QuoterSpec::Mode::Glft;
                 s.intensity = 0.0;
               })(),
               ArgError);
  EXPECT_NO_THROW(refused([](QuoterSpec& s) { s.half_spread = -2.0; })());
}

EngineOptions book_sim_options() {
  EngineOptions o;
  o.exchange_type = "book_sim";
  RiskConfig rc;
  rc.rate_limit_burst = 1'000'000;
  rc.rate_limit_sustained = 1'000'000;
  rc.dedup_window_ms = 0;
  o.risk_config = rc;
  return o;
}

TEST(EngineRequote, KeepsMatchingOrdersAndReplacesTheRest) {
  Engine e(book_sim_options());
  e.update_book("m", {{0.45, 10.0}}, {{0.47, 10.0}}, 100.0, std::nullopt);
  using R = Engine::RequoteOrder;
  const auto first = e.requote("m", {R{OrderSide::Buy, 0.45, 2.0}, R{OrderSide::Buy, 0.44, 2.0}}, std::nullopt, false);
  ASSERT_FALSE(first.error);
  ASSERT_EQ(first.order_ids.size(), 2u);
  // keep: the 0.45 bid stays (same id), the 0.44 goes, a 0.43 comes.
  const auto second = e.requote("m", {R{OrderSide::Buy, 0.43, 2.0}, R{OrderSide::Buy, 0.45, 2.0}}, std::nullopt, true);
  ASSERT_EQ(second.order_ids.size(), 2u);
  EXPECT_EQ(second.order_ids[1], first.order_ids[0]);
  EXPECT_NE(second.order_ids[0], first.order_ids[1]);
  std::vector<double> open;
  for (const Order& o : e.open_orders_for_market("m")) open.push_back(o.price);
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<double>{0.43, 0.45}));
  // without keep every one is placed again; none at all cancels all
  const auto third = e.requote("m", {R{OrderSide::Buy, 0.45, 2.0}}, std::nullopt, false);
  EXPECT_NE(third.order_ids[0], first.order_ids[0]);
  e.requote("m", {}, std::nullopt, false);
  EXPECT_TRUE(e.open_orders_for_market("m").empty());
}

// Keep against a model of it, case by case: each wanted order is met by at
// most one open order of the market with the same side, order side, price
// and remaining size (which then keeps its id); every other open order of
// the market is cancelled and the unmet wanted orders placed. Another
// market's order is never touched.
TEST(EngineRequote, KeepMeetsEachWantedOrderOnceAndCancelsTheRest) {
  using R = Engine::RequoteOrder;
  const R bid45{OrderSide::Buy, 0.45, 2.0, Side::Yes};
  const R bid44{OrderSide::Buy, 0.44, 2.0, Side::Yes};
  const R bid45_big{OrderSide::Buy, 0.45, 3.0, Side::Yes};
  const R no45{OrderSide::Buy, 0.45, 2.0, Side::No};
  struct Case {
    const char* name;
    std::vector<R> open, want;
    std::vector<bool> kept;  // per wanted order: an open order stays for it
  };
  const std::vector<Case> cases = {
      {"all met", {bid45, bid44}, {bid44, bid45}, {true, true}},
      {"nothing met", {bid45, bid44}, {bid45_big}, {false}},
      {"a twin is cancelled", {bid45, bid45}, {bid45}, {true}},
      {"twins both met", {bid45, bid45}, {bid45, bid45}, {true, true}},
      {"other side of the market", {bid45}, {no45}, {false}},
      {"one met, one new, one gone", {bid44, bid45, bid45_big}, {bid45, no45}, {true, false}},
      {"nothing wanted", {bid45, bid44}, {}, {}},
      {"nothing open", {}, {bid45, bid44}, {false, false}},
  };
  const auto same_terms = [](const R& a, const R& b) {
    return a.side == b.side && a.order_side == b.order_side && a.price == b.price && a.size == b.size;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(book_sim_options());
    e.update_book("m", {{0.40, 10.0}}, {{0.50, 10.0}}, 100.0, std::nullopt);
    e.update_book("n", {{0.40, 10.0}}, {{0.50, 10.0}}, 100.0, std::nullopt);
    const auto other = e.requote("n", {bid45}, std::nullopt, false);
    const auto before = e.requote("m", c.open, std::nullopt, false);
    ASSERT_FALSE(before.error);
    ASSERT_EQ(before.order_ids.size(), c.open.size());
    const auto after = e.requote("m", c.want, std::nullopt, true);
    ASSERT_FALSE(after.error);
    ASSERT_EQ(after.order_ids.size(), c.want.size());
    // A kept id is an open order's of the same terms (which of twins: the
    // table's order), each kept once; a new one is no earlier order's.
    std::set<std::string> ids_after(after.order_ids.begin(), after.order_ids.end());
    EXPECT_EQ(ids_after.size(), c.want.size());
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      const auto at = std::find(before.order_ids.begin(), before.order_ids.end(), after.order_ids[k]);
      ASSERT_EQ(at != before.order_ids.end(), c.kept[k]) << k;
      if (c.kept[k]) {
        EXPECT_TRUE(same_terms(c.open[static_cast<std::size_t>(at - before.order_ids.begin())], c.want[k])) << k;
      }
    }
    // Open now: exactly the wanted orders, under the ids the call gave.
    std::vector<std::string> open_ids;
    for (const Order& o : e.open_orders_for_market("m")) {
      open_ids.push_back(o.id);
      const auto at = std::find(after.order_ids.begin(), after.order_ids.end(), o.id);
      ASSERT_NE(at, after.order_ids.end());
      const R& w = c.want[static_cast<std::size_t>(at - after.order_ids.begin())];
      EXPECT_EQ(o.side, w.side);
      EXPECT_EQ(o.order_side, w.order_side);
      EXPECT_EQ(o.price, w.price);
      EXPECT_EQ(o.remaining_size, w.size);
    }
    EXPECT_EQ(open_ids.size(), c.want.size());
    // Every open order not kept was cancelled.
    for (const std::string& id : before.order_ids) {
      if (std::find(after.order_ids.begin(), after.order_ids.end(), id) == after.order_ids.end()) {
        EXPECT_EQ(e.orders().get(id)->status, OrderStatus::Canceled) << id;
      }
    }
    ASSERT_EQ(e.open_orders_for_market("n").size(), 1u);
    EXPECT_EQ(e.open_orders_for_market("n")[0].id, other.order_ids[0]);
  }
}

}  // namespace
}  // namespace zv
