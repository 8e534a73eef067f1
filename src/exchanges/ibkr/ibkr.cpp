#include "exchanges/ibkr/ibkr.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/credentials.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

using log::Level;
namespace json = live::json;
constexpr const char* T = IbkrClient::kTarget;
constexpr const char* kUserAgent = "zorvane-sdk/0.8.8";

// A string id unchanged, an integer in decimal; nothing else (empty included).
std::optional<std::string> id_text(const json::value* v) {
  if (!v) return std::nullopt;
  if (auto t = live::as_text(v)) {
    if (t->empty()) return std::nullopt;
    return std::string(*t);
  }
  return brokerage::integer_text(v);
}

// The first key present that yields an id; a present but null or empty value
// falls through to the next key.
std::optional<std::string> first_id(const json::value& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto id = id_text(live::member(v, k))) return id;
  return std::nullopt;
}

std::string conid_text(const json::value* v) {
  if (!v) return {};
  if (auto t = live::as_text(v)) return std::string(*t);
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return std::to_string(v->get_int64());
  return {};
}

double option_multiplier(const json::value& row, std::initializer_list<std::string_view> keys) {
  const auto* cls = live::first_member(row, keys);
  const auto t = live::as_text(cls);
  return t && (ascii_iequals(*t, "OPT") || ascii_iequals(*t, "FOP")) ? 100.0 : 1.0;
}

double multiplier_of(const json::value& row, std::initializer_list<std::string_view> class_keys) {
  const auto m = brokerage::read_number(live::member(row, "multiplier"));
  if (m && std::isfinite(*m) && *m > 0) return *m;
  return option_multiplier(row, class_keys);
}

bool other_account(const json::value& v, std::initializer_list<std::string_view> keys, const std::string& account) {
  const auto t = live::as_text(live::first_member(v, keys));
  return t && *t != account;
}

