#include "exchanges/robinhood/robinhood.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/json.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

using log::Level;
namespace json = live::json;
constexpr const char* T = RobinhoodClient::kTarget;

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
  const bool limit = brokerage::check_order_amounts(req, "Robinhood", "");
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
  const auto& r = brokerage::reply_or_throw(out.result, "robinhood order failed for " + req.market_id);
  if (r.status == 401 || r.status == 403)
    throw SdkError::exchange("robinhood: forbidden (" + std::to_string(r.status) + ") \u2014 check API key: " +
                             brokerage::body_text(r));
  if (!r.success()) brokerage::throw_rejected(r, T, "robinhood", log::text("status", brokerage::status_text(r.status)));
  const std::string order_id =
      brokerage::order_id_of(brokerage::json_or_throw(r.body, "robinhood parse error: "), "robinhood");
  ZV_LOG(Level::Info, T, "robinhood: order accepted", log::text("order_id", order_id));
  tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, order_id); });
  return order_id;
}

void RobinhoodClient::request_cancel(const std::string& order_id) const {
  brokerage::check_path_segment("robinhood", order_id, "order_id");
  brokerage::check_cancel_reply(http_.send(make(net::Method::Post, "/crypto/trading/orders/" + order_id + "/cancel/")),
                                order_id, T, "robinhood", Level::Debug, "robinhood: order not found (may be filled)");
}

void RobinhoodClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  request_cancel(id);
  tracker_.with([&](live::OrderTracker& t) { t.untrack(id); });
}

std::uint64_t RobinhoodClient::cancel_all() {
  const auto res = http_.send(make(net::Method::Get, "/crypto/trading/orders/?state=open"));
  const auto& r = brokerage::success_or_throw(res, "robinhood cancel-all list failed", "robinhood cancel-all list failed");
  // Without the list nothing is known to be cancelled: that is a failure.
  const auto doc =
      brokerage::cancel_all_json(r.body, T, "robinhood", "robinhood cancel-all list failed: unreadable order list: ");
  std::vector<std::string> ids;
  if (const auto* results = live::member(doc, "results"); results && results->is_array())
    for (const auto& el : results->get_array())
      if (const auto id = live::as_text(live::member(el, "id"))) ids.emplace_back(*id);
  const auto done = brokerage::cancel_each(
      ids, [this](const std::string& id) { request_cancel(id); }, T, "robinhood", "cancel-all: individual cancel failed");
  brokerage::forget_cancelled(tracker_, done, T, "robinhood");
  return done.size();
}

std::uint64_t RobinhoodClient::cancel_for_market(const std::string& market_id) {
  return brokerage::cancel_market_orders(
             tracker_, market_id, [this](const std::string& id) { request_cancel(id); }, T, "robinhood")
      .size();
}

std::vector<Fill> RobinhoodClient::request_fills() {
  const double mark = last_fill_time_.with([](double v) { return v; });
  // Filled orders by when they filled (their last update), not when they were
  // placed: an old resting order that fills now is news.
  const std::string path = "/crypto/trading/orders/?state=filled&updated_at_start=" +
                           net::percent_encode(brokerage::format_iso_millis(std::max(mark - kWatermarkMargin, 1.0)));
  const auto doc =
      brokerage::optional_json(http_.send(make(net::Method::Get, path)), T, "robinhood", "fill poll", "fill");
  std::vector<Fill> out;
  if (!doc) return out;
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
  return brokerage::drain_fills(
      pending_fills_, T, "robinhood", [this] { return request_fills(); },
      [this](const std::vector<Fill>& fills) {
        // A filled order is whole and final: it leaves the tracker.
        std::vector<std::string> ids;
        for (const auto& f : fills) ids.push_back(f.order_id);
        tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(ids); });
      });
}

std::vector<Position> RobinhoodClient::fetch_positions() {
  const auto doc = brokerage::optional_json(http_.send(make(net::Method::Get, "/crypto/trading/holdings/")), T,
                                            "robinhood", "position fetch", "position");
  std::vector<Position> out;
  if (!doc) return out;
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
