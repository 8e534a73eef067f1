#include "exchanges/polymarket/rules.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/polymarket/client.hpp"
#include "exchanges/polymarket/signing.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv::polymarket {

namespace {

namespace json = live::json;

// Binary doubles hold most decimals inexactly: a value counts as a whole
// number of steps when it is within this fraction of a step of one.
constexpr double kStepSlack = 1e-7;

bool on_grid(double value, double step) {
  const double steps = value / step;
  return std::fabs(steps - std::round(steps)) <= kStepSlack * std::max(1.0, std::fabs(steps));
}

bool fits_decimals(double value, int decimals) { return on_grid(value, std::pow(10.0, -decimals)); }

std::string figure(double v) { return fmt_float(v); }

bool market_style(const OrderRequest& r) {
  const std::string_view type = order_type_text(r);
  return type == "FOK" || type == "FAK";
}

std::optional<double> number_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return live::number_or_zero(v);
  if (const auto t = live::as_text(v)) return live::parse_decimal(*t);
  return std::nullopt;
}

bool contains_ci(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return true;
  return false;
}

}  // namespace

SdkError order_rejection(long status, std::string_view body) {
  return SdkError::refused(
      status, "polymarket order rejected (" + net::status_line(status) + "): " + net::reply_excerpt(body, net::kLongExcerpt),
      true);
}

std::optional<FeeCurve> fee_curve_from_reply(const live::json::value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const live::json::value* fd = live::member(reply, "fd");
  if (!fd || fd->is_null()) return FeeCurve{0.0, 1.0};
  const auto figure = [&](const char* name) -> std::optional<double> {
    const live::json::value* v = live::member(*fd, name);
    if (!v) return std::nullopt;
    double x = 0.0;
    if (v->is_number()) {
      x = live::number_or_zero(v);
    } else if (const auto t = live::as_text(v); t && live::parse_decimal(*t)) {
      x = *live::parse_decimal(*t);
    } else {
      return std::nullopt;
    }
    if (!std::isfinite(x) || x < 0.0) return std::nullopt;
    return x;
  };
  const auto rate = figure("r");
  const auto exponent = figure("e");
  if (!rate || !exponent) return std::nullopt;
  return FeeCurve{*rate, *exponent};
}

std::optional<std::string> condition_from_reply(const live::json::value& reply) {
  const auto t = live::as_text(live::member(reply, "condition_id"));
  if (!t || t->empty()) return std::nullopt;
  return std::string(*t);
}

bool plausible_tick(double tick) { return std::isfinite(tick) && tick > 0.0 && tick < 1.0; }

Violation check_order(const OrderRequest& r, const MarketRules& rules) {
  const double tick = rules.tick_size;
  const double price = r.price;
  const double size = r.size;
  if (price < tick - tick * kStepSlack || price > 1.0 - tick + tick * kStepSlack)
    return {Rule::PriceRange, "polymarket: price " + figure(price) + " is outside the market's range " + figure(tick) +
                                  " to " + figure(1.0 - tick) + " (tick size " + figure(tick) + ")"};
  if (!on_grid(price, tick))
    return {Rule::TickSize,
            "polymarket: price " + figure(price) + " is not on the market's tick size " + figure(tick)};

  const bool buy = r.order_side == OrderSide::Buy;
  const double collateral = price * size;
  if (rules.neg_risk && *rules.neg_risk != r.neg_risk)
    return {Rule::NegRisk, std::string("polymarket: the market of token ") + (r.token_id ? *r.token_id : r.market_id) +
                               (*rules.neg_risk ? " trades on the neg-risk exchange but the order has neg_risk=False"
                                                : " is not a neg-risk market but the order has neg_risk=True") +
                               " (it would be signed for the wrong exchange)"};

  if (market_style(r)) {
    // The venue reads a market order's amounts at fewer decimals: what it
    // gives (collateral of a buy, shares of a sell) and what it gets.
    const double gives = buy ? collateral : size;
    const double gets = buy ? size : collateral;
    const char* gives_what = buy ? "collateral (price * size) " : "size ";
    const char* gets_what = buy ? "size " : "collateral (price * size) ";
    const std::string kind = buy ? "market buy" : "market sell";
    if (!fits_decimals(gives, kMarketMakerDecimals))
      return {Rule::Decimals, "polymarket: a " + kind + "'s " + gives_what + figure(gives) + " has more than " +
                                  std::to_string(kMarketMakerDecimals) + " decimals, the venue's limit"};
    if (!fits_decimals(gets, kMarketTakerDecimals))
      return {Rule::Decimals, "polymarket: a " + kind + "'s " + gets_what + figure(gets) + " has more than " +
                                  std::to_string(kMarketTakerDecimals) + " decimals, the venue's limit"};
    if (buy && collateral < kMinMarketBuy - kStepSlack)
      return {Rule::MinSize, "polymarket: a market buy of " + figure(collateral) +
                                 " (price * size) is below the venue's minimum of " + figure(kMinMarketBuy)};
    return {};
  }

  if (!fits_decimals(size, kSizeDecimals))
    return {Rule::Decimals, "polymarket: size " + figure(size) + " has more than " + std::to_string(kSizeDecimals) +
                                " decimals, the venue's limit for order sizes"};
  if (rules.min_order_size > 0.0 && size < rules.min_order_size - kStepSlack)
    return {Rule::MinSize, "polymarket: size " + figure(size) + " is below the market's minimum order size of " +
                               figure(rules.min_order_size) + " shares"};
  if (r.time_in_force == TimeInForce::GTD)
    return {Rule::Expiration,
            "polymarket: a GTD order needs an expiration at least " + std::to_string(kGtdThresholdSecs) +
                " seconds ahead (the venue's threshold); this client sends none (expiration 0), which the venue "
                "refuses: use GTC"};
  return {};
}

