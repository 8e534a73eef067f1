// Binding kit, long computations without the interpreter lock (see kit_nogil.hpp).
#include "bindings/kit_nogil.hpp"

#include <string_view>

namespace zv::kit::detail {

namespace {
// How often the signal handlers get a chance to run: Ctrl-C lands within
// about this (plus one step of the computation).
constexpr std::chrono::milliseconds kCheckEvery{50};
// How often the clock is read, whatever one step costs.
constexpr std::chrono::microseconds kReadEvery{1000};
constexpr std::uint32_t kMaxStride = 1024;  // bounds the wait when steps suddenly cost more
}  // namespace

Unlocked::Unlocked() : state_(PyEval_SaveThread()) {
  last_read_ = Clock::now();
  next_check_ = last_read_ + kCheckEvery;
}

Unlocked::~Unlocked() { PyEval_RestoreThread(state_); }

void Unlocked::poll() {
  const Clock::time_point now = Clock::now();
  const auto gap = now - last_read_;
  if (gap < kReadEvery / 2 && stride_ < kMaxStride)
    stride_ *= 2;
  else if (gap > kReadEvery * 2 && stride_ > 1)
    stride_ /= 2;
  countdown_ = stride_;
  last_read_ = now;
  if (now < next_check_) return;
  PyEval_RestoreThread(state_);
  const int rc = PyErr_CheckSignals();
  state_ = PyEval_SaveThread();
  next_check_ = Clock::now() + kCheckEvery;
  if (rc < 0) throw Interrupted{};
}

}  // namespace zv::kit::detail

namespace zv::kit::detail {

namespace {
// How long one slice of a borrow wait lasts at most; a release wakes the
// waiter at once, the slices only give the signal handlers their turn.
constexpr std::chrono::milliseconds kBorrowSlice{10};

// Waits for the borrow without the interpreter lock; the closing text when
// the object was closed meanwhile, else null (the borrow is held).
const char* wait_for_borrow(BorrowFlag& f, bool exclusive) {
  return nogil([&](const Steps& between_steps) -> const char* {
    BorrowFlag::Wait wait(f, exclusive);
    for (;;) {
      switch (wait.wait_for(kBorrowSlice)) {
        case BorrowFlag::Outcome::Granted: return nullptr;
        case BorrowFlag::Outcome::Closed: return wait.closed_message();
        case BorrowFlag::Outcome::Busy: break;
      }
      between_steps();
    }
  });
}
}  // namespace

BorrowFlag::Holdings& acquire_borrow(BorrowFlag& f, bool exclusive) {
  BorrowFlag::Holdings& mine = BorrowFlag::thread_holdings();
  const BorrowFlag::Outcome first = exclusive ? f.try_acquire_exclusive(mine) : f.try_acquire_shared(mine);
  const char* closed = nullptr;
  if (first == BorrowFlag::Outcome::Granted) return mine;
  if (first == BorrowFlag::Outcome::Closed)
    closed = f.closed_message();
  else
    closed = wait_for_borrow(f, exclusive);
  if (closed) throw ArgError::runtime(closed);
  return mine;
}

bool close_borrow(BorrowFlag& f, const char* message) {
  try {
    acquire_borrow(f, true);
  } catch (const ArgError& e) {
    if (e.kind() == ArgError::Kind::Runtime && std::string_view(e.what()) == message) return false;
    throw;
  }
  f.close(message);
  // The waiters leave without the interpreter lock, but their slices take it
  // briefly: wait for them without it.
  nogil([&](const Steps&) { f.await_no_waiters(); });
  return true;
}

}  // namespace zv::kit::detail
