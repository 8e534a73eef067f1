// Polymarket's order rules as pure checks: which rule an order breaks, with
// the figures named, for resting and market-style orders.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/rules.hpp"

namespace {

using namespace zv;
using polymarket::MarketRules;
using polymarket::Rule;

OrderRequest limit(double price, double size, TimeInForce tif = TimeInForce::GTC, OrderSide side = OrderSide::Buy) {
  return OrderRequest::make("123", Side::Yes, side, size, price, OrderType::Limit, tif, true, std::string("123"));
}
OrderRequest market(double price, double size, OrderSide side = OrderSide::Buy) {
  return OrderRequest::make("123", Side::Yes, side, size, price, OrderType::Market, TimeInForce::GTC, false,
                            std::string("123"));
}

MarketRules rules(double tick = 0.01, double min_size = 5.0, std::optional<bool> neg = false) {
  MarketRules r;
  r.tick_size = tick;
  r.min_order_size = min_size;
  r.neg_risk = neg;
  return r;
}

TEST(PolymarketRules, WhichRuleAnOrderBreaks) {
  struct Case {
    const char* name;
    OrderRequest request;
    MarketRules rules;
    Rule rule;
    const char* text;
  } cases[] = {
      {"on the tick", limit(0.57, 10), rules(), Rule::None, ""},
      {"on a fine tick", limit(0.975, 10), rules(0.001), Rule::None, ""},
      {"off the tick", limit(0.123, 10), rules(), Rule::TickSize,
       "polymarket: price 0.123 is not on the market's tick size 0.01"},
      {"off a coarse tick", limit(0.975, 10), rules(0.01), Rule::TickSize,
       "polymarket: price 0.975 is not on the market's tick size 0.01"},
      {"below the range", limit(0.001, 10), rules(), Rule::PriceRange,
       "polymarket: price 0.001 is outside the market's range 0.01 to 0.99 (tick size 0.01)"},
      {"near one on a fine tick", limit(0.995, 10), rules(0.001), Rule::None, ""},
      {"one", limit(1.0, 10), rules(), Rule::PriceRange,
       "polymarket: price 1 is outside the market's range 0.01 to 0.99 (tick size 0.01)"},
      {"below the minimum size", limit(0.5, 4.99), rules(), Rule::MinSize,
       "polymarket: size 4.99 is below the market's minimum order size of 5 shares"},
      {"the minimum size", limit(0.5, 5), rules(), Rule::None, ""},
      {"minimum unknown", limit(0.5, 1), rules(0.01, 0.0), Rule::None, ""},
      {"three decimals of size", limit(0.5, 5.001), rules(), Rule::Decimals,
       "polymarket: size 5.001 has more than 2 decimals, the venue's limit for order sizes"},
      {"GTD without an expiry", limit(0.5, 10, TimeInForce::GTD), rules(), Rule::Expiration,
       "polymarket: a GTD order needs an expiration at least 60 seconds ahead (the venue's threshold); this client "
       "sends none (expiration 0), which the venue refuses: use GTC"},
      {"Day rests as GTC", limit(0.5, 10, TimeInForce::Day), rules(), Rule::None, ""},
      {"neg-risk market, flag off", limit(0.5, 10), rules(0.01, 5, true), Rule::NegRisk,
       "polymarket: the market of token 123 trades on the neg-risk exchange but the order has neg_risk=False (it "
       "would be signed for the wrong exchange)"},
      {"neg-risk unknown", limit(0.5, 10), rules(0.01, 5, std::nullopt), Rule::None, ""},
      {"market buy of a dollar", market(0.5, 2), rules(), Rule::None, ""},
      {"market buy under a dollar", market(0.5, 1.5), rules(), Rule::MinSize,
       "polymarket: a market buy of 0.75 (price * size) is below the venue's minimum of 1"},
      {"market buy: no share minimum", market(0.5, 3), rules(0.01, 5), Rule::None, ""},
      {"market buy spends three decimals", market(0.33, 10.01), rules(), Rule::Decimals,
       "polymarket: a market buy's collateral (price * size) 3.3033 has more than 2 decimals, the venue's limit"},
      {"market buy gets four decimals", market(0.64, 1.5625), rules(), Rule::None, ""},
      {"market buy gets five decimals", market(0.32, 3.15625), rules(), Rule::Decimals,
       "polymarket: a market buy's size 3.15625 has more than 4 decimals, the venue's limit"},
      {"market sell", market(0.33, 10.01, OrderSide::Sell), rules(), Rule::None, ""},
      {"market sell of three decimals", market(0.5, 10.005, OrderSide::Sell), rules(), Rule::Decimals,
       "polymarket: a market sell's size 10.005 has more than 2 decimals, the venue's limit"},
      {"market sell gets five decimals", market(0.333, 10.01, OrderSide::Sell), rules(0.001), Rule::Decimals,
       "polymarket: a market sell's collateral (price * size) 3.33333 has more than 4 decimals, the venue's limit"},
      {"a FAK limit order follows the market rules", limit(0.5, 1.5, TimeInForce::FAK), rules(), Rule::MinSize,
       "polymarket: a market buy of 0.75 (price * size) is below the venue's minimum of 1"},
  };
  for (const auto& cs : cases) {
    const auto v = polymarket::check_order(cs.request, cs.rules);
    EXPECT_EQ(v.rule, cs.rule) << cs.name << ": " << v.text;
    EXPECT_EQ(v.text, cs.text) << cs.name;
  }
}

TEST(PolymarketRules, RepliesOfTheVenue) {
  const auto book = live::parse_json(R"({"tick_size":"0.001","min_order_size":"15","neg_risk":true})");
  const auto r = polymarket::rules_from_book(*book);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tick_size, 0.001);
  EXPECT_EQ(r->min_order_size, 15.0);
  EXPECT_EQ(r->neg_risk, true);
  for (const char* bad : {R"({"tick_size":"0"})", R"({"tick_size":"1"})", R"({"tick_size":"x"})", R"({})", "[]"})
    EXPECT_FALSE(polymarket::rules_from_book(*live::parse_json(bad))) << bad;
  EXPECT_EQ(polymarket::tick_from_reply(*live::parse_json(R"({"minimum_tick_size":0.01})")), 0.01);
  EXPECT_FALSE(polymarket::tick_from_reply(*live::parse_json(R"({"minimum_tick_size":-1})")));
  EXPECT_TRUE(
      polymarket::mentions_tick_size("order 0x1 is invalid. Price (0.975) breaks minimum tick size rule: 0.01"));
  EXPECT_TRUE(polymarket::is_duplicate_refusal("order 0x1 is invalid. Duplicated."));
  EXPECT_FALSE(polymarket::is_duplicate_refusal("not enough balance / allowance"));
}

}  // namespace

