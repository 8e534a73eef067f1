// Orders: the signed order's body, submission, and cancellation (one order,
// every order, and the orders tracked for a market).
#include <cmath>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/bulk_cancel.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/lost_orders.hpp"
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


// Whether the venue's reason for not cancelling an order says that nothing
// of it is left to cancel (cancelled before, or matched).
bool reason_means_gone(std::string_view reason) {
  return reason.find("can't be found") != std::string_view::npos ||
         reason.find("already canceled") != std::string_view::npos ||
         reason.find("already cancelled") != std::string_view::npos ||
         reason.find("matched") != std::string_view::npos;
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
    // Keyed as the venue writes token ids in its trades.
    const std::string token = polymarket::canonical_token(request.token_id ? *request.token_id : request.market_id);
    remember_order(order_id, request, token);
    if (request.token_id) token_sides_.with([&](auto& m) { m.put(token, request.side); });
    // Its fills' fees follow the market's own curve (fills.cpp): learnt once
    // per token, after the order left so that it waits for nothing.
    learn_fee_curve(token);
  } catch (const std::exception& e) {
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: order bookkeeping failed", log::text("order_id", order_id),
           log::display("error", e.what()));
  }
  return order_id;
}

PolymarketOrderFormat PolymarketClient::venue_format(bool again) {
  if (!again && version_asked_.load()) return format_.load();
  std::string problem;
  const auto doc = public_get("/version", &problem);
  const auto version = doc ? polymarket::version_from_reply(*doc) : std::nullopt;
  if (!version) {
    // py-clob-client-v2 1.2.1 client.py `get_version` builds version 2 then
    // (and keeps it); the version in use stays until a refusal says it is wrong.
    version_asked_.store(true);
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: the venue's order version is unreadable, keeping the one in use",
           log::display("order_version", polymarket::format_name(format_.load())),
           log::text("error", doc ? "no version in the reply: " + net::cap_utf8(live::compact(*doc), net::kShortExcerpt)
                                  : problem));
    return format_.load();
  }
  const auto format = polymarket::format_of_version(*version);
  if (!format)
    throw SdkError::exchange("polymarket: the venue runs order version " + std::to_string(*version) +
                             ", which this client cannot build (versions 1, 2 and 3); no order was sent");
  const PolymarketOrderFormat before = format_.exchange(*format);
  if (version_asked_.exchange(true) && before != *format)
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: the venue runs another order version, switching",
           log::display("from", polymarket::format_name(before)), log::display("to", polymarket::format_name(*format)));
  return *format;
}

