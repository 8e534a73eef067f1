/*
 * Finds which of several series moves first, through lagged correlations, a covariance for
 * unevenly timed data and Granger tests. lead_lag_network scans pairs with
 * lagged_cross_correlations and turns the strongest lag of each into a directed edge, and
 * granger_causality compares two regressions fitted by ols_fit. Invalid shapes or lags throw,
 * whereas a regression that cannot be solved is passed over. Long loops regularly give control to
 * an optional callback, arranged so that the order of summation, and with it the result, does not
 * change.
 */
#include "quant/dependence/lead_lag.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/dependence/graph_analysis.hpp"

namespace zv {

namespace {

// Equal neighbours are allowed. The negated test makes a NaN count as unsorted.
bool non_decreasing(const std::vector<double>& t) {
  for (std::size_t i = 1; i < t.size(); ++i)
    if (!(t[i - 1] <= t[i])) return false;
  return true;
}

// Calls between_steps once every 4096 calls, however the passes nest.
struct Pace {
  // Held by reference, so a Pace must not outlive the callback it was given.
  const std::function<void()>& between_steps;
  std::size_t count = 0;
  void operator()() {
    if (between_steps && (++count & 4095) == 0) between_steps();
  }
};

// The passes below run in blocks of kBlock indices with between_steps called
// before each block. Each block is summed by a function of its own that
// continues the running sum in the same order, so the results are those of
// one plain loop, and the loop inside stays as fast as one.
constexpr std::size_t kBlock = 4096;

[[gnu::noinline]] double sum_block(const double* p, std::size_t lo, std::size_t hi, double acc) {
  for (std::size_t t = lo; t < hi; ++t) acc += p[t];
  return acc;
}

[[gnu::noinline]] double squares_block(const double* p, double mean, std::size_t lo, std::size_t hi, double acc) {
  for (std::size_t t = lo; t < hi; ++t) acc += (p[t] - mean) * (p[t] - mean);
  return acc;
}

[[gnu::noinline]] double products_block(const double* p, double pm, const double* q, double qm, std::size_t lo,
                                        std::size_t hi, double acc) {
  for (std::size_t t = lo; t < hi; ++t) acc += (p[t] - pm) * (q[t] - qm);
  return acc;
}

// Runs block(lo, hi, acc) over [0, m) in blocks, carrying the sum along.
template <class Block>
double blocked(std::size_t m, const std::function<void()>& between_steps, Block&& block) {
  double acc = 0.0;
  // For m = 10000 the blocks start at 0, 4096 and 8192, the last one ending at 10000, with three
  // callbacks in all.
  for (std::size_t lo = 0; lo < m; lo += kBlock) {
    if (between_steps) between_steps();
    acc = block(lo, std::min(m, lo + kBlock), acc);
  }
  return acc;
}

}  // namespace

std::vector<std::pair<std::int32_t, double>> lagged_cross_correlations(const std::vector<double>& x,
                                                                       const std::vector<double>& y,
                                                                       std::int32_t max_lag,
                                                                       const std::function<void()>& between_steps) {
  if (x.size() != y.size()) throw ArgError::value("x and y must have the same length");
  if (max_lag < 0) throw ArgError::value("max_lag must be non-negative");
  const std::size_t n = x.size();
  if (n < 3) throw ArgError::value("series must have at least 3 observations");
  // At least two points must overlap at every lag. With n = 5 and max_lag = 10 the lags run from
  // -3 to 3, which gives 7 entries.
  const std::int64_t cap = static_cast<std::int64_t>(n) - 2;
  const std::int64_t lmax = std::min<std::int64_t>(max_lag, cap);
  std::vector<std::pair<std::int32_t, double>> out;
  out.reserve(static_cast<std::size_t>(2 * lmax + 1));
  for (std::int64_t k = -lmax; k <= lmax; ++k) {
    const std::size_t absk = static_cast<std::size_t>(k < 0 ? -k : k);
    const std::size_t m = n - absk;
    // A positive k pairs x[t] with y[t + k], so a peak there means x moves first. With n = 5 and k
    // = 2, x[0..2] meets y[2..4]. lead_lag_network depends on this sign convention.
    const std::size_t xs = k < 0 ? absk : 0;
    const std::size_t ys = k > 0 ? absk : 0;
    const double md = static_cast<double>(m);
    const double* px = x.data() + xs;
    const double* py = y.data() + ys;
    // Means and deviations are taken afresh over the overlapping part at each lag, not once over
    // the whole series.
    double mx = blocked(m, between_steps, [&](std::size_t lo, std::size_t hi, double acc) {
      return sum_block(px, lo, hi, acc);
    });
    double my = blocked(m, between_steps, [&](std::size_t lo, std::size_t hi, double acc) {
      return sum_block(py, lo, hi, acc);
    });
    mx /= md;
    my /= md;
    const double vx = blocked(m, between_steps, [&](std::size_t lo, std::size_t hi, double acc) {
      return squares_block(px, mx, lo, hi, acc);
    });
    const double vy = blocked(m, between_steps, [&](std::size_t lo, std::size_t hi, double acc) {
      return squares_block(py, my, lo, hi, acc);
    });
    const double sx = std::sqrt(vx / md);
    const double sy = std::sqrt(vy / md);
    double r = 0.0;
    // Written as a negated "or" so that NaN deviations enter the branch, where the finite check
    // turns the result into 0.
    if (!(sx < 1e-15 || sy < 1e-15)) {
      const double cxy = blocked(m, between_steps, [&](std::size_t lo, std::size_t hi, double acc) {
        return products_block(px, mx, py, my, lo, hi, acc);
      });
      r = std::clamp((cxy / md) / (sx * sy), -1.0, 1.0);
      if (!std::isfinite(r)) r = 0.0;
    }
    out.emplace_back(static_cast<std::int32_t>(k), r);
  }
  return out;
}

namespace {

// Adds the products of A's interval k with every B interval it overlaps, in
// order, to sum: the full scan's row, a function of its own so that the scan
// can call between_steps between rows without slowing this loop down.
[[gnu::noinline]] double hy_full_row(const std::vector<double>& ts_a, const std::vector<double>& prices_a,
                                     const std::vector<double>& ts_b, const std::vector<double>& prices_b,
                                     std::size_t k, double sum) {
  // The comparison is strict, so intervals that merely touch at an endpoint add nothing.
  for (std::size_t l = 0; l + 1 < ts_b.size(); ++l)
    if (std::min(ts_a[k + 1], ts_b[l + 1]) > std::max(ts_a[k], ts_b[l]))
      sum += (prices_a[k + 1] - prices_a[k]) * (prices_b[l + 1] - prices_b[l]);
  return sum;
}

}  // namespace

// Sums the products of price changes over every pair of overlapping intervals, so the two series
// need no common timestamps. The result is a covariance, not scaled to a correlation. With A at
// times 0, 2 and prices 1, 3, and B at 0, 1, 2 with prices 5, 6, 8, it is 2*1 + 2*2 = 6.
double hayashi_yoshida(const std::vector<double>& ts_a, const std::vector<double>& prices_a,
                       const std::vector<double>& ts_b, const std::vector<double>& prices_b,
                       const std::function<void()>& between_steps) {
  Pace tick{between_steps};
  const std::size_t na = ts_a.size(), nb = ts_b.size();
  if (prices_a.size() != na) throw ArgError::value("ts_a and prices_a must have the same length");
  if (prices_b.size() != nb) throw ArgError::value("ts_b and prices_b must have the same length");
  if (na < 2 || nb < 2) throw ArgError::value("each series must have at least 2 observations");
  // A NaN timestamp would make the overlap comparisons meaningless, so bad values are reported by
  // index before any summing.
  for (std::size_t i = 0; i < na; ++i)
    if (!std::isfinite(ts_a[i]) || !std::isfinite(prices_a[i]))
      throw ArgError::value("ts_a/prices_a[" + std::to_string(i) + "] is not finite");
  for (std::size_t j = 0; j < nb; ++j)
    if (!std::isfinite(ts_b[j]) || !std::isfinite(prices_b[j]))
      throw ArgError::value("ts_b/prices_b[" + std::to_string(j) + "] is not finite");
  auto overlap = [&](std::size_t k, std::size_t l) {
    return std::min(ts_a[k + 1], ts_b[l + 1]) > std::max(ts_a[k], ts_b[l]);
  };
  double sum = 0.0;
  if (non_decreasing(ts_a) && non_decreasing(ts_b)) {
    // Sorted timestamps: the B intervals overlapping A's interval k form one
    // run that only moves forward with k, so a sweep finds them in the same
    // (k, l) order as the full scan and adds the same products.
    std::size_t start = 0;
    // start skips B intervals that end at or before A's interval begins. As A's starts never go
    // back, those cannot overlap a later interval either, so start is never reset.
    for (std::size_t k = 0; k + 1 < na; ++k) {
      tick();
      while (start + 1 < nb && !(ts_b[start + 1] > ts_a[k])) ++start;
      // The scan ends at the first B interval starting at or after A's end. overlap is still
      // needed because equal timestamps form intervals of zero length, which must not count.
      for (std::size_t l = start; l + 1 < nb && ts_b[l] < ts_a[k + 1]; ++l)
        if (overlap(k, l)) sum += (prices_a[k + 1] - prices_a[k]) * (prices_b[l + 1] - prices_b[l]);
    }
  } else {
    // Unsorted times allow no sweep, so every A interval is compared with every B interval.
    for (std::size_t k = 0; k + 1 < na; ++k) {
      if (between_steps) between_steps();
      sum = hy_full_row(ts_a, prices_a, ts_b, prices_b, k, sum);
    }
  }
  return std::isfinite(sum) ? sum : 0.0;
}

// Least squares through the normal equations, solved by a Cholesky factorisation. It needs at
// least target.size() rows, all as long as the first. An empty result means too few observations
// or columns that are nearly linearly dependent.
std::optional<OlsFit> ols_fit(const std::vector<std::vector<double>>& rows, const std::vector<double>& target,
                              const std::function<void()>& between_steps) {
  Pace tick{between_steps};
  const std::size_t n = target.size();
  if (rows.empty()) return std::nullopt;
  const std::size_t k = rows[0].size();
  if (k == 0 || n <= k) return std::nullopt;
  // g is the k by k matrix of column products in row-major order, and h holds each column's
  // product with the target.
  std::vector<double> g(k * k, 0.0), h(k, 0.0);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t m = 0; m < k; ++m) {
      double s = 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        tick();
        s += rows[r][j] * rows[r][m];
      }
      g[j * k + m] = s;
    }
  for (std::size_t j = 0; j < k; ++j) {
    double s = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      tick();
      s += rows[r][j] * target[r];
    }
    h[j] = s;
  }
  // Fills the lower triangle so that l times its transpose equals g. For rows {1,0}, {1,1}, {1,2}
  // and targets 1, 3, 5, g is {3,3;3,5} and h is {9,13}; the solve returns beta = {1, 2} with no
  // residual.
  std::vector<double> l(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      tick();
      double s = 0.0;
      for (std::size_t m = 0; m < j; ++m) s += l[i * k + m] * l[j * k + m];
      if (j == i) {
        const double d = g[i * k + i] - s;
        // A pivot near zero means a column is a combination of earlier ones. The negated test also
        // stops on NaN, before the root and the divisions that use it.
        if (!(d > 1e-15)) return std::nullopt;
        l[i * k + i] = std::sqrt(d);
      } else {
        l[i * k + j] = (g[i * k + j] - s) / l[j * k + j];
      }
    }
  std::vector<double> w(k), beta(k);
  // Forward substitution for l * w = h; it runs downwards because each w[i] needs the earlier
  // ones.
  for (std::size_t i = 0; i < k; ++i) {
    double s = h[i];
    for (std::size_t m = 0; m < i; ++m) s -= l[i * k + m] * w[m];
    w[i] = s / l[i * k + i];
  }
  // Back substitution with the transpose, hence the swapped index l[j * k + i]. The decrement
  // inside the condition lets the unsigned index stop after 0.
  for (std::size_t i = k; i-- > 0;) {
    double s = w[i];
    for (std::size_t j = i + 1; j < k; ++j) s -= l[j * k + i] * beta[j];
    beta[i] = s / l[i * k + i];
  }
  double rss = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    tick();
    double pred = 0.0;
    for (std::size_t j = 0; j < k; ++j) pred += rows[r][j] * beta[j];
    rss += (target[r] - pred) * (target[r] - pred);
  }
  return OlsFit{std::move(beta), rss};
}

