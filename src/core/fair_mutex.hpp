// A mutex whose waiters get in in the order they came (a ticket lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zv {

// std::mutex lets a thread that unlocks and at once locks again go first, so
// a thread taking it in a tight loop can keep another out for seconds. Here
// each lock() draws a ticket and the lock goes to the tickets in turn: a
// waiter gets in before any lock() that starts after its own.
//
// Uncontended, lock() and unlock() are one atomic step each (no system call);
// a waiter spins a little, then sleeps on a condition variable that unlock()
// signals only when someone sleeps. Meets the standard's Lockable (lock_guard,
// unique_lock, scoped_lock, condition_variable_any). Not recursive; at most
// 2^32 - 1 threads may hold or wait at once.
class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    const std::uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
    if (serving_.load(std::memory_order_acquire) == ticket) [[likely]]
      return;
    wait_for_turn(ticket);
  }

  bool try_lock() {
    // Free only when no ticket is out beyond the one being served.
    std::uint32_t free_at = serving_.load(std::memory_order_acquire);
    return next_.compare_exchange_strong(free_at, free_at + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  void unlock() {
    // Sequentially consistent with the sleeper count's increase and the
    // sleeper's look at serving_: either this sees the sleeper counted, or the
    // sleeper sees the new turn before it sleeps.
    serving_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
      // Taken and let go so that a sleeper between its look and its sleep
      // is asleep (and woken) by the time of the notify.
      { std::lock_guard lk(sleep_mu_); }
      wake_.notify_all();
    }
  }

  // Threads holding or waiting for the lock (a moment's view, for tests and
  // diagnostics).
  std::uint32_t queued() const {
    const std::uint32_t serving = serving_.load(std::memory_order_acquire);
    return next_.load(std::memory_order_acquire) - serving;
  }

 private:
  void wait_for_turn(std::uint32_t ticket) {
    // A turn held briefly is often over within the spin: no sleep, no wake.
    for (int i = 0; i < kSpins; ++i) {
      if (serving_.load(std::memory_order_acquire) == ticket) return;
      relax();
    }
    std::unique_lock lk(sleep_mu_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lk, [&] { return serving_.load(std::memory_order_seq_cst) == ticket; });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr int kSpins = 128;

  std::atomic<std::uint32_t> next_{0};     // the next ticket to draw
  std::atomic<std::uint32_t> serving_{0};  // the ticket whose turn it is
  std::atomic<std::uint32_t> sleepers_{0};
  std::mutex sleep_mu_;
  std::condition_variable wake_;
};

}  // namespace zv
