#include "quant/resampling/bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

namespace {

// Sums start at -0.0 so that a sum of negative zeros keeps its sign.
double sum(const double* x, std::size_t n) {
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  return s;
}

double mean(const double* x, std::size_t n) { return n == 0 ? 0.0 : sum(x, n) / static_cast<double>(n); }
double mean(std::span<const double> v) { return mean(v.data(), v.size()); }

double sample_std(const double* x, std::size_t n) {
  const double m = mean(x, n);
  double ss = -0.0;
  for (std::size_t i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
  return std::sqrt(ss / static_cast<double>(n - 1));
}

double sharpe(const double* x, std::size_t n) {
  if (n < 2) return 0.0;
  const double m = mean(x, n);
  const double s = sample_std(x, n);
  if (s < 1e-15) return 0.0;
  const double r = m / s;
  return std::isfinite(r) ? r : 0.0;
}

double correlation(const double* x, const double* y, std::size_t n) {
  const double mx = mean(x, n), my = mean(y, n);
  double sxy = -0.0, sxx = -0.0, syy = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double d = std::sqrt(sxx * syy);
  if (d < 1e-15) return 0.0;
  const double r = sxy / d;
  return std::isfinite(r) ? r : 0.0;
}

using quant::nan_last_less;

// A float position as an index: negative or NaN gives 0, too large saturates,
// and the result is limited to n - 1.
std::size_t clamp_index(double pos, std::size_t n) {
  if (!(pos > 0.0)) return 0;
  if (pos >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(pos);
}

// The k-th smallest value of v under the NaN-last order (v is reordered).
double kth(std::vector<double>& v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), nan_last_less);
  return v[k];
}

constexpr std::uint64_t kMaxResamples = (std::uint64_t{1} << 60) - 1;

// Room for R resampled statistics, refused before any resampling when it
// cannot be held.
std::vector<double> stats_buffer(std::uint64_t r) {
  if (r > kMaxResamples) throw std::bad_alloc();
  std::vector<double> v;
  try {
    v.reserve(static_cast<std::size_t>(r));
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  return v;
}

BootstrapResult all_zero(std::uint64_t r) {
  BootstrapResult z;
  z.n_resamples = r;
  return z;
}

// Between the steps of a long loop; also every kInnerStep items of a long
// inner loop, so that one step of a huge sample is not one long wait.
void step(const std::function<void()>& between_steps) {
  if (between_steps) between_steps();
}
constexpr std::size_t kInnerStep = 1 << 16;
void inner_step(std::size_t i, const std::function<void()>& between_steps) {
  if ((i & (kInnerStep - 1)) == kInnerStep - 1) step(between_steps);
}

// Independent resampling: per resample, n indices then the statistic.
template <class Stat>
BootstrapResult resample_iid(std::size_t n, double point, std::uint64_t r, double confidence, std::uint64_t seed,
                             const std::function<void()>& between_steps, Stat stat) {
  std::vector<double> t = stats_buffer(r);
  std::vector<std::size_t> idx(n);
  ResampleRng rng(seed);
  for (std::uint64_t k = 0; k < r; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      idx[i] = static_cast<std::size_t>(rng.next_index(n));
      inner_step(i, between_steps);
    }
    t.push_back(stat(idx));
    step(between_steps);
  }
  return summarize_bootstrap(point, std::move(t), confidence, r);
}

}  // namespace

std::uint64_t ResampleRng::next_index(std::uint64_t m) {
  const double p = next_uniform() * static_cast<double>(m);
  // Saturating: a product of 2^64 or more gives the largest index.
  const std::uint64_t k = p >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                          : p > 0.0                   ? static_cast<std::uint64_t>(p)
                                                      : 0;
  return k % m;
}

void sort_nan_last(std::vector<double>& v) { std::sort(v.begin(), v.end(), nan_last_less); }

std::pair<double, double> percentile_interval(std::vector<double>& values, double confidence) {
  const std::size_t n = values.size();
  if (n == 0) return {0.0, 0.0};
  sort_nan_last(values);
  const double a = (1.0 - confidence) * 0.5;
  const double nf = static_cast<double>(n);
  const std::size_t lo = clamp_index(std::floor(a * nf), n);
  const std::size_t hi = clamp_index(std::ceil((1.0 - a) * nf), n);
  return {values[lo], values[hi]};
}

