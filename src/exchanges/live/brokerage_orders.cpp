#include "exchanges/live/brokerage_orders.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <utility>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/bulk_cancel.hpp"
#include "exchanges/live/venue_http.hpp"
#include "net/text.hpp"

namespace zv::brokerage {

using log::Level;

bool check_order_amounts(const OrderRequest& req, std::string_view title, std::string_view price_what) {
  if (!(std::isfinite(req.size) && req.size > 0))
    throw SdkError::exchange("invalid size for " + std::string(title) + ": " + fmt_float(req.size));
  const bool limit = req.order_type == OrderType::Limit;
  if (limit && !(std::isfinite(req.price) && req.price > 0))
    throw SdkError::exchange("invalid price for " + std::string(title) + std::string(price_what) + ": " +
                             fmt_float(req.price));
  return limit;
}

const net::Response& reply_or_throw(const net::HttpResult& res, std::string_view failed) {
  if (!res) throw SdkError::exchange(std::string(failed) + ": " + live::http_error_text(res.error()));
  return res.response();
}

const net::Response& success_or_throw(const net::HttpResult& res, std::string_view failed, std::string_view rejected) {
  const auto& r = reply_or_throw(res, failed);
  if (!r.success())
    throw SdkError::refused(r.status, std::string(rejected) + " (" + status_text(r.status) + "): " + body_text(r));
  return r;
}

live::json::value json_or_throw(const std::string& body, std::string_view prefix) {
  std::string err;
  auto doc = live::parse_json(body, &err);
  if (!doc) throw SdkError::exchange(std::string(prefix) + err);
  return std::move(*doc);
}

live::json::value cancel_all_json(const std::string& body, const char* target, std::string_view venue,
                                  std::string_view prefix) {
  std::string err;
  auto doc = live::parse_json(body, &err);
  if (!doc) {
    ZV_LOG(Level::Warn, target, std::string(venue) + ": cancel-all response parse failed", log::text("error", err));
    throw SdkError::exchange(std::string(prefix) + err);
  }
  return std::move(*doc);
}

std::optional<live::json::value> optional_json(const net::HttpResult& res, const char* target, std::string_view venue,
                                               std::string_view action, std::string_view noun, bool log_body,
                                               std::vector<log::Field> extra) {
  const std::string v(venue);
  const auto& r = reply_or_throw(res, v + ": " + std::string(action) + " failed");
  if (!r.success()) {
    if (log::enabled(Level::Debug, target)) {
      std::vector<log::Field> fields{log::text("status", status_text(r.status))};
      if (log_body) fields.push_back(log::text("body", body_text(r)));
      for (auto& f : extra) fields.push_back(std::move(f));
      log::emit(Level::Debug, target, v + ": " + std::string(action) + " returned non-200", std::move(fields));
    }
    return std::nullopt;
  }
  return json_or_throw(r.body, v + ": " + std::string(noun) + " parse error: ");
}

void throw_rejected(const net::Response& r, const char* target, std::string_view venue, log::Field status) {
  const std::string b = body_text(r);
  ZV_LOG(Level::Error, target, std::string(venue) + ": order rejected", std::move(status), log::text("body", b));
  throw SdkError::refused(r.status, std::string(venue) + " order rejected (" + status_text(r.status) + "): " + b, true);
}

SdkError missing_order_id_error(std::string_view venue, const live::json::value& reply) {
  return SdkError::exchange(std::string(venue) + ": response missing order id: " +
                            net::cap_utf8(live::compact(reply), 1000));
}

void throw_missing_order_id(std::string_view venue, const live::json::value& reply) {
  throw missing_order_id_error(venue, reply);
}

SdkError rejected_error(const net::Response& r, std::string_view venue) {
  return SdkError::refused(r.status, std::string(venue) + " order rejected (" + status_text(r.status) + "): " + body_text(r), true);
}

std::string order_id_of(const live::json::value& reply, std::string_view venue) {
  const auto id = live::as_text(live::member(reply, "id"));
  if (!id || id->empty()) throw_missing_order_id(venue, reply);
  return std::string(*id);
}

void check_cancel_reply(const net::HttpResult& res, const std::string& order_id, const char* target,
                        std::string_view venue, log::Level gone_level, std::string_view gone_message) {
  const std::string v(venue);
  const auto& r = reply_or_throw(res, v + " cancel failed for order " + order_id);
  if (r.status == 404) {
    ZV_LOG(gone_level, target, gone_message, log::text("order_id", order_id));
    return;
  }
  if (r.success()) {
    ZV_LOG(Level::Debug, target, v + ": order canceled", log::text("order_id", order_id));
    return;
  }
  throw SdkError::refused(r.status, v + " cancel failed (" + status_text(r.status) + "): " + body_text(r));
}

CancelReport cancel_each(const std::vector<std::string>& ids, const CancelFn& cancel, const char* target,
                         std::string_view venue, std::string_view failed_what) {
  return live::cancel_each(
      ids, [&](const std::string& id, bool&) { cancel(id); }, target,
      std::string(venue) + ": " + std::string(failed_what));
}

CancelReport cancel_market_orders(live::Guarded<live::OrderTracker>& tracker, const std::string& market_id,
                                  const CancelFn& cancel, const char* target, std::string_view venue,
                                  const std::vector<std::string>& listed) {
  auto ids = tracker.with([&](const live::OrderTracker& t) { return t.orders_for_market(market_id); });
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (const auto& id : listed)
    if (seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) return {};
  CancelReport report =
      cancel_each(ids, cancel, target, venue, "cancel_for_market: order cancel failed (may already be filled)");
  tracker.with([&](live::OrderTracker& t) { t.remove_for_market(market_id, report.confirmed); });
  ZV_LOG(Level::Info, target, std::string(venue) + ": canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", report.canceled), log::num("total", static_cast<std::uint64_t>(ids.size())));
  return report;
}

