#include "engine/contingent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace {

using zv::ArgError;
using zv::ContingentManager;
using zv::ContingentOrder;
using zv::OrderRequest;
using zv::OrderSide;
using zv::OrderType;
using zv::Side;
using zv::TimeInForce;
using zv::TriggerType;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::string> ids_of(const std::vector<ContingentOrder>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.id);
  return out;
}

// A venue stand-in for the engine's order entry: records every request and
// fails those whose contingent exchange name is in `failing`.
struct FakeEntry {
  std::mutex mu;
  std::vector<std::pair<OrderRequest, std::string>> calls;
  std::set<std::string> failing;
  int next = 1;

  ContingentManager::SubmitFn fn() {
    return [this](const OrderRequest& r, const std::string& exchange) {
      const std::lock_guard lock(mu);
      calls.emplace_back(r, exchange);
      if (failing.count(exchange)) throw ArgError::value("unknown exchange: " + exchange);
      return "venue-" + std::to_string(next++);
    };
  }
};

std::function<double()> profit_of(double v) {
  return [v] { return v; };
}

// ---------------------------------------------------------------- ids

TEST(ContingentIds, OneSequenceAcrossStopLossTakeProfitAndBrackets) {
  ContingentManager m;
  EXPECT_EQ(m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper"), "contingent_1");
  EXPECT_EQ(m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.6, std::nullopt, "paper"), "contingent_2");
  EXPECT_EQ(m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper"), "contingent_3");
  const auto b = m.add_bracket("m", Side::Yes, OrderSide::Sell, 1, 0.4, 0.6, std::nullopt, "paper");
  EXPECT_EQ(b.stop_loss, "contingent_4");
  EXPECT_EQ(b.take_profit, "contingent_5");
  // Ids are never reused, not even after a cancel.
  EXPECT_TRUE(m.cancel("contingent_5"));
  EXPECT_EQ(m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.6, std::nullopt, "paper"), "contingent_6");
}

