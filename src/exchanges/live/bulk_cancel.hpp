// Cancelling a list of orders one request at a time, as the clients without
// a usable batch cancel do for cancel_all and cancel_for_market.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::live {

struct CancelTally {
  std::uint64_t canceled = 0;
  // Cancelled now, or reported gone at the venue: neither is live any more.
  std::vector<std::string> gone;
};

// Cancels one order; throws SdkError when it did not, after setting
// `not_found` when the venue no longer knows the order.
using CancelOne = std::function<void(const std::string& order_id, bool& not_found)>;

// Whether an order id is only letters, digits, '-' and '_' (the empty id
// too): what a client may put into a request path or body unescaped.
bool plain_order_id(std::string_view id);

// Tries every id in turn. A failure is logged at DEBUG under
// `failure_message` and the order stays out of `gone` (it may still be live)
// unless the venue said it does not know it.
CancelTally cancel_each(const std::vector<std::string>& ids, const CancelOne& cancel_one, std::string_view target,
                        std::string_view failure_message);

}  // namespace zv::live
