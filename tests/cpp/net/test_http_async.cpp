/*
 * Drives async_send against a local fake server and checks how its result comes back: through a
 * callback on the runtime's executor, as an awaited value in a coroutine, after a cancellation, or
 * not at all once the runtime is gone. The tests pair an HttpClient with a Runtime whose workers
 * run the completions. Where order matters, a test first waits until the server has seen the
 * request, then opens a gate, emits a signal or drops the runtime.
 */
#include "net/http_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "net/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using zv::net::async_send;
using zv::net::ErrorKind;
using zv::net::HttpClient;
using zv::net::HttpResult;
using zv::net::Request;
using zv::net::Runtime;
using zvtest::FakeServer;
using zvtest::Recorded;

Request get(const std::string& url, std::chrono::milliseconds timeout = 10000ms) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

TEST(NetHttpAsync, ManyRequestsInFlightLeaveTheWorkersFree) {
  FakeServer server([](const Recorded& r, int) {
    auto reply = zvtest::respond(200, r.target);
    reply.wait_for_gate = true;
    return reply;
  });
  auto rt = Runtime::create(2);
  HttpClient http;
  constexpr int kRequests = 40;

  // Guards bodies, because two workers can run completions at the same time.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::atomic<int> on_worker{0};
  std::promise<void> all_done;
  for (int i = 0; i < kRequests; ++i) {
    async_send(http, get(server.url("/r" + std::to_string(i))), rt->executor(), [&](HttpResult r) {
      // Counted before the push, so once the fortieth body is in, all forty increments have
      // happened and the exact check on on_worker holds.
      if (rt->in_worker_thread()) ++on_worker;
      std::lock_guard lk(mu);
      bodies.push_back(r.ok() ? r.response().body : r.error().message);
      // The size equals kRequests just once, under the lock; a second set_value on the promise
      // would throw.
      if (bodies.size() == kRequests) all_done.set_value();
    });
  }
  // All forty are held by the server, yet both workers still take new work.
  server.wait_for_requests(kRequests);
  // These calls would hang if the held transfers occupied both workers.
  EXPECT_EQ(rt->run_blocking([] { return 1; }) + rt->run_blocking([] { return 1; }), 2);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(bodies.empty());
  }
  server.open_gate();
  all_done.get_future().get();
  EXPECT_EQ(on_worker.load(), kRequests);  // completions run on the runtime
  std::vector<std::string> want;
  for (int i = 0; i < kRequests; ++i) want.push_back("/r" + std::to_string(i));
  // Completion order is not fixed, so both lists are sorted. The order is textual ("/r10" before
  // "/r2"), which does no harm as both sides use it.
  std::sort(bodies.begin(), bodies.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bodies, want);
}

TEST(NetHttpAsync, CoroutinesAwaitResponsesAndErrors) {
  FakeServer server([](const Recorded& r, int) { return zvtest::respond(r.target == "/missing" ? 404 : 200, r.target); });
  auto rt = Runtime::create(2);
  HttpClient http;
  const auto refused = "http://127.0.0.1:" + std::to_string(zvtest::closed_port()) + "/";
  // The captures live in the lambda object, not in the coroutine frame, so task must stay alive
  // until block_on returns.
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::string seen;
    for (const auto& url : {server.url("/a"), server.url("/missing"), refused}) {
      HttpResult r = co_await async_send(http, get(url), ex, boost::asio::use_awaitable);
      // A 404 still counts as ok() because a response arrived; the refused connection yields an
      // error kind instead. Both come back as values, so the loop needs no try block.
      seen += r.ok() ? std::to_string(r.response().status) + r.response().body : zv::net::error_kind_name(r.error().kind);
      seen += ";";
    }
    co_return seen;
  };
  EXPECT_EQ(rt->block_on(task()), "200/a;404/missing;connect;");
}

TEST(NetHttpAsync, RacingAShutdownSignalCancelsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeServer server([](const Recorded&, int) { return zvtest::stall(); });
  auto rt = Runtime::create(2);
  HttpClient http;
  auto task = [&]() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer shutdown_signal(ex);
    shutdown_signal.expires_after(50ms);
    // The || operator takes the first side to finish without an exception, cancels the other and
    // resumes once both have ended. Index 0 is the transfer, index 1 the timer. A failed transfer
    // would also win with index 0, since its error is a value.
    auto winner = co_await (async_send(http, get(server.url("/poll"), 60000ms), ex, boost::asio::use_awaitable) ||
                            shutdown_signal.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  };
  // Without cancellation this would wait out the minute-long time-out.
  EXPECT_TRUE(rt->block_on(task()));
  EXPECT_EQ(server.request_count(), 1);
}

TEST(NetHttpAsync, CancelledRequestReportsCancelled) {
  FakeServer server([](const Recorded&, int) { return zvtest::stall(); });
  auto rt = Runtime::create(1);
  HttpClient http;
  boost::asio::cancellation_signal signal;
  std::promise<HttpResult> got;
  async_send(http, get(server.url("/x"), 60000ms), rt->executor(),
             boost::asio::bind_cancellation_slot(signal.slot(), [&](HttpResult r) { got.set_value(std::move(r)); }));
  // Cancelling before the request reached the server would make the request_sent check below
  // depend on timing.
  server.wait_for_requests(1);
  // A cancellation signal is not thread-safe, so it is emitted on the runtime's single worker
  // rather than from the test thread.
  rt->run_blocking([&] { signal.emit(boost::asio::cancellation_type::terminal); });
  auto r = got.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(r.error().request_sent);
  EXPECT_FALSE(r.error().outcome_unknown());
}

TEST(NetHttpAsync, RuntimeDestroyedWhileARequestIsInFlight) {
  FakeServer server([](const Recorded&, int) { return zvtest::stall(); });
  HttpClient http;
  std::atomic<bool> called{false};
  auto guard = std::make_shared<int>(0);
  // The handler takes over the sole shared_ptr below, so this weak pointer expires exactly when
  // the handler is destroyed.
  std::weak_ptr<int> handler_alive = guard;
  {
    auto rt = Runtime::create(2);
    async_send(http, get(server.url("/late"), 300ms), rt->executor(),
               [&called, g = std::move(guard)](HttpResult) { called = true; });
    // Makes sure the transfer is under way before the closing brace drops the runtime.
    server.wait_for_requests(1);
  }
  // The handler was destroyed with the runtime, never called; the transfer's
  // late end finds nobody to post to.
  EXPECT_TRUE(handler_alive.expired());
  EXPECT_FALSE(called.load());
  // The client carries on for others.
  FakeServer other([](const Recorded&, int) { return zvtest::respond(200, "still here"); });
  auto r = http.send(get(other.url()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().body, "still here");
}

}  // namespace
