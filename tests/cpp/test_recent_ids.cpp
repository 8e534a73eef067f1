#include "core/recent_ids.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <unordered_set>

namespace {

std::string key(std::uint64_t n) {
  std::string s = std::to_string(n);
  s.insert(s.begin(), 'f');
  return s;
}

TEST(RecentIds, MatchesAReferenceUnderRandomUse) {
  // Inserts (with repeats), bulk and single evictions and growth, checked
  // step by step against a plain set with an arrival queue.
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