TEST(ContingentIds, ConcurrentAddsGetDistinctConsecutiveNumbers) {
  ContingentManager m;
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::vector<std::string>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        got[t].push_back(t % 2 ? m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper")
                               : m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.6, std::nullopt, "paper"));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  std::set<std::string> expected;
  for (int n = 1; n <= kThreads * kEach; ++n) expected.insert("contingent_" + std::to_string(n));
  EXPECT_EQ(all, expected);
  EXPECT_EQ(m.pending().size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------- records

TEST(ContingentRecords, AddStoresTheGivenFieldsUnarmed) {
  ContingentManager m;
  const auto sl = m.add_stop_loss("mkt", Side::No, OrderSide::Buy, 2.5, 0.3, "venue");
  const auto tp = m.add_take_profit("mkt", Side::Long, OrderSide::Sell, 3, 0.7, 1.25, "other");
  const auto tp_nan = m.add_take_profit("mkt", Side::Yes, OrderSide::Sell, 1, 0.7, kNaN, "venue");

  const auto s = m.get(sl).value();
  EXPECT_EQ(s.id, sl);
  EXPECT_EQ(s.trigger_type, TriggerType::StopLoss);
  EXPECT_EQ(s.market_id, "mkt");
  EXPECT_EQ(s.side, Side::No);
  EXPECT_EQ(s.order_side, OrderSide::Buy);
  EXPECT_EQ(s.size, 2.5);
  EXPECT_EQ(s.trigger_price, 0.3);
  EXPECT_FALSE(s.trigger_pnl.has_value());
  EXPECT_EQ(s.exchange, "venue");
  EXPECT_FALSE(s.triggered);
  EXPECT_FALSE(s.linked_order_id.has_value());
  EXPECT_FALSE(s.child_order_id.has_value());
  EXPECT_FALSE(s.token_id.has_value());
  EXPECT_FALSE(s.neg_risk);

  const auto t = m.get(tp).value();
  EXPECT_EQ(t.trigger_type, TriggerType::TakeProfit);
  EXPECT_EQ(t.side, Side::Long);
  EXPECT_EQ(t.trigger_pnl, std::optional<double>(1.25));
  EXPECT_EQ(t.exchange, "other");
  // A NaN profit level is kept as given.
  ASSERT_TRUE(m.get(tp_nan)->trigger_pnl.has_value());
  EXPECT_TRUE(std::isnan(*m.get(tp_nan)->trigger_pnl));

  EXPECT_EQ(ids_of(m.pending()), (std::vector<std::string>{sl, tp, tp_nan}));
}

TEST(ContingentRecords, PendingListsCopies) {
  ContingentManager m;
  const auto id = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  auto listed = m.pending();
  ASSERT_EQ(listed.size(), 1u);
  listed[0].size = 99;
  listed[0].triggered = true;
  EXPECT_EQ(m.get(id)->size, 1);
  EXPECT_EQ(m.pending().size(), 1u);
}

// ---------------------------------------------------------------- number checks

TEST(ContingentInputs, RefusesNonPositiveAndNonFiniteSizeFirst) {
  struct Case {
    TriggerType type;
    double size;
    double trigger;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {TriggerType::StopLoss, 1, 0.4, nullptr},
      {TriggerType::TakeProfit, 0.001, 5, nullptr},
      {TriggerType::StopLoss, 0, 0.4, "invalid stop-loss size: 0"},
      {TriggerType::StopLoss, -1.5, 0.4, "invalid stop-loss size: -1.5"},
      {TriggerType::StopLoss, kNaN, 0.4, "invalid stop-loss size: NaN"},
      {TriggerType::StopLoss, kInf, 0.4, "invalid stop-loss size: inf"},
      {TriggerType::StopLoss, 1, kNaN, "invalid stop-loss trigger_price: NaN"},
      {TriggerType::StopLoss, 1, -kInf, "invalid stop-loss trigger_price: -inf"},
      {TriggerType::StopLoss, 0, kNaN, "invalid stop-loss size: 0"},
      {TriggerType::TakeProfit, -2, 0.6, "invalid take-profit size: -2"},
      {TriggerType::TakeProfit, 1, 0, "invalid take-profit trigger_price: 0"},
      {TriggerType::TakeProfit, 1, 0.0000001 - 1, "invalid take-profit trigger_price: -0.9999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    if (c.message == nullptr) {
      EXPECT_NO_THROW(zv::check_contingent_inputs(c.type, c.size, c.trigger));
      continue;
    }
    try {
      zv::check_contingent_inputs(c.type, c.size, c.trigger);
      ADD_FAILURE() << "accepted";
    } catch (const ArgError& e) {
      EXPECT_EQ(e.kind(), ArgError::Kind::Value);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// ---------------------------------------------------------------- trigger table

TEST(ContingentTriggers, DueByTypeOrderSidePriceAndProfit) {
  struct Case {
    const char* what;
    TriggerType type;
    OrderSide side;
    double trigger;
    std::optional<double> pnl;
    double price;
    double profit;
    bool due;
  };
  const Case cases[] = {
      // A selling stop-loss fires as the price falls to its level.
      {"sl sell at level", TriggerType::StopLoss, OrderSide::Sell, 0.40, {}, 0.40, 0, true},
      {"sl sell below", TriggerType::StopLoss, OrderSide::Sell, 0.40, {}, 0.39, 0, true},
      {"sl sell above", TriggerType::StopLoss, OrderSide::Sell, 0.40, {}, 0.41, 0, false},
      // A buying stop-loss fires as the price rises to it.
      {"sl buy at level", TriggerType::StopLoss, OrderSide::Buy, 0.40, {}, 0.40, 0, true},
      {"sl buy above", TriggerType::StopLoss, OrderSide::Buy, 0.40, {}, 0.41, 0, true},
      {"sl buy below", TriggerType::StopLoss, OrderSide::Buy, 0.40, {}, 0.39, 0, false},
      {"sl ignores profit", TriggerType::StopLoss, OrderSide::Sell, 0.40, {}, 0.50, 1e9, false},
      // Take-profits in reverse.
      {"tp sell at level", TriggerType::TakeProfit, OrderSide::Sell, 0.60, {}, 0.60, 0, true},
      {"tp sell above", TriggerType::TakeProfit, OrderSide::Sell, 0.60, {}, 0.61, 0, true},
      {"tp sell below", TriggerType::TakeProfit, OrderSide::Sell, 0.60, {}, 0.59, 0, false},
      {"tp buy at level", TriggerType::TakeProfit, OrderSide::Buy, 0.60, {}, 0.60, 0, true},
      {"tp buy below", TriggerType::TakeProfit, OrderSide::Buy, 0.60, {}, 0.59, 0, true},
      {"tp buy above", TriggerType::TakeProfit, OrderSide::Buy, 0.60, {}, 0.61, 0, false},
      {"tp without pnl ignores profit", TriggerType::TakeProfit, OrderSide::Sell, 0.60, {}, 0.50, 1e9, false},
      // The profit clause, whatever the order side.
      {"tp pnl reached", TriggerType::TakeProfit, OrderSide::Sell, 0.60, 5.0, 0.50, 5.0, true},
      {"tp pnl exceeded, buy", TriggerType::TakeProfit, OrderSide::Buy, 0.60, 5.0, 0.70, 5.5, true},
      {"tp pnl short", TriggerType::TakeProfit, OrderSide::Sell, 0.60, 5.0, 0.50, 4.99, false},
      {"tp pnl zero, flat market", TriggerType::TakeProfit, OrderSide::Sell, 0.60, 0.0, 0.01, 0.0, true},
      {"tp pnl zero, losing", TriggerType::TakeProfit, OrderSide::Sell, 0.60, 0.0, 0.01, -0.01, false},
      {"tp pnl NaN never by profit", TriggerType::TakeProfit, OrderSide::Sell, 0.60, kNaN, 0.50, 1e9, false},
      {"tp pnl NaN still by price", TriggerType::TakeProfit, OrderSide::Sell, 0.60, kNaN, 0.60, 0, true},
      {"tp NaN profit", TriggerType::TakeProfit, OrderSide::Sell, 0.60, 0.0, 0.50, kNaN, false},
      // A NaN price makes no price clause true; the profit clause still can.
      {"sl sell NaN price", TriggerType::StopLoss, OrderSide::Sell, 0.40, {}, kNaN, 0, false},
      {"sl buy NaN price", TriggerType::StopLoss, OrderSide::Buy, 0.40, {}, kNaN, 0, false},
      {"tp NaN price", TriggerType::TakeProfit, OrderSide::Sell, 0.60, {}, kNaN, 0, false},
      {"tp NaN price, pnl", TriggerType::TakeProfit, OrderSide::Buy, 0.60, 0.0, kNaN, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ContingentManager m;
    const auto id = c.type == TriggerType::StopLoss
                        ? m.add_stop_loss("m", Side::Yes, c.side, 1, c.trigger, "paper")
                        : m.add_take_profit("m", Side::Yes, c.side, 1, c.trigger, c.pnl, "paper");
    const auto due = m.due_ids("m", c.price, c.profit);
    EXPECT_EQ(due, c.due ? std::vector<std::string>{id} : std::vector<std::string>{});
  }
}

TEST(ContingentTriggers, DueOnlyForPendingOrdersOfExactlyThatMarket) {
  ContingentManager m;
  const auto a = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  m.add_stop_loss("M", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  m.add_stop_loss("m ", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  const auto claimed = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  const auto sent = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  ASSERT_TRUE(m.claim(claimed));
  ASSERT_TRUE(m.claim(sent));
  m.mark_triggered(sent, "v");
  EXPECT_EQ(m.due_ids("m", 0.3, 0), std::vector<std::string>{a});
  EXPECT_TRUE(m.due_ids("other", 0.3, 0).empty());
}

TEST(ContingentTriggers, DueListPutsStopLossesFirstThenCreationOrder) {
  ContingentManager m;
  // Both kinds due at 0.5: sell stop-losses at or above 0.5, sell take-profits at or below.
  const auto tp1 = m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.5, std::nullopt, "paper");
  const auto sl1 = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.6, "paper");
  const auto tp2 = m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.4, std::nullopt, "paper");
  const auto sl2 = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.5, "paper");
  for (int i = 0; i < 20; ++i) m.add_stop_loss("other", Side::Yes, OrderSide::Sell, 1, 0.5, "paper");
  EXPECT_EQ(m.due_ids("m", 0.5, 0), (std::vector<std::string>{sl1, sl2, tp1, tp2}));
}

TEST(ContingentTriggers, TriggerRequestIsAMarketFokOrderAtThePrice) {
  ContingentOrder c;
  c.id = "contingent_7";
  c.trigger_type = TriggerType::TakeProfit;
  c.market_id = "mkt";
  c.side = Side::No;
  c.order_side = OrderSide::Buy;
  c.size = 4;
  c.trigger_price = 0.2;
  c.token_id = "tok";
  c.neg_risk = true;
  const OrderRequest r = zv::trigger_request(c, 0.17);
  EXPECT_EQ(r.market_id, "mkt");
  EXPECT_EQ(r.side, Side::No);
  EXPECT_EQ(r.order_side, OrderSide::Buy);
  EXPECT_EQ(r.size, 4);
  EXPECT_EQ(r.price, 0.17);
  EXPECT_EQ(r.order_type, OrderType::Market);
  EXPECT_EQ(r.time_in_force, TimeInForce::FOK);
  EXPECT_FALSE(r.post_only);
  EXPECT_EQ(r.token_id, std::optional<std::string>("tok"));
  EXPECT_TRUE(r.neg_risk);
}

// ---------------------------------------------------------------- claim, cancel, life cycle

TEST(ContingentLifecycle, ClaimOnlyOncePerArming) {
  ContingentManager m;
  const auto id = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  EXPECT_FALSE(m.claim("contingent_99"));
  const auto first = m.claim(id);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->triggered);
  EXPECT_FALSE(m.claim(id));
  EXPECT_TRUE(m.pending().empty());
  EXPECT_TRUE(m.due_ids("m", 0.1, 0).empty());

  m.rearm(id);
  const auto again = m.get(id).value();
  EXPECT_FALSE(again.triggered);
  EXPECT_FALSE(again.child_order_id.has_value());
  EXPECT_TRUE(m.claim(id));
  m.mark_triggered(id, "venue-1");
  EXPECT_FALSE(m.claim(id));
  // Unknown ids change nothing.
  m.rearm("contingent_99");
  m.mark_triggered("contingent_99", "x");
  EXPECT_FALSE(m.get("contingent_99"));
}

TEST(ContingentLifecycle, CancelOnlyRemovesPendingOrders) {
  ContingentManager m;
  const auto pending = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  const auto claimed = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  const auto sent = m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.6, std::nullopt, "paper");
  ASSERT_TRUE(m.claim(claimed));
  ASSERT_TRUE(m.claim(sent));
  m.mark_triggered(sent, "venue-9");

  EXPECT_FALSE(m.cancel("contingent_99"));
  EXPECT_FALSE(m.cancel(claimed));
  EXPECT_FALSE(m.cancel(sent));
  EXPECT_TRUE(m.get(claimed)->triggered);
  EXPECT_FALSE(m.get(claimed)->child_order_id.has_value());
  EXPECT_EQ(m.get(sent)->child_order_id, std::optional<std::string>("venue-9"));

  EXPECT_TRUE(m.cancel(pending));
  EXPECT_FALSE(m.cancel(pending));
  EXPECT_FALSE(m.get(pending));
  EXPECT_TRUE(m.pending().empty());
  EXPECT_TRUE(m.due_ids("m", 0.1, 0).empty());
}

TEST(ContingentLifecycle, CancellingOneOfALinkedPairUnlinksBoth) {
  ContingentManager m;
  const auto a = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  const auto b = m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.6, std::nullopt, "paper");
  m.link_oco(a, b);
  EXPECT_EQ(m.partner_of(a), std::optional<std::string>(b));
  EXPECT_EQ(m.partner_of(b), std::optional<std::string>(a));
  EXPECT_EQ(m.get(a)->linked_order_id, std::optional<std::string>(b));
  EXPECT_EQ(m.get(b)->linked_order_id, std::optional<std::string>(a));

  EXPECT_TRUE(m.cancel(a));
  EXPECT_FALSE(m.partner_of(a));
  EXPECT_FALSE(m.partner_of(b));
  EXPECT_EQ(ids_of(m.pending()), std::vector<std::string>{b});
  EXPECT_EQ(m.get(b)->linked_order_id, std::optional<std::string>(a));
  // Unlinked now, so b is claimable on its own.
  EXPECT_TRUE(m.claim(b));
}

