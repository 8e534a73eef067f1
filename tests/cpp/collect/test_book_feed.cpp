#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "collect/book_events.hpp"
#include "collect/book_rows.hpp"

namespace {

using namespace zv::collect;

constexpr std::int8_t kSnap = BookEventBuilder::kSnapshot;
constexpr std::int8_t kDelta = 1;

using zv::collect::test::Rows;

// Every event the feed gives now, as (time, market, bid levels).
struct Seen {
  std::vector<double> times;
  std::vector<std::int32_t> markets;
  std::vector<std::size_t> bid_levels;
};

Seen drain(BookFeed& feed) {
  Seen out;
  BookEvents ev;
  for (;;) {
    feed.next_into(1 << 10, false, ev);
    if (ev.times.empty()) return out;
    for (std::size_t i = 0; i < ev.times.size(); ++i) {
      out.times.push_back(ev.times[i]);
      out.markets.push_back(ev.markets[i]);
      out.bid_levels.push_back((ev.bid_ends[i] - (i == 0 ? 0 : ev.bid_ends[i - 1])) / 2);
    }
  }
}

constexpr double kAll = -std::numeric_limits<double>::infinity();

TEST(BookFeed, MergesStreamsByTimeAndMessageThenStreamNumber) {
  BookFeed feed(kAll, 1, 1 << 10);  // one row a stage: messages must still stay whole
  Rows a, b;
  a.add(1.0, 0, kSnap, 0, 0.40, 10, 1).add(1.0, 0, kSnap, 1, 0.60, 10, 1).add(3.0, 0, kDelta, 0, 0.41, 5, 3);
  b.add(2.0, 1, kSnap, 0, 0.30, 10, 2).add(3.0, 1, kDelta, 0, 0.31, 5, 3);
  feed.add(b.rows(), 1);
  feed.add(a.rows(), 0);
  feed.end(0);
  feed.end(1);
  const Seen s = drain(feed);
  EXPECT_EQ(s.times, (std::vector<double>{1.0, 2.0, 3.0, 3.0}));
  // at equal time and message, the lower stream number first, whatever the order of adding
  EXPECT_EQ(s.markets, (std::vector<std::int32_t>{0, 1, 0, 1}));
  EXPECT_EQ(s.bid_levels, (std::vector<std::size_t>{1, 1, 2, 2}));
}

TEST(BookFeed, WaitsForAStreamsNextPartAndKeepsAMessageSplitBetweenParts) {
  BookFeed feed(kAll, 16, 1 << 10);
  Rows first, second, other;
  first.add(1.0, 0, kSnap, 0, 0.40, 10, 1);  // the snapshot's first level...
  second.add(1.0, 0, kSnap, 0, 0.39, 10, 1).add(2.0, 0, kDelta, 0, 0.38, 4, 2);  // ...its second, then a delta
  other.add(5.0, 1, kSnap, 0, 0.50, 10, 9);
  feed.add(first.rows(), 0);
  feed.add(other.rows(), 1);
  feed.end(1);
  EXPECT_TRUE(drain(feed).times.empty());  // the snapshot may go on in stream 0's next part
  EXPECT_EQ(feed.starved(), 0);
  feed.add(second.rows(), 0);
  EXPECT_EQ(feed.starved(), -1);
  const Seen before_end = drain(feed);
  // up to stream 0's last row: what comes next in it may still come before stream 1's row
  EXPECT_EQ(before_end.times, (std::vector<double>{1.0}));
  EXPECT_EQ(before_end.bid_levels, (std::vector<std::size_t>{2}));
  EXPECT_EQ(feed.starved(), 0);
  feed.end(0);
  EXPECT_EQ(feed.starved(), -1);
  const Seen rest = drain(feed);
  EXPECT_EQ(rest.times, (std::vector<double>{2.0, 5.0}));
  EXPECT_EQ(rest.bid_levels, (std::vector<std::size_t>{3, 1}));
}

TEST(BookFeed, SortsAPartOutOfOrderAndRefusesAStreamGoingBack) {
  BookFeed feed(kAll, 16, 1 << 10);
  Rows shuffled, late, back;
  shuffled.add(3.0, 0, kSnap, 0, 0.30, 1, 3)
      .add(std::nan(""), 0, kSnap, 0, 0.10, 1, 0)
      .add(1.0, 0, kSnap, 0, 0.10, 1, 1)
      .add(2.0, 0, kSnap, 0, 0.20, 1, 2);
  feed.add(shuffled.rows(), 0);
  back.add(2.5, 0, kSnap, 0, 0.25, 1, 4);
  EXPECT_THROW(feed.add(back.rows(), 0), std::invalid_argument);  // the stream got to NaN: nothing is after it
  feed.end(0);
  EXPECT_THROW(feed.add(late.add(9.0, 0, kSnap, 0, 0.9, 1, 9).rows(), 0), std::invalid_argument);
  const Seen s = drain(feed);
  ASSERT_EQ(s.times.size(), 4u);
  EXPECT_EQ(std::vector<double>(s.times.begin(), s.times.begin() + 3), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(std::isnan(s.times[3]));  // a row without a time goes last
}

// A part is read in place when its rows are already in (time, message)
// order, else sorted: a part taken as ordered when it is not would be
// replayed out of order. Each case is two rows (market 0, then market 1);
// the feed must give them in key order.
TEST(BookFeed, TellsAPartsOrderAcrossSignedZerosInfinitiesAndNaNs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double t0;
    std::int64_t m0;
    double t1;
    std::int64_t m1;
    bool swapped;  // market 1 comes first
  };
  const Case cases[] = {
      {0.0, 2, -0.0, 1, true},      // equal times: the message decides
      {-0.0, 1, 0.0, 2, false},
      {-0.0, 2, 0.0, 1, true},      // -0.0 is 0.0: not before it
      {-1.0, 1, -2.0, 2, true},     // negative times
      {-2.0, 1, -1.0, 2, false},
      {inf, 1, 1e300, 2, true},
      {-inf, 1, -1e300, 2, false},
      {nan, 1, inf, 2, true},       // no time: after every time
      {-nan, 1, 5.0, 2, true},      // a NaN with its sign bit set too
      {-nan, 2, nan, 1, true},      // every NaN is the same time
      {1.0, 3, 1.0, 2, true},
      {5e-324, 1, 0.0, 2, true},    // the least number above zero
      {-5e-324, 1, -0.0, 2, false},
  };
  for (const Case& c : cases) {
    BookFeed feed(kAll, 16, 1 << 10);
    Rows rows;
    rows.add(c.t0, 0, kSnap, 0, 0.40, 10, c.m0).add(c.t1, 1, kSnap, 0, 0.30, 10, c.m1);
    feed.add(rows.rows(), 0);
    feed.end(0);
    const Seen s = drain(feed);
    const std::vector<std::int32_t> want = c.swapped ? std::vector<std::int32_t>{1, 0} : std::vector<std::int32_t>{0, 1};
    EXPECT_EQ(s.markets, want) << "times " << c.t0 << ", " << c.t1 << "; messages " << c.m0 << ", " << c.m1;
  }
}

// A part of thousands of rows is checked for order a block at a time: a
// row out of order just past a block's start, or a NaN time at a block's
// edge followed by a number, must still make the feed sort the part.
TEST(BookFeed, SortsALongPartOutOfOrderAtABlocksEdge) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::size_t at : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{8192}}) {
    for (const bool with_nan : {false, true}) {
      Rows rows;
      const std::size_t n = 9000;
      for (std::size_t i = 0; i < n; ++i) {
        // each row its own market's snapshot, at times 1, 2, ...; row `at` swapped with the one before
        // (or given no time: every row after it comes before it)
        double t = static_cast<double>(i + 1);
        if (i == at) t = with_nan ? nan : static_cast<double>(i) - 0.5;
        rows.add(t, static_cast<std::int32_t>(i), kSnap, 0, 0.5, 1, static_cast<std::int64_t>(i));
      }
      BookFeed feed(kAll, 1 << 14, 1 << 16);
      feed.add(rows.rows(), 0);
      feed.end(0);
      const Seen s = drain(feed);
      ASSERT_EQ(s.times.size(), n) << at << " " << with_nan;
      std::vector<std::int32_t> want;
      for (std::size_t i = 0; i < n; ++i)
        if (i != at) want.push_back(static_cast<std::int32_t>(i));
      want.insert(with_nan ? want.end() : want.begin() + static_cast<std::ptrdiff_t>(at) - 1,
                  static_cast<std::int32_t>(at));
      EXPECT_EQ(s.markets, want) << "row " << at << (with_nan ? " without a time" : " out of order");
    }
  }
}

