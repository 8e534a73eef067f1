// Order entry of the Coinbase client: bodies, submission, single and bulk
// cancels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/live/json_fetch.hpp"
#include "exchanges/live/brokerage.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::coinbase";
// The most ids one batch_cancel request takes.
constexpr std::size_t kBatchCancelMax = 100;
// How long before a submission its look-up by client order id starts.
constexpr double kLookupMargin = 60.0;

namespace json = live::json;

// Per-order refusals that mean the order is no longer live at the venue.
bool reason_means_gone(std::string_view reason) {
  return reason == "UNKNOWN_CANCEL_ORDER" || reason == "ORDER_IS_FULLY_FILLED";
}

std::string cancel_body(const std::vector<std::string>& ids) {
  json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  json::object o;
  o["order_ids"] = std::move(a);
  return live::compact(o);
}

}  // namespace

namespace coinbase {

std::string order_body(const OrderRequest& r, const std::string& client_order_id) {
  json::object conf;
  json::object inner;
  inner["base_size"] = fmt_float(r.size);
  if (r.order_type == OrderType::Market) {
    conf["market_market_ioc"] = std::move(inner);
  } else {
    // The shortest text that reads back to the price: no rounding to cents,
    // which would move 0.125 to 0.12 and 0.004 to 0.
    inner["limit_price"] = fmt_float(r.price);
    conf[r.time_in_force == TimeInForce::FOK ? "limit_limit_fok" : "limit_limit_gtc"] = std::move(inner);
  }
  json::object o;
  o["client_order_id"] = client_order_id;
  o["product_id"] = r.market_id;
  o["side"] = r.order_side == OrderSide::Buy ? "BUY" : "SELL";
  o["order_configuration"] = std::move(conf);
  return live::compact(o);
}

}  // namespace coinbase

std::string CoinbaseClient::submit_order(const OrderRequest& request) {
  const OrderRequest r = request;
  if (!(std::isfinite(r.size) && r.size > 0.0)) throw SdkError::exchange("invalid size for Coinbase: " + fmt_float(r.size));
  if (r.order_type == OrderType::Limit && !(std::isfinite(r.price) && r.price > 0.0))
    throw SdkError::exchange("invalid price for Coinbase limit order: " + fmt_float(r.price));
  // Kept by every attempt, and the key an order whose answer was lost is
  // looked up by.
  const std::string client_order_id = uuid_v4();
  const std::string body = coinbase::order_body(r, client_order_id);
  // Until its answer names the order (or it is held), a listed fill of an
  // order not known may be this one's: such fills are parked meanwhile.
  placing_.fetch_add(1, std::memory_order_acq_rel);
  struct Placing {
    std::atomic<int>& n;
    ~Placing() { n.fetch_sub(1, std::memory_order_acq_rel); }
  } placing{placing_};
  ZV_LOG(log::Level::Debug, kTarget, "coinbase: submitting order", log::text("product_id", r.market_id),
         log::text("side", r.order_side == OrderSide::Buy ? "BUY" : "SELL"), log::num("price", r.price),
         log::num("size", r.size));
  const live::RetryLog retry_log{kTarget, "coinbase: rate limited (429), retrying"};
  const double sent_at = now_unix();
  const auto sent = std::chrono::steady_clock::now();
  net::RetryOutcome out = http_->send_with_retry([&](int) { return authed(net::Method::Post, "/orders", body); },
                                                 options_.submit_retry, &retry_log);
  // After a retried 429 an earlier attempt may have been applied: any
  // failure then leaves the order's fate open.
  const bool retried = out.attempts > 1;
  // The venue was done with the request: a gateway's time-out leaves it maybe still at it.
  const bool answered = out.result.ok() && out.result.response().status != 502 && out.result.response().status != 504;
  const auto settle = [&](const SdkError& cause) {
    return brokerage::resolve_unknown_outcome(
        "coinbase", kTarget, r.market_id, client_order_id, cause,
        [&] { return lookup_by_client_id(client_order_id, r.market_id, sent_at); }, &held_,
        live::HeldOrder{
            .market_id = r.market_id, .size = r.size, .sent_unix = sent_at, .sent = sent, .venue_answered = answered});
  };
  std::string id;
  if (!out.result.ok()) {
    SdkError e = SdkError::exchange("coinbase order failed for " + r.market_id + ": " +
                                    live::http_error_text(out.result.error()));
    if (!out.result.error().outcome_unknown() && !retried) throw e;
    id = settle(e);
  } else if (const net::Response& resp = out.result.response(); resp.success()) {
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    if (doc) {
      id = live::text_or_empty(live::member(*doc, "order_id"));
      if (id.empty())
        if (const json::value* ok = live::member(*doc, "success_response"))
          id = live::text_or_empty(live::member(*ok, "order_id"));
    }
    if (!doc)
      id = settle(SdkError::exchange("coinbase parse error: " + err));
    else if (id.empty() && live::member(*doc, "error_response") == nullptr)
      id = settle(SdkError::exchange("coinbase: response missing order_id: " + live::compact(*doc)));
    else if (id.empty())
      // The venue's own refusal of this order ("success": false with its
      // error): definite, and a refusal of the order as a 4xx is.
      throw SdkError::refused(resp.status, "coinbase: response missing order_id: " + live::compact(*doc));
  } else if (resp.status == 403 && !retried) {
    throw SdkError::refused(403, "coinbase: forbidden (403) -- check API key permissions: " + resp.body);
  } else if (brokerage::status_leaves_outcome_open(resp.status) || retried) {
    id = settle(SdkError::refused(resp.status, "coinbase order rejected (" + net::status_line(resp.status) + "): " + resp.body));
  } else {
    ZV_LOG(log::Level::Error, kTarget, "coinbase: order rejected", log::text("status", net::status_line(resp.status)),
           log::text("body", resp.body));
    throw SdkError::refused(resp.status, "coinbase order rejected (" + net::status_line(resp.status) + "): " + resp.body, true);
  }
  ZV_LOG(log::Level::Info, kTarget, "coinbase: order accepted", log::text("order_id", id));
  own_order(id, r.market_id);
  note_placed(id);
  watch(id, r.market_id, r.order_side, r.size, 0.0);
  // Immediate-or-cancel and fill-or-kill orders never rest: nothing to cancel later.
  const bool rests = r.order_type == OrderType::Limit && r.time_in_force != TimeInForce::FOK;
  if (rests) book_.track(id, Placed{r.market_id, r.size, 0.0});
  return id;
}

