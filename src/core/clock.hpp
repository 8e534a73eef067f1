// Wall-clock time as Unix seconds in a double (sub-microsecond resolution).
#pragma once

#include <chrono>

namespace zv {

inline double now_unix() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return ns > 0 ? static_cast<double>(ns) / 1e9 : 0.0;
}

}  // namespace zv
