#include "feeds/market_events.hpp"

#include <cmath>

#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "feeds/record_tap.hpp"
#include "feeds/streaming/binance.hpp"

namespace zv::feeds {

namespace json = boost::json;

namespace {

const json::value* member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

std::optional<double> number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return streaming::parse_decimal(std::string_view(v->get_string()));
  if (v->is_number()) return v->to_number<double>();
  return std::nullopt;
}

std::string text(const json::value* v) { return v && v->is_string() ? std::string(v->get_string()) : std::string(); }

}  // namespace

std::optional<double> positive_number(const json::value* v) {
  const auto x = number(v);
  if (!x || !std::isfinite(*x) || !(*x > 0.0)) return std::nullopt;
  return x;
}

std::optional<MarketEvent> polymarket_book_rules(const json::value& body, std::string_view token) {
  const auto tick = positive_number(member(body, "tick_size"));
  const auto min = positive_number(member(body, "min_order_size"));
  if (!tick && !min) return std::nullopt;
  MarketEvent e;
  e.market = token;
  e.kind = MarketEventKind::Rules;
  e.tick_size = tick.value_or(MarketEvent::kNone);
  e.min_size = min.value_or(MarketEvent::kNone);
  return e;
}

std::optional<MarketEvent> kalshi_market_rules(const json::value& market, std::string_view ticker) {
  if (!market.is_object()) return std::nullopt;
  MarketEvent e;
  e.market = ticker;
  e.kind = MarketEventKind::Rules;
  // The grid: one step, or the step where most prices lie (around 0.5).
  if (const json::value* ranges = member(market, "price_ranges"); ranges && ranges->is_array()) {
    for (const json::value& r : ranges->get_array()) {
      const auto start = number(member(r, "start")), end = number(member(r, "end"));
      const auto step = positive_number(member(r, "step"));
      if (!step) continue;
      if (std::isnan(e.tick_size) || (start && end && *start <= 0.5 && 0.5 < *end)) e.tick_size = *step;
    }
  }
  if (std::isnan(e.tick_size))
    if (const auto cents = positive_number(member(market, "tick_size"))) e.tick_size = *cents / 100.0;
  if (const json::value* f = member(market, "fractional_trading_enabled"); f && f->is_bool())
    e.min_size = f->get_bool() ? 0.01 : 1.0;
  e.outcome = text(member(market, "price_level_structure"));
  if (std::isnan(e.tick_size) && std::isnan(e.min_size)) return std::nullopt;
  return e;
}

// What a Kalshi market's `result` pays per YES contract, from its record or a
// lifecycle message: yes 1, no 0, a scalar market its settlement value (in
// dollars, or in cents as a number); nothing for no result, void, or a value
// outside [0, 1].
static std::optional<double> kalshi_payout(const json::value& obj, const std::string& result) {
  if (result == "yes") return 1.0;
  if (result == "no") return 0.0;
  if (result.empty() || result == "void") return std::nullopt;
  std::optional<double> value = number(member(obj, "settlement_value_dollars"));
  if (!value) {
    const json::value* cents = member(obj, "settlement_value");
    value = number(cents);
    if (value && cents->is_number()) *value /= 100.0;
  }
  if (!value || !std::isfinite(*value) || *value < 0.0 || *value > 1.0) return std::nullopt;
  return value;
}

std::optional<MarketEvent> kalshi_market_resolution(const json::value& market, std::string_view ticker) {
  const std::string result = text(member(market, "result"));
  MarketEvent e;
  e.market = ticker;
  e.kind = MarketEventKind::Resolution;
  e.outcome = result;
  const auto payout = kalshi_payout(market, result);
  if (!payout) return std::nullopt;
  e.payout = *payout;
  const std::string at = text(member(market, "settlement_ts"));
  if (!at.empty()) e.ts_venue = tap_rfc3339_seconds(at);
  return e;
}

std::optional<MarketEvent> kalshi_lifecycle_event(const json::value& msg, std::string_view ticker) {
  if (text(member(msg, "market_ticker")) != ticker) return std::nullopt;
  const std::string event = text(member(msg, "event_type"));
  MarketEvent e;
  e.market = ticker;
  if (event == "price_level_structure_updated") {
    const std::string grid = text(member(msg, "price_level_structure"));
    if (grid == "linear_cent" || grid == "tapered_deci_cent") {
      e.tick_size = 0.01;
    } else if (grid == "deci_cent") {
      e.tick_size = 0.001;
    } else {
      return std::nullopt;
    }
    e.kind = MarketEventKind::TickSize;
    e.outcome = grid;
    return e;
  }
  if (event != "determined" && event != "settled") return std::nullopt;
  const std::string result = text(member(msg, "result"));
  e.kind = MarketEventKind::Resolution;
  e.outcome = result;
  const auto payout = kalshi_payout(msg, result);
  if (!payout) return std::nullopt;
  e.payout = *payout;
  const auto at = number(member(msg, event == "determined" ? "determination_ts" : "settled_ts"));
  if (at && std::isfinite(*at) && *at > 0.0) e.ts_venue = *at;
  return e;
}

