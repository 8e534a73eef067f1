// Wall-clock time as Unix seconds in a double (sub-microsecond resolution).
#pragma once

#include <chrono>

namespace zv {

// 0.0 before the epoch. Whole seconds and the fraction are converted apart so
// the nanoseconds survive the double's 53 bits as far as they can.
inline double now_unix() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace zv
