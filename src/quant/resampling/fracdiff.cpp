/*
 * Builds fractional-difference weights, applies them to a series and tests the result for
 * stationarity. A fixed window reuses one truncated weight list for each output, while the
 * expanding form lets the weights reach back to the first value. The order search runs the
 * fixed-window path and then the ADF regression once per grid point, and keeps the first order
 * that passes. Orders that the series cannot support raise ArgError inside the search, which skips
 * them. No state survives between calls.
 */
#include "quant/resampling/fracdiff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "quant/common/window_kernels.hpp"

namespace zv {

namespace {

// Weights of a fractional order shrink slowly, roughly as k^-(d+1), so a tiny threshold alone
// could demand billions of them; this cap bounds memory and time.
constexpr std::size_t kMaxLag = 100000;
constexpr double kAdfCritical5 = -2.862;

double effective_threshold(double threshold) {
  const double t = std::fabs(threshold);
  // NaN compares false and falls back to the floor too.
  return t >= 1e-15 ? t : 1e-15;
}

void check_d(std::span<const double> series, double d) {
  if (series.empty()) throw ArgError::value("series must not be empty");
  if (!std::isfinite(d) || d < 0.0) throw ArgError::value("d must be a non-negative finite number");
}

// FFD after validation, with an already effective threshold.
std::vector<double> ffd_unchecked(std::span<const double> x, double d, double threshold,
                                  const std::function<void()>& between_steps) {
  // The weight list holds at least w_0, so W is 1 or more and the division by W below is defined.
  const std::vector<double> w = frac_diff_weights(d, threshold);
  const std::size_t W = w.size();
  if (x.size() < W) throw ArgError::value("series too short for the given d and threshold (need more history)");
  const std::size_t n_out = x.size() - W + 1;
  std::vector<double> out(n_out);
  // Each output still sums its terms from 0.0 in lag order; the kernel only
  // runs neighbouring outputs side by side in the vector lanes. Outputs are
  // independent, so blocks of about a million terms give the same bits and
  // let a wide window over a long series still check for Ctrl-C.
  const std::size_t block = std::max<std::size_t>(64, (std::size_t{1} << 20) / W);
  // With W = 100 a block is 10485 outputs; with W = 100001 the quotient is 10, so the minimum of
  // 64 applies.
  for (std::size_t o = 0; o < n_out; o += block) {
    const std::size_t count = std::min(block, n_out - o);
    quant::kern::lagged_dot(x.data() + o, w.data(), W, count, out.data() + o);
    if (between_steps) between_steps();
  }
  // A NaN input therefore becomes zeros in the outputs whose window contains it, and the ADF test
  // that follows sees finite numbers.
  for (double& y : out)
    if (!std::isfinite(y)) y = 0.0;
  return out;
}

}  // namespace

// For d = 0.5 the list starts 1, -0.5, -0.125, -0.0625. For d = 1 the factor at k = 2 is zero,
// leaving {1, -1}, the plain first difference; d = 0 leaves {1}.
std::vector<double> frac_diff_weights(double d, double threshold) {
  const double thr = effective_threshold(threshold);
  std::vector<double> w{1.0};
  for (std::size_t k = 1;; ++k) {
    const double kf = static_cast<double>(k);
    const double wk = ((d - kf) + 1.0) * (-w.back()) / kf;
    if (!std::isfinite(wk) || std::fabs(wk) < thr) break;
    w.push_back(wk);
    if (k == kMaxLag) break;
  }
  return w;
}

std::vector<double> frac_diff_ffd(std::span<const double> series, double d, double threshold,
                                  const std::function<void()>& between_steps) {
  check_d(series, d);
  // Stricter than the weight function, which accepts zero or a negative threshold through its
  // absolute value and floor.
  if (!std::isfinite(threshold) || !(threshold > 0.0))
    throw ArgError::value("threshold must be a positive finite number");
  return ffd_unchecked(series, d, threshold, between_steps);
}

// Costs time quadratic in the length, since output t sums t + 1 products. With d = 1, {3, 5, 4}
// gives {3, 2, -1}; the first output is just the first input.
std::vector<double> frac_diff_expanding(std::span<const double> x, double d,
                                        const std::function<void()>& between_steps) {
  check_d(x, d);
  const std::size_t n = x.size();
  std::vector<double> w(n, 0.0);
  w[0] = 1.0;
  for (std::size_t k = 1; k < n; ++k) {
    const double kf = static_cast<double>(k);
    const double wk = ((d - kf) + 1.0) * (-w[k - 1]) / kf;
    // The recursion multiplies by the previous weight, so once a zero is stored the later weights
    // are zero as well.
    w[k] = std::isfinite(wk) ? wk : 0.0;
  }
  std::vector<double> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    double y = 0.0;
    // Zero weights are still multiplied in, so a NaN in x turns its own output and all later ones
    // into 0.0.
    for (std::size_t l = 0; l <= t; ++l) y += w[l] * x[t - l];
    out[t] = std::isfinite(y) ? y : 0.0;
    if (between_steps) between_steps();
  }
  return out;
}

