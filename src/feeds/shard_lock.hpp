// The lock of a feed map's shard: a feed task takes several per message
// (snapshot, price history, counters), almost always uncontended, for a few
// stores each. An uncontended take and release is one atomic exchange each,
// inline; a contended taker sleeps on the word (futex) rather than spinning,
// so a reader pre-empted while holding a shard never burns a writer's core.
// Meets Lockable (std::unique_lock works with it).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace zv::feeds {

class ShardLock {
 public:
  void lock() noexcept {
    int c = kFree;
    if (state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended(c);
  }
  bool try_lock() noexcept {
    int c = kFree;
    return state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  // Free, held with no sleeper, held with a sleeper possible.
  static constexpr int kFree = 0, kHeld = 1, kWaited = 2;

  void lock_contended(int c) noexcept {
    // Marks the lock as waited on before every sleep, so its holder's
    // release wakes a sleeper.
    if (c != kWaited) c = state_.exchange(kWaited, std::memory_order_acquire);
    while (c != kFree) {
      state_.wait(kWaited, std::memory_order_relaxed);
      c = state_.exchange(kWaited, std::memory_order_acquire);
    }
  }

  std::atomic<int> state_{kFree};
};

// The shards of the feed maps and the one rule placing a key in them, so
// that maps built over one set of locks hold a key's entries under one lock
// (a writer then publishes them in one take). Each lock on its own cache
// line: writers of different shards run on different threads.
inline constexpr std::size_t kFeedShards = 16;
struct alignas(64) PaddedShardLock {
  ShardLock mu;
};
using ShardLocks = std::array<PaddedShardLock, kFeedShards>;
inline std::size_t feed_shard(const std::string& key) { return std::hash<std::string>{}(key) % kFeedShards; }

}  // namespace zv::feeds
