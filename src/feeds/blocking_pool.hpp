// Calls that may block (a URL check's host look-up, loading the trusted CA
// certificates) run here, on threads of their own, so that a feed task's
// worker, shared with other feeds, never waits on them. The task waits for
// the result without blocking, and its wait can be cancelled (a stop): it
// then ends at once while the call finishes in the background and its
// result is dropped.
//
//   auto pool = std::make_shared<BlockingPool>(runtime);   // the feed runtime
//   std::optional<int> r = co_await pool->run<int>(ctx.executor(), [] { return slow(); });
//
// Neither the manager's drop nor the feed runtime's waits for a call in
// progress: each call holds the pool's threads (they are joined by a helper
// thread after the last call ends) and only a weak hold on the feed runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/runtime.hpp"

namespace zv::feeds {

class BlockingPool {
 public:
  static constexpr std::size_t kThreads = 2;

  // `home` is the runtime whose workers wait on the calls.
  explicit BlockingPool(const std::shared_ptr<net::Runtime>& home) : home_(home) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn on a pool thread; `home_ex` is the awaiting task's executor, a
  // context of the home runtime served by one thread. The result, or fn's
  // exception rethrown; nothing when the wait was cancelled first.
  template <class R>
  boost::asio::awaitable<std::optional<R>> run(const boost::asio::any_io_executor& home_ex, std::function<R()> fn);

 private:
  // The threads, started at the first call (SdkError when they cannot be).
  std::shared_ptr<net::Runtime> threads();

  std::weak_ptr<net::Runtime> home_;
  std::mutex mu_;
  std::shared_ptr<net::Runtime> threads_;
};

template <class R>
boost::asio::awaitable<std::optional<R>> BlockingPool::run(const boost::asio::any_io_executor& home_ex,
                                                           std::function<R()> fn) {
  namespace asio = boost::asio;
  // Touched on the home thread only: the result arrives there by a post.
  struct Slot {
    std::optional<R> value;
    std::exception_ptr error;
    asio::steady_timer* waiter = nullptr;
  };
  auto slot = std::make_shared<Slot>();
  asio::steady_timer wake(home_ex, asio::steady_timer::time_point::max());
  slot->waiter = &wake;
  // Unhooked however the wait ends, the frame's destruction at a suspension
  // point included.
  struct Unhook {
    Slot& s;
    ~Unhook() { s.waiter = nullptr; }
  } unhook{*slot};

  std::shared_ptr<net::Runtime> pool = threads();
  pool->post([pool, home = home_, home_ex, slot, fn = std::move(fn)]() mutable {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    // A home runtime already gone has nobody waiting.
    if (auto alive = home.lock()) {
      asio::post(home_ex, [slot, value = std::move(value), error]() mutable {
        slot->value = std::move(value);
        slot->error = error;
        if (slot->waiter) slot->waiter->cancel();
      });
    }
  });
  // A cancellation that came before this wait could begin finds no wait
  // to end: it ends the call here.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  // Completes when the result's post cancels it, or by the caller's cancellation.
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(slot->value);
}

}  // namespace zv::feeds