brokerage::OrderLookup CoinbaseClient::lookup_by_client_id(const std::string& client_order_id,
                                                           const std::string& product_id, double sent_at) const {
  using brokerage::OrderLookup;
  const std::string since = brokerage::format_iso_millis(std::max(sent_at - kLookupMargin, 1.0));
  std::string cursor;
  for (std::uint32_t page = 1; page <= options_.max_pages; ++page) {
    // Orders of every status since shortly before the submission.
    std::string path = "/orders/historical/batch?product_ids=" + net::percent_encode(product_id) +
                       "&start_date=" + net::percent_encode(since) + "&limit=100";
    if (!cursor.empty()) path += "&cursor=" + net::percent_encode(cursor);
    net::HttpResult res = http_->send(authed(net::Method::Get, path, {}));
    if (!res.ok()) return OrderLookup::unknown("look-up: " + live::http_error_text(res.error()));
    const net::Response& resp = res.response();
    if (!resp.success()) return OrderLookup::unknown("look-up: " + net::status_line(resp.status));
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    if (!doc) return OrderLookup::unknown("look-up: " + err);
    const json::value* orders = live::member(*doc, "orders");
    if (!orders || !orders->is_array()) return OrderLookup::unknown("look-up: the reply lists no orders");
    for (const auto& o : orders->get_array()) {
      if (live::text_or_empty(live::member(o, "client_order_id")) != client_order_id) continue;
      std::string id = live::text_or_empty(live::member(o, "order_id"));
      if (id.empty()) return OrderLookup::unknown("look-up: the venue lists the order without its id");
      std::string status = live::text_or_empty(live::member(o, "status"));
      const auto filled_text = live::as_text(live::member(o, "filled_size"));
      const auto filled = filled_text ? live::parse_decimal(*filled_text) : std::nullopt;
      OrderLookup found = OrderLookup::found(std::move(id), status, filled.value_or(0.0));
      // The venue's finished states; the others (open, pending, queued) it still works.
      found.closed = status == "FILLED" || status == "CANCELLED" || status == "EXPIRED" || status == "FAILED";
      return found;
    }
    cursor = live::text_or_empty(live::member(*doc, "cursor"));
    const auto has_next = live::as_bool(live::member(*doc, "has_next"));
    if (orders->get_array().empty() || cursor.empty() || (has_next && !*has_next)) return OrderLookup::absent();
  }
  return OrderLookup::unknown("look-up: more orders than the page limit");
}

