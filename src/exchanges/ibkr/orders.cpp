// Order entry of the IBKR client: the order request rule, submission with
// its confirmation prompts, single and bulk cancels.
#include "exchanges/ibkr/client.hpp"

#include <chrono>
#include <cmath>

#include "core/ascii.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/bulk_cancel.hpp"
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

// What an order request (or its confirmation) came back with: the venue's
// JSON, or the reason the order's fate is open (it may be live all the same).
struct IbkrClient::OrderAnswer {
  std::optional<json::value> doc;
  std::optional<SdkError> open;
  bool duplicate = false;  // the venue refused the cOID as already used
};

namespace {

// The gateway's refusal of a customer order id it has seen before
// ("Local order ID=... is already registered").
bool duplicate_coid(std::string_view body) {
  std::string low;
  low.reserve(body.size());
  for (char c : body) low.push_back(ascii_lower(c));
  return low.find("local order id") != std::string::npos && low.find("already") != std::string::npos;
}

}  // namespace

IbkrClient::OrderAnswer IbkrClient::send_order_request(const std::string& path, const std::string& body,
                                                       const std::string& market_id) const {
  int refreshes = 0;
  std::int64_t backoff = 1000;
  // Once a 429 was retried, an earlier attempt may have been applied: a later
  // failure then leaves the order's fate open rather than refused.
  bool retried = false;
  const auto fail = [&](SdkError e) -> OrderAnswer {
    if (!retried) throw e;
    return OrderAnswer{std::nullopt, std::move(e), false};
  };
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxAttempts) return fail(SdkError::exchange("ibkr: retry attempts exhausted for " + market_id));
    const auto res = http_.send(make(net::Method::Post, path, body));
    if (!res) {
      SdkError e = SdkError::exchange("ibkr order failed for " + market_id + ": " + live::http_error_text(res.error()));
      if (res.error().outcome_unknown()) return OrderAnswer{std::nullopt, std::move(e), false};
      return fail(std::move(e));
    }
    const auto& r = res.response();
    if (r.status == 401) {
      ++refreshes;
      if (refreshes <= kMaxSessionRefreshes) {
        ZV_LOG(Level::Warn, T, "ibkr: unauthorized (401), reinitializing brokerage session via /iserver/auth/ssodh/init",
               log::num("auth_retry", refreshes), log::num("max", kMaxSessionRefreshes));
        reinit_session();
        continue;
      }
      return fail(SdkError::refused(401, "ibkr: unauthorized (401) after " + std::to_string(kMaxSessionRefreshes) +
                                     " session refresh attempts \u2014 check access token: " + brokerage::body_text(r)));
    }
    if (r.status == 429 && attempt < kMaxAttempts - 1) {
      ZV_LOG(Level::Warn, T, "ibkr: rate limited (429), retrying", log::num("attempt", attempt + 1),
             log::num("backoff_ms", backoff));
      brokerage::pause_on(*http_.runtime(), std::chrono::milliseconds(backoff));
      backoff = std::min<std::int64_t>(backoff * 2, 30000);
      retried = true;
      continue;
    }
    if (duplicate_coid(r.body))
      return OrderAnswer{std::nullopt,
                         SdkError::exchange("ibkr: the venue already holds an order with this customer order id: " +
                                            brokerage::body_text(r)),
                         true};
    if (r.status == 403)
      return fail(
          SdkError::refused(403, "ibkr: forbidden (403) \u2014 check account permissions: " + brokerage::body_text(r)));
    if (r.success()) {
      std::string err;
      if (auto doc = live::parse_json(r.body, &err)) return OrderAnswer{std::move(*doc), std::nullopt, false};
      return OrderAnswer{std::nullopt, SdkError::exchange("ibkr parse error: " + err), false};
    }
    if (brokerage::status_leaves_outcome_open(r.status) || retried)
      return OrderAnswer{std::nullopt,
                         SdkError::refused(r.status, "ibkr order rejected (" + brokerage::status_text(r.status) +
                                            "): " + brokerage::body_text(r), true),
                         false};
    brokerage::throw_rejected(r, T, "ibkr", log::text("status", brokerage::status_text(r.status)));
  }
}

IbkrClient::OrderAnswer IbkrClient::send_confirmation(const std::string& reply_id) const {
  const auto res = http_.send(make(net::Method::Post, "/iserver/reply/" + reply_id, R"({"confirmed":true})"));
  if (!res) {
    SdkError e = SdkError::exchange("ibkr confirm failed: " + live::http_error_text(res.error()));
    if (res.error().outcome_unknown()) return OrderAnswer{std::nullopt, std::move(e), false};
    throw e;
  }
  const auto& r = res.response();
  if (!r.success()) {
    SdkError e = SdkError::refused(r.status, "ibkr confirm rejected (" + brokerage::status_text(r.status) +
                                    "): " + brokerage::body_text(r));
    // A confirmation the gateway failed on may still have released the order.
    if (brokerage::status_leaves_outcome_open(r.status)) return OrderAnswer{std::nullopt, std::move(e), false};
    throw e;
  }
  std::string err;
  if (auto doc = live::parse_json(r.body, &err)) return OrderAnswer{std::move(*doc), std::nullopt, false};
  return OrderAnswer{std::nullopt, SdkError::exchange("ibkr confirm parse error: " + err), false};
}

