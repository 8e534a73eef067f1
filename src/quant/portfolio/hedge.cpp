/*
 * Turns price or return series into hedge ratios, fit measures and scenario profits, using a few
 * sample-moment helpers that divide by n - 1. Price inputs become log returns before a regression.
 * Regressions and residuals pair two series from their first elements and cut them to the shorter
 * one; a window then takes the last part of that common stretch. Thresholds near 1e-15 catch flat
 * series before a division, and finite_or_zero filters the quotients. HedgeCostTracker keeps state
 * between calls: record_trade adds to running sums that its queries read.
 */
#include "quant/portfolio/hedge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"
#include "quant/common/signed_fixed.hpp"
#include "quant/common/window_kernels.hpp"

namespace zv {

using quant::finite_or_zero;
using quant::signed_fixed;

namespace {

// Scales a per-period deviation to 252 periods: for independent periods variance grows with their
// number, so the deviation grows with its root.
constexpr double kSqrt252 = 15.874507866387544;

// Divides by n unchecked, so callers make sure that n is above zero.
double mean(const double* x, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  return s / static_cast<double>(n);
}

// Needs n of at least 2: n = 1 would divide 0 by 0, and for n = 0 the unsigned n - 1 wraps.
// Callers check the length first.
double sample_var(const double* x, std::size_t n) {
  const double m = mean(x, n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
  return s / static_cast<double>(n - 1);
}

// Sample covariance of x and y, products as (x - mx)(y - my).
double sample_cov(const double* x, const double* y, std::size_t n) {
  const double mx = mean(x, n), my = mean(y, n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += (x[i] - mx) * (y[i] - my);
  return s / static_cast<double>(n - 1);
}

// What is left of s after h units of f are taken off. No mean is removed here because sample_var
// subtracts it later, so a constant gap between the series adds no variance.
std::vector<double> residuals(std::span<const double> s, std::span<const double> f, std::size_t n, double h) {
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = s[i] - f[i] * h;
  return e;
}

}  // namespace

// A pair with an unusable price keeps its place as 0.0, so later returns stay aligned with the
// other series. A NaN price fails the > 0.0 test and takes the same route.
std::vector<double> hedge_log_returns(std::span<const double> p) {
  std::vector<double> r;
  if (p.size() < 2) return r;
  r.resize(p.size() - 1);
  for (std::size_t i = 0; i + 1 < p.size(); ++i) r[i] = (p[i] > 0.0 && p[i + 1] > 0.0) ? std::log(p[i + 1] / p[i]) : 0.0;
  return r;
}

// Slope of spot returns regressed on hedge returns, the ratio that leaves the least residual
// variance. With hedge returns 0.01, 0.02, 0.03 and spot returns twice as large, the covariance is
// 0.0002, the variance 0.0001 and the result 2.
double hedge_ratio_ols(std::span<const double> spot_prices, std::span<const double> hedge_prices,
                       std::size_t window) {
  const std::vector<double> rs = hedge_log_returns(spot_prices), rh = hedge_log_returns(hedge_prices);
  const std::size_t m = std::min(rs.size(), rh.size());
  if (m < 2 || window < 2) return 0.0;
  // With m = 10 and window = 4 both pointers start at index 6; a window longer than the data uses
  // all of it.
  const std::size_t t = std::min(m, window);
  const double* s = rs.data() + (m - t);
  const double* f = rh.data() + (m - t);
  const double var = sample_var(f, t);
  if (var < 1e-15) return 0.0;
  return finite_or_zero(sample_cov(s, f, t) / var);
}

std::vector<double> rolling_correlation(std::span<const double> a, std::span<const double> b,
                                        std::size_t window, const std::function<void()>& between_steps) {
  // Windows of 0, 1 and 2 all run as 2, the smallest size for which the divisor w - 1 is not zero.
  const std::size_t w = window >= 3 ? window : 2;
  const std::size_t n = std::min(a.size(), b.size());
  std::vector<double> out;
  // Must come before n - w + 1, which is unsigned and would wrap. Five values with w = 3 give
  // three windows.
  if (n < w) return out;
  const std::size_t count = n - w + 1;
  // Every window is still summed afresh, term by term in index order; the
  // kernels run neighbouring windows side by side in the vector lanes.
  // Windows are independent, so blocks of about a million terms give the same
  // bits and let a wide window over a long series still check for Ctrl-C.
  std::vector<double> ma(count), mb(count), c(count), sa(count), sb(count);
  // A window of 2 gives blocks of 524288 windows; a window of 100000 would give 10, so the floor
  // of 64 applies.
  const std::size_t block = std::max<std::size_t>(64, (std::size_t{1} << 20) / w);
  for (std::size_t s = 0; s < count; s += block) {
    const std::size_t k = std::min(block, count - s);
    quant::kern::window_pair_moments(a.data() + s, b.data() + s, w, k, ma.data() + s, mb.data() + s, c.data() + s,
                                     sa.data() + s, sb.data() + s);
    if (between_steps) between_steps();
  }
  out.resize(count);
  const double wd = static_cast<double>(w - 1);
  for (std::size_t s = 0; s < count; ++s) {
    // Taking the two roots before multiplying keeps the product of two tiny variances from
    // underflowing. A flat window makes d nearly zero and reports 0.0.
    const double d = std::sqrt(sa[s] / wd) * std::sqrt(sb[s] / wd);
    out[s] = d < 1e-15 ? 0.0 : finite_or_zero((c[s] / wd) / d);
  }
  return out;
}

// Share of the spot variance that the hedge removes, negative when the hedge adds variance. With s
// equal to f, h = 1 leaves nothing and gives 1.0; h = 3 leaves -2s, four times the variance, and
// gives -3.0.
double hedge_effectiveness(std::span<const double> s, std::span<const double> f, double h) {
  const std::size_t n = std::min(s.size(), f.size());
  if (n <= 1) return 0.0;
  const std::vector<double> e = residuals(s, f, n, h);
  const double var_s = sample_var(s.data(), n), var_e = sample_var(e.data(), n);
  if (var_s < 1e-15) return 0.0;
  return finite_or_zero(1.0 - var_e / var_s);
}

// The result is a variance in squared return units, neither rooted nor annualised, unlike the
// tracking_error fields.
double basis_risk(std::span<const double> s, std::span<const double> f, double h) {
  const std::size_t n = std::min(s.size(), f.size());
  if (n <= 1) return 0.0;
  const std::vector<double> e = residuals(s, f, n, h);
  return finite_or_zero(sample_var(e.data(), n));
}

double optimal_hedge_size(double spot_notional, double hedge_ratio, double max_hedge_notional) {
  const double g = std::fabs(spot_notional * hedge_ratio);
  // A NaN notional or ratio is no size at all, not a hedge as large as the cap.
  if (std::isnan(g)) return 0.0;
  const double c = std::fabs(max_hedge_notional);
  // The operand order matters: a NaN cap fails the comparison and leaves g uncapped. An infinite g
  // still yields to a finite cap.
  const double r = c < g ? c : g;
  if (std::isnan(r) || r == std::numeric_limits<double>::infinity()) return 0.0;
  return r;
}

// Beta, tracking error and decay come from windowed log returns, while delta and cross_gamma come
// from the last raw price steps. Fields whose data run short keep their default 0.0.
HedgeSensitivities compute_hedge_sensitivities(std::span<const double> sp, std::span<const double> hp,
                                               double position_size, std::size_t window) {
  HedgeSensitivities out;
  const std::vector<double> rs = hedge_log_returns(sp), rh = hedge_log_returns(hp);
  const std::size_t h = std::min(rs.size(), rh.size());
  // Three common returns mean at least four prices on both sides, so the later reads back to d - 3
  // and n - 3 stay in range.
  if (h < 3) return out;
  const std::size_t m = std::min(h, window);
  const double* s = rs.data() + (h - m);
  const double* f = rh.data() + (h - m);

  double q = 0.0;
  if (window >= 2) {
    const double ms = mean(s, m), mh = mean(f, m);
    double c = 0.0, vs = 0.0, vh = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      c += (f[i] - mh) * (s[i] - ms);
      vs += (s[i] - ms) * (s[i] - ms);
      vh += (f[i] - mh) * (f[i] - mh);
    }
    const double md = static_cast<double>(m - 1);
    c /= md;
    vs /= md;
    vh /= md;
    // One covariance, two divisors: beta is the hedge's slope on the spot, q the spot's slope on
    // the hedge. The tracking error and the decay below both rest on q.
    out.beta = vs > 1e-15 ? finite_or_zero(c / vs) : 0.0;
    q = vh > 1e-15 ? finite_or_zero(c / vh) : 0.0;
  }

  // If q stayed at 0.0 the residual is the spot return itself, so this becomes the spot's own
  // annualised deviation.
  if (m >= 2) {
    std::vector<double> e(m);
    for (std::size_t i = 0; i < m; ++i) e[i] = s[i] - f[i] * q;
    out.tracking_error = finite_or_zero(std::sqrt(sample_var(e.data(), m)) * kSqrt252);
  }

  const std::size_t d = sp.size(), n = hp.size();
  const double ds = sp[d - 1] - sp[d - 2];
  const double dh = hp[n - 1] - hp[n - 2];
  out.delta = std::fabs(ds) > 1e-12 ? finite_or_zero((dh * position_size) / ds) : 0.0;

  if (h >= 4) {
    const double ds0 = sp[d - 2] - sp[d - 3];
    const double dh0 = hp[n - 2] - hp[n - 3];
    // If the spot stood still in the step before, reusing out.delta makes cross_gamma 0.0. With
    // spot 50, 51, 52, hedge 100, 101, 103 and a position of 2, delta is 4, prev is 2 and
    // cross_gamma is 2.
    const double prev = std::fabs(ds0) > 1e-12 ? position_size * dh0 / ds0 : out.delta;
    out.cross_gamma = finite_or_zero(out.delta - prev);
  }

  // The newer part takes the odd element: m = 11 gives k = 5 and len = 6. The decay is that part's
  // slope minus the whole window's, so it is positive when the ratio has risen lately.
  if (m >= 11) {
    const std::size_t k = m / 2;
    const std::size_t len = m - k;
    const double* s2 = s + k;
    const double* f2 = f + k;
    const double ms = mean(s2, len), mh = mean(f2, len);
    double c = 0.0, vh = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      c += (f2[i] - mh) * (s2[i] - ms);
      vh += (f2[i] - mh) * (f2[i] - mh);
    }
    const double md = static_cast<double>(len - 1);
    c /= md;
    vh /= md;
    const double recent = vh > 1e-15 ? c / vh : 0.0;
    out.hedge_decay = finite_or_zero(recent - q);
  }
  return out;
}

// Finds the weights that minimise residual variance by solving a w = b, where a holds the
// covariances among the hedges and b those with the spot. Rows of fr are hedges, columns are
// observations.
MultiHedgeResult multi_ticker_hedge(std::span<const double> sr, const std::vector<std::vector<double>>& fr,
                                    std::vector<std::string> tickers, const std::function<void()>& between_steps) {
  const auto step = [&between_steps] {
    if (between_steps) between_steps();
  };
  MultiHedgeResult out;
  const std::size_t n = fr.size();
  out.weights.assign(n, 0.0);
  out.tickers = std::move(tickers);
  // The names have already been moved, so the length check must read out.tickers. These early
  // exits return one zero weight per hedge series.
  if (n == 0 || sr.size() < 3 || n != out.tickers.size()) return out;
  std::size_t t = sr.size();
  for (const auto& row : fr) t = std::min(t, row.size());
  if (t < 3) return out;

  std::vector<double> b(n), a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    step();
    b[i] = sample_cov(fr[i].data(), sr.data(), t);
    for (std::size_t j = 0; j < n; ++j) {
      step();
      a[i * n + j] = sample_cov(fr[i].data(), fr[j].data(), t);
    }
  }