// ---------------------------------------------------------------- brackets (one-cancels-other)

TEST(ContingentBracket, ExitsAreCreatedLinkedAndListed) {
  ContingentManager m;
  const auto b = m.add_bracket("m", Side::Yes, zv::opposite(OrderSide::Buy), 5, 0.4, 0.6, 2.0, "venue");
  const auto sl = m.get(b.stop_loss).value();
  const auto tp = m.get(b.take_profit).value();
  EXPECT_EQ(sl.trigger_type, TriggerType::StopLoss);
  EXPECT_EQ(tp.trigger_type, TriggerType::TakeProfit);
  for (const auto& c : {sl, tp}) {
    EXPECT_EQ(c.order_side, OrderSide::Sell);
    EXPECT_EQ(c.size, 5);
    EXPECT_EQ(c.exchange, "venue");
  }
  EXPECT_EQ(sl.trigger_price, 0.4);
  EXPECT_FALSE(sl.trigger_pnl.has_value());
  EXPECT_EQ(tp.trigger_price, 0.6);
  EXPECT_EQ(tp.trigger_pnl, std::optional<double>(2.0));
  EXPECT_EQ(sl.linked_order_id, std::optional<std::string>(b.take_profit));
  EXPECT_EQ(tp.linked_order_id, std::optional<std::string>(b.stop_loss));
  EXPECT_EQ(m.partner_of(b.stop_loss), std::optional<std::string>(b.take_profit));
  EXPECT_EQ(m.partner_of(b.take_profit), std::optional<std::string>(b.stop_loss));
  EXPECT_EQ(ids_of(m.pending()), (std::vector<std::string>{b.stop_loss, b.take_profit}));
  EXPECT_EQ(zv::opposite(OrderSide::Sell), OrderSide::Buy);
}

