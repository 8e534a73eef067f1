#include "core/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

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
  // Appends, pops, tail erasures after remove_if and searches, with chunks of
  // four so every operation crosses chunk boundaries, checked step by step
  // against std::deque; an element's address never changes while it lives.
  {
    zv::ChunkedDeque<Counted, 4> seq;
    std::deque<std::string> ref;
    std::mt19937_64 rng(11);
    int next = 0;
    for (int step = 0; step < 20'000; ++step) {
      const auto r = rng() % 100;
      if (r < 60) {
        const Counted* before = seq.empty() ? nullptr : &seq[0];
        seq.emplace_back().text = std::to_string(next);
        ref.push_back(std::to_string(next));
        ++next;
        if (before) {
          ASSERT_EQ(before, &seq[0]) << step;
        }
      } else if (r < 80) {
        if (ref.empty()) continue;
        seq.pop_back();
        ref.pop_back();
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

}  // namespace
