#include "exchanges/live/order_tracker.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/log.hpp"

namespace zv::live {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::order_tracker";

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

OrderTracker::OrderTracker(std::string venue, std::size_t max_tracked)
    : venue_(std::move(venue)), max_tracked_(max_tracked) {}

std::size_t OrderTracker::total() const {
  std::size_t n = 0;
  for (const auto& [market, ids] : open_orders_) n += ids.size();
  return n;
}

void OrderTracker::drop_empty_markets() {
  std::erase_if(open_orders_, [](const auto& entry) { return entry.second.empty(); });
}

void OrderTracker::track(const std::string& market_id, const std::string& order_id) {
  open_orders_[market_id].push_back(order_id);
  drop_empty_markets();
  if (total() > max_tracked_) {
    ZV_LOG(log::Level::Warn, kTarget,
           venue_ + ": open_orders tracking exceeds " + std::to_string(max_tracked_ / 1000) +
               "k, clearing stale entries");
    open_orders_.clear();
    open_orders_[market_id].push_back(order_id);
  }
}

void OrderTracker::untrack(const std::string& order_id) {
  for (auto& [market, ids] : open_orders_) std::erase(ids, order_id);
}

void OrderTracker::keep_only(const std::vector<std::string>& order_ids) {
  const std::unordered_set<std::string> keep(order_ids.begin(), order_ids.end());
  for (auto& [market, ids] : open_orders_) std::erase_if(ids, [&](const std::string& id) { return !keep.count(id); });
  drop_empty_markets();
}

void OrderTracker::untrack_filled(const std::vector<std::string>& order_ids) {
  if (open_orders_.empty()) return;
  const std::unordered_set<std::string> gone(order_ids.begin(), order_ids.end());
  for (auto& [market, ids] : open_orders_) std::erase_if(ids, [&](const std::string& id) { return gone.count(id); });
  drop_empty_markets();
}

std::vector<std::pair<std::string, std::string>> OrderTracker::take(const std::vector<std::string>& order_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  if (open_orders_.empty()) return out;
  const std::unordered_set<std::string> gone(order_ids.begin(), order_ids.end());
  for (auto& [market, ids] : open_orders_)
    std::erase_if(ids, [&](const std::string& id) {
      if (!gone.count(id)) return false;
      out.emplace_back(market, id);
      return true;
    });
  drop_empty_markets();
  return out;
}

std::vector<std::string> OrderTracker::all() const {
  std::vector<std::string> out;
  for (const auto& [market, ids] : open_orders_) out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

std::vector<std::string> OrderTracker::orders_for_market(const std::string& market_id) const {
  auto it = open_orders_.find(market_id);
  return it == open_orders_.end() ? std::vector<std::string>{} : it->second;
}

void OrderTracker::remove_for_market(const std::string& market_id, const std::vector<std::string>& order_ids) {
  auto it = open_orders_.find(market_id);
  if (it == open_orders_.end()) return;
  if (it->second.empty()) {
    open_orders_.erase(it);
    return;
  }
  if (order_ids.empty()) return;
  std::erase_if(it->second, [&](const std::string& id) { return listed(order_ids, id); });
  if (it->second.empty()) open_orders_.erase(it);
}

bool SeenIdSet::insert(std::string_view id) {
  if (!ids_.insert(id)) return false;
  if (ids_.size() > capacity_) ids_.forget_oldest(ids_.size() - capacity_);
  return true;
}

}  // namespace zv::live