// A finite double as a JSON number that reads as a float: 10 -> 10.0.
std::string json_number(double v) {
  std::string s = fmt_float(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

bool IbkrClient::benign_message_id(std::string_view id) {
  // o354: the order goes out without a market data subscription (a notice,
  // not a limit on price, size or permissions).
  return id == "o354";
}

IbkrClient::IbkrClient(std::string access_token, std::string account_id, std::string base, bool paper,
                       std::shared_ptr<net::Runtime> runtime, double start_time)
    : base_url_(std::move(base)),
      access_token_(live::take_secret(std::move(access_token))),
      account_id_(std::move(account_id)),
      http_(std::move(runtime), brokerage::http_options()),
      start_time_(start_time),
      paper_(paper) {
  net::check_credential_url(base_url_, "ibkr api_url");
}

net::Request IbkrClient::make(net::Method method, const std::string& path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  r.headers = {{"Authorization", "Bearer " + access_token_.str()}, {"User-Agent", kUserAgent}};
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

void IbkrClient::reinit_session() const {
  const auto init = http_.send(make(net::Method::Post, "/iserver/auth/ssodh/init", R"({"publish":true,"compete":true})"));
  if (init) {
    const auto& r = init.response();
    if (r.success())
      ZV_LOG(Level::Debug, T, "ibkr: brokerage session initialized via /iserver/auth/ssodh/init");
    else
      ZV_LOG(Level::Warn, T, "ibkr: ssodh/init returned non-200", log::text("status", brokerage::status_text(r.status)),
             log::text("body", brokerage::body_text(r)));
  }
  const auto tickle = http_.send(make(net::Method::Post, "/tickle"));
  if (tickle && !tickle.response().success())
    ZV_LOG(Level::Debug, T, "ibkr: tickle returned non-200",
           log::text("status", brokerage::status_text(tickle.response().status)));
  brokerage::pause_on(*http_.runtime(), std::chrono::milliseconds(500));
}

json::value IbkrClient::send_order_request(const std::string& path, const std::string& body,
                                           const std::string& market_id) const {
  int refreshes = 0;
  std::int64_t backoff = 1000;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxAttempts) throw SdkError::exchange("ibkr: retry attempts exhausted for " + market_id);
    const auto res = http_.send(make(net::Method::Post, path, body));
    const auto& r = brokerage::reply_or_throw(res, "ibkr order failed for " + market_id);
    if (r.status == 401) {
      ++refreshes;
      if (refreshes <= kMaxSessionRefreshes) {
        ZV_LOG(Level::Warn, T, "ibkr: unauthorized (401), reinitializing brokerage session via /iserver/auth/ssodh/init",
               log::num("auth_retry", refreshes), log::num("max", kMaxSessionRefreshes));
        reinit_session();
        continue;
      }
      throw SdkError::exchange("ibkr: unauthorized (401) after " + std::to_string(kMaxSessionRefreshes) +
                               " session refresh attempts \u2014 check access token: " + brokerage::body_text(r));
    }
    if (r.status == 429 && attempt < kMaxAttempts - 1) {
      ZV_LOG(Level::Warn, T, "ibkr: rate limited (429), retrying", log::num("attempt", attempt + 1),
             log::num("backoff_ms", backoff));
      brokerage::pause_on(*http_.runtime(), std::chrono::milliseconds(backoff));
      backoff = std::min<std::int64_t>(backoff * 2, 30000);
      continue;
    }
    if (r.status == 403)
      throw SdkError::exchange("ibkr: forbidden (403) \u2014 check account permissions: " + brokerage::body_text(r));
    if (r.success()) return brokerage::json_or_throw(r.body, "ibkr parse error: ");
    brokerage::throw_rejected(r, T, "ibkr", log::text("status", brokerage::status_text(r.status)));
  }
}

std::string IbkrClient::submit_order(const OrderRequest& request) {
  const OrderRequest req = request;
  brokerage::check_path_segment("ibkr", account_id_, "account_id");
  const std::string orders_path = "/iserver/account/" + account_id_ + "/orders";
  const bool limit = brokerage::check_order_amounts(req, "IBKR", " limit order");
  const auto conid = brokerage::parse_i64(req.market_id);
  if (!conid) throw SdkError::exchange("ibkr: market_id must be a valid integer conid, got '" + req.market_id + "'");
  const char* side = req.order_side == OrderSide::Buy ? "BUY" : "SELL";
  const char* tif = "GTC";
  switch (req.time_in_force) {
    case TimeInForce::GTC: tif = "GTC"; break;
    case TimeInForce::GTD:
      ZV_LOG(Level::Warn, T, "ibkr: GTD time-in-force requires an explicit expires_at, downgrading to GTC",
             log::num("conid", *conid));
      tif = "GTC";
      break;
    case TimeInForce::FOK:
      ZV_LOG(Level::Warn, T,
             "ibkr: FOK time-in-force not supported by Client Portal Web API, downgrading to IOC (partial fills possible)",
             log::num("conid", *conid));
      tif = "IOC";
      break;
    case TimeInForce::FAK: tif = "IOC"; break;
    case TimeInForce::Day: tif = "DAY"; break;
  }
  // Written by hand so that numbers keep a plain decimal form (10.0, not 1E1).
  std::string body = R"({"orders":[{"acctId":")" + account_id_ + R"(","conid":)" + std::to_string(*conid) +
                     R"(,"side":")" + side + R"(","orderType":")" + (limit ? "LMT" : "MKT") +
                     R"(","quantity":)" + json_number(req.size) + R"(,"tif":")" + tif + "\"";
  if (limit) body += R"(,"price":)" + json_number(req.price);
  body += "}]}";
  ZV_LOG(Level::Debug, T, "ibkr: submitting order", log::num("conid", *conid), log::text("side", side),
         log::num("price", req.price), log::num("size", req.size));

  json::value current = send_order_request(orders_path, body, req.market_id);
  int confirmations = 0;
  for (;;) {
    const json::value* first =
        current.is_array() && !current.get_array().empty() ? &current.get_array().front() : nullptr;
    const bool has_id_member =
        first && first->is_object() && (first->get_object().contains("order_id") || first->get_object().contains("orderId"));
    const bool prompt = first && first->is_object() && !has_id_member &&
                        (first->get_object().contains("message") || first->get_object().contains("messageIds"));
    if (prompt) {
      const std::string quoted = net::cap_utf8(live::compact(current), 1000);
      // Only prompts whose every message id is known to be harmless are
      // confirmed; the others are the broker's guards and stop the order.
      const auto* ids = live::member(*first, "messageIds");
      bool benign = ids && ids->is_array() && !ids->get_array().empty();
      if (benign)
        for (const auto& id : ids->get_array()) {
          const auto t = live::as_text(&id);
          if (!t || !benign_message_id(*t)) benign = false;
        }
      if (!benign) {
        ZV_LOG(Level::Warn, T, "ibkr: order needs a confirmation that is not confirmed automatically",
               log::text("prompt", quoted));
        throw SdkError::exchange("ibkr: order refused, the venue asks for a confirmation: " + quoted);
      }
      if (confirmations >= kMaxConfirmations)
        throw SdkError::exchange("ibkr: too many confirmation prompts (" + std::to_string(kMaxConfirmations) +
                                 "), aborting: " + quoted);
      ++confirmations;
      const auto reply_id = id_text(live::member(*first, "id"));
      if (!reply_id) throw SdkError::exchange("ibkr: confirmation required but no reply id: " + quoted);
      brokerage::check_path_segment("ibkr", *reply_id, "reply_id");
      ZV_LOG(Level::Debug, T, "ibkr: order requires confirmation, sending reply", log::text("reply_id", *reply_id),
             log::num("hop", confirmations));
      const auto res = http_.send(make(net::Method::Post, "/iserver/reply/" + *reply_id, R"({"confirmed":true})"));
      const auto& r = brokerage::success_or_throw(res, "ibkr confirm failed", "ibkr confirm rejected");
      current = brokerage::json_or_throw(r.body, "ibkr confirm parse error: ");
      continue;
    }
    std::optional<std::string> order_id;
    if (first && first->is_object()) {
      const auto& o = first->get_object();
      order_id = o.contains("order_id") ? id_text(o.if_contains("order_id")) : id_text(o.if_contains("orderId"));
    }
    if (!order_id) brokerage::throw_missing_order_id("ibkr", current);
    ZV_LOG(Level::Info, T, "ibkr: order accepted", log::text("order_id", *order_id));
    tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, *order_id); });
    open_size_.record(*order_id, req.size);
    return *order_id;
  }
}

