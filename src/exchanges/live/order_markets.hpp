// The markets of a live client's own orders, so that a fill naming one of
// them is booked only in that order's market: a venue message that puts our
// order's id on another market's fill is told at WARN and left out, never
// booked as a position there.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/guarded.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/own_orders.hpp"

namespace zv::live {

class OrderMarkets {
 public:
  // The engine's ledger of the account's own orders: an order it holds (the
  // journal's, open or closed, adopted, or placed with its outcome unknown
  // and since named) is known as one of this client's, as an earlier run's.
  void read_ledger(const OwnOrders* ledger) { ledger_.store(ledger, std::memory_order_release); }
  // An order of this client's: placed (or found after a lost reply) by this
  // run, or an earlier run's taken over (`this_run` false). Which orders are
  // ours is the ledger's to say; this note stays for the race where a pushed
  // fill arrives before the engine knows the order it just placed, and to
  // tell this run's orders (all their fills are news) from earlier runs'.
  void note(const std::string& order_id, const std::string& market, bool this_run = true);
  std::optional<std::string> market_of(const std::string& order_id) const;
  bool knows(const std::string& order_id) const { return market_of(order_id).has_value(); }
  // Whether a fill of `order_id` in `market` may be booked: yes for an order
  // the client does not know (another session's: nothing to hold it to) or
  // one of that market; otherwise a WARN naming the fill (once per fill id,
  // DEBUG after) and no. `this_run` (when given) says whether the order was
  // placed by this run, so that all its fills are news whatever their stamp.
  bool admits(std::string_view venue, const char* target, const std::string& fill_id, const std::string& order_id,
              const std::string& market, bool* this_run = nullptr);
  // admits(), and no for an order the client does not know either: another
  // session's or another program's order on the same account is theirs to
  // book. Told at WARN naming the fill and the order (once per fill id,
  // DEBUG after); `quiet` tells it at DEBUG only (a pushed fill that may
  // beat its placement's answer, left to the listing, which tells it).
  bool admits_ours(std::string_view venue, const char* target, const std::string& fill_id,
                   const std::string& order_id, const std::string& market, bool* this_run = nullptr,
                   bool quiet = false);

  // Whether a fill of `size` is within what the engine's ledger says its
  // order has left (`fill_id`'s own booking aside): yes for an order the
  // ledger does not know (nothing to hold it to, or a push that beat the
  // placement's answer). For clients whose orders and fills are in the same
  // units. No is told at WARN naming the fill (once per fill id, DEBUG after;
  // `quiet`: DEBUG only, left to the listing, which tells it).
  bool within_left(std::string_view venue, const char* target, const std::string& fill_id,
                   const std::string& order_id, double size, bool quiet = false);

 private:
  struct Placed {
    std::string market;
    bool this_run = true;
  };
  Guarded<BoundedMap<std::string, Placed>> markets_{kTrackedOrders};
  Guarded<SeenIdSet> refused_{kSeenFillIds};
  std::atomic<const OwnOrders*> ledger_{nullptr};
};

}  // namespace zv::live