std::optional<MarketRules> rules_from_book(const json::value& book) {
  const auto tick = number_of(live::member(book, "tick_size"));
  if (!tick || !plausible_tick(*tick)) return std::nullopt;
  MarketRules m;
  m.tick_size = *tick;
  if (const auto min = number_of(live::member(book, "min_order_size")); min && std::isfinite(*min) && *min > 0.0)
    m.min_order_size = *min;
  m.neg_risk = live::as_bool(live::member(book, "neg_risk"));
  return m;
}

std::optional<double> tick_from_reply(const json::value& reply) {
  const auto tick = number_of(live::member(reply, "minimum_tick_size"));
  if (!tick || !plausible_tick(*tick)) return std::nullopt;
  return tick;
}

std::optional<bool> neg_risk_from_reply(const json::value& reply) {
  return live::as_bool(live::member(reply, "neg_risk"));
}

bool mentions_tick_size(std::string_view text) {
  return contains_ci(text, "tick size") || contains_ci(text, "tick_size");
}

bool is_duplicate_refusal(std::string_view text) { return contains_ci(text, "duplicated"); }

}  // namespace zv::polymarket

// ---------------------------------------------------------------------------
// The client's side: the rules of each market, fetched once and kept.

namespace zv {

namespace {

constexpr const char* kPolymarketTarget = "_zorvane::exchanges::polymarket";

}  // namespace

std::optional<live::json::value> PolymarketClient::public_get(const std::string& path, std::string* problem) const {
  net::Request req;
  req.method = net::Method::Get;
  req.url = net::join_url(base_url_, path);
  req.follow_redirects = false;
  net::HttpResult r = http_->send(std::move(req));
  if (!r.ok()) {
    *problem = live::http_error_text(r.error());
    return std::nullopt;
  }
  const net::Response& resp = r.response();
  if (!resp.success()) {
    *problem = net::status_line(resp.status) + ": " + net::reply_excerpt(resp.body, net::kShortExcerpt);
    return std::nullopt;
  }
  auto doc = live::parse_json(resp.body, problem);
  return doc;
}

std::optional<double> PolymarketClient::fetch_tick_size(const std::string& token) {
  std::string problem;
  const auto doc = public_get("/tick-size?" + live::form_query({{"token_id", token}}), &problem);
  const auto tick = doc ? polymarket::tick_from_reply(*doc) : std::nullopt;
  if (!tick)
    ZV_LOG(log::Level::Warn, kPolymarketTarget, "polymarket: tick size unavailable", log::text("token", token),
           log::text("error", doc ? "no tick size in the reply" : problem));
  return tick;
}

std::optional<polymarket::MarketRules> PolymarketClient::fetch_market_rules(const std::string& token) {
  // The book carries all three figures; the smaller endpoints stand in for
  // what it lacks.
  std::string problem;
  const auto book = public_get("/book?" + live::form_query({{"token_id", token}}), &problem);
  std::optional<polymarket::MarketRules> rules = book ? polymarket::rules_from_book(*book) : std::nullopt;
  if (!rules) {
    const auto tick = fetch_tick_size(token);
    if (!tick) return std::nullopt;
    rules.emplace();
    rules->tick_size = *tick;
  }
  if (!rules->neg_risk) {
    const auto doc = public_get("/neg-risk?" + live::form_query({{"token_id", token}}), &problem);
    if (doc) rules->neg_risk = polymarket::neg_risk_from_reply(*doc);
  }
  return rules;
}

void PolymarketClient::enforce_market_rules(const OrderRequest& request, const std::string& token) {
  if (!options_.market_rules) return;
  std::optional<polymarket::MarketRules> rules = market_rules(token);
  bool fresh = false;
  if (!rules) {
    rules = fetch_market_rules(token);
    if (!rules) {
      // The venue still checks the order; it just cannot be refused here first.
      ZV_LOG(log::Level::Warn, kPolymarketTarget, "polymarket: market rules unavailable, order sent unchecked",
             log::text("token", token));
      return;
    }
    fresh = true;
    rules_.with([&](auto& m) { m.put(token, *rules); });
  }
  polymarket::Violation v = polymarket::check_order(request, *rules);
  if (!fresh && (v.rule == polymarket::Rule::TickSize || v.rule == polymarket::Rule::PriceRange)) {
    // A book that goes one-sided gets a finer tick: ask again before refusing.
    if (const auto tick = fetch_tick_size(token); tick && *tick != rules->tick_size) {
      rules->tick_size = *tick;
      rules_.with([&](auto& m) { m.put(token, *rules); });
      v = polymarket::check_order(request, *rules);
    }
  }
  if (v.rule != polymarket::Rule::None) throw SdkError::validation(v.text);
}

SdkError PolymarketClient::tick_refusal(const SdkError& rejected, const std::string& token) {
  const auto tick = fetch_tick_size(token);
  if (!tick) {
    rules_.with([&](auto& m) { m.erase(token); });  // fetched afresh with the next order
    return SdkError::refused(rejected.http_status(),
                             rejected.detail() +
                                 " (the market's tick size changed and could not be read again; the order was not "
                                 "resent)");
  }
  note_tick_size(token, *tick);
  return SdkError::refused(rejected.http_status(), rejected.detail() + " (the market's tick size is now " +
                                                      fmt_float(*tick) + "; the order was not resent)");
}

bool PolymarketClient::learn_fee_curve(const std::string& token) {
  if (fee_curves_.with([&](const auto& m) { return m.contains(token); })) return true;
  std::string problem;
  std::optional<polymarket::FeeCurve> curve;
  if (const auto by_token = public_get("/markets-by-token/" + net::percent_encode(token), &problem)) {
    if (const auto condition = polymarket::condition_from_reply(*by_token)) {
      if (const auto info = public_get("/clob-markets/" + net::percent_encode(*condition), &problem)) {
        curve = polymarket::fee_curve_from_reply(*info);
        if (!curve) problem = "unreadable fee curve: " + net::cap_utf8(live::compact(*info), net::kShortExcerpt);
      }
    } else {
      problem = "no condition id: " + net::cap_utf8(live::compact(*by_token), net::kShortExcerpt);
    }
  }
  if (!curve) {
    ZV_LOG(log::Level::Warn, kPolymarketTarget, "polymarket: the market's fee curve is unavailable",
           log::text("token", token), log::text("error", problem));
    return false;
  }
  fee_curves_.with([&](auto& m) { m.put(token, *curve); });
  return true;
}

std::optional<double> PolymarketClient::fee_exponent(const std::string& token) const {
  return fee_curves_.with([&](const auto& m) -> std::optional<double> {
    const polymarket::FeeCurve* c = m.find(token);
    return c ? std::optional<double>(c->exponent) : std::nullopt;
  });
}

std::optional<polymarket::MarketRules> PolymarketClient::market_rules(const std::string& token_id) const {
  return rules_.with([&](const auto& m) { return m.get(token_id); });
}

void PolymarketClient::note_tick_size(const std::string& token_id, double tick_size) {
  if (!polymarket::plausible_tick(tick_size)) return;
  // A token without kept rules has them fetched whole with its next order.
  rules_.with([&](auto& m) {
    if (polymarket::MarketRules* r = m.find(token_id)) r->tick_size = tick_size;
  });
  ZV_LOG(log::Level::Info, kPolymarketTarget, "polymarket: tick size changed", log::text("token", token_id),
         log::num("tick_size", tick_size));
}

}  // namespace zv