std::uint64_t PolymarketClient::v1_fee_rate_bps(const std::string& token) {
  std::string problem;
  const auto doc = public_get("/fee-rate?" + live::form_query({{"token_id", token}}), &problem);
  if (doc) {
    const live::json::value* fee = live::member(*doc, "base_fee");
    // A missing or null base fee is a fee-free market (client.py: `result.get("base_fee") or 0`).
    if (!fee || fee->is_null()) return 0;
    const double v = live::number_or_zero(fee);
    if (std::isfinite(v) && v >= 0.0 && v <= 10'000.0 && v == std::floor(v)) return static_cast<std::uint64_t>(v);
    problem = "base_fee is not a whole number of basis points: " +
              net::cap_utf8(live::compact(*fee), net::kShortExcerpt);
  }
  throw SdkError::exchange("polymarket: the market's fee rate, which an order of version 1 signs, could not be read "
                           "(GET /fee-rate): " + problem + "; no order was sent");
}

std::string PolymarketClient::post_order(const OrderRequest& request) {
  // Checks that need no network come first: the request and its signature
  // (in the format in use: the venue's is asked below), then the credentials
  // (an undecodable secret sends nothing at all).
  polymarket::SignedOrder signed_order = sign_order(request, format_.load());
  (void)l2_headers("POST", "/order", "");
  const std::string token = crypto::uint256_to_decimal(signed_order.token_id);
  enforce_market_rules(request, token);
  PolymarketOrderFormat format = venue_format(false);
  const auto sign = [&] {
    const std::uint64_t bps = format == PolymarketOrderFormat::V1 ? v1_fee_rate_bps(token) : 0;
    signed_order = sign_order(request, format, bps);
  };
  if (format != signed_order.format || format == PolymarketOrderFormat::V1) sign();

  const live::RetryLog retry_log{kTarget, "polymarket: transient error, retrying"};
  for (int round = 0;; ++round) {
    if (round > 0) sign();
    const std::string body = order_body(signed_order, request);
    const Sent sent{request, polymarket::order_hash(signed_order), token};
    // The venue may push this order's fill before it answers: the order is ours from here on.
    remember_order(sent.hash, request, token);
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: submitting order", log::text("market", request.market_id),
           log::display("side", request.order_side == OrderSide::Buy ? "Buy" : "Sell"),
           log::num("price", request.price), log::num("size", request.size), log::flag("signed", true),
           log::display("order_version", polymarket::format_name(format)));

    // The same signed order on every attempt: a resend of one the venue
    // already took is refused as a duplicate, never placed twice.
    net::RetryOutcome out = http_->send_with_retry(
        [&](int) { return authed(net::Method::Post, "/order", body, true); }, options_.submit_retry, &retry_log);

    if (!out.result.ok()) {
      const net::HttpError& e = out.result.error();
      const std::string text = live::http_error_text(e);
      const SdkError failed =
          SdkError::exchange("polymarket request failed for market " + request.market_id + ": " + text);
      if (!e.outcome_unknown()) throw failed;
      ZV_LOG(log::Level::Error, kTarget,
             std::string("polymarket: request sent but no complete reply \u2014 POSSIBLE PHANTOM ORDER. The "
                         "server may have accepted our signed order. Manually verify on ") +
                 kWebDomain + " that your order is not on the book before retrying.",
             log::text("market", request.market_id), log::display("error", text));
      // A reply whose head arrived came from the venue once it was done with
      // the order; a gateway's 502/504 or no reply at all leaves it open.
      const bool venue_replied = live::failed_reading_body(e) && e.status != 502 && e.status != 504;
      return settle_unknown(
          sent, venue_replied, "request sent but no complete reply: " + text,
          SdkError::exchange(failed.detail() + " (the venue does not know the order " + sent.hash + ")"));
    }

    const net::Response& resp = out.result.response();
    if (resp.success()) return read_accepted_order(resp, out.attempts, sent);

    if (resp.status == 400 && polymarket::is_version_mismatch(resp.body)) {
      // A refusal, so nothing is on the book: the venue is asked which
      // version it runs now, and the order resent once in it.
      const PolymarketOrderFormat sent_in = format;
      format = venue_format(true);
      if (round == 0 && format != sent_in) continue;
      throw SdkError::refused(resp.status,
                              "polymarket order rejected (" + net::status_line(resp.status) + "): " +
                                  net::reply_excerpt(resp.body, net::kLongExcerpt) +
                                  " (the order was signed in version " + polymarket::format_name(sent_in) +
                                  "; the venue names version " +
                                  polymarket::format_name(format) + ")",
                              true);
    }

    const std::string excerpt = net::reply_excerpt(resp.body, net::kLongExcerpt);
    const SdkError rejected = polymarket::order_rejection(resp.status, resp.body);
    if (resp.status < 500 && polymarket::is_duplicate_refusal(resp.body)) return settle_duplicate(sent);
    if (resp.status >= 500)
      return settle_unknown(sent, resp.status != 502 && resp.status != 504,
                            "HTTP " + net::status_line(resp.status) + ": " + excerpt, rejected);
    ZV_LOG(log::Level::Error, kTarget, "polymarket: order rejected", log::num("status", resp.status),
           log::text("body", excerpt));
    if (polymarket::mentions_tick_size(resp.body)) refuse_over_tick(rejected, sent);
    throw rejected;
  }
}

