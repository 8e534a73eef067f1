#include "exchanges/live/order_markets.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace zv::live {

namespace {

// The venue's texts, cut short: what it sends may be of any length.
std::string_view shown(std::string_view t) { return t.substr(0, 100); }

}  // namespace

void OrderMarkets::note(const std::string& order_id, const std::string& market, bool this_run) {
  markets_.with([&](BoundedMap<std::string, Placed>& m) { m.put(order_id, Placed{market, this_run}); });
}

std::optional<std::string> OrderMarkets::market_of(const std::string& order_id) const {
  std::optional<std::string> market =
      markets_.with([&](const BoundedMap<std::string, Placed>& m) -> std::optional<std::string> {
        const Placed* p = m.find(order_id);
        return p ? std::optional<std::string>(p->market) : std::nullopt;
      });
  if (market) return market;
  const OwnOrders* ledger = ledger_.load(std::memory_order_acquire);
  return ledger ? ledger->market_of(order_id) : std::nullopt;
}

bool OrderMarkets::admits(std::string_view venue, const char* target, const std::string& fill_id,
                          const std::string& order_id, const std::string& market, bool* this_run) {
  auto placed = markets_.with([&](const BoundedMap<std::string, Placed>& m) { return m.get(order_id); });
  if (this_run) *this_run = placed && placed->this_run;
  if (!placed) {
    // The ledger's order: an earlier run's (its fills are read from the
    // history's start) or one this run placed and the client did not note.
    const OwnOrders* ledger = ledger_.load(std::memory_order_acquire);
    if (std::optional<std::string> own = ledger ? ledger->market_of(order_id) : std::nullopt)
      placed = Placed{std::move(*own), false};
  }
  if (!placed || placed->market == market) return true;
  const std::string* own = &placed->market;
  const bool first = refused_.with([&](SeenIdSet& s) { return s.insert(fill_id); });
  ZV_LOG(first ? log::Level::Warn : log::Level::Debug, target,
         std::string(venue) + ": fill refused, it names another market than its order's",
         log::text("fill_id", shown(fill_id)), log::text("order_id", shown(order_id)), log::text("market", shown(market)),
         log::text("order_market", *own));
  return false;
}

bool OrderMarkets::admits_ours(std::string_view venue, const char* target, const std::string& fill_id,
                               const std::string& order_id, const std::string& market, bool* this_run, bool quiet) {
  if (knows(order_id)) return admits(venue, target, fill_id, order_id, market, this_run);
  if (this_run) *this_run = false;
  const bool first = !quiet && refused_.with([&](SeenIdSet& s) { return s.insert(fill_id); });
  ZV_LOG(first ? log::Level::Warn : log::Level::Debug, target,
         std::string(venue) + ": fill refused, it names no order of this client's (another session's or program's)",
         log::text("fill_id", shown(fill_id)), log::text("order_id", shown(order_id)), log::text("market", shown(market)));
  return false;
}

bool OrderMarkets::within_left(std::string_view venue, const char* target, const std::string& fill_id,
                               const std::string& order_id, double size, bool quiet) {
  const OwnOrders* ledger = ledger_.load(std::memory_order_acquire);
  if (!ledger) return true;
  const std::optional<OwnOrder> own = ledger->find(order_id);
  if (!own || !(own->size > 0.0)) return true;
  const double left = ledger->left(order_id, fill_id).value_or(own->size);
  // Decimal sizes summed: closer than this, relative, they are the same.
  if (!(size > left + own->size * 1e-9)) return true;
  const bool first = !quiet && refused_.with([&](SeenIdSet& s) { return s.insert(fill_id); });
  ZV_LOG(first ? log::Level::Warn : log::Level::Debug, target,
         std::string(venue) + ": fill refused, it is more than its order has left",
         log::text("fill_id", shown(fill_id)), log::text("order_id", shown(order_id)), log::num("size", size),
         log::num("left", std::max(left, 0.0)));
  return false;
}

}  // namespace zv::live
