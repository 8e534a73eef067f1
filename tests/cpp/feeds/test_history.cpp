// The feeds' price history: what a key stood at a given moment, and the
// bounds that keep it small without ever answering with a wrong price.
#include "feeds/history.hpp"
#include "feeds/sharded_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using zv::FeedSnapshot;
using zv::feeds::SnapshotHistory;

FeedSnapshot snap(double time, double price, double bid = 0.0, double ask = 0.0) {
  FeedSnapshot s;
  s.timestamp = time;
  s.price = price;
  s.bid = bid;
  s.ask = ask;
  return s;
}

TEST(SnapshotHistory, PriceAtAMoment) {
  SnapshotHistory h;
  h.record("ref", snap(100.0, 50.0));
  h.record("ref", snap(101.0, 51.0));
  h.record("ref", snap(103.0, 53.0));
  EXPECT_FALSE(h.price_at("ref", 99.9));  // before the first: unknown
  EXPECT_EQ(h.price_at("ref", 100.0), 50.0);
  EXPECT_EQ(h.price_at("ref", 100.5), 50.0);
  EXPECT_EQ(h.price_at("ref", 101.0), 51.0);
  EXPECT_EQ(h.price_at("ref", 102.9), 51.0);
  EXPECT_EQ(h.price_at("ref", 1e9), 53.0);
  EXPECT_FALSE(h.price_at("ref", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(h.price_at("other", 101.0));
}

TEST(SnapshotHistory, WhatIsRecorded) {
  SnapshotHistory h;
  h.record("k", snap(0.0, 50.0));        // no time
  h.record("k", snap(10.0, 0.0));        // no price, no quote
  h.record("k", snap(10.0, 0.0, 0.4));   // one-sided
  EXPECT_EQ(h.size("k"), 0u);
  h.record("k", snap(11.0, 0.0, 0.40, 0.50));  // the mid stands for a quote
  EXPECT_EQ(h.price_at("k", 11.0), 0.45);
  h.record("k", snap(12.0, 0.45));  // unchanged: nothing new
  h.record("k", snap(13.0, 0.45));
  EXPECT_EQ(h.size("k"), 1u);
  h.record("k", snap(14.0, 0.47));
  h.record("k", snap(14.0, 0.48));  // same moment: the later word
  EXPECT_EQ(h.size("k"), 2u);
  EXPECT_EQ(h.price_at("k", 14.0), 0.48);
  h.record("k", snap(12.5, 0.46));  // late: placed in time order
  EXPECT_EQ(h.price_at("k", 12.7), 0.46);
  EXPECT_EQ(h.price_at("k", 12.4), 0.45);
  EXPECT_EQ(h.price_at("k", 14.5), 0.48);
}

TEST(SnapshotHistory, BoundedByAgeAndCount) {
  SnapshotHistory h;
  const double age = SnapshotHistory::kMaxAgeSecs;
  h.record("k", snap(1000.0, 1.0));
  h.record("k", snap(1001.0, 2.0));
  h.record("k", snap(1002.0, 3.0));
  h.record("k", snap(1001.5 + age, 4.0));
  // 1001 still holds the price at the age edge (1001.5); 1000 is gone.
  EXPECT_EQ(h.size("k"), 3u);
  EXPECT_FALSE(h.price_at("k", 1000.5));
  EXPECT_EQ(h.price_at("k", 1001.5), 2.0);

  SnapshotHistory c;
  const auto n = SnapshotHistory::kMaxEntries;
  for (std::size_t i = 0; i < n + 10; ++i)
    c.record("k", snap(1.0 + static_cast<double>(i) / 8.0, static_cast<double>(i + 1)));
  EXPECT_EQ(c.size("k"), n);
  EXPECT_FALSE(c.price_at("k", 1.5));  // dropped: unknown, never an older price
  EXPECT_EQ(c.price_at("k", 2.25), 11.0);
}

// A writer resolves its key once and keeps the handle: it must keep
// naming the entry the readers see however much the tables grow, and after
// a put over the key.
TEST(SnapshotHistory, ResolvedSlotOutlivesGrowth) {
  SnapshotHistory h;
  const SnapshotHistory::Slot slot = h.slot("ref");
  ASSERT_TRUE(slot);
  EXPECT_EQ(h.size("ref"), 0u);
  EXPECT_FALSE(h.price_at("ref", 100.0));  // resolved but empty: still unknown
  for (int i = 0; i < 5000; ++i) h.record(std::string("k").append(std::to_string(i)), snap(100.0, 1.0));
  h.record(slot, snap(100.0, 50.0));
  h.record("ref", snap(101.0, 51.0));
  h.record(slot, snap(102.0, 52.0));
  EXPECT_EQ(h.size("ref"), 3u);
  EXPECT_EQ(h.price_at("ref", 100.5), 50.0);
  EXPECT_EQ(h.price_at("ref", 101.5), 51.0);
  EXPECT_EQ(h.price_at("ref", 102.0), 52.0);
}

// The history's stated rules, written plainly over a vector: each
// snapshot's (time, price) placed in time order (an unchanged price after
// the newest adds nothing, the same moment as the newest overwrites it), the
// oldest dropped past the count, then those older than the age edge but the
// one that holds the price there.
struct PlainHistory {
  std::vector<std::pair<double, double>> e;
  void record(double t, double p) {
    if (e.empty() || t > e.back().first) {
      if (!e.empty() && e.back().second == p) return;
      e.emplace_back(t, p);
    } else if (t == e.back().first) {
      e.back().second = p;
    } else {
      const auto at = std::upper_bound(e.begin(), e.end(), t, [](double v, const auto& x) { return v < x.first; });
      e.insert(at, {t, p});
    }
    while (e.size() > SnapshotHistory::kMaxEntries) e.erase(e.begin());
    const double edge = e.back().first - SnapshotHistory::kMaxAgeSecs;
    while (e.size() >= 2 && e[1].first <= edge) e.erase(e.begin());
  }
  std::optional<double> price_at(double t) const {
    if (e.empty() || !(t >= e.front().first)) return std::nullopt;
    const auto after = std::upper_bound(e.begin(), e.end(), t, [](double v, const auto& x) { return v < x.first; });
    return std::prev(after)->second;
  }
};

// Long runs past the count bound (the kept entries wrapping around their
// store many times) with late, repeated and same-moment snapshots mixed in,
// also while full: every answer matches the plain rules.
TEST(SnapshotHistory, MatchesThePlainRulesPastTheBound) {
  std::mt19937_64 rnd(5);
  for (const double late_share : {0.0, 0.05, 0.3}) {
    SnapshotHistory h;
    const SnapshotHistory::Slot slot = h.slot("k");
    PlainHistory plain;
    double now = 1000.0;
    for (int i = 0; i < 3 * static_cast<int>(SnapshotHistory::kMaxEntries) + 500; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rnd);
      double t = now;
      if (u < late_share) {
        t = now - std::uniform_real_distribution<double>(0, 40)(rnd);  // late, maybe before every kept one
      } else if (u < late_share + 0.1) {
        t = now;  // the same moment again
      } else {
        now += std::uniform_real_distribution<double>(0, 0.5)(rnd);
        t = now;
      }
      const double p = static_cast<double>(std::uniform_int_distribution<int>(1, 6)(rnd));
      h.record(slot, snap(t, p));
      plain.record(t, p);
      ASSERT_EQ(h.size("k"), plain.e.size()) << "after " << i;
    }
    for (double t = now - 60.0; t <= now + 1.0; t += 0.037) ASSERT_EQ(h.price_at("k", t), plain.price_at(t)) << t;
    for (const auto& [t, p] : plain.e) ASSERT_EQ(h.price_at("k", t), p);
  }
}

// Appends after the newest entry are the busy case: runs of them that reach
// the count bound (the oldest dropped with each one), that jump past the age
// edge (all but one dropped), that grow the store from empty again after
// such a jump, with unchanged prices, same-moment and late snapshots mixed
// in: every size and answer matches the plain rules.
TEST(SnapshotHistory, AppendsMatchThePlainRules) {
  struct Case {
    double step;        // largest step forward between snapshots
    double late_share;  // share of late snapshots
    double jump_share;  // share of steps past the age edge
  };
  const Case cases[] = {{0.01, 0.0, 0.0}, {0.01, 0.02, 0.0}, {0.2, 0.01, 0.001}, {5.0, 0.05, 0.01}};
  std::mt19937_64 rnd(17);
  std::uniform_real_distribution<double> u(0, 1);
  for (const Case& c : cases) {
    SnapshotHistory h;
    const SnapshotHistory::Slot slot = h.slot("k");
    PlainHistory plain;
    double now = 5000.0;
    for (int i = 0; i < 3 * static_cast<int>(SnapshotHistory::kMaxEntries) + 700; ++i) {
      const double x = u(rnd);
      double t = now;
      if (x < c.late_share) {
        t = now - u(rnd) * 20.0;
      } else if (x < c.late_share + c.jump_share) {
        now += SnapshotHistory::kMaxAgeSecs * (1.0 + u(rnd));
        t = now;
      } else if (x < c.late_share + c.jump_share + 0.05) {
        t = now;  // the same moment again
      } else {
        now += u(rnd) * c.step;
        t = now;
      }
      // Mostly a new price, sometimes the one before.
      const double p = u(rnd) < 0.1 ? (plain.e.empty() ? 1.0 : plain.e.back().second) : 1.0 + std::floor(u(rnd) * 50);
      h.record(slot, snap(t, p));
      plain.record(t, p);
      ASSERT_EQ(h.size("k"), plain.e.size()) << "step " << c.step << " after " << i;
    }
    for (const auto& [t, p] : plain.e) ASSERT_EQ(h.price_at("k", t), p) << "step " << c.step;
    for (double t = now - 30.0; t <= now + 1.0; t += 0.013) ASSERT_EQ(h.price_at("k", t), plain.price_at(t)) << t;
  }
}

// The shard lock under contention: every increment kept, no taker left
// asleep (the run ends).
TEST(ShardedMap, ContendedWritesAllKept) {
  zv::feeds::ShardedMap<long> m;
  const auto r = m.ref("a");
  constexpr int kThreads = 4, kEach = 50000;
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        if ((i + t) % 2) {
          m.update(r, [](long& v) { ++v; });
        } else {
          m.upsert("a", [](long& v) { ++v; });
        }
      }
    });
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.get("a"), static_cast<long>(kThreads) * kEach);
}

TEST(ShardedMap, RefOutlivesGrowthAndPuts) {
  zv::feeds::ShardedMap<int> m;
  EXPECT_FALSE(m.find_ref("a"));
  const auto created = m.ref("a");  // created default
  ASSERT_TRUE(created);
  EXPECT_EQ(m.get("a"), 0);
  for (int i = 0; i < 5000; ++i) m.put(std::string("k").append(std::to_string(i)), i);
  m.put("a", 7);  // a put over the key keeps its entry
  const auto found = m.find_ref("a");
  ASSERT_TRUE(found);
  m.update(created, [](int& v) { v += 1; });
  m.update(found, [](int& v) { v += 10; });
  EXPECT_EQ(m.get("a"), 18);
  EXPECT_EQ(m.get("k4999"), 4999);
}

}  // namespace
