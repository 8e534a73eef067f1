#include "feeds/history.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <new>

namespace zv::feeds {

SnapshotHistory::SnapshotHistory(ShardLocks* shared) {
  ShardLocks& locks = shared ? *shared : own_locks_;
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].mu = &locks[i].mu;
}

SnapshotHistory::Shard& SnapshotHistory::shard(const std::string& key) { return shards_[feed_shard(key)]; }

const SnapshotHistory::Shard& SnapshotHistory::shard(const std::string& key) const { return shards_[feed_shard(key)]; }

ShardLock& SnapshotHistory::lock_of(const Slot& slot) noexcept { return *slot.shard_->mu; }

std::size_t SnapshotHistory::Ring::upper_bound(double t) const {
  std::size_t lo = 0, hi = n_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (t < (*this)[mid].time) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

void SnapshotHistory::Ring::insert(std::size_t at, Entry e) {
  if (n_ == cap_) {
    const std::size_t cap = cap_ == 0 ? 16 : cap_ * 2;
    std::unique_ptr<Entry[]> grown(new Entry[cap]);
    for (std::size_t i = 0; i < n_; ++i) grown[i] = (*this)[i];
    buf_ = std::move(grown);
    cap_ = cap;
    head_ = 0;
  }
  ++n_;
  for (std::size_t i = n_ - 1; i > at; --i) (*this)[i] = (*this)[i - 1];
  (*this)[at] = e;
}

void SnapshotHistory::add(Ring& entries, Entry e) {
  // A newer price: the in-place append's rules (an unchanged price adds
  // nothing; at the bound the oldest entry makes room) apply; what it leaves
  // is an empty history or a ring that must grow.
  if (entries.append_in_place(e)) return;
  if (entries.empty() || e.time > entries.back().time) {
    entries.insert(entries.size(), e);
  } else if (e.time == entries.back().time) {
    entries.back().price = e.price;  // the newest word on that moment
  } else {
    // A late snapshot (a venue's own clock stepping back): kept in time order.
    std::size_t at = entries.upper_bound(e.time);
    if (entries.size() == kMaxEntries) {
      // The oldest entry goes; before all of them, the late one itself.
      if (at == 0) return;
      entries.pop_front();
      --at;
    }
    entries.insert(at, e);
  }
  entries.drop_aged();
}

void SnapshotHistory::add_or_clear(Ring& entries, Entry e) noexcept {
  try {
    add(entries, e);
  } catch (const std::bad_alloc&) {
    // A missing entry would make an older price answer for a later time.
    entries.clear();
  }
}

SnapshotHistory::Slot SnapshotHistory::slot(const std::string& key) noexcept {
  Slot out;
  Shard& sh = shard(key);
  std::unique_lock lock(*sh.mu);
  try {
    out.entries_ = &sh.keys[key];
    out.shard_ = &sh;
  } catch (const std::bad_alloc&) {
    out.entries_ = nullptr;
  }
  return out;
}

void SnapshotHistory::record(const Slot& slot, const FeedSnapshot& s) noexcept {
  std::unique_lock lock(*slot.shard_->mu);
  record_held(slot, s);
}

void SnapshotHistory::record(const std::string& key, const FeedSnapshot& s) noexcept {
  std::unique_lock lock(*shard(key).mu);
  record_held(key, s);
}

void SnapshotHistory::record_held(const std::string& key, const FeedSnapshot& s) noexcept {
  const std::optional<double> price = price_of(s);
  if (!price || !(s.timestamp > 0.0) || !std::isfinite(s.timestamp)) return;
  Shard& sh = shard(key);
  Ring* entries = nullptr;
  try {
    entries = &sh.keys[key];
    add(*entries, Entry{s.timestamp, *price});
  } catch (const std::bad_alloc&) {
    // A missing entry would make an older price answer for a later time.
    if (entries) entries->clear();
  }
}

std::optional<double> SnapshotHistory::price_at(const std::string& key, double t) const {
  const Shard& sh = shard(key);
  std::unique_lock lock(*sh.mu);
  const auto it = sh.keys.find(key);
  if (it == sh.keys.end() || it->second.empty() || !(t >= it->second[0].time)) return std::nullopt;
  const Ring& entries = it->second;
  return entries[entries.upper_bound(t) - 1].price;
}

std::size_t SnapshotHistory::size(const std::string& key) const {
  const Shard& sh = shard(key);
  std::unique_lock lock(*sh.mu);
  const auto it = sh.keys.find(key);
  return it == sh.keys.end() ? 0 : it->second.size();
}

}  // namespace zv::feeds