void IbkrClient::request_cancel(const std::string& order_id) const {
  brokerage::check_path_segment("ibkr", order_id, "order_id");
  brokerage::check_path_segment("ibkr", account_id_, "account_id");
  brokerage::check_cancel_reply(
      http_.send(make(net::Method::Delete, "/iserver/account/" + account_id_ + "/order/" + order_id)), order_id, T,
      "ibkr", Level::Debug, "ibkr: order not found (may be filled)");
}

void IbkrClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  request_cancel(id);
  tracker_.with([&](live::OrderTracker& t) { t.untrack(id); });
  open_size_.forget(id);
}

std::uint64_t IbkrClient::cancel_all() {
  brokerage::check_path_segment("ibkr", account_id_, "account_id");
  const auto res = http_.send(make(net::Method::Get, "/iserver/account/orders"));
  const auto& r = brokerage::success_or_throw(res, "ibkr list orders failed", "ibkr list orders failed");
  // Without the list nothing is known to be cancelled: that is a failure.
  const auto doc = brokerage::cancel_all_json(r.body, T, "ibkr", "ibkr list orders failed: unreadable order list: ");
  const json::value* list = doc.is_object() && doc.get_object().contains("orders") ? live::member(doc, "orders") : &doc;
  std::vector<std::string> ids;
  if (list && list->is_array())
    for (const auto& el : list->get_array()) {
      if (other_account(el, {"acctId", "acct"}, account_id_)) continue;
      const auto* idv = live::first_member(el, {"orderId", "order_id"});
      if (auto t = live::as_text(idv)) ids.emplace_back(*t);
      else if (auto n = brokerage::integer_text(idv)) ids.push_back(*n);
    }
  const auto done = brokerage::cancel_each(
      ids, [this](const std::string& id) { request_cancel(id); }, T, "ibkr", "cancel_all: individual cancel failed");
  brokerage::forget_cancelled(tracker_, done, T, "ibkr");
  open_size_.forget(done);
  return done.size();
}

std::uint64_t IbkrClient::cancel_for_market(const std::string& market_id) {
  const auto done = brokerage::cancel_market_orders(
      tracker_, market_id, [this](const std::string& id) { request_cancel(id); }, T, "ibkr");
  open_size_.forget(done);
  return done.size();
}

std::optional<double> ibkr_parse_trade_time(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash != 8) return std::nullopt;
  const auto date = text.substr(0, 8);
  for (char c : date)
    if (c < '0' || c > '9') return std::nullopt;
  const auto y = brokerage::parse_i64(date.substr(0, 4)), m = brokerage::parse_i64(date.substr(4, 2)),
             d = brokerage::parse_i64(date.substr(6, 2));
  std::string_view time = text.substr(dash + 1);
  if (const auto more = time.find('-'); more != std::string_view::npos) time = time.substr(0, more);
  std::int64_t hms[3];
  for (int i = 0; i < 3; ++i) {
    const auto colon = time.find(':');
    if (i < 2 && colon == std::string_view::npos) return std::nullopt;
    const auto v = brokerage::parse_i64(time.substr(0, colon));
    if (!v || *v < 0) return std::nullopt;
    hms[i] = *v;
    time = colon == std::string_view::npos ? std::string_view() : time.substr(colon + 1);
  }
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31 || hms[0] > 23 || hms[1] > 59 || hms[2] > 59)
    return std::nullopt;
  const auto days = brokerage::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
  return static_cast<double>(days * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2]);
}

