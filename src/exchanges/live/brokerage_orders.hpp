// The order, cancel, fill-poll and read frames the brokerage clients (Alpaca,
// IBKR, Robinhood, and Coinbase for the unknown-outcome rule) share. Each
// client keeps its own paths, texts and venue rules; `venue` is the lower-case
// name that starts its messages and `target` its log target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/lost_orders.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "net/http.hpp"

namespace zv::brokerage {

using CancelFn = std::function<void(const std::string& order_id)>;

// A positive finite size, and for a limit order a positive finite price:
// "invalid size for <title>: <size>" / "invalid price for <title><price_what>:
// <price>" otherwise. Returns whether the order is a limit order.
bool check_order_amounts(const OrderRequest& req, std::string_view title, std::string_view price_what);

// The reply of a request that went out: a transport failure throws
// "<failed>: <error>".
const net::Response& reply_or_throw(const net::HttpResult& res, std::string_view failed);

// As reply_or_throw, and a non-2xx status throws "<rejected> (<status>): <body>".
const net::Response& success_or_throw(const net::HttpResult& res, std::string_view failed, std::string_view rejected);
// The reply lives in the result: a temporary result would leave it dangling.
const net::Response& reply_or_throw(net::HttpResult&&, std::string_view) = delete;
const net::Response& success_or_throw(net::HttpResult&&, std::string_view, std::string_view) = delete;

// The body as JSON; unreadable throws "<prefix><parser error>".
live::json::value json_or_throw(const std::string& body, std::string_view prefix);

// As json_or_throw for a bulk cancel's reply; the failure is also logged at
// warn as "<venue>: cancel-all response parse failed" (orders may have gone
// that nobody can name, so it is never a quiet zero).
live::json::value cancel_all_json(const std::string& body, const char* target, std::string_view venue,
                                  std::string_view prefix);

// A read the client may skip: a transport failure throws "<venue>: <action>
// failed: <error>"; a non-2xx status is logged at debug as "<venue>: <action>
// returned non-200" (the status, the body when `log_body`, then `extra`) and
// gives nothing; an unreadable body throws "<venue>: <noun> parse error: ...".
std::optional<live::json::value> optional_json(const net::HttpResult& res, const char* target, std::string_view venue,
                                               std::string_view action, std::string_view noun, bool log_body = false,
                                               std::vector<log::Field> extra = {});

// A rejected placement: logged at error as "<venue>: order rejected" (with
// `status` and the body) and thrown as "<venue> order rejected (<status>): <body>".
[[noreturn]] void throw_rejected(const net::Response& r, const char* target, std::string_view venue,
                                 log::Field status);

// "<venue>: response missing order id: <reply, capped>".
[[noreturn]] void throw_missing_order_id(std::string_view venue, const live::json::value& reply);
SdkError missing_order_id_error(std::string_view venue, const live::json::value& reply);

// "<venue> order rejected (<status>): <body>", not logged.
SdkError rejected_error(const net::Response& r, std::string_view venue);

// The non-empty text "id" of a placement reply, or throw_missing_order_id.
std::string order_id_of(const live::json::value& reply, std::string_view venue);

// One order's cancel reply: a transport failure throws "<venue> cancel failed
// for order <id>: <error>"; 404 (already filled, cancelled or unknown) is
// logged as `gone_level`/`gone_message` and is no failure; 2xx logs "<venue>:
// order canceled"; anything else throws "<venue> cancel failed (<status>): <body>".
void check_cancel_reply(const net::HttpResult& res, const std::string& order_id, const char* target,
                        std::string_view venue, log::Level gone_level, std::string_view gone_message);

// Cancels each order in turn (live::cancel_each); a failure is logged at
// debug as "<venue>: <failed_what>" with the order and the error, and the
// rest go on.
CancelReport cancel_each(const std::vector<std::string>& ids, const CancelFn& cancel, const char* target,
                         std::string_view venue, std::string_view failed_what);

// The market's tracked orders, then `listed` (the venue's own open orders of
// the market) not among them, cancelled one by one; the cancelled ones leave
// the tracker, the others stay so a later cancel can reach them. Logs
// "<venue>: canceled orders for market".
CancelReport cancel_market_orders(live::Guarded<live::OrderTracker>& tracker, const std::string& market_id,
                                  const CancelFn& cancel, const char* target, std::string_view venue,
                                  const std::vector<std::string>& listed = {});

// After a bulk cancel of listed orders: logs "<venue>: canceled all orders";
// the confirmed ones leave the tracker, the others stay so a later cancel
// can reach them.
void forget_cancelled(live::Guarded<live::OrderTracker>& tracker, const CancelReport& report, const char* target,
                      std::string_view venue);

// One fill request per poll: its fills (after `on_new` has seen them) join the
// pending ones; a failure is logged at warn as "<venue>: fill polling error"
// and loses nothing read before. Returns, and empties, the pending fills.
std::vector<Fill> drain_fills(live::Guarded<std::vector<Fill>>& pending, const char* target, std::string_view venue,
                              const std::function<std::vector<Fill>()>& request,
                              const std::function<void(const std::vector<Fill>&)>& on_new = {});

// ---- orders whose answer did not tell what became of them

// What looking an order up by its client order id found.
using OrderLookup = live::OrderLookup;

// A status after which the venue may have applied an order all the same:
// the 5xx family (an internal error or a gateway time-out after the order
// went in).
bool status_leaves_outcome_open(long status);

// An order request went out and its answer (`cause`: a time-out after
// sending, a 5xx, an unreadable or id-less 2xx, a retry refused as a
// duplicate) did not say what became of it. `lookup` asks the venue by the
// order's client id (an SdkError from it counts as "cannot tell"):
// - found: logged at WARN "<venue>: order found by its client order id" and
//   its venue id returned;
// - absent: `cause` is thrown, an ordinary rejection;
// - cannot tell: logged at ERROR "<venue>: order may be live, outcome
//   unknown" and thrown as OrderOutcomeUnknown "<venue>: order outcome
//   unknown for <market> (client order id <id>): <cause>; <why>".
// Never resends the order. With `held`, an order whose outcome stays
// unknown is kept there as `order` under its client order id, which the
// OrderOutcomeUnknown carries, to be looked up again (Exchange::look_up_held).
std::string resolve_unknown_outcome(std::string_view venue, const char* target, const std::string& market_id,
                                    const std::string& client_order_id, const SdkError& cause,
                                    const std::function<OrderLookup()>& lookup, live::HeldOrders* held = nullptr,
                                    const live::HeldOrder& order = {});

class OpenSizes;

// Tracks the journal's open orders of an earlier run, each once, so cancels
// by market reach them after a restart; returns those newly tracked.
std::vector<const Order*> track_resumed(live::Guarded<live::OrderTracker>& tracker, const std::vector<Order>& orders);
// The same, recording what of each is still open.
void resume_tracked(live::Guarded<live::OrderTracker>& tracker, OpenSizes& open_size,
                    const std::vector<Order>& orders);

// The size still open per placed order, so a partial fill keeps the order
// tracked (cancellable by market) until nothing of it is open.
class OpenSizes {
 public:
  // Starts over when full rather than grow without bound.
  void record(const std::string& order_id, double size);
  void forget(const std::string& order_id);
  void forget(const std::vector<std::string>& order_ids);
  // Takes each fill's size off its order; `complete[i]` (when given) marks a
  // fill known to finish its order. Returns the orders now wholly filled;
  // orders never recorded are skipped unless marked complete.
  std::vector<std::string> settle(const std::vector<Fill>& fills, const std::vector<bool>& complete = {});

 private:
  live::Guarded<std::unordered_map<std::string, double>> open_;
};

}  // namespace zv::brokerage
