// Cancellation: one order, every order, and the orders tracked for a market.
#include "core/log.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/polymarket.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";

// Whether a JSON array lists the id as a string.
bool lists(const live::json::value* v, const std::string& id) {
  if (!v || !v->is_array()) return false;
  for (const auto& e : v->get_array())
    if (e.is_string() && std::string_view(e.get_string()) == id) return true;
  return false;
}

}  // namespace

void PolymarketClient::cancel_order_request(const std::string& order_id) {
  live::json::object o;
  o["orderID"] = order_id;
  net::HttpResult r = http_->send(authed(net::Method::Delete, "/order", live::compact(o), true));
  if (!r.ok())
    throw SdkError::exchange("polymarket cancel failed for order " + order_id + ": " +
                             live::http_error_text(r.error()));
  const net::Response& resp = r.response();
  if (!resp.success()) {
    const std::string excerpt = net::reply_excerpt(resp.body, net::kLongExcerpt);
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: cancel failed", log::text("order_id", order_id),
           log::num("status", resp.status));
    throw SdkError::exchange("polymarket cancel rejected (" + net::status_line(resp.status) + "): " + excerpt);
  }
  // A 2xx only says the request was read: the venue lists what it cancelled
  // ("canceled") and what it would not ("not_canceled", with a reason).
  const auto doc = live::parse_json(resp.body);
  if (doc && lists(live::member(*doc, "canceled"), order_id)) {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: order canceled", log::text("order_id", order_id));
    return;
  }
  std::string reason;
  if (!doc) {
    reason = "unreadable reply: " + net::reply_excerpt(resp.body, net::kLongExcerpt);
  } else if (const live::json::value* why = [&]() -> const live::json::value* {
               const live::json::value* nc = live::member(*doc, "not_canceled");
               return nc ? live::member(*nc, order_id) : nullptr;
             }()) {
    const auto text = live::as_text(why);
    reason = net::cap_utf8(text ? std::string(*text) : live::compact(*why), net::kLongExcerpt);
  } else {
    reason = "not listed as canceled: " + net::cap_utf8(live::compact(*doc), net::kLongExcerpt);
  }
  ZV_LOG(log::Level::Warn, kTarget, "polymarket: cancel failed", log::text("order_id", order_id),
         log::num("status", resp.status), log::text("reason", reason));
  throw SdkError::exchange("polymarket cancel not confirmed for order " + order_id + ": " + reason);
}

std::uint64_t PolymarketClient::cancel_all_request() {
  net::HttpResult r = http_->send(authed(net::Method::Delete, "/cancel-all", "", false));
  if (!r.ok()) throw SdkError::exchange("polymarket cancel-all failed: " + live::http_error_text(r.error()));
  const net::Response& resp = r.response();
  if (!resp.success())
    throw SdkError::exchange("polymarket cancel-all failed (" + net::status_line(resp.status) +
                             "): " + net::reply_excerpt(resp.body, net::kLongExcerpt));
  std::string error;
  auto doc = live::parse_json(resp.body, &error);
  if (!doc) {
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: cancel-all response parse failed", log::display("error", error));
    doc.emplace(nullptr);
  }
  std::uint64_t count = 0;
  if (const live::json::value* c = live::member(*doc, "canceled")) {
    if (c->is_array())
      count = c->get_array().size();  // the ids the venue cancelled
    else if (c->is_uint64())
      count = c->get_uint64();
    else if (c->is_int64() && c->get_int64() >= 0)
      count = static_cast<std::uint64_t>(c->get_int64());
  }
  ZV_LOG(log::Level::Info, kTarget, "polymarket: canceled all orders", log::num("count", count));
  return count;
}

void PolymarketClient::cancel_order(const std::string& order_id) {
  cancel_order_request(order_id);
  tracker_.with([&](live::OrderTracker& t) { t.untrack(order_id); });
  order_sides_.with([&](auto& m) { m.erase(order_id); });
}

std::uint64_t PolymarketClient::cancel_all() {
  const std::uint64_t n = cancel_all_request();
  tracker_.with([](live::OrderTracker& t) { t.clear(); });
  order_sides_.with([](auto& m) { m.clear(); });
  return n;
}

std::uint64_t PolymarketClient::cancel_for_market(const std::string& market_id) {
  const std::vector<std::string> ids =
      tracker_.with([&](const live::OrderTracker& t) { return t.orders_for_market(market_id); });
  if (ids.empty()) return 0;
  std::vector<std::string> cancelled;
  for (const auto& id : ids) {
    try {
      cancel_order_request(id);
      cancelled.push_back(id);
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Debug, kTarget, "polymarket: cancel_for_market: order cancel failed (may already be filled)",
             log::text("order_id", id), log::text("error", e.message()));
    }
  }
  tracker_.with([&](live::OrderTracker& t) { t.remove_for_market(market_id, cancelled); });
  ZV_LOG(log::Level::Info, kTarget, "polymarket: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", static_cast<std::uint64_t>(cancelled.size())),
         log::num("total", static_cast<std::uint64_t>(ids.size())));
  return cancelled.size();
}

}  // namespace zv
