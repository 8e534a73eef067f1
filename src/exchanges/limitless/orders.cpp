// Limitless orders: the order body, submission and cancels.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "exchanges/limitless/client.hpp"
#include "exchanges/live/bulk_cancel.hpp"
#include "exchanges/limitless/signing.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::limitless";

namespace json = live::json;

std::string excerpt(const net::Response& r) { return net::reply_excerpt(r.body, net::kLongExcerpt); }

}  // namespace

// ---------------------------------------------------------------------------
// Orders

std::string LimitlessClient::order_body(const SignedOrder& s, const OrderRequest& r) const {
  const limitless::Order& o = s.order;
  json::object order;
  order["salt"] = o.salt;
  // The venue asks for checksummed addresses.
  order["maker"] = crypto::checksum_address(o.maker);
  order["signer"] = crypto::checksum_address(o.signer);
  order["taker"] = "0x0000000000000000000000000000000000000000";
  order["tokenId"] = s.token_text;
  order["makerAmount"] = crypto::uint256_to_decimal(o.maker_amount);
  order["takerAmount"] = crypto::uint256_to_decimal(o.taker_amount);
  order["expiration"] = "0";
  order["nonce"] = "0";
  order["feeRateBps"] = std::to_string(o.fee_rate_bps);
  order["side"] = o.side == 0 ? "BUY" : "SELL";
  order["signatureType"] = 0;
  order["signature"] = crypto::hex_encode(s.signature, true);

  json::object body;
  body["order"] = std::move(order);
  // The owner is the venue's numeric profile id; a text that is not one is
  // sent as given.
  const std::string_view owner = owner_id_.view();
  const bool numeric = !owner.empty() && owner.size() <= 15 &&
                       owner.find_first_not_of("0123456789") == std::string_view::npos &&
                       (owner.size() == 1 || owner[0] != '0');
  if (numeric)
    body["ownerId"] = std::stoull(std::string(owner));
  else
    body["ownerId"] = owner;
  const char* type = "GTC";
  if (r.order_type == OrderType::Market) {
    type = "FOK";
  } else {
    switch (r.time_in_force) {
      case TimeInForce::GTC: type = "GTC"; break;
      case TimeInForce::GTD: type = "GTD"; break;
      case TimeInForce::FOK: type = "FOK"; break;
      case TimeInForce::FAK: type = "FAK"; break;
      case TimeInForce::Day: type = "GTC"; break;
    }
  }
  body["orderType"] = type;
  body["marketSlug"] = r.market_id;
  if (!s.client_order_id.empty()) body["clientOrderId"] = s.client_order_id;
  return live::compact(body);
}

std::string LimitlessClient::post_order(const OrderRequest& r) {
  // The fee rate is read (once) only for an order that can be signed.
  check_signable(r);
  const SignedOrder signed_order = sign_order(r, fee_rate_bps(r.market_id));
  const std::string body = order_body(signed_order, r);
  const std::string& cid = signed_order.client_order_id;
  ZV_LOG(log::Level::Debug, kTarget, "limitless: submitting order", log::text("market", r.market_id),
         log::display("side", r.order_side == OrderSide::Buy ? "Buy" : "Sell"), log::num("price", r.price),
         log::num("size", r.size), log::flag("signed", true));

  const live::RetryLog retry_log{kTarget, "limitless: rate limited (429), retrying"};
  const net::RetryOutcome out =
      http_->send_with_retry([&](int) { return request(net::Method::Post, "/orders", body); }, options_.submit_retry,
                             &retry_log);
  if (!out.result.ok()) {
    const net::HttpError& e = out.result.error();
    const std::string text = live::http_error_text(e);
    const SdkError failed = SdkError::exchange("limitless request failed for market " + r.market_id + ": " + text);
    if (!e.outcome_unknown()) throw failed;
    // A reply whose head arrived came from the venue once it was done with
    // the order; a gateway's 502/504 or no reply at all leaves it open.
    const bool venue_replied = live::failed_reading_body(e) && e.status != 502 && e.status != 504;
    return settle_unknown(
        r, cid, venue_replied, "request sent but no complete reply: " + text,
        SdkError::exchange(failed.detail() + " (the venue does not know client order id " + cid + ")"));
  }
  const net::Response& resp = out.result.response();
  if (resp.status == 401 || resp.status == 403)
    throw SdkError::refused(resp.status, "limitless: forbidden (" + std::to_string(resp.status) +
                             ") -- check API key: " + excerpt(resp));
  if (resp.status == 409) {
    // The client order id was taken: the same order landed on an earlier attempt.
    const live::OrderLookup found = lookup_order(cid);
    if (found.outcome == live::OrderLookup::Outcome::Found) {
      ZV_LOG(log::Level::Warn, kTarget, "limitless: resend refused as a duplicate, the first one landed",
             log::text("order_id", found.order_id), log::text("client_order_id", cid));
      return found.order_id;
    }
    return settle_unknown(r, cid, false, "resend refused as a duplicate (409): " + excerpt(resp),
                          SdkError::exchange("limitless order rejected (409 Conflict): " + excerpt(resp)));
  }
  if (!resp.success()) {
    const std::string text = excerpt(resp);
    const SdkError rejected =
        SdkError::refused(resp.status, "limitless order rejected (" + net::status_line(resp.status) + "): " + text, true);
    if (resp.status >= 500)
      return settle_unknown(r, cid, resp.status != 502 && resp.status != 504,
                            "HTTP " + net::status_line(resp.status) + ": " + text, rejected);
    ZV_LOG(log::Level::Error, kTarget, "limitless: order rejected", log::num("status", resp.status),
           log::text("body", text));
    throw rejected;
  }
  return read_accepted_order(resp, out.attempts, r, cid);
}