std::string PolymarketClient::read_accepted_order(const net::Response& resp, int attempts, const Sent& sent) {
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
    return settle_unknown(sent, true, "200 OK but unparseable response: " + parse_error + ": " + excerpt,
                          SdkError::exchange("polymarket: 200 OK but unparseable response, and the venue does not "
                                             "know the order " + sent.hash + ": " + parse_error + ": " + excerpt));
  }

  const live::json::value* success = live::member(*doc, "success");
  const bool refused = success && ((success->is_bool() && !success->get_bool()) ||
                                   (success->is_string() && ascii_iequals(success->get_string(), "false")));
  if (refused) {
    const live::json::value* why = live::first_member(*doc, {"errorMsg", "error"});
    const auto text = live::as_text(why);
    if (text && polymarket::is_duplicate_refusal(*text)) return settle_duplicate(sent);
    // The venue's answer, so a refusal of the order like a 4xx one.
    const SdkError rejected = SdkError::refused(
        resp.status, "polymarket order rejected: " +
                         (text ? net::cap_utf8(*text, net::kLongExcerpt) : std::string("unknown error")));
    if (text && polymarket::mentions_tick_size(*text)) refuse_over_tick(rejected, sent);
    throw rejected;
  }

  const live::json::value* id = live::first_member(*doc, {"orderID", "orderId", "id"});
  const auto id_text = live::as_text(id);
  if (!id_text || id_text->empty()) {
    const std::string whole = net::cap_utf8(live::compact(*doc), net::kLongExcerpt);
    return settle_unknown(sent, true, "reply without an order ID: " + whole,
                          SdkError::exchange("polymarket: response missing order ID: " + whole));
  }
  std::string order_id(*id_text);
  if (attempts <= 1)
    ZV_LOG(log::Level::Info, kTarget, "polymarket: order accepted", log::text("order_id", order_id));
  else
    ZV_LOG(log::Level::Info, kTarget, "polymarket: order accepted (after retry)", log::text("order_id", order_id),
           log::num("attempts", attempts));
  return order_id;
}

void PolymarketClient::refuse_over_tick(const SdkError& rejected, const Sent& sent) {
  SdkError refusal = tick_refusal(rejected, sent.token);
  // A tick that changed since it was read (a market nearing 0 or 1 takes a
  // finer one and back) is the rule the order broke, and is named after the
  // venue's own words. The order left: a venue refusal, never the check
  // before sending, so no caller reads it as "never sent".
  if (const auto rules = market_rules(sent.token)) {
    const polymarket::Violation v = polymarket::check_order(sent.request, *rules);
    if (v.rule == polymarket::Rule::TickSize || v.rule == polymarket::Rule::PriceRange) {
      ZV_LOG(log::Level::Info, kTarget, "polymarket: order refused over a changed tick size",
             log::text("token", sent.token), log::text("venue", rejected.detail()));
      throw SdkError::refused(rejected.http_status(), rejected.detail() + " (" + v.text + "; the order was not resent)");
    }
  }
  throw refusal;
}

// ---------------------------------------------------------------------------
// Orders sent without a readable answer

namespace {

// A found order the venue cancelled before anything filled (a killed
// fill-or-kill, say) holds nothing and never will.
bool cancelled_unfilled(const std::string& status, double matched) {
  std::string upper;
  for (char c : status) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  return upper.find("CANCEL") != std::string::npos && !(matched > 0.0);
}

SdkError cancelled_unfilled_refusal(const live::OrderLookup& found) {
  return SdkError::exchange("polymarket order rejected: the venue holds order " + found.order_id +
                            " as cancelled with nothing filled (" + found.status + ")");
}

}  // namespace

