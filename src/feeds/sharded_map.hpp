// A concurrent hash map of text keys: a fixed set of shards, each an
// unordered_map behind its own lock. Every operation locks one shard at a
// time and runs the caller's function under that lock only. The lock is an
// exclusive one (ShardLock): the feed tasks write far more often than anyone
// reads, and it costs a writer less than a read-write lock.
//
// Entries are never erased (a put over a key assigns in place) and an
// unordered_map's nodes do not move when it grows, so a Ref to an entry
// stays good for the map's whole life: a busy writer resolves its key once
// and then skips the hashing and the look-up on every write.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>

#include "feeds/shard_lock.hpp"
#include <optional>
#include <string>
#include <unordered_map>

namespace zv::feeds {

template <class V>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = kFeedShards;

  // Over locks of its own, or over `shared` (which must outlive the map):
  // maps over the same locks keep a key's entries under the same lock.
  ShardedMap() : ShardedMap(nullptr) {}
  explicit ShardedMap(ShardLocks* shared) {
    ShardLocks& locks = shared ? *shared : own_locks_;
    for (std::size_t i = 0; i < kShards; ++i) shards_[i].mu = &locks[i].mu;
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

 private:
  struct Shard {
    ShardLock* mu = nullptr;
    std::unordered_map<std::string, V> map;
  };

 public:
  // One entry and its shard; empty when unresolved.
  class Ref {
   public:
    explicit operator bool() const { return value_ != nullptr; }

   private:
    friend class ShardedMap;
    Shard* shard_ = nullptr;
    V* value_ = nullptr;
  };

  void put(const std::string& key, V value) {
    Shard& s = shard(key);
    std::unique_lock l(*s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }
  std::optional<V> get(const std::string& key) const {
    const Shard& s = shard(key);
    std::unique_lock l(*s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  // A copy of the part of the key's entry that `pick` (const V& -> const R*)
  // points to, taken under the shard's lock; nothing when the key is absent
  // or `pick` gives null.
  template <class R, class F>
  std::optional<R> get_picked(const std::string& key, F&& pick) const {
    const Shard& s = shard(key);
    std::unique_lock l(*s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    const R* part = pick(it->second);
    if (!part) return std::nullopt;
    return *part;
  }
  // Runs fn on the entry under its shard's write lock; false when absent.
  template <class F>
  bool update(const std::string& key, F&& fn) {
    Shard& s = shard(key);
    std::unique_lock l(*s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  // The entry of the key, created default when absent.
  Ref ref(const std::string& key) {
    Shard& s = shard(key);
    std::unique_lock l(*s.mu);
    Ref r;
    r.shard_ = &s;
    r.value_ = &s.map[key];
    return r;
  }
  // The entry of the key; empty when absent.
  Ref find_ref(const std::string& key) {
    Shard& s = shard(key);
    std::unique_lock l(*s.mu);
    Ref r;
    auto it = s.map.find(key);
    if (it == s.map.end()) return r;
    r.shard_ = &s;
    r.value_ = &it->second;
    return r;
  }
  // Runs fn on a resolved entry under its shard's write lock.
  template <class F>
  void update(const Ref& r, F&& fn) {
    std::unique_lock l(*r.shard_->mu);
    fn(*r.value_);
  }
  // The lock a resolved entry lives under, and the entry for a caller that
  // holds that lock.
  ShardLock& lock_of(const Ref& r) const { return *r.shard_->mu; }
  ShardLock& lock_of(const std::string& key) { return *shard(key).mu; }
  V& held(const Ref& r) const { return *r.value_; }
  // Runs fn on the entry (created default when absent) under the write lock.
  template <class F>
  void upsert(const std::string& key, F&& fn) {
    Shard& s = shard(key);
    std::unique_lock l(*s.mu);
    fn(s.map[key]);
  }
  // Copies every entry, shard by shard (consistent per entry only).
  std::map<std::string, V> copy() const {
    std::map<std::string, V> out;
    for (const Shard& s : shards_) {
      std::unique_lock l(*s.mu);
      for (const auto& [k, v] : s.map) out.emplace(k, v);
    }
    return out;
  }
  // Copies what `pick` points to of every entry (null: left out), shard by
  // shard.
  template <class R, class F>
  std::map<std::string, R> copy_picked(F&& pick) const {
    std::map<std::string, R> out;
    for (const Shard& s : shards_) {
      std::unique_lock l(*s.mu);
      for (const auto& [k, v] : s.map)
        if (const R* part = pick(v)) out.emplace(k, *part);
    }
    return out;
  }
  // Visits every entry under its shard's read lock.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& s : shards_) {
      std::unique_lock l(*s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

 private:
  Shard& shard(const std::string& key) { return shards_[feed_shard(key)]; }
  const Shard& shard(const std::string& key) const { return shards_[feed_shard(key)]; }
  ShardLocks own_locks_;
  std::array<Shard, kShards> shards_;
};

}  // namespace zv::feeds