live::OrderLookup CoinbaseClient::look_up_held(const std::string& client_order_id) {
  return live::look_up_held(
      held_, client_order_id,
      [&](const live::HeldOrder& held) { return lookup_by_client_id(client_order_id, held.market_id, held.sent_unix); },
      [&](const live::HeldOrder& held, const live::OrderLookup& found) {
        if (!found.closed && !book_.knows(found.order_id))
          book_.track(found.order_id, Placed{held.market_id, held.size, found.filled});
        // Placed by this run: its fills are all still to be handed out.
        own_order(found.order_id, held.market_id);
        note_placed(found.order_id);
        watch(found.order_id, held.market_id, std::nullopt, held.size, 0.0);
        note_venue_order(found.order_id, found.filled, found.closed);
      });
}

void CoinbaseClient::cancel_request(const std::string& id, bool& gone) const {
  if (id.empty()) throw SdkError::exchange("coinbase: order_id is empty");
  if (!live::plain_order_id(id)) throw SdkError::exchange("coinbase: invalid characters in order_id");
  net::HttpResult res = http_->send(authed(net::Method::Post, "/orders/batch_cancel", cancel_body({id})));
  if (!res.ok())
    throw SdkError::exchange("coinbase cancel failed for order " + id + ": " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::refused(resp.status, "coinbase cancel failed (" + net::status_line(resp.status) + "): " + resp.body);
  // Only the venue's own verdict for this order counts: a 200 that does not
  // carry it says nothing about whether the order is still open.
  std::string err;
  const auto doc = live::parse_json(resp.body, &err);
  if (!doc) throw SdkError::exchange("coinbase cancel failed for order " + id + ": unreadable reply: " + err);
  const json::value* results = live::member(*doc, "results");
  if (results && results->is_array())
    for (const auto& r : results->get_array()) {
      if (live::text_or_empty(live::member(r, "order_id")) != id) continue;
      if (live::as_bool(live::member(r, "success")).value_or(false)) {
        ZV_LOG(log::Level::Debug, kTarget, "coinbase: order canceled", log::text("order_id", id));
        return;
      }
      const std::string reason = live::text_or_empty(live::member(r, "failure_reason"));
      if (reason_means_gone(reason)) {
        // Filled or unknown: no cancel happened, and nothing is left to cancel.
        gone = true;
        ZV_LOG(log::Level::Debug, kTarget, "coinbase: order not found (may be filled)", log::text("order_id", id),
               log::text("reason", reason));
      }
      throw SdkError::exchange("coinbase cancel refused for order " + id + ": " +
                               (reason.empty() ? std::string("no reason given") : reason));
    }
  throw SdkError::exchange("coinbase cancel failed for order " + id +
                           ": the reply carries no result for the order: " + net::cap_utf8(live::compact(*doc), 1000));
}

void CoinbaseClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  bool gone = false;
  try {
    cancel_request(id, gone);
  } catch (const SdkError&) {
    // Not live at the venue any more: a later cancel has nothing to reach.
    if (gone) {
      book_.forget({id});
      note_venue_order(id, std::numeric_limits<double>::quiet_NaN(), true);
    }
    throw;
  }
  book_.forget({id});
  note_venue_order(id, std::numeric_limits<double>::quiet_NaN(), true);
}

