// Limitless orders: the order body, submission and cancels.
#include <cmath>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "exchanges/limitless/client.hpp"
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
  order["feeRateBps"] = "0";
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
  return live::compact(body);
}

std::string LimitlessClient::post_order(const OrderRequest& r) {
  const SignedOrder signed_order = sign_order(r);
  const std::string body = order_body(signed_order, r);
  ZV_LOG(log::Level::Debug, kTarget, "limitless: submitting order", log::text("market", r.market_id),
         log::display("side", r.order_side == OrderSide::Buy ? "Buy" : "Sell"), log::num("price", r.price),
         log::num("size", r.size), log::flag("signed", true));

  const live::RetryLog retry_log{kTarget, "limitless: rate limited (429), retrying"};
  const net::RetryOutcome out =
      http_->send_with_retry([&](int) { return request(net::Method::Post, "/orders", body); }, options_.submit_retry,
                             &retry_log);
  if (!out.result.ok())
    throw SdkError::exchange("limitless request failed for market " + r.market_id + ": " +
                             live::http_error_text(out.result.error()));
  const net::Response& resp = out.result.response();
  if (resp.status == 401 || resp.status == 403)
    throw SdkError::exchange("limitless: forbidden (" + std::to_string(resp.status) +
                             ") -- check API key: " + excerpt(resp));
  if (!resp.success()) {
    const std::string text = excerpt(resp);
    ZV_LOG(log::Level::Error, kTarget, "limitless: order rejected", log::num("status", resp.status),
           log::text("body", text));
    throw SdkError::exchange("limitless order rejected (" + net::status_line(resp.status) + "): " + text);
  }
  std::string err;
  const auto reply = live::parse_json(resp.body, &err);
  if (!reply) throw SdkError::exchange("limitless parse error: " + err);
  const json::value* id = live::first_member(*reply, {"orderId", "orderID", "id"});
  if (!id) {
    // The venue's current reply nests the order: {"order": {"id": ...}}.
    const json::value* order = live::member(*reply, "order");
    if (order) id = live::member(*order, "id");
  }
  const auto text = live::as_text(id);
  if (!text || text->empty())
    throw SdkError::exchange("limitless: response missing order ID: " + live::compact(*reply));
  const std::string order_id(*text);
  if (out.attempts <= 1)
    ZV_LOG(log::Level::Info, kTarget, "limitless: order accepted", log::text("order_id", order_id));
  else
    ZV_LOG(log::Level::Info, kTarget, "limitless: order accepted (after retry)", log::text("order_id", order_id),
           log::num("attempts", out.attempts));
  return order_id;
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
  throw SdkError::exchange("limitless cancel rejected (" + net::status_line(resp.status) + "): " + excerpt(resp));
}

std::uint64_t LimitlessClient::cancel_orders_for_slug(const std::string& slug) {
  limitless::check_identifier(slug, "slug");
  const net::HttpResult res = http_->send(request(net::Method::Delete, "/orders/all/" + slug));
  if (!res.ok()) throw SdkError::exchange("limitless cancel-all failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::exchange("limitless cancel-all failed (" + net::status_line(resp.status) + "): " + excerpt(resp));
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

std::uint64_t LimitlessClient::cancel_all() {
  const auto slugs = tracked_.with([](const Tracked& t) {
    return std::vector<std::string>(t.markets.begin(), t.markets.end());
  });
  std::uint64_t total = 0;
  for (const auto& slug : slugs) {
    // What the bulk cancel covers: the orders placed before it is sent.
    const auto ids = tracked_orders(slug);
    try {
      total += cancel_orders_for_slug(slug);
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Warn, kTarget, "limitless: cancel-all for slug failed, its orders stay tracked",
             log::text("slug", slug), log::display("error", e.message()));
      continue;
    }
    forget_orders(slug, ids);
  }
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled all orders", log::num("count", total));
  return total;
}

std::uint64_t LimitlessClient::cancel_for_market(const std::string& market_id) {
  const auto ids = tracked_orders(market_id);
  std::uint64_t bulk = 0;
  bool bulk_ok = false;
  try {
    bulk = cancel_orders_for_slug(market_id);
    bulk_ok = true;
  } catch (const SdkError&) {
    // Falls back to one cancel per tracked order below.
  }
  if (bulk_ok) {
    forget_orders(market_id, ids);
    return bulk;
  }
  if (ids.empty()) return 0;
  std::vector<std::string> canceled;
  for (const auto& id : ids) {
    try {
      cancel_by_id(id);
      canceled.push_back(id);
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Debug, kTarget, "limitless: cancel_for_market: order cancel failed (may already be filled)",
             log::text("order_id", id), log::display("error", e.message()));
    }
  }
  forget_orders(market_id, canceled);
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", static_cast<std::uint64_t>(canceled.size())),
         log::num("total", static_cast<std::uint64_t>(ids.size())));
  return canceled.size();
}

}  // namespace zv
