#include "exchanges/alpaca/alpaca.hpp"

#include <cmath>
#include <cstdio>

#include "core/ascii.hpp"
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
constexpr const char* T = AlpacaClient::kTarget;
constexpr const char* kUserAgent = "zorvane-sdk/0.8.8";

bool ieq(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

}  // namespace

std::string alpaca_format_decimal(double x) {
  if (!std::isfinite(x)) return "0";
  std::string s = fmt_fixed(x, 9);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s == "-") return "0";
  return s;
}

std::string AlpacaClient::live_base() { return net::endpoint("alpaca_live", "https://api.alpaca.markets"); }
std::string AlpacaClient::paper_base() { return net::endpoint("alpaca_paper", "https://paper-api.alpaca.markets"); }

bool AlpacaClient::is_paper(const std::optional<std::string>& api_url) {
  if (!api_url) return true;
  const std::string paper = paper_base();
  return *api_url == paper || (api_url->size() > paper.size() && api_url->compare(0, paper.size(), paper) == 0 &&
                               (*api_url)[paper.size()] == '/');
}

AlpacaClient::AlpacaClient(std::string key_id, std::string secret_key, std::optional<std::string> base, bool paper,
                           std::shared_ptr<net::Runtime> runtime, double start_time)
    : base_url_(base ? *base : (paper ? paper_base() : live_base())),
      key_id_(live::take_secret(std::move(key_id))),
      secret_key_(live::take_secret(std::move(secret_key))),
      http_(std::move(runtime), brokerage::http_options()),
      last_fill_time_(start_time),
      open_size_(),
      start_time_(start_time),
      paper_(paper) {
  net::check_credential_url(base_url_, "alpaca api_url");
}

net::Request AlpacaClient::make(net::Method method, const std::string& path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  r.headers = {{"APCA-API-KEY-ID", key_id_.str()}, {"APCA-API-SECRET-KEY", secret_key_.str()},
               {"User-Agent", kUserAgent}};
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

std::string AlpacaClient::submit_order(const OrderRequest& request) {
  const OrderRequest req = request;
  const bool limit = brokerage::check_order_amounts(req, "Alpaca", " limit order");
  const char* side = req.order_side == OrderSide::Buy ? "buy" : "sell";
  const char* tif = "gtc";
  switch (req.time_in_force) {
    case TimeInForce::GTC: tif = "gtc"; break;
    case TimeInForce::GTD:
      ZV_LOG(Level::Warn, T, "alpaca: GTD time-in-force not supported, downgrading to GTC",
             log::text("symbol", req.market_id));
      tif = "gtc";
      break;
    case TimeInForce::FOK: tif = "fok"; break;
    case TimeInForce::FAK: tif = "ioc"; break;
    case TimeInForce::Day: tif = "day"; break;
  }
  live::json::object body;
  body["symbol"] = req.market_id;
  body["qty"] = alpaca_format_decimal(req.size);
  body["side"] = side;
  body["type"] = limit ? "limit" : "market";
  body["time_in_force"] = tif;
  body["client_order_id"] = uuid_v4();
  if (limit) body["limit_price"] = alpaca_format_decimal(req.price);
  const std::string text = live::compact(body);
  ZV_LOG(Level::Debug, T, "alpaca: submitting order", log::text("symbol", req.market_id), log::text("side", side),
         log::num("price", req.price), log::num("size", req.size));

  const live::RetryLog retry_log{T, "alpaca: rate limited (429), retrying"};
  const auto out = http_.send_with_retry([&](int) { return make(net::Method::Post, "/v2/orders", text); },
                                         net::RetryPolicy::rate_limited(), &retry_log);
  const net::Response& resp = brokerage::reply_or_throw(out.result, "alpaca order failed for " + req.market_id);
  if (resp.status == 403)
    throw SdkError::exchange("alpaca: forbidden (403) \u2014 check API key permissions: " + brokerage::body_text(resp));
  if (!resp.success())
    brokerage::throw_rejected(resp, T, "alpaca", log::num("status", static_cast<std::int64_t>(resp.status)));
  const std::string order_id = brokerage::order_id_of(brokerage::json_or_throw(resp.body, "alpaca parse error: "), "alpaca");
  ZV_LOG(Level::Info, T, "alpaca: order accepted", log::text("order_id", order_id));
  tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, order_id); });
  open_size_.record(order_id, req.size);
  return order_id;
}

void AlpacaClient::request_cancel(const std::string& order_id) const {
  brokerage::check_path_segment("alpaca", order_id, "order_id");
  brokerage::check_cancel_reply(http_.send(make(net::Method::Delete, "/v2/orders/" + order_id)), order_id, T, "alpaca",
                                Level::Warn, "alpaca: cancel returned 404 (already filled / canceled / unknown id)");
}

void AlpacaClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  request_cancel(id);
  tracker_.with([&](live::OrderTracker& t) { t.untrack(id); });
  open_size_.forget(id);
}

