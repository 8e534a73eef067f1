// A background asynchronous runtime: one Boost.Asio io_context driven by a
// fixed set of worker threads. The venue runtime (two workers) is shared by
// every live venue client; feed and collector runtimes are built the same way.
//
//   auto rt = zv::net::Runtime::create(zv::net::kVenueRuntimeThreads);
//   int n = rt->run_blocking([] { return 42; });      // caller waits
//   auto t = rt->make_timer();                        // steady_timer on rt
//
// Handles are shared_ptrs; the worker threads stop and are joined when the
// last handle goes, wherever that happens (a handle dropped on one of the
// runtime's own workers hands the join to a short-lived helper thread).
// Work still queued at that moment is dropped unrun.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace zv::net {

// Worker threads of the shared venue runtime (and of the feed and collector
// runtimes).
inline constexpr std::size_t kVenueRuntimeThreads = 2;

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Starts `worker_threads` workers (at least 1). Any failure throws
  // SdkError internal "failed to create runtime: <reason>"; nothing is left
  // running then.
  static std::shared_ptr<Runtime> create(std::size_t worker_threads);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() noexcept { return ctx_; }
  Executor executor() noexcept { return ctx_.get_executor(); }
  std::size_t worker_count() const noexcept { return threads_.size(); }
  // True on one of this runtime's worker threads.
  bool in_worker_thread() const noexcept;

  // A timer bound to this runtime.
  boost::asio::steady_timer make_timer() { return boost::asio::steady_timer(ctx_); }

  // Queues fn on the runtime without waiting.
  template <class F>
  void post(F&& fn) {
    boost::asio::post(ctx_, std::forward<F>(fn));
  }

  // Runs fn on a worker and blocks the calling thread until it returns; its
  // result or exception comes back to the caller. Called from one of this
  // runtime's own workers it runs fn inline instead (waiting there could
  // starve the runtime of the very thread it needs).
  template <class F>
  std::invoke_result_t<F&> run_blocking(F&& fn);

  // Runs a coroutine to completion on the runtime and blocks the caller
  // until it ends. Must not be called from one of this runtime's workers
  // (SdkError internal).
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  ~Runtime();

 private:
  explicit Runtime(std::size_t worker_threads);
  void worker_main() noexcept;
  void check_not_worker(const char* what) const;

  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<Executor>> guard_;
  std::vector<std::thread> threads_;
};

// The shared venue runtime's builder: Runtime::create(kVenueRuntimeThreads).
std::shared_ptr<Runtime> make_venue_runtime();

// ---------------------------------------------------------------------------

template <class F>
std::invoke_result_t<F&> Runtime::run_blocking(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (in_worker_thread()) return fn();
  // The promise is shared with the queued job so that it outlives the job's
  // last touch even after the caller has woken and returned.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  boost::asio::post(ctx_, [&fn, done]() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  check_not_worker("block_on");
  return boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future).get();
}

}  // namespace zv::net
