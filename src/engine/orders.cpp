#include "engine/orders.hpp"

#include <algorithm>
#include <mutex>

namespace zv {

namespace {
constexpr double kEpsilon = kFillEpsilon;
}

void OrderManager::insert(const std::string& id, Order order) {
  {
    std::lock_guard lk(mu_);
    orders_.insert_or_assign(id, std::move(order));
  }
  open_count_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Order> OrderManager::rekey(const std::string& old_id, const std::string& new_id, OrderStatus status) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(old_id);
  if (it == orders_.end()) return std::nullopt;
  if (old_id == new_id) {
    // A fill may already have moved the order on; never step it back.
    if (it->second.status < status) it->second.status = status;
    return it->second;
  }
  Order o = std::move(it->second);
  o.id = new_id;
  // A fill may already have moved the order on; never step it back.
  if (o.status < status) o.status = status;
  std::optional<Order> snapshot(o);
  // Insert before erasing: if growing the table fails, the table is left as
  // it was and the order goes back under its old id.
  try {
    orders_.insert_or_assign(new_id, std::move(o));
  } catch (...) {
    auto back = orders_.find(old_id);
    if (back != orders_.end()) {
      back->second = std::move(*snapshot);
      back->second.id = old_id;
    }
    throw;
  }
  orders_.erase(old_id);
  return snapshot;
}

std::optional<Order> OrderManager::mark_rejected(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  // Terminal statuses are final: an order a cancel-all closed while the venue
  // was still answering keeps its one terminal row.
  if (it == orders_.end() || !it->second.is_open()) return std::nullopt;
  it->second.status = OrderStatus::Rejected;
  it->second.status_reason = reason;
  drop_open();
  return it->second;
}

std::optional<Order> OrderManager::cancel_if_open(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end() || !it->second.is_open()) return std::nullopt;
  it->second.status = OrderStatus::Canceled;
  it->second.status_reason = reason;
  drop_open();
  return it->second;
}

std::optional<Order> OrderManager::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

bool OrderManager::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return orders_.contains(id);
}

std::optional<Order> OrderManager::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  Order o = std::move(it->second);
  orders_.erase(it);
  return o;
}

std::optional<Order> OrderManager::apply_fill(const std::string& id, double fill_size, bool* was_open) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  Order& o = it->second;
  if (was_open) *was_open = o.is_open();
  o.filled_size += fill_size;
  o.remaining_size = std::max(o.size - o.filled_size, 0.0);
  if (o.status != OrderStatus::Canceled && o.status != OrderStatus::Rejected) {
    if (o.remaining_size <= kEpsilon) {
      if (o.is_open()) drop_open();
      o.status = OrderStatus::Filled;
    } else {
      o.status = OrderStatus::PartiallyFilled;
    }
  }
  return o;
}

bool OrderManager::update(const std::string& id, const std::function<int(Order&)>& fn) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return false;
  int delta = fn(it->second);
  if (delta > 0) open_count_.fetch_add(static_cast<std::uint32_t>(delta), std::memory_order_relaxed);
  if (delta < 0) open_count_.fetch_sub(static_cast<std::uint32_t>(-delta), std::memory_order_relaxed);
  return true;
}

std::vector<Order> OrderManager::open_orders() const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for (const auto& [_, o] : orders_)
    if (o.is_open()) out.push_back(o);
  return out;
}

std::vector<Order> OrderManager::open_orders_for_market(const std::string& market_id) const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for (const auto& [_, o] : orders_)
    if (o.is_open() && o.market_id == market_id) out.push_back(o);
  return out;
}

std::vector<Order> OrderManager::open_orders_if(const std::function<bool(const Order&)>& keep) const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for (const auto& [_, o] : orders_)
    if (o.is_open() && keep(o)) out.push_back(o);
  return out;
}

std::vector<std::string> OrderManager::stale_terminal_ids(double cutoff) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, o] : orders_)
    if (!o.is_open() && o.created_at < cutoff) out.push_back(id);
  return out;
}

std::size_t OrderManager::size() const {
  std::lock_guard lk(mu_);
  return orders_.size();
}

}  // namespace zv
