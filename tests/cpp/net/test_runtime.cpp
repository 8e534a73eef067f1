#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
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

}  // namespace