// Two streams whose rows take turns in runs of every length from 1 to 12,
// up to both parts' last rows: the merge copies short runs a block at a
// time (reading only what each part holds), and gives every row once, in
// the order a stable sort of both would.
TEST(BookFeed, MergesRunsOfEveryLengthUpToThePartsEnds) {
  for (const std::size_t stage_rows : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    Rows a, b;
    std::vector<std::int32_t> want;
    double t = 1.0;
    std::int32_t next_a = 0, next_b = 1000;
    for (int len = 1; len <= 12; ++len) {
      for (int k = 0; k < len; ++k, t += 1.0) {
        a.add(t, next_a, kSnap, 0, 0.5, 1, static_cast<std::int64_t>(t));
        want.push_back(next_a++);
      }
      for (int k = 0; k < 13 - len; ++k, t += 1.0) {
        b.add(t, next_b, kSnap, 0, 0.5, 1, static_cast<std::int64_t>(t));
        want.push_back(next_b++);
      }
    }
    BookFeed feed(kAll, stage_rows, 1 << 16);
    feed.add(a.rows(), 0);
    feed.add(b.rows(), 1);
    feed.end(0);
    feed.end(1);
    const Seen s = drain(feed);
    EXPECT_EQ(s.markets, want) << "stage of " << stage_rows << " rows";
  }
}