  // Cholesky factor: lower triangular g with g times its transpose equal to a. Rows are filled top
  // down because entry (i, j) needs row j finished. For a = [4 2; 2 5], g is [2 0; 1 2].
  std::vector<double> g(n * n, 0.0), w(n, 0.0);
  bool ok = true;
  for (std::size_t i = 0; i < n && ok; ++i) {
    step();
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t m = 0; m < j; ++m) s += g[i * n + m] * g[j * n + m];
      if (j == i) {
        const double d = a[i * n + i] - s;
        // A pivot at or below zero means that a is not positive definite, as exactly duplicated
        // hedges can cause. The break leaves the inner loop and ok ends the outer one.
        if (d <= 0.0) {
          ok = false;
          break;
        }
        g[i * n + i] = std::sqrt(d);
      } else {
        if (std::fabs(g[j * n + j]) < 1e-15) {
          ok = false;
          break;
        }
        g[i * n + j] = (a[i * n + j] - s) / g[j * n + j];
      }
    }
  }
  // Solves g y = b downwards, then the transpose of g times w = y upwards. With the a above and b
  // = (8, 6), y is (4, 1) and w is (1.75, 0.5).
  if (ok) {
    std::vector<double> y(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t p = 0; p < i; ++p) s += g[i * n + p] * y[p];
      y[i] = std::fabs(g[i * n + i]) < 1e-15 ? 0.0 : (b[i] - s) / g[i * n + i];
    }
    // The test runs before the decrement, so the unsigned index handles 0 and then stops.
    for (std::size_t i = n; i-- > 0;) {
      double s = 0.0;
      for (std::size_t q = i + 1; q < n; ++q) s += g[q * n + i] * w[q];
      w[i] = std::fabs(g[i * n + i]) < 1e-15 ? 0.0 : (y[i] - s) / g[i * n + i];
    }
  } else {
    // With no factor, each hedge gets its own single-series ratio, which ignores how the hedges
    // overlap.
    for (std::size_t i = 0; i < n; ++i) {
      const double aii = a[i * n + i];
      w[i] = std::fabs(aii) > 1e-15 ? finite_or_zero(b[i] / aii) : 0.0;
    }
  }

  std::vector<double> e(t);
  for (std::size_t j = 0; j < t; ++j) {
    if ((j & 4095) == 4095) step();
    double fit = 0.0;
    for (std::size_t i = 0; i < n; ++i) fit += w[i] * fr[i][j];
    e[j] = sr[j] - fit;
  }
  const double var_s = sample_var(sr.data(), t), var_e = sample_var(e.data(), t);
  out.hedge_effectiveness = var_s > 1e-15 ? finite_or_zero(1.0 - var_e / var_s) : 0.0;
  out.portfolio_variance = finite_or_zero(var_e);
  out.tracking_error = finite_or_zero(std::sqrt(var_e) * kSqrt252);
  for (std::size_t i = 0; i < n; ++i) out.weights[i] = finite_or_zero(w[i]);
  return out;
}