CancelReport CoinbaseClient::cancel_all() {
  const std::vector<std::string> tracked = book_.all_tracked();
  std::vector<std::string> open;
  for (auto& o : open_orders("cancel-all list")) {
    note_venue_order(o.order_id, o.filled_size, false, o.market_id);
    open.push_back(std::move(o.order_id));
  }
  const std::unordered_set<std::string> listed(open.begin(), open.end());
  // Tracked orders the venue no longer lists as open are finished here; to
  // the caller they are not known cancelled (a fill may be on its way).
  std::vector<std::string> finished;
  for (const auto& id : tracked)
    if (!listed.count(id)) finished.push_back(id);
  book_.forget(finished);
  for (const auto& id : finished) note_venue_order(id, std::numeric_limits<double>::quiet_NaN(), true);
  CancelReport report;
  if (open.empty()) {
    ZV_LOG(log::Level::Info, kTarget, "coinbase: no open orders to cancel");
    return report;
  }
  for (std::size_t at = 0; at < open.size(); at += kBatchCancelMax) {
    const std::vector<std::string> chunk(open.begin() + static_cast<std::ptrdiff_t>(at),
                                         open.begin() + static_cast<std::ptrdiff_t>(std::min(open.size(), at + kBatchCancelMax)));
    net::HttpResult res = http_->send(authed(net::Method::Post, "/orders/batch_cancel", cancel_body(chunk)));
    std::string failure;
    if (!res.ok())
      failure = "coinbase cancel-all batch failed: " + live::http_error_text(res.error());
    else if (!res.response().success())
      failure = "coinbase cancel-all batch failed (" + net::status_line(res.response().status) + "): " +
                net::cap_utf8(res.response().body, 1000);
    if (!failure.empty()) {
      // The batch's outcome is unknown: its orders may be live. The next
      // batches are still sent.
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: cancel-all batch failed", log::text("error", failure));
      report.not_canceled.insert(report.not_canceled.end(), chunk.begin(), chunk.end());
      continue;
    }
    // Only the venue's per-order verdicts count.
    std::unordered_set<std::string> ok_ids, gone_ids;
    const auto doc = live::parse_json(res.response().body);
    const json::value* results = doc ? live::member(*doc, "results") : nullptr;
    if (results && results->is_array()) {
      for (const auto& r : results->get_array()) {
        const std::string id = live::text_or_empty(live::member(r, "order_id"));
        if (live::as_bool(live::member(r, "success")).value_or(false))
          ok_ids.insert(id);
        else if (reason_means_gone(live::text_or_empty(live::member(r, "failure_reason"))))
          gone_ids.insert(id);
      }
    } else {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: cancel-all reply carries no per-order results",
             log::text("body", net::cap_utf8(res.response().body, 1000)));
    }
    for (const auto& id : chunk) {
      if (ok_ids.count(id))
        report.confirm(id);
      else if (gone_ids.count(id))
        report.confirm(id, false);
      else
        report.not_canceled.push_back(id);
    }
  }
  book_.forget(report.confirmed);
  for (const auto& id : report.confirmed) note_venue_order(id, std::numeric_limits<double>::quiet_NaN(), true);
  if (!report.not_canceled.empty())
    ZV_LOG(log::Level::Warn, kTarget, "coinbase: cancel-all left orders open",
           log::num("refused", static_cast<std::uint64_t>(report.not_canceled.size())));
  ZV_LOG(log::Level::Info, kTarget, "coinbase: canceled all orders", log::num("count", report.canceled));
  return report;
}

CancelReport CoinbaseClient::cancel_for_market(const std::string& market_id) {
  // An order the venue reports gone leaves the books but is not counted.
  CancelReport report = book_.cancel_for_market(
      market_id, [&](const std::string& id, bool& gone) { cancel_request(id, gone); }, kTarget,
      live::listed_in_market(*this, market_id, kTarget));
  for (const auto& id : report.confirmed) note_venue_order(id, std::numeric_limits<double>::quiet_NaN(), true);
  return report;
}

void CoinbaseClient::resume_orders(const std::vector<Order>& orders) {
  held_at_restart_.note(orders);
  // The journal's open orders of an earlier run: cancels by market and the
  // fills' bookkeeping reach them as they do this run's.
  for (const Order& o : orders) {
    if (o.id.empty()) continue;
    const double filled =
        live::resumed_filled(o.filled_size, o.created_at, fills_since_, taken_over_.contains(o.id));
    if (!book_.knows(o.id)) book_.track(o.id, Placed{o.market_id, o.size, filled});
    own_order(o.id, o.market_id, false);
    watch(o.id, o.market_id, o.order_side, o.size, filled);
    // The stream's figures are held to all the venue says filled: a push
    // before the fill list is read again is left to it.
    take_over(o.id, o.filled_size);
  }
}

void CoinbaseClient::adopt_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) taken_over_.note(o.id, o.created_at, fills_since_);
  resume_orders(orders);
}

void CoinbaseClient::take_over(const std::string& order_id, double filled) {
  note_placed(order_id);
  // What an earlier run was handed of it: the stream's cumulative figures
  // count from the order's start. Its prices are not known here, so a later
  // fill of an order filled in part is left to the fill list.
  handed_.with([&](live::BoundedMap<std::string, Handed>& m) {
    if (m.contains(order_id)) return;
    Handed h;
    if (std::isfinite(filled) && filled > 0.0) {
      h.booked = h.listed = filled;
      h.notional = h.fees = std::numeric_limits<double>::quiet_NaN();
    }
    m.put(order_id, h);
  });
}

}  // namespace zv