std::vector<Fill> IbkrClient::request_fills() {
  const auto doc = brokerage::optional_json(http_.send(make(net::Method::Get, "/iserver/account/trades?days=7")), T,
                                            "ibkr", "fill poll", "fill");
  std::vector<Fill> out;
  if (!doc || !doc->is_array()) return out;
  fill_seq_.with([&](std::uint64_t& seq) {
    for (const auto& el : doc->get_array()) {
      if (other_account(el, {"account", "acctId", "acct"}, account_id_)) continue;
      const double price = brokerage::read_number(live::member(el, "price")).value_or(0.0);
      const double size = brokerage::read_number(live::first_member(el, {"size", "shares"})).value_or(0.0);
      if (!(std::isfinite(price) && price > 0 && std::isfinite(size) && size > 0)) continue;
      double ts = 0.0;
      if (const auto* ms = live::member(el, "trade_time_r"); ms && ms->is_number()) {
        ts = brokerage::read_number(ms).value_or(0.0) / 1000.0;
      } else if (const auto t = live::as_text(live::first_member(el, {"trade_time", "tradeTime"}))) {
        ts = ibkr_parse_trade_time(*t).value_or(0.0);
      }
      // The trades window reaches days back: executions from before this
      // client (or of unknown time) are history, not news.
      if (!(ts >= start_time_)) continue;
      Fill f;
      f.market_id = conid_text(live::member(el, "conid"));
      const auto side = live::as_text(live::member(el, "side"));
      f.order_side = !side || ascii_iequals(*side, "B") || ascii_iequals(*side, "BUY") || ascii_iequals(*side, "BOT")
                         ? OrderSide::Buy
                         : OrderSide::Sell;
      f.order_id = first_id(el, {"order_ref", "orderRef", "orderId", "order_id"}).value_or("");
      const auto exec = live::as_text(live::first_member(el, {"execution_id", "executionId"}));
      // Without an execution id the trade's own members name it, so a repeat
      // in a later poll's window is still recognised.
      const std::string key = exec && !exec->empty()
                                  ? std::string(*exec)
                                  : "ibkr-trade:" + f.order_id + "|" + f.market_id + "|" + fmt_float(ts) + "|" +
                                        fmt_float(price) + "|" + fmt_float(size) + "|" + (side ? std::string(*side) : "");
      if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(key); })) continue;
      f.fill_id = exec && !exec->empty() ? std::string(*exec) : "ibkr_fill_" + std::to_string(seq++);
      f.side = Side::Long;
      f.price = price;
      f.size = size;
      double fee = 0.0;
      if (const auto* c = live::member(el, "commission")) {
        if (auto t = live::as_text(c)) {
          std::string_view s = *t;
          while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
          fee = live::parse_decimal(s.substr(0, s.find_first_of(" \t"))).value_or(0.0);
        } else {
          fee = brokerage::read_number(c).value_or(0.0);
        }
      }
      f.fee = std::isfinite(fee) ? std::fabs(fee) : 0.0;
      f.timestamp = ts;
      f.exchange = "ibkr";
      f.multiplier = multiplier_of(el, {"sec_type", "secType"});
      out.push_back(std::move(f));
    }
  });
  if (!out.empty())
    ZV_LOG(Level::Info, T, "ibkr: polled new fills", log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

std::vector<Fill> IbkrClient::poll_fills() {
  return brokerage::drain_fills(
      pending_fills_, T, "ibkr", [this] { return request_fills(); },
      [this](const std::vector<Fill>& fills) {
        // An order stays tracked until its whole size has filled.
        const auto done = open_size_.settle(fills);
        if (!done.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(done); });
      });
}

std::vector<Position> IbkrClient::fetch_positions() {
  brokerage::check_path_segment("ibkr", account_id_, "account_id");
  std::vector<Position> out;
  for (int page = 0; page < 100; ++page) {
    const auto doc = brokerage::optional_json(
        http_.send(make(net::Method::Get, "/portfolio/" + account_id_ + "/positions/" + std::to_string(page))), T,
        "ibkr", "position fetch", "position", false, {log::num("page", page)});
    if (!doc || !doc->is_array() || doc->get_array().empty()) break;
    for (const auto& row : doc->get_array()) {
      const double size = brokerage::read_number(live::member(row, "position")).value_or(0.0);
      if (size == 0 || std::isnan(size)) continue;
      Position p;
      p.market_id = conid_text(live::member(row, "conid"));
      p.side = Side::Long;
      p.size = size;
      const auto avg = brokerage::read_number(live::member(row, "avgPrice"));
      p.avg_entry_price = avg && std::isfinite(*avg) && *avg > 0
                              ? *avg
                              : brokerage::read_number(live::member(row, "avgCost")).value_or(0.0);
      p.unrealized_pnl = brokerage::read_number(live::member(row, "unrealizedPnl")).value_or(0.0);
      p.exchange = "ibkr";
      p.multiplier = multiplier_of(row, {"assetClass", "sec_type", "secType"});
      out.push_back(std::move(p));
    }
  }
  if (!out.empty())
    ZV_LOG(Level::Info, T, "ibkr: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
