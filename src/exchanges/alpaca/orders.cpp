// Order entry of the Alpaca client: submission, single and bulk cancels.
#include "exchanges/alpaca/client.hpp"

#include <chrono>
#include <cmath>

#include "core/ascii.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/bulk_cancel.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/venue_http.hpp"

namespace zv {

namespace {

using log::Level;
constexpr const char* T = AlpacaClient::kTarget;
// The status a 403 refusal of the order itself is classed under (a bad request).
constexpr long kRefusedOnMerits = 400;

// Alpaca answers an order beyond the buying power or the shares held (and
// other account rules on orders) with 403 and its usual error object, a
// numeric code and a message; a refused key comes as a bare "forbidden" or a
// message about authorization.
bool refuses_the_order(const net::Response& resp) {
  const auto doc = live::parse_json(resp.body, nullptr);
  if (!doc || !doc->is_object()) return false;
  const auto* code = live::member(*doc, "code");
  const auto message = live::as_text(live::member(*doc, "message"));
  if (!code || !(code->is_int64() || code->is_uint64()) || !message || message->empty()) return false;
  std::string lower(*message);
  for (char& c : lower) c = ascii_lower(c);
  for (const char* about_key : {"authoriz", "forbidden", "api key", "credential", "permission"})
    if (lower.find(about_key) != std::string::npos) return false;
  return true;
}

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
  // Kept by every attempt: the venue refuses a client order id it has seen,
  // and finds the order by it when an answer is lost.
  const std::string client_order_id = uuid_v4();
  body["client_order_id"] = client_order_id;
  if (limit) body["limit_price"] = alpaca_format_decimal(req.price);
  const std::string text = live::compact(body);
  ZV_LOG(Level::Debug, T, "alpaca: submitting order", log::text("symbol", req.market_id), log::text("side", side),
         log::num("price", req.price), log::num("size", req.size));

  const live::RetryLog retry_log{T, "alpaca: rate limited (429), retrying"};
  const auto sent = std::chrono::steady_clock::now();
  const auto out = http_.send_with_retry([&](int) { return make(net::Method::Post, "/v2/orders", text); },
                                         net::RetryPolicy::rate_limited(), &retry_log);
  // After a retried 429 an earlier attempt may have been applied (the retry
  // is then refused as a duplicate): any failure leaves the order's fate open.
  const bool retried = out.attempts > 1;
  // The venue was done with the request: a gateway's time-out leaves it maybe still at it.
  const bool answered = out.result.ok() && out.result.response().status != 502 && out.result.response().status != 504;
  const auto settle = [&](const SdkError& cause) {
    return brokerage::resolve_unknown_outcome(
        "alpaca", T, req.market_id, client_order_id, cause, [&] { return lookup_by_client_id(client_order_id); },
        &held_, live::HeldOrder{.market_id = req.market_id, .size = req.size, .sent = sent, .venue_answered = answered});
  };
  std::string order_id;
  if (!out.result) {
    SdkError e = SdkError::exchange("alpaca order failed for " + req.market_id + ": " +
                                    live::http_error_text(out.result.error()));
    if (!out.result.error().outcome_unknown() && !retried) throw e;
    order_id = settle(e);
  } else if (const net::Response& resp = out.result.response(); resp.success()) {
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    const auto id = doc ? live::as_text(live::member(*doc, "id")) : std::nullopt;
    if (!doc)
      order_id = settle(SdkError::exchange("alpaca parse error: " + err));
    else if (!id || id->empty())
      order_id = settle(brokerage::missing_order_id_error("alpaca", *doc));
    else
      order_id = std::string(*id);
  } else if (resp.status == 403 && !retried && refuses_the_order(resp)) {
    const std::string b = brokerage::body_text(resp);
    ZV_LOG(Level::Error, T, "alpaca: order rejected", log::num("status", static_cast<std::int64_t>(resp.status)),
           log::text("body", b));
    // The venue judged the order (buying power, shares, order rules), not the
    // key: classed as a request refused on its merits so that it is journalled
    // rejected and raised as the venue's error, not as a credential problem.
    throw SdkError::refused(kRefusedOnMerits, "alpaca order rejected (" + brokerage::status_text(resp.status) + "): " + b);
  } else if (resp.status == 403 && !retried) {
    throw SdkError::refused(403, "alpaca: forbidden (403) \u2014 check API key permissions: " + brokerage::body_text(resp));
  } else if (brokerage::status_leaves_outcome_open(resp.status) || retried) {
    order_id = settle(brokerage::rejected_error(resp, "alpaca"));
  } else {
    brokerage::throw_rejected(resp, T, "alpaca", log::num("status", static_cast<std::int64_t>(resp.status)));
  }
  ZV_LOG(Level::Info, T, "alpaca: order accepted", log::text("order_id", order_id));
  tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, order_id); });
  open_size_.record(order_id, req.size);
  markets_.note(order_id, req.market_id);
  note_placed(order_id);
  return order_id;
}