std::string LimitlessClient::read_accepted_order(const net::Response& resp, int attempts, const OrderRequest& r,
                                                 const std::string& cid) {
  std::string err;
  const auto reply = live::parse_json(resp.body, &err);
  if (!reply)
    return settle_unknown(r, cid, true, "2xx but unparseable response: " + err + ": " + excerpt(resp),
                          SdkError::exchange("limitless parse error: " + err));
  const json::value* id = live::first_member(*reply, {"orderId", "orderID", "id"});
  if (!id) {
    // The venue's current reply nests the order: {"order": {"id": ...}}.
    const json::value* order = live::member(*reply, "order");
    if (order) id = live::member(*order, "id");
  }
  const auto text = live::as_text(id);
  if (!text || text->empty())
    return settle_unknown(r, cid, true, "reply without an order ID: " + live::compact(*reply),
                          SdkError::exchange("limitless: response missing order ID: " + live::compact(*reply)));
  const std::string order_id(*text);
  if (attempts <= 1)
    ZV_LOG(log::Level::Info, kTarget, "limitless: order accepted", log::text("order_id", order_id));
  else
    ZV_LOG(log::Level::Info, kTarget, "limitless: order accepted (after retry)", log::text("order_id", order_id),
           log::num("attempts", attempts));
  return order_id;
}

std::string LimitlessClient::settle_unknown(const OrderRequest& r, const std::string& cid, bool venue_replied,
                                            const std::string& what, const SdkError& if_absent) {
  return live::settle_lost_order({
      .lookup = [&] { return lookup_order(cid); },
      .found =
          [&](const live::OrderLookup& found) {
            ZV_LOG(log::Level::Warn, kTarget, "limitless: order found at the venue after an unreadable answer",
                   log::text("order_id", found.order_id), log::text("client_order_id", cid),
                   log::text("answer", what));
            return found.order_id;
          },
      .absent_is_final = venue_replied,
      .not_placed =
          [&] {
            ZV_LOG(log::Level::Error, kTarget, "limitless: order rejected", log::text("client_order_id", cid),
                   log::text("answer", what), log::display("lookup", "the venue does not know the order"));
            return if_absent;
          },
      .in_flight = "the venue does not list it (yet), but the request may still be in flight",
      .unknown =
          [&](const std::string& reason) {
            ZV_LOG(log::Level::Error, kTarget,
                   "limitless: order outcome unknown \u2014 the order may be live. Verify on limitless.exchange "
                   "before placing it again.",
                   log::text("market", r.market_id), log::text("client_order_id", cid), log::text("answer", what),
                   log::text("lookup", reason));
            return SdkError::exchange("limitless: order outcome unknown for market " + r.market_id +
                                      " (client order id " + cid + "): " + what + "; " + reason);
          },
  });
}

