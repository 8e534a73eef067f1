/*
 * Computes whether one return series helps to predict another, how much information flows between
 * them and at which lag they match best. The three pair routines first cut both series to a common
 * newest window and return fixed values when it is too short. The Granger test fits two
 * regressions with ols_fit and turns their residuals into a p-value through the incomplete beta
 * function, which relies on ln_gamma. Transfer entropy works on counts of tercile bins, and the
 * lead-lag search on plain cross-correlation. No state is kept between calls.
 */
#include "hive/causal_stats.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace zv::hive {

namespace {

constexpr std::size_t kGrangerLags = 5;
// The first time index with a full set of lags behind it. It must not be smaller than
// kGrangerLags, or y[t - l] would index before the window.
constexpr std::size_t kFirstSample = 5;
constexpr std::size_t kGrangerMinPair = 13;
constexpr std::size_t kTeMinPair = 7;
constexpr std::size_t kLeadLagMinPair = 3;
constexpr std::int32_t kMaxLag = 20;
constexpr double kRidge = 1e-10;
constexpr double kSingularPivot = 1e-15;
constexpr double kPerfectFit = 1e-15;
constexpr double kTiny = 1e-15;
constexpr double kCfFloor = 1e-30;
constexpr double kCfTolerance = 1e-10;
constexpr int kCfSteps = 199;

// The newest `n` values of a series, oldest first. Both series of a pair are
// cut to the same n, so position t of one lines up in time with position t
// of the other even when one buffer holds more history.
struct Window {
  // Points into the caller's vector without owning it, so a Window must not outlive that vector.
  const double* p = nullptr;
  std::size_t size = 0;
  double operator[](std::size_t i) const { return p[i]; }
};

// Needs n no larger than the series, since the unsigned subtraction would wrap; pair_length
// ensures this. For 10 values and n = 4 the window starts at index 6.
Window newest(const std::vector<double>& s, std::size_t n) { return {s.data() + (s.size() - n), n}; }

std::size_t pair_length(const std::vector<double>& a, const std::vector<double>& b, std::size_t n) {
  return std::min({n, a.size(), b.size()});
}

// Keeps the continued fraction finite when a denominator vanishes: anything smaller in size than
// 1e-30 yields 1e30, with a positive sign even for a negative input.
double reciprocal_floored(double d) { return std::fabs(d) < kCfFloor ? 1.0 / kCfFloor : 1.0 / d; }

// The bin edges come from the window alone, so older history does not shift them.
std::vector<std::uint8_t> bins_of(Window w) {
  std::vector<double> v(w.p, w.p + w.size);
  return tercile_bins(v);
}

}  // namespace

OlsResult ols_fit(const std::vector<std::vector<double>>& rows, const std::vector<double>& y, std::size_t n) {
  if (rows.empty() || rows.front().empty()) return {};
  const std::size_t k = rows.front().size();
  n = std::min({n, rows.size(), y.size()});
  // Pads short rows with zeros, so every row acts as if it had k columns.
  auto at = [&](std::size_t i, std::size_t j) { return j < rows[i].size() ? rows[i][j] : 0.0; };

  // Normal equations, accumulated observation by observation.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
  Eigen::VectorXd g = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const auto ej = static_cast<Eigen::Index>(j);
      g(ej) += at(i, j) * y[i];
      // The matrix is symmetric, so each product is computed once for the upper triangle and
      // mirrored.
      for (std::size_t l = j; l < k; ++l) {
        const auto el = static_cast<Eigen::Index>(l);
        const double prod = at(i, j) * at(i, l);
        a(ej, el) += prod;
        if (l != j) a(el, ej) += prod;
      }
    }
  }
  // The ridge keeps dependent columns solvable. An all-zero column, for example, gets a pivot of
  // 1e-10, well above the singular limit of 1e-15, and a coefficient of 0.
  for (std::size_t j = 0; j < k; ++j) a(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) += kRidge;

  // Partial pivoting; the diagonal of U holds the pivots the elimination met.
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
  // A NaN pivot does not compare as small, so it is not treated as singular and NaN input carries
  // on into the coefficients and the residual sum.
  bool singular = false;
  for (Eigen::Index j = 0; j < lu.matrixLU().rows(); ++j)
    if (std::fabs(lu.matrixLU()(j, j)) < kSingularPivot) singular = true;

  OlsResult out;
  out.coefficients.assign(k, 0.0);
  if (singular) {
    // With all coefficients zero the fit is zero, so the residual of each row is y itself.
    for (std::size_t i = 0; i < n; ++i) out.rss += y[i] * y[i];
    return out;
  }
  const Eigen::VectorXd beta = lu.solve(g);
  for (std::size_t j = 0; j < k; ++j) out.coefficients[j] = beta(static_cast<Eigen::Index>(j));
  // Residuals are taken from the data with the final coefficients, so the ridge penalty is not
  // part of rss.
  for (std::size_t i = 0; i < n; ++i) {
    double fit = 0.0;
    for (std::size_t j = 0; j < k; ++j) fit += at(i, j) * out.coefficients[j];
    const double r = y[i] - fit;
    out.rss += r * r;
  }
  return out;
}

