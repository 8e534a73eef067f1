#include "exchanges/live/lost_orders.hpp"

#include "exchanges/exchange.hpp"

namespace zv::live {

std::string settle_lost_order(const LostOrder& how) {
  OrderLookup found;
  try {
    found = how.lookup();
  } catch (const SdkError& e) {
    found = OrderLookup::unknown(std::string(how.failed_lookup) + e.detail());
  }
  switch (found.outcome) {
    case OrderLookup::Outcome::Found:
      return how.found(found);
    case OrderLookup::Outcome::Absent:
      if (how.absent_is_final && how.not_placed) throw how.not_placed();
      found.detail = std::string(how.in_flight);
      break;
    case OrderLookup::Outcome::Unknown:
      break;
  }
  throw OrderOutcomeUnknown(how.unknown(found.detail), how.reference);
}

void HeldOrders::hold(const std::string& reference, HeldOrder order) {
  held_.with([&](auto& m) { m.put(reference, std::move(order)); });
}

std::optional<HeldOrder> HeldOrders::get(const std::string& reference) const {
  return held_.with([&](const auto& m) { return m.get(reference); });
}

void HeldOrders::release(const std::string& reference) {
  held_.with([&](auto& m) { m.erase(reference); });
}

OrderLookup look_up_held(HeldOrders& held, const std::string& reference,
                         const std::function<OrderLookup(const HeldOrder&)>& lookup,
                         const std::function<void(const HeldOrder&, const OrderLookup&)>& found) {
  const std::optional<HeldOrder> order = held.get(reference);
  if (!order) return OrderLookup::unknown("the client holds no order under " + reference);
  OrderLookup out;
  try {
    out = lookup(*order);
  } catch (const SdkError& e) {
    return OrderLookup::unknown("look-up failed: " + e.detail());
  }
  switch (out.outcome) {
    case OrderLookup::Outcome::Found:
      if (found) found(*order, out);
      break;
    case OrderLookup::Outcome::Absent:
      if (!order->venue_answered && std::chrono::steady_clock::now() - order->sent < kHeldGrace)
        return OrderLookup::unknown("the venue does not know it yet, and the request may still be on its way");
      break;
    case OrderLookup::Outcome::Unknown:
      return out;
  }
  held.release(reference);
  return out;
}

}  // namespace zv::live