void record_kalshi_market(TapHub& tap, const json::value& record, const std::string& ticker,
                          KalshiMarketSeen& seen) {
  const double now = now_unix();
  if (auto rules = kalshi_market_rules(record, ticker)) {
    if (!seen.terms || !same_terms(*seen.terms, *rules)) {
      rules->kind = seen.terms ? MarketEventKind::TickSize : MarketEventKind::Rules;
      rules->ts_recv = now;
      if (tap.take_event(*rules)) seen.terms = rules;
    }
  }
  if (seen.final) return;
  const std::string status = text(member(record, "status"));
  const bool finalized = status == "finalized" || status == "settled";
  if (auto result = kalshi_market_resolution(record, ticker)) {
    if (kalshi_result_is_news(seen, *result)) {
      result->ts_recv = now;
      if (tap.take_event(*result)) kalshi_result_told(seen, *result, finalized);
    } else if (finalized) {
      seen.final = true;
    }
  }
}

bool kalshi_result_is_news(const KalshiMarketSeen& seen, const MarketEvent& resolution) {
  if (seen.final) return false;
  return !seen.resolved || !(resolution.payout == seen.payout);
}

void kalshi_result_told(KalshiMarketSeen& seen, const MarketEvent& resolution, bool final) {
  seen.resolved = true;
  seen.payout = resolution.payout;
  seen.final = seen.final || final;
}

bool kalshi_lifecycle_settled(const json::value& msg, std::string_view ticker) {
  return text(member(msg, "market_ticker")) == ticker && text(member(msg, "event_type")) == "settled";
}

std::vector<MarketEvent> polymarket_market_resolutions(const json::value& market) {
  std::vector<MarketEvent> out;
  const json::value* closed = member(market, "closed");
  if (!closed || !closed->is_bool() || !closed->get_bool()) return out;
  if (const json::value* tokens = member(market, "tokens"); tokens && tokens->is_array()) {
    std::string winner;
    for (const json::value& t : tokens->get_array()) {
      const json::value* w = member(t, "winner");
      if (w && w->is_bool() && w->get_bool()) winner = text(member(t, "outcome"));
    }
    if (winner.empty()) return out;
    for (const json::value& t : tokens->get_array()) {
      const json::value* w = member(t, "winner");
      MarketEvent e;
      e.market = text(member(t, "token_id"));
      e.kind = MarketEventKind::Resolution;
      e.payout = w && w->is_bool() && w->get_bool() ? 1.0 : 0.0;
      e.outcome = winner;
      if (!e.market.empty()) out.push_back(std::move(e));
    }
    return out;
  }
  // The market API gives both lists as JSON texts.
  const auto list = [&](const char* key) {
    boost::system::error_code ec;
    json::value v = json::parse(text(member(market, key)), ec);
    return !ec && v.is_array() ? v.get_array() : json::array();
  };
  const json::array ids = list("clobTokenIds"), prices = list("outcomePrices"), names = list("outcomes");
  if (ids.empty() || ids.size() != prices.size()) return out;
  std::string winner;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto p = number(&prices[i]);
    // Only a settled price list (each 0 or 1, one winner) is a resolution.
    if (!p || (*p != 0.0 && *p != 1.0)) return {};
    if (*p == 1.0) {
      if (!winner.empty() || (i < names.size() && !names[i].is_string())) return {};
      winner = i < names.size() ? std::string(names[i].get_string()) : std::string("?");
    }
  }
  if (winner.empty()) return out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    MarketEvent e;
    e.market = text(&ids[i]);
    e.kind = MarketEventKind::Resolution;
    e.payout = *number(&prices[i]);
    e.outcome = winner;
    if (!e.market.empty()) out.push_back(std::move(e));
  }
  return out;
}

bool same_terms(const MarketEvent& a, const MarketEvent& b) {
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return same(a.tick_size, b.tick_size) && same(a.min_size, b.min_size);
}

}  // namespace zv::feeds
