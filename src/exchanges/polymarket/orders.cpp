// Orders: the signed order's body, submission, and cancellation (one order,
// every order, and the orders tracked for a market).
#include "core/log.hpp"
#include "crypto/eip712.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";

using crypto::PolymarketOrderFormat;

// A response header's value fit for a log field, else "(missing)".
std::string content_type_of(const net::Response& r) {
  const auto v = r.header("Content-Type");
  if (!v) return "(missing)";
  for (char c : *v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return "(missing)";
  }
  return std::string(*v);
}


// Whether a JSON array lists the id as a string.
bool lists(const live::json::value* v, const std::string& id) {
  if (!v || !v->is_array()) return false;
  for (const auto& e : v->get_array())
    if (e.is_string() && std::string_view(e.get_string()) == id) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Submission

std::string PolymarketClient::order_body(const polymarket::SignedOrder& order, const OrderRequest& request) const {
  return polymarket::order_body(order, api_key_.view(), request);
}

std::string PolymarketClient::submit_order(const OrderRequest& request) {
  const std::string order_id = post_order(request);
  // Bookkeeping never fails the accepted order: the venue holds it now.
  try {
    tracker_.with([&](live::OrderTracker& t) { t.track(request.market_id, order_id); });
    order_sides_.with([&](auto& m) { m.put(order_id, PlacedOrder{request.side, request.size, 0.0}); });
    if (request.token_id) {
      // Keyed as the venue writes token ids in its trades.
      const std::string token = crypto::uint256_to_decimal(crypto::parse_uint256_decimal_strict(*request.token_id));
      token_sides_.with([&](auto& m) { m.put(token, request.side); });
    }
  } catch (const std::exception& e) {
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: order bookkeeping failed", log::text("order_id", order_id),
           log::display("error", e.what()));
  }
  return order_id;
}

std::string PolymarketClient::post_order(const OrderRequest& request) {
  PolymarketOrderFormat format = format_.load();
  const live::RetryLog retry_log{kTarget, "polymarket: transient error, retrying"};
  for (int round = 0;; ++round) {
    const polymarket::SignedOrder signed_order = sign_order(request, format);
    const std::string body = order_body(signed_order, request);
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: submitting order", log::text("market", request.market_id),
           log::display("side", request.order_side == OrderSide::Buy ? "Buy" : "Sell"),
           log::num("price", request.price), log::num("size", request.size), log::flag("signed", true),
           log::display("order_version", polymarket::format_name(format)));

    net::RetryOutcome out = http_->send_with_retry(
        [&](int) { return authed(net::Method::Post, "/order", body, true); }, options_.submit_retry, &retry_log);

    if (!out.result.ok()) {
      const net::HttpError& e = out.result.error();
      const std::string text = live::http_error_text(e);
      if (e.outcome_unknown()) {
        // The venue may have the order although no reply came back: never resent.
        ZV_LOG(log::Level::Error, kTarget,
               std::string("polymarket: request sent but no complete reply \u2014 POSSIBLE PHANTOM ORDER. The "
                           "server may have accepted our signed order. Manually verify on ") +
                   kWebDomain + " that your order is not on the book before retrying.",
               log::text("market", request.market_id), log::display("error", text));
        throw SdkError::exchange("polymarket request failed for market " + request.market_id + ": " + text +
                                 " (possible phantom order, check " + kWebDomain + " manually)");
      }
      throw SdkError::exchange("polymarket request failed for market " + request.market_id + ": " + text);
    }

    const net::Response& resp = out.result.response();
    if (resp.success()) return read_accepted_order(resp, out.attempts);

    if (resp.status == 400 && round == 0 && polymarket::is_version_mismatch(resp.body)) {
      // A refusal, so nothing is on the book: resend once in the other format.
      const PolymarketOrderFormat other = polymarket::other_format(format);
      PolymarketOrderFormat expected = format;
      if (format_.compare_exchange_strong(expected, other))
        ZV_LOG(log::Level::Warn, kTarget, "polymarket: venue speaks another order version, switching",
               log::display("from", polymarket::format_name(format)),
               log::display("to", polymarket::format_name(other)));
      format = other;
      continue;
    }

    const std::string excerpt = net::reply_excerpt(resp.body, net::kLongExcerpt);
    ZV_LOG(log::Level::Error, kTarget, "polymarket: order rejected", log::num("status", resp.status),
           log::text("body", excerpt));
    throw SdkError::exchange("polymarket order rejected (" + net::status_line(resp.status) + "): " + excerpt);
  }
}

std::string PolymarketClient::read_accepted_order(const net::Response& resp, int attempts) {
  std::string parse_error;
  const auto doc = live::parse_json(resp.body, &parse_error);
  if (!doc) {
    const std::string excerpt = net::reply_excerpt(resp.body, net::kLongExcerpt);
    ZV_LOG(log::Level::Error, kTarget,
           std::string("polymarket: 200 OK but JSON parse failed \u2014 POSSIBLE PHANTOM ORDER. The server may have "
                       "accepted our signed order but returned a non-JSON response. Manually verify on ") +
               kWebDomain + " that your order is not on the book before retrying.",
           log::display("error", parse_error), log::text("content_type", content_type_of(resp)),
           log::text("body", excerpt));
    throw SdkError::exchange(std::string("polymarket: 200 OK but unparseable response (possible phantom order, check ") +
                             kWebDomain + " manually): " + parse_error + ": " + excerpt);
  }

  const live::json::value* success = live::member(*doc, "success");
  const bool refused = success && ((success->is_bool() && !success->get_bool()) ||
                                   (success->is_string() && ascii_iequals(success->get_string(), "false")));
  if (refused) {
    const live::json::value* why = live::first_member(*doc, {"errorMsg", "error"});
    const auto text = live::as_text(why);
    throw SdkError::exchange("polymarket order rejected: " +
                             (text ? net::cap_utf8(*text, net::kLongExcerpt) : std::string("unknown error")));
  }

  const live::json::value* id = live::first_member(*doc, {"orderID", "orderId", "id"});
  const auto id_text = live::as_text(id);
  if (!id_text || id_text->empty())
    throw SdkError::exchange("polymarket: response missing order ID: " +
                             net::cap_utf8(live::compact(*doc), net::kLongExcerpt));
  std::string order_id(*id_text);
  if (attempts <= 1)
    ZV_LOG(log::Level::Info, kTarget, "polymarket: order accepted", log::text("order_id", order_id));
  else
    ZV_LOG(log::Level::Info, kTarget, "polymarket: order accepted (after retry)", log::text("order_id", order_id),
           log::num("attempts", attempts));
  return order_id;
}

// ---------------------------------------------------------------------------
// Cancellation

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
