// Signal building blocks: moving average, guarded z-score, time-decay weight
// and the combination of weighted signals.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::signal {

double ema(const std::vector<double>& values, std::uint64_t span);
double zscore(double value, double mean, double std);
double decay_weight(double age_secs, double half_life_secs);
// Signals are (value, weight); method "rank", "zscore", anything else the weighted average.
double combine_signals(const std::vector<std::pair<double, double>>& signals, std::string_view method);

}  // namespace zv::signal
