/*
 * Drives a zv::Engine through submit, fill, cancel, amend and expiry, and checks three records
 * against each other: the engine's order table, the order_events rows in SQLite, and what the
 * venue was asked to do. Most tests put a scripted venue named "kalshi" beside the paper primary,
 * so a test can make the venue refuse, fail its cancels, or call back into the engine in the
 * middle of a placement. An order starts under a client id and moves to the venue's id once
 * accepted, which is why the tests look orders up as "v1", "v2" and so on. The threaded test
 * compares memory with the journal only after its threads have joined.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "engine/engine.hpp"
#include "exchanges/sim/paper.hpp"

namespace {

using namespace zv;

// A venue whose behaviour each test scripts.
class ScriptedVenue : public Exchange {
 public:
  // Runs inside the engine's submit_order call, so a throw here is a venue refusal, and a call
  // back into the engine lands between acceptance and the re-key. The default returns "v1" every
  // time; tests that need a second venue order install another function.
  std::function<std::string(const OrderRequest&)> on_submit = [](const OrderRequest&) { return std::string("v1"); };
  std::vector<Fill> pending_fills;
  std::vector<std::string> placed;  // every id handed out; a bulk cancel confirms them all
  // Makes single and bulk cancels throw alike, so the venue confirms nothing while this is set.
  bool fail_cancels = false;

  ExchangeKind kind() const override { return ExchangeKind::Kalshi; }
  const char* name() const override { return "kalshi"; }
  // When on_submit throws, the push_back is skipped, so `placed` holds accepted ids only and a
  // later bulk cancel never confirms a refused order.
  std::string submit_order(const OrderRequest& r) override {
    std::string id = on_submit(r);
    placed.push_back(id);
    return id;
  }
  void cancel_order(const std::string&) override {
    if (fail_cancels) throw SdkError::exchange("venue down");
  }
  // `placed` is never trimmed, so the report also names orders that have already been filled or
  // cancelled.
  CancelReport cancel_all() override {
    if (fail_cancels) throw SdkError::exchange("venue down");
    CancelReport report;
    for (const auto& id : placed) report.confirm(id);
    return report;
  }
  // The market is ignored: ids from other markets are confirmed too, which is enough while a test
  // keeps this venue's orders on m1.
  CancelReport cancel_for_market(const std::string&) override { return cancel_all(); }
  // std::exchange hands the list over and leaves it empty, so each scripted fill is polled once.
  std::vector<Fill> poll_fills() override { return std::exchange(pending_fills, {}); }
};

// Two calls with the same arguments describe identical orders, which the duplicate window can
// refuse while the first is live. Tests that place a second order beside a live one vary the price
// or size.
OrderRequest request(double size = 10.0, double price = 0.5) {
  return OrderRequest::make("m1", Side::Yes, OrderSide::Buy, size, price);
}

// Market "m1" and exchange "kalshi" match what request() produces at the scripted venue; a test of
// mismatches overwrites one of them afterwards.
Fill fill(const std::string& id, const std::string& order_id, double size, double price = 0.5) {
  Fill f;
  f.fill_id = id;
  f.order_id = order_id;
  f.market_id = "m1";
  f.price = price;
  f.size = size;
  f.exchange = "kalshi";
  return f;
}

struct EngineWithVenue {
  Engine engine;
  // Non-owning: the engine owns the venue, so this pointer is good only while the engine keeps
  // that client.
  ScriptedVenue* venue;
  explicit EngineWithVenue(const std::string& db = ":memory:", std::optional<RiskConfig> rc = std::nullopt)
      : engine(options(db, std::move(rc))) {
    // A paper venue is the primary; the scripted one is added beside it.
    auto v = std::make_unique<ScriptedVenue>();
    // Taken before the move below, which leaves `v` null.
    venue = v.get();
    engine.add_client(std::move(v));
  }
  // Static because the constructor calls it in its initializer list to build `engine`, before the
  // members exist.
  static EngineOptions options(const std::string& db, std::optional<RiskConfig> rc) {
    EngineOptions o;
    o.db_path = db;
    o.risk_config = std::move(rc);
    return o;
  }
};

std::vector<std::pair<std::string, std::string>> order_event_rows(Engine& e) {
  std::vector<std::pair<std::string, std::string>> rows;
  e.with_database("test", [&](Database& db) {
    sqlite3_stmt* st = nullptr;
    // Ordering by id lets callers treat the rows as a sequence, with rows[0] as the first event.
    sqlite3_prepare_v2(db.handle(), "SELECT order_id, status FROM order_events ORDER BY id", -1, &st, nullptr);
    // SQLite's text pointers last only until the next step or the finalize, so each row is copied
    // into strings within the loop.
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
  });
  return rows;
}

TEST(EngineSubmit, VenueRefusalLeavesOneRejectedOrderUnderTheClientId) {
  EngineWithVenue t;
  // The explicit return type is required: a lambda that only throws would deduce void and not
  // convert to a function returning a string.
  t.venue->on_submit = [](const OrderRequest&) -> std::string { throw SdkError::exchange("insufficient balance"); };
  try {
    t.engine.submit_order(request(), "kalshi");
    FAIL() << "expected a refusal";
  } catch (const SdkError& e) {
    EXPECT_EQ(e.message(), "exchange error: insufficient balance");
  }
  EXPECT_EQ(t.engine.orders().open_count(), 0u);
  EXPECT_EQ(t.engine.orders().size(), 1u);
  // submit_order threw and so returned no id; the journal row is where the test learns the client
  // id it then looks up.
  auto rows = order_event_rows(t.engine);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, "rejected");
  auto o = t.engine.orders().get(rows[0].first);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->status, OrderStatus::Rejected);
  EXPECT_EQ(o->status_reason, std::optional<std::string>("exchange error: insufficient balance"));
  EXPECT_EQ(o->id.size(), 36u);  // the client id is a UUID
}

TEST(EngineSubmit, AcceptedOrderIsRekeyedAndJournaled) {
  EngineWithVenue t;
  EXPECT_EQ(t.engine.submit_order(request(), "kalshi"), "v1");
  auto o = t.engine.orders().get("v1");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->id, "v1");
  EXPECT_EQ(o->status, OrderStatus::Submitted);
  // One entry in total shows that the venue id replaced the client id rather than being added
  // beside it.
  EXPECT_EQ(t.engine.orders().size(), 1u);
  EXPECT_EQ(t.engine.orders().open_count(), 1u);
  EXPECT_EQ(order_event_rows(t.engine), (std::vector<std::pair<std::string, std::string>>{{"v1", "submitted"}}));
}

TEST(EngineFills, FillReportedBeforeTheRekeyStillReachesItsOrder) {
  EngineWithVenue t;
  // The venue accepts, and a fill for the new id is processed (another thread
  // polling) before the submitting thread re-keys the order.
  t.venue->on_submit = [&](const OrderRequest&) {
    // Called from within submit_order, on the same thread, while the engine does not yet know
    // "v1". The fill has to be held until the re-key and then applied: 4 of 10 gives
    // PartiallyFilled. The nested call would also hang if submit_order kept a non-recursive lock
    // needed by fill processing across the venue call.
    t.engine.process_exchange_fills({fill("f1", "v1", 4.0)});
    return std::string("v1");
  };
  t.engine.submit_order(request(10.0), "kalshi");
  auto o = t.engine.orders().get("v1");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->filled_size, 4.0);
  EXPECT_EQ(o->status, OrderStatus::PartiallyFilled);
  t.venue->on_submit = [&](const OrderRequest&) {
    // Same gap, but the early fill covers the whole order, so settling it must also take v2 out of
    // the open count.
    t.engine.process_exchange_fills({fill("f2", "v2", 10.0)});
    return std::string("v2");
  };
  t.engine.submit_order(request(10.0, 0.51), "kalshi");
  EXPECT_EQ(t.engine.orders().get("v2")->status, OrderStatus::Filled);
  EXPECT_EQ(t.engine.orders().open_count(), 1u);  // v1 still open, v2 done
}

TEST(EngineFills, ParkedFillsSettleOnlyOnTheirOwnOrder) {
  EngineWithVenue t;
  Fill other_market = fill("f1", "v1", 4.0);
  other_market.market_id = "elsewhere";
  t.engine.process_exchange_fills({other_market});  // no order v1, none being placed: not held
  t.engine.submit_order(request(10.0), "kalshi");   // becomes v1 on market m1
  // The order now has the id the earlier fill named, yet stays at 0: a fill that arrives with no
  // placement in flight is not kept for a later order.
  EXPECT_EQ(t.engine.orders().get("v1")->filled_size, 0.0);
  Fill paper_fill = fill("f2", "v2", 4.0);
  paper_fill.exchange = "paper";  // nothing being placed there: not held
  t.engine.process_exchange_fills({paper_fill});
  t.venue->on_submit = [](const OrderRequest&) { return std::string("v2"); };
  t.engine.submit_order(request(10.0, 0.51), "kalshi");
  EXPECT_EQ(t.engine.orders().get("v2")->filled_size, 0.0);
}

TEST(EngineFills, UnusableFillsTouchNothing) {
  EngineWithVenue t;
  t.engine.submit_order(request(10.0), "kalshi");
  // In turn: zero size, negative size, NaN price and infinite fee. Each case has one bad value, so
  // each check is exercised separately.
  struct Case {
    double size, price, fee;
  } cases[] = {{0.0, 0.5, 0.0}, {-1.0, 0.5, 0.0}, {1.0, std::nan(""), 0.0}, {1.0, 0.5, INFINITY}};
  int i = 0;
  for (const auto& c : cases) {
    // A fresh id per case, so that a rejection cannot come from the duplicate check instead of the
    // bad value.
    Fill f = fill("bad" + std::to_string(i++), "v1", c.size, c.price);
    f.fee = c.fee;
    EXPECT_EQ(t.engine.process_exchange_fills({f}), 0u);
  }
  auto o = t.engine.orders().get("v1");
  EXPECT_EQ(o->filled_size, 0.0);
  EXPECT_EQ(o->status, OrderStatus::Submitted);
  EXPECT_TRUE(t.engine.positions().empty());
  EXPECT_TRUE(t.engine.recent_fills().empty());
  EXPECT_EQ(order_event_rows(t.engine).size(), 1u);  // only the submission
}

TEST(EngineFills, DuplicatesInOneBatchAndLater) {
  EngineWithVenue t;
  t.engine.submit_order(request(10.0), "kalshi");
  // The return value counts fills accepted as new: the second "a" repeats an id from its own
  // batch, so the result is 1, not 2.
  EXPECT_EQ(t.engine.process_exchange_fills({fill("a", "v1", 4.0), fill("a", "v1", 4.0)}), 1u);
  EXPECT_EQ(t.engine.process_exchange_fills({fill("a", "v1", 4.0)}), 0u);
  t.venue->pending_fills = {fill("b", "v1", 6.0)};
  // The polling route, collect then process, must feed the same order: 4 already filled plus 6
  // completes the 10.
  EXPECT_EQ(t.engine.process_collected_fills(t.engine.collect_live_fills()), 1u);
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Filled);
  EXPECT_EQ(t.engine.orders().open_count(), 0u);
  // a further fill keeps it Filled without touching the count
  EXPECT_EQ(t.engine.process_exchange_fills({fill("c", "v1", 1.0)}), 1u);
  // 11 have now been filled against an order of 10, and the remainder stays at 0 instead of going
  // to -1.
  EXPECT_EQ(t.engine.orders().get("v1")->remaining_size, 0.0);
  EXPECT_EQ(t.engine.orders().open_count(), 0u);
}

TEST(EngineFills, SeenIdsAreForgottenInBulk) {
  EngineWithVenue t;
  std::vector<Fill> batch;
  // The bound is inclusive, giving 50,001 ids, one past 50,000. No order "x" exists, but the fills
  // still count as new, so this exercises the id memory alone.
  for (int i = 0; i <= 50'000; ++i) batch.push_back(fill("id" + std::to_string(i), "x", 1.0));
  EXPECT_EQ(t.engine.process_exchange_fills(batch), 50'001u);
  // The oldest 10,000 were forgotten after the batch: id0 counts as new again.
  EXPECT_EQ(t.engine.process_exchange_fills({fill("id0", "x", 1.0)}), 1u);
  // With id0 to id9999 forgotten, id10000 is the oldest id still remembered and so is a duplicate.
  EXPECT_EQ(t.engine.process_exchange_fills({fill("id10000", "x", 1.0)}), 0u);
}

TEST(EngineCancel, FailingVenueKeepsItsOrdersOpen) {
  EngineWithVenue t;
  t.venue->fail_cancels = true;
  t.engine.submit_order(request(), "kalshi");           // v1 on the failing venue
  // nullopt picks the primary venue, here paper. Its id is generated there, so the test keeps the
  // returned value.
  const std::string p = t.engine.submit_order(request(5.0, 0.4), std::nullopt);  // on paper
  EXPECT_EQ(t.engine.cancel_all(), 1u);                 // only paper's count
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Submitted);
  EXPECT_EQ(t.engine.orders().get(p)->status, OrderStatus::Canceled);
  EXPECT_EQ(t.engine.orders().get(p)->status_reason, std::optional<std::string>("cancel_all"));
  // A single cancel passes the venue's error to the caller, whereas cancel_all above carried on to
  // the other venue and returned a count.
  EXPECT_THROW(t.engine.cancel("v1"), SdkError);
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Submitted);
}

TEST(EngineCancel, OrdersPlacedDuringTheVenueCallsEndAsTheirVenueHoldsThem) {
  EngineWithVenue t;
  t.engine.submit_order(request(), "kalshi");
  // While the venues cancel, another thread places an order at the paper venue.
  struct Racing : ScriptedVenue {
    Engine* engine = nullptr;
    // Hides the base class's vector of the same name; this one holds the id of the single racing
    // order.
    std::string placed;
    CancelReport cancel_all() override {
      // The order goes in while the engine is partway through its venues, at a point where the
      // paper venue may or may not have been cancelled already.
      placed = engine->submit_order(OrderRequest::make("m2", Side::Yes, OrderSide::Buy, 1.0, 0.3), "paper");
      // An empty report confirms nothing, so this venue closes no orders itself.
      return {};
    }
    // A name of its own keeps this venue apart from the "kalshi" one already registered.
    const char* name() const override { return "alpaca"; }
  };
  auto racing = std::make_unique<Racing>();
  Racing* r = racing.get();
  r->engine = &t.engine;
  t.engine.add_client(std::move(racing));
  t.engine.cancel_all();
  ASSERT_FALSE(r->placed.empty());
  // Open while the paper venue holds it (its cancel came before the order),
  // closed when the paper venue's cancel came after and took it.
  auto* paper = dynamic_cast<PaperExchange*>(t.engine.resolve_exchange("paper").second);
  ASSERT_NE(paper, nullptr);
  EXPECT_EQ(t.engine.orders().get(r->placed)->is_open(), paper->order(r->placed)->is_open());
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Canceled);
}

TEST(EngineLifecycle, OrdersOfAFailingVenueStayOpen) {
  EngineWithVenue t;
  t.venue->fail_cancels = true;
  t.engine.submit_order(request(), "kalshi");
  const std::string p = t.engine.submit_order(request(5.0, 0.4), std::nullopt);
  t.engine.set_market_expiry("m1", now_unix() + 60.0);
  // The market is reported as handled even though one of its venues refused to cancel; only the
  // orders there stay open.
  EXPECT_EQ(t.engine.check_lifecycle(), std::vector<std::string>{"m1"});
  EXPECT_TRUE(t.engine.orders().get("v1")->is_open());
  EXPECT_EQ(t.engine.orders().get(p)->status_reason, std::optional<std::string>("lifecycle_expiry"));
}

TEST(EngineAmend, LiveReplacementCarriesOnlyWhatRemains) {
  EngineWithVenue t;
  int submitted = 0;
  std::vector<double> sizes;
  t.venue->on_submit = [&](const OrderRequest& r) {
    // Records what the venue was actually asked for, which for an amend is the replacement's size.
    sizes.push_back(r.size);
    return "v" + std::to_string(++submitted);
  };
  t.engine.submit_order(request(10.0), "kalshi");
  t.engine.process_exchange_fills({fill("f1", "v1", 4.0)});
  EXPECT_EQ(t.engine.amend_order("v1", 0.45, std::nullopt), "v2");
  EXPECT_EQ(sizes.back(), 6.0);  // not the original 10
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Canceled);
  EXPECT_EQ(t.engine.orders().get("v2")->remaining_size, 6.0);
  EXPECT_EQ(t.engine.orders().open_count(), 1u);
  // A given size is the new total, from which the amended order's own fills are taken. The 4
  // filled on v1 do not count against v2, so the venue sees 8 - 0 = 8.
  EXPECT_EQ(t.engine.amend_order("v2", std::nullopt, 8.0), "v3");  // new total 8 less the 0 filled on v2
  EXPECT_EQ(sizes.back(), 8.0);
}

TEST(EngineAmend, FailedResubmitCancelsOnlyWhenTheCancelHappened) {
  EngineWithVenue t;
  t.engine.submit_order(request(10.0), "kalshi");
  t.venue->fail_cancels = true;  // the venue refuses the cancel step: the order stands
  EXPECT_THROW(t.engine.amend_order("v1", 0.45, std::nullopt), SdkError);
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Submitted);
  t.venue->fail_cancels = false;
  t.venue->on_submit = [](const OrderRequest&) -> std::string { throw SdkError::exchange("rejected"); };
  // This time the cancel succeeds and the replacement is refused. Nothing is left at the venue, so
  // v1 must end as Canceled although the amend threw.
  EXPECT_THROW(t.engine.amend_order("v1", 0.45, std::nullopt), SdkError);
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Canceled);
  EXPECT_EQ(t.engine.orders().get("v1")->status_reason, std::optional<std::string>("amend_failed"));
}

TEST(EngineJournal, RowsFollowStatusesUnderThreads) {
  // Submitters race cancel-alls and ticks: each order's last journal row must
  // be its status in memory, so a restart lists exactly the open orders.
  EngineOptions o;
  o.db_path = ":memory:";
  RiskConfig rc;
  // The rate and position limits are lifted far beyond the load so that risk checks do not thin
  // out the race.
  rc.rate_limit_burst = 1'000'000;
  rc.rate_limit_sustained = 1'000'000;
  rc.max_position_per_market = 1e12;
  rc.max_portfolio_notional = 1e12;
  // Prices, markets and sides repeat across the loops, so the duplicate window is turned off.
  rc.dedup_window_ms = 0;
  o.risk_config = rc;
  Engine e(o);
  const std::string markets[3] = {"m0", "m1", "m2"};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Prices run from 0.30 to 0.69 around the ticked mid of 0.5, so some orders cross and fill
        // while others rest until a cancel-all takes them.
        const double price = 0.30 + 0.01 * ((i + t) % 40);
        try {
          e.submit_order(OrderRequest::make(markets[i % 3], Side::Yes,
                                            i % 2 ? OrderSide::Buy : OrderSide::Sell, 1.0, price),
                         std::nullopt);
        } catch (const SdkError&) {
          // The paper venue refuses a sell beyond what it holds: a rejected order, journalled too.
        }
      }
    });
  threads.emplace_back([&] {
    while (!stop) e.cancel_all();
  });
  threads.emplace_back([&] {
    while (!stop) e.cancel_all();  // two cancel-alls: still one terminal row per order
  });
  threads.emplace_back([&] {
    int i = 0;
    while (!stop) e.tick(markets[i++ % 3], 0.5, std::nullopt);
  });
  // Only the four submitters are joined here. The cancel and tick loops must keep running until
  // the last order is in, and they end only once `stop` is set, so they are joined after it.
  for (int t = 0; t < 4; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();

  // Read after every thread has joined, so neither side can change between the two listings.
  std::set<std::string> in_memory;
  for (const auto& ord : e.open_orders()) in_memory.insert(ord.id);
  const auto listed = e.db_open_order_ids();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), in_memory);

  std::map<std::string, int> terminal_rows;
  // Counts the rows that end an order. Two cancel-alls confirming the same order, or a fill racing
  // a cancel, would show up as a count of 2.
  for (const auto& [id, status] : order_event_rows(e))
    if (status == "filled" || status == "canceled" || status == "rejected") ++terminal_rows[id];
  for (const auto& [id, n] : terminal_rows) EXPECT_EQ(n, 1) << id;
}

TEST(EngineJournal, LiveAmendJournalsBothOrders) {
  EngineWithVenue t;
  int submitted = 0;
  t.venue->on_submit = [&](const OrderRequest&) { return "v" + std::to_string(++submitted); };
  t.engine.submit_order(request(10.0), "kalshi");
  EXPECT_EQ(t.engine.amend_order("v1", 0.45, std::nullopt), "v2");
  // v1 drops out only if its cancel was journalled, and v2 appears only if its submission was.
  EXPECT_EQ(t.engine.db_open_order_ids(), std::vector<std::string>{"v2"});
}

TEST(EngineFingerprints, OnlyLiveOrdersBlockAnIdenticalOrder) {
  // Each way an order ends without staying live gives its duplicate-window
  // entry back, so the identical order goes through at once.
  struct Case {
    const char* name;
    // Places an order and brings it to its end; the loop below then submits the order that must
    // not be blocked.
    std::function<void(EngineWithVenue&)> end_first;
  };
  const std::vector<Case> cases = {
      {"venue refusal",
       [](EngineWithVenue& t) {
         t.venue->on_submit = [](const OrderRequest&) -> std::string { throw SdkError::exchange("no"); };
         EXPECT_THROW(t.engine.submit_order(request(), "kalshi"), SdkError);
         t.venue->on_submit = [](const OrderRequest&) { return std::string("v2"); };
       }},
      {"event limit",
       [](EngineWithVenue& t) {
         // Puts m1 under the event limit of 50 set below: 60 is refused, while the follow-up order
         // of 10 fits.
         t.engine.register_event("ev", {"m1"});
         EXPECT_THROW(t.engine.submit_order(request(60.0), "kalshi"), SdkError);
       }},
      {"cancel", [](EngineWithVenue& t) { t.engine.submit_order(request(), "kalshi"); t.engine.cancel("v1"); }},
      {"cancel_all", [](EngineWithVenue& t) { t.engine.submit_order(request(), "kalshi"); t.engine.cancel_all(); }},
      {"cancel_market",
       [](EngineWithVenue& t) { t.engine.submit_order(request(), "kalshi"); t.engine.cancel_market("m1"); }},
      {"filled",
       [](EngineWithVenue& t) {
         t.engine.submit_order(request(), "kalshi");
         t.engine.process_exchange_fills({fill("f1", "v1", 10.0)});
       }},
  };
  RiskConfig rc;
  rc.max_position_per_event = 50.0;
  // A minute is far longer than a case takes, so the repeat order passes because the entry was
  // released, not because it ran out.
  rc.dedup_window_ms = 60'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, so no fingerprint, position or event registration carries over.
    EngineWithVenue t(":memory:", rc);
    c.end_first(t);
    // "v9" is an id no case uses, so the result can only be the new order.
    t.venue->on_submit = [](const OrderRequest&) { return std::string("v9"); };
    EXPECT_EQ(t.engine.submit_order(request(), "kalshi"), "v9");
    // ...and a live order still blocks its twin.
    EXPECT_THROW(t.engine.submit_order(request(), "kalshi"), SdkError);
  }
}

TEST(EngineAmend, RiskProjectionCountsOnlyWhatTheAmendCanAdd) {
  EngineOptions o;
  RiskConfig rc;
  // Chosen between the two outcomes below: a projection of 10 passes and one of 13 is refused.
  rc.max_position_per_market = 12.0;
  o.risk_config = rc;
  Engine e(o);
  auto v = std::make_unique<ScriptedVenue>();
  ScriptedVenue* venue = v.get();
  e.add_client(std::move(v));
  int submitted = 0;
  venue->on_submit = [&](const OrderRequest&) { return "v" + std::to_string(++submitted); };
  e.submit_order(request(10.0), "kalshi");
  e.process_exchange_fills({fill("f1", "v1", 4.0)});
  // Position 4 (this order's fills) + what a Buy of 10 can still add (6) = 10.
  EXPECT_EQ(e.amend_order("v1", 0.45, std::nullopt), "v2");
  // The replacement v2 has filled nothing: resized to 9 it can add 9 to the 4 held.
  try {
    e.amend_order("v2", std::nullopt, 9.0);
    FAIL() << "expected a refusal";
  } catch (const SdkError& err) {
    // Checks the projected figure, 4 held + 9 = 13, so a refusal for some other reason does not
    // pass.
    EXPECT_NE(err.message().find("projected 13"), std::string::npos) << err.message();
  }
}

TEST(EngineAmend, AmendingAFinishedOrderIsRefusedAsNotFound) {
  EngineWithVenue t;
  t.engine.submit_order(request(10.0), "kalshi");
  t.engine.process_exchange_fills({fill("f1", "v1", 10.0)});
  try {
    t.engine.amend_order("v1", 0.45, std::nullopt);
    FAIL() << "expected a refusal";
  } catch (const SdkError& err) {
    EXPECT_EQ(err.message(), "order error: order not found for amendment: v1");
  }
  EXPECT_EQ(t.engine.orders().get("v1")->status, OrderStatus::Filled);
}

TEST(EngineJournal, TwoCommitsPerPaperRoundTrip) {
  // Submit writes the "submitted" row; the tick's fill row and "filled" row
  // share one transaction.
  const auto path = std::filesystem::temp_directory_path() / ("zv_commits_" + std::to_string(::getpid()) + ".db");
  // Clears a leftover from an earlier run with the same process id, whose rows would upset the
  // counts; a missing file is not an error.
  std::filesystem::remove(path);
  {
    EngineOptions o;
    o.db_path = path.string();
    RiskConfig rc;
    // The same buy and the same sell return every second trip, so the duplicate window is off.
    rc.dedup_window_ms = 0;
    o.risk_config = rc;
    Engine e(o);
    std::uint64_t before = 0;
    // Read once the engine is up, so commits made while opening the database are left out of the
    // difference.
    e.with_database("test", [&](Database& db) { before = db.commit_count(); });
    constexpr int kTrips = 20;
    for (int i = 0; i < kTrips; ++i) {
      // Even trips buy at 0.6 and odd ones sell at 0.4, so both cross the 0.5 tick and fill at
      // once. Buying first gives the paper venue the holding that the next sell needs.
      e.submit_order(OrderRequest::make("m1", Side::Yes, i % 2 ? OrderSide::Sell : OrderSide::Buy, 1.0,
                                        i % 2 ? 0.4 : 0.6),
                     std::nullopt);
      ASSERT_EQ(e.tick("m1", 0.5, std::nullopt), 1u);
    }
    std::uint64_t after = 0;
    e.with_database("test", [&](Database& db) { after = db.commit_count(); });
    // 20 trips at two commits each make 40; a separate commit for the fill row would make it 60.
    EXPECT_EQ(after - before, 2u * kTrips);
    const auto rows = order_event_rows(e);
    EXPECT_EQ(rows.size(), 2u * kTrips);  // nothing lost by sharing the commit
  }
  // Comes after the inner scope has destroyed the engine, so its database is no longer in use when
  // the file goes.
  std::filesystem::remove(path);
}

}  // namespace
