// Order entry of the Kalshi client: the order bodies, submission and the
// cancels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/live/lost_orders.hpp"
#include "exchanges/kalshi/rules.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::kalshi";

namespace json = live::json;

const char* time_in_force(const OrderRequest& r) {
  if (r.order_type == OrderType::Market) return "fill_or_kill";
  switch (r.time_in_force) {
    case TimeInForce::GTC: return "good_till_canceled";
    case TimeInForce::GTD:
      ZV_LOG(log::Level::Warn, kTarget, "kalshi: GTD time-in-force not supported, downgrading to GTC");
      return "good_till_canceled";
    case TimeInForce::FOK: return "fill_or_kill";
    case TimeInForce::FAK: return "immediate_or_cancel";
    case TimeInForce::Day:
      ZV_LOG(log::Level::Warn, kTarget, "kalshi: Day time-in-force not supported, downgrading to GTC");
      return "good_till_canceled";
  }
  return "good_till_canceled";
}

std::string ticks_text(std::int64_t ticks) {
  std::string frac = std::to_string(ticks % 10'000);
  return std::to_string(ticks / 10'000) + "." + std::string(4 - frac.size(), '0') + frac;
}

// An order this call placed that the venue already reports finished.
bool reported_closed(const json::value& reply) {
  if (const auto status = live::as_text(live::member(live::member(reply, "order") ? *live::member(reply, "order")
                                                                                  : reply,
                                                      "status")))
    if (*status == "executed" || *status == "canceled" || *status == "cancelled") return true;
  if (const json::value* rem = live::member(reply, "remaining_count_fp") ? live::member(reply, "remaining_count_fp")
                                                                        : live::member(reply, "remaining_count")) {
    const double left = live::number_or_zero(rem);
    if (!rem->is_null() && left == 0.0) return true;
  }
  return false;
}

std::string reply_order_id(const json::value& reply) {
  if (const json::value* order = live::member(reply, "order")) {
    if (auto id = live::as_text(live::member(*order, "order_id")); id && !id->empty()) return std::string(*id);
  }
  if (auto id = live::as_text(live::member(reply, "order_id")); id && !id->empty()) return std::string(*id);
  return {};
}

}  // namespace

namespace kalshi {

std::string order_body_v2(const OrderRequest& r, std::int64_t hundredths, const std::string& client_order_id) {
  // The current endpoint quotes the YES leg only: buying NO at p is selling
  // YES at 1 - p. A market order becomes fill-or-kill at the extreme price.
  const bool yes_leg = r.side != Side::No;
  const bool buy = r.order_side == OrderSide::Buy;
  const bool bid = yes_leg == buy;
  std::int64_t ticks;
  if (r.order_type == OrderType::Market)
    ticks = bid ? 9'900 : 100;
  else
    ticks = yes_leg ? price_ticks(r.price) : 10'000 - price_ticks(r.price);
  json::object o;
  o["ticker"] = r.market_id;
  o["client_order_id"] = client_order_id;
  o["side"] = bid ? "bid" : "ask";
  o["count"] = count_text(hundredths);
  o["price"] = ticks_text(ticks);
  o["time_in_force"] = time_in_force(r);
  o["self_trade_prevention_type"] = "taker_at_cross";
  return live::compact(o);
}

std::string order_body_legacy(const OrderRequest& r, std::int64_t hundredths, const std::string& client_order_id) {
  json::object o;
  o["ticker"] = r.market_id;
  o["action"] = r.order_side == OrderSide::Buy ? "buy" : "sell";
  o["side"] = r.side == Side::No ? "no" : "yes";
  // Whole contracts as the integer count; a fraction only as the fixed-point text.
  if (hundredths % 100 == 0)
    o["count"] = hundredths / 100;
  else
    o["count_fp"] = count_text(hundredths);
  o["time_in_force"] = time_in_force(r);
  if (r.order_type == OrderType::Limit)
    o[r.side == Side::No ? "no_price_dollars" : "yes_price_dollars"] = ticks_text(price_ticks(r.price));
  if (!client_order_id.empty()) o["client_order_id"] = client_order_id;
  return live::compact(o);
}

}  // namespace kalshi

std::string KalshiClient::post_order(const OrderRequest& r, std::int64_t hundredths, bool& closed) {
  // One client order id for every attempt: the venue takes it once, and a
  // lost reply is settled by it.
  const std::string cid = uuid_v4();
  const live::RetryLog retry_log{kTarget, "kalshi: rate limited (429), retrying"};
  const std::uint64_t sent_ms = kalshi::unix_millis_now();
  for (;;) {
    const bool legacy = legacy_orders_.load();
    const std::string path = legacy ? "/portfolio/orders" : "/portfolio/events/orders";
    const std::string sign_path = std::string(kSignedRoot) + path;
    const std::string body =
        legacy ? kalshi::order_body_legacy(r, hundredths, cid) : kalshi::order_body_v2(r, hundredths, cid);
    net::RetryOutcome out = http_->send_with_retry(
        [&](int) { return signed_request(net::Method::Post, path, sign_path, body); }, options_.submit_retry,
        &retry_log);
    if (!out.result.ok()) {
      const std::string failure =
          "kalshi order failed for market " + r.market_id + ": " + live::http_error_text(out.result.error());
      // Never sent: the venue cannot hold it.
      if (!out.result.error().outcome_unknown()) throw SdkError::exchange(failure);
      return settle_lost_reply(r, cid, sent_ms, failure, closed, false);
    }
    const net::Response& resp = out.result.response();
    if (resp.status == 404 && !legacy) {
      // The venue does not know the current endpoint: use the older one from now on.
      legacy_orders_.store(true);
      ZV_LOG(log::Level::Info, kTarget, "kalshi: order endpoint not found, using /portfolio/orders");
      continue;
    }
    if (resp.success()) {
      std::string err;
      const auto doc = live::parse_json(resp.body, &err);
      // A 2xx is the venue taking the order: an answer that cannot be read
      // still leaves it placed.
      if (!doc) return settle_lost_reply(r, cid, sent_ms, "kalshi parse error: " + err, closed, true);
      std::string id = reply_order_id(*doc);
      if (id.empty())
        return settle_lost_reply(r, cid, sent_ms, "kalshi: response missing order_id: " + live::compact(*doc), closed,
                                 true);
      closed = reported_closed(*doc);
      ZV_LOG(log::Level::Info, kTarget, "kalshi: order accepted", log::text("order_id", id));
      return id;
    }
    const std::string excerpt = net::reply_excerpt(resp.body, net::kLongExcerpt);
    // A 5xx may come after the venue took the order; a conflict is the venue
    // already holding this client order id.
    if (resp.status >= 500 || resp.status == 409)
      return settle_lost_reply(
          r, cid, sent_ms,
          "kalshi order failed for market " + r.market_id + " (" + net::status_line(resp.status) + "): " + excerpt,
          closed, resp.status != 502 && resp.status != 504);  // a gateway's time-out: the venue may be at it still
    // A refusal may follow a change of the market's price grid: read it again next time.
    if (resp.status == 400) rules_.with([&](auto& m) { m.erase(r.market_id); });
    ZV_LOG(log::Level::Error, kTarget, "kalshi: order rejected", log::text("status", net::status_line(resp.status)),
           log::text("body", resp.body));
    throw kalshi::order_rejection(resp.status, resp.body);
  }
}

live::OrderLookup KalshiClient::lookup_by_client_id(const std::string& ticker, const std::string& cid,
                                                    std::uint64_t sent_ms) const {
  // The market's orders since shortly before the send (clocks differ).
  const std::uint64_t since = sent_ms / 1000 > 300 ? sent_ms / 1000 - 300 : 0;
  for (const auto& o : list_orders({{"ticker", ticker}, {"min_ts", std::to_string(since)}})) {
    if (live::text_or_empty(live::member(o, "client_order_id")) != cid) continue;
    std::string id = live::text_or_empty(live::member(o, "order_id"));
    if (id.empty()) continue;
    live::OrderLookup found = live::OrderLookup::found(std::move(id), live::text_or_empty(live::member(o, "status")));
    found.closed = reported_closed(o);
    return found;
  }
  return live::OrderLookup::absent();
}

live::OrderLookup KalshiClient::look_up_held(const std::string& cid) {
  return live::look_up_held(
      held_, cid,
      [&](const live::HeldOrder& held) {
        return lookup_by_client_id(held.market_id, cid, static_cast<std::uint64_t>(held.sent_unix * 1000.0));
      },
      [&](const live::HeldOrder& held, const live::OrderLookup& found) {
        if (held.side == Side::No) no_orders_.with([&](auto& m) { m.put(found.order_id, true); });
        if (!found.closed) book_.track(found.order_id, Placed{held.market_id, held.size, 0.0, held.side});
        else closed_markets_.with([&](auto& m) { m.put(found.order_id, held.market_id); });
        record_ours(found.order_id);
      });
}

std::string KalshiClient::settle_lost_reply(const OrderRequest& r, const std::string& cid, std::uint64_t sent_ms,
                                            const std::string& failure, bool& closed, bool venue_answered) {
  ZV_LOG(log::Level::Warn, kTarget, "kalshi: order reply lost, looking the order up by its client_order_id",
         log::text("client_order_id", cid), log::text("market", r.market_id), log::text("error", failure));
  const auto sent = std::chrono::steady_clock::now();
  return live::settle_lost_order({
      .lookup = [&] { return lookup_by_client_id(r.market_id, cid, sent_ms); },
      .failed_lookup = "the look-up failed: ",
      .found =
          [&](const live::OrderLookup& found) {
            closed = found.closed;
            ZV_LOG(log::Level::Info, kTarget,
                   "kalshi: order accepted (found by its client_order_id after a lost reply)",
                   log::text("order_id", found.order_id));
            return found.order_id;
          },
      // The listing may not show an order still on its way in.
      .in_flight = "the venue does not list it and may still place it",
      .unknown =
          [&](const std::string& why) {
            held_.hold(cid, live::HeldOrder{.market_id = r.market_id,
                                            .size = r.size,
                                            .side = r.side,
                                            .sent_unix = static_cast<double>(sent_ms) / 1000.0,
                                            .sent = sent,
                                            .venue_answered = venue_answered});
            ZV_LOG(log::Level::Error, kTarget, "kalshi: order outcome unknown, the order may be live",
                   log::text("client_order_id", cid), log::text("market", r.market_id), log::text("reason", why));
            return SdkError::exchange(failure + "; order outcome unknown (client_order_id " + cid + "): " + why);
          },
      .reference = cid,
  });
}

std::int64_t KalshiClient::check_order(const OrderRequest& r) {
  // The grid, and whether the market trades fractions, are the market's own.
  return kalshi::check_order(r, [&]() -> std::optional<kalshi::MarketRules> {
    if (!options_.check_market_rules) return std::nullopt;
    return market_rules(r.market_id);
  });
}

std::string KalshiClient::submit_order(const OrderRequest& request) {
  const OrderRequest r = request;
  const std::int64_t hundredths = check_order(r);
  ZV_LOG(log::Level::Debug, kTarget, "kalshi: submitting order", log::text("market", r.market_id),
         log::text("action", r.order_side == OrderSide::Buy ? "buy" : "sell"),
         log::text("side", r.side == Side::No ? "no" : "yes"), log::text("price_dollars", fmt_fixed(r.price, 4)),
         log::num("count", static_cast<double>(hundredths) / 100.0));
  bool closed = false;
  // The stream may push the order's fills and states before its reply
  // comes: they wait until it is recorded (take_pushed_fills, record_ours).
  ++submitting_;
  struct Done {
    KalshiClient& c;
    ~Done() {
      --c.submitting_;
      c.release_unplaced();
    }
  } done{*this};
  std::string id = post_order(r, hundredths, closed);
  if (r.side == Side::No) no_orders_.with([&](auto& m) { m.put(id, true); });
  if (!closed) book_.track(id, Placed{r.market_id, static_cast<double>(hundredths) / 100.0, 0.0, r.side});
  else closed_markets_.with([&](auto& m) { m.put(id, r.market_id); });
  record_ours(id);
  return id;
}

std::string KalshiClient::amend_order(const std::string& order_id, std::optional<double> new_price,
                                      std::optional<double> new_size, const OrderRequest& request) {
  // The replacement is held to the venue's rules before the original is
  // cancelled: a refused amendment leaves the order as it stands.
  check_order(request);
  return Exchange::amend_order(order_id, new_price, new_size, request);
}

std::string KalshiClient::order_status(const std::string& order_id) const {
  // GET portfolio/orders/{order_id}: the current SDK's get_order
  // (kalshi_python_sync 3.34.0 api/orders_api.py) still reads orders here.
  const std::string path = "/portfolio/orders/" + order_id;
  const net::HttpResult res =
      http_->send(signed_request(net::Method::Get, path, std::string(kSignedRoot) + path, {}));
  if (!res.ok()) throw SdkError::exchange("kalshi: order look-up failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::refused(resp.status, "kalshi: order look-up failed (" + net::status_line(resp.status) +
                                             "): " + net::reply_excerpt(resp.body, net::kLongExcerpt));
  const auto doc = live::parse_json(resp.body);
  const json::value* order = doc ? live::member(*doc, "order") : nullptr;
  std::string status = order ? live::text_or_empty(live::member(*order, "status")) : std::string();
  if (status.empty())
    throw SdkError::exchange("kalshi: order look-up without a status: " + net::reply_excerpt(resp.body, net::kLongExcerpt));
  return status;
}

void KalshiClient::cancel_request(const std::string& order_id, const std::string& market, bool* not_found) const {
  if (order_id.empty()) throw SdkError::exchange("kalshi: order_id is empty");
  if (!live::plain_order_id(order_id)) throw SdkError::exchange("kalshi: invalid characters in order_id");
  // Cancel Order (V2), DELETE portfolio/events/orders/{order_id}
  // (kalshi_python_sync 3.34.0 api/orders_api.py cancel_order_v2): the
  // market's ticker routes it to the order's exchange shard, which without
  // it is shard 0. The legacy DELETE portfolio/orders/{order_id} only for a
  // venue that has no V2 order routes.
  const bool legacy = legacy_orders_.load();
  const std::string path = (legacy ? "/portfolio/orders/" : "/portfolio/events/orders/") + order_id;
  const std::string url_path =
      legacy || market.empty() ? path : path + "?" + live::form_query({{"market_ticker", market}});
  net::HttpResult res =
      http_->send(signed_request(net::Method::Delete, url_path, std::string(kSignedRoot) + path, {}));
  if (!res.ok())
    throw SdkError::exchange("kalshi cancel failed for order " + order_id + ": " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  // What became of an order the venue's answer leaves open, as its own status
  // tells it: finished is gone (`not_found`), anything else still live.
  const auto settle_by_status = [&](const SdkError& failed, const std::string& answer) {
    std::string status;
    try {
      status = order_status(order_id);
    } catch (const SdkError& e) {
      throw SdkError::exchange("kalshi cancel failed for order " + order_id + " (" + answer +
                               "), and what became of it is unknown: " + e.message());
    }
    if (status == "canceled" || status == "cancelled" || status == "executed") {
      if (not_found) *not_found = true;
      throw failed;
    }
    throw SdkError::exchange("kalshi cancel not confirmed for order " + order_id + " (" + answer +
                             "): the venue reports it " + status);
  };
  if (resp.success()) {
    const auto doc = live::parse_json(resp.body);
    // The legacy reply carries the order: one still resting was not cancelled.
    const live::json::value* order = doc ? live::member(*doc, "order") : nullptr;
    const auto status = order ? live::as_text(live::member(*order, "status")) : std::nullopt;
    if (status && *status != "canceled")
      throw SdkError::exchange("kalshi cancel not confirmed for order " + order_id + ": the order is " +
                               std::string(*status));
    // The V2 reply says what the cancel took off (reduced_by): nothing taken
    // off is an order already finished, or one the cancel did not reach. A
    // 2xx that says neither (the venue has answered its removed order routes
    // with an error object) is no cancel either.
    const live::json::value* reduced = doc && !order ? live::member(*doc, "reduced_by") : nullptr;
    if (!order && (!reduced || (doc && live::member(*doc, "error"))))
      settle_by_status(SdkError::exchange("kalshi cancel of order " + order_id + " not confirmed: " +
                                          net::reply_excerpt(resp.body, net::kLongExcerpt)),
                       "an answer that does not confirm it");
    if (reduced && live::number_or_zero(reduced) == 0.0)
      settle_by_status(SdkError::exchange("kalshi cancel of order " + order_id + " took nothing off"),
                       "nothing taken off");
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: order canceled", log::text("order_id", order_id));
    return;
  }
  const SdkError failed =
      SdkError::refused(resp.status, "kalshi cancel failed (" + net::status_line(resp.status) + "): " + resp.body);
  if (resp.status != 404) throw failed;
  // A 404 is also what a route the venue removed answers: the order is gone
  // only when its own status says it is finished.
  settle_by_status(failed, "404");
}

void KalshiClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  cancel_request(id, book_.market_of(id).value_or(""));
  book_.forget({id});
}

CancelReport KalshiClient::cancel_ids(const std::vector<std::string>& ids,
                                      const std::unordered_map<std::string, std::string>& markets,
                                      const char* failed_message) {
  CancelReport report = live::cancel_each(
      ids,
      [&](const std::string& id, bool& not_found) {
        const auto listed = markets.find(id);
        cancel_request(id, listed != markets.end() ? listed->second : book_.market_of(id).value_or(""), &not_found);
      },
      kTarget, failed_message);
  // An order whose cancel failed for another reason may still be live: it stays tracked.
  book_.forget(report.confirmed);
  return report;
}

namespace {

// The tracked ids, then the venue's ones not among them.
std::vector<std::string> merged(std::vector<std::string> ids, const std::vector<std::string>& venue) {
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (const auto& id : venue)
    if (seen.insert(id).second) ids.push_back(id);
  return ids;
}

}  // namespace

CancelReport KalshiClient::cancel_all() {
  // Orders whose reply was lost, or placed before a restart, rest at the
  // venue without being tracked here: the venue's own list reaches them.
  std::unordered_map<std::string, std::string> markets;
  const std::vector<std::string> ids = merged(
      book_.all_tracked(),
      venue_resting_ids(std::nullopt, "kalshi: cancel-all: could not list the venue's orders", &markets));
  if (ids.empty()) return {};
  CancelReport report = cancel_ids(ids, markets, "kalshi: cancel-all: order cancel failed (may already be filled)");
  ZV_LOG(log::Level::Info, kTarget, "kalshi: cancel_all complete", log::num("canceled", report.canceled),
         log::num("total", static_cast<std::uint64_t>(ids.size())));
  return report;
}

CancelReport KalshiClient::cancel_for_market(const std::string& market_id) {
  std::unordered_map<std::string, std::string> markets;
  const std::vector<std::string> ids =
      merged(book_.tracked_orders(market_id),
             venue_resting_ids(market_id, "kalshi: cancel_for_market: could not list the venue's orders", &markets));
  if (ids.empty()) return {};
  CancelReport report = cancel_ids(ids, markets, "kalshi: cancel_for_market: order cancel failed (may already be filled)");
  ZV_LOG(log::Level::Info, kTarget, "kalshi: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", report.canceled), log::num("total", static_cast<std::uint64_t>(ids.size())));
  return report;
}

}  // namespace zv
