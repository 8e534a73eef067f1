// The feed manager with scripted tasks in place of the network feeds: slots,
// same-name starts, latched stops, restarts, copies and the write rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "engine/engine.hpp"
#include "feeds/manager.hpp"

namespace {

using namespace zv;
using namespace std::chrono_literals;

std::atomic<int> g_live{0};
std::atomic<int> g_started{0};

// Waits for a stop; counts the live tasks.
boost::asio::awaitable<void> waiting_task(feeds::FeedTaskContext ctx, FeedConfig) {
  ++g_live;
  ++g_started;
  ctx.set_connected(true);
  co_await ctx.wait_stop();
  ctx.set_connected(false);
  --g_live;
}

// Busy (not waiting) for a while at its start, then waits between "polls".
boost::asio::awaitable<void> busy_task(feeds::FeedTaskContext ctx, FeedConfig) {
  ++g_live;
  std::this_thread::sleep_for(150ms);  // a stop raised now must not be missed
  // (GCC 12 miscompiles a co_await inside a loop condition: keep it a statement.)
  for (;;) {
    const bool stopped = co_await ctx.sleep(1h);
    if (stopped) break;
  }
  --g_live;
}

// Writes one update, then waits.
boost::asio::awaitable<void> writing_task(feeds::FeedTaskContext ctx, FeedConfig) {
  FeedSnapshot s;
  s.price = 0.42;
  s.bid = 0.41;
  s.ask = 0.43;
  s.timestamp = now_unix();
  s.source = "scripted:" + ctx.name();
  ctx.put_snapshot(s);
  ctx.put_snapshot(ctx.instrument_key("X"), s);
  ctx.record_update(s.timestamp);
  FeedSnapshot bad = s;
  bad.bid = std::numeric_limits<double>::quiet_NaN();
  if (ctx.put_snapshot(ctx.instrument_key("NAN"), bad)) ctx.record_error("stored a NaN");
  co_await ctx.wait_stop();
}

FeedManager::TaskTable table(feeds::FeedTask t) {
  FeedManager::TaskTable tt{};
  tt.fill(t);
  return tt;
}

std::string feed_name(int i) {
  std::string s = "f";
  s += std::to_string(i);
  return s;
}

FeedConfig binance(const std::string& sym = "BTC") { return FeedConfig(feedcfg::BinanceWS{sym}); }

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(FeedManagerSlots, LimitCountsDistinctNamesAndSurvivesStops) {
  FeedManager m(table(waiting_task));
  for (int i = 0; i < 50; ++i) m.start_feed(feed_name(i), binance());
  try {
    m.start_feed("f50", binance());
    FAIL() << "51st feed accepted";
  } catch (const SdkError& e) {
    EXPECT_EQ(e.message(), "validation error: Maximum feed count (50) reached");
  }
  // Replacing a stored name reuses its own slot.
  EXPECT_NO_THROW(m.start_feed("f7", binance("ETH")));
  EXPECT_EQ(m.config(std::string("f7"))->get<feedcfg::BinanceWS>()->symbol, "ETH");
  m.stop_all();
  EXPECT_THROW(m.start_feed("another", binance()), SdkError);
  EXPECT_EQ(m.config_count(), 50u);
}

TEST(FeedManagerStart, FreshEntriesAndGuard) {
  FeedManager g(table(waiting_task));
  UrlGuardPolicy p;
  p.resolve = [](const std::string&) { return std::vector<IpAddress>{}; };
  g.set_url_policy(p);
  try {
    g.start_feed("r", FeedConfig(feedcfg::REST{"http://10.0.0.1/", 5.0}));
    FAIL();
  } catch (const SdkError& e) {
    EXPECT_EQ(e.detail().rfind("URL points to private network (", 0), 0u) << e.detail();
  }
  EXPECT_FALSE(g.snapshot("r"));
  EXPECT_FALSE(g.metrics("r"));
  EXPECT_FALSE(g.config("r"));
  // An empty calendar URL is not checked.
  EXPECT_NO_THROW(g.start_feed("cal", FeedConfig(feedcfg::Calendar{})));
  // Fresh metrics, and no snapshot before the task's first update.
  EXPECT_FALSE(g.snapshot("cal"));
  EXPECT_EQ(g.all_snapshots().count("cal"), 0u);
  auto mt = g.metrics("cal");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->update_count, 0u);
  EXPECT_EQ(mt->last_error, "");
  EXPECT_TRUE(g.is_running("cal"));
}

TEST(FeedManagerStop, LatchedStopEndsABusyTask) {
  FeedManager m(table(busy_task));
  const int before = g_live.load();
  m.start_feed("busy", binance());
  ASSERT_TRUE(eventually([&] { return g_live.load() == before + 1; }));
  m.stop_feed("busy");  // raised while the task is busy, not waiting
  EXPECT_TRUE(m.join("busy", 3000ms));
  EXPECT_FALSE(m.is_running("busy"));
  EXPECT_FALSE(m.metrics("busy")->is_connected);

  // The same for the manager-wide stop; a start afterwards runs normally.
  m.start_feed("busy2", binance());
  ASSERT_TRUE(eventually([&] { return m.is_running("busy2"); }));
  m.stop_all();
  EXPECT_TRUE(m.join("busy2", 3000ms));
  m.start_feed("after", binance());
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(m.is_running("after"));
}