constexpr std::int8_t kTrade = BookEventBuilder::kTrade;

TEST(BookEventBuilder, GivesEachTradeMessageAtItsOwnTimeWithTheBookAsItStands) {
  BookEventBuilder builder;
  Rows r;
  r.add(0.5, 0, kTrade, -1, 0.41, 2, 1)  // before any book: no mid to tell its side by
      .add(1.0, 0, kSnap, 0, 0.40, 10, 2)
      .add(1.0, 0, kSnap, 1, 0.50, 10, 2)
      .add(2.0, 0, kTrade, -1, 0.40, 3, 3)  // two prints of one message
      .add(2.0, 0, kTrade, 1, 0.40, 1, 3)
      .add(2.5, 0, kTrade, 0, 0.45, std::nan(""), 4)  // a last price without a size: no event
      .add(3.0, 0, kDelta, 0, 0.40, 7, 5)
      .add(4.0, 0, kTrade, 0, 0.50, 5, 6);  // after the last book
  const BookEvents ev = builder.build(r.rows(), kAll, 1 << 20, false);
  EXPECT_EQ(ev.rows_used, r.ts.size());
  EXPECT_EQ(ev.times, (std::vector<double>{0.5, 1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(ev.has_book, (std::vector<std::uint8_t>{0, 1, 0, 1, 0}));
  // prints alone carry no levels and no mid
  EXPECT_EQ(ev.bid_ends, (std::vector<std::size_t>{0, 2, 2, 4, 4}));
  EXPECT_TRUE(std::isnan(ev.mids[2]));
  EXPECT_DOUBLE_EQ(ev.mids[3], 0.45);
  // (event, price, size, aggressor, time): unknown before any book, else by the side of the mid
  EXPECT_EQ(ev.prints, (std::vector<double>{0, 0.41, 2, -1, 0.5, 2, 0.40, 3, 1, 2.0, 2, 0.40, 1, 1, 2.0,
                                            4, 0.50, 5, 0, 4.0}));
}

TEST(BookFeed, HandsTheSimulatorOnlyPrintsWithASide) {
  BookFeed feed(kAll, 16, 1 << 10);
  Rows r;
  r.add(0.5, 0, kTrade, -1, 0.41, 2, 1).add(0.7, 0, kTrade, 1, 0.42, 1, 2).add(1.0, 0, kSnap, 0, 0.40, 10, 3);
  feed.add(r.rows(), 0);
  feed.end(0);
  EXPECT_EQ(feed.peek(), 0.5);
  const zv::BookEvents& v = feed.view();
  ASSERT_EQ(v.times.size(), 3u);
  EXPECT_FALSE(v.book_of(0));
  EXPECT_FALSE(v.book_of(1));
  EXPECT_TRUE(v.book_of(2));
  EXPECT_TRUE(v.prints_of(0).empty());  // no side: no queue it could be told to take from
  ASSERT_EQ(v.prints_of(1).size(), 1u);
  EXPECT_EQ(v.prints_of(1)[0].aggressor, zv::OrderSide::Sell);
  EXPECT_EQ(feed.prints_of(0).size(), 5u);  // every print for the callbacks
  EXPECT_EQ(feed.prints_of(1).size(), 5u);
  EXPECT_TRUE(feed.prints_of(2).empty());
}

}  // namespace