// For each lag p, fits y on its own past and then on its own past plus that of x, and tests
// whether the drop in squared error is larger than chance. The lag with the smallest p-value is
// returned.
GrangerResult granger_causality(const std::vector<double>& x, const std::vector<double>& y, std::uint64_t max_lag,
                                const std::function<void()>& between_steps) {
  if (x.size() != y.size()) throw ArgError::value("x and y must have the same length");
  if (max_lag == 0) throw ArgError::value("max_lag must be at least 1");
  const std::uint64_t n = x.size();
  // n <= max_lag is tested first because the unsigned subtraction would otherwise wrap.
  if (n <= max_lag || n - max_lag <= 2) throw ArgError::value("series too short for the given max_lag");
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
      throw ArgError::value("x[" + std::to_string(i) + "] or y[" + std::to_string(i) + "] is not finite");
  GrangerResult best;
  for (std::uint64_t p = 1; p <= max_lag; ++p) {
    if (between_steps) between_steps();
    const std::uint64_t t_obs = n - p;
    // Keeps at least 2 residual degrees of freedom in the larger model. For n = 10 and p = 2 there
    // are 8 rows, more than 6, and d2 = 8 - 5 = 3.
    if (t_obs <= 2 * p + 2) continue;
    const std::size_t pp = static_cast<std::size_t>(p);
    std::vector<double> target(y.begin() + static_cast<std::ptrdiff_t>(pp), y.end());
    std::vector<std::vector<double>> rr, ru;
    rr.reserve(target.size());
    ru.reserve(target.size());
    for (std::size_t t = pp; t < y.size(); ++t) {
      // Building a row costs about as much as 4096 steps of the fits below.
      if (between_steps && (t & 63) == 0) between_steps();
      // For p = 2 and t = 2 the small model's row is {1, y[1], y[0]}. It is stored before the lags
      // of x are appended, so both models share the same leading columns.
      std::vector<double> row{1.0};
      for (std::size_t i = 1; i <= pp; ++i) row.push_back(y[t - i]);
      rr.push_back(row);
      for (std::size_t i = 1; i <= pp; ++i) row.push_back(x[t - i]);
      ru.push_back(std::move(row));
    }
    auto fr = ols_fit(rr, target, between_steps);
    if (!fr) continue;
    auto fu = ols_fit(ru, target, between_steps);
    if (!fu) continue;
    const double d2 = static_cast<double>(t_obs - (2 * p + 1));
    // A perfect fit leaves nothing to divide by, so this lag is skipped.
    if (!(fu->rss > 0.0)) continue;
    const double d1 = static_cast<double>(p);
    // With residual sums 12 and 8, d1 = 2 and d2 = 8, f = (4/2) / (8/8) = 2.
    double f = ((fr->rss - fu->rss) / d1) / (fu->rss / d2);
    // Rounding can leave the larger model with a slightly greater error; that counts as no
    // improvement, and pv stays 1.
    if (f < 0.0 || !std::isfinite(f)) f = 0.0;
    double pv = 1.0;
    if (f != 0.0) {
      // Cube-root normal approximation of the F distribution: z is roughly standard normal, and ca
      // and cb carry the two degrees of freedom.
      const double a = std::pow(f, 0.3333333333333333);
      const double ca = 2.0 / (9.0 * d1);
      const double cb = 2.0 / (9.0 * d2);
      const double s = std::sqrt(ca + cb * a * a);
      const double z = ((1.0 - cb) * a - (1.0 - ca)) / s;
      const double u = std::fabs(z) / 1.4142135623730951;
      // Polynomial approximation of the error function for u >= 0; the sign of z is put back
      // afterwards.
      const double t = 1.0 / (1.0 + 0.3275911 * u);
      double erfv =
          1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + 1.061405429 * t)))) *
                    std::exp(-u * u);
      if (z < 0.0) erfv = -erfv;
      // Upper tail of the normal distribution. z = 1.96 gives erfv of about 0.95 and a p-value of
      // about 0.025.
      pv = 1.0 - 0.5 * (1.0 + erfv);
      pv = std::clamp(pv, 0.0, 1.0);
      if (!std::isfinite(pv)) pv = 0.0;
    }
    // Strictly smaller, so the shorter lag is kept when p-values tie.
    if (pv < best.p_value) {
      best.f_statistic = f;
      best.p_value = pv;
      best.lag = p;
    }
  }
  if (!std::isfinite(best.p_value)) best.p_value = 0.0;
  best.is_significant = best.p_value < 0.05;
  return best;
}