std::uint64_t AlpacaClient::cancel_all() {
  const auto res = http_.send(make(net::Method::Delete, "/v2/orders"));
  const auto& resp = brokerage::success_or_throw(res, "alpaca cancel-all failed", "alpaca cancel-all failed");
  std::vector<std::string> cancelled;
  if (!resp.body.empty()) {
    const auto doc = brokerage::cancel_all_json(resp.body, T, "alpaca", "alpaca cancel-all: unreadable response: ");
    if (doc.is_array()) {
      for (const auto& el : doc.get_array()) {
        const auto* st = live::member(el, "status");
        const std::int64_t status = st && st->is_int64() && st->get_int64() >= 0 ? st->get_int64() : 0;
        const std::string id = live::text_or_empty(live::member(el, "id"));
        if (id.empty()) continue;
        if (status >= 200 && status <= 299) {
          cancelled.push_back(id);
        } else {
          ZV_LOG(Level::Warn, T, "alpaca: cancel-all: per-order cancel failed", log::text("order_id", id),
                 log::num("status", status));
        }
      }
    }
  }
  ZV_LOG(Level::Info, T, "alpaca: canceled all orders", log::num("count", static_cast<std::uint64_t>(cancelled.size())));
  if (!cancelled.empty()) {
    tracker_.with([&](live::OrderTracker& t) {
      for (const auto& id : cancelled) t.untrack(id);
    });
    open_size_.forget(cancelled);
  }
  return cancelled.size();
}

std::uint64_t AlpacaClient::cancel_for_market(const std::string& market_id) {
  const auto done = brokerage::cancel_market_orders(
      tracker_, market_id, [this](const std::string& id) { request_cancel(id); }, T, "alpaca");
  open_size_.forget(done);
  return done.size();
}

std::vector<Fill> AlpacaClient::request_fills() {
  const double w = last_fill_time_.with([](double v) { return v; });
  const std::string after = net::percent_encode(brokerage::format_iso_millis(std::max(w - kWatermarkMargin, 1.0)));
  std::vector<Fill> fills;
  std::vector<bool> complete;
  double newest = w;
  std::string page_token;
  for (int page = 0; page < kMaxPagesPerPoll; ++page) {
    std::string path = "/v2/account/activities/FILL?direction=asc&page_size=" + std::to_string(kPageSize) +
                       "&after=" + after;
    if (!page_token.empty()) path += "&page_token=" + net::percent_encode(page_token);
    const auto doc =
        brokerage::optional_json(http_.send(make(net::Method::Get, path)), T, "alpaca", "fill poll", "fill", true);
    if (!doc || !doc->is_array()) break;
    const auto& arr = doc->get_array();
    for (const auto& el : arr) {
      const auto type = live::as_text(live::member(el, "activity_type"));
      if (!type || !ieq(*type, "fill")) continue;
      const std::string id = live::text_or_empty(live::member(el, "id"));
      const double qty = live::number_or_zero(live::member(el, "qty"));
      if (id.empty() || !(qty > 0)) continue;
      const double ts = brokerage::parse_iso_time(live::member(el, "transaction_time"));
      // History from before this client existed (or of unknown time) is not news.
      if (!(ts >= start_time_)) continue;
      if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(id); })) continue;
      Fill f;
      f.fill_id = id;
      f.order_id = live::as_text(live::member(el, "order_id")).value_or("");
      f.market_id = live::as_text(live::member(el, "symbol")).value_or("");
      f.side = Side::Long;
      const auto side = live::as_text(live::member(el, "side"));
      f.order_side = !side || ieq(*side, "buy") ? OrderSide::Buy : OrderSide::Sell;
      f.price = live::number_or_zero(live::member(el, "price"));
      f.size = qty;
      f.fee = 0.0;
      f.timestamp = ts;
      f.exchange = "alpaca";
      f.multiplier = 1.0;
      const auto kind = live::as_text(live::member(el, "type"));
      const auto* leaves = live::member(el, "leaves_qty");
      complete.push_back((kind && ieq(*kind, "fill")) || (leaves && live::number_or_zero(leaves) <= 0));
      newest = std::max(newest, ts);
      fills.push_back(std::move(f));
    }
    if (arr.size() < static_cast<std::size_t>(kPageSize)) break;
    page_token = live::text_or_empty(live::member(arr.back(), "id"));
    if (page_token.empty()) break;
  }
  if (newest > w) last_fill_time_.with([&](double& v) { v = std::max(v, newest); });
  if (!fills.empty())
    ZV_LOG(Level::Info, T, "alpaca: polled new fills", log::num("count", static_cast<std::uint64_t>(fills.size())));
  note_filled(fills, complete);
  return fills;
}

void AlpacaClient::note_filled(const std::vector<Fill>& fills, const std::vector<bool>& complete) {
  if (fills.empty()) return;
  const auto done = open_size_.settle(fills, complete);
  if (!done.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(done); });
}

std::vector<Fill> AlpacaClient::poll_fills() {
  return brokerage::drain_fills(pending_fills_, T, "alpaca", [this] { return request_fills(); });
}

std::vector<Position> AlpacaClient::fetch_positions() {
  const auto doc = brokerage::optional_json(http_.send(make(net::Method::Get, "/v2/positions")), T, "alpaca",
                                            "position fetch", "position");
  std::vector<Position> out;
  if (!doc || !doc->is_array()) return out;
  for (const auto& el : doc->get_array()) {
    const double qty = live::number_or_zero(live::member(el, "qty"));
    if (qty == 0 || std::isnan(qty)) continue;
    Position p;
    p.market_id = live::as_text(live::member(el, "symbol")).value_or("");
    if (qty < 0)
      ZV_LOG(Level::Debug, T, "alpaca: short position parsed as negative size", log::text("symbol", p.market_id),
             log::num("qty", qty));
    p.side = Side::Long;
    p.size = qty;
    p.avg_entry_price = live::number_or_zero(live::member(el, "avg_entry_price"));
    p.unrealized_pnl = live::number_or_zero(live::member(el, "unrealized_pl"));
    p.exchange = "alpaca";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(Level::Info, T, "alpaca: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