TEST(FeedManagerStart, SameNameReplacesTheRunningTask) {
  FeedManager m(table(waiting_task));
  const int before = g_live.load();
  m.start_feed("a", binance());
  ASSERT_TRUE(eventually([&] { return g_live.load() == before + 1; }));
  m.start_feed("a", binance("ETH"));
  ASSERT_TRUE(eventually([&] { return g_started.load() >= 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_live.load(), before + 1);  // the first task was stopped and joined
  EXPECT_TRUE(m.is_running("a"));
  m.stop_feed("a");
  EXPECT_TRUE(m.join("a", 3000ms));
  EXPECT_EQ(g_live.load(), before);
}

// Notes the thread it starts on, whether its timer fired there too, and
// waits (bounded) for every other placed task to have started: tasks on the
// two workers run at the same time.
struct PlacedRecord {
  std::mutex mu;
  std::map<std::string, std::thread::id> started_on;
  std::map<std::string, bool> timer_on_same_thread;
  std::atomic<int> want{0};
};
PlacedRecord g_placed;

boost::asio::awaitable<void> placed_task(feeds::FeedTaskContext ctx, FeedConfig) {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard l(g_placed.mu);
    g_placed.started_on[ctx.name()] = me;
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::size_t seen = 0;
    {
      std::lock_guard l(g_placed.mu);
      seen = g_placed.started_on.size();
    }
    if (static_cast<int>(seen) >= g_placed.want.load() || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(1ms);  // busy: blocks its worker, not the other
  }
  const bool stopped = co_await ctx.sleep(1ms);
  {
    std::lock_guard l(g_placed.mu);
    g_placed.timer_on_same_thread[ctx.name()] = std::this_thread::get_id() == me;
  }
  if (!stopped) co_await ctx.wait_stop();
}

TEST(FeedManagerWorkers, TasksRunConcurrentlyOnTheirOwnWorkerAndAFreedWorkerIsReused) {
  {
    // Fresh records when the test is run again in the same process.
    std::lock_guard l(g_placed.mu);
    g_placed.started_on.clear();
    g_placed.timer_on_same_thread.clear();
  }
  FeedManager m(table(placed_task));
  g_placed.want = 2;
  m.start_feed("a", binance());
  m.start_feed("b", binance());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(g_placed.mu);
    return g_placed.timer_on_same_thread.size() == 2;
  }));
  std::thread::id on_a, on_b;
  {
    std::lock_guard l(g_placed.mu);
    on_a = g_placed.started_on["a"];
    on_b = g_placed.started_on["b"];
    // Each waited for the other to start while busy: two workers, one each.
    EXPECT_NE(on_a, on_b);
    EXPECT_TRUE(g_placed.timer_on_same_thread["a"]);
    EXPECT_TRUE(g_placed.timer_on_same_thread["b"]);
  }
  // Stopping one frees its worker: the next start goes there.
  m.stop_feed("a");
  ASSERT_TRUE(m.join("a", 3000ms));
  g_placed.want = 0;
  m.start_feed("c", binance());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(g_placed.mu);
    return g_placed.timer_on_same_thread.count("c") == 1;
  }));
  std::lock_guard l(g_placed.mu);
  EXPECT_EQ(g_placed.started_on["c"], on_a);
  EXPECT_TRUE(g_placed.timer_on_same_thread["c"]);
}

TEST(FeedManagerWrites, TasksWriteKeysSkipNonFiniteAndCopiesAreIndependent) {
  FeedManager m(table(writing_task));
  m.start_feed("w", binance());
  ASSERT_TRUE(eventually([&] { return m.snapshot("w:X").has_value(); }));
  auto all = m.all_snapshots();
  EXPECT_EQ(all.size(), 2u);  // "w" and "w:X"; the NaN write was skipped
  EXPECT_EQ(all.at("w").source, "scripted:w");
  EXPECT_EQ(m.metrics("w")->update_count, 1u);
  EXPECT_EQ(m.metrics("w")->error_count, 0u);
  EXPECT_FALSE(m.metrics("w:X"));
  EXPECT_FALSE(m.orderbook("w"));  // not a book feed: no order book written

  all.at("w").price = 99.0;
  EXPECT_EQ(m.snapshot("w")->price, 0.42);
  FeedSnapshot inf;
  inf.price = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(m.put_snapshot("w", inf));
  EXPECT_EQ(m.snapshot("w")->price, 0.42);

  OrderbookSnapshot book;
  book.bids = {{0.40, 1.0}, {0.45, 2.0}};
  book.asks = {{0.60, 1.0}, {0.55, 3.0}};
  EXPECT_TRUE(m.put_orderbook("w", book));
  EXPECT_EQ(m.orderbook("w")->bids.front().first, 0.45);
  EXPECT_EQ(m.orderbook("w")->asks.front().first, 0.55);
}