std::string PolymarketClient::settle_unknown(const Sent& sent, bool venue_replied, const std::string& what,
                                             const SdkError& if_absent) {
  return live::settle_lost_order({
      .lookup = [&] { return lookup_order(sent.hash, sent.token); },
      .found =
          [&](const live::OrderLookup& found) {
            if (cancelled_unfilled(found.status, found.filled)) {
              ZV_LOG(log::Level::Warn, kTarget, "polymarket: order found cancelled with nothing filled after " + what,
                     log::text("order_id", found.order_id), log::text("status", found.status));
              throw cancelled_unfilled_refusal(found);
            }
            ZV_LOG(log::Level::Warn, kTarget, "polymarket: order found at the venue after an unreadable answer",
                   log::text("order_id", found.order_id), log::text("status", found.status),
                   log::text("answer", what));
            return found.order_id;
          },
      .absent_is_final = venue_replied,
      .not_placed =
          [&] {
            ZV_LOG(log::Level::Error, kTarget, "polymarket: order rejected", log::text("order_hash", sent.hash),
                   log::text("answer", what), log::display("lookup", "the venue does not know the order"));
            return if_absent;
          },
      .in_flight = "the venue does not list it (yet), but the request may still be in flight",
      .unknown =
          [&](const std::string& reason) {
            ZV_LOG(log::Level::Error, kTarget,
                   std::string("polymarket: order outcome unknown \u2014 the order may be live. Verify on ") +
                       kWebDomain + " before placing it again.",
                   log::text("market", sent.request.market_id), log::text("order_hash", sent.hash),
                   log::text("answer", what), log::text("lookup", reason));
            held_.hold(sent.hash, live::HeldOrder{.market_id = sent.request.market_id,
                                                  .size = sent.request.size,
                                                  .side = sent.request.side,
                                                  .sent_unix = now_unix(),
                                                  .sent = std::chrono::steady_clock::now(),
                                                  .venue_answered = venue_replied});
            return SdkError::exchange("polymarket: order outcome unknown for market " + sent.request.market_id +
                                      " (order " + sent.hash + "): " + what + "; " + reason +
                                      " (possible phantom order, check " + kWebDomain + " manually)");
          },
      // Looked up again by its hash once the venue answers (look_up_held).
      .reference = sent.hash,
  });
}

std::string PolymarketClient::settle_duplicate(const Sent& sent) {
  // The venue refuses only an order it already took: the very same signed
  // order, whose id is its hash.
  const live::OrderLookup found = lookup_order(sent.hash, sent.token);
  if (found.outcome == live::OrderLookup::Outcome::Found) {
    if (cancelled_unfilled(found.status, found.filled)) throw cancelled_unfilled_refusal(found);
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: resend refused as a duplicate, the first one landed",
           log::text("order_id", found.order_id), log::text("status", found.status));
    return found.order_id;
  }
  ZV_LOG(log::Level::Warn, kTarget,
         "polymarket: resend refused as a duplicate, the first one landed; its look-up did not show it, so its "
         "hash stands for its id",
         log::text("order_id", sent.hash),
         log::text("lookup", found.outcome == live::OrderLookup::Outcome::Absent ? std::string("not found")
                                                                                 : found.detail));
  return sent.hash;
}

live::OrderLookup PolymarketClient::lookup_order(const std::string& hash, const std::string& token) {
  using live::OrderLookup;
  std::string reason;
  net::HttpResult r = http_->send(authed(net::Method::Get, "/data/order/" + hash, "", false));
  if (!r.ok()) {
    reason = "the order look-up failed: " + live::http_error_text(r.error());
  } else if (r.response().status == 404) {
    return OrderLookup::absent();
  } else if (!r.response().success()) {
    reason = "the order look-up was answered " + net::status_line(r.response().status) + ": " +
             net::reply_excerpt(r.response().body, net::kShortExcerpt);
  } else if (const auto doc = live::parse_json(r.response().body); !doc) {
    reason = "the order look-up's reply does not read: " + net::reply_excerpt(r.response().body, net::kShortExcerpt);
  } else if (doc->is_null() || (doc->is_object() && doc->get_object().empty())) {
    return OrderLookup::absent();
  } else if (const auto id = live::as_text(live::member(*doc, "id")); id && ascii_iequals(*id, hash)) {
    return OrderLookup::found(std::string(*id), live::text_or_empty(live::member(*doc, "status")),
                              live::number_or_zero(live::member(*doc, "size_matched")));
  } else {
    reason = "the order look-up answered something else: " + net::cap_utf8(live::compact(*doc), net::kShortExcerpt);
  }
  // The hash look-up could not tell: an open order of the token may still show it.
  try {
    for (const VenueOpenOrder& o : open_orders(token.empty() ? std::nullopt : std::optional<std::string>(token)))
      if (ascii_iequals(o.order_id, hash)) return OrderLookup::found(o.order_id, "LIVE", o.filled_size);
    reason += "; it is not among the token's open orders, but may have filled";
  } catch (const SdkError& e) {
    reason += "; the open orders could not be read either: " + e.message();
  }
  return OrderLookup::unknown(std::move(reason));
}

