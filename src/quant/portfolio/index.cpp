/*
 * Turns component prices and weights into index levels, builds weight vectors, and compares an
 * index with its components or a portfolio. The functions share no state: a caller picks a
 * weighting, passes the weights on for a level or a signal, and may diff two weight sets into
 * rebalance actions. Both data-driven weightings use equal_weights when no input is usable.
 * Pairing is by position, so element i of each list must describe the same component.
 */
#include "quant/portfolio/index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/clock.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"
#include "quant/common/signed_fixed.hpp"

namespace zv {

using quant::finite_or_zero;
using quant::positive_finite;
using quant::signed_fixed;

namespace {

// Largest count a Python list can hold (PY_SSIZE_T_MAX / sizeof(PyObject*)).
constexpr std::uint64_t kMaxListItems = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 8;

}  // namespace

std::vector<double> equal_weights(std::uint64_t n) {
  if (n > kMaxListItems || n > std::vector<double>().max_size()) throw std::bad_alloc();
  if (n == 0) return {};
  return std::vector<double>(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));
}

// The level is base_level times the weighted mean price, so weights need not sum to 1: prices 10
// and 20 with weights 1 and 3 and base 100 give 100 * 70 / 4 = 1750.
IndexLevel compute_index_level(const std::vector<double>& prices, const std::vector<double>& weights,
                               double base_level) {
  IndexLevel out;
  const std::size_t k = std::min(prices.size(), weights.size());
  out.num_components = k;
  double w = 0.0;
  for (std::size_t i = 0; i < k; ++i) w += weights[i];
  // Without a positive weight sum there is no mean to take, so the base level stands in;
  // num_components still holds the paired count.
  if (k == 0 || w <= 0.0) {
    out.level = base_level;
    out.total_weight = 0.0;
  } else {
    double p = 0.0;
    for (std::size_t i = 0; i < k; ++i) p += prices[i] * weights[i];
    out.level = finite_or_zero((base_level * p) / w);
    out.total_weight = finite_or_zero(w);
  }
  out.timestamp = std::max(0.0, now_unix());
  return out;
}

// Volumes that are not positive and finite are left out of the sum and keep weight 0, so {30, NaN,
// 10} gives {0.75, 0, 0.25}.
std::vector<double> compute_weights_liquidity(const std::vector<double>& volumes) {
  const std::size_t n = volumes.size();
  if (n == 0) return {};
  double v = 0.0;
  for (double x : volumes)
    if (positive_finite(x)) v += x;
  if (v <= 0.0) return equal_weights(n);
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    if (positive_finite(volumes[i])) out[i] = finite_or_zero(volumes[i] / v);
  return out;
}

std::vector<double> compute_weights_inverse_vol(const std::vector<double>& vols) {
  const std::size_t n = vols.size();
  if (n == 0) return {};
  std::vector<double> inv(n, 0.0);
  double s = 0.0;
  // An unusable volatility keeps its inverse at 0, which avoids an infinite weight for a zero
  // volatility. Volatilities 0.1 and 0.2 invert to 10 and 5 and scale to 2/3 and 1/3.
  for (std::size_t i = 0; i < n; ++i) {
    if (positive_finite(vols[i])) inv[i] = 1.0 / vols[i];
    s += inv[i];
  }
  if (s <= 0.0) return equal_weights(n);
  for (double& x : inv) x = finite_or_zero(x / s);
  return inv;
}

std::vector<IndexRebalanceAction> rebalance_weights(const std::vector<std::string>& ids,
                                                    const std::vector<double>& current,
                                                    const std::vector<double>& target) {
  const std::size_t k = std::min({ids.size(), current.size(), target.size()});
  std::vector<IndexRebalanceAction> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i)
    out.push_back(IndexRebalanceAction{ids[i], current[i], target[i], finite_or_zero(target[i] - current[i])});
  return out;
}

// Sample deviation of the return differences. Centring on their mean makes a constant gap between
// the series count as 0; differences 0.01 and 0.03 give sqrt(0.0002), about 0.0141. The n - 1
// divisor needs at least two pairs.
double index_tracking_error(const std::vector<double>& p, const std::vector<double>& x) {
  const std::size_t n = std::min(p.size(), x.size());
  if (n < 2) return 0.0;
  std::vector<double> u(n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = p[i] - x[i];
    s += u[i];
  }
  const double m = s / static_cast<double>(n);
  double ss = 0.0;
  for (double v : u) ss += (v - m) * (v - m);
  return finite_or_zero(std::sqrt(ss / static_cast<double>(n - 1)));
}

IndexArbSignal index_arb_signal(double index_level, const std::vector<double>& prices,
                                const std::vector<double>& weights, double threshold) {
  IndexArbSignal out;
  out.index_level = index_level;
  const std::size_t k = std::min(prices.size(), weights.size());
  if (k == 0) {
    out.fair_level = index_level;
    return out;
  }
  double w = 0.0;
  for (std::size_t i = 0; i < k; ++i) w += weights[i];
  if (w > 0.0) {
    double p = 0.0;
    for (std::size_t i = 0; i < k; ++i) p += prices[i] * weights[i];
    out.fair_level = finite_or_zero(p / w);
  } else {
    out.fair_level = index_level;
  }
  out.deviation = finite_or_zero(index_level - out.fair_level);
  // A fair level near zero would blow up the relative deviation, so the strength then stays 0.
  // With index 103, fair level 100 and threshold 0.01, the relative deviation 0.03 gives strength
  // 3; the cap is 10.
  if (std::fabs(out.fair_level) > 1e-10) {
    const double rel = std::fabs(out.deviation / out.fair_level);
    if (rel > threshold) {
      const double s = rel / threshold;
      out.signal_strength = std::isfinite(s) ? std::min(s, 10.0) : 0.0;
    }
  }
  return out;
}

std::string repr(const IndexLevel& v) {
  return "IndexLevel(level=" + fmt_fixed(v.level, 4) + ", components=" + std::to_string(v.num_components) +
         ", total_weight=" + fmt_fixed(v.total_weight, 4) + ")";
}

std::string repr(const IndexWeight& v) {
  return "IndexWeight(market='" + v.market_id + "', weight=" + fmt_fixed(v.weight, 4) + ")";
}

std::string repr(const IndexRebalanceAction& v) {
  return "IndexRebalanceAction(market='" + v.market_id + "', delta=" + signed_fixed(v.delta, 4) + ")";
}

std::string repr(const IndexArbSignal& v) {
  return "IndexArbSignal(index=" + fmt_fixed(v.index_level, 4) + ", fair=" + fmt_fixed(v.fair_level, 4) +
         ", dev=" + signed_fixed(v.deviation, 4) + ", strength=" + fmt_fixed(v.signal_strength, 4) + ")";
}

}  // namespace zv
