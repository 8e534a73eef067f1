// The order and fill bookkeeping of a live venue client that learns of fills
// by polling: the orders it placed (by market, and each with its own
// `Placed` record: at least `market`, `size` and `filled`), the fill ids it
// already reported, and the fills polled but not yet handed out.
//
//   live::PlacedOrders<Placed> book_{"kalshi"};
//   book_.track(id, Placed{market, size, 0.0});
//   return book_.settle(fetch_fills(), [](Placed& p, Fill& f) { ...; return p.filled >= p.size; });
//
// Each piece sits behind its own mutex and no call holds two at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "exchanges/live/bulk_cancel.hpp"
#include "exchanges/live/fill_paging.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/order_tracker.hpp"

namespace zv::live {

template <class Placed>
class PlacedOrders {
 public:
  explicit PlacedOrders(std::string venue)
      : venue_(venue), tracker_(std::move(venue), kTrackedOrders), placed_(kTrackedOrders), seen_fills_(kSeenFillIds) {}

  void track(const std::string& order_id, Placed placed) {
    tracker_.with([&](OrderTracker& t) { t.track(placed.market, order_id); });
    placed_.with([&](auto& m) { m.put(order_id, std::move(placed)); });
  }

  bool knows(const std::string& order_id) const {
    return placed_.with([&](const auto& m) { return m.contains(order_id); });
  }

  // The market a tracked order was placed in; nothing for one not tracked.
  std::optional<std::string> market_of(const std::string& order_id) const {
    return placed_.with([&](const auto& m) -> std::optional<std::string> {
      const auto* p = m.find(order_id);
      if (!p) return std::nullopt;
      return p->market;
    });
  }

  // Orders no longer live (cancelled, fully filled or gone at the venue).
  void forget(const std::vector<std::string>& order_ids) {
    if (order_ids.empty()) return;
    tracker_.with([&](OrderTracker& t) { t.untrack_filled(order_ids); });
    placed_.with([&](auto& m) {
      for (const auto& id : order_ids) m.erase(id);
    });
  }

  // Every tracked id once, market by market in the order the markets were
  // first placed into.
  std::vector<std::string> all_tracked() const {
    std::vector<std::string> markets;
    std::unordered_set<std::string> seen;
    placed_.with([&](const auto& m) {
      for (const auto& id : m.keys()) {
        const std::string& market = m.find(id)->market;
        if (seen.insert(market).second) markets.push_back(market);
      }
    });
    std::vector<std::string> ids;
    std::unordered_set<std::string> listed;
    tracker_.with([&](const OrderTracker& t) {
      for (const auto& market : markets)
        for (auto& id : t.orders_for_market(market))
          if (listed.insert(id).second) ids.push_back(std::move(id));
    });
    return ids;
  }

  std::vector<std::string> tracked_orders(const std::string& market_id) const {
    return tracker_.with([&](const OrderTracker& t) { return t.orders_for_market(market_id); });
  }

  // Cancels the market's tracked orders, then `listed` (the venue's own
  // open orders there) not among them, one by one; what was cancelled or is
  // gone leaves the books, a failed cancel stays tracked.
  CancelReport cancel_for_market(std::string market, const CancelOne& cancel_one, std::string_view target,
                                 const std::vector<std::string>& listed = {}) {
    auto ids = tracked_orders(market);
    std::unordered_set<std::string> seen(ids.begin(), ids.end());
    for (const auto& id : listed)
      if (seen.insert(id).second) ids.push_back(id);
    if (ids.empty()) return {};
    CancelReport report =
        cancel_each(ids, cancel_one, target, venue_ + ": cancel_for_market: order cancel failed (may already be filled)");
    tracker_.with([&](OrderTracker& t) { t.remove_for_market(market, report.confirmed); });
    placed_.with([&](auto& m) {
      for (const auto& id : report.confirmed) m.erase(id);
    });
    ZV_LOG(log::Level::Info, target, venue_ + ": canceled orders for market", log::text("market_id", market),
           log::num("canceled", report.canceled), log::num("total", static_cast<std::uint64_t>(ids.size())));
    return report;
  }

  // The fill's id the first time it is met, nothing after. A fill the venue
  // sent without an id (`fill_id` empty) is named by its content under
  // `prefix`, so a later poll that meets it again recognises it.
  std::optional<std::string> first_sighting(std::string fill_id, std::string_view prefix, const json::value& fill) {
    if (fill_id.empty()) fill_id = hashed_fill_id(prefix, fill);
    if (!seen_fills_.with([&](SeenIdSet& s) { return s.insert(fill_id); })) return std::nullopt;
    return fill_id;
  }

  // settle() over what `fetch()` returns; a fetch that fails (SdkError) is
  // logged as "<venue>: fill polling error" and the pending fills still go out.
  template <class Fetch, class Apply>
  std::vector<Fill> poll(std::string_view target, Fetch&& fetch, Apply&& apply) {
    std::vector<Fill> fresh;
    try {
      fresh = fetch();
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Warn, target, venue_ + ": fill polling error", log::text("error", e.message()));
    }
    return settle(std::move(fresh), std::forward<Apply>(apply));
  }

  // Books freshly polled fills against their orders and hands out every fill
  // not yet handed out. `apply(Placed&, Fill&)` may restate the fill in the
  // order's terms and returns true once the order is fully filled: only then
  // does it leave the tracker, as a partly filled order is live.
  template <class Apply>
  std::vector<Fill> settle(std::vector<Fill> fresh, Apply&& apply) {
    return settle_checked(std::move(fresh), [](const Placed*, const Fill&) { return true; },
                          std::forward<Apply>(apply));
  }

  // settle(), with each fresh fill first put to `keep(const Placed*, const
  // Fill&)` (null: an order not tracked) under the same lock that books it:
  // a fill it refuses is neither booked against its order nor handed out.
  template <class Keep, class Apply>
  std::vector<Fill> settle_checked(std::vector<Fill> fresh, Keep&& keep, Apply&& apply) {
    if (!fresh.empty()) {
      std::vector<std::string> done;
      placed_.with([&](auto& m) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          Fill& f = fresh[i];
          Placed* p = m.find(f.order_id);
          if (!keep(static_cast<const Placed*>(p), static_cast<const Fill&>(f))) continue;
          if (p && apply(*p, f)) done.push_back(f.order_id);
          if (kept != i) fresh[kept] = std::move(f);
          ++kept;
        }
        fresh.resize(kept);
      });
      forget(done);
      pending_fills_.with([&](std::vector<Fill>& v) { v.insert(v.end(), fresh.begin(), fresh.end()); });
    }
    return pending_fills_.with([](std::vector<Fill>& v) { return std::exchange(v, {}); });
  }

 private:
  std::string venue_;
  Guarded<OrderTracker> tracker_;
  Guarded<BoundedMap<std::string, Placed>> placed_;
  Guarded<SeenIdSet> seen_fills_;
  Guarded<std::vector<Fill>> pending_fills_;
};

}  // namespace zv::live
