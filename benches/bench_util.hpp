// Timing shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

namespace zv::bench {

// Median rate (items per second) of `runs` timed calls of run_once, each
// doing `items` items.
template <class F>
double median_rate(int runs, int items, F&& run_once) {
  std::vector<double> rates;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run_once();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    rates.push_back(items / dt.count());
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

// The machine's load averages over 1, 5 and 15 minutes (zeros when
// /proc/loadavg cannot be read).
inline std::array<double, 3> load_averages() {
  std::array<double, 3> a{};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &a[0], &a[1], &a[2]) != 3) a = {};
    std::fclose(f);
  }
  return a;
}

}  // namespace zv::bench
