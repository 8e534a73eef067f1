// The feeds' price history: what a key stood at a given moment, and the
// bounds that keep it small without ever answering with a wrong price.
#include "feeds/history.hpp"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