TEST(ContingentBracket, ClaimingOneLegWithholdsTheOther) {
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stop-loss claimed" : "take-profit claimed");
    ContingentManager m;
    const auto b = m.add_bracket("m", Side::Yes, OrderSide::Sell, 1, 0.4, 0.6, std::nullopt, "paper");
    const auto& mine = stop_first ? b.stop_loss : b.take_profit;
    const auto& other = stop_first ? b.take_profit : b.stop_loss;
    ASSERT_TRUE(m.claim(mine));
    EXPECT_FALSE(m.claim(other));
    EXPECT_TRUE(m.pending().empty());
    EXPECT_TRUE(m.due_ids("m", 0.4, 0).empty());
    EXPECT_TRUE(m.due_ids("m", 0.6, 0).empty());
    // A failed send gives both back.
    m.rearm(mine);
    EXPECT_EQ(m.pending().size(), 2u);
    ASSERT_TRUE(m.claim(other));
    EXPECT_FALSE(m.claim(mine));
    // Once sent, the other stays withheld until it is cancelled.
    m.mark_triggered(other, "v");
    EXPECT_FALSE(m.claim(mine));
    EXPECT_TRUE(m.pending().empty());
    EXPECT_TRUE(m.cancel(mine));
  }
}

TEST(ContingentBracket, BothLegsDueInOneCheckSendsOnlyTheStopLoss) {
  ContingentManager m;
  FakeEntry venue;
  // Price 0.5 is at or below the stop (0.55) and at or above the take-profit (0.45).
  const auto b = m.add_bracket("m", Side::Yes, OrderSide::Sell, 2, 0.55, 0.45, std::nullopt, "paper");
  ASSERT_EQ(m.due_ids("m", 0.5, 0).size(), 2u);

  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(0), venue.fn()), 1u);
  ASSERT_EQ(venue.calls.size(), 1u);
  EXPECT_EQ(venue.calls[0].first.order_side, OrderSide::Sell);
  EXPECT_EQ(venue.calls[0].first.size, 2);
  const auto sl = m.get(b.stop_loss).value();
  EXPECT_TRUE(sl.triggered);
  EXPECT_EQ(sl.child_order_id, std::optional<std::string>("venue-1"));
  EXPECT_FALSE(m.get(b.take_profit));
  EXPECT_TRUE(m.pending().empty());
  EXPECT_FALSE(m.cancel(b.stop_loss));

  // Nothing is left to fire.
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(0), venue.fn()), 0u);
  EXPECT_EQ(venue.calls.size(), 1u);
}