BootstrapResult summarize_bootstrap(double point_estimate, std::vector<double> stats, double confidence,
                                    std::uint64_t n_resamples) {
  BootstrapResult res;
  res.point_estimate = point_estimate;
  res.n_resamples = n_resamples;
  const std::size_t r = stats.size();
  res.std_error = r >= 2 ? sample_std(stats.data(), r) : 0.0;
  const double tbar = mean(stats);
  const auto [lo, hi] = percentile_interval(stats, confidence);
  res.ci_lower = lo;
  res.ci_upper = hi;
  const double bias = tbar - point_estimate;
  res.bias = std::isfinite(bias) ? bias : 0.0;
  return res;
}

BootstrapResult bootstrap_mean(std::span<const double> data, std::uint64_t r, double confidence,
                               std::uint64_t seed, const std::function<void()>& between_steps) {
  const std::size_t n = data.size();
  if (n == 0) return all_zero(r);
  const double nf = static_cast<double>(n);
  return resample_iid(n, mean(data), r, confidence, seed, between_steps, [&](const std::vector<std::size_t>& idx) {
    double s = -0.0;
    for (std::size_t i : idx) s += data[i];
    return s / nf;
  });
}

BootstrapResult bootstrap_sharpe(std::span<const double> returns, std::uint64_t r, double confidence,
                                 std::uint64_t seed, const std::function<void()>& between_steps) {
  const std::size_t n = returns.size();
  if (n < 2) return all_zero(r);
  std::vector<double> buf(n);
  return resample_iid(n, sharpe(returns.data(), n), r, confidence, seed, between_steps,
                      [&](const std::vector<std::size_t>& idx) {
                        for (std::size_t i = 0; i < n; ++i) buf[i] = returns[idx[i]];
                        return sharpe(buf.data(), n);
                      });
}

BootstrapResult bootstrap_var(std::span<const double> returns, double var_level, std::uint64_t r,
                              double confidence, std::uint64_t seed, const std::function<void()>& between_steps) {
  const std::size_t n = returns.size();
  if (n == 0) return all_zero(r);
  const std::size_t k = clamp_index(std::floor(var_level * static_cast<double>(n)), n);
  std::vector<double> buf(returns.begin(), returns.end());
  const double point = kth(buf, k);
  return resample_iid(n, point, r, confidence, seed, between_steps, [&](const std::vector<std::size_t>& idx) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = returns[idx[i]];
    return kth(buf, k);
  });
}

BootstrapResult bootstrap_correlation(std::span<const double> x, std::span<const double> y, std::uint64_t r,
                                      double confidence, std::uint64_t seed,
                                      const std::function<void()>& between_steps) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 2) return all_zero(r);
  std::vector<double> bx(n), by(n);
  return resample_iid(n, correlation(x.data(), y.data(), n), r, confidence, seed, between_steps,
                      [&](const std::vector<std::size_t>& idx) {
                        for (std::size_t i = 0; i < n; ++i) {
                          bx[i] = x[idx[i]];
                          by[i] = y[idx[i]];
                        }
                        return correlation(bx.data(), by.data(), n);
                      });
}

BootstrapResult bootstrap_edge(std::span<const double> predictions, std::span<const double> outcomes,
                               std::uint64_t r, double confidence, std::uint64_t seed,
                               const std::function<void()>& between_steps) {
  const std::size_t n = std::min(predictions.size(), outcomes.size());
  if (n == 0) return all_zero(r);
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = outcomes[i] - predictions[i];
  const double nf = static_cast<double>(n);
  return resample_iid(n, mean(e), r, confidence, seed, between_steps, [&](const std::vector<std::size_t>& idx) {
    double s = -0.0;
    for (std::size_t i : idx) s += e[i];
    return s / nf;
  });
}