// Moves are fractions, so -0.1 is a fall of ten percent. With 100 units at 10, a hedge of -50 at
// 10, correlation 1 and equal volatilities, the spot loses 100, the hedge gains 50 and the benefit
// is 50.
ScenarioOutcome hedge_scenario(double spot_position, double spot_price, double hedge_position, double hedge_price,
                               double spot_move_pct, double correlation, double hedge_vol, double spot_vol) {
  ScenarioOutcome out;
  const double ratio = std::fabs(spot_vol) > 1e-15 ? hedge_vol / spot_vol : 1.0;
  out.hedge_move_pct = finite_or_zero((correlation * ratio) * spot_move_pct);
  const double u = (spot_position * spot_price) * spot_move_pct;
  out.portfolio_pnl = finite_or_zero((hedge_position * hedge_price) * out.hedge_move_pct + u);
  out.unhedged_pnl = finite_or_zero(u);
  // Compares magnitudes, so a hedge that shrinks a gain also counts as a benefit.
  out.hedge_benefit = finite_or_zero(std::fabs(out.unhedged_pnl) - std::fabs(out.portfolio_pnl));
  out.spot_move_pct = finite_or_zero(spot_move_pct);
  return out;
}

// The checks all run before the first addition, so a refused trade leaves the sums and the count
// unchanged. Amounts add as magnitudes: a negative notional does not cancel an earlier one, and a
// negative commission counts as a cost.
void HedgeCostTracker::record_trade(double notional, double commission, double slippage) {
  if (!std::isfinite(notional)) throw ArgError::value("notional must be finite");
  if (!std::isfinite(commission)) throw ArgError::value("commission must be finite");
  if (!std::isfinite(slippage)) throw ArgError::value("slippage must be finite");
  notional_ += std::fabs(notional);
  commission_ += std::fabs(commission);
  slippage_ += std::fabs(slippage);
  ++trades_;
}

