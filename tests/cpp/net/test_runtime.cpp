#include "net/runtime.hpp"
#include "net/exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <utility>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zv::net::Runtime;

TEST(NetRuntime, RunsWorkOnItsWorkersAndHandsBackResults) {
  auto rt = zv::net::make_venue_runtime();
  EXPECT_EQ(rt->worker_count(), 2u);
  EXPECT_FALSE(rt->in_worker_thread());

  const auto caller = std::this_thread::get_id();
  const auto worker = rt->run_blocking([&] {
    EXPECT_TRUE(rt->in_worker_thread());
    return std::this_thread::get_id();
  });
  EXPECT_NE(worker, caller);
  EXPECT_EQ(rt->run_blocking([] { return std::string("done"); }), "done");
  rt->run_blocking([] {});  // void works too

  // Exceptions travel back to the caller unchanged.
  EXPECT_THROW(rt->run_blocking([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  try {
    rt->run_blocking([] { throw zv::SdkError::exchange("refused"); });
    FAIL();
  } catch (const zv::SdkError& e) {
    EXPECT_EQ(e.kind(), zv::SdkError::Kind::ExchangeError);
  }
  // The runtime still serves work after a failure.
  EXPECT_EQ(rt->run_blocking([] { return 7; }), 7);
}

TEST(NetRuntime, NestedRunBlockingRunsInlineInsteadOfDeadlocking) {
  auto rt = Runtime::create(1);  // a single worker would deadlock on a nested wait
  const int v = rt->run_blocking([&] { return rt->run_blocking([] { return 5; }) + 1; });
  EXPECT_EQ(v, 6);
}

TEST(NetRuntime, BlockOnRunsCoroutinesWithTimers) {
  auto rt = Runtime::create(2);
  auto task = [](Runtime* r) -> boost::asio::awaitable<int> {
    auto timer = r->make_timer();
    timer.expires_after(1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return 41 + 1;
  };
  EXPECT_EQ(rt->block_on(task(rt.get())), 42);
  // Not from inside: that would wait on the runtime from its own worker.
  EXPECT_THROW(rt->run_blocking([&] { return rt->block_on(task(rt.get())); }), zv::SdkError);
}

TEST(NetRuntime, WorkersSurviveAJobThatThrows) {
  auto rt = Runtime::create(1);
  rt->post([] { throw std::runtime_error("escaped"); });
  EXPECT_EQ(rt->run_blocking([] { return 3; }), 3);
}

TEST(NetRuntime, CreationFailureIsAnInternalError) {
  try {
    (void)Runtime::create(0);
    FAIL();
  } catch (const zv::SdkError& e) {
    EXPECT_EQ(e.kind(), zv::SdkError::Kind::InternalError);
    EXPECT_EQ(e.detail().rfind("failed to create runtime: ", 0), 0u) << e.detail();
  }
}

TEST(NetRuntime, LastHandleStopsAndJoinsWorkers) {
  std::weak_ptr<Runtime> weak;
  {
    auto rt = Runtime::create(2);
    weak = rt;
    auto copy = rt;  // shared handles
    rt.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(copy->run_blocking([] { return 1; }), 1);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(NetRuntime, LastHandleDroppedOnItsOwnWorker) {
  std::atomic<bool> dropped{false};
  std::weak_ptr<Runtime> weak;
  {
    auto rt = Runtime::create(2);
    weak = rt;
    // The job owns the last handle: it goes on a worker thread, which cannot
    // join itself.
    rt->post([keep = rt, &dropped]() mutable {
      keep.reset();
      dropped = true;
    });
  }
  while (!dropped) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}


// The exit's halt: the job in progress ends first, the workers are joined,
// queued work never runs, and the runtime is still dropped cleanly after.
TEST(NetRuntime, HaltJoinsTheWorkersAndRunsNothingQueued) {
  for (auto layout : {Runtime::Layout::Shared, Runtime::Layout::PerWorker}) {
    auto rt = Runtime::create(2, layout);
    std::atomic<int> ran{0};
    std::atomic<bool> begun{false};
    rt->post([&] {
      begun = true;
      std::this_thread::sleep_for(50ms);
      ++ran;
    });
    while (!begun) std::this_thread::sleep_for(1ms);
    zv::net::halt_runtime(*rt);
    EXPECT_EQ(ran, 1);
    rt->post([&] { ++ran; });
    std::this_thread::sleep_for(20ms);
    zv::net::halt_runtime(*rt);  // again: nothing to do
    EXPECT_EQ(ran, 1);
  }
}

TEST(NetRuntime, TheExitWaitsForHelperThreads) {
  std::atomic<bool> done{false};
  zv::net::run_helper([&] {
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  zv::net::wait_for_helpers();
  EXPECT_TRUE(done);
}

TEST(NetRuntime, PerWorkerLanesPlaceTasksOnTheLeastLoadedAndRunThemConcurrently) {
  auto rt = Runtime::create(2, Runtime::Layout::PerWorker);
  ASSERT_EQ(rt->lane_count(), 2u);
  ASSERT_EQ(rt->worker_count(), 2u);
  auto a = rt->place();
  auto b = rt->place();
  EXPECT_NE(a.lane(), b.lane());
  EXPECT_EQ(rt->lane_load(0), 1u);
  EXPECT_EQ(rt->lane_load(1), 1u);
  {
    // A third goes on the first of two equal lanes; released, the load falls back.
    auto c = rt->place();
    EXPECT_EQ(c.lane(), 0u);
    EXPECT_EQ(rt->lane_load(0), 2u);
  }
  EXPECT_EQ(rt->lane_load(0), 1u);
  {
    auto moved = std::move(b);
    EXPECT_EQ(rt->lane_load(moved.lane()), 1u);  // a move hands the hold over
  }
  EXPECT_EQ(rt->lane_load(1), 0u);
  EXPECT_EQ(rt->place().lane(), 1u);  // the emptier lane

  // Each lane is served by one worker of its own: work on one lane cannot
  // start while the same lane is busy, and two lanes run at the same time
  // (each job waits, bounded, to see the other lane's job start).
  std::promise<std::thread::id> started0, started1;
  auto seen0 = started0.get_future().share();
  auto seen1 = started1.get_future().share();
  std::promise<bool> met0, met1;
  boost::asio::post(rt->lane_executor(0), [&] {
    started0.set_value(std::this_thread::get_id());
    met0.set_value(seen1.wait_for(5s) == std::future_status::ready);
  });
  boost::asio::post(rt->lane_executor(1), [&] {
    started1.set_value(std::this_thread::get_id());
    met1.set_value(seen0.wait_for(5s) == std::future_status::ready);
  });
  EXPECT_TRUE(met0.get_future().get());
  EXPECT_TRUE(met1.get_future().get());
  EXPECT_NE(seen0.get(), seen1.get());

  // A lane's timers complete on that lane's worker, and the worker there is
  // one of the runtime's.
  for (std::size_t lane = 0; lane < 2; ++lane) {
    const auto expected = lane == 0 ? seen0.get() : seen1.get();
    std::promise<std::pair<std::thread::id, bool>> fired;
    auto timer = std::make_shared<boost::asio::steady_timer>(rt->lane_executor(lane));
    timer->expires_after(1ms);
    timer->async_wait([&, timer](const boost::system::error_code&) {
      fired.set_value({std::this_thread::get_id(), rt->in_worker_thread()});
    });
    auto [id, in_worker] = fired.get_future().get();
    EXPECT_EQ(id, expected);
    EXPECT_TRUE(in_worker);
  }
  // The runtime's own helpers still work in this layout.
  EXPECT_EQ(rt->run_blocking([] { return 9; }), 9);
}

TEST(NetRuntime, PerWorkerDropRunsNoQueuedWorkAndFreesIt) {
  // Work still queued on any lane when the last handle goes is dropped
  // unrun (and released, its captures destroyed).
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak_token = token;
  std::atomic<int> ran{0};
  {
    auto rt = Runtime::create(2, Runtime::Layout::PerWorker);
    std::promise<void> blocked0, blocked1;
    auto gate = std::make_shared<std::promise<void>>();
    auto open = gate->get_future().share();
    for (std::size_t lane = 0; lane < 2; ++lane) {
      auto& blocked = lane == 0 ? blocked0 : blocked1;
      boost::asio::post(rt->lane_executor(lane), [&blocked, open] {
        blocked.set_value();
        (void)open.wait_for(5s);
      });
      boost::asio::post(rt->lane_executor(lane), [&ran, t = token] { ++ran; });
    }
    blocked0.get_future().wait();
    blocked1.get_future().wait();
    token.reset();
    // Stop first, then let the busy jobs return: the queued ones never run.
    // (The contexts outlive the join, which waits for the busy jobs.)
    auto& ctx0 = rt->lane_executor(0).context();
    auto& ctx1 = rt->lane_executor(1).context();
    std::thread opener([gate, &ctx0, &ctx1] {
      while (!ctx0.stopped() || !ctx1.stopped()) std::this_thread::sleep_for(1ms);
      gate->set_value();
    });
    rt.reset();
    opener.join();
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(weak_token.expired());
}

}  // namespace