double ln_gamma(double x) {
  // The reflection recurses once at most: x = 0.25 asks for 0.75, which lies in the direct range.
  if (x < 0.5) return 1.1447298858494002 - std::log(std::fabs(std::sin(std::numbers::pi * x))) - ln_gamma(1.0 - x);
  static constexpr std::array<double, 9> c{0.9999999999998099,     676.5203681218851,   -1259.1392167224028,
                                           771.3234287776531,      -176.6150291621406,  12.507343278686905,
                                           -0.13857109526572012,   9.984369578019572e-6, 1.5056327351493116e-7};
  const double z = x - 1.0;
  double s = c[0];
  for (std::size_t i = 1; i < c.size(); ++i) s += c[i] / (z + static_cast<double>(i));
  const double t = z + 7.5;
  // The factors are combined as logarithms, so a large x does not overflow the way the gamma
  // function itself would.
  return (std::log(t) * (z + 0.5) + 0.9189385332046727 - t) + std::log(s);
}

namespace {

// Needs x strictly between 0 and 1 because of the logarithms; regularized_incomplete_beta handles
// the ends first. The factor in front of the fraction is also built from logarithms, to avoid
// overflow in the gamma terms.
double incomplete_beta_fraction(double x, double a, double b) {
  const double front = std::exp(b * std::log(1.0 - x) + a * std::log(x) - (ln_gamma(b) + ln_gamma(a) - ln_gamma(a + b)) -
                                std::log(a));
  double c = 1.0;
  double d = reciprocal_floored(1.0 - (a + b) * x / (a + 1.0));
  double h = d;
  // Each pass applies two terms of the fraction, the even and then the odd one. h is the running
  // value, multiplied by the ratio of successive approximations.
  for (int m = 1; m <= kCfSteps; ++m) {
    const double md = static_cast<double>(m);
    double alpha = md * (b - md) * x / ((a + 2.0 * md - 1.0) * (a + 2.0 * md));
    d = reciprocal_floored(1.0 + alpha * d);
    c = 1.0 + alpha / c;
    // c is a divisor in the next step, so it must not be zero.
    if (std::fabs(c) < kCfFloor) c = kCfFloor;
    h *= d * c;

    alpha = -(a + md) * (a + b + md) * x / ((a + 2.0 * md) * (a + 2.0 * md + 1.0));
    d = reciprocal_floored(1.0 + alpha * d);
    c = 1.0 + alpha / c;
    if (std::fabs(c) < kCfFloor) c = kCfFloor;
    const double delta = d * c;
    h *= delta;
    // A ratio within 1e-10 of 1 means another term would barely change h. Without convergence the
    // loop ends after 199 passes with the value reached so far.
    if (std::fabs(delta - 1.0) < kCfTolerance) break;
  }
  const double v = front * h;
  if (std::isnan(v)) return v;
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace

double regularized_incomplete_beta(double x, double a, double b) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The fraction converges quickly for small x, so larger x uses the symmetry I_x(a, b) = 1 -
  // I_(1-x)(b, a). With a = 2.5 and b = 10 the switch is at 3.5 / 14.5, about 0.241, so x = 0.5 is
  // computed from the mirrored side.
  if (x > (a + 1.0) / (a + b + 2.0)) {
    const double v = 1.0 - incomplete_beta_fraction(1.0 - x, b, a);
    if (std::isnan(v)) return v;
    return std::clamp(v, 0.0, 1.0);
  }
  return incomplete_beta_fraction(x, a, b);
}

GrangerResult granger_f_test(const std::vector<double>& source, const std::vector<double>& target, std::size_t n) {
  n = pair_length(source, target, n);
  if (n < kGrangerMinPair) return {};
  const Window x = newest(source, n);
  const Window y = newest(target, n);

  const std::size_t samples = n - kFirstSample;
  // The restricted rows hold an intercept and five past target values; the unrestricted rows add
  // five past source values. The lags start at 1, so no row contains a value from the time it
  // predicts.
  std::vector<std::vector<double>> restricted(samples), unrestricted(samples);
  std::vector<double> dep(samples);
  for (std::size_t t = kFirstSample; t < n; ++t) {
    const std::size_t i = t - kFirstSample;
    dep[i] = y[t];
    auto& r = restricted[i];
    auto& u = unrestricted[i];
    r.reserve(1 + kGrangerLags);
    u.reserve(1 + 2 * kGrangerLags);
    r.push_back(1.0);
    u.push_back(1.0);
    for (std::size_t l = 1; l <= kGrangerLags; ++l) {
      r.push_back(y[t - l]);
      u.push_back(y[t - l]);
    }
    for (std::size_t l = 1; l <= kGrangerLags; ++l) u.push_back(x[t - l]);
  }
  const double rss_r = ols_fit(restricted, dep, samples).rss;
  const double rss_u = ols_fit(unrestricted, dep, samples).rss;
  if (rss_u < kPerfectFit) {
    // A target its own past already fits perfectly (a flat series, say)
    // gains nothing from the source: that is no evidence of causation.
    if (rss_r < kPerfectFit) return {};
    // The source makes the fit perfect where the target's own past could not. F would divide by
    // almost zero, so the strongest possible result is returned directly.
    return {0.0, std::numeric_limits<double>::infinity()};
  }

  // Samples less the eleven fitted coefficients. n = 30 gives 25 samples and d2 = 14; n = 17 is
  // the shortest window that leaves a positive value.
  const double d2 = static_cast<double>(samples) - static_cast<double>(1 + 2 * kGrangerLags);
  if (d2 <= 0.0) return {};
  const double f = ((rss_r - rss_u) / static_cast<double>(kGrangerLags)) / (rss_u / d2);
  // The ridge and rounding can leave the larger model no better than the smaller one, giving F at
  // or below zero; this counts as no evidence.
  if (!std::isfinite(f) || f <= 0.0) return {};

  // Maps F to the argument of the beta function. F = 3 with d2 = 14 gives q = 15 and xb = 15 / 29,
  // about 0.517. The upper tail is one minus the beta value.
  const double q = static_cast<double>(kGrangerLags) * f;
  const double xb = q / (d2 + q);
  const double p = 1.0 - regularized_incomplete_beta(xb, 0.5 * static_cast<double>(kGrangerLags), d2 * 0.5);
  return {std::isnan(p) ? p : std::clamp(p, 0.0, 1.0), f};
}

std::vector<std::uint8_t> tercile_bins(const std::vector<double>& series) {
  const std::size_t m = series.size();
  if (m == 0) return {};
  std::vector<double> sorted(series);
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    // NaN sorts last so the comparison stays a strict weak order.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  std::array<double, 2> edges{};
  for (int q = 1; q <= 2; ++q) {
    // The edges are actual values at rounded positions, not interpolated. For the values 1 to 7
    // the positions are 2 and 4 and the edges 3 and 5, so the bins hold three, two and two values.
    const double pos = (static_cast<double>(q) / 3.0) * static_cast<double>(m - 1);
    const auto idx = std::min(static_cast<std::size_t>(std::round(pos)), m - 1);
    edges[static_cast<std::size_t>(q - 1)] = sorted[idx];
  }
  std::vector<std::uint8_t> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double v = series[i];
    // A value equal to an edge falls in the lower bin, so a flat series lands wholly in bin 0. NaN
    // also gets 0, as both comparisons fail.
    out[i] = static_cast<std::uint8_t>((v > edges[0] ? 1 : 0) + (v > edges[1] ? 1 : 0));
  }
  return out;
}

