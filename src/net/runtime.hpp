// A background asynchronous runtime: Boost.Asio io_contexts driven by a
// fixed set of worker threads. Shared (the default): one context served by
// every worker; the venue runtime (two workers) is shared by every live venue
// client, the collector's is built the same way. Per worker: each worker runs
// a context (a lane) of its own, and a long-lived task is placed on one lane
// and does all its work there. The feed runtime is built so: a busy
// connection's readiness is then handled by its own worker, and the other
// worker is not woken for every packet it reads.
//
//   auto rt = zv::net::Runtime::create(zv::net::kVenueRuntimeThreads);
//   int n = rt->run_blocking([] { return 42; });      // caller waits
//   auto t = rt->make_timer();                        // steady_timer on rt
//
//   auto lanes = zv::net::Runtime::create(2, zv::net::Runtime::Layout::PerWorker);
//   auto lane = lanes->place();                       // the least-loaded lane
//   co_spawn(lane.executor(), task(), ...);           // keep `lane` alive with it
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

#include <atomic>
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

  enum class Layout {
    Shared,     // one context, every worker serves it
    PerWorker,  // a context (lane) per worker
  };

  // A task's hold on one lane: counts toward that lane's load until dropped
  // (or moved from). Must not outlive its runtime.
  class Placement {
   public:
    Placement() = default;
    Placement(Placement&& o) noexcept : rt_(std::exchange(o.rt_, nullptr)), lane_(o.lane_) {}
    Placement& operator=(Placement&& o) noexcept {
      if (this != &o) {
        release();
        rt_ = std::exchange(o.rt_, nullptr);
        lane_ = o.lane_;
      }
      return *this;
    }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    ~Placement() { release(); }

    std::size_t lane() const noexcept { return lane_; }
    Executor executor() const;

   private:
    friend class Runtime;
    Placement(Runtime* rt, std::size_t lane) noexcept : rt_(rt), lane_(lane) {}
    void release() noexcept;
    Runtime* rt_ = nullptr;
    std::size_t lane_ = 0;
  };

  // Starts `worker_threads` workers (at least 1). Any failure throws
  // SdkError internal "failed to create runtime: <reason>"; nothing is left
  // running then.
  static std::shared_ptr<Runtime> create(std::size_t worker_threads, Layout layout = Layout::Shared);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first lane (the only one when shared): what the runtime's own
  // helpers below use.
  boost::asio::io_context& context() noexcept { return lanes_.front()->ctx; }
  Executor executor() noexcept { return context().get_executor(); }
  std::size_t worker_count() const noexcept { return threads_.size(); }
  std::size_t lane_count() const noexcept { return lanes_.size(); }
  Executor lane_executor(std::size_t lane) { return lanes_.at(lane)->ctx.get_executor(); }
  // Tasks placed on a lane and not yet released.
  std::size_t lane_load(std::size_t lane) const {
    return lanes_.at(lane)->placed.load(std::memory_order_relaxed);
  }
  // Places a task on the lane holding the fewest (the first of equals).
  Placement place();
  // True on one of this runtime's worker threads.
  bool in_worker_thread() const noexcept;

  // A timer bound to this runtime.
  boost::asio::steady_timer make_timer() { return boost::asio::steady_timer(context()); }

  // Queues fn on the runtime without waiting.
  template <class F>
  void post(F&& fn) {
    boost::asio::post(context(), std::forward<F>(fn));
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
  // A context with its shutdown in reach, so that every lane can be shut
  // down (its pending work destroyed) before any lane's services go: a
  // task's frame on one lane may hold an object of another.
  struct LaneContext : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::execution_context::shutdown;
  };
  struct Lane {
    explicit Lane(int concurrency) : ctx(concurrency), guard(ctx.get_executor()) {}
    LaneContext ctx;
    std::optional<boost::asio::executor_work_guard<Executor>> guard;
    std::atomic<std::size_t> placed{0};
  };

  Runtime(std::size_t worker_threads, Layout layout);
  void worker_main(Lane& lane) noexcept;
  void check_not_worker(const char* what) const;
  void stop_and_join() noexcept;

  std::vector<std::unique_ptr<Lane>> lanes_;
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
  boost::asio::post(context(), [&fn, done]() {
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
  return boost::asio::co_spawn(context(), std::move(task), boost::asio::use_future).get();
}

}  // namespace zv::net