BootstrapResult block_bootstrap(std::span<const double> data, std::uint64_t b, std::uint64_t r,
                                double confidence, std::uint64_t seed, const std::function<void()>& between_steps) {
  const std::size_t n = data.size();
  if (b == 0 || n == 0) return all_zero(r);
  std::vector<double> t = stats_buffer(r);
  const double nf = static_cast<double>(n);
  const bool draw = b < n;
  const std::uint64_t starts = draw ? n - b + 1 : 1;
  ResampleRng rng(seed);
  for (std::uint64_t k = 0; k < r; ++k) {
    double s = -0.0;
    std::size_t filled = 0;
    while (filled < n) {
      const std::size_t start = draw ? static_cast<std::size_t>(rng.next_index(starts)) : 0;
      for (std::uint64_t j = 0; j < b && filled < n; ++j, ++filled) {
        s += data[std::min<std::uint64_t>(n - 1, start + j)];
        inner_step(filled, between_steps);
      }
    }
    t.push_back(s / nf);
    step(between_steps);
  }
  return summarize_bootstrap(mean(data), std::move(t), confidence, r);
}

BootstrapResult circular_block_bootstrap(std::span<const double> data, std::uint64_t b, std::uint64_t r,
                                         double confidence, std::uint64_t seed,
                                         const std::function<void()>& between_steps) {
  const std::size_t n = data.size();
  if (b == 0 || n == 0) return all_zero(r);
  std::vector<double> t = stats_buffer(r);
  const double nf = static_cast<double>(n);
  ResampleRng rng(seed);
  for (std::uint64_t k = 0; k < r; ++k) {
    double s = -0.0;
    std::size_t filled = 0;
    while (filled < n) {
      std::size_t i = static_cast<std::size_t>(rng.next_index(n));
      for (std::uint64_t j = 0; j < b && filled < n; ++j, ++filled) {
        s += data[i];
        i = i + 1 == n ? 0 : i + 1;
        inner_step(filled, between_steps);
      }
    }
    t.push_back(s / nf);
    step(between_steps);
  }
  return summarize_bootstrap(mean(data), std::move(t), confidence, r);
}

BootstrapResult stationary_bootstrap(std::span<const double> data, double expected_block_size, std::uint64_t r,
                                     double confidence, std::uint64_t seed,
                                     const std::function<void()>& between_steps) {
  const std::size_t n = data.size();
  if (expected_block_size <= 0.0 || n == 0) return all_zero(r);
  std::vector<double> t = stats_buffer(r);
  const double p = 1.0 / expected_block_size;
  const double nf = static_cast<double>(n);
  ResampleRng rng(seed);
  for (std::uint64_t k = 0; k < r; ++k) {
    double s = -0.0;
    std::size_t i = static_cast<std::size_t>(rng.next_index(n));
    for (std::size_t filled = 0; filled < n;) {
      s += data[i];
      ++filled;
      // The draws after the last value are still taken, as the scheme requires.
      if (rng.next_uniform() < p)
        i = static_cast<std::size_t>(rng.next_index(n));
      else
        i = i + 1 == n ? 0 : i + 1;
      inner_step(filled, between_steps);
    }
    t.push_back(s / nf);
    step(between_steps);
  }
  return summarize_bootstrap(mean(data), std::move(t), confidence, r);
}

BootstrapHypothesisResult bootstrap_hypothesis_test(std::span<const double> a, std::span<const double> b,
                                                    std::uint64_t r, std::uint64_t seed,
                                                    const std::function<void()>& between_steps) {
  BootstrapHypothesisResult res;
  const std::size_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0) {
    res.p_value = 1.0;
    return res;
  }
  res.test_statistic = mean(a) - mean(b);
  const double abs_stat = std::fabs(res.test_statistic);
  std::vector<double> pooled(a.begin(), a.end());
  pooled.insert(pooled.end(), b.begin(), b.end());
  const std::size_t N = pooled.size();
  std::vector<double> diffs = stats_buffer(r);
  std::vector<double> work(N);
  ResampleRng rng(seed);
  std::uint64_t extreme = 0;
  for (std::uint64_t k = 0; k < r; ++k) {
    std::copy(pooled.begin(), pooled.end(), work.begin());
    for (std::size_t i = 0; i < na; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(rng.next_index(N - i));
      std::swap(work[i], work[j]);
      inner_step(i, between_steps);
    }
    const double d = mean(work.data(), na) - mean(work.data() + na, nb);
    if (std::fabs(d) >= abs_stat) ++extreme;
    diffs.push_back(d);
    step(between_steps);
  }
  // A statistic that is not a number cannot be judged significant: without
  // this every comparison fails and the test would report p = 0.
  res.p_value = std::isfinite(res.test_statistic) ? static_cast<double>(extreme) / static_cast<double>(r)
                                                  : std::numeric_limits<double>::quiet_NaN();
  res.reject = res.p_value < 0.05;
  const auto [lo, hi] = percentile_interval(diffs, 0.95);
  res.ci_lower = lo;
  res.ci_upper = hi;
  return res;
}

