// Order entry of the Robinhood client: submission, single and bulk cancels.
#include "exchanges/robinhood/client.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/json.hpp"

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
  body["client_order_id"] = uuid_v4();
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
  // Each attempt is signed afresh (the timestamp is part of the signature).
  const auto out = http_.send_with_retry([&](int) { return make(net::Method::Post, "/crypto/trading/orders/", text); },
                                         net::RetryPolicy::rate_limited(), &retry_log);
  const auto& r = brokerage::reply_or_throw(out.result, "robinhood order failed for " + req.market_id);
  if (r.status == 401 || r.status == 403)
    throw SdkError::exchange("robinhood: forbidden (" + std::to_string(r.status) + ") \u2014 check API key: " +
                             brokerage::body_text(r));
  if (!r.success()) brokerage::throw_rejected(r, T, "robinhood", log::text("status", brokerage::status_text(r.status)));
  const std::string order_id =
      brokerage::order_id_of(brokerage::json_or_throw(r.body, "robinhood parse error: "), "robinhood");
  ZV_LOG(Level::Info, T, "robinhood: order accepted", log::text("order_id", order_id));
  tracker_.with([&](live::OrderTracker& t) { t.track(req.market_id, order_id); });
  return order_id;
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

std::uint64_t RobinhoodClient::cancel_all() {
  const auto res = http_.send(make(net::Method::Get, "/crypto/trading/orders/?state=open"));
  const auto& r = brokerage::success_or_throw(res, "robinhood cancel-all list failed", "robinhood cancel-all list failed");
  // Without the list nothing is known to be cancelled: that is a failure.
  const auto doc =
      brokerage::cancel_all_json(r.body, T, "robinhood", "robinhood cancel-all list failed: unreadable order list: ");
  std::vector<std::string> ids;
  if (const auto* results = live::member(doc, "results"); results && results->is_array())
    for (const auto& el : results->get_array())
      if (const auto id = live::as_text(live::member(el, "id"))) ids.emplace_back(*id);
  const auto done = brokerage::cancel_each(
      ids, [this](const std::string& id) { request_cancel(id); }, T, "robinhood", "cancel-all: individual cancel failed");
  brokerage::forget_cancelled(tracker_, done, T, "robinhood");
  return done.size();
}

std::uint64_t RobinhoodClient::cancel_for_market(const std::string& market_id) {
  return brokerage::cancel_market_orders(
             tracker_, market_id, [this](const std::string& id) { request_cancel(id); }, T, "robinhood")
      .size();
}

}  // namespace zv
