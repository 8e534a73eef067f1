#include "net/runtime.hpp"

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

}  // namespace

Runtime::Runtime(std::size_t worker_threads)
    : ctx_(worker_threads > static_cast<std::size_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(worker_threads)) {
  guard_.emplace(ctx_.get_executor());
  threads_.reserve(worker_threads);
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      threads_.emplace_back([this] { worker_main(); });
    }
  } catch (const std::exception& e) {
    // Stop the workers that did start before reporting.
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    throw creation_error(e.what());
  }
}

std::shared_ptr<Runtime> Runtime::create(std::size_t worker_threads) {
  if (worker_threads == 0) throw creation_error("a runtime needs at least one worker thread");
  Runtime* raw = nullptr;
  try {
    raw = new Runtime(worker_threads);
  } catch (const SdkError&) {
    throw;
  } catch (const std::exception& e) {
    throw creation_error(e.what());
  }
  // A worker cannot join itself: when the last handle is dropped on one of
  // the runtime's own workers, a helper thread does the stopping and joining.
  return std::shared_ptr<Runtime>(raw, [](Runtime* rt) {
    if (!rt->in_worker_thread()) {
      delete rt;
      return;
    }
    try {
      std::thread([rt] { delete rt; }).detach();
    } catch (const std::exception& e) {
      // No thread to hand the join to: stop the runtime and leave the object
      // behind rather than deadlock.
      rt->guard_.reset();
      rt->ctx_.stop();
      ZV_LOG(log::Level::Error, kTarget, "runtime could not be released", log::text("error", e.what()));
    }
  });
}

Runtime::~Runtime() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool Runtime::in_worker_thread() const noexcept { return tls_runtime == this; }

void Runtime::check_not_worker(const char* what) const {
  if (in_worker_thread()) {
    throw SdkError::internal(std::string(what) + " cannot wait on the runtime from one of its own workers");
  }
}

void Runtime::worker_main() noexcept {
  tls_runtime = this;
  // A job that throws must not take the process down: report it and keep the
  // worker serving the rest of the queue.
  for (;;) {
    try {
      ctx_.run();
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