BootstrapResult bootstrap_prediction_interval(std::span<const double> residuals, double point_forecast,
                                              std::uint64_t r, double confidence, std::uint64_t seed,
                                              const std::function<void()>& between_steps) {
  const std::size_t n = residuals.size();
  if (n == 0) {
    BootstrapResult res;
    res.point_estimate = res.ci_lower = res.ci_upper = point_forecast;
    res.n_resamples = r;
    return res;
  }
  std::vector<double> t = stats_buffer(r);
  ResampleRng rng(seed);
  for (std::uint64_t k = 0; k < r; ++k) {
    t.push_back(residuals[rng.next_index(n)] + point_forecast);
    step(between_steps);
  }
  return summarize_bootstrap(point_forecast, std::move(t), confidence, r);
}

double jackknife_statistic(std::span<const double> v, const std::string& statistic) {
  const std::size_t m = v.size();
  if (statistic == "var") {
    if (m == 0) return 0.0;
    std::vector<double> c(v.begin(), v.end());
    return kth(c, clamp_index(std::floor(0.05 * static_cast<double>(m)), m));
  }
  if (statistic == "sharpe") return sharpe(v.data(), m);
  return mean(v);
}

JackknifeResult jackknife_bias(std::span<const double> data, const std::string& statistic,
                               const std::function<void()>& between_steps) {
  JackknifeResult res;
  const std::size_t n = data.size();
  if (n < 2) {
    res.estimate = n == 1 ? jackknife_statistic(data, statistic) : 0.0;
    return res;
  }
  const double theta = jackknife_statistic(data, statistic);
  const double nf = static_cast<double>(n);
  const double nm1 = nf + (-1.0);
  std::vector<double> loo(n), rest;
  rest.reserve(n - 1);
  res.pseudovalues.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rest.clear();
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) rest.push_back(data[j]);
    loo[i] = jackknife_statistic(rest, statistic);
    res.pseudovalues.push_back(theta * nf - loo[i] * nm1);
    step(between_steps);
  }
  const double tbar = mean(loo);
  double ss = -0.0;
  for (double ti : loo) ss += (ti - tbar) * (ti - tbar);
  const double bias = (tbar - theta) * nm1;
  const double se = std::sqrt(ss * nm1 / nf);
  res.estimate = theta;
  res.bias = std::isfinite(bias) ? bias : 0.0;
  res.std_error = std::isfinite(se) ? se : 0.0;
  return res;
}

std::string repr(const BootstrapResult& r) {
  return "BootstrapResult(est=" + fmt_fixed(r.point_estimate, 6) + ", ci=[" + fmt_fixed(r.ci_lower, 6) + ", " +
         fmt_fixed(r.ci_upper, 6) + "], se=" + fmt_fixed(r.std_error, 6) + ", n=" + std::to_string(r.n_resamples) +
         ", bias=" + fmt_fixed(r.bias, 6) + ")";
}

std::string repr(const BootstrapHypothesisResult& r) {
  return "BootstrapHypothesisResult(stat=" + fmt_fixed(r.test_statistic, 6) + ", p=" + fmt_fixed(r.p_value, 6) +
         ", reject=" + (r.reject ? "true" : "false") + ")";
}

std::string repr(const JackknifeResult& r) {
  return "JackknifeResult(est=" + fmt_fixed(r.estimate, 6) + ", bias=" + fmt_fixed(r.bias, 6) +
         ", se=" + fmt_fixed(r.std_error, 6) + ", n=" + std::to_string(r.pseudovalues.size()) + ")";
}

}  // namespace zv
