// The bookkeeping every live venue client keeps beside its connection: the
// venue order ids it placed and has not yet seen cancelled or fully filled,
// by market (what cancel_for_market works from), and the venue fill ids it
// has already reported (so an overlapping poll never reports one twice).
//
// Plain containers without locks, I/O or failure paths; each client keeps
// one of each behind its own mutex, e.g.
//   Guarded<OrderTracker> tracker_{OrderTracker("kalshi", 10'000)};
//   tracker_.with([&](OrderTracker& t) { t.track(market, id); });
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/recent_ids.hpp"

namespace zv::live {

// Both containers' size in every live client.
inline constexpr std::size_t kTrackedOrders = 10'000;
inline constexpr std::size_t kSeenFillIds = 10'000;

class OrderTracker {
 public:
  // `venue` names the owner in the overflow warning; `max_tracked` bounds
  // the ids summed over all markets.
  OrderTracker(std::string venue, std::size_t max_tracked);

  // Appends the id to the market's list (a repeated id is listed again).
  // Past max_tracked ids in all, every market is forgotten with a WARN and
  // only this id stays tracked.
  void track(const std::string& market_id, const std::string& order_id);
  // Removes every occurrence of the id from every market; emptied lists stay
  // until the next track or untrack_filled.
  void untrack(const std::string& order_id);
  // Removes the ids everywhere, then every market left without ids.
  void untrack_filled(const std::vector<std::string>& order_ids);
  // The same, returning each (market, id) it removed.
  std::vector<std::pair<std::string, std::string>> take(const std::vector<std::string>& order_ids);
  // Every id, market by market (repeats included).
  std::vector<std::string> all() const;
  // A copy of the market's ids in tracked order (repeats included).
  std::vector<std::string> orders_for_market(const std::string& market_id) const;
  // Removes the given ids from the market's list; an empty list (before or
  // after) removes the market. An empty `order_ids` removes nothing.
  void remove_for_market(const std::string& market_id, const std::vector<std::string>& order_ids);
  void clear() { open_orders_.clear(); }
  // Removes every id not among `order_ids`, then every market left empty.
  void keep_only(const std::vector<std::string>& order_ids);

  std::size_t total() const;
  std::size_t market_count() const { return open_orders_.size(); }
  const std::string& venue() const { return venue_; }
  std::size_t max_tracked() const { return max_tracked_; }

 private:
  void drop_empty_markets();

  std::unordered_map<std::string, std::vector<std::string>> open_orders_;
  std::string venue_;
  std::size_t max_tracked_;
};

// The ids remembered in order of first insertion; past `capacity` the oldest
// are forgotten. Ids compare byte for byte; the empty text is an id too.
class SeenIdSet {
 public:
  explicit SeenIdSet(std::size_t capacity) : ids_(capacity), capacity_(capacity) {}

  bool contains(std::string_view id) const { return ids_.contains(id); }
  // True when the id was new; a known id keeps its place (no refresh). Past
  // the capacity the oldest id is forgotten.
  bool insert(std::string_view id);
  std::size_t size() const { return ids_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  RecentIdSet ids_;
  std::size_t capacity_;
};

}  // namespace zv::live