double binned_transfer_entropy(const std::vector<double>& source, const std::vector<double>& target, std::size_t n) {
  n = pair_length(source, target, n);
  if (n < kTeMinPair) return 0.0;
  const std::vector<std::uint8_t> xb = bins_of(newest(source, n));
  const std::vector<std::uint8_t> yb = bins_of(newest(target, n));

  std::array<std::array<std::array<std::uint64_t, 3>, 3>, 3> joint{};
  std::array<std::array<std::uint64_t, 3>, 3> pa{}, pb{};
  std::array<std::uint64_t, 3> s{};
  // Counts each step by current target bin a, previous target bin b and previous source bin c. It
  // starts at index 5 although one lag would do, so n = 30 gives 25 counted steps.
  for (std::size_t t = kFirstSample; t < n; ++t) {
    const std::size_t a = yb[t], b = yb[t - 1], c = xb[t - 1];
    ++joint[a][b][c];
    ++pa[b][c];
    ++pb[a][b];
    ++s[b];
  }
  const auto samples = static_cast<double>(n - kFirstSample);
  double sum = 0.0;
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t c = 0; c < 3; ++c) {
        if (joint[a][b][c] == 0 || pa[b][c] == 0 || pb[a][b] == 0) continue;
        const auto j = static_cast<double>(joint[a][b][c]);
        // Compares how likely a is given b and c with how likely it is given b alone. Counts of 4
        // in joint, 5 in pa, 6 in pb and 12 in s over 25 samples add 0.16 * ln(0.8 / 0.5), about
        // 0.075. A nonzero joint count implies that s[b] is nonzero too.
        sum += (j / samples) * std::log((j / static_cast<double>(pa[b][c])) /
                                        (static_cast<double>(pb[a][b]) / static_cast<double>(s[b])));
      }
  if (std::isnan(sum)) return 0.0;
  // The exact sum cannot be negative, but rounding can leave it slightly below zero.
  return std::max(sum, 0.0);
}

