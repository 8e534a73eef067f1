// Where a resting order joins a queue the data cannot show (books made from
// prints or bars): in front of the level's size, behind it, or behind all.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exchanges/sim/book_sim.hpp"

namespace {

using zv::BookSim;
using zv::FillModel;
using zv::OrderRequest;
using zv::OrderSide;
using zv::OrderStatus;
using QJ = zv::BookSim::QueueJoin;

OrderRequest bid(double price, double size) {
  OrderRequest r;
  r.market_id = "m";
  r.order_side = OrderSide::Buy;
  r.price = price;
  r.size = size;
  r.post_only = true;
  return r;
}

double filled(BookSim& v) {
  double n = 0.0;
  for (const auto& f : v.poll_fills()) n += f.size;
  return n;
}

TEST(BookSimQueueJoin, PrintsAtThePriceReachTheOrderByWhereItJoined) {
  struct Case {
    const char* name;
    QJ join;
    double ahead;          // on joining a level showing 5
    double at_price[2];    // filled by a print of 4, then of 2, at its price
    double through;        // filled by a print through its price
  } cases[] = {
      {"level: behind the size shown", QJ::Level, 5.0, {0.0, 1.0}, 9.0},
      {"front: nothing ahead", QJ::Front, 0.0, {4.0, 2.0}, 4.0},
      {"behind: only a print through it", QJ::Behind, INFINITY, {0.0, 0.0}, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookSim v(0.0, 0.0, FillModel::deterministic(), 0.0, 0.0, 0);
    v.set_queue_join(c.join);
    v.set_book("m", {{0.49, 5}}, {{0.50, 5}}, 1.0);
    const auto id = v.submit_order(bid(0.49, 10));
    v.set_book("m", {{0.49, 5}}, {{0.50, 5}}, 2.0);  // it rests: the level shown again moves nothing
    v.tick("m");
    EXPECT_EQ(v.queue_ahead(id), c.ahead);
    v.set_trades("m", {{0.49, 4, OrderSide::Sell}}, 3.0);
    v.tick("m");
    EXPECT_EQ(filled(v), c.at_price[0]);
    v.set_book("m", {{0.49, 5}}, {{0.50, 5}}, 3.5);
    v.set_trades("m", {{0.49, 2, OrderSide::Sell}}, 4.0);
    v.tick("m");
    EXPECT_EQ(filled(v), c.at_price[1]);
    v.set_trades("m", {{0.48, 1, OrderSide::Sell}}, 5.0);
    v.tick("m");
    EXPECT_EQ(filled(v), c.through);
    EXPECT_EQ(v.find_order(id)->status, OrderStatus::Filled);
  }
}

TEST(BookSimQueueJoin, BehindEverythingStillFillsWhenTheOtherSideReachesIt) {
  BookSim v(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  v.set_queue_join(QJ::Behind);
  v.set_book("m", {{0.49, 5}}, {{0.51, 5}}, 1.0);
  const auto id = v.submit_order(bid(0.49, 3));
  v.set_book("m", {{0.48, 5}}, {{0.49, 5}}, 2.0);  // the ask came down to it
  v.tick("m");
  EXPECT_EQ(filled(v), 3.0);
  EXPECT_EQ(v.find_order(id)->status, OrderStatus::Filled);
}

}  // namespace
