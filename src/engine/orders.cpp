#include "engine/orders.hpp"

#include <algorithm>
#include <mutex>

namespace zv {

namespace {
constexpr double kEpsilon = kFillEpsilon;
}

Order* OrderManager::take_record() {
  if (!free_.empty()) {
    Order* r = free_.back();
    free_.pop_back();
    return r;
  }
  if (chunk_used_ == kChunk) {
    chunks_.reserve(chunks_.size() + 1);  // may throw: nothing changed yet
    chunks_.push_back(std::make_unique<Order[]>(kChunk));
    chunk_used_ = 0;
  }
  return &chunks_.back()[chunk_used_++];
}

void OrderManager::give_back(Order* record) noexcept {
  *record = Order{};
  // The free list can hold every record handed out (reserved in insert), so
  // this push never allocates.
  free_.push_back(record);
}

void OrderManager::insert(const std::string& id, Order order) {
  {
    std::lock_guard lk(mu_);
    // Room to give every record back without allocating (grown by doubling,
    // not by a chunk at a time).
    if (const std::size_t need = chunks_.size() * kChunk + kChunk; free_.capacity() < need)
      free_.reserve(std::max(need, 2 * free_.capacity()));
    Order* r = take_record();
    *r = std::move(order);
    Order* old = nullptr;
    try {
      auto [it, inserted] = orders_.try_emplace(id, r);
      if (!inserted) {
        old = it->second;
        it->second = r;
      }
    } catch (...) {
      give_back(r);
      throw;
    }
    if (old) give_back(old);
    add_open(1);
  }
}

std::optional<Order> OrderManager::rekey(const std::string& old_id, const std::string& new_id, OrderStatus status) {
  std::lock_guard lk(mu_);
  const Order* r = rekey_locked(old_id, new_id, status);
  if (!r) return std::nullopt;
  return *r;
}

bool OrderManager::rekey_quiet(const std::string& old_id, const std::string& new_id, OrderStatus status) {
  std::lock_guard lk(mu_);
  return rekey_locked(old_id, new_id, status) != nullptr;
}

const Order* OrderManager::rekey_locked(const std::string& old_id, const std::string& new_id, OrderStatus status) {
  auto it = orders_.find(old_id);
  if (it == orders_.end()) return nullptr;
  Order* r = it->second;
  if (old_id != new_id) {
    // The record's id buffer takes the new id in place when it fits (a
    // venue's id is rarely longer than the client id); otherwise the copy is
    // made first, where a failure changes nothing.
    const bool fits = new_id.size() <= r->id.capacity();
    std::string id;
    if (!fits) id = new_id;
    // Insert before erasing: if growing the table fails, the order is still
    // there under its old id. Without growth the entry found above stays
    // where it is, so it is erased without hashing its key again.
    const bool grows = orders_.size() >= orders_.max_load();
    auto [at, inserted] = orders_.try_emplace(new_id, r);
    if (!inserted) {
      give_back(at->second);
      at->second = r;
    }
    if (grows)
      orders_.erase(old_id);
    else
      orders_.erase(it);
    if (fits)
      r->id.assign(new_id);
    else
      r->id.swap(id);
  }
  // A fill may already have moved the order on; never step it back.
  if (r->status < status) r->status = status;
  return r;
}

std::optional<Order> OrderManager::mark_rejected(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  // Terminal statuses are final: an order a cancel-all closed while the venue
  // was still answering keeps its one terminal row.
  if (it == orders_.end() || !it->second->is_open()) return std::nullopt;
  it->second->status = OrderStatus::Rejected;
  it->second->status_reason = reason;
  drop_open();
  return *it->second;
}

std::optional<Order> OrderManager::cancel_if_open(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end() || !it->second->is_open()) return std::nullopt;
  it->second->status = OrderStatus::Canceled;
  it->second->status_reason = reason;
  drop_open();
  return *it->second;
}

std::optional<Order> OrderManager::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  return *it->second;
}

bool OrderManager::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return orders_.contains(id);
}

std::optional<Order> OrderManager::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  Order* r = it->second;
  Order o = std::move(*r);
  orders_.erase(it);
  give_back(r);
  return o;
}

std::optional<Order> OrderManager::apply_fill(const std::string& id, double fill_size, bool* was_open) {
  std::lock_guard lk(mu_);
  const Order* o = apply_fill_locked(id, fill_size, was_open);
  if (!o) return std::nullopt;
  return *o;
}

std::optional<OrderStatus> OrderManager::apply_fill_status(const std::string& id, double fill_size, bool* was_open) {
  std::lock_guard lk(mu_);
  const Order* o = apply_fill_locked(id, fill_size, was_open);
  if (!o) return std::nullopt;
  return o->status;
}

const Order* OrderManager::apply_fill_locked(const std::string& id, double fill_size, bool* was_open) {
  auto it = orders_.find(id);
  if (it == orders_.end()) return nullptr;
  Order& o = *it->second;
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
  return &o;
}

bool OrderManager::update(const std::string& id, const std::function<int(Order&)>& fn) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return false;
  add_open(fn(*it->second));
  return true;
}

std::vector<Order> OrderManager::open_orders() const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for (const auto& [_, r] : orders_)
    if (r->is_open()) out.push_back(*r);
  return out;
}

std::vector<Order> OrderManager::open_orders_for_market(const std::string& market_id) const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for (const auto& [_, r] : orders_)
    if (r->is_open() && r->market_id == market_id) out.push_back(*r);
  return out;
}

std::vector<Order> OrderManager::open_orders_if(const std::function<bool(const Order&)>& keep) const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for (const auto& [_, r] : orders_)
    if (r->is_open() && keep(*r)) out.push_back(*r);
  return out;
}

std::vector<std::string> OrderManager::stale_terminal_ids(double cutoff) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, r] : orders_)
    if (!r->is_open() && r->created_at < cutoff) out.push_back(id);
  return out;
}

std::size_t OrderManager::size() const {
  std::lock_guard lk(mu_);
  return orders_.size();
}

}  // namespace zv