// ---- through the engine

struct EngineFeeds {
  Engine engine{[] {
    EngineOptions o;
    o.db_path = ":memory:";
    return o;
  }()};
  FeedManager* m = nullptr;
  explicit EngineFeeds(feeds::FeedTask t = waiting_task) {
    auto mgr = std::make_unique<FeedManager>(table(t));
    m = mgr.get();
    engine.install_feed_manager(std::move(mgr));
  }
};

TEST(EngineFeeds, RestartResetsCountersAndReportsFailure) {
  EngineFeeds t;
  t.engine.restart_feed("never");  // warns, raises nothing
  for (int i = 0; i < 50; ++i) t.engine.start_feed(feed_name(i), "binance_ws", "BTC", "", 5.0, "");
  // With fifty stored, restarting one of them still works.
  t.m->put_snapshot("f3", FeedSnapshot{0.5, 1.0, "x"});
  EXPECT_NO_THROW(t.engine.restart_feed("f3"));
  EXPECT_FALSE(t.engine.feed_snapshot("f3"));  // none until the new task's first update
  EXPECT_TRUE(t.engine.is_feed_running("f3"));

  // A restart the guard now refuses raises instead of leaving the feed silently stopped.
  EngineFeeds r;
  UrlGuardPolicy allow;
  allow.set_allow_list("127.0.0.1/32");
  r.m->set_url_policy(allow);
  r.engine.start_feed("rest", "rest", "", "http://127.0.0.1:9/x", 5.0, "");
  r.m->set_url_policy(UrlGuardPolicy{});
  try {
    r.engine.restart_feed("rest");
    FAIL() << "restart accepted";
  } catch (const ArgError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("validation error: URL points to localhost (", 0), 0u) << e.what();
  }
}

TEST(EngineFeeds, NeutralResultsWithoutManagerAndFeedAge) {
  Engine e{EngineOptions{}};
  EXPECT_FALSE(e.feed_snapshot("x"));
  EXPECT_TRUE(e.all_feed_snapshots().empty());
  EXPECT_FALSE(e.feed_age("x"));
  EXPECT_FALSE(e.is_feed_running("x"));
  EXPECT_FALSE(e.record_tick("x", "m"));
  EXPECT_TRUE(e.query_ticks("x", 0, 1e12, 10).empty());
  EXPECT_EQ(e.tick_count("x"), 0u);
  EXPECT_EQ(e.purge_old_ticks(0), 0u);
  e.stop_feeds();
  e.stop_feed("x");
  e.restart_feed("x");

  EngineFeeds t;
  t.m->put_snapshot("old", FeedSnapshot{0.5, now_unix() - 100.0, "s"});
  EXPECT_NEAR(*t.engine.feed_age("old"), 100.0, 1.0);
  t.m->put_snapshot("fresh", FeedSnapshot{});
  EXPECT_FALSE(t.engine.feed_age("fresh"));
}

TEST(EngineTicks, RoundTripAndPurge) {
  EngineFeeds t;
  Engine& e = t.engine;
  EXPECT_FALSE(e.record_tick("f", "m"));  // no snapshot
  t.m->put_snapshot("f", FeedSnapshot{0.0, 5.0, "s"});
  EXPECT_FALSE(e.record_tick("f", "m"));  // not delivered yet (price 0)
  for (int i = 1; i <= 5; ++i) {
    t.m->put_snapshot("f", FeedSnapshot{0.1 * i, 100.0 + i, "src", 0.09, 0.11, 7.0});
    EXPECT_TRUE(e.record_tick("f", i % 2 ? "m1" : "m2"));
  }
  EXPECT_TRUE(e.record_tick("f", "m1"));  // same timestamp again: a second row
  EXPECT_EQ(e.tick_count("f"), 6u);
  auto rows = e.query_ticks("f", 101.0, 102.0, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].timestamp, 101.0);
  EXPECT_EQ(rows[0].source, "src");
  EXPECT_EQ(rows[0].volume_24h, 7.0);
  EXPECT_EQ(e.query_ticks("f", 0.0, 1e9, 2).size(), 2u);
  EXPECT_EQ(e.query_ticks("f", 0.0, 1e9, 2)[0].timestamp, 101.0);
  EXPECT_TRUE(e.query_ticks("f", 200.0, 100.0, 10).empty());
  EXPECT_EQ(e.purge_old_ticks(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(e.purge_old_ticks(3600.0), 0u);
  EXPECT_EQ(e.purge_old_ticks(-1.0), 6u);
  EXPECT_EQ(e.purge_old_ticks(-1.0), 0u);
}

}  // namespace
