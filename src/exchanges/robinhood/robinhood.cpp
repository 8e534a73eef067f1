#include "exchanges/robinhood/robinhood.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/alpaca/brokerage.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/json.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

using log::Level;
namespace json = live::json;
constexpr const char* T = RobinhoodClient::kTarget;

std::string transport(const net::HttpResult& r) { return live::http_error_text(r.error()); }

// The path part of an absolute URL ("" for a bare origin).
std::string path_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(slash));
}

std::unique_ptr<crypto::Ed25519Key> load_key(std::string text) {
  auto bytes = crypto::decode_base64_secret(text);
  crypto::wipe_string(text);
  if (!bytes || (bytes->size() != 32 && bytes->size() != 64))
    throw SdkError::validation(
        "robinhood: exchange_secret must be the base64 Ed25519 private key (32-byte seed, or 64 bytes)");
  return std::make_unique<crypto::Ed25519Key>(std::span<const std::uint8_t>(bytes->data(), 32));
}

const char* tif_name(TimeInForce t) {
  switch (t) {
    case TimeInForce::GTC: return "GTC";
    case TimeInForce::GTD: return "GTD";
    case TimeInForce::FOK: return "FOK";
    case TimeInForce::FAK: return "FAK";
    case TimeInForce::Day: return "Day";
  }
  return "?";
}

}  // namespace

std::string robinhood_quantity(double size) { return fmt_float(size); }

std::string RobinhoodClient::default_base() {
  return net::endpoint("robinhood", "https://trading.robinhood.com/api/v1");
}

RobinhoodClient::RobinhoodClient(std::string api_key, std::string private_key_b64, std::optional<std::string> base,
                                 std::shared_ptr<net::Runtime> runtime, double start_time)
    : base_url_(base ? *base : default_base()),
      base_path_(path_of(base_url_)),
      api_key_(live::take_secret(std::move(api_key))),
      signing_key_(load_key(std::move(private_key_b64))),
      http_(std::move(runtime), brokerage::http_options()),
      last_fill_time_(start_time),
      start_time_(start_time) {
  net::check_credential_url(base_url_, "robinhood api_url");
}

net::Request RobinhoodClient::make(net::Method method, const std::string& path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  const std::string ts = std::to_string(static_cast<std::int64_t>(std::floor(now_unix())));
  const std::string message = api_key_.str() + ts + base_path_ + path + net::method_name(method) + body;
  const auto sig = signing_key_->sign(message);
  r.headers = {{"x-api-key", api_key_.str()},
               {"x-timestamp", ts},
               {"x-signature", crypto::base64_encode(sig)},
               {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::string RobinhoodClient::submit_order(const OrderRequest& request) {
  const OrderRequest req = request;
  if (!(std::isfinite(req.size) && req.size > 0))
    throw SdkError::exchange("invalid size for Robinhood: " + fmt_float(req.size));
  const bool limit = req.order_type == OrderType::Limit;
  if (limit && !(std::isfinite(req.price) && req.price > 0))
    throw SdkError::exchange("invalid price for Robinhood: " + fmt_float(req.price));
  // Limit orders rest until cancelled ("gtc" is the venue's only term);
  // market orders fill at once, so an immediate-or-cancel request is honoured
  // too. Anything else would silently change what was asked for.
  const bool tif_ok = req.time_in_force == TimeInForce::GTC || (!limit && req.time_in_force == TimeInForce::FAK);
  if (!tif_ok)
    throw SdkError::exchange(std::string("robinhood: time in force ") + tif_name(req.time_in_force) +
                             " is not supported for " + (limit ? "limit" : "market") + " orders");
  const char* side = req.order_side == OrderSide::Buy ? "buy" : "sell";
  json::object body;
  body["client_order_id"] = uuid_v4();
  body["side"] = side;
  body["symbol"] = req.market_id;
  body["type"] = limit ? "limit" : "market";
  json::object config;
  config["asset_quantity"] = robinhood_quantity(req.size);
  if (limit) {
    config["limit_price"] = fmt_fixed(req.price, 8);
    config["time_in_force"] = "gtc";
    body["limit_order_config"] = std::move(config);
  } else {
    body["market_order_config"] = std::move(config);
  }
  const std::string text = live::compact(body);
  ZV_LOG(Level::Debug, T, "robinhood: submitting order", log::text("symbol", req.market_id), log::text("side", side),
         log::num("price", req.price), log::num("size", req.size));
  const live::RetryLog retry_log{T, "robinhood: rate limited (429), retrying"};
  // Each attempt is signed afresh (the timestamp is part of the signature).
  const auto out = http_.send_with_retry([&](int) { return make(net::Method::Post, "/crypto/trading/orders/", text); },
                                         net::RetryPolicy::rate_limited(), &retry_log);
  const auto& res = out.result;
  if (!res) throw SdkError::exchange("robinhood order failed for " + req.market_id + ": " + transport(res));
  const auto& r = res.response();
  if (r.status == 401 || r.status == 403)
    throw SdkError::exchange("robinhood: forbidden (" + std::to_string(r.status) + ") \u2014 check API key: " +
                             brokerage::body_text(r));
  if (!r.success()) {
    const std::string b = brokerage::body_text(r);
    ZV_LOG(Level::Error, T, "robinhood: order rejected", log::text("status", brokerage::status_text(r.status)),
           log::text("body", b));
    throw SdkError::exchange("robinhood order rejected (" + brokerage::status_text(r.status) + "): " + b);
  }
  std::string err;
  const auto doc = live::parse_json(r.body, &err);
  if (!doc) throw SdkError::exchange("robinhood parse error: " + err);
  const auto id = live::as_text(live::member(*doc, "id"));
  if (!id || id->empty())
    throw SdkError::exchange("robinhood: response missing order id: " + net::cap_utf8(live::compact(*doc), 1000));
  std::string order_id(*id);
  ZV_LOG(Level::Info, T, "robinhood: order accepted", log::text("order_id", order_id));
  tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, order_id); });
  return order_id;
}