live::OrderLookup LimitlessClient::lookup_order(const std::string& cid) {
  using live::OrderLookup;
  json::object item;
  item["clientOrderId"] = cid;
  json::array items;
  items.push_back(std::move(item));
  json::object query;
  query["items"] = std::move(items);
  const net::HttpResult res = http_->send(request(net::Method::Post, "/orders/status/batch", live::compact(query)));
  if (!res.ok()) return OrderLookup::unknown("the order look-up failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    return OrderLookup::unknown("the order look-up was answered " + net::status_line(resp.status) + ": " +
                                net::reply_excerpt(resp.body, net::kShortExcerpt));
  const auto doc = live::parse_json(resp.body);
  const json::value* results = doc ? live::member(*doc, "results") : nullptr;
  if (!results || !results->is_array() || results->get_array().empty())
    return OrderLookup::unknown("the order look-up's reply does not read: " +
                                net::reply_excerpt(resp.body, net::kShortExcerpt));
  const json::value& first = results->get_array().front();
  const std::string status = live::text_or_empty(live::member(first, "status"));
  std::string lowered;
  for (char c : status)
    lowered.push_back(c == ' ' || c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lowered == "found") {
    std::string id = live::text_or_empty(live::member(first, "orderId"));
    if (id.empty()) {
      // {"data": {"order": {"id": ...}}} when the result names no id itself
      const json::value* data = live::member(first, "data");
      const json::value* order = data ? live::member(*data, "order") : nullptr;
      if (order) id = live::text_or_empty(live::member(*order, "id"));
    }
    if (!id.empty()) return OrderLookup::found(std::move(id));
    return OrderLookup::unknown("the order look-up found it without an id: " +
                                net::cap_utf8(live::compact(first), net::kShortExcerpt));
  }
  if (lowered == "not_found" || lowered == "notfound" || lowered == "missing") return OrderLookup::absent();
  return OrderLookup::unknown("the order look-up answered " + net::cap_utf8(live::compact(first), net::kShortExcerpt));
}

std::string LimitlessClient::submit_order(const OrderRequest& request) {
  const OrderRequest r = request;
  const std::string id = post_order(r);
  tracked_.with([&](Tracked& t) {
    t.tracker.track(r.market_id, id);
    t.markets.insert(r.market_id);
  });
  placed_.with([&](auto& m) { m.put(id, Placed{r.side, r.size, 0.0}); });
  return id;
}

// ---------------------------------------------------------------------------
// Cancels

void LimitlessClient::cancel_by_id(const std::string& order_id) {
  limitless::check_identifier(order_id, "order_id");
  const net::HttpResult res = http_->send(request(net::Method::Delete, "/orders/" + order_id));
  if (!res.ok())
    throw SdkError::exchange("limitless cancel failed for order " + order_id + ": " +
                             live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (resp.status == 404) {
    ZV_LOG(log::Level::Debug, kTarget, "limitless: order not found (may be filled)", log::text("order_id", order_id));
    return;
  }
  if (resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "limitless: order canceled", log::text("order_id", order_id));
    return;
  }
  ZV_LOG(log::Level::Warn, kTarget, "limitless: cancel failed", log::text("order_id", order_id),
         log::num("status", resp.status));
  throw SdkError::refused(resp.status, "limitless cancel rejected (" + net::status_line(resp.status) + "): " + excerpt(resp));
}

std::uint64_t LimitlessClient::cancel_orders_for_slug(const std::string& slug) {
  limitless::check_identifier(slug, "slug");
  const net::HttpResult res = http_->send(request(net::Method::Delete, "/orders/all/" + slug));
  if (!res.ok()) throw SdkError::exchange("limitless cancel-all failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::refused(resp.status, "limitless cancel-all failed (" + net::status_line(resp.status) + "): " + excerpt(resp));
  std::string err;
  auto reply = live::parse_json(resp.body, &err);
  if (!reply) {
    ZV_LOG(log::Level::Warn, kTarget, "limitless: cancel-all response parse failed", log::display("error", err));
    reply = json::value(nullptr);
  }
  std::uint64_t count = 0;
  if (const json::value* c = live::member(*reply, "canceled")) {
    if (c->is_uint64()) count = c->get_uint64();
    else if (c->is_int64() && c->get_int64() >= 0) count = static_cast<std::uint64_t>(c->get_int64());
  }
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled all orders for slug", log::text("slug", slug),
         log::num("count", count));
  return count;
}