brokerage::OrderLookup IbkrClient::lookup_by_coid(const std::string& coid) const {
  using brokerage::OrderLookup;
  json::value orders;
  try {
    orders = request_order_list();
  } catch (const SdkError& e) {
    return OrderLookup::unknown("order list: " + e.detail());
  }
  if (const json::value* list = ibkr::listed_orders(orders); list && list->is_array())
    for (const auto& el : list->get_array()) {
      if (other_account(el, {"acctId", "acct"}, account_id_)) continue;
      const auto ref = live::as_text(live::first_member(el, {"order_ref", "orderRef", "cOID"}));
      if (!ref || *ref != coid) continue;
      if (auto id = id_text(live::first_member(el, {"orderId", "order_id"}))) return OrderLookup::found(*id);
    }
  // Not (or no longer) in the session's orders: its executions may name it.
  const auto res = http_.send(make(net::Method::Get, ibkr::trades_path(account_id_)));
  if (!res) return OrderLookup::unknown("trades: " + live::http_error_text(res.error()));
  if (!res.response().success())
    return OrderLookup::unknown("trades: " + brokerage::status_text(res.response().status));
  std::string err;
  const auto trades = live::parse_json(res.response().body, &err);
  if (!trades) return OrderLookup::unknown("trades: " + err);
  if (trades->is_array())
    for (const auto& el : trades->get_array()) {
      if (other_account(el, {"account", "acctId", "acct"}, account_id_)) continue;
      const auto ref = live::as_text(live::first_member(el, {"order_ref", "orderRef"}));
      if (!ref || *ref != coid) continue;
      if (auto id = id_text(live::first_member(el, {"orderId", "order_id"}))) return OrderLookup::found(*id);
      return OrderLookup::unknown("the order has executions, but the venue does not name its order id");
    }
  return OrderLookup::absent();
}

std::string IbkrClient::submit_order(const OrderRequest& request) {
  const OrderRequest req = request;
  check_account();
  ensure_stream();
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
  // One customer order id per order, kept by every attempt: the gateway
  // takes it once, so a resent order cannot be placed twice.
  const std::string coid = std::string(kCoidPrefix) + random_hex(12);
  // Written by hand so that numbers keep a plain decimal form (10.0, not 1E1).
  std::string body = R"({"orders":[{"acctId":")" + account_id_ + R"(","conid":)" + std::to_string(*conid) +
                     R"(,"cOID":")" + coid + R"(","side":")" + side + R"(","orderType":")" + (limit ? "LMT" : "MKT") +
                     R"(","quantity":)" + json_number(req.size) + R"(,"tif":")" + tif + "\"";
  if (limit) body += R"(,"price":)" + json_number(req.price);
  body += "}]}";
  ZV_LOG(Level::Debug, T, "ibkr: submitting order", log::num("conid", *conid), log::text("side", side),
         log::num("price", req.price), log::num("size", req.size), log::text("coid", coid));

  const auto sent = std::chrono::steady_clock::now();
  const auto accept = [&](const std::string& order_id) {
    tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, order_id); });
    open_size_.record(order_id, req.size);
    markets_.note(order_id, req.market_id);
    coids_.with([&](CoidIndex& m) { m.put(coid, order_id); });
    // The stream may have told of the order before its placement answered.
    release_held_states(order_id);
    return order_id;
  };
  const auto settle_open = [&](const OrderAnswer& a) {
    // A duplicate refusal says the venue holds the order: not finding it is
    // no rejection.
    const bool duplicate = a.duplicate;
    // Still unknown: held under its cOID, looked up again later. The answer
    // gives no sign the venue was done with the request, so an absence is
    // final only past the grace.
    return accept(brokerage::resolve_unknown_outcome(
        "ibkr", T, req.market_id, coid, *a.open,
        [&] {
          auto found = lookup_by_coid(coid);
          if (duplicate && found.outcome == brokerage::OrderLookup::Outcome::Absent)
            found =
                brokerage::OrderLookup::unknown("the venue reports the customer order id as used but does not list it");
          return found;
        },
        &held_,
        live::HeldOrder{.market_id = req.market_id, .size = req.size, .side = req.side, .sent = sent}));
  };

  OrderAnswer answer = send_order_request(orders_path, body, req.market_id);
  int confirmations = 0;
  for (;;) {
    if (answer.open) {
      const std::string id = settle_open(answer);
      ZV_LOG(Level::Info, T, "ibkr: order accepted", log::text("order_id", id));
      return id;
    }
    const json::value current = std::move(*answer.doc);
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
      answer = send_confirmation(*reply_id);
      continue;
    }
    std::optional<std::string> order_id;
    if (first && first->is_object()) {
      const auto& o = first->get_object();
      order_id = o.contains("order_id") ? id_text(o.if_contains("order_id")) : id_text(o.if_contains("orderId"));
    }
    if (!order_id) {
      // A 2xx that names no order may still have placed it.
      answer.open = SdkError::exchange("ibkr: response missing order id: " + net::cap_utf8(live::compact(current), 1000));
      continue;
    }
    ZV_LOG(Level::Info, T, "ibkr: order accepted", log::text("order_id", *order_id));
    return accept(*order_id);
  }
}