// Ordinary least squares on n - 1 pairs. For {0, 1, 1, 0}, beta is -1.5, the squared residuals sum
// to 0.5 and the result is about -1.73.
double adf_statistic(std::span<const double> y) {
  const std::size_t n = y.size();
  if (n < 3) throw ArgError::value("series must have at least 3 observations for ADF test");
  for (double v : y)
    if (!std::isfinite(v)) throw ArgError::value("series contains non-finite values (NaN or Inf)");
  const std::size_t m = n - 1;
  double sd = 0.0, sx = 0.0;
  for (std::size_t t = 0; t < m; ++t) {
    sd += y[t + 1] - y[t];
    sx += y[t];
  }
  const double mf = static_cast<double>(m);
  const double dbar = sd / mf, xbar = sx / mf;
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t t = 0; t < m; ++t) {
    const double dx = y[t] - xbar;
    sxx += dx * dx;
    sxy += dx * ((y[t + 1] - y[t]) - dbar);
  }
  const double neg_inf = -std::numeric_limits<double>::infinity();
  // A constant lagged series has no slope to estimate; minus infinity makes the order search count
  // it as stationary.
  if (sxx < 1e-30) return neg_inf;
  const double beta = sxy / sxx;
  const double alpha = dbar - xbar * beta;
  double ssr = 0.0;
  for (std::size_t t = 0; t < m; ++t) {
    const double e = ((y[t + 1] - y[t]) - alpha) - y[t] * beta;
    ssr += e * e;
  }
  // The n - 1 pairs less two fitted parameters leave n - 3 degrees of freedom, which would be zero
  // at n = 3.
  const double dof = n > 4 ? static_cast<double>(n - 3) : 1.0;
  const double se = std::sqrt((ssr / dof) / sxx);
  if (!std::isfinite(se) || se < 1e-30) return neg_inf;
  const double t = beta / se;
  return std::isfinite(t) ? t : 0.0;
}

std::pair<double, std::vector<std::pair<double, double>>> min_frac_diff(std::span<const double> series,
                                                                       double max_d, std::uint64_t n_steps,
                                                                       double weight_threshold,
                                                                       const std::function<void()>& between_steps) {
  if (series.size() < 10) throw ArgError::value("series must have at least 10 observations for min_frac_diff");
  if (!std::isfinite(max_d) || !(max_d > 0.0)) throw ArgError::value("max_d must be a positive finite number");
  // L counts intervals: n_steps = 10 with max_d = 1 tests 11 orders, 0 to 1 in steps of 0.1.
  const std::uint64_t L = n_steps < 2 ? 2 : n_steps;
  // L + 1 grid points must be countable and the table holdable.
  if (L >= (std::uint64_t{1} << 40)) throw std::bad_alloc();
  const double step = max_d / static_cast<double>(L);
  const double thr = effective_threshold(weight_threshold);
  double optimal = max_d;
  bool found = false;
  std::vector<std::pair<double, double>> table;
  for (std::uint64_t i = 0; i <= L; ++i) {
    const double d = static_cast<double>(i) * step;
    double stat;
    // An order whose window exceeds the series yields no table row, so the table can be shorter
    // than the grid.
    try {
      if (d < 1e-15) {
        stat = adf_statistic(series);
      } else {
        const std::vector<double> c = ffd_unchecked(series, d, thr, between_steps);
        if (c.size() < 3) continue;
        stat = adf_statistic(c);
      }
    } catch (const ArgError&) {
      continue;
    }
    table.emplace_back(d, stat);
    // The loop goes on after a hit to complete the table. If no order passes, max_d is returned,
    // and the table's statistics tell the two cases apart.
    if (!found && stat < kAdfCritical5) {
      optimal = d;
      found = true;
    }
  }
  return {optimal, std::move(table)};
}

}  // namespace zv
