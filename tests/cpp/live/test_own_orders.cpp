// The engine's ledger of a venue's own orders, and a client's admission of a
// fill reading it: an order it holds is ours whatever became of it, one sent
// under a client id is ours once linked, and what is left counts each fill
// once by its id.
#include <gtest/gtest.h>

#include <string>

#include "exchanges/live/order_markets.hpp"
#include "exchanges/live/own_orders.hpp"

namespace {

using namespace zv;

TEST(OwnOrders, LeftCountsEachFillOnceByItsId) {
  live::OwnOrders ledger;
  ledger.note("o1", "KX", Side::Yes, OrderSide::Buy, 10.0);
  EXPECT_TRUE(ledger.book("o1", "f1", 2.0));
  EXPECT_FALSE(ledger.book("o1", "f1", 2.0));  // the journal's fill listed again
  EXPECT_FALSE(ledger.book("other", "f9", 1.0));
  EXPECT_TRUE(ledger.booked("o1", "f1"));
  // For a new fill: 10 less the 2 booked; for the booked one itself, the whole of what it may take.
  EXPECT_DOUBLE_EQ(*ledger.left("o1", "f2"), 8.0);
  EXPECT_DOUBLE_EQ(*ledger.left("o1", "f1"), 10.0);
  EXPECT_FALSE(ledger.left("other", "f2"));
  // Noted again (a later row of the order): what was booked stays.
  ledger.note("o1", "KX", Side::Yes, OrderSide::Buy, 10.0);
  EXPECT_DOUBLE_EQ(ledger.find("o1")->booked, 2.0);
}

TEST(OwnOrders, AnOrderHeldUnderItsClientIdIsOursOnceTheVenueNamesIt) {
  live::OwnOrders ledger;
  ledger.hold("cloid-1", "SOL", Side::Long, OrderSide::Buy, 1.0);
  EXPECT_FALSE(ledger.knows("1000002"));
  EXPECT_EQ(ledger.unlinked().count("cloid-1"), 1u);
  ledger.link("cloid-1", "1000002");
  ASSERT_TRUE(ledger.knows("1000002"));
  EXPECT_EQ(*ledger.market_of("1000002"), "SOL");
  EXPECT_DOUBLE_EQ(ledger.find("1000002")->size, 1.0);
  EXPECT_EQ(*ledger.order_of("cloid-1"), "1000002");
  EXPECT_TRUE(ledger.unlinked().empty());
}

TEST(OwnOrders, OrderMarketsAdmitsTheLedgersOrdersInTheirMarketOnly) {
  live::OwnOrders ledger;
  ledger.note("closed-1", "SOL", Side::Long, OrderSide::Buy, 1.0);
  live::OrderMarkets markets;
  // Without the ledger an order the client did not place is another program's.
  EXPECT_FALSE(markets.admits_ours("hyperliquid", "t", "f1", "closed-1", "SOL"));
  markets.read_ledger(&ledger);
  bool this_run = true;
  EXPECT_TRUE(markets.admits_ours("hyperliquid", "t", "f1", "closed-1", "SOL", &this_run));
  EXPECT_FALSE(this_run);  // an earlier run's: its fills are read from the history's start
  EXPECT_FALSE(markets.admits_ours("hyperliquid", "t", "f2", "closed-1", "BTC"));
  EXPECT_FALSE(markets.admits_ours("hyperliquid", "t", "f3", "never-ours", "SOL"));
}

TEST(OwnOrders, OrderMarketsHoldsAFillToWhatTheLedgersOrderHasLeft) {
  live::OwnOrders ledger;
  ledger.note("closed-1", "AAPL", Side::Long, OrderSide::Buy, 10.0);
  ASSERT_TRUE(ledger.book("closed-1", "f1", 4.0));
  live::OrderMarkets markets;
  markets.read_ledger(&ledger);
  EXPECT_TRUE(markets.within_left("alpaca", "t", "f2", "closed-1", 6.0));
  EXPECT_FALSE(markets.within_left("alpaca", "t", "f3", "closed-1", 10.0));
  // The booked fill listed again is not counted against itself.
  EXPECT_TRUE(markets.within_left("alpaca", "t", "f1", "closed-1", 4.0));
  // An order the ledger does not know (yet): nothing to hold it to here.
  EXPECT_TRUE(markets.within_left("alpaca", "t", "f4", "placed-just-now", 100.0));
}

}  // namespace
