// A latched shutdown signal shared by the feed manager and feed tasks.
// Raising it completes every wait in progress and every later wait at once,
// so a task that was busy when the stop came sees it at its next wait.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace zv::feeds {

class ShutdownSignal {
 public:
  explicit ShutdownSignal(boost::asio::any_io_executor ex) : channel_(std::move(ex)) {}
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Thread-safe; idempotent.
  void raise() {
    raised_.store(true, std::memory_order_release);
    channel_.close();  // completes pending receives; later ones fail at once
  }
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // Completes when the signal is (or was already) raised.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> raised_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

using SignalPtr = std::shared_ptr<ShutdownSignal>;

}  // namespace zv::feeds