live::OrderLookup PolymarketClient::look_up_held(const std::string& hash) {
  // By hash first; then every open order of the account (an order held
  // since a restart is known by its market, not always by its token).
  return live::look_up_held(held_, hash, [&](const live::HeldOrder&) { return lookup_order(hash, ""); });
}

// ---------------------------------------------------------------------------
// Cancellation

void PolymarketClient::cancel_order_request(const std::string& order_id, bool* gone) {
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
    throw SdkError::refused(resp.status, "polymarket cancel rejected (" + net::status_line(resp.status) + "): " + excerpt);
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
    if (gone && reason_means_gone(reason)) {
      // Already cancelled or matched: nothing is left to cancel, and no
      // later cancel may be sent for it.
      *gone = true;
      ZV_LOG(log::Level::Debug, kTarget, "polymarket: order already gone", log::text("order_id", order_id),
             log::text("reason", reason));
      throw SdkError::exchange("polymarket: order " + order_id + " is gone: " + reason);
    }
  } else {
    reason = "not listed as canceled: " + net::cap_utf8(live::compact(*doc), net::kLongExcerpt);
  }
  ZV_LOG(log::Level::Warn, kTarget, "polymarket: cancel failed", log::text("order_id", order_id),
         log::num("status", resp.status), log::text("reason", reason));
  throw SdkError::exchange("polymarket cancel not confirmed for order " + order_id + ": " + reason);
}

CancelReport PolymarketClient::cancel_all_request(bool* named) {
  net::HttpResult r = http_->send(authed(net::Method::Delete, "/cancel-all", "", false));
  if (!r.ok()) throw SdkError::exchange("polymarket cancel-all failed: " + live::http_error_text(r.error()));
  const net::Response& resp = r.response();
  if (!resp.success())
    throw SdkError::refused(resp.status, "polymarket cancel-all failed (" + net::status_line(resp.status) +
                             "): " + net::reply_excerpt(resp.body, net::kLongExcerpt));
  std::string error;
  auto doc = live::parse_json(resp.body, &error);
  if (!doc) {
    // Orders may have gone that nobody can name: none is known cancelled.
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: cancel-all response parse failed", log::display("error", error));
    doc.emplace(nullptr);
  }
  CancelReport report;
  if (const live::json::value* c = live::member(*doc, "canceled")) {
    if (c->is_array()) {
      if (named) *named = true;
      for (const auto& id : c->get_array())
        if (id.is_string()) report.confirm(std::string(id.get_string()));
    } else if (c->is_uint64()) {
      report.canceled = c->get_uint64();  // a bare count names no order
    } else if (c->is_int64() && c->get_int64() >= 0) {
      report.canceled = static_cast<std::uint64_t>(c->get_int64());
    }
  }
  if (const live::json::value* nc = live::member(*doc, "not_canceled"); nc && nc->is_object())
    for (const auto& [id, why] : nc->get_object()) {
      const auto text = live::as_text(&why);
      const std::string reason = text ? std::string(*text) : live::compact(why);
      if (reason_means_gone(reason)) {
        report.confirm(std::string(id), false);
      } else {
        report.not_canceled.emplace_back(id);
        ZV_LOG(log::Level::Warn, kTarget, "polymarket: cancel-all: order not canceled",
               log::text("order_id", std::string(id)), log::text("reason", net::cap_utf8(reason, net::kLongExcerpt)));
      }
    }
  ZV_LOG(log::Level::Info, kTarget, "polymarket: canceled all orders", log::num("count", report.canceled));
  return report;
}

void PolymarketClient::forget_orders(const std::vector<std::string>& ids) {
  tracker_.with([&](live::OrderTracker& t) {
    for (const auto& id : ids) t.untrack(id);
  });
}

