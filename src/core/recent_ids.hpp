// A set of recently seen ids that remembers their arrival order, so the
// oldest can be forgotten: the fill de-duplication of the engine and of the
// live venue clients. Ids of up to kInline bytes (every venue's fill ids we
// know) are kept in the ring's own entries, so remembering one allocates
// nothing, first time or steady state; a longer id takes a heap buffer that
// its ring slot then reuses. An open-addressing table of ring positions
// finds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

class RecentIdSet {
 public:
  explicit RecentIdSet(std::size_t expected = 64);

  bool contains(std::string_view id) const;
  // True when the id was new and is now remembered.
  bool insert(std::string_view id);
  // Forgets the n oldest ids (all of them when there are fewer).
  void forget_oldest(std::size_t n);
  std::size_t size() const { return count_; }

  static constexpr std::size_t kInline = 55;

 private:
  // One cache line: the hash and the text a probe compares lie together.
  struct Entry {
    std::uint64_t hash;
    std::uint8_t size;  // kOnHeap: the text is in long_ at the same slot
    char text[kInline];
  };
  static constexpr std::uint8_t kOnHeap = 0xff;
  static_assert(kInline < kOnHeap);

  std::uint64_t hash(std::string_view id) const;
  std::string_view text_of(std::size_t r) const {
    const Entry& e = ring_[r];
    return e.size == kOnHeap ? std::string_view(long_[r]) : std::string_view(e.text, e.size);
  }
  std::size_t ring_slot(std::size_t age) const { return (head_ + age) & (ring_size_ - 1); }
  // Table slot holding ring slot `r` + 1, or of the first empty slot on the probe path.
  std::size_t probe(std::string_view id, std::uint64_t h) const;
  void grow();                // doubles the ring and the table
  void rebuild_table();       // re-inserts every live ring slot
  void erase_table_entry(std::size_t slot);

  // Power-of-two size; entries past the live ones are never read, so they
  // are left unwritten (their pages untouched until used).
  std::unique_ptr<Entry[]> ring_;
  std::size_t ring_size_ = 0;
  // Sized like the ring once the first long id comes; empty before.
  std::vector<std::string> long_;
  std::size_t head_ = 0;               // oldest id's ring slot
  std::size_t count_ = 0;
  std::vector<std::uint32_t> table_;   // 0 empty, else ring slot + 1; power-of-two size
  // Hashed by id_hash, keyed per process: ids come from outside.
};

}  // namespace zv
