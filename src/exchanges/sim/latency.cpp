#include "exchanges/sim/latency.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

OrderLatency OrderLatency::constant(double seconds, const char* what) {
  if (!std::isfinite(seconds) || seconds < 0.0)
    throw SdkError::validation(std::string(what) + " must be finite and not negative, got " + fmt_float(seconds));
  OrderLatency l;
  l.constant_ = seconds;
  l.zero_ = seconds == 0.0;
  return l;
}

OrderLatency OrderLatency::interpolated(std::vector<std::pair<double, double>> rows, const char* what) {
  if (rows.empty()) throw SdkError::validation(std::string(what) + " needs at least one (time, latency) row");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [t, l] = rows[i];
    if (!std::isfinite(t) || !std::isfinite(l) || l < 0.0)
      throw SdkError::validation(std::string(what) + " row " + std::to_string(i) +
                                 ": time and latency must be finite and the latency not negative, got (" +
                                 fmt_float(t) + ", " + fmt_float(l) + ")");
    if (i > 0 && t < rows[i - 1].first)
      throw SdkError::validation(std::string(what) + " row " + std::to_string(i) + ": times must not go back");
  }
  OrderLatency l;
  l.zero_ = std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.second == 0.0; });
  l.rows_ = std::move(rows);
  return l;
}

double OrderLatency::at(double t) const {
  if (rows_.empty()) return constant_;
  if (!(t > rows_.front().first)) return rows_.front().second;  // NaN too: the first row
  if (t >= rows_.back().first) return rows_.back().second;
  const auto hi = std::upper_bound(rows_.begin(), rows_.end(), t,
                                   [](double v, const std::pair<double, double>& r) { return v < r.first; });
  const auto lo = hi - 1;
  const double span = hi->first - lo->first;
  if (span <= 0.0) return hi->second;
  const double w = (t - lo->first) / span;
  return lo->second + w * (hi->second - lo->second);
}

}  // namespace zv
