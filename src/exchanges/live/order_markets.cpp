#include "exchanges/live/order_markets.hpp"

#include "core/log.hpp"

namespace zv::live {

void OrderMarkets::note(const std::string& order_id, const std::string& market) {
  markets_.with([&](BoundedMap<std::string, std::string>& m) { m.put(order_id, market); });
}

std::optional<std::string> OrderMarkets::market_of(const std::string& order_id) const {
  return markets_.with([&](const BoundedMap<std::string, std::string>& m) { return m.get(order_id); });
}

bool OrderMarkets::admits(std::string_view venue, const char* target, const std::string& fill_id,
                          const std::string& order_id, const std::string& market, bool* known) {
  const auto own = market_of(order_id);
  if (known) *known = own.has_value();
  if (!own || *own == market) return true;
  const bool first = refused_.with([&](SeenIdSet& s) { return s.insert(fill_id); });
  ZV_LOG(first ? log::Level::Warn : log::Level::Debug, target,
         std::string(venue) + ": fill refused, it names another market than its order's", log::text("fill_id", fill_id),
         log::text("order_id", order_id), log::text("market", market), log::text("order_market", *own));
  return false;
}

}  // namespace zv::live
