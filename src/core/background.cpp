#include "core/background.hpp"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/errors.hpp"
#include "core/switches.hpp"

namespace zv {

// Whether this process may run on two cores or more (its affinity mask, and
// the machine's count when the mask cannot be read).
bool second_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 2;
  return std::thread::hardware_concurrency() != 1;
}

// On one core a thread building ahead only takes turns with the replay, which
// then waits at each hand-over for the build it could have done itself.
bool build_ahead() { return env_switch("ZORVANE_BUILD_AHEAD", second_core()); }

namespace {

// Until `ready` holds, for a short while: the other side of a loop's
// hand-over is usually about to give it, and waking from a block costs
// more than the wait. False when it did not come in time.
template <class Ready>
bool spin_until(Ready&& ready) {
  constexpr auto kBudget = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kBudget;
  for (unsigned n = 1;; ++n) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
    if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace

BackgroundJob::~BackgroundJob() {
  if (!thread_) return;
  if (!here()) {
    // Forked: the thread is the parent's; its object is left, never joined.
    static_cast<void>(thread_.release());
    return;
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_.load(std::memory_order_acquire); });
    quit_ = true;
  }
  cv_.notify_all();
  thread_->join();
}

bool BackgroundJob::here() const { return thread_ && pid_ == ::getpid(); }

void BackgroundJob::start() {
  wait();
  if (!thread_) {
    try {
      pid_ = ::getpid();
      thread_ = std::make_unique<std::thread>([this] { loop(); });
    } catch (const std::system_error&) {
      thread_.reset();
    }
  }
  pending_ = true;
  if (!here()) {
    // No thread to run it: the job runs now, its error kept for wait().
    try {
      work_();
    } catch (...) {
      error_ = std::current_exception();
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    done_.store(false, std::memory_order_relaxed);
    asked_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool BackgroundJob::wait() {
  if (!pending_) return false;
  if (thread_ && !here() && !done_.load(std::memory_order_acquire)) {
    // Forked while the parent's thread ran the job: what it wrote is half done.
    pending_ = false;
    throw std::runtime_error("the process was forked while a background job ran: its result is lost");
  }
  if (here() && !spin_until([this] { return done_.load(std::memory_order_acquire); })) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_.load(std::memory_order_acquire); });
  }
  pending_ = false;
  if (error_) {
    std::exception_ptr e = std::move(error_);
    error_ = nullptr;
    std::rethrow_exception(e);
  }
  return true;
}

void BackgroundJob::loop() {
  for (;;) {
    spin_until([this] { return asked_.load(std::memory_order_acquire); });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return asked_.load(std::memory_order_acquire) || quit_; });
      if (quit_) return;
      asked_.store(false, std::memory_order_relaxed);
    }
    std::exception_ptr error;
    try {
      work_();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      error_ = std::move(error);
      done_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
}

}  // namespace zv
