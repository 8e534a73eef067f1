// Information-driven bars: tick, volume and dollar bars, and imbalance and
// run bars with an adaptive threshold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv::quant {

struct Bar {
  double timestamp = 0.0, open = 0.0, high = 0.0, low = 0.0, close = 0.0, volume = 0.0, vwap = 0.0;
  std::uint64_t n_ticks = 0;
};
std::string repr(const Bar& b);

using Ticks = std::vector<double>;
// The builders call between_steps every few thousand ticks (it may throw to
// abandon the call).
std::vector<Bar> tick_bars(const Ticks& t, const Ticks& p, const Ticks& v, std::uint64_t threshold,
                       const std::function<void()>& between_steps = {});
std::vector<Bar> volume_bars(const Ticks& t, const Ticks& p, const Ticks& v, double threshold,
                       const std::function<void()>& between_steps = {});
std::vector<Bar> dollar_bars(const Ticks& t, const Ticks& p, const Ticks& v, double threshold,
                       const std::function<void()>& between_steps = {});
std::vector<Bar> tick_imbalance_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate,
                       const std::function<void()>& between_steps = {});
std::vector<Bar> volume_imbalance_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate,
                       const std::function<void()>& between_steps = {});
std::vector<Bar> tick_run_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate,
                       const std::function<void()>& between_steps = {});
std::vector<Bar> volume_run_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial_estimate,
                       const std::function<void()>& between_steps = {});

}  // namespace zv::quant