brokerage::OrderLookup AlpacaClient::lookup_by_client_id(const std::string& client_order_id) const {
  using brokerage::OrderLookup;
  const auto res = http_.send(make(
      net::Method::Get, "/v2/orders:by_client_order_id?" + live::form_query({{"client_order_id", client_order_id}})));
  if (!res) return OrderLookup::unknown("look-up: " + live::http_error_text(res.error()));
  const auto& r = res.response();
  if (r.status == 404) return OrderLookup::absent();
  if (!r.success()) return OrderLookup::unknown("look-up: " + brokerage::status_text(r.status));
  std::string err;
  const auto doc = live::parse_json(r.body, &err);
  if (!doc) return OrderLookup::unknown("look-up: " + err);
  const auto id = live::as_text(live::member(*doc, "id"));
  if (!id || id->empty()) return OrderLookup::unknown("look-up: the venue's order names no id");
  std::string status = live::text_or_empty(live::member(*doc, "status"));
  const auto filled = live::as_text(live::member(*doc, "filled_qty"));
  const auto filled_qty = filled ? live::parse_decimal(*filled) : std::nullopt;
  OrderLookup found = OrderLookup::found(std::string(*id), status, filled_qty.value_or(0.0));
  // The states in which the venue works the order no more.
  found.closed = status == "filled" || status == "canceled" || status == "expired" || status == "rejected" ||
                 status == "replaced";
  return found;
}

live::OrderLookup AlpacaClient::look_up_held(const std::string& client_order_id) {
  return live::look_up_held(
      held_, client_order_id, [&](const live::HeldOrder&) { return lookup_by_client_id(client_order_id); },
      [&](const live::HeldOrder& held, const live::OrderLookup& found) {
        markets_.note(found.order_id, held.market_id);
        note_placed(found.order_id);
        if (found.closed) return;
        tracker_.with([&](live::OrderTracker& t) { t.track(held.market_id, found.order_id); });
        open_size_.record(found.order_id, held.size - found.filled);
      });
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

CancelReport AlpacaClient::cancel_all() {
  const auto res = http_.send(make(net::Method::Delete, "/v2/orders"));
  const auto& resp = brokerage::success_or_throw(res, "alpaca cancel-all failed", "alpaca cancel-all failed");
  // A multi-status reply: one entry per order the venue tried, each with
  // its own status. An order it does not list is not known cancelled.
  CancelReport report;
  if (!resp.body.empty()) {
    const auto doc = brokerage::cancel_all_json(resp.body, T, "alpaca", "alpaca cancel-all: unreadable response: ");
    if (doc.is_array()) {
      for (const auto& el : doc.get_array()) {
        const auto* st = live::member(el, "status");
        const std::int64_t status = st && st->is_int64() && st->get_int64() >= 0 ? st->get_int64() : 0;
        std::string id = live::text_or_empty(live::member(el, "id"));
        if (id.empty()) continue;
        if (status >= 200 && status <= 299) {
          report.confirm(std::move(id));
        } else if (status == 404) {
          report.confirm(std::move(id), false);  // already filled, cancelled or unknown
        } else {
          ZV_LOG(Level::Warn, T, "alpaca: cancel-all: per-order cancel failed", log::text("order_id", id),
                 log::num("status", status));
          report.not_canceled.push_back(std::move(id));
        }
      }
    }
  }
  ZV_LOG(Level::Info, T, "alpaca: canceled all orders", log::num("count", report.canceled));
  tracker_.with([&](live::OrderTracker& t) {
    for (const auto& id : report.confirmed) t.untrack(id);
  });
  open_size_.forget(report.confirmed);
  return report;
}

CancelReport AlpacaClient::cancel_for_market(const std::string& market_id) {
  CancelReport report = brokerage::cancel_market_orders(
      tracker_, market_id, [this](const std::string& id) { request_cancel(id); }, T, "alpaca",
      live::listed_in_market(*this, market_id, T));
  open_size_.forget(report.confirmed);
  return report;
}

void AlpacaClient::resume_orders(const std::vector<Order>& orders) {
  held_at_restart_.note(orders);
  std::vector<Order> counted = orders;
  for (Order& o : counted) {
    markets_.note(o.id, o.market_id, false);
    note_placed(o.id);
    o.filled_size = live::resumed_filled(o.filled_size, o.created_at, start_time_, taken_over_.contains(o.id));
  }
  brokerage::resume_tracked(tracker_, open_size_, counted);
}

void AlpacaClient::adopt_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) {
    // The venue's filled quantity becomes the order's filled size, and the
    // next poll's fills of it are booked beside it: that poll reads until
    // they make it up.
    if (!o.id.empty() && std::isfinite(o.filled_size) && o.filled_size > 0.0) {
      catch_up_.with([&](live::BoundedMap<std::string, CatchUp>& m) {
        if (!m.contains(o.id)) m.put(o.id, CatchUp{o.filled_size, 0.0, false});
      });
      catching_up_.store(true);
    }
    if (!taken_over_.note(o.id, o.created_at, start_time_)) continue;
    // The activities are read oldest first from the watermark: it goes back
    // to the order's start, and moves on as they are read.
    const double from = std::max(live::taken_over_start(o.created_at), 0.0);
    last_fill_time_.with([&](double& w) { w = std::min(w, from + kWatermarkMargin); });
  }
  resume_orders(orders);
}

}  // namespace zv