void PolymarketClient::cancel_order(const std::string& order_id) {
  // An order the venue says is already cancelled or matched (the documented
  // not_canceled reason, https://docs.polymarket.com/developers/CLOB/orders/cancel-orders)
  // has nothing left to cancel: the cancel ends it; a fill it had still
  // reaches the engine from the venue's trades.
  bool gone = false;
  try {
    cancel_order_request(order_id, &gone);
  } catch (const SdkError&) {
    if (!gone) throw;
  }
  // Its side stays known: a trade matched before the cancel may still be reported.
  forget_orders({order_id});
}

std::string PolymarketClient::amend_order(const std::string& order_id, std::optional<double> new_price,
                                          std::optional<double> new_size, const OrderRequest& request) {
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw SdkError::order("amend_order: invalid new_price " + fmt_float(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw SdkError::order("amend_order: invalid new_size " + fmt_float(*new_size));
  // Strict: a replacement for an order that may have filled would trade twice.
  cancel_order_request(order_id);
  forget_orders({order_id});
  try {
    return submit_order(request);
  } catch (const SdkError& e) {
    throw AmendReplaceFailed(e);
  }
}

void PolymarketClient::remember_order(const std::string& order_id, const OrderRequest& request,
                                      const std::string& token) {
  order_sides_.with([&](auto& m) {
    if (PlacedOrder* p = m.find(order_id)) {
      if (p->token.empty()) p->token = token;
      return;
    }
    m.put(order_id, PlacedOrder{request.side, request.order_side, request.size, 0.0, token});
  });
}

CancelReport PolymarketClient::cancel_all() {
  bool named = false;
  CancelReport report = cancel_all_request(&named);
  // An order of ours the reply does not name was not open at the venue
  // (filled or cancelled before): the venue is asked about each, and one it
  // calls gone ends (engine-side it may still be open, its fills unread).
  if (named) {
    std::unordered_set<std::string> answered(report.confirmed.begin(), report.confirmed.end());
    answered.insert(report.not_canceled.begin(), report.not_canceled.end());
    const auto tracked = tracker_.with([](const live::OrderTracker& t) { return t.all(); });
    for (const auto& id : tracked) {
      if (!answered.insert(id).second) continue;
      bool gone = false;
      try {
        cancel_order_request(id, &gone);
        report.confirm(id);
      } catch (const SdkError& e) {
        if (gone) {
          report.confirm(id, false);
        } else {
          report.not_canceled.push_back(id);
          ZV_LOG(log::Level::Debug, kTarget, "polymarket: cancel-all: an order it did not name is still unsettled",
                 log::text("order_id", id), log::text("error", e.message()));
        }
      }
    }
    for (auto& id : filled_.with([](live::OrderTracker& t) {
           auto ids = t.all();
           t.clear();
           return ids;
         }))
      if (answered.insert(id).second) report.confirm(std::move(id), false);
  }
  // Only the refused ones stay tracked. Sides stay known, as a fill may
  // still come for an order matched before the cancel.
  tracker_.with([&](live::OrderTracker& t) { t.keep_only(report.not_canceled); });
  return report;
}

CancelReport PolymarketClient::cancel_for_market(const std::string& market_id) {
  // The venue's own list reaches the market's orders this client did not
  // place (another session's, or placed before a restart).
  auto listed = live::listed_in_market(*this, market_id, kTarget);
  auto ids = tracked_orders(market_id);
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (auto& id : listed)
    if (seen.insert(id).second) ids.push_back(std::move(id));
  // Orders its fills filled whole: ended, nothing to ask the venue.
  std::vector<std::string> filled = filled_.with([&](live::OrderTracker& t) {
    auto out = t.orders_for_market(market_id);
    t.remove_for_market(market_id, out);
    return out;
  });
  std::erase_if(filled, [&](const std::string& id) { return seen.count(id) > 0; });
  if (ids.empty() && filled.empty()) return {};
  CancelReport report = live::cancel_each(
      ids, [this](const std::string& id, bool& gone) { cancel_order_request(id, &gone); }, kTarget,
      "polymarket: cancel_for_market: order cancel failed (may already be filled)");
  for (auto& id : filled) report.confirm(std::move(id), false);
  forget_orders(report.confirmed);
  ZV_LOG(log::Level::Info, kTarget, "polymarket: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", report.canceled), log::num("total", static_cast<std::uint64_t>(ids.size())));
  return report;
}

}  // namespace zv
