#include "core/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/huge_pages.hpp"

namespace {

// Counts live instances, so a missed or doubled destruction shows.
struct Counted {
  static inline int live = 0;
  std::string text;
  Counted() { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};

TEST(ChunkedDeque, MatchesADequeAcrossChunksAndKeepsElementsInPlace) {
  // Appends, pops, truncations, tail erasures after remove_if and searches,
  // with chunks of four so every operation crosses chunk boundaries, checked
  // step by step against std::deque; an element's address never changes
  // while it lives.
  {
    zv::ChunkedDeque<Counted, 4> seq;
    std::deque<std::string> ref;
    std::mt19937_64 rng(11);
    int next = 0;
    for (int step = 0; step < 20'000; ++step) {
      const auto r = rng() % 100;
      if (r < 60) {
        const Counted* before = seq.empty() ? nullptr : &seq[0];
        if (next % 2 == 0) {
          seq.emplace_back().text = std::to_string(next);
        } else {
          // Built in place from a value moved in: the value is taken, not copied.
          Counted c;
          c.text = std::to_string(next);
          ASSERT_EQ(seq.emplace_back(std::move(c)).text, std::to_string(next));
          ASSERT_TRUE(c.text.empty()) << step;
        }
        ref.push_back(std::to_string(next));
        ++next;
        if (before) {
          ASSERT_EQ(before, &seq[0]) << step;
        }
      } else if (r < 80) {
        if (ref.empty()) continue;
        seq.pop_back();
        ref.pop_back();
      } else if (r < 85) {
        // To anywhere, past the end included (nothing then).
        const std::size_t n = rng() % (ref.size() + 3);
        seq.truncate(n);
        if (n < ref.size()) ref.resize(n);
      } else if (r < 90) {
        const auto odd = [](const std::string& t) { return (t.back() - '0') % 2 == 1; };
        seq.erase(std::remove_if(seq.begin(), seq.end(), [&](const Counted& c) { return odd(c.text); }), seq.end());
        ref.erase(std::remove_if(ref.begin(), ref.end(), odd), ref.end());
      } else {
        // The values rise along the sequence: a binary search finds them.
        if (ref.empty()) continue;
        const int want = std::stoi(ref[rng() % ref.size()]);
        const auto hit = std::partition_point(seq.begin(), seq.end(),
                                              [&](const Counted& c) { return std::stoi(c.text) < want; });
        ASSERT_NE(hit, seq.end()) << step;
        ASSERT_EQ(std::stoi(hit->text), want) << step;
      }
      ASSERT_EQ(seq.size(), ref.size()) << step;
      ASSERT_EQ(Counted::live, static_cast<int>(ref.size())) << step;
      if (!ref.empty()) {
        ASSERT_EQ(seq.back().text, ref.back()) << step;
      }
    }
    ASSERT_TRUE(std::equal(seq.begin(), seq.end(), ref.begin(), ref.end(),
                           [](const Counted& c, const std::string& s) { return c.text == s; }));
  }
  EXPECT_EQ(Counted::live, 0);
}

// A long sequence takes its chunks out of shared blocks: across several
// blocks every element keeps its value and its place, each is destroyed
// once, and a cleared sequence starts over.
TEST(ChunkedDeque, LongSequencesAcrossBlocks) {
  struct Wide {
    Counted c;
    unsigned char pad[40'000];
  };
  zv::ChunkedDeque<Wide, 2> seq;  // a block holds about 50 chunks of two
  for (const std::size_t n : {std::size_t{300}, std::size_t{7}, std::size_t{500}}) {
    SCOPED_TRACE(n);
    std::vector<const Wide*> at;
    for (std::size_t i = 0; i < n; ++i) {
      Wide& w = seq.emplace_back();
      w.c.text = std::to_string(i);
      w.pad[i % sizeof w.pad] = static_cast<unsigned char>(i);
      at.push_back(&w);
    }
    ASSERT_EQ(Counted::live, static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(&seq[i], at[i]) << i;
      ASSERT_EQ(seq[i].c.text, std::to_string(i)) << i;
      ASSERT_EQ(seq[i].pad[i % sizeof seq[i].pad], static_cast<unsigned char>(i)) << i;
    }
    seq.erase(seq.begin() + static_cast<std::ptrdiff_t>(n / 2), seq.end());
    ASSERT_EQ(Counted::live, static_cast<int>(n / 2));
    seq.clear();
    ASSERT_EQ(Counted::live, 0);
  }
}

// Takes every block the process's cache holds and gives them back at the
// end, so a test sees the cache from empty whatever ran before it.
class DrainedCache {
 public:
  DrainedCache() {
    while (zv::cached_huge_bytes() > 0) held_.push_back(zv::huge_block(zv::kCachedHugeBlock));
  }
  ~DrainedCache() {
    for (void* p : held_) zv::free_huge_block(p, zv::kCachedHugeBlock);
  }
  DrainedCache(const DrainedCache&) = delete;
  DrainedCache& operator=(const DrainedCache&) = delete;

 private:
  std::vector<void*> held_;
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Only blocks that round to the standard size are kept, and no more than the
// bound; a request that rounds to it is served from the cache.
TEST(HugeBlockCache, KeepsStandardBlocksUpToItsBound) {
  const DrainedCache drained;
  struct Case {
    std::size_t bytes;
    bool cached;
  };
  std::vector<std::pair<void*, std::size_t>> held;  // given back at the end: the cache stays empty till then
  for (const Case c : {Case{4 * kMiB, true}, Case{3 * kMiB + 1, true}, Case{2 * kMiB, false},
                       Case{4 * kMiB + 1, false}, Case{1, false}}) {
    SCOPED_TRACE(c.bytes);
    void* p = zv::huge_block(c.bytes);
    static_cast<unsigned char*>(p)[c.bytes - 1] = 1;  // all of it is there
    zv::free_huge_block(p, c.bytes);
    ASSERT_EQ(zv::cached_huge_bytes(), c.cached ? zv::kCachedHugeBlock : 0);
    void* again = zv::huge_block(c.bytes);
    if (c.cached) {
      EXPECT_EQ(again, p);
    }
    EXPECT_EQ(zv::cached_huge_bytes(), 0u);
    held.emplace_back(again, c.bytes);
  }
  // Past the bound the rest go back to the system.
  const std::size_t bound = zv::kHugeCacheBytes / zv::kCachedHugeBlock;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < bound + 4; ++i) blocks.push_back(zv::huge_block(zv::kCachedHugeBlock));
  for (void* p : blocks) zv::free_huge_block(p, zv::kCachedHugeBlock);
  EXPECT_EQ(zv::cached_huge_bytes(), zv::kHugeCacheBytes);
  const std::unordered_set<void*> freed(blocks.begin(), blocks.end());
  std::vector<void*> taken;
  for (std::size_t i = 0; i < bound; ++i) {
    taken.push_back(zv::huge_block(zv::kCachedHugeBlock));
    EXPECT_TRUE(freed.count(taken.back())) << i;
  }
  EXPECT_EQ(zv::cached_huge_bytes(), 0u);
  for (void* p : taken) zv::free_huge_block(p, zv::kCachedHugeBlock);
  for (const auto& [p, bytes] : held) zv::free_huge_block(p, bytes);
}

// Threads taking and giving back blocks at once never get the same block.
TEST(HugeBlockCache, ABlockHasOneOwnerAcrossThreads) {
  const DrainedCache drained;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<int> clashes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      for (int round = 0; round < kRounds; ++round) {
        auto* words = static_cast<std::size_t*>(zv::huge_block(zv::kCachedHugeBlock));
        const std::size_t mark = (static_cast<std::size_t>(t) << 32) | static_cast<std::size_t>(round);
        const std::size_t last = zv::kCachedHugeBlock / sizeof(std::size_t) - 1;
        words[0] = words[last / 2] = words[last] = mark;
        std::this_thread::yield();
        if (words[0] != mark || words[last / 2] != mark || words[last] != mark) ++clashes[static_cast<std::size_t>(t)];
        zv::free_huge_block(words, zv::kCachedHugeBlock);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(clashes[static_cast<std::size_t>(t)], 0) << t;
}

// A sequence's blocks go to the cache when it is cleared; the next sequence
// (of another type too) builds its elements afresh in them.
TEST(ChunkedDeque, ALaterSequenceBuildsItsElementsInReusedBlocks) {
  const DrainedCache drained;
  struct Record {
    Counted c;
    int n = 0;
    unsigned char pad[500];
  };
  struct Other {
    double x = 0.0;
    std::string text;
    unsigned char pad[300];
  };
  constexpr std::size_t kLong = 30'000;  // several blocks past the small chunks
  {
    zv::ChunkedDeque<Record, 64> first;
    for (std::size_t i = 0; i < kLong; ++i) {
      Record& r = first.emplace_back();
      r.c.text = "first " + std::to_string(i);
      r.n = -1;
      std::fill(std::begin(r.pad), std::end(r.pad), 0xAB);
    }
  }
  EXPECT_EQ(Counted::live, 0);  // destroyed before their blocks went back
  const std::size_t kept = zv::cached_huge_bytes();
  ASSERT_GT(kept, 0u);
  {
    zv::ChunkedDeque<Record, 64> second;
    zv::ChunkedDeque<Other, 128> other;
    for (std::size_t i = 0; i < kLong; ++i) {
      const Record& r = second.emplace_back();
      ASSERT_TRUE(r.c.text.empty()) << i;
      ASSERT_EQ(r.n, 0) << i;
      ASSERT_EQ(r.pad[i % sizeof r.pad], 0) << i;
      const Other& o = other.emplace_back();
      ASSERT_EQ(o.x, 0.0) << i;
      ASSERT_TRUE(o.text.empty()) << i;
    }
    EXPECT_LT(zv::cached_huge_bytes(), kept);
    second.truncate(10);  // keeps its blocks
    EXPECT_EQ(Counted::live, 10);
    const std::size_t now = zv::cached_huge_bytes();
    EXPECT_EQ(second.emplace_back().n, 0);
    EXPECT_EQ(zv::cached_huge_bytes(), now);
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