TEST(ContingentBracket, TakeProfitFiringCancelsTheStopLoss) {
  ContingentManager m;
  FakeEntry venue;
  const auto b = m.add_bracket("m", Side::Yes, OrderSide::Sell, 1, 0.4, 0.6, std::nullopt, "paper");
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(0), venue.fn()), 0u);
  EXPECT_EQ(m.fire_due("m", 0.65, profit_of(0), venue.fn()), 1u);
  EXPECT_EQ(m.get(b.take_profit)->child_order_id, std::optional<std::string>("venue-1"));
  EXPECT_FALSE(m.get(b.stop_loss));
  EXPECT_EQ(m.fire_due("m", 0.1, profit_of(0), venue.fn()), 0u);
  EXPECT_EQ(venue.calls.size(), 1u);
}

TEST(ContingentBracket, FailedSendReArmsTheLegAndKeepsItsPartner) {
  ContingentManager m;
  FakeEntry venue;
  venue.failing = {"gone"};
  const auto b = m.add_bracket("m", Side::Yes, OrderSide::Sell, 1, 0.55, 0.45, std::nullopt, "gone");

  // Both due; the stop-loss is claimed, fails, and both are pending again.
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(0), venue.fn()), 0u);
  EXPECT_EQ(venue.calls.size(), 1u);
  EXPECT_EQ(ids_of(m.pending()), (std::vector<std::string>{b.stop_loss, b.take_profit}));
  EXPECT_FALSE(m.get(b.stop_loss)->child_order_id.has_value());
  EXPECT_EQ(m.partner_of(b.stop_loss), std::optional<std::string>(b.take_profit));

  // It keeps failing at every check that finds it due, never sending the take-profit too.
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(0), venue.fn()), 0u);
  EXPECT_EQ(venue.calls.size(), 2u);
  EXPECT_EQ(venue.calls[1].first.order_side, OrderSide::Sell);

  // Once the venue takes it, the partner is cancelled.
  venue.failing.clear();
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(0), venue.fn()), 1u);
  EXPECT_EQ(venue.calls.size(), 3u);
  EXPECT_TRUE(m.get(b.stop_loss)->triggered);
  EXPECT_FALSE(m.get(b.take_profit));
}