namespace {

// GET /clob-markets/{condition} "fd" (https://docs.polymarket.com/api-reference/markets/get-clob-market-info).
TEST(PolymarketRules, TheMarketsFeeCurve) {
  struct Case {
    const char* reply;
    std::optional<std::pair<double, double>> curve;
  } cases[] = {
      {R"({"mts":0.01,"fd":{"r":0.02,"e":2,"to":true}})", std::pair{0.02, 2.0}},
      {R"({"fd":{"r":"0.072","e":"1"}})", std::pair{0.072, 1.0}},
      {R"({"mts":0.01})", std::pair{0.0, 1.0}},  // no curve: a market without fees
      {R"({"fd":{"r":0.02}})", std::nullopt},     {R"({"fd":{"r":0.02,"e":-1}})", std::nullopt},
      {R"({"fd":{"r":"x","e":1}})", std::nullopt}, {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = polymarket::fee_curve_from_reply(boost::json::parse(c.reply));
    ASSERT_EQ(got.has_value(), c.curve.has_value()) << c.reply;
    if (got) {
      EXPECT_EQ(std::pair(got->rate, got->exponent), *c.curve) << c.reply;
    }
  }
  EXPECT_EQ(polymarket::condition_from_reply(boost::json::parse(R"({"condition_id":"0xab"})")), "0xab");
  EXPECT_EQ(polymarket::condition_from_reply(boost::json::parse(R"({"condition_id":""})")), std::nullopt);
}

}  // namespace