void RobinhoodClient::request_cancel(const std::string& order_id) const {
  brokerage::check_path_segment("robinhood", order_id, "order_id");
  const auto res = http_.send(make(net::Method::Post, "/crypto/trading/orders/" + order_id + "/cancel/"));
  if (!res) throw SdkError::exchange("robinhood cancel failed for order " + order_id + ": " + transport(res));
  const auto& r = res.response();
  if (r.status == 404) {
    ZV_LOG(Level::Debug, T, "robinhood: order not found (may be filled)", log::text("order_id", order_id));
    return;
  }
  if (r.success()) {
    ZV_LOG(Level::Debug, T, "robinhood: order canceled", log::text("order_id", order_id));
    return;
  }
  throw SdkError::exchange("robinhood cancel failed (" + brokerage::status_text(r.status) +
                           "): " + brokerage::body_text(r));
}

void RobinhoodClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  request_cancel(id);
  tracker_.with([&](live::OrderTracker& t) { t.untrack(id); });
}

std::uint64_t RobinhoodClient::cancel_all() {
  const auto res = http_.send(make(net::Method::Get, "/crypto/trading/orders/?state=open"));
  if (!res) throw SdkError::exchange("robinhood cancel-all list failed: " + transport(res));
  const auto& r = res.response();
  if (!r.success())
    throw SdkError::exchange("robinhood cancel-all list failed (" + brokerage::status_text(r.status) +
                             "): " + brokerage::body_text(r));
  std::string err;
  const auto doc = live::parse_json(r.body, &err);
  if (!doc) {
    // Without the list nothing is known to be cancelled: that is a failure.
    ZV_LOG(Level::Warn, T, "robinhood: cancel-all response parse failed", log::text("error", err));
    throw SdkError::exchange("robinhood cancel-all list failed: unreadable order list: " + err);
  }
  std::vector<std::string> ids;
  if (const auto* results = live::member(*doc, "results"); results && results->is_array())
    for (const auto& el : results->get_array())
      if (const auto id = live::as_text(live::member(el, "id"))) ids.emplace_back(*id);
  std::vector<std::string> done;
  for (const auto& id : ids) {
    try {
      request_cancel(id);
      done.push_back(id);
    } catch (const SdkError& e) {
      ZV_LOG(Level::Debug, T, "robinhood: cancel-all: individual cancel failed", log::text("order_id", id),
             log::text("error", e.what()));
    }
  }
  ZV_LOG(Level::Info, T, "robinhood: canceled all orders", log::num("count", static_cast<std::uint64_t>(done.size())));
  // Orders whose cancel failed stay tracked, so a later cancel can reach them.
  tracker_.with([&](live::OrderTracker& t) {
    for (const auto& id : done) t.untrack(id);
    t.untrack_filled({});
  });
  return done.size();
}

std::uint64_t RobinhoodClient::cancel_for_market(const std::string& market_id) {
  const auto ids = tracker_.with([&](const live::OrderTracker& t) { return t.orders_for_market(market_id); });
  if (ids.empty()) return 0;
  std::vector<std::string> done;
  for (const auto& id : ids) {
    try {
      request_cancel(id);
      done.push_back(id);
    } catch (const SdkError& e) {
      ZV_LOG(Level::Debug, T, "robinhood: cancel_for_market: order cancel failed (may already be filled)",
             log::text("order_id", id), log::text("error", e.what()));
    }
  }
  tracker_.with([&](live::OrderTracker& t) { t.remove_for_market(market_id, done); });
  ZV_LOG(Level::Info, T, "robinhood: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", static_cast<std::uint64_t>(done.size())),
         log::num("total", static_cast<std::uint64_t>(ids.size())));
  return done.size();
}

