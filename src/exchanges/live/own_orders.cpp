#include "exchanges/live/own_orders.hpp"

#include <cmath>
#include <mutex>

namespace zv::live {

void OwnOrders::note(const std::string& order_id, const std::string& market, Side side, OrderSide order_side,
                     double size, const std::string& reference) {
  if (order_id.empty()) return;
  std::unique_lock lk(mu_);
  Entry& e = orders_[order_id];
  e.order.market = market;
  e.order.side = side;
  e.order.order_side = order_side;
  e.order.size = std::isfinite(size) ? size : 0.0;
  if (!reference.empty()) {
    by_reference_[reference] = order_id;
    unlinked_.erase(reference);
  }
}

void OwnOrders::hold(const std::string& reference, const std::string& market, Side side, OrderSide order_side,
                     double size) {
  if (reference.empty()) return;
  std::unique_lock lk(mu_);
  if (by_reference_.contains(reference)) return;
  unlinked_[reference] = OwnOrder{market, side, order_side, std::isfinite(size) ? size : 0.0, 0.0};
}

void OwnOrders::link(const std::string& reference, const std::string& order_id) {
  if (reference.empty() || order_id.empty()) return;
  std::unique_lock lk(mu_);
  std::string& known_as = by_reference_[reference];
  // Known before under another id (the engine's own, at a restart): the
  // same order under the venue's id from now on.
  if (!known_as.empty() && known_as != order_id && !orders_.contains(order_id))
    if (auto before = orders_.find(known_as); before != orders_.end()) orders_[order_id].order = before->second.order;
  known_as = order_id;
  auto it = unlinked_.find(reference);
  if (it == unlinked_.end()) return;
  auto [at, fresh] = orders_.try_emplace(order_id);
  if (fresh) at->second.order = std::move(it->second);
  unlinked_.erase(it);
}

bool OwnOrders::book(const std::string& order_id, const std::string& fill_id, double size) {
  std::unique_lock lk(mu_);
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return false;
  if (!it->second.fills.emplace(fill_id, size).second) return false;
  if (std::isfinite(size)) it->second.order.booked += size;
  return true;
}

bool OwnOrders::knows(const std::string& order_id) const {
  std::shared_lock lk(mu_);
  return orders_.contains(order_id);
}

std::optional<OwnOrder> OwnOrders::find(const std::string& order_id) const {
  std::shared_lock lk(mu_);
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return std::nullopt;
  return it->second.order;
}

std::optional<std::string> OwnOrders::market_of(const std::string& order_id) const {
  std::shared_lock lk(mu_);
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return std::nullopt;
  return it->second.order.market;
}

bool OwnOrders::booked(const std::string& order_id, const std::string& fill_id) const {
  std::shared_lock lk(mu_);
  auto it = orders_.find(order_id);
  return it != orders_.end() && it->second.fills.contains(fill_id);
}

std::optional<double> OwnOrders::left(const std::string& order_id, const std::string& fill_id) const {
  std::shared_lock lk(mu_);
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return std::nullopt;
  double booked = it->second.order.booked;
  if (auto f = it->second.fills.find(fill_id); f != it->second.fills.end() && std::isfinite(f->second))
    booked -= f->second;
  return it->second.order.size - booked;
}

std::optional<std::string> OwnOrders::order_of(const std::string& reference) const {
  std::shared_lock lk(mu_);
  auto it = by_reference_.find(reference);
  if (it == by_reference_.end()) return std::nullopt;
  return it->second;
}

std::unordered_set<std::string> OwnOrders::unlinked() const {
  std::shared_lock lk(mu_);
  std::unordered_set<std::string> out;
  for (const auto& [ref, _] : unlinked_) out.insert(ref);
  return out;
}

}  // namespace zv::live