std::vector<const Order*> track_resumed(live::Guarded<live::OrderTracker>& tracker, const std::vector<Order>& orders) {
  std::vector<const Order*> fresh;
  tracker.with([&](live::OrderTracker& t) {
    for (const Order& o : orders) {
      if (o.id.empty()) continue;
      const auto known = t.orders_for_market(o.market_id);
      if (std::find(known.begin(), known.end(), o.id) != known.end()) continue;
      t.track(o.market_id, o.id);
      fresh.push_back(&o);
    }
  });
  return fresh;
}

void resume_tracked(live::Guarded<live::OrderTracker>& tracker, OpenSizes& open_size,
                    const std::vector<Order>& orders) {
  for (const Order* o : track_resumed(tracker, orders))
    open_size.record(o->id, std::max(0.0, o->size - o->filled_size));
}

void forget_cancelled(live::Guarded<live::OrderTracker>& tracker, const CancelReport& report, const char* target,
                      std::string_view venue) {
  ZV_LOG(Level::Info, target, std::string(venue) + ": canceled all orders", log::num("count", report.canceled),
         log::num("not_canceled", static_cast<std::uint64_t>(report.not_canceled.size())));
  tracker.with([&](live::OrderTracker& t) {
    for (const auto& id : report.confirmed) t.untrack(id);
    t.untrack_filled({});
  });
}

std::vector<Fill> drain_fills(live::Guarded<std::vector<Fill>>& pending, const char* target, std::string_view venue,
                              const std::function<std::vector<Fill>()>& request,
                              const std::function<void(const std::vector<Fill>&)>& on_new) {
  try {
    auto fills = request();
    if (!fills.empty()) {
      if (on_new) on_new(fills);
      pending.with([&](std::vector<Fill>& p) { p.insert(p.end(), fills.begin(), fills.end()); });
    }
  } catch (const std::exception& e) {
    ZV_LOG(Level::Warn, target, std::string(venue) + ": fill polling error", log::text("error", e.what()));
  }
  return pending.with([](std::vector<Fill>& p) { return std::exchange(p, {}); });
}

bool status_leaves_outcome_open(long status) { return status >= 500 && status <= 599; }

namespace {

// The error of resolve_unknown_outcome's last case, logged.
SdkError outcome_unknown_error(std::string_view venue, const char* target, const std::string& market_id,
                               const std::string& client_order_id, const SdkError& cause, std::string_view why) {
  const std::string v(venue);
  ZV_LOG(Level::Error, target, v + ": order may be live, outcome unknown", log::text("market", market_id),
         log::text("client_order_id", client_order_id), log::text("error", cause.detail()),
         log::text("lookup", std::string(why)));
  std::string text = v + ": order outcome unknown for " + market_id + " (client order id " + client_order_id +
                     "): " + cause.detail();
  if (!why.empty()) text += "; " + std::string(why);
  return SdkError::exchange(text);
}

}  // namespace

std::string resolve_unknown_outcome(std::string_view venue, const char* target, const std::string& market_id,
                                    const std::string& client_order_id, const SdkError& cause,
                                    const std::function<OrderLookup()>& lookup, live::HeldOrders* held,
                                    const live::HeldOrder& order) {
  return live::settle_lost_order({
      .lookup = lookup,
      .found =
          [&](const OrderLookup& found) {
            ZV_LOG(Level::Warn, target, std::string(venue) + ": order found by its client order id",
                   log::text("order_id", found.order_id), log::text("client_order_id", client_order_id),
                   log::text("answer", cause.detail()));
            return found.order_id;
          },
      .absent_is_final = true,
      .not_placed = [&] { return cause; },
      .unknown = [&](const std::string& why) {
        if (held) held->hold(client_order_id, order);
        return outcome_unknown_error(venue, target, market_id, client_order_id, cause, why);
      },
      .reference = held ? client_order_id : std::string(),
  });
}

void OpenSizes::record(const std::string& order_id, double size) {
  open_.with([&](auto& m) {
    if (m.size() >= live::kTrackedOrders) m.clear();
    m[order_id] = size;
  });
}

void OpenSizes::forget(const std::string& order_id) {
  open_.with([&](auto& m) { m.erase(order_id); });
}

void OpenSizes::forget(const std::vector<std::string>& order_ids) {
  if (order_ids.empty()) return;
  open_.with([&](auto& m) {
    for (const auto& id : order_ids) m.erase(id);
  });
}

std::vector<std::string> OpenSizes::settle(const std::vector<Fill>& fills, const std::vector<bool>& complete) {
  std::vector<std::string> done;
  open_.with([&](auto& m) {
    for (std::size_t i = 0; i < fills.size(); ++i) {
      const auto& f = fills[i];
      auto it = m.find(f.order_id);
      if (i < complete.size() && complete[i]) {
        done.push_back(f.order_id);
        if (it != m.end()) m.erase(it);
        continue;
      }
      if (it == m.end()) continue;  // not ours, or already gone
      it->second -= f.size;
      if (!(it->second > 1e-9)) {
        done.push_back(f.order_id);
        m.erase(it);
      }
    }
  });
  return done;
}

}  // namespace zv::brokerage
