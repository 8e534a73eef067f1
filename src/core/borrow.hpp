// Shared/exclusive borrowing of an object used from several Python threads.
// A call never waits: a conflicting call fails at once, like a RefCell.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/errors.hpp"

namespace zv {

class BorrowFlag {
 public:
  // RuntimeError "Already mutably borrowed" when an exclusive call holds it.
  void acquire_shared() {
    std::int64_t cur = state_.load(std::memory_order_relaxed);
    do {
      if (cur < 0) throw ArgError::runtime("Already mutably borrowed");
    } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  // RuntimeError "Already borrowed" when any other call holds it.
  void acquire_exclusive() {
    std::int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
      throw ArgError::runtime("Already borrowed");
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> state_{0};  // n > 0 shared holders, -1 exclusive
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) : f_(f) { f_.acquire_shared(); }
  ~SharedBorrow() { f_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& f_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) : f_(f) { f_.acquire_exclusive(); }
  ~ExclusiveBorrow() { f_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& f_;
};

}  // namespace zv
