#include "quant/statistics/signal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zv::signal {

double ema(const std::vector<double>& values, std::uint64_t span) {
  if (values.empty() || span == 0) return 0.0;
  double e = std::isfinite(values[0]) ? values[0] : 0.0;
  // span + 1 in floating point: no wrap at the largest span.
  const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
  const double keep = 1.0 - alpha;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double x = values[i];
    if (std::isfinite(x)) e = e * keep + x * alpha;
  }
  return e;
}

double zscore(double value, double mean, double std) {
  if (!std::isfinite(value) || !std::isfinite(mean) || !std::isfinite(std)) return 0.0;
  if (std::fabs(std) < 1e-12) return 0.0;
  return (value - mean) / std;
}

double decay_weight(double age_secs, double half_life_secs) {
  if (!std::isfinite(age_secs) || age_secs < 0.0) return 0.0;
  if (!std::isfinite(half_life_secs) || !(half_life_secs > 0.0)) return 0.0;
  const double rate = -0.6931471805599453 / half_life_secs;
  return std::exp(age_secs * rate);
}

double combine_signals(const std::vector<std::pair<double, double>>& signals, std::string_view method) {
  if (signals.empty()) return 0.0;
  std::vector<std::pair<double, double>> valid;
  valid.reserve(signals.size());
  for (const auto& s : signals)
    if (std::isfinite(s.first) && std::isfinite(s.second) && s.second > 0.0) valid.push_back(s);
  if (valid.empty()) return 0.0;
  const std::size_t n = valid.size();
  double w = 0.0;
  for (const auto& s : valid) w += s.second;

  if (method == "rank") {
    if (n == 1) return valid[0].first;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return valid[a].first < valid[b].first; });
    std::vector<double> rank(n);
    const double denom = static_cast<double>(n - 1);
    for (std::size_t k = 0; k < n; ++k) rank[order[k]] = static_cast<double>(k) / denom;
    if (w <= 0.0) return 0.0;
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += rank[i] * valid[i].second;
    return acc / w;
  }
  if (method == "zscore") {
    const double dn = static_cast<double>(n);
    double sum = 0.0;
    for (const auto& s : valid) sum += s.first;
    const double mean = sum / dn;
    double ss = 0.0;
    for (const auto& s : valid) ss += (s.first - mean) * (s.first - mean);
    const double sd = std::sqrt(ss / dn);
    if (sd < 1e-12) return mean;
    if (w <= 0.0) return 0.0;
    double acc = 0.0;
    for (const auto& s : valid) acc += s.second * (s.first - mean) / sd;
    return 1.0 / (std::exp(-acc / w) + 1.0);
  }
  if (w <= 0.0) return 0.0;
  double acc = 0.0;
  for (const auto& s : valid) acc += s.first * s.second;
  return acc / w;
}

}  // namespace zv::signal
