// The markets of a live client's own orders, so that a fill naming one of
// them is booked only in that order's market: a venue message that puts our
// order's id on another market's fill is told at WARN and left out, never
// booked as a position there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/guarded.hpp"
#include "exchanges/live/order_tracker.hpp"

namespace zv::live {

class OrderMarkets {
 public:
  // An order of this client's (placed, found after a lost reply, or resumed).
  void note(const std::string& order_id, const std::string& market);
  std::optional<std::string> market_of(const std::string& order_id) const;
  // Whether a fill of `order_id` in `market` may be booked: yes for an order
  // the client does not know (another session's: nothing to hold it to) or
  // one of that market; otherwise a WARN naming the fill (once per fill id,
  // DEBUG after) and no. `known` (when given) says whether the order is ours.
  bool admits(std::string_view venue, const char* target, const std::string& fill_id, const std::string& order_id,
              const std::string& market, bool* known = nullptr);

 private:
  Guarded<BoundedMap<std::string, std::string>> markets_{kTrackedOrders};
  Guarded<SeenIdSet> refused_{kSeenFillIds};
};

}  // namespace zv::live
