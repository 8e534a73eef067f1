// The feed runtime under concurrent control: starts, stops, restarts and
// manager-wide stops from several threads while tasks race their timers
// against the stop signals, managers dropped with feeds running, real
// polled and streaming feeds against loopback servers that never answer,
// and the one-writer rule of a replaced name. Meant to run under ASan/UBSan
// as well (make test SANITIZE=1), where a completion handled on two workers
// at once shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "feeds/manager.hpp"
#include "feeds/polling/tasks.hpp"
#include "feeds/streaming/binance.hpp"
#include "net/endpoints.hpp"
#include "net/fake_server.hpp"

namespace {

using namespace zv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "prefix<n>" (built by appending: GCC 12 warns wrongly about
// literal + std::string here).
std::string named(const char* prefix, unsigned n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

std::atomic<unsigned> g_task_ids{0};

// Writes its own id as the source, then sleeps a few hundred microseconds:
// its timer keeps completing while the stops come. One in four waits for the
// stop instead.
boost::asio::awaitable<void> racing_task(feeds::FeedTaskContext ctx, FeedConfig) {
  const unsigned id = ++g_task_ids;
  std::minstd_rand rng(id);
  ctx.set_connected(true);
  if (rng() % 4 == 0) {
    co_await ctx.wait_stop();
    ctx.set_connected(false);
    co_return;
  }
  for (;;) {
    FeedSnapshot s;
    s.price = 0.5;
    s.timestamp = now_unix();
    s.source = named("task:", id);
    if (ctx.put_snapshot(s)) ctx.record_update(s.timestamp);
    const bool stopped = co_await ctx.sleep(std::chrono::microseconds(rng() % 400));
    if (stopped) break;
  }
  ctx.set_connected(false);
}

std::atomic<int> g_rest_live{0};
std::atomic<int> g_rest_ended{0};

// The real REST task, counted while it runs and when it has ended.
boost::asio::awaitable<void> counted_rest(feeds::FeedTaskContext ctx, FeedConfig config) {
  ++g_rest_live;
  co_await feeds::run_rest_feed(std::move(ctx), std::move(config));
  --g_rest_live;
  ++g_rest_ended;
}

// Sets an environment variable for one test, restoring it afterwards. Set
// before the test starts any thread.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 600; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

FeedManager::TaskTable table_with(feeds::FeedTask rest, feeds::FeedTask binance, feeds::FeedTask others) {
  FeedManager::TaskTable t{};
  t.fill(others);
  t[static_cast<std::size_t>(FeedKind::REST)] = rest;
  t[static_cast<std::size_t>(FeedKind::BinanceWS)] = binance;
  return t;
}

TEST(FeedRuntimeStress, StartsStopsRestartsAndDropsFromSeveralThreads) {
  // A server that reads each request and never answers, and one that takes
  // connections and never speaks: the feeds' requests and WebSocket
  // handshakes hang until they are stopped.
  zvtest::FakeServer silent([](const zvtest::Recorded&, int) { return zvtest::stall(); });
  zvtest::FakeServer mute([](const zvtest::Recorded&, int) { return zvtest::stall(); },
                          zvtest::FakeServer::Mode::Hold);
  ScopedEnv allow(kUrlGuardAllowVariable, "127.0.0.1/32");
  ScopedEnv endpoints(net::kEndpointsVariable, named("binance_ws=http://127.0.0.1:", mute.port()));

  const auto table = table_with(feeds::run_rest_feed, feeds::streaming::run_binance_feed, racing_task);
  const auto config_for = [&](unsigned n) {
    switch (n % 3) {
      case 0: return FeedConfig(feedcfg::REST{silent.url("/hang"), 0.02});
      case 1: return FeedConfig(feedcfg::BinanceWS{"BTCUSDT"});
      default: return FeedConfig(feedcfg::Calendar{});
    }
  };

  FeedManager shared(table);
  const auto deadline = Clock::now() + 1500ms;
  std::atomic<int> failures{0};
  std::atomic<int> drops{0};
  auto worker = [&](unsigned seed) {
    std::minstd_rand rng(seed);
    try {
      while (Clock::now() < deadline) {
        const unsigned n = rng() % 6;
        const std::string name = named("feed", n);
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2: shared.start_feed(name, config_for(n)); break;
          case 3: shared.stop_feed(name); break;
          case 4:  // what the engine's restart does
            shared.stop_feed(name);
            shared.start_feed(name, config_for(n));
            break;
          case 5:
            if (rng() % 4 == 0) shared.stop_all();
            break;
          default: {
            // A manager dropped with its feeds running (or just starting).
            FeedManager m(table);
            for (unsigned i = 0; i < 3; ++i) m.start_feed(named("own", i), config_for(rng()));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            ++drops;
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      ++failures;
      ADD_FAILURE() << "worker failed: " << e.what();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back(worker, 17 + i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(drops.load(), 0);

  // Every task still running ends at the manager-wide stop.
  shared.stop_all();
  for (unsigned n = 0; n < 6; ++n) {
    const std::string name = named("feed", n);
    EXPECT_TRUE(shared.join(name, 5000ms)) << name;
    EXPECT_FALSE(shared.is_running(name)) << name;
  }
}

TEST(FeedRuntime, ReplacedNameHasOneWriter) {
  FeedManager m(table_with(racing_task, racing_task, racing_task));
  for (int round = 0; round < 40; ++round) {
    m.start_feed("one", FeedConfig(feedcfg::Calendar{}));
    // Everything written from here on comes from the task just started.
    std::set<std::string> writers;
    for (int i = 0; i < 20; ++i) {
      if (auto s = m.snapshot("one"); s && !s->source.empty()) writers.insert(s->source);
      std::this_thread::sleep_for(100us);
    }
    EXPECT_LE(writers.size(), 1u) << "round " << round;
  }
  m.stop_all();
  EXPECT_TRUE(m.join("one", 3000ms));
}

TEST(FeedRuntime, StopAndReplacementAbandonTheRequestInFlight) {
  zvtest::FakeServer silent([](const zvtest::Recorded&, int) { return zvtest::stall(); });
  ScopedEnv allow(kUrlGuardAllowVariable, "127.0.0.1/32");
  const int before = g_rest_live.load();
  FeedManager m(table_with(counted_rest, racing_task, racing_task));

  // A stop ends a task whose request the server holds.
  m.start_feed("stop", FeedConfig(feedcfg::REST{silent.url("/stop"), 0.01}));
  ASSERT_TRUE(eventually([&] { return silent.request_count() >= 1; }));
  m.stop_feed("stop");
  EXPECT_TRUE(m.join("stop", 3000ms));
  EXPECT_EQ(m.metrics("stop")->error_count, 0u);  // an abandoned request is no source failure

  // Replacing such a task ends it before the start returns, and the wait for
  // it is one of the start's blocking steps (run without the interpreter
  // lock from Python).
  int steps = 0;
  const FeedManager::BlockingRunner runner = [&](const std::function<void()>& step) {
    ++steps;
    step();
  };
  m.start_feed("r", FeedConfig(feedcfg::REST{silent.url("/r"), 0.01}), runner);
  const int fresh_steps = steps;
  ASSERT_TRUE(eventually([&] { return silent.request_count() >= 2; }));
  EXPECT_EQ(g_rest_live.load(), before + 1);
  const int ended = g_rest_ended.load();
  steps = 0;
  m.start_feed("r", FeedConfig(feedcfg::REST{silent.url("/r2"), 3600.0}), runner);
  EXPECT_EQ(g_rest_ended.load(), ended + 1);  // the replaced task has ended
  EXPECT_EQ(steps, fresh_steps + 1);
  EXPECT_TRUE(m.is_running("r"));
  EXPECT_TRUE(eventually([&] { return g_rest_live.load() == before + 1; }));
  m.stop_all();
  EXPECT_TRUE(m.join("r", 3000ms));
  EXPECT_EQ(g_rest_live.load(), before);
}

TEST(FeedRuntime, ConcurrentStartsOfNewNamesKeepTheLimit) {
  FeedManager m(table_with(racing_task, racing_task, racing_task));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 20; ++i) {
        try {
          m.start_feed(named(named("t", t).append("-").c_str(), i), FeedConfig(feedcfg::Calendar{}));
        } catch (const SdkError&) {
          ++refused;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.config_count(), FeedManager::kMaxFeeds);
  EXPECT_EQ(refused.load(), 80 - static_cast<int>(FeedManager::kMaxFeeds));
}

// Writes an update every millisecond on its worker until stopped.
boost::asio::awaitable<void> ticking_task(feeds::FeedTaskContext ctx, FeedConfig) {
  for (;;) {
    FeedSnapshot s;
    s.price = 0.5;
    s.timestamp = now_unix();
    s.source = "tick";
    if (ctx.put_snapshot(s)) ctx.record_update(s.timestamp);
    const bool stopped = co_await ctx.sleep(1ms);
    if (stopped) break;
  }
}

// A resolver for the guard that holds every look-up of "slow.test" made off
// the test's thread, after the first, until released.
struct HeldResolver {
  std::thread::id test_thread = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  int held = 0;       // look-ups waiting now
  int returned = 0;   // held look-ups that have returned

  std::vector<IpAddress> resolve(const std::string& host) {
    std::unique_lock l(mu);
    if (host == "slow.test" && std::this_thread::get_id() != test_thread && ++calls > 1) {
      ++held;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      --held;
      ++returned;
      cv.notify_all();
    }
    return {*IpAddress::parse("127.0.0.1")};
  }
  template <class P>
  bool wait(P pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return pred(); });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(FeedRuntime, HostLookUpsRunOffTheWorkersAndAStopDoesNotWaitForThem) {
  zvtest::FakeServer silent([](const zvtest::Recorded&, int) { return zvtest::stall(); });
  auto resolver = std::make_shared<HeldResolver>();
  UrlGuardPolicy policy;
  policy.set_allow_list("127.0.0.1/32");
  policy.resolve = [resolver](const std::string& host) { return resolver->resolve(host); };
  const std::string slow_url = "http://slow.test:" + std::to_string(silent.port()) + "/p";

  auto m = std::make_unique<FeedManager>(table_with(feeds::run_rest_feed, ticking_task, ticking_task));
  m->set_url_policy(policy);
  // Two workers: the polled feed shares its worker with one of the tickers.
  m->start_feed("slow", FeedConfig(feedcfg::REST{slow_url, 0.01}));
  m->start_feed("tick1", FeedConfig(feedcfg::BinanceWS{"BTCUSDT"}));
  m->start_feed("tick2", FeedConfig(feedcfg::BinanceWS{"BTCUSDT"}));
  // The start-up check passed; the look-up before the first request is held.
  ASSERT_TRUE(resolver->wait([&] { return resolver->held == 1; }));

  // Both workers keep serving their other feeds meanwhile.
  const auto updates = [&](const char* name) { return m->metrics(name)->update_count; };
  const std::uint64_t t1 = updates("tick1"), t2 = updates("tick2");
  EXPECT_TRUE(eventually([&] { return updates("tick1") >= t1 + 20 && updates("tick2") >= t2 + 20; }))
      << updates("tick1") - t1 << " and " << updates("tick2") - t2 << " updates during the look-up";

  // The stop ends the task without waiting for the look-up, and reports nothing.
  m->stop_feed("slow");
  const bool ended = m->join("slow", 3000ms);
  EXPECT_TRUE(ended);
  if (!ended) resolver->release();  // a task stuck in the look-up would hold the manager's drop
  EXPECT_EQ(m->metrics("slow")->error_count, 0u);
  EXPECT_EQ(silent.request_count(), 0);

  // The manager goes with the look-up still held; its late answer finds no
  // one to tell.
  m->stop_all();
  m.reset();
  {
    std::lock_guard l(resolver->mu);
    EXPECT_EQ(resolver->held, 1);
  }
  resolver->release();
  EXPECT_TRUE(resolver->wait([&] { return resolver->returned == 1; }));
}

// A stream's opening on the feed runtime: the host look-up (and for TLS the
// context with its trusted certificates) made on the blocking pool, the
// connection reaches the server, and a stop during the handshake ends the
// task at once.
TEST(FeedRuntime, StreamOpeningsReachTheServerAndStopDuringTheHandshake) {
  for (const char* scheme : {"http", "https"}) {
    zvtest::FakeServer mute([](const zvtest::Recorded&, int) { return zvtest::stall(); },
                            zvtest::FakeServer::Mode::Hold);
    ScopedEnv endpoints(net::kEndpointsVariable,
                        std::string("binance_ws=") + scheme + "://127.0.0.1:" + std::to_string(mute.port()));
    FeedManager m(table_with(racing_task, feeds::streaming::run_binance_feed, racing_task));
    m.start_feed("s", FeedConfig(feedcfg::BinanceWS{"BTCUSDT"}));
    EXPECT_TRUE(eventually([&] { return mute.connections() >= 1; })) << scheme;
    m.stop_feed("s");
    EXPECT_TRUE(m.join("s", 3000ms)) << scheme;
    EXPECT_FALSE(m.metrics("s")->is_connected) << scheme;
  }
}

}  // namespace