void LimitlessClient::forget_orders(const std::string& market_id, const std::vector<std::string>& ids) {
  tracked_.with([&](Tracked& t) {
    t.tracker.remove_for_market(market_id, ids);
    if (t.tracker.orders_for_market(market_id).empty()) t.markets.erase(market_id);
  });
  placed_.with([&](auto& m) {
    for (const auto& id : ids) m.erase(id);
  });
}

void LimitlessClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  cancel_by_id(id);
  tracked_.with([&](Tracked& t) { t.tracker.untrack(id); });
  placed_.with([&](auto& m) { m.erase(id); });
}

std::vector<std::string> LimitlessClient::slug_order_ids(const std::string& slug, const char* list_failed) {
  std::vector<std::string> ids = tracked_orders(slug);
  try {
    std::unordered_set<std::string> seen(ids.begin(), ids.end());
    for (const auto& o : live_orders_of(slug))
      if (std::string id = listed_order_id(o); !id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, list_failed, log::text("slug", slug), log::display("error", e.message()));
  }
  return ids;
}

CancelReport LimitlessClient::cancel_slug_orders(const std::string& slug, const std::vector<std::string>& ids) {
  CancelReport report;
  report.canceled = cancel_orders_for_slug(slug);
  // The bulk reply counts, it does not name: the venue's list after it says
  // which orders are gone. Without that list none is known cancelled.
  std::unordered_set<std::string> still_live;
  try {
    for (const auto& o : live_orders_of(slug)) still_live.insert(listed_order_id(o));
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, "limitless: could not list the orders left after a bulk cancel",
           log::text("slug", slug), log::display("error", e.message()));
    report.not_canceled = ids;
    return report;
  }
  for (const auto& id : ids) {
    if (still_live.count(id))
      report.not_canceled.push_back(id);
    else
      report.confirm(id, false);
  }
  forget_orders(slug, report.confirmed);
  return report;
}

CancelReport LimitlessClient::cancel_all() {
  // Markets with tracked orders, then registered ones, which may hold orders
  // of an earlier session (placed before a restart).
  auto slugs = tracked_.with([](const Tracked& t) {
    return std::vector<std::string>(t.markets.begin(), t.markets.end());
  });
  exchange_addresses_.with([&](const auto& m) {
    for (const auto& [slug, _] : m)
      if (std::find(slugs.begin(), slugs.end(), slug) == slugs.end()) slugs.push_back(slug);
  });
  CancelReport report;
  for (const auto& slug : slugs) {
    // What the bulk cancel covers: the orders placed before it is sent.
    const auto ids = slug_order_ids(slug, "limitless: cancel-all: could not list the venue's orders");
    if (ids.empty()) continue;
    try {
      report.merge(cancel_slug_orders(slug, ids));
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Warn, kTarget, "limitless: cancel-all for slug failed, its orders stay tracked",
             log::text("slug", slug), log::display("error", e.message()));
      report.not_canceled.insert(report.not_canceled.end(), ids.begin(), ids.end());
    }
  }
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled all orders", log::num("count", report.canceled));
  return report;
}

CancelReport LimitlessClient::cancel_for_market(const std::string& market_id) {
  const auto ids = slug_order_ids(market_id, "limitless: cancel_for_market: could not list the venue's orders");
  try {
    return cancel_slug_orders(market_id, ids);
  } catch (const SdkError&) {
    // Falls back to one cancel per known order below.
  }
  if (ids.empty()) return {};
  CancelReport report = live::cancel_each(
      ids, [&](const std::string& id, bool&) { cancel_by_id(id); }, kTarget,
      "limitless: cancel_for_market: order cancel failed (may already be filled)");
  forget_orders(market_id, report.confirmed);
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", report.canceled), log::num("total", static_cast<std::uint64_t>(ids.size())));
  return report;
}

}  // namespace zv
