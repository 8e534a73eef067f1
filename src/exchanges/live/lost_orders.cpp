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
  throw OrderOutcomeUnknown(how.unknown(found.detail));
}

}  // namespace zv::live
