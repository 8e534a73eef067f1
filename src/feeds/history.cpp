#include "feeds/history.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <new>

namespace zv::feeds {

std::optional<double> SnapshotHistory::price_of(const FeedSnapshot& s) {
  if (s.price > 0.0 && std::isfinite(s.price)) return s.price;
  if (s.bid > 0.0 && s.ask > 0.0 && std::isfinite(s.bid) && std::isfinite(s.ask)) return (s.bid + s.ask) * 0.5;
  return std::nullopt;
}

SnapshotHistory::Shard& SnapshotHistory::shard(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

const SnapshotHistory::Shard& SnapshotHistory::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void SnapshotHistory::add(std::deque<Entry>& entries, Entry e) {
  if (entries.empty() || e.time > entries.back().time) {
    // An unchanged price adds nothing: the entry before still answers for it.
    if (!entries.empty() && entries.back().price == e.price) return;
    entries.push_back(e);
  } else if (e.time == entries.back().time) {
    entries.back().price = e.price;  // the newest word on that moment
  } else {
    // A late snapshot (a venue's own clock stepping back): kept in time order.
    const auto at = std::upper_bound(entries.begin(), entries.end(), e.time,
                                     [](double t, const Entry& x) { return t < x.time; });
    entries.insert(at, e);
  }
  while (entries.size() > kMaxEntries) entries.pop_front();
  // Keep the newest entry at or before the age edge: it holds the price there.
  const double edge = entries.back().time - kMaxAgeSecs;
  while (entries.size() >= 2 && entries[1].time <= edge) entries.pop_front();
}

SnapshotHistory::Slot SnapshotHistory::slot(const std::string& key) noexcept {
  Slot out;
  Shard& sh = shard(key);
  std::unique_lock lock(sh.mu);
  try {
    out.entries_ = &sh.keys[key];
    out.shard_ = &sh;
  } catch (const std::bad_alloc&) {
    out.entries_ = nullptr;
  }
  return out;
}

void SnapshotHistory::record(const Slot& slot, const FeedSnapshot& s) noexcept {
  const std::optional<double> price = price_of(s);
  if (!price || !(s.timestamp > 0.0) || !std::isfinite(s.timestamp)) return;
  std::unique_lock lock(slot.shard_->mu);
  try {
    add(*slot.entries_, Entry{s.timestamp, *price});
  } catch (const std::bad_alloc&) {
    // A missing entry would make an older price answer for a later time.
    slot.entries_->clear();
  }
}

void SnapshotHistory::record(const std::string& key, const FeedSnapshot& s) noexcept {
  const std::optional<double> price = price_of(s);
  if (!price || !(s.timestamp > 0.0) || !std::isfinite(s.timestamp)) return;
  Shard& sh = shard(key);
  std::unique_lock lock(sh.mu);
  std::deque<Entry>* entries = nullptr;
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
  std::unique_lock lock(sh.mu);
  const auto it = sh.keys.find(key);
  if (it == sh.keys.end() || it->second.empty() || !(t >= it->second.front().time)) return std::nullopt;
  const std::deque<Entry>& entries = it->second;
  const auto after = std::upper_bound(entries.begin(), entries.end(), t,
                                      [](double v, const Entry& x) { return v < x.time; });
  return std::prev(after)->price;
}

std::size_t SnapshotHistory::size(const std::string& key) const {
  const Shard& sh = shard(key);
  std::unique_lock lock(sh.mu);
  const auto it = sh.keys.find(key);
  return it == sh.keys.end() ? 0 : it->second.size();
}

}  // namespace zv::feeds
