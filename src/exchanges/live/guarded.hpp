// Small containers the live venue clients share: a value behind its own
// mutex, and a map bounded by insertion order.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zv::live {

// A value reachable only under its mutex, so a client cannot forget to lock
// a piece of its bookkeeping. Never hold one Guarded while calling into
// another unless the client documents that order.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

// A hash map that keeps at most `capacity` keys, forgetting the oldest
// inserted first. Replacing a key's value keeps its place in the queue.
template <class K, class V>
class BoundedMap {
 public:
  explicit BoundedMap(std::size_t capacity) : capacity_(capacity) {}

  // Inserts or replaces; evicts the oldest keys past the capacity.
  void put(const K& key, V value) {
    auto [it, inserted] = map_.insert_or_assign(key, std::move(value));
    (void)it;
    if (inserted) order_.push_back(key);
    while (order_.size() > capacity_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  V* find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const V* find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::optional<V> get(const K& key) const {
    const V* v = find(key);
    return v ? std::optional<V>(*v) : std::nullopt;
  }
  bool contains(const K& key) const { return map_.count(key) != 0; }
  bool erase(const K& key) {
    if (map_.erase(key) == 0) return false;
    std::erase(order_, key);
    return true;
  }
  void clear() {
    map_.clear();
    order_.clear();
  }
  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Keys oldest first.
  const std::deque<K>& keys() const { return order_; }

 private:
  std::unordered_map<K, V> map_;
  std::deque<K> order_;
  std::size_t capacity_;
};

}  // namespace zv::live