double HedgeCostTracker::total_cost() const { return finite_or_zero(commission_ + slippage_); }

// Commission 3 and slippage 1 on a notional of 2000 give 0.2, already in percent.
double HedgeCostTracker::cost_as_pct_of_notional() const {
  if (notional_ < 1e-15) return 0.0;
  return finite_or_zero((total_cost() / notional_) * 100.0);
}

double HedgeCostTracker::avg_cost_per_rebalance() const {
  if (trades_ == 0) return 0.0;
  return finite_or_zero(total_cost() / static_cast<double>(trades_));
}

std::string repr(const HedgeSensitivities& v) {
  return "HedgeSensitivities(delta=" + fmt_fixed(v.delta, 4) + ", cross_gamma=" + fmt_fixed(v.cross_gamma, 6) +
         ", beta=" + fmt_fixed(v.beta, 4) + ", tracking_error=" + fmt_fixed(v.tracking_error, 4) +
         ", hedge_decay=" + fmt_fixed(v.hedge_decay, 4) + ")";
}

// Names and weights can differ in length after an early exit of multi_ticker_hedge, so the shorter
// list sets the count.
std::string repr(const MultiHedgeResult& v) {
  std::string parts;
  const std::size_t k = std::min(v.tickers.size(), v.weights.size());
  for (std::size_t i = 0; i < k; ++i) {
    if (i) parts += ", ";
    parts += v.tickers[i] + "=" + fmt_fixed(v.weights[i], 4);
  }
  return "MultiHedgeResult(weights=[" + parts + "], HE=" + fmt_fixed(v.hedge_effectiveness, 4) +
         ", tracking_error=" + fmt_fixed(v.tracking_error, 4) + ")";
}

std::string repr(const ScenarioOutcome& v) {
  return "ScenarioOutcome(spot=" + signed_fixed(v.spot_move_pct * 100.0, 2) +
         "%, hedge=" + signed_fixed(v.hedge_move_pct * 100.0, 2) + "%, portfolio_pnl=" + fmt_fixed(v.portfolio_pnl, 2) +
         ", unhedged_pnl=" + fmt_fixed(v.unhedged_pnl, 2) + ", benefit=" + fmt_fixed(v.hedge_benefit, 2) + ")";
}

std::string repr(const HedgeCostTracker& v) {
  return "HedgeCostTracker(trades=" + std::to_string(v.trades()) + ", total_cost=" + fmt_fixed(v.total_cost(), 4) +
         ", cost_pct=" + fmt_fixed(v.cost_as_pct_of_notional(), 4) + "%)";
}

}  // namespace zv