TEST(ContingentBracket, ConcurrentClaimsOfBothLegsClaimExactlyOne) {
  for (int round = 0; round < 200; ++round) {
    ContingentManager m;
    const auto b = m.add_bracket("m", Side::Yes, OrderSide::Sell, 1, 0.55, 0.45, std::nullopt, "paper");
    std::vector<ContingentOrder> got[2];
    std::latch start(2);
    std::thread t0([&] {
      start.arrive_and_wait();
      got[0] = m.claim_due("m", 0.5, 0);
    });
    std::thread t1([&] {
      start.arrive_and_wait();
      // The other checker tries the take-profit first.
      if (auto c = m.claim(b.take_profit)) got[1].push_back(*c);
      if (auto c = m.claim(b.stop_loss)) got[1].push_back(*c);
    });
    t0.join();
    t1.join();
    ASSERT_EQ(got[0].size() + got[1].size(), 1u) << "round " << round;
  }
}

TEST(ContingentBracket, ConcurrentChecksSendExactlyOneLeg) {
  for (int round = 0; round < 100; ++round) {
    ContingentManager m;
    FakeEntry venue;
    const auto b = m.add_bracket("m", Side::Yes, OrderSide::Sell, 1, 0.55, 0.45, std::nullopt, "paper");
    std::uint32_t sent[2] = {0, 0};
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        sent[t] = m.fire_due("m", 0.5, profit_of(0), venue.fn());
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(sent[0] + sent[1], 1u) << "round " << round;
    ASSERT_EQ(venue.calls.size(), 1u);
    const bool sl_gone = !m.get(b.stop_loss).has_value();
    const bool tp_gone = !m.get(b.take_profit).has_value();
    EXPECT_NE(sl_gone, tp_gone);
    EXPECT_TRUE(m.pending().empty());
  }
}

TEST(ContingentBracket, LaterLinkOfAnOrderWhosePartnerFiredIsRefused) {
  ContingentManager m;
  const auto a = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  const auto b = m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.6, std::nullopt, "paper");
  ASSERT_TRUE(m.claim(a));
  m.link_oco(a, b);
  EXPECT_FALSE(m.claim(b));
  EXPECT_TRUE(m.due_ids("m", 0.7, 0).empty());
}

// ---------------------------------------------------------------- trigger checks