std::int32_t best_lead_lag(const std::vector<double>& source, const std::vector<double>& target, std::size_t n) {
  n = pair_length(source, target, n);
  if (n < kLeadLagMinPair) return 0;
  const Window x = newest(source, n);
  const Window y = newest(target, n);
  const auto nd = static_cast<double>(n);
  double sx_sum = 0.0, sy_sum = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    sx_sum += x[t];
    sy_sum += y[t];
  }
  const double mx = sx_sum / nd;
  const double my = sy_sum / nd;
  double sxx = 0.0, syy = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    sxx += (x[t] - mx) * (x[t] - mx);
    syy += (y[t] - my) * (y[t] - my);
  }
  const double denom = std::sqrt(sxx * syy);
  // A NaN denominator fails this test, as the written comparison does; every
  // r is then NaN and no lag beats 0.
  if (denom < kTiny) return 0;

  // n / 3 taken as a 32-bit integer, saturating for absurd lengths.
  const auto n32 = static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
  // A third of the window keeps enough overlap at the largest shift: n = 30 searches 10 steps each
  // way, and 20 is reached from n = 60.
  const std::int32_t max_lag = std::min(n32 / 3, kMaxLag);
  double best = 0.0;
  std::int32_t lag = 0;
  const auto ni = static_cast<std::int64_t>(n);
  for (std::int32_t l = -max_lag; l <= max_lag; ++l) {
    double s = 0.0;
    for (std::int64_t t = 0; t < ni; ++t) {
      // At l = -2 the target at t is paired with the source at t - 2, so a negative result means
      // the source moves first.
      const std::int64_t u = t + l;
      if (u < 0 || u >= ni) continue;
      s += (y[static_cast<std::size_t>(t)] - my) * (x[static_cast<std::size_t>(u)] - mx);
    }
    // The divisor covers the full window while s covers the overlap alone, so long lags with few
    // pairs are damped.
    const double r = s / denom;
    // Sizes are compared, so a strong inverse relation can win. On a tie the earlier, more
    // negative lag is kept.
    if (std::fabs(r) > std::fabs(best)) {
      best = r;
      lag = l;
    }
  }
  return lag;
}

}  // namespace zv::hive
