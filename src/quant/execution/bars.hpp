// Information-driven bars: tick, volume and dollar bars, and imbalance and
// run bars with an adaptive threshold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::quant {

struct Bar {
  double timestamp = 0.0, open = 0.0, high = 0.0, low = 0.0, close = 0.0, volume = 0.0, vwap = 0.0;
  std::uint64_t n_ticks = 0;
};
std::string repr(const Bar& b);

using Ticks = std::vector<double>;
std::vector<Bar> tick_bars(const Ticks& t, const Ticks& p, const Ticks& v, std::uint64_t threshold);
std::vector<Bar> volume_bars(const Ticks& t, const Ticks& p, const Ticks& v, double threshold);
std::vector<Bar> dollar_bars(const Ticks& t, const Ticks& p, const Ticks& v, double threshold);
std::vector<Bar> tick_imbalance_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate);
std::vector<Bar> volume_imbalance_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate);
std::vector<Bar> tick_run_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate);
std::vector<Bar> volume_run_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate);

}  // namespace zv::quant