std::vector<Fill> RobinhoodClient::request_fills() {
  const double mark = last_fill_time_.with([](double v) { return v; });
  // Filled orders by when they filled (their last update), not when they were
  // placed: an old resting order that fills now is news.
  const std::string path = "/crypto/trading/orders/?state=filled&updated_at_start=" +
                           net::percent_encode(brokerage::format_iso_millis(std::max(mark - kWatermarkMargin, 1.0)));
  const auto res = http_.send(make(net::Method::Get, path));
  if (!res) throw SdkError::exchange("robinhood: fill poll failed: " + transport(res));
  const auto& r = res.response();
  if (!r.success()) {
    ZV_LOG(Level::Debug, T, "robinhood: fill poll returned non-200", log::text("status", brokerage::status_text(r.status)));
    return {};
  }
  std::string err;
  const auto doc = live::parse_json(r.body, &err);
  if (!doc) throw SdkError::exchange("robinhood: fill parse error: " + err);
  std::vector<Fill> out;
  const auto* results = live::member(*doc, "results");
  if (!results || !results->is_array()) return out;
  double newest = mark;
  fill_seq_.with([&](std::uint64_t& seq) {
    for (const auto& el : results->get_array()) {
      const double q = brokerage::read_number(live::first_member(el, {"filled_asset_quantity", "filled_quantity"}))
                           .value_or(0.0);
      const double p =
          brokerage::read_number(live::first_member(el, {"average_price", "filled_avg_price"})).value_or(0.0);
      if (!(std::isfinite(q) && q > 0 && std::isfinite(p) && p > 0)) continue;
      const double t = brokerage::parse_iso_time(live::first_member(el, {"updated_at", "created_at"}));
      if (!(t >= start_time_)) continue;  // history from before this client, or of unknown time
      const std::string id(live::as_text(live::member(el, "id")).value_or(""));
      const std::string symbol(live::as_text(live::member(el, "symbol")).value_or(""));
      // An order without an id is named by its own members, so a later poll
      // that lists it again is still recognised.
      const std::string key = !id.empty() ? id
                                          : "robinhood-order:" + symbol + "|" + fmt_float(t) + "|" + fmt_float(q) +
                                                "|" + fmt_float(p);
      if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(key); })) continue;
      const std::string fill_id = !id.empty() ? id : "robinhood_fill_" + std::to_string(seq++);
      Fill f;
      f.fill_id = fill_id;
      f.order_id = id;
      f.market_id = symbol;
      f.side = Side::Long;
      const auto side = live::as_text(live::member(el, "side"));
      f.order_side = !side || ascii_iequals(*side, "buy") ? OrderSide::Buy : OrderSide::Sell;
      f.price = p;
      f.size = q;
      f.timestamp = t;
      f.exchange = "robinhood";
      f.multiplier = 1.0;
      newest = std::max(newest, t);
      out.push_back(std::move(f));
    }
  });
  if (newest > mark) last_fill_time_.with([&](double& v) { v = std::max(v, newest); });
  if (!out.empty())
    ZV_LOG(Level::Info, T, "robinhood: polled new fills", log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

std::vector<Fill> RobinhoodClient::poll_fills() {
  try {
    auto fills = request_fills();
    if (!fills.empty()) {
      // A filled order is whole and final: it leaves the tracker.
      std::vector<std::string> ids;
      for (const auto& f : fills) ids.push_back(f.order_id);
      tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(ids); });
      pending_fills_.with([&](std::vector<Fill>& p) { p.insert(p.end(), fills.begin(), fills.end()); });
    }
  } catch (const std::exception& e) {
    ZV_LOG(Level::Warn, T, "robinhood: fill polling error", log::text("error", e.what()));
  }
  return pending_fills_.with([](std::vector<Fill>& p) { return std::exchange(p, {}); });
}

std::vector<Position> RobinhoodClient::fetch_positions() {
  const auto res = http_.send(make(net::Method::Get, "/crypto/trading/holdings/"));
  if (!res) throw SdkError::exchange("robinhood: position fetch failed: " + transport(res));
  const auto& r = res.response();
  if (!r.success()) {
    ZV_LOG(Level::Debug, T, "robinhood: position fetch returned non-200",
           log::text("status", brokerage::status_text(r.status)));
    return {};
  }
  std::string err;
  const auto doc = live::parse_json(r.body, &err);
  if (!doc) throw SdkError::exchange("robinhood: position parse error: " + err);
  std::vector<Position> out;
  const auto* results = live::member(*doc, "results");
  if (!results || !results->is_array()) return out;
  for (const auto& el : results->get_array()) {
    const double q = brokerage::read_number(live::member(el, "total_quantity")).value_or(0.0);
    if (q == 0 || !std::isfinite(q)) continue;
    Position p;
    p.market_id = live::text_or_empty(live::member(el, "asset_code"));
    p.side = Side::Long;
    p.size = q;
    p.avg_entry_price = brokerage::read_number(live::member(el, "average_cost")).value_or(0.0);
    p.exchange = "robinhood";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(Level::Info, T, "robinhood: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
