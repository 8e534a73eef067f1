// A market's order rules and resolution as the venues report them, read from
// their answers into one shape: the recorder's taps and the collector both
// keep them as rows of the dataset's market_events table.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace zv::feeds {

// "rules": the terms known when a feed or loop starts; "tick_size": a change
// of the tick the venue announced; "resolution": the market resolved.
enum class MarketEventKind : std::uint8_t { Rules = 0, TickSize = 1, Resolution = 2 };
inline constexpr const char* kMarketEventKinds[] = {"rules", "tick_size", "resolution"};

// One event; NaN (or "") where the venue gave nothing. `payout` is what one
// contract of `market` pays at resolution (the YES side where a market has
// one book for both); `outcome` the venue's name of the winning outcome.
// `fee_rate` is the market's taker rate on its venue's fee curve and
// `fee_exponent` the curve's exponent where the venue publishes one per
// market (NaN: the venue's default).
struct MarketEvent {
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  std::string market;
  MarketEventKind kind = MarketEventKind::Rules;
  double ts_venue = kNone;
  double ts_recv = kNone;
  double tick_size = kNone;
  double min_size = kNone;
  double payout = kNone;
  double fee_rate = kNone;
  double fee_exponent = kNone;
  std::string outcome;
};

// A positive finite number from a JSON number or decimal text.
std::optional<double> positive_number(const boost::json::value* v);

// Polymarket's GET /book answer: its "tick_size" and "min_order_size" as a
// rules event of `token` (nothing when it carries neither).
std::optional<MarketEvent> polymarket_book_rules(const boost::json::value& body, std::string_view token);

// A Kalshi market record (GET /markets/{ticker}'s "market"): its price grid
// (the step of the range holding 0.5 where the steps differ, else the
// deprecated "tick_size" in cents) and whether it trades fractions of a
// contract (min_size 0.01, else 1) as a rules event; "outcome" names the
// grid ("price_level_structure").
std::optional<MarketEvent> kalshi_market_rules(const boost::json::value& market, std::string_view ticker);

// The result of a settled Kalshi market: "yes" pays 1, "no" 0, a scalar
// market its settlement value in dollars ("settlement_value_dollars", else
// "settlement_value" in cents). Nothing while no result is given.
std::optional<MarketEvent> kalshi_market_resolution(const boost::json::value& market, std::string_view ticker);

// A Kalshi market_lifecycle_v2 message's "msg" about `ticker`: "determined"
// or "settled" with a result is a resolution ("yes" pays 1, "no" 0, a
// scalar result its settlement value: dollars when given as text, cents as a
// number; at determination_ts or settled_ts, Unix seconds);
// "price_level_structure_updated" a tick-size event (the grid's step at 0.5:
// linear_cent and tapered_deci_cent 0.01, deci_cent 0.001; "outcome" names
// the grid). Nothing for another market, another event, or a "void" result
// (the venue hands the stakes back: no payout to settle at).
std::optional<MarketEvent> kalshi_lifecycle_event(const boost::json::value& msg, std::string_view ticker);

// What a recorded Kalshi feed has told its taps of its market so far.
// Kalshi determines a result, may hear a dispute and amend it, and pays at
// settlement: a result told is told again when it changes, until the venue
// settled the market (`final`).
struct KalshiMarketSeen {
  std::optional<MarketEvent> terms;
  bool resolved = false;
  double payout = MarketEvent::kNone;  // the result last told
  bool final = false;
};

// Whether a resolution is news to what `seen` told: the first result, or
// one changed since, while the market is not settled for good.
bool kalshi_result_is_news(const KalshiMarketSeen& seen, const MarketEvent& resolution);
// The resolution was told; `final` when it came with the settlement.
void kalshi_result_told(KalshiMarketSeen& seen, const MarketEvent& resolution, bool final);
// Whether a market_lifecycle_v2 message about `ticker` is its settlement
// ("settled": paid out, the result final), with or without a result.
bool kalshi_lifecycle_settled(const boost::json::value& msg, std::string_view ticker);

// The taps' events of one Kalshi market record (GET /markets/{ticker}): its
// rules the first time, a change of them as a tick-size event, its result
// when first given and again whenever it changes (an amended result) until
// the market is finalized.
class TapHub;
void record_kalshi_market(TapHub& tap, const boost::json::value& record, const std::string& ticker,
                          KalshiMarketSeen& seen);

// The resolution of a closed Polymarket market from its record, one event
// per outcome token: the CLOB's "tokens" ({"token_id", "outcome", "winner"}),
// or the market API's "clobTokenIds" and "outcomePrices" (JSON texts; a
// resolved market's prices are its payouts). Nothing while it is open or
// names no winner.
std::vector<MarketEvent> polymarket_market_resolutions(const boost::json::value& market);

// The same rules as a feed tells a change from the start: equal when both
// tick and minimum are equal (NaN equal to NaN).
bool same_terms(const MarketEvent& a, const MarketEvent& b);

}  // namespace zv::feeds
