// Event sampling and barrier labelling of price series: daily volatility,
// the symmetric CUSUM filter, triple-barrier labels, meta labels and the
// dropping of rare label classes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zv {

struct BarrierLabel {
  std::uint64_t event_idx = 0;
  std::int32_t label = 0;
  double ret = 0.0;
  std::string barrier;  // "pt", "sl" or "vb"
  std::uint64_t touch_idx = 0;
};

std::string repr(const BarrierLabel& l);

// The long passes call between_steps every few thousand prices (it may throw
// to abandon the call).
std::vector<double> get_daily_vol(const std::vector<double>& prices, std::uint64_t span,
                                  const std::function<void()>& between_steps = {});
std::vector<std::uint64_t> cusum_filter(const std::vector<double>& prices, double threshold);
std::vector<BarrierLabel> triple_barrier_labels(const std::vector<double>& prices, std::size_t n_timestamps,
                                                const std::vector<std::uint64_t>& events, double pt, double sl,
                                                double min_ret, std::uint64_t max_holding, std::uint64_t vol_span,
                                                const std::function<void()>& between_steps = {});
std::vector<BarrierLabel> meta_labels(const std::vector<double>& prices, std::size_t n_timestamps,
                                      const std::vector<std::pair<std::uint64_t, std::int32_t>>& signals,
                                      double pt, double sl, std::uint64_t max_holding, std::uint64_t vol_span,
                                      const std::function<void()>& between_steps = {});
std::vector<BarrierLabel> drop_labels(const std::vector<BarrierLabel>& labels, double min_pct);

}  // namespace zv
