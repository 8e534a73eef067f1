// A concurrent hash map of text keys: a fixed set of shards, each an
// unordered_map behind its own read-write lock. Every operation locks one
// shard at a time and runs the caller's function under that lock only.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace zv::feeds {

template <class V>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  void put(const std::string& key, V value) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }
  std::optional<V> get(const std::string& key) const {
    const Shard& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  // Runs fn on the entry under its shard's write lock; false when absent.
  template <class F>
  bool update(const std::string& key, F&& fn) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  // Runs fn on the entry (created default when absent) under the write lock.
  template <class F>
  void upsert(const std::string& key, F&& fn) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    fn(s.map[key]);
  }
  // Copies every entry, shard by shard (consistent per entry only).
  std::map<std::string, V> copy() const {
    std::map<std::string, V> out;
    for (const Shard& s : shards_) {
      std::shared_lock l(s.mu);
      for (const auto& [k, v] : s.map) out.emplace(k, v);
    }
    return out;
  }
  // Visits every entry under its shard's read lock.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock l(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace zv::feeds
