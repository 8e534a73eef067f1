// Shared/exclusive borrowing (see borrow.hpp).
#include "core/borrow.hpp"

#include <algorithm>
#include <vector>

namespace zv {

namespace {

// The borrows this thread holds, so that re-entry is told apart from another
// thread's call. A thread nests only a few: a fixed table of plain values,
// with a vector behind it for deeper nesting. One thread-local object, looked
// up once per operation (each look-up of a module's thread-local costs a call).
struct Held {
  const BorrowFlag* flag;
  std::uint32_t shared;
  bool exclusive;
};

}  // namespace

class BorrowFlag::Holdings {
 public:
  Held* find(const BorrowFlag* f) {
    if (count_ > kFixed) [[unlikely]] {
      for (std::size_t i = count_ - kFixed; i-- > 0;)  // the newer ones first
        if ((*more_)[i].flag == f) return &(*more_)[i];
    }
    for (std::size_t i = std::min(count_, kFixed); i-- > 0;)
      if (fixed_[i].flag == f) return &fixed_[i];
    return nullptr;
  }
  void push(const Held& h) {
    if (count_ >= kFixed) [[unlikely]] {
      push_more(h);
    } else {
      fixed_[count_] = h;
    }
    ++count_;
  }
  void pop() {
    --count_;
    if (count_ >= kFixed) more_->pop_back();
  }
  void forget(const BorrowFlag* f) {
    for (std::size_t i = count_; i-- > 0;)
      if (at(i).flag == f) {
        remove(i);
        return;
      }
  }
  // One shared borrow fewer (the newest entry first: borrows end in the
  // reverse order of their start).
  void drop_shared(const BorrowFlag* f) {
    // As a rule the newest entry, in the fixed table.
    if (count_ != 0 && count_ <= kFixed) [[likely]] {
      Held& top = fixed_[count_ - 1];
      if (top.flag == f) {
        if (--top.shared == 0) --count_;
        return;
      }
    }
    for (std::size_t i = count_; i-- > 0;)
      if (at(i).flag == f) {
        if (--at(i).shared == 0) remove(i);
        return;
      }
  }
  // One attempt at the state, noted first (the note may throw MemoryError
  // while nothing is held yet) and taken back when the state refuses.
  bool take_exclusive(const BorrowFlag* f, std::atomic<std::int64_t>& state) {
    push({f, 0, true});
    std::int64_t expected = 0;
    if (state.compare_exchange_strong(expected, -1)) return true;
    pop();
    return false;
  }
  bool take_shared(const BorrowFlag* f, std::atomic<std::int64_t>& state) {
    push({f, 1, false});
    std::int64_t cur = state.load();
    while (cur >= 0)
      if (state.compare_exchange_weak(cur, cur + 1)) return true;
    pop();
    return false;
  }

 private:
  static constexpr std::size_t kFixed = 16;
  // Past the fixed table: out of push's line (taken at every borrow), which then needs no frame.
  [[gnu::noinline, gnu::cold]] void push_more(const Held& h) {
    if (!more_) more_ = new std::vector<Held>();  // kept for the thread's life
    more_->push_back(h);                          // may throw MemoryError: nothing is held yet
  }
  Held& at(std::size_t i) { return i < kFixed ? fixed_[i] : (*more_)[i - kFixed]; }
  void remove(std::size_t i) {
    for (std::size_t k = i + 1; k < count_; ++k) at(k - 1) = at(k);
    pop();
  }
  Held fixed_[kFixed];
  std::size_t count_;
  std::vector<Held>* more_;
};

namespace {
// Zero-initialised plain data: no per-thread construction or destruction.
thread_local BorrowFlag::Holdings t_holdings;

}  // namespace

BorrowFlag::Holdings& BorrowFlag::thread_holdings() { return t_holdings; }

namespace {
// Out of the borrow's own path (taken at every call of a method), which then needs no frame.
[[noreturn, gnu::cold, gnu::noinline]] void throw_borrowed(const char* text) { throw ArgError::runtime(text); }
}  // namespace

BorrowFlag::Outcome BorrowFlag::try_acquire_shared(Holdings& mine) {
  if (Held* h = mine.find(this)) {
    if (h->exclusive) throw_borrowed("Already mutably borrowed");
    // Nested in this thread's own shared borrow: never waits (a waiting
    // exclusive call waits for this thread anyway).
    state_.fetch_add(1);
    ++h->shared;
    return Outcome::Granted;
  }
  if (closed_.load()) return Outcome::Closed;
  if (exclusive_waiting_.load() != 0) return Outcome::Busy;
  return mine.take_shared(this, state_) ? Outcome::Granted : Outcome::Busy;
}

BorrowFlag::Outcome BorrowFlag::try_acquire_exclusive(Holdings& mine) {
  if (mine.find(this)) throw_borrowed("Already borrowed");
  if (closed_.load()) return Outcome::Closed;
  return mine.take_exclusive(this, state_) ? Outcome::Granted : Outcome::Busy;
}

void BorrowFlag::release_shared(Holdings& mine) {
  mine.drop_shared(this);
  if (state_.fetch_sub(1) == 1 && waiters_.load() != 0) wake_waiters();
}

void BorrowFlag::release_exclusive(Holdings& mine) {
  mine.forget(this);
  state_.store(0);
  if (waiters_.load() != 0) wake_waiters();
}

void BorrowFlag::wake_waiters() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

BorrowFlag::Wait::Wait(BorrowFlag& flag, bool exclusive) : f_(flag), exclusive_(exclusive) {
  std::lock_guard lk(f_.mu_);
  // Counted before the waiter looks at the state (under the mutex), so a
  // release either is seen by that look or wakes the waiter.
  if (exclusive_) f_.exclusive_waiting_.fetch_add(1);
  f_.waiters_.fetch_add(1);
}

BorrowFlag::Wait::~Wait() {
  std::lock_guard lk(f_.mu_);
  if (exclusive_) f_.exclusive_waiting_.fetch_sub(1);
  f_.waiters_.fetch_sub(1);
  // Under the mutex: once it is unlocked, a closing holder may destroy the flag.
  f_.cv_.notify_all();
}

BorrowFlag::Outcome BorrowFlag::Wait::wait_for(std::chrono::milliseconds slice) {
  if (done_) return Outcome::Closed;
  Outcome out = Outcome::Busy;
  const auto attempt = [&] {
    if (f_.closed_.load()) {
      closed_message_ = f_.closed_message_;
      done_ = true;
      out = Outcome::Closed;
    } else if (exclusive_ ? t_holdings.take_exclusive(&f_, f_.state_)
                          : f_.exclusive_waiting_.load() == 0 && t_holdings.take_shared(&f_, f_.state_)) {
      out = Outcome::Granted;
    }
    return out != Outcome::Busy;
  };
  std::unique_lock lk(f_.mu_);
  f_.cv_.wait_for(lk, slice, attempt);
  return out;
}

void BorrowFlag::close(const char* message) {
  {
    std::lock_guard lk(mu_);
    closed_message_ = message;
    closed_.store(true);
    cv_.notify_all();
  }
  t_holdings.forget(this);  // held for good: the object dies with it
}

void BorrowFlag::await_no_waiters() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return waiters_.load() == 0; });
}

}  // namespace zv
