// Cancelling a list of orders one request at a time, as the clients without
// a usable batch cancel do for cancel_all and cancel_for_market.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/exchange.hpp"

namespace zv::live {

// Cancels one order; throws SdkError when it did not, after setting
// `not_found` when the venue no longer knows the order.
using CancelOne = std::function<void(const std::string& order_id, bool& not_found)>;

// Whether an order id is only letters, digits, '-' and '_' (the empty id
// too): what a client may put into a request path or body unescaped.
bool plain_order_id(std::string_view id);

// Tries every id in turn. A failure is logged at DEBUG under
// `failure_message` and the order is reported not cancelled (it may still be
// live) unless the venue said it does not know it: then it is confirmed gone,
// not counted.
CancelReport cancel_each(const std::vector<std::string>& ids, const CancelOne& cancel_one, std::string_view target,
                        std::string_view failure_message);

// The ids of the venue's own open orders in the market, so that a cancel by
// market reaches orders the client did not place (another session's, or
// placed before a restart). `client.list_open_orders()` failing is logged at
// WARN "<venue>: cancel_for_market: could not list the venue's open orders"
// and gives none.
std::vector<std::string> listed_in_market(Exchange& client, const std::string& market_id, std::string_view target);

}  // namespace zv::live