void IbkrClient::request_cancel(const std::string& order_id) const {
  brokerage::check_path_segment("ibkr", order_id, "order_id");
  check_account();
  const auto res = http_.send(make(net::Method::Delete, "/iserver/account/" + account_id_ + "/order/" + order_id));
  brokerage::check_cancel_reply(res, order_id, T, "ibkr", Level::Debug, "ibkr: order not found (may be filled)");
  // The gateway answers a refused cancel with 200 and an "error" member.
  if (res.response().success())
    if (const auto doc = live::parse_json(res.response().body))
      if (const auto error = live::as_text(live::member(*doc, "error")))
        throw SdkError::exchange("ibkr cancel refused for order " + order_id + ": " + std::string(*error));
}

void IbkrClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  request_cancel(id);
  tracker_.with([&](live::OrderTracker& t) { t.untrack(id); });
  open_size_.forget(id);
}

CancelReport IbkrClient::cancel_all() {
  check_account();
  const auto res = http_.send(make(net::Method::Get, "/iserver/account/orders"));
  const auto& r = brokerage::success_or_throw(res, "ibkr list orders failed", "ibkr list orders failed");
  // Without the list nothing is known to be cancelled: that is a failure.
  const auto doc = brokerage::cancel_all_json(r.body, T, "ibkr", "ibkr list orders failed: unreadable order list: ");
  const json::value* list = ibkr::listed_orders(doc);
  std::vector<std::string> ids;
  if (list && list->is_array())
    for (const auto& el : list->get_array()) {
      // The list holds the session's finished orders too: nothing to cancel.
      if (other_account(el, {"acctId", "acct"}, account_id_) || ibkr::order_done(el)) continue;
      const auto* idv = live::first_member(el, {"orderId", "order_id"});
      if (auto t = live::as_text(idv)) ids.emplace_back(*t);
      else if (auto n = brokerage::integer_text(idv)) ids.push_back(*n);
    }
  CancelReport report = brokerage::cancel_each(
      ids, [this](const std::string& id) { request_cancel(id); }, T, "ibkr", "cancel_all: individual cancel failed");
  brokerage::forget_cancelled(tracker_, report, T, "ibkr");
  open_size_.forget(report.confirmed);
  return report;
}

CancelReport IbkrClient::cancel_for_market(const std::string& market_id) {
  CancelReport report = brokerage::cancel_market_orders(
      tracker_, market_id, [this](const std::string& id) { request_cancel(id); }, T, "ibkr",
      live::listed_in_market(*this, market_id, T));
  open_size_.forget(report.confirmed);
  return report;
}

live::OrderLookup IbkrClient::look_up_held(const std::string& coid) {
  return live::look_up_held(
      held_, coid, [&](const live::HeldOrder&) { return lookup_by_coid(coid); },
      [&](const live::HeldOrder& held, const live::OrderLookup& found) {
        markets_.note(found.order_id, held.market_id);
        coids_.with([&](CoidIndex& m) { m.put(coid, found.order_id); });
        if (found.closed) return;
        tracker_.with([&](live::OrderTracker& t) { t.track(held.market_id, found.order_id); });
        open_size_.record(found.order_id, held.size - found.filled);
      });
}

void IbkrClient::resume_orders(const std::vector<Order>& orders) {
  held_at_restart_.note(orders);
  std::vector<Order> counted = orders;
  for (Order& o : counted) {
    markets_.note(o.id, o.market_id, false);
    o.filled_size = live::resumed_filled(o.filled_size, o.created_at, start_time_, taken_over_.contains(o.id));
  }
  brokerage::resume_tracked(tracker_, open_size_, counted);
}

void IbkrClient::adopt_orders(const std::vector<Order>& orders) {
  // The trades window reaches back days: an adopted order's trades in it
  // count from its placing.
  for (const Order& o : orders) taken_over_.note(o.id, o.created_at, start_time_);
  resume_orders(orders);
}

}  // namespace zv
