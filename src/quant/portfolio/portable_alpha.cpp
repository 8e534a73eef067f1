/*
 * Fits a return series to a factor by least squares and derives exposures, hedge gaps and a
 * running beta from such figures. single_factor_regression does the fitting: beta_decompose
 * forwards to it, and compute_factor_exposures runs it once per factor and condenses the result.
 * The other calculations work only on numbers passed in, so the caller carries any state between
 * calls.
 */
#include "quant/portfolio/portable_alpha.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

using quant::finite_or_zero;

namespace {

// Matches the tracking-error formula of the regression below, but also works on two values, where
// the regression returns before computing statistics.
double sample_sd(const std::vector<double>& e) {
  const std::size_t n = e.size();
  if (n < 2) return 0.0;
  double s = 0.0;
  for (double x : e) s += x;
  const double m = s / static_cast<double>(n);
  double ss = 0.0;
  for (double x : e) ss += (x - m) * (x - m);
  return finite_or_zero(std::sqrt(ss / static_cast<double>(n - 1)));
}

}  // namespace

// Beta is the co-movement sum over the factor's squared deviations, and alpha is what the means
// leave over. For r = {1, 3, 5} and q = {0, 1, 2}, sxy is 4 and sxx is 2, so beta is 2 and alpha
// is 3 - 1 * 2 = 1, with zero residuals. The series is taken by value so it can be moved into the
// result.
AlphaDecomposition single_factor_regression(std::vector<double> r, const std::vector<double>& q) {
  AlphaDecomposition out;
  const std::size_t n = std::min(r.size(), q.size());
  // Too few pairs for a fit: the statistics stay 0 and the whole portfolio series, not cut to n,
  // is returned as the residual.
  if (n < 3) {
    out.residual_returns = std::move(r);
    return out;
  }
  const double nd = static_cast<double>(n);
  double sr = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sr += r[i];
    sq += q[i];
  }
  const double mr = sr / nd, mq = sq / nd;
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sxy += (q[i] - mq) * (r[i] - mr);
    sxx += (q[i] - mq) * (q[i] - mq);
  }
  // A factor that barely varies cannot explain anything, so beta becomes 0 and alpha falls back to
  // the mean return.
  out.beta = finite_or_zero(sxx > 1e-20 ? sxy / sxx : 0.0);
  out.alpha = finite_or_zero(mr - mq * out.beta);
  std::vector<double> e(n);
  double ssr = 0.0, sst = 0.0, se = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = (r[i] - out.alpha) - q[i] * out.beta;
    ssr += e[i] * e[i];
    sst += (r[i] - mr) * (r[i] - mr);
    se += e[i];
  }
  // A nearly constant portfolio series has no variance to explain, so r_squared keeps its default
  // 0 instead of dividing by a tiny sum.
  if (sst > 1e-20) {
    const double r2 = std::min(1.0, std::max(0.0, 1.0 - ssr / sst));
    out.r_squared = std::isnan(r2) ? 0.0 : r2;
  }
  const double me = se / nd;
  double sse = 0.0;
  for (double x : e) sse += (x - me) * (x - me);
  out.tracking_error = finite_or_zero(std::sqrt(sse / (nd - 1.0)));
  // An almost exact fit would give a huge ratio from rounding noise, so it reports 0, as in the
  // example above.
  out.information_ratio = out.tracking_error > 1e-10 ? finite_or_zero(out.alpha / out.tracking_error) : 0.0;
  out.residual_returns = std::move(e);
  return out;
}

AlphaDecomposition beta_decompose(const std::vector<double>& portfolio, const std::vector<double>& factor) {
  return single_factor_regression(portfolio, factor);
}

std::vector<FactorExposure> compute_factor_exposures(const std::vector<double>& portfolio,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<std::vector<double>>& factors,
                                                     const std::function<void()>& between_steps) {
  const std::size_t k = std::min(names.size(), factors.size());
  std::vector<FactorExposure> out;
  out.reserve(k);
  for (std::size_t f = 0; f < k; ++f) {
    if (between_steps) between_steps();
    // Each factor is fitted alone, so correlated factors can claim the same movement and the betas
    // are not those of a joint regression. With fewer than three pairs the residual volatility is
    // the portfolio's own deviation.
    AlphaDecomposition reg = single_factor_regression(portfolio, factors[f]);
    out.push_back(FactorExposure{names[f], reg.beta, reg.r_squared, sample_sd(reg.residual_returns)});
  }
  return out;
}

std::vector<NeutralityAdjustment> neutrality_adjustment(const std::vector<double>& current,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<double>& target,
                                                        const std::vector<double>& tol) {
  const std::size_t k = std::min({current.size(), names.size(), target.size(), tol.size()});
  std::vector<NeutralityAdjustment> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    // The hedge ratio is the beta to add to reach the target: current 1.2 against target 1.0 gives
    // -0.2. A NaN gap gives ratio 0 and fails the tolerance comparison.
    const double gap = current[i] - target[i];
    out.push_back(NeutralityAdjustment{names[i], current[i], target[i], std::isfinite(gap) ? -gap : 0.0,
                                       tol[i] >= std::fabs(gap)});
  }
  return out;
}

// The returned covariance and variance must be passed back as the previous values next time. Decay
// weights the past, and the products are taken without subtracting means. With covariance 0.0002,
// variance 0.0001, decay 0.9 and new returns 0.02 and 0.01, both sums stay the same and beta is 2.
std::tuple<double, double, double> incremental_beta_update(double prev_cov, double prev_var, double new_port_ret,
                                                           double new_factor_ret, double decay) {
  // NaN passes through both comparisons unchanged.
  double lambda = decay;
  if (lambda < 0.0) lambda = 0.0;
  if (lambda > 1.0) lambda = 1.0;
  const double new_cov = new_factor_ret * ((1.0 - lambda) * new_port_ret) + lambda * prev_cov;
  const double new_var = new_factor_ret * ((1.0 - lambda) * new_factor_ret) + lambda * prev_var;
  const double beta = new_var > 1e-20 ? finite_or_zero(new_cov / new_var) : 0.0;
  return {new_cov, new_var, beta};
}

std::string repr(const FactorExposure& v) {
  return "FactorExposure(factor='" + v.factor_name + "', beta=" + fmt_fixed(v.beta, 4) +
         ", R2=" + fmt_fixed(v.r_squared, 4) + ")";
}

std::string repr(const AlphaDecomposition& v) {
  return "AlphaDecomposition(alpha=" + fmt_fixed(v.alpha, 4) + ", beta=" + fmt_fixed(v.beta, 4) +
         ", IR=" + fmt_fixed(v.information_ratio, 4) + ")";
}

std::string repr(const NeutralityTarget& v) {
  return "NeutralityTarget(factor='" + v.factor_name + "', target=" + fmt_fixed(v.target_beta, 4) +
         ", tol=" + fmt_fixed(v.tolerance, 4) + ")";
}

std::string repr(const NeutralityAdjustment& v) {
  return "NeutralityAdjustment(factor='" + v.factor_name + "', hedge_ratio=" + fmt_fixed(v.hedge_ratio, 4) +
         ", ok=" + (v.is_within_tolerance ? "true" : "false") + ")";
}

}  // namespace zv