TEST(ContingentCheck, FailedSendReArmsAndTheCheckGoesOn) {
  ContingentManager m;
  FakeEntry venue;
  venue.failing = {"nowhere"};
  const auto bad = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "nowhere");
  const auto good = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");

  EXPECT_EQ(m.fire_due("m", 0.3, profit_of(0), venue.fn()), 1u);
  ASSERT_EQ(venue.calls.size(), 2u);
  EXPECT_EQ(venue.calls[0].second, "nowhere");
  EXPECT_EQ(venue.calls[1].second, "paper");
  const auto b = m.get(bad).value();
  EXPECT_FALSE(b.triggered);
  EXPECT_FALSE(b.child_order_id.has_value());
  EXPECT_EQ(m.get(good)->child_order_id, std::optional<std::string>("venue-1"));
  EXPECT_EQ(ids_of(m.pending()), std::vector<std::string>{bad});

  // Not due at this price: nothing is tried.
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(0), venue.fn()), 0u);
  EXPECT_EQ(venue.calls.size(), 2u);
  // Due again once the venue exists.
  venue.failing.clear();
  EXPECT_EQ(m.fire_due("m", 0.4, profit_of(0), venue.fn()), 1u);
  EXPECT_EQ(m.get(bad)->child_order_id, std::optional<std::string>("venue-2"));
}

TEST(ContingentCheck, EverythingDueIsClaimedBeforeTheFirstSend) {
  ContingentManager m;
  const auto first = m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
  const auto second = m.add_take_profit("m", Side::Yes, OrderSide::Buy, 1, 0.4, std::nullopt, "paper");
  std::vector<std::size_t> pending_seen;
  std::vector<OrderRequest> requests;
  const auto submit = [&](const OrderRequest& r, const std::string&) {
    pending_seen.push_back(m.pending().size());
    // A nested check (say, from another thread) finds nothing left to claim.
    EXPECT_TRUE(m.claim_due("m", 0.4, 0).empty());
    requests.push_back(r);
    return "v" + std::to_string(requests.size());
  };
  EXPECT_EQ(m.fire_due("m", 0.4, profit_of(0), submit), 2u);
  EXPECT_EQ(pending_seen, (std::vector<std::size_t>{0, 0}));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].order_side, OrderSide::Sell);  // the stop-loss first
  EXPECT_EQ(requests[1].order_side, OrderSide::Buy);
  for (const auto& r : requests) {
    EXPECT_EQ(r.price, 0.4);
    EXPECT_EQ(r.order_type, OrderType::Market);
    EXPECT_EQ(r.time_in_force, TimeInForce::FOK);
  }
  EXPECT_EQ(m.get(first)->child_order_id, std::optional<std::string>("v1"));
  EXPECT_EQ(m.get(second)->child_order_id, std::optional<std::string>("v2"));
}

TEST(ContingentCheck, NonFinitePriceChangesNothing) {
  for (const double price : {kNaN, kInf, -kInf}) {
    ContingentManager m;
    FakeEntry venue;
    // Would fire at any price through its profit clause.
    m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.6, 0.0, "paper");
    bool profit_read = false;
    const auto profit = [&] {
      profit_read = true;
      return 0.0;
    };
    EXPECT_EQ(m.fire_due("m", price, profit, venue.fn()), 0u);
    EXPECT_FALSE(profit_read);
    EXPECT_TRUE(venue.calls.empty());
    EXPECT_EQ(m.pending().size(), 1u);
  }
}

TEST(ContingentCheck, TakeProfitFiresOnTheMarketProfit) {
  ContingentManager m;
  FakeEntry venue;
  const auto tp = m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.9, 3.0, "paper");
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(2.99), venue.fn()), 0u);
  EXPECT_EQ(m.fire_due("m", 0.5, profit_of(3.0), venue.fn()), 1u);
  ASSERT_EQ(venue.calls.size(), 1u);
  EXPECT_EQ(venue.calls[0].first.price, 0.5);
  EXPECT_TRUE(m.get(tp)->triggered);
}

TEST(ContingentCheck, ProfitTriggerNeverFiresOnAFlatMarket) {
  // A flat market has no profit to take: a trigger_pnl of 0 must not send an
  // exit that would open a position instead.
  ContingentManager m;
  FakeEntry venue;
  m.add_take_profit("m", Side::Yes, OrderSide::Sell, 1, 0.9, 0.0, "paper");
  const auto flat = []() -> std::optional<double> { return std::nullopt; };
  EXPECT_EQ(m.fire_due("m", 0.5, flat, venue.fn()), 0u);
  EXPECT_TRUE(venue.calls.empty());
  EXPECT_EQ(m.fire_due("m", 0.95, flat, venue.fn()), 1u);  // the price trigger still works
}

}  // namespace
