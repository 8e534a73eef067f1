// Binding kit, long computations without the interpreter lock (see kit_nogil.hpp).
#include "python/kit_nogil.hpp"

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
