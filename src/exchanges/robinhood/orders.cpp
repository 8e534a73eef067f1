// Order entry of the Robinhood client: submission, single and bulk cancels.
#include "exchanges/robinhood/client.hpp"

#include <unordered_set>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/json.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

using log::Level;
namespace json = live::json;
constexpr const char* T = RobinhoodClient::kTarget;

const char* tif_name(TimeInForce t) {
  switch (t) {
    case TimeInForce::GTC: return "GTC";
    case TimeInForce::GTD: return "GTD";
    case TimeInForce::FOK: return "FOK";
    case TimeInForce::FAK: return "FAK";
    case TimeInForce::Day: return "Day";
  }
  return "?";
}

}  // namespace

std::string robinhood_quantity(double size) { return fmt_float(size); }

std::string RobinhoodClient::submit_order(const OrderRequest& request) {
  const OrderRequest req = request;
  const bool limit = brokerage::check_order_amounts(req, "Robinhood", "");
  // Limit orders rest until cancelled ("gtc" is the venue's only term);
  // market orders fill at once, so an immediate-or-cancel request is honoured
  // too. Anything else would silently change what was asked for.
  const bool tif_ok = req.time_in_force == TimeInForce::GTC || (!limit && req.time_in_force == TimeInForce::FAK);
  if (!tif_ok)
    throw SdkError::exchange(std::string("robinhood: time in force ") + tif_name(req.time_in_force) +
                             " is not supported for " + (limit ? "limit" : "market") + " orders");
  const char* side = req.order_side == OrderSide::Buy ? "buy" : "sell";
  json::object body;
  // Kept by every attempt, and the key an order whose answer was lost is
  // looked up by.
  const std::string client_order_id = uuid_v4();
  body["client_order_id"] = client_order_id;
  body["side"] = side;
  body["symbol"] = req.market_id;
  body["type"] = limit ? "limit" : "market";
  json::object config;
  config["asset_quantity"] = robinhood_quantity(req.size);
  if (limit) {
    config["limit_price"] = fmt_fixed(req.price, 8);
    config["time_in_force"] = "gtc";
    body["limit_order_config"] = std::move(config);
  } else {
    body["market_order_config"] = std::move(config);
  }
  const std::string text = live::compact(body);
  ZV_LOG(Level::Debug, T, "robinhood: submitting order", log::text("symbol", req.market_id), log::text("side", side),
         log::num("price", req.price), log::num("size", req.size));
  const live::RetryLog retry_log{T, "robinhood: rate limited (429), retrying"};
  const double sent_at = now_unix();
  // Each attempt is signed afresh (the timestamp is part of the signature).
  const auto out = http_.send_with_retry([&](int) { return make(net::Method::Post, "/crypto/trading/orders/", text); },
                                         net::RetryPolicy::rate_limited(), &retry_log);
  // After a retried 429 an earlier attempt may have been applied: any
  // failure then leaves the order's fate open.
  const bool retried = out.attempts > 1;
  const auto settle = [&](const SdkError& cause) {
    return brokerage::resolve_unknown_outcome("robinhood", T, req.market_id, client_order_id, cause,
                                              [&] { return lookup_by_client_id(client_order_id, sent_at); });
  };
  std::string order_id;
  if (!out.result) {
    SdkError e = SdkError::exchange("robinhood order failed for " + req.market_id + ": " +
                                    live::http_error_text(out.result.error()));
    if (!out.result.error().outcome_unknown() && !retried) throw e;
    order_id = settle(e);
  } else if (const auto& r = out.result.response(); r.success()) {
    std::string err;
    const auto doc = live::parse_json(r.body, &err);
    const auto id = doc ? live::as_text(live::member(*doc, "id")) : std::nullopt;
    if (!doc)
      order_id = settle(SdkError::exchange("robinhood parse error: " + err));
    else if (!id || id->empty())
      order_id = settle(brokerage::missing_order_id_error("robinhood", *doc));
    else
      order_id = std::string(*id);
  } else if ((r.status == 401 || r.status == 403) && !retried) {
    throw SdkError::refused(r.status, "robinhood: forbidden (" + std::to_string(r.status) + ") \u2014 check API key: " +
                             brokerage::body_text(r));
  } else if (brokerage::status_leaves_outcome_open(r.status) || retried) {
    order_id = settle(brokerage::rejected_error(r, "robinhood"));
  } else {
    brokerage::throw_rejected(r, T, "robinhood", log::text("status", brokerage::status_text(r.status)));
  }
  ZV_LOG(Level::Info, T, "robinhood: order accepted", log::text("order_id", order_id));
  tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, order_id); });
  return order_id;
}

brokerage::OrderLookup RobinhoodClient::lookup_by_client_id(const std::string& client_order_id,
                                                            double sent_at) const {
  using brokerage::OrderLookup;
  std::vector<json::value> orders;
  try {
    orders = list_orders("created_at_start=" + net::percent_encode(brokerage::format_iso_millis(
                                                   std::max(sent_at - kLookupMargin, 1.0))),
                         "order look-up");
  } catch (const SdkError& e) {
    return OrderLookup::unknown(e.detail());
  }
  for (const auto& el : orders) {
    const auto cid = live::as_text(live::member(el, "client_order_id"));
    if (!cid || *cid != client_order_id) continue;
    const std::string id = live::text_or_empty(live::member(el, "id"));
    if (id.empty()) return OrderLookup::unknown("the venue lists the order without its id");
    return OrderLookup::found(id);
  }
  return OrderLookup::absent();
}

void RobinhoodClient::request_cancel(const std::string& order_id) const {
  brokerage::check_path_segment("robinhood", order_id, "order_id");
  brokerage::check_cancel_reply(http_.send(make(net::Method::Post, "/crypto/trading/orders/" + order_id + "/cancel/")),
                                order_id, T, "robinhood", Level::Debug, "robinhood: order not found (may be filled)");
}

void RobinhoodClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  request_cancel(id);
  tracker_.with([&](live::OrderTracker& t) { t.untrack(id); });
}

CancelReport RobinhoodClient::cancel_all() {
  // Without the whole list nothing is known to be cancelled: that is a
  // failure (thrown before any cancel goes out).
  std::vector<std::string> ids;
  std::unordered_set<std::string> listed;
  for (const auto& el : live_orders("cancel-all list"))
    if (const auto id = live::as_text(live::member(el, "id")); id && listed.emplace(*id).second) ids.emplace_back(*id);
  CancelReport report = brokerage::cancel_each(
      ids, [this](const std::string& id) { request_cancel(id); }, T, "robinhood", "cancel-all: individual cancel failed");
  brokerage::forget_cancelled(tracker_, report, T, "robinhood");
  return report;
}

CancelReport RobinhoodClient::cancel_for_market(const std::string& market_id) {
  // Orders placed before a restart are not tracked: the venue's own list of
  // live orders reaches them. Without that list the tracked ones still go.
  std::vector<std::string> listed;
  try {
    for (const auto& el : live_orders("market cancel list")) {
      const auto id = live::as_text(live::member(el, "id"));
      if (id && live::text_or_empty(live::member(el, "symbol")) == market_id) listed.emplace_back(*id);
    }
  } catch (const SdkError& e) {
    ZV_LOG(Level::Warn, T, "robinhood: cancel_for_market: could not list the venue's orders",
           log::text("error", e.message()));
  }
  return brokerage::cancel_market_orders(
      tracker_, market_id, [this](const std::string& id) { request_cancel(id); }, T, "robinhood", listed);
}

}  // namespace zv