LeadLagNetwork lead_lag_network(const std::vector<std::vector<double>>& series, const std::vector<std::string>& names,
                                std::int32_t max_lag, const std::function<void()>& between_steps) {
  const std::size_t n = series.size();
  if (names.size() != n) throw ArgError::value("series and names must have the same length");
  if (n < 2) throw ArgError::value("need at least 2 series to build a network");
  if (max_lag < 1) throw ArgError::value("max_lag must be at least 1");
  for (std::size_t i = 0; i < n; ++i)
    if (series[i].size() != series[0].size())
      throw ArgError::value("series[" + std::to_string(i) + "] has length " + std::to_string(series[i].size()) +
                            ", expected " + std::to_string(series[0].size()));
  LeadLagNetwork net;
  std::vector<std::int32_t> degree(n, 0);
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (between_steps) between_steps();
      const auto profile = lagged_cross_correlations(series[i], series[j], max_lag, between_steps);
      double best = 0.0;
      std::int32_t lag = 0;
      for (const auto& [k, r] : profile)
        if (std::fabs(r) > best) {
          best = std::fabs(r);
          lag = k;
        }
      // A peak at lag 0 means the two move together, which gives neither a lead.
      if (best < 0.05 || lag == 0) continue;
      // A positive lag means series i moves first, as set by the pairing in
      // lagged_cross_correlations.
      const std::size_t leader = lag > 0 ? i : j;
      const std::size_t lagger = lag > 0 ? j : i;
      net.edges.emplace_back(names[leader], names[lagger], best);
      // Degree is pairs led minus pairs followed. If A leads B and C, and B leads C, the degrees
      // are 2, 0 and -2, so B appears in neither list.
      ++degree[leader];
      --degree[lagger];
    }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Leaders come out strongest first. The same order puts the series that follows the most others
  // last among the laggers.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return degree[a] > degree[b]; });
  for (std::size_t i : order) {
    if (degree[i] > 0) net.leaders.push_back(names[i]);
    if (degree[i] < 0) net.laggers.push_back(names[i]);
  }
  return net;
}

std::string repr(const LeadLagResult& r) {
  return "LeadLagResult(leader='" + r.leader + "', lagger='" + r.lagger + "', corr=" + fmt_fixed(r.correlation, 4) +
         ", lag=" + std::to_string(r.lag_periods) + ", p=" + fmt_fixed(r.p_value, 4) + ")";
}

std::string repr(const GrangerResult& r) {
  return "GrangerResult(F=" + fmt_fixed(r.f_statistic, 4) + ", p=" + fmt_fixed(r.p_value, 4) +
         ", lag=" + std::to_string(r.lag) + ", significant=" + (r.is_significant ? "true" : "false") + ")";
}

// Edges appear as a count, while the name lists are escaped by quoted_list.
std::string repr(const LeadLagNetwork& n) {
  return "LeadLagNetwork(edges=" + std::to_string(n.edges.size()) + ", leaders=" + quoted_list(n.leaders) +
         ", laggers=" + quoted_list(n.laggers) + ")";
}

}  // namespace zv
