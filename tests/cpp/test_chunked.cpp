#include "core/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>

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

}  // namespace
