// A set of recently seen ids that remembers their arrival order, so the
// oldest can be forgotten: the fill de-duplication of the engine and of the
// live venue clients. Steady-state inserts and evictions allocate nothing:
// the ids sit in a ring (their string buffers are reused), and an
// open-addressing table of ring positions finds them.
#pragma once

#include <cstddef>
#include <cstdint>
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

 private:
  std::uint64_t hash(std::string_view id) const;
  std::size_t ring_slot(std::size_t age) const { return (head_ + age) & (ring_.size() - 1); }
  // Table slot holding ring slot `r` + 1, or of the first empty slot on the probe path.
  std::size_t probe(std::string_view id, std::uint64_t h) const;
  void grow();                // doubles the ring and the table
  void rebuild_table();       // re-inserts every live ring slot
  void erase_table_entry(std::size_t slot);

  std::vector<std::string> ring_;      // power-of-two size
  std::vector<std::uint64_t> hashes_;  // per ring slot
  std::size_t head_ = 0;               // oldest id's ring slot
  std::size_t count_ = 0;
  std::vector<std::uint32_t> table_;   // 0 empty, else ring slot + 1; power-of-two size
  // Hashed by id_hash, keyed per process: ids come from outside.
};

}  // namespace zv
