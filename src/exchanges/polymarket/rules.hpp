// Polymarket's order rules, checked before an order leaves so that it is
// refused here with the rule named instead of at the venue: the market's tick
// size (prices on it and inside (0, 1)), its minimum order size, the number
// of decimals the venue takes in sizes and amounts, the neg-risk exchange the
// order must be signed for, and the venue's threshold for GTD expiries.
//
// The market's own figures come from the CLOB (GET /book, /tick-size,
// /neg-risk) and are kept by the client; everything here is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "exchanges/live/json.hpp"

namespace zv::polymarket {

// One market's figures (by token id).
struct MarketRules {
  double tick_size = 0.01;
  double min_order_size = 0.0;   // shares; 0 when the venue did not say
  std::optional<bool> neg_risk;  // unknown when the venue did not say
};

// Figures of the venue, the same for every market.
inline constexpr double kMinMarketBuy = 1.0;      // collateral of a market buy
inline constexpr int kSizeDecimals = 2;           // shares of a resting order
inline constexpr int kMarketMakerDecimals = 2;    // what a market order gives
inline constexpr int kMarketTakerDecimals = 4;    // what a market order gets
inline constexpr int kGtdThresholdSecs = 60;      // a GTD expiry must be this far ahead

enum class Rule { None, TickSize, PriceRange, MinSize, Decimals, NegRisk, Expiration };

struct Violation {
  Rule rule = Rule::None;
  std::string text;  // names the rule and the figures, "polymarket: ..."
};

// The first rule the order breaks, or Rule::None. Market-style orders
// ("FOK"/"FAK" on the wire) follow the venue's market-order rules, resting
// ones ("GTC"/"GTD") its limit-order rules.
Violation check_order(const OrderRequest& request, const MarketRules& rules);

// The venue's refusal of an order, answered with HTTP `status` and `body`,
// as the client raises it.
SdkError order_rejection(long status, std::string_view body);

// The body of the venue's refusal of an order the account's balance (or its
// allowance) does not cover.
inline constexpr std::string_view kNotEnoughBalanceBody = R"({"error":"not enough balance / allowance"})";
// The venue's refusal of an order of a market that resolved: its book is
// gone, and the venue answers as for a token without one.
inline constexpr std::string_view kMarketClosedBody = R"({"error":"the orderbook does not exist"})";

// Whether a tick size is one the venue uses: finite, in (0, 1).
bool plausible_tick(double tick);

// The figures in a GET /book reply (tick_size, min_order_size, neg_risk); a
// reply without a plausible tick gives nothing.
std::optional<MarketRules> rules_from_book(const live::json::value& book);
// The tick of a GET /tick-size reply ({"minimum_tick_size": 0.01}).
std::optional<double> tick_from_reply(const live::json::value& reply);
// The flag of a GET /neg-risk reply ({"neg_risk": true}).
std::optional<bool> neg_risk_from_reply(const live::json::value& reply);

// A market's fee curve as the venue publishes it: GET /clob-markets/{condition}
// "fd" {"r": rate, "e": exponent} (https://docs.polymarket.com/api-reference/markets/get-clob-market-info;
// py-clob-client-v2 1.2.1 client.py `get_clob_market_info` reads the same):
// a taker pays shares * rate * (p (1 - p))^exponent.
struct FeeCurve {
  double rate = 0.0;
  double exponent = 1.0;
};
// The curve of a GET /clob-markets reply: a reply without "fd" is a market
// without fees (rate 0); an "fd" whose rate or exponent does not read (or
// is negative) gives nothing.
std::optional<FeeCurve> fee_curve_from_reply(const live::json::value& reply);
// The condition id of a GET /markets-by-token/{token} reply ({"condition_id": ...}).
std::optional<std::string> condition_from_reply(const live::json::value& reply);

// Whether a refusal's text is about the tick size, or says the very same
// order was placed before ("Duplicated").
bool mentions_tick_size(std::string_view text);
bool is_duplicate_refusal(std::string_view text);

}  // namespace zv::polymarket
