#include "net/runtime.hpp"
#include "net/exit.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <string>
#include <system_error>

#include "core/log.hpp"

namespace zv::net {

namespace {

constexpr const char* kTarget = "_zorvane::net";

// The runtime whose worker the current thread is (null elsewhere).
thread_local const Runtime* tls_runtime = nullptr;

SdkError creation_error(const std::string& reason) {
  return SdkError::internal("failed to create runtime: " + reason);
}

// How long the process exit waits for the helper threads in all.
constexpr std::chrono::seconds kHelperWait{10};

// One runtime alive: how to halt it (made where its private members are in
// reach) and the process that started its workers.
struct LiveRuntime {
  const Runtime* raw;
  std::weak_ptr<Runtime> weak;
  void (*halt)(Runtime&);
  pid_t pid;
};

// The runtimes alive and the helper threads running. Leaked on purpose:
// helper threads touch it until they return, whatever the exit has
// destroyed by then.
struct Registry {
  std::mutex mu;
  std::vector<LiveRuntime> live;
  std::size_t helpers = 0;
  std::condition_variable helpers_done;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void run_helper(std::function<void()> fn) {
  Registry& r = registry();
  {
    std::lock_guard l(r.mu);
    ++r.helpers;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // its captures go before the exit may proceed
      Registry& r = registry();
      std::lock_guard l(r.mu);
      if (--r.helpers == 0) r.helpers_done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard l(r.mu);
    --r.helpers;
    throw;
  }
}

void wait_for_helpers() noexcept {
  Registry& r = registry();
  std::unique_lock l(r.mu);
  if (!r.helpers_done.wait_for(l, kHelperWait, [&] { return r.helpers == 0; }))
    ZV_LOG(log::Level::Warn, kTarget, "runtime helper threads still running at exit",
           log::num("threads", static_cast<std::uint64_t>(r.helpers)));
}

namespace {
int concurrency_of(std::size_t threads) {
  return threads > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                              : static_cast<int>(threads);
}
}  // namespace

Runtime::Runtime(std::size_t worker_threads, Layout layout) {
  const bool per_worker = layout == Layout::PerWorker;
  const std::size_t lanes = per_worker ? worker_threads : 1;
  lanes_.reserve(lanes);
  // A lane served by one thread tells its context so (no locking between
  // threads it will never have).
  for (std::size_t i = 0; i < lanes; ++i)
    lanes_.push_back(std::make_unique<Lane>(per_worker ? 1 : concurrency_of(worker_threads)));
  threads_.reserve(worker_threads);
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      Lane& lane = *lanes_[per_worker ? i : 0];
      threads_.emplace_back([this, &lane] { worker_main(lane); });
    }
  } catch (const std::exception& e) {
    // Stop the workers that did start before reporting.
    stop_and_join();
    throw creation_error(e.what());
  }
}

std::shared_ptr<Runtime> Runtime::create(std::size_t worker_threads, Layout layout) {
  if (worker_threads == 0) throw creation_error("a runtime needs at least one worker thread");
  Runtime* raw = nullptr;
  try {
    raw = new Runtime(worker_threads, layout);
  } catch (const SdkError&) {
    throw;
  } catch (const std::exception& e) {
    throw creation_error(e.what());
  }
  // A worker cannot join itself: when the last handle is dropped on one of
  // the runtime's own workers, a helper thread does the stopping and joining.
  std::shared_ptr<Runtime> rt(raw, [](Runtime* rt) {
    if (!rt->in_worker_thread()) {
      delete rt;
      return;
    }
    try {
      run_helper([rt] { delete rt; });
    } catch (const std::exception& e) {
      // No thread to hand the join to: stop the runtime and leave the object
      // behind rather than deadlock.
      for (auto& lane : rt->lanes_) lane->ctx.stop();
      ZV_LOG(log::Level::Error, kTarget, "runtime could not be released", log::text("error", e.what()));
    }
  });
  Registry& r = registry();
  std::lock_guard l(r.mu);
  std::erase_if(r.live, [](const LiveRuntime& e) { return e.weak.expired(); });
  r.live.push_back(LiveRuntime{raw, rt, [](Runtime& halted) { halted.stop_and_join(); }, ::getpid()});
  return rt;
}

void halt_runtime(Runtime& rt) noexcept {
  if (rt.in_worker_thread()) return;
  void (*halt)(Runtime&) = nullptr;
  {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    for (const LiveRuntime& e : r.live)
      if (e.raw == &rt && e.pid == ::getpid()) halt = e.halt;
  }
  if (halt) halt(rt);
}

void halt_every_runtime() noexcept {
  std::vector<std::shared_ptr<Runtime>> all;
  {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    for (const LiveRuntime& e : r.live)
      if (auto rt = e.weak.lock(); rt && e.pid == ::getpid()) all.push_back(std::move(rt));
  }
  for (auto& rt : all) halt_runtime(*rt);
  // A runtime whose last handle was held here goes now, on this thread.
}

void Runtime::stop_and_join() noexcept {
  for (auto& lane : lanes_) {
    lane->guard.reset();
    lane->ctx.stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Runtime::~Runtime() {
  stop_and_join();
  // Queued work is dropped unrun: every lane's first, then the contexts.
  for (auto& lane : lanes_) lane->ctx.shutdown();
  lanes_.clear();
}

Runtime::Placement Runtime::place() {
  std::size_t best = 0;
  std::size_t best_load = lanes_[0]->placed.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < lanes_.size(); ++i) {
    const std::size_t load = lanes_[i]->placed.load(std::memory_order_relaxed);
    if (load < best_load) {
      best = i;
      best_load = load;
    }
  }
  lanes_[best]->placed.fetch_add(1, std::memory_order_relaxed);
  return Placement(this, best);
}

Runtime::Executor Runtime::Placement::executor() const { return rt_->lane_executor(lane_); }

void Runtime::Placement::release() noexcept {
  if (rt_) rt_->lanes_[lane_]->placed.fetch_sub(1, std::memory_order_relaxed);
  rt_ = nullptr;
}

bool Runtime::in_worker_thread() const noexcept { return tls_runtime == this; }

void Runtime::check_not_worker(const char* what) const {
  if (in_worker_thread()) {
    throw SdkError::internal(std::string(what) + " cannot wait on the runtime from one of its own workers");
  }
}

void Runtime::worker_main(Lane& lane) noexcept {
  tls_runtime = this;
  // A job that throws must not take the process down: report it and keep the
  // worker serving the rest of the queue.
  for (;;) {
    try {
      lane.ctx.run();
      break;
    } catch (const std::exception& e) {
      ZV_LOG(log::Level::Error, kTarget, "runtime job failed", log::text("error", e.what()));
    } catch (...) {
      ZV_LOG(log::Level::Error, kTarget, "runtime job failed", log::text("error", "unknown exception"));
    }
  }
  tls_runtime = nullptr;
}

std::shared_ptr<Runtime> make_venue_runtime() { return Runtime::create(kVenueRuntimeThreads); }

}  // namespace zv::net
