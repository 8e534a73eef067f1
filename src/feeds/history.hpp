// A short, bounded history of each feed key's price, so that a scan can ask
// what a feed stood at when another feed last updated (the latency scan asks
// how far its reference has moved since the market's quote was made).
//
// Each key keeps (snapshot time, price) entries in time order: a new entry
// only when the price changes, at most kMaxEntries of them, and none older
// than kMaxAgeSecs before the newest except the one entry that still holds
// the price at that edge. A time the kept entries do not reach back to has
// no known price. Safe to use from several threads.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "feeds/records.hpp"
#include "feeds/shard_lock.hpp"

namespace zv::feeds {

class SnapshotHistory {
 public:
  static constexpr std::size_t kMaxEntries = 2048;
  static constexpr double kMaxAgeSecs = 600.0;

  // The price a snapshot stands for: its price when positive, else the mid
  // of a two-sided quote, else none (nothing is recorded).
  static std::optional<double> price_of(const FeedSnapshot& s) {
    if (s.price > 0.0 && std::isfinite(s.price)) return s.price;
    if (s.bid > 0.0 && s.ask > 0.0 && std::isfinite(s.bid) && std::isfinite(s.ask)) return (s.bid + s.ask) * 0.5;
    return std::nullopt;
  }

  // Over locks of its own, or over `shared` (which must outlive it): beside
  // a map over the same locks, a key's entries there and here share a lock.
  SnapshotHistory() : SnapshotHistory(nullptr) {}
  explicit SnapshotHistory(ShardLocks* shared);
  SnapshotHistory(const SnapshotHistory&) = delete;
  SnapshotHistory& operator=(const SnapshotHistory&) = delete;

  // Records the snapshot under its key; snapshots without a usable price or
  // a positive finite timestamp are not recorded. Never throws: when memory
  // runs out the key's history is dropped (its past becomes unknown rather
  // than wrong).
  void record(const std::string& key, const FeedSnapshot& s) noexcept;

  // One key's entries and their shard, resolved once by a busy writer. Keys
  // are never erased (a failed append only empties them), so a slot stays
  // good for the history's whole life.
  class Slot;
  // The key's slot, created empty when absent; an empty slot when memory
  // runs out (the writer then records by key).
  Slot slot(const std::string& key) noexcept;
  // As record(key, s), through a resolved slot.
  void record(const Slot& slot, const FeedSnapshot& s) noexcept;
  // The lock a key's or a resolved slot's entries live under, and the same
  // records for a caller that holds it already.
  ShardLock& lock_of(const std::string& key) noexcept { return *shard(key).mu; }
  ShardLock& lock_of(const Slot& slot) noexcept;
  void record_held(const std::string& key, const FeedSnapshot& s) noexcept;
  // Inline: a stream records with every message, and nearly every record
  // is an append after the newest entry with room for it.
  void record_held(const Slot& slot, const FeedSnapshot& s) noexcept;

  // The key's price at time t: that of the newest entry at or before t; none
  // when the history does not reach back to t.
  std::optional<double> price_at(const std::string& key, double t) const;

  // Number of entries kept for the key (tests, diagnostics).
  std::size_t size(const std::string& key) const;

 private:
  struct Entry {
    double time;
    double price;
  };
  // One key's entries in time order, in a ring that grows by doubling to
  // kMaxEntries and is then reused: a busy key's appends and drops touch no
  // allocator.
  class Ring {
   public:
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    const Entry& operator[](std::size_t i) const { return buf_[(head_ + i) & (cap_ - 1)]; }
    Entry& operator[](std::size_t i) { return buf_[(head_ + i) & (cap_ - 1)]; }
    Entry& back() { return (*this)[n_ - 1]; }
    // The first index whose time is after t.
    std::size_t upper_bound(double t) const;
    void pop_front() {
      head_ = (head_ + 1) & (cap_ - 1);
      --n_;
    }
    // Throws std::bad_alloc when it cannot grow (nothing changed then).
    void insert(std::size_t at, Entry e);
    void clear() { head_ = n_ = 0; }
    // add()'s usual case done in place: `e` after the newest entry, with
    // room for it or at the count bound. False, with nothing changed, for
    // anything else (empty, late or same-moment entries, a ring to grow).
    bool append_in_place(Entry e) {
      if (n_ == 0 || !(e.time > back().time)) return false;
      // An unchanged price adds nothing: the entry before still answers for it.
      if (back().price == e.price) return true;
      if (n_ == kMaxEntries) {
        // At the bound the oldest entry makes room (as it would be dropped after).
        pop_front();
      } else if (n_ == cap_) {
        return false;
      }
      ++n_;
      back() = e;
      drop_aged();
      return true;
    }
    // Keeps the newest entry at or before the age edge: it holds the price there.
    void drop_aged() {
      const double edge = back().time - kMaxAgeSecs;
      while (n_ >= 2 && (*this)[1].time <= edge) pop_front();
    }

   private:
    std::unique_ptr<Entry[]> buf_;
    std::size_t cap_ = 0, head_ = 0, n_ = 0;  // cap_: 0 or a power of two
  };
  static_assert((kMaxEntries & (kMaxEntries - 1)) == 0, "the ring holds a power of two");
  struct Shard {
    ShardLock* mu = nullptr;
    std::unordered_map<std::string, Ring> keys;
  };

 public:
  class Slot {
   public:
    explicit operator bool() const { return entries_ != nullptr; }

   private:
    friend class SnapshotHistory;
    Shard* shard_ = nullptr;
    Ring* entries_ = nullptr;
  };

 private:
  static constexpr std::size_t kShards = kFeedShards;

  Shard& shard(const std::string& key);
  const Shard& shard(const std::string& key) const;
  static void add(Ring& entries, Entry e);
  // add(), or on a failed allocation the emptied entries.
  static void add_or_clear(Ring& entries, Entry e) noexcept;

  ShardLocks own_locks_;
  std::array<Shard, kShards> shards_;
};

inline void SnapshotHistory::record_held(const Slot& slot, const FeedSnapshot& s) noexcept {
  const std::optional<double> price = price_of(s);
  if (!price || !(s.timestamp > 0.0) || !std::isfinite(s.timestamp)) return;
  const Entry e{s.timestamp, *price};
  if (!slot.entries_->append_in_place(e)) add_or_clear(*slot.entries_, e);
}

}  // namespace zv::feeds
