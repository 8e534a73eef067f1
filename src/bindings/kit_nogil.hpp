// Binding kit, long computations without the interpreter lock.
//
//   return kit::nogil([&](const std::function<void()>& between_steps) {
//     return bootstrap_mean(data, n, confidence, seed, between_steps);
//   });
//
// nogil() releases the interpreter lock, runs the body and takes the lock back,
// so other Python threads run meanwhile. The body must touch no Python object:
// it works on converted arguments or on buffers the call holds. between_steps,
// called by the body between the steps of its work (as often as it likes: it
// costs a counter decrement nearly every time), takes the lock back briefly
// about every 50 ms to run the pending signal handlers; when one raises
// (KeyboardInterrupt for Ctrl-C) the body is abandoned by an exception and
// nogil() raises that Python error. So the body must leave nothing
// half-changed when between_steps throws: it computes into its own locals and
// commits only after its last call. between_steps may only be called on the
// thread that called nogil().
//
// Two things to keep in mind when placing the calls:
// * The clock is read once every so many calls, that number adapting to what
//   the calls have cost so far. Steps of one call should therefore cost about
//   the same throughout: after a run of very cheap steps, much dearer ones
//   would be counted out for a long while before the next look at the clock.
// * An opaque call inside a tight reduction loop can slow that loop down
//   severalfold, even when it is rarely taken. Loop over blocks instead, each
//   summed by a function of its own ([[gnu::noinline]]) that carries the
//   running values along, and call between_steps between blocks: the order of
//   the arithmetic, and so the result, stays that of the plain loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "bindings/kit.hpp"

namespace zv::kit {

namespace detail {

// Thrown through the body when a signal handler raised; the Python error is
// kept in the thread state meanwhile. Not a std::exception, so that no
// catch-all of the domain code takes it for a failure of its own.
struct Interrupted {};

class Unlocked {
 public:
  Unlocked();   // releases the lock
  ~Unlocked();  // takes it back
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  void step() {
    if (--countdown_ == 0) poll();
  }

 private:
  using Clock = std::chrono::steady_clock;
  void poll();

  PyThreadState* state_;
  // The clock is read every `stride_` steps; the stride adapts so that reads
  // come about every millisecond whatever a step costs.
  std::uint32_t countdown_ = 1;
  std::uint32_t stride_ = 1;
  Clock::time_point last_read_;
  Clock::time_point next_check_;
};

}  // namespace detail

using Steps = std::function<void()>;

// Whether work of about a * b * c elementary steps is worth releasing the lock
// for (the release and the lock's return cost about a microsecond together).
constexpr bool long_work(std::uint64_t a, std::uint64_t b = 1, std::uint64_t c = 1) {
  constexpr std::uint64_t kLongWork = std::uint64_t{1} << 17;
  const auto cap = [](std::uint64_t x) { return x < kLongWork ? x : kLongWork; };
  return cap(cap(a) * cap(b)) * cap(c) >= kLongWork;
}

// With release false (short work) the body runs with the lock held and an
// empty between_steps.
template <class F>
auto nogil(F&& body, bool release = true) -> std::invoke_result_t<F&, const Steps&> {
  using R = std::invoke_result_t<F&, const Steps&>;
  if (!release) {
    static const Steps none;
    return body(none);
  }
  try {
    detail::Unlocked unlocked;
    const Steps between_steps = [&unlocked] { unlocked.step(); };
    if constexpr (std::is_void_v<R>)
      body(between_steps);
    else
      return body(between_steps);
  } catch (const detail::Interrupted&) {
    throw pb::error_already_set();  // the handler's error, with the lock held again
  }
}

}  // namespace zv::kit
