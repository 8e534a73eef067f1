// Order entry of the IBKR client: the order request rule, submission with
// its confirmation prompts, single and bulk cancels.
#include "exchanges/ibkr/client.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

using log::Level;
namespace json = live::json;
using ibkr::id_text;
using ibkr::other_account;
constexpr const char* T = IbkrClient::kTarget;

// A finite double as a JSON number that reads as a float: 10 -> 10.0.
std::string json_number(double v) {
  std::string s = fmt_float(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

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

}  // namespace zv
