#include "core/background.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/errors.hpp"

namespace zv {

bool build_ahead() {
  const char* raw = std::getenv("ZORVANE_BUILD_AHEAD");
  if (raw == nullptr) return true;
  std::string v(raw);
  const auto first = v.find_first_not_of(" \t");
  v = first == std::string::npos ? std::string() : v.substr(first, v.find_last_not_of(" \t") - first + 1);
  if (v == "1") return true;
  if (v == "0") return false;
  throw ArgError::value("ZORVANE_BUILD_AHEAD must be 0 or 1, not '" + std::string(raw) + "'");
}

BackgroundJob::~BackgroundJob() {
  if (!thread_) return;
  if (!here()) {
    // Forked: the thread is the parent's; its object is left, never joined.
    static_cast<void>(thread_.release());
    return;
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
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
    asked_ = true;
    done_ = false;
  }
  cv_.notify_all();
}

bool BackgroundJob::wait() {
  if (!pending_) return false;
  if (thread_ && !here() && !done_) {
    // Forked while the parent's thread ran the job: what it wrote is half done.
    pending_ = false;
    throw std::runtime_error("the process was forked while a background job ran: its result is lost");
  }
  if (here()) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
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
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return asked_ || quit_; });
    if (quit_) return;
    asked_ = false;
    lock.unlock();
    std::exception_ptr error;
    try {
      work_();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    error_ = std::move(error);
    done_ = true;
    cv_.notify_all();
  }
}

}  // namespace zv
