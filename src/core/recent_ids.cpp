#include "core/recent_ids.hpp"

#include <bit>
#include <stdexcept>

#include "core/ids.hpp"

namespace zv {

namespace {
std::size_t pow2_at_least(std::size_t n) { return std::bit_ceil(n < 16 ? std::size_t{16} : n); }
}  // namespace

RecentIdSet::RecentIdSet(std::size_t expected) {
  ring_.resize(pow2_at_least(expected));
  hashes_.resize(ring_.size());
  table_.assign(ring_.size() * 2, 0);
}

std::uint64_t RecentIdSet::hash(std::string_view id) const { return id_hash(id); }

std::size_t RecentIdSet::probe(std::string_view id, std::uint64_t h) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t t = h & mask;; t = (t + 1) & mask) {
    const std::uint32_t e = table_[t];
    if (e == 0) return t;
    const std::size_t r = e - 1;
    if (hashes_[r] == h && ring_[r] == id) return t;
  }
}

bool RecentIdSet::contains(std::string_view id) const { return table_[probe(id, hash(id))] != 0; }

bool RecentIdSet::insert(std::string_view id) {
  const std::uint64_t h = hash(id);
  std::size_t t = probe(id, h);
  if (table_[t] != 0) return false;
  if (count_ == ring_.size()) {
    grow();
    t = probe(id, h);
  }
  const std::size_t r = ring_slot(count_);
  ring_[r].assign(id.data(), id.size());  // reuses the slot's buffer
  hashes_[r] = h;
  table_[t] = static_cast<std::uint32_t>(r + 1);
  ++count_;
  return true;
}

void RecentIdSet::erase_table_entry(std::size_t slot) {
  // Backward-shift deletion keeps every probe path unbroken without tombstones.
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t t = (slot + 1) & mask; table_[t] != 0; t = (t + 1) & mask) {
    const std::size_t home = hashes_[table_[t] - 1] & mask;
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
    const std::size_t t = probe(ring_[r], hashes_[r]);
    erase_table_entry(t);
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
}

void RecentIdSet::grow() {
  if (ring_.size() > (std::size_t{1} << 30)) throw std::length_error("RecentIdSet: too many ids");
  // Allocate everything first: a failure leaves the set as it was.
  std::vector<std::string> ring(ring_.size() * 2);
  std::vector<std::uint64_t> hashes(ring.size());
  std::vector<std::uint32_t> table(ring.size() * 2, 0);
  for (std::size_t i = 0; i < count_; ++i) {
    ring[i] = std::move(ring_[ring_slot(i)]);
    hashes[i] = hashes_[ring_slot(i)];
  }
  ring_ = std::move(ring);
  hashes_ = std::move(hashes);
  head_ = 0;
  table_ = std::move(table);
  rebuild_table();
}

void RecentIdSet::rebuild_table() {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t r = ring_slot(i);
    std::size_t t = hashes_[r] & mask;
    while (table_[t] != 0) t = (t + 1) & mask;
    table_[t] = static_cast<std::uint32_t>(r + 1);
  }
}

}  // namespace zv
