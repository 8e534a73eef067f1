#include "core/recent_ids.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <unordered_set>

namespace {

// Short ids are kept in the ring's entries, long ones on the heap; `width`
// pads the number to that many bytes (0: as short as it comes), and odd
// numbers get a long id when `mixed`.
std::string key(std::uint64_t n, std::size_t width = 0, bool mixed = false) {
  std::string s = std::to_string(n);
  s.insert(s.begin(), 'f');
  if (mixed && n % 2 == 1) width = zv::RecentIdSet::kInline + 1 + n % 40;
  if (s.size() < width) s.insert(1, width - s.size(), '0');
  return s;
}

struct Keys {
  const char* name;
  std::size_t width;
  bool mixed;
};

class RecentIdsKeys : public ::testing::TestWithParam<Keys> {};

INSTANTIATE_TEST_SUITE_P(Widths, RecentIdsKeys,
                         ::testing::Values(Keys{"short", 0, false},
                                           Keys{"just_inline", zv::RecentIdSet::kInline, false},
                                           Keys{"just_long", zv::RecentIdSet::kInline + 1, false},
                                           Keys{"mixed", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RecentIdsKeys, MatchesAReferenceUnderRandomUse) {
  // Inserts (with repeats), bulk and single evictions and growth, checked
  // step by step against a plain set with an arrival queue; ids kept in
  // place, on the heap, and both in one ring.
  const std::size_t width = GetParam().width;
  const bool mixed = GetParam().mixed;
  auto key = [&](std::uint64_t n) { return ::key(n, width, mixed); };
  zv::RecentIdSet set(16);
  std::unordered_set<std::string> ref;
  std::deque<std::string> order;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 200'000; ++step) {
    const auto r = rng() % 100;
    if (r < 85) {
      const std::string id = key(rng() % 5000);
      const bool fresh = ref.insert(id).second;
      if (fresh) order.push_back(id);
      ASSERT_EQ(set.insert(id), fresh) << step;
    } else if (r < 98) {
      const std::string id = key(rng() % 5000);
      ASSERT_EQ(set.contains(id), ref.count(id) == 1) << step;
    } else {
      const std::size_t n = rng() % 300;
      for (std::size_t i = 0; i < n && !order.empty(); ++i) {
        ref.erase(order.front());
        order.pop_front();
      }
      set.forget_oldest(n);
    }
    ASSERT_EQ(set.size(), ref.size()) << step;
  }
  for (const auto& id : ref) ASSERT_TRUE(set.contains(id));
}

TEST(RecentIds, OldestGoFirstAndEmptyIdIsAnId) {
  zv::RecentIdSet set;
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert(""));
  EXPECT_TRUE(set.insert("a"));
  EXPECT_TRUE(set.insert("b"));
  set.forget_oldest(2);
  EXPECT_FALSE(set.contains(""));
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.contains("b"));
  set.forget_oldest(10);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(set.insert("a"));
}

}  // namespace
