#include "core/recent_ids.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "core/ids.hpp"

namespace zv {

namespace {

std::size_t pow2_at_least(std::size_t n) { return std::bit_ceil(n < 16 ? std::size_t{16} : n); }

}  // namespace

RecentIdSet::RecentIdSet(std::size_t expected)
    : ring_(std::make_unique_for_overwrite<Entry[]>(pow2_at_least(expected))), ring_size_(pow2_at_least(expected)) {
  table_.assign(ring_size_ * 2, 0);
}

std::uint64_t RecentIdSet::hash(std::string_view id) const { return id_hash(id); }

std::size_t RecentIdSet::probe(std::string_view id, std::uint64_t h) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t t = h & mask;; t = (t + 1) & mask) {
    const std::uint32_t e = table_[t];
    if (e == 0) return t;
    const std::size_t r = e - 1;
    if (ring_[r].hash == h && text_of(r) == id) return t;
  }
}

bool RecentIdSet::contains(std::string_view id) const { return table_[probe(id, hash(id))] != 0; }

bool RecentIdSet::insert(std::string_view id) {
  const std::uint64_t h = hash(id);
  std::size_t t = probe(id, h);
  if (table_[t] != 0) return false;
  if (count_ == ring_size_) {
    grow();
    t = probe(id, h);
  }
  const std::size_t r = ring_slot(count_);
  Entry& e = ring_[r];
  if (id.size() <= kInline) {
    e.size = static_cast<std::uint8_t>(id.size());
    if (!id.empty()) std::memcpy(e.text, id.data(), id.size());
  } else {
    // Allocations first: a failure leaves the set as it was.
    if (long_.empty()) long_.resize(ring_size_);
    long_[r].assign(id.data(), id.size());  // reuses the slot's buffer
    e.size = kOnHeap;
  }
  e.hash = h;
  table_[t] = static_cast<std::uint32_t>(r + 1);
  ++count_;
  return true;
}

void RecentIdSet::erase_table_entry(std::size_t slot) {
  // Backward-shift deletion keeps every probe path unbroken without tombstones.
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t t = (slot + 1) & mask; table_[t] != 0; t = (t + 1) & mask) {
    const std::size_t home = ring_[table_[t] - 1].hash & mask;
    // Move the entry into the hole unless its home lies cyclically in (hole, t].
    const bool stays = hole <= t ? (home > hole && home <= t) : (home > hole || home <= t);
    if (!stays) {
      table_[hole] = table_[t];
      hole = t;
    }
  }
  table_[hole] = 0;
}

void RecentIdSet::forget_oldest(std::size_t n) {
  for (; n > 0 && count_ > 0; --n) {
    const std::size_t r = head_;
    const std::size_t t = probe(text_of(r), ring_[r].hash);
    erase_table_entry(t);
    head_ = (head_ + 1) & (ring_size_ - 1);
    --count_;
  }
}

void RecentIdSet::grow() {
  if (ring_size_ > (std::size_t{1} << 30)) throw std::length_error("RecentIdSet: too many ids");
  // Allocate everything first: a failure leaves the set as it was.
  const std::size_t size = ring_size_ * 2;
  auto ring = std::make_unique_for_overwrite<Entry[]>(size);
  std::vector<std::string> longs(long_.empty() ? 0 : size);
  std::vector<std::uint32_t> table(size * 2, 0);
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t from = ring_slot(i);
    const Entry& e = ring_[from];
    ring[i].hash = e.hash;
    ring[i].size = e.size;
    if (e.size != kOnHeap) std::memcpy(ring[i].text, e.text, e.size);  // the written bytes only
    if (!long_.empty()) longs[i] = std::move(long_[from]);
  }
  ring_ = std::move(ring);
  ring_size_ = size;
  long_ = std::move(longs);
  head_ = 0;
  table_ = std::move(table);
  rebuild_table();
}

void RecentIdSet::rebuild_table() {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t r = ring_slot(i);
    std::size_t t = ring_[r].hash & mask;
    while (table_[t] != 0) t = (t + 1) & mask;
    table_[t] = static_cast<std::uint32_t>(r + 1);
  }
}

}  // namespace zv
