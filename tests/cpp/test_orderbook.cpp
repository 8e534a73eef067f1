#include <gtest/gtest.h>

#include <cmath>

#include "core/orderbook.hpp"

namespace {

using zv::OrderbookSnapshot;

OrderbookSnapshot worked_book() {
  OrderbookSnapshot s;
  s.bids = {{0.5, 100}, {0.375, 200}, {0.25, 50}};
  s.asks = {{0.625, 10}, {0.75, 40}};
  return s;
}

TEST(Orderbook, WorkedExample) {
  const auto s = worked_book();
  EXPECT_EQ(s.mid(), 0.5625);
  EXPECT_EQ(s.spread(), 0.125);
  EXPECT_DOUBLE_EQ(s.vwap_mid(5), (137.5 / 350 + 36.25 / 50) * 0.5);
  EXPECT_EQ(s.imbalance(5), 350.0 / 400.0);
  EXPECT_EQ(s.bid_depth(2), 300.0);
  EXPECT_EQ(s.bid_depth(std::nullopt), 350.0);
  EXPECT_EQ(s.depth_within(0.1875), std::make_pair(300.0, 50.0));  // a level exactly at the range counts
  EXPECT_EQ(zv::repr(s), "OrderbookSnapshot(bids=3 asks=2 spread=0.1250 mid=0.5625)");
}

TEST(Orderbook, LevelCountsAndNeutralResults) {
  const auto s = worked_book();
  EXPECT_EQ(s.vwap_mid(0), 0.0);
  EXPECT_EQ(s.imbalance(0), 0.5);
  EXPECT_TRUE(std::signbit(s.bid_depth(0)));
  EXPECT_EQ(s.ask_depth(100), 50.0);  // more levels than the side has: the whole side
  auto neg = s.depth_within(-0.01);
  EXPECT_TRUE(std::signbit(neg.first));
  EXPECT_TRUE(std::signbit(neg.second));
}

TEST(Orderbook, OneSidedBook) {
  OrderbookSnapshot s;
  s.bids = {{0.5, 100}, {0.4, 100}};
  EXPECT_EQ(s.mid(), 0.0);
  EXPECT_EQ(s.spread(), 0.0);
  EXPECT_DOUBLE_EQ(s.vwap_mid(5), 0.45);
  EXPECT_EQ(s.imbalance(5), 1.0);
  EXPECT_EQ(s.depth_within(1.0), std::make_pair(0.0, 0.0));
  EXPECT_FALSE(s.best_ask().has_value());
}

TEST(Orderbook, LevelsAreUsedAsGiven) {
  OrderbookSnapshot s;
  s.bids = {{0.40, 50}, {0.50, 100}};  // out of order: the first is "best"
  s.asks = {{0.60, 10}};
  EXPECT_EQ(s.best_bid(), std::make_optional(zv::Level{0.40, 50}));
  // mid 0.5: the first bid is 0.1 away, outside a 0.05 range, so the walk stops there
  EXPECT_TRUE(std::signbit(s.depth_within(0.05).first));
  OrderbookSnapshot zero_mid;
  zero_mid.bids = {{0.0, 1}};
  zero_mid.asks = {{0.0, 1}};
  EXPECT_EQ(zero_mid.depth_within(1.0), std::make_pair(0.0, 0.0));
}

}  // namespace
