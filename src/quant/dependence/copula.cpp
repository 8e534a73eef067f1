/*
 * Evaluates, fits, inverts and samples five two-variable copula families. Normal and Student t
 * functions supply the margins, copula_cdf_value builds the joint probability from them, and PairH
 * gets the conditional h-function either in closed form (t family) or as a central difference of
 * that cdf. CdfDifference repeats the cdf formulas with shared terms cached, so a formula changed
 * in one place must change in the other or their bits diverge. Fitting runs a golden-section
 * search over log_density_sum, with a PairSample carrying clamped inputs and cached quantiles from
 * one evaluation to the next.
 */
#include "quant/dependence/copula.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>
#include <optional>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/random.hpp"

namespace zv {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2 = 1.4142135623730951;
// Bounds what one sample can cost: log(1e-30) is about -69.08, so a single point with vanishing
// density lowers the log-likelihood by that much instead of sending it to minus infinity.
constexpr double kDensityFloor = 1e-30;

// Five-point Gauss-Legendre rule on [0, 1].
constexpr std::array<double, 5> kGlNodes{0.046910077, 0.2307653449, 0.5, 0.7692346551, 0.953089923};
constexpr std::array<double, 5> kGlWeights{0.11846344252809454, 0.23931433524968326, 0.28444444444444444,
                                           0.23931433524968326, 0.11846344252809454};

double finite_or(double x, double fallback) { return std::isfinite(x) ? x : fallback; }

// P(X > h, Y > k) for |r| >= 0.925: Genz's expansion for strongly correlated pairs.
double bvn_upper_strong(double h, double k, double r) {
  double hk = h * k;
  double bvn = 0.0;
  // The series below is written for positive correlation. Mirroring k, and with it the product hk,
  // brings a negative r to that case; the branches at the end turn the result back.
  if (r < 0.0) {
    k = -k;
    hk = -hk;
  }
  // At |r| = 1 the variable as would be 0 and the quotient bs / as undefined. The correction then
  // stays 0 and the closing branches give the degenerate answer alone.
  if (std::fabs(r) < 1.0) {
    const double as = (1.0 - r) * (1.0 + r);
    const double a = std::sqrt(as);
    const double bs = (h - k) * (h - k);
    const double c = (4.0 - hk) / 8.0;
    const double d = (12.0 - hk) / 16.0;
    double asr = -(bs / as + hk) / 2.0;
    // Terms whose exponent is at or below -100 are dropped, since exp(-100) is about 4e-44 and
    // cannot show in a probability of ordinary size.
    if (asr > -100.0) bvn = a * std::exp(asr) * (1.0 - c * (bs - as) * (1.0 - d * bs / 5.0) / 3.0 + c * d * as * as / 5.0);
    if (hk > -100.0) {
      const double b = std::sqrt(bs);
      const double sp = std::sqrt(2.0 * kPi) * normal_cdf(-b / a);
      bvn = bvn - std::exp(-hk / 2.0) * sp * b * (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < kGlNodes.size(); ++j) {
      // Stretches the rule from [0, 1] to [0, a]. The nodes lie below 1, so xs stays below as,
      // which is at most 1, and the square root of 1 - xs is real.
      const double xs = (a * kGlNodes[j]) * (a * kGlNodes[j]);
      asr = -(bs / xs + hk) / 2.0;
      if (asr > -100.0) {
        const double sp = 1.0 + c * xs * (1.0 + d * xs);
        const double rs = std::sqrt(1.0 - xs);
        const double ep = std::exp(-hk * xs / (2.0 * (1.0 + rs) * (1.0 + rs))) / rs;
        // The part of the integrand that has a closed-form integral is already in bvn. The
        // quadrature handles just the gap between that expansion (sp) and the exact factor (ep),
        // which is small and smooth enough for five points.
        sum += kGlWeights[j] * std::exp(asr) * (sp - ep);
      }
    }
    bvn = (a * sum - bvn) / (2.0 * kPi);
  }
  if (r > 0.0) {
    bvn += normal_cdf(-std::max(h, k));
  } else if (h >= k) {
    bvn = -bvn;
  } else {
    // Probability that a standard normal lies between h and k, subtracted in the tail where both
    // values are small, to limit cancellation. With h = 1 and k = 2 it takes about 0.0228 from
    // 0.1587, not 0.8413 from 0.9772.
    const double l = h < 0.0 ? normal_cdf(k) - normal_cdf(h) : normal_cdf(-h) - normal_cdf(-k);
    bvn = l - bvn;
  }
  return bvn;
}

// A bisected t quantile pair costs about as much as this many density terms.
constexpr std::size_t kBisectedQuantileWeight = 128;

// Per-sample quantiles: they do not depend on the parameter, so a fit computes
// them once instead of on every likelihood evaluation.
class PairSample {
 public:
  // The shorter of the two spans sets the sample size and surplus values in the longer one are
  // ignored. Clamping happens here once, so the density formulas and both quantile caches start
  // from the same numbers.
  PairSample(std::span<const double> u, std::span<const double> v, const std::function<void()>& between_steps)
      : n_(std::min(u.size(), v.size())), between_steps_(between_steps) {
    u_.resize(n_);
    v_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      u_[i] = clamp_unit(u[i]);
      v_[i] = clamp_unit(v[i]);
    }
  }
  std::size_t size() const { return n_; }
  const std::vector<double>& u() const { return u_; }
  const std::vector<double>& v() const { return v_; }
  // These four getters are not const: the first request for either series of a kind fills both,
  // which can call between_steps and so can throw.
  const std::vector<double>& normal_x() { return normals().first; }
  const std::vector<double>& normal_y() { return normals().second; }
  const std::vector<double>& t_x() { return ts().first; }
  const std::vector<double>& t_y() { return ts().second; }
  // Called once per sample of every pass with the sample's cost in density
  // terms; calls between_steps once every 4096 terms, so that dear passes
  // (the bisected t quantiles) are not checked 50 times more rarely.
  void tick(std::size_t weight = 1) {
    // A shift by 12 divides by 4096, so a changed quotient means that a boundary was crossed even
    // if no count landed on it: 4000 plus a weight of 128 gives 4128, the quotient goes from 0 to
    // 1, and the callback runs.
    const std::size_t before = count_;
    count_ += weight;
    if (between_steps_ && (before >> 12) != (count_ >> 12)) between_steps_();
  }

 private:
  using Pair = std::pair<const std::vector<double>&, const std::vector<double>&>;
  Pair normals() {
    // The flag is set after fill returns. If the callback throws halfway, the flag stays false and
    // the next request refills from the first sample rather than using a half-filled cache.
    if (!nfilled_) fill(nx_, ny_, normal_quantile, 1);
    nfilled_ = true;
    return {nx_, ny_};
  }
  Pair ts() {
    if (!tfilled_) fill(tx_, ty_, student_t4_quantile, kBisectedQuantileWeight);
    tfilled_ = true;
    return {tx_, ty_};
  }
  void fill(std::vector<double>& x, std::vector<double>& y, double (*q)(double), std::size_t weight) {
    x.resize(n_);
    y.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      tick(weight);
      x[i] = q(u_[i]);
      y[i] = q(v_[i]);
    }
  }

  std::size_t n_;
  // Held by reference, so the caller's function object must outlive the sample.
  // copula_log_likelihood passes a static empty one for that reason.
  const std::function<void()>& between_steps_;
  std::size_t count_ = 0;
  std::vector<double> u_, v_, nx_, ny_, tx_, ty_;
  bool nfilled_ = false, tfilled_ = false;
};

// Sum over the sample of the log of the copula density at the given parameter. Each family's
// branch computes the plain density and hands it to add, which floors it, takes the log and counts
// the step, so the constant-density shortcuts still reach the callback. An empty sample gives 0.
double log_density_sum(CopulaFamily family, double theta, PairSample& s) {
  const std::size_t n = s.size();
  if (n == 0) return 0.0;
  double total = 0.0;
  auto add = [&total, &s](double c) {
    s.tick();
    // Written as a negated comparison because NaN fails every comparison: a NaN density therefore
    // becomes the floor too and cannot spread into the total.
    if (!(c >= kDensityFloor) || !std::isfinite(c)) c = kDensityFloor;
    total += std::log(c);
  };
  const auto& u = s.u();
  const auto& v = s.v();
  switch (family) {
    case CopulaFamily::Gaussian: {
      // So close to a correlation of 1 in size, 1 - theta^2 is too near zero to divide by, and
      // each sample gets the fixed density 1e6. The fit does not get here: its limit 0.999 squares
      // to 0.998001.
      if (theta * theta >= 0.999999999999) {
        for (std::size_t i = 0; i < n; ++i) add(1e6);
        break;
      }
      const auto& x = s.normal_x();
      const auto& y = s.normal_y();
      // At u = v = 0.5 both quantiles are 0, the exponential is 1 and the density is 1 / sqrt(1 -
      // theta^2), for example 1.1547 at theta = 0.5.
      const double one_m = 1.0 - theta * theta;
      const double sq = std::sqrt(one_m);
      for (std::size_t i = 0; i < n; ++i)
        add(std::exp(-(theta * theta * (x[i] * x[i] + y[i] * y[i]) - 2.0 * theta * x[i] * y[i]) / (2.0 * one_m)) / sq);
      break;
    }
    case CopulaFamily::StudentT: {
      if (theta * theta >= 0.999999999999) {
        for (std::size_t i = 0; i < n; ++i) add(1e6);
        break;
      }
      const auto& x = s.t_x();
      const auto& y = s.t_y();
      const double one_m = 1.0 - theta * theta;
      constexpr double kK = 0.9808292530117244;
      constexpr double kLn2Pi = 1.8378770664093445;
      for (std::size_t i = 0; i < n; ++i) {
        const double q = (x[i] * x[i] + y[i] * y[i] - 2.0 * theta * x[i] * y[i]) / (4.0 * one_m);
        // The factors are added as logs and exponentiated once, so that large powers in the tails
        // do not overflow before they cancel. At theta = 0 and u = v = 0.5 the exponent is about
        // 0.1238 and the density 1.1318: zero correlation is not independence for this family.
        add(std::exp(2.0 * kK - kLn2Pi - std::log(one_m) / 2.0 - 3.0 * std::log(1.0 + q) +
                     2.5 * std::log(1.0 + x[i] * x[i] / 4.0) + 2.5 * std::log(1.0 + y[i] * y[i] / 4.0)));
      }
      break;
    }
    case CopulaFamily::Clayton:
      for (std::size_t i = 0; i < n; ++i) {
        // Parameters below 1e-10, negative ones included, count as independence: density 1 adds
        // nothing to the sum, and the division by theta below is avoided.
        if (theta < 1e-10) {
          add(1.0);
          continue;
        }
        const double a = std::pow(u[i], -theta) + std::pow(v[i], -theta) - 1.0;
        if (a <= 0.0) {
          add(kDensityFloor);
          continue;
        }
        // With theta = 1 and u = v = 0.5, a is 2 + 2 - 1 = 3 and the density is 2 * 0.25^-2 * 3^-3
        // = 32 / 27, about 1.185.
        add((1.0 + theta) * std::pow(u[i] * v[i], -1.0 - theta) * std::pow(a, -2.0 - 1.0 / theta));
      }
      break;
    case CopulaFamily::Gumbel:
      for (std::size_t i = 0; i < n; ++i) {
        if (theta <= 1.0000000001) {
          add(1.0);
          continue;
        }
        const double x = -std::log(u[i]);
        const double y = -std::log(v[i]);
        const double a = std::pow(x, theta) + std::pow(y, theta);
        const double sa = std::pow(a, 1.0 / theta);
        // With theta = 2 and u = v = 0.5, x and y are 0.6931, a is 0.9609, sa is 0.9803 and the
        // density comes to about 1.516.
        add(std::exp(-sa) / (u[i] * v[i]) * std::pow(x * y, theta - 1.0) * std::pow(a, 1.0 / theta - 2.0) *
            (sa + theta - 1.0));
      }
      break;
    case CopulaFamily::Frank:
      for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(theta) < 1e-10) {
          add(1.0);
          continue;
        }
        // This is the textbook denominator (1 - e^-theta) - (1 - e^(-theta u))(1 - e^(-theta v))
        // multiplied out with its sign reversed. The sign does not matter because g is squared
        // below.
        const double g = std::exp(-theta) - std::exp(-theta * u[i]) - std::exp(-theta * v[i]) +
                         std::exp(-theta * (u[i] + v[i]));
        if (std::fabs(g) < 1e-30) {
          add(kDensityFloor);
          continue;
        }
        add(std::fabs(theta * (1.0 - std::exp(-theta))) * std::exp(-theta * (u[i] + v[i])) / (g * g));
      }
      break;
  }
  return std::isfinite(total) ? total : -1e18;
}

struct FitBounds {
  double lo, hi;
};

// Search intervals for fit_on. They keep clear of the parameters that log_density_sum treats as
// degenerate: 0.01 for Clayton and 1.01 for Gumbel lie above the independence cut-offs. Frank's
// interval straddles zero because both signs of dependence are valid there.
FitBounds fit_bounds(CopulaFamily f) {
  switch (f) {
    case CopulaFamily::Gaussian:
    case CopulaFamily::StudentT:
      return {-0.999, 0.999};
    case CopulaFamily::Clayton:
      return {0.01, 20.0};
    case CopulaFamily::Gumbel:
      return {1.01, 20.0};
    case CopulaFamily::Frank:
      return {-20.0, 20.0};
  }
  return {0.0, 0.0};
}

// Golden-section search for the parameter with the highest log-likelihood. It finds the maximum if
// the likelihood has one peak on the interval; with several it may settle on a lower one. Gaussian
// starts at about -0.236 and 0.236 and needs some 40 steps to shrink a width of 1.998 below 1e-8.
CopulaFit fit_on(PairSample& s, CopulaFamily family) {
  constexpr double g = 0.6180339887498949;
  auto [lo, hi] = fit_bounds(family);
  auto ll = [&](double th) { return log_density_sum(family, th, s); };
  double x1 = hi - g * (hi - lo);
  double x2 = lo + g * (hi - lo);
  double f1 = ll(x1);
  double f2 = ll(x2);
  for (int it = 0; it < 200 && !(hi - lo < 1e-8); ++it) {
    // The peak lies right of x1, so the left end moves there. Because g^2 = 1 - g, the old x2
    // falls exactly where the new x1 belongs, and each step costs one new likelihood. The old x2
    // and f2 must be copied before they are overwritten. Ties take the other branch.
    if (f1 < f2) {
      lo = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + g * (hi - lo);
      f2 = ll(x2);
    } else {
      hi = x2;
      x2 = x1;
      f2 = f1;
      x1 = hi - g * (hi - lo);
      f1 = ll(x1);
    }
  }
  const double theta = (lo + hi) / 2.0;
  const double l = ll(theta);
  CopulaFit fit;
  fit.family = family;
  fit.parameter = finite_or(theta, 0.0);
  fit.log_likelihood = finite_or(l, 0.0);
  // Two per free parameter, and each family here has one, minus twice the log-likelihood: 50 gives
  // 2 - 100 = -98. Ranking families by this value is therefore the same as ranking them by
  // likelihood.
  fit.aic = finite_or(2.0 - 2.0 * l, 0.0);
  fit.kendall_tau = finite_or(copula_kendall_tau(family, theta), 0.0);
  return fit;
}

}  // namespace

// C(up, x) - C(dn, x) for a fixed pair of first arguments, computed as
// copula_cdf_value computes each term (same operations, same bits), with what
// depends on the parameter (PairH), on up or dn, or on x alone worked out once.
class CdfDifference {
 public:
  CdfDifference(const PairH& pair, double up, double dn) : pair_(pair), up_(up), dn_(dn) {
    // With a NaN argument the cached terms stay 0 and must not be used. The call operator repeats
    // this test and goes to copula_cdf_value instead, which yields 0 for both terms.
    if (!(up_ == up_ && dn_ == dn_)) return;
    const double u = clamp_unit(up), d = clamp_unit(dn);
    const double th = pair_.theta_;
    switch (pair_.form_) {
      case PairH::Form::GaussianRule:
        qup_ = normal_quantile(u);
        qdn_ = normal_quantile(d);
        // The margin is recomputed from the quantile instead of reusing u, because
        // bivariate_normal_cdf does the same and the two approximations do not undo each other
        // exactly. Taking u here would change the last bits.
        pup_ = normal_cdf(qup_);
        pdn_ = normal_cdf(qdn_);
        break;
      case PairH::Form::Gaussian:
        qup_ = normal_quantile(u);
        qdn_ = normal_quantile(d);
        break;
      case PairH::Form::Clayton:
        pup_ = std::pow(u, -th);
        pdn_ = std::pow(d, -th);
        break;
      case PairH::Form::Gumbel:
        pup_ = std::pow(-std::log(u), th);
        pdn_ = std::pow(-std::log(d), th);
        break;
      case PairH::Form::Frank:
        pup_ = std::exp(-th * u) - 1.0;
        pdn_ = std::exp(-th * d) - 1.0;
        break;
      case PairH::Form::Product:
        pup_ = u;
        pdn_ = d;
        break;
      case PairH::Form::General:
        break;
    }
  }

  double operator()(double x) const {
    // Student t pairs that need the cdf have no cached form, so they take this path too.
    if (!(x == x && up_ == up_ && dn_ == dn_) || pair_.form_ == PairH::Form::General)
      return copula_cdf_value(pair_.family_, pair_.theta_, up_, x) -
             copula_cdf_value(pair_.family_, pair_.theta_, dn_, x);
    const double v = clamp_unit(x);
    const double th = pair_.theta_;
    switch (pair_.form_) {
      case PairH::Form::GaussianRule: {
        const double qx = normal_quantile(v);
        const double px = normal_cdf(qx);
        return finite_or(gauss_rule(qup_, pup_, qx, px), 0.0) - finite_or(gauss_rule(qdn_, pdn_, qx, px), 0.0);
      }
      case PairH::Form::Gaussian: {
        const double qx = normal_quantile(v);
        return finite_or(gaussian_copula_cdf(qup_, qx, th), 0.0) - finite_or(gaussian_copula_cdf(qdn_, qx, th), 0.0);
      }
      case PairH::Form::Clayton: {
        const double pv = std::pow(v, -th);
        auto c = [&](double pu) {
          const double a = pu + pv - 1.0;
          if (a <= 0.0) return 0.0;
          return finite_or(std::clamp(std::pow(a, pair_.inv_neg_), 0.0, 1.0), 0.0);
        };
        return c(pup_) - c(pdn_);
      }
      case PairH::Form::Gumbel: {
        const double pv = std::pow(-std::log(v), th);
        auto c = [&](double pu) { return finite_or(std::min(std::exp(-std::pow(pu + pv, pair_.inv_)), 1.0), 0.0); };
        return c(pup_) - c(pdn_);
      }
      case PairH::Form::Frank: {
        const double ev = std::exp(-th * v) - 1.0;
        auto c = [&](double eu) {
          return finite_or(std::clamp(-std::log(1.0 + eu * ev / pair_.frank_d_) / th, 0.0, 1.0), 0.0);
        };
        return c(pup_) - c(pdn_);
      }
      case PairH::Form::Product:
        // Matches the early return of u * v in copula_cdf_value for parameters that amount to
        // independence.
        return finite_or(pup_ * v, 0.0) - finite_or(pdn_ * v, 0.0);
      case PairH::Form::General:
        break;
    }
    return 0.0;
  }

 private:
  // bivariate_normal_cdf's five-point rule for |rho| < 0.925, with the
  // angles' sines and squared cosines from the table and both margins given.
  double gauss_rule(double a, double pa, double b, double pb) const {
    double sum = 0.0;
    for (std::size_t j = 0; j < kGlNodes.size(); ++j)
      sum += kGlWeights[j] * std::exp((a * b * pair_.sin_[j] - (a * a + b * b) / 2.0) / pair_.cos2_[j]);
    const double r = pa * pb + pair_.asin_ * sum / (2.0 * kPi);
    if (!std::isfinite(r)) return 0.0;
    return std::clamp(r, 0.0, 1.0);
  }

  // Kept by reference: the PairH must live as long as this object.
  const PairH& pair_;
  // What these hold depends on the pair's form. The q values are normal quantiles, for the two
  // Gaussian forms. The p values are the normal cdf at those quantiles (GaussianRule), u^-theta
  // (Clayton), (-log u)^theta (Gumbel), e^(-theta u) - 1 (Frank) or u itself (Product).
  double up_, dn_, qup_ = 0.0, qdn_ = 0.0, pup_ = 0.0, pdn_ = 0.0;
};

namespace {

// The exact inverse h where it has a closed form, which lands next to the
// root of the central-difference h, a near point for the Gumbel family; NaN
// for the other families.
double h_inverse_guess(CopulaFamily family, double parameter, double c, double t) {
  // Stays NaN when no branch applies, including parameters outside the tested ranges. Both callers
  // of the guess cope: the secant search starts from the target and illinois_root searches the
  // whole interval.
  double g = std::numeric_limits<double>::quiet_NaN();
  if (family == CopulaFamily::Gaussian && std::fabs(parameter) < 0.999)
    g = normal_cdf(normal_quantile(t) * std::sqrt(1.0 - parameter * parameter) + parameter * normal_quantile(c));
  else if (family == CopulaFamily::Clayton && parameter >= 1e-10)
    g = std::pow((std::pow(t, -parameter / (1.0 + parameter)) - 1.0) * std::pow(c, -parameter) + 1.0, -1.0 / parameter);
  else if (family == CopulaFamily::Frank && std::fabs(parameter) >= 1e-10)
    g = -std::log(1.0 + (std::exp(-parameter) - 1.0) / ((1.0 / t - 1.0) * std::exp(-parameter * c) + 1.0)) / parameter;
  else if (family == CopulaFamily::Gumbel && parameter > 1.0 && parameter < 50.0) {
    // No closed form: the Gaussian pair of the same Kendall tau lands close.
    const double rho = std::sin(kPi / 2.0 * (1.0 - 1.0 / parameter));
    // A parameter of 2 means tau = 1 - 1/2 = 0.5 and rho = sin(pi / 4), about 0.7071. An inexact
    // start costs iterations, not accuracy, since the root is then sought on the real function.
    g = normal_cdf(normal_quantile(t) * std::sqrt(1.0 - rho * rho) + rho * normal_quantile(c));
  }
  return g;
}

// Bracketing Illinois (regula falsi) search for the root of f, which rises
// over the unit interval, first inside g +- 1e-6 when that brackets it: a few
// dozen evaluations where plain bisection needs 80 halvings.
template <class F>
double illinois_root(const F& f, double g) {
  double lo = kCopulaUMin;
  double hi = kCopulaUMax;
  double flo = 0.0;
  double fhi = 0.0;
  bool bracketed = false;
  if (g == g) {
    const double a = clamp_unit(g - 1e-6);
    const double b = clamp_unit(g + 1e-6);
    if (a == a && b == b && a < b) {
      const double fa = f(a);
      const double fb = f(b);
      // The sign change is required before the narrow bracket is accepted: the search relies on f
      // being negative at lo and not negative at hi.
      if (fa < 0.0 && !(fb < 0.0)) {
        lo = a;
        hi = b;
        flo = fa;
        fhi = fb;
        bracketed = true;
      }
    }
  }
  if (!bracketed) {
    flo = f(lo);
    fhi = f(hi);
    // Without a sign change there is no root to enclose, and the end nearest to where it would lie
    // is returned: the lower one if f already starts at or above zero, the upper one if it is
    // still negative there.
    if (!(flo < 0.0)) return lo;
    if (fhi < 0.0) return hi;
  }
  // Records which end moved last, -1 for lo and 1 for hi. When the same end moves twice running,
  // the stored value at the other, stuck end is halved, which pulls the next interpolation towards
  // it and prevents one-sided crawling.
  int side = 0;
  for (int i = 0; i < 100 && hi - lo > 1e-13; ++i) {
    // flo is negative and fhi is not, also after halving, so the divisor is positive. With flo =
    // -0.2 and fhi = 0.6 on [0, 1] the line crosses zero at 0 + 0.2 / 0.8 = 0.25.
    double x = lo - flo * (hi - lo) / (fhi - flo);
    // Keep the step strictly inside the bracket; halve when it is not.
    if (!(x > lo && x < hi)) x = (lo + hi) * 0.5;
    const double fx = f(x);
    if (fx == 0.0) return clamp_unit(x);
    if (fx < 0.0) {
      lo = x;
      flo = fx;
      if (side == -1) fhi *= 0.5;
      side = -1;
    } else {
      hi = x;
      fhi = fx;
      if (side == 1) flo *= 0.5;
      side = 1;
    }
  }
  return clamp_unit((lo + hi) * 0.5);
}

// Secant steps for the root of f (rising over the unit interval) from x, kept
// inside the bracket the signs seen so far allow; a step that would leave it,
// or a run of steps that stop shrinking, halves the bracket instead. f is a
// difference quotient whose rounding shows at about 1e-11, so a secant step
// of less than 1e-12 ends the search: further steps would only chase that
// noise; so does a bracket narrowed to 1e-13 with small values at both ends
// (the noise itself straddling zero). NaN when neither is reached (f jumps
// or is flat there).
template <class F>
double secant_root(const F& f, double x) {
  // The end values start infinite so that an end of the interval which was not evaluated cannot
  // pass the small-residual test after the loop.
  double lo = kCopulaUMin, hi = kCopulaUMax, flo = INFINITY, fhi = INFINITY;
  double xp = 0.0, fp = 0.0, last_step = INFINITY;
  bool have_prev = false;
  int slow = 0;
  for (int i = 0; i < 60 && hi - lo > 1e-13; ++i) {
    const double fx = f(x);
    if (fx == 0.0) return clamp_unit(x);
    if (fx < 0.0) {
      lo = x;
      flo = fx;
    } else {
      hi = x;
      fhi = fx;
    }
    // The first step takes the slope as 1 (exact under independence); two
    // equal values (h clamped flat) give no slope and halve the bracket.
    bool secant = have_prev && fx != fp;
    // Choosing lo when there is no slope is a signal: it fails the strict bracket test that
    // follows and so leads to a halving.
    double xn = secant ? x - fx * (x - xp) / (fx - fp) : have_prev ? lo : x - fx;
    if (!(xn > lo && xn < hi) || slow >= 3) {
      xn = (lo + hi) * 0.5;
      // Cleared because a halving step can be tiny without meaning convergence; the stopping test
      // below applies to true secant steps.
      secant = false;
      slow = 0;
    }
    const double step = std::fabs(xn - x);
    // A tiny step with a large residual is a wrong slope, not a root.
    if (secant && step <= 1e-12 && std::fabs(fx) <= 1e-9) return clamp_unit(xn);
    // Counts consecutive steps longer than half the one before; three in a row force a halving.
    // After a step of 0.1, one of 0.06 counts as slow and one of 0.04 resets the count.
    slow = step > 0.5 * last_step ? slow + 1 : 0;
    last_step = step;
    xp = x;
    fp = fx;
    have_prev = true;
    x = xn;
  }
  if (hi - lo <= 1e-13 && std::fabs(flo) <= 1e-9 && std::fabs(fhi) <= 1e-9) return clamp_unit((lo + hi) * 0.5);
  // NaN is the agreed sign of failure on which h_inverse_bracketed turns to illinois_root.
  return std::numeric_limits<double>::quiet_NaN();
}

// Inverts the central-difference h-function over the unit interval: secant
// steps from the closed-form inverse where there is one (else from the
// target, the root under independence), and where they find no clean root,
// the bracketing search over the whole interval.
double h_inverse_bracketed(const PairH& pair, double c, double target) {
  const CopulaFamily family = pair.family();
  const double parameter = pair.parameter();
  c = clamp_unit(c);
  const double up = clamp_unit(c + 1e-5);
  const double dn = clamp_unit(c - 1e-5);
  // Where clamping has moved up or dn, their distance is less than 2e-5, so the quotient must use
  // the real distance. h_central does the same, which keeps the function inverted here equal to
  // the one evaluated there.
  const double delta = up - dn;
  const double t = clamp_unit(target);
  const CdfDifference diff(pair, up, dn);
  auto f = [&](double x) {
    double hv = clamp_unit(diff(x) / delta);
    // A NaN quotient counts as h = 0, so f is -t and the searches always get a sign to work with.
    if (hv != hv) hv = 0.0;
    return hv - t;
  };
  const double g = h_inverse_guess(family, parameter, c, t);
  // A guess that is NaN or on the edge of the interval fails this test, and the target itself
  // becomes the start.
  const double x = secant_root(f, g > kCopulaUMin && g < kCopulaUMax ? g : t);
  return x == x ? x : illinois_root(f, g);
}

// Derivative of the copula cdf in its first argument, which is the conditional probability of v
// given u, taken over a step of 1e-5 to each side. For independent values u = 0.3 and v = 0.4 it
// is (0.30001 * 0.4 - 0.29999 * 0.4) / 0.00002 = 0.4.
double h_central(const PairH& pair, double u, double v) {
  const double up = clamp_unit(u + 1e-5);
  const double dn = clamp_unit(u - 1e-5);
  double h = CdfDifference(pair, up, dn)(v) / (up - dn);
  h = clamp_unit(h);
  return h != h ? kCopulaUMin : h;
}

}  // namespace

// Throws bad_alloc when count elements would need more than half the range of size_t. Dividing the
// limit instead of multiplying the count means the test itself cannot overflow: with a 64-bit
// size_t and 8-byte elements, counts above 2^60 - 1 are refused.
void check_alloc(std::uint64_t count, std::size_t elem_size) {
  if (elem_size != 0 && count > std::numeric_limits<std::size_t>::max() / 2 / elem_size) throw std::bad_alloc();
}

// Tests whether all columns fit in memory at the same time by allocating them together and then
// releasing them. Nothing stays reserved, so a later allocation can still fail.
void check_storage(std::size_t columns, std::uint64_t count, std::size_t elem_size) {
  check_alloc(count, elem_size);
  const std::size_t bytes = static_cast<std::size_t>(count) * elem_size;
  if (bytes == 0 || columns == 0) return;
  // Called through a volatile pointer so that the compiler cannot drop an
  // allocation whose memory is never used; untouched pages cost nothing.
  static void* (*volatile const allocate)(std::size_t) = [](std::size_t size) { return std::malloc(size); };
  std::vector<void*> blocks;
  // Reserving first means push_back cannot throw while a fresh block is held by nothing but a raw
  // pointer.
  blocks.reserve(columns);
  bool ok = true;
  for (std::size_t c = 0; c < columns && ok; ++c) {
    void* b = allocate(bytes);
    if (b)
      blocks.push_back(b);
    else
      ok = false;
  }
  // The blocks are freed before the failure is reported, so a throw leaks none of them.
  for (void* b : blocks) std::free(b);
  if (!ok) throw std::bad_alloc();
}

// Rational-polynomial approximation of the error function, applied to |x| and mirrored for
// negative x. It is not exact even at the centre: at x = 0 the polynomial sums to 0.999999999 and
// the result is 0.5000000005. NaN gives 0.
double normal_cdf(double x) {
  if (!std::isfinite(x)) return x > 0.0 ? 1.0 : 0.0;
  const double z = std::fabs(x) / kSqrt2;
  const double t = 1.0 / (1.0 + 0.3275911 * z);
  const double p =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double e = 1.0 - p * std::exp(-z * z);
  const double r = x < 0.0 ? (1.0 - e) / 2.0 : (1.0 + e) / 2.0;
  return finite_or(r, 0.0);
}

// Inverse normal cdf by rational approximations in three ranges: a central one in p - 0.5, and one
// tail formula used for both ends, the upper by symmetry through 1 - p. At p = 0.5 the factor q
// makes the result exactly 0. Inputs at or beyond 0 and 1 give -8 and 8.
double normal_quantile(double p) {
  if (p <= 0.0) return -8.0;
  if (p >= 1.0) return 8.0;
  static constexpr double a[] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                                 138.357751867269,   -30.66479806614716, 2.506628277459239};
  static constexpr double b[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972,
                                 -13.28068155288572};
  static constexpr double c[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                                 -2.549732539343734,    4.374664141464968,   2.938163982698783};
  static constexpr double d[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996, 3.754408661907416};
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  double x;
  if (p < 0.02425) {
    x = tail(std::sqrt(-2.0 * std::log(p)));
  } else if (p <= 0.97575) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    x = -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
  }
  // A NaN p fails all the range tests, passes through the upper-tail formula as NaN and leaves
  // here as 0.
  return finite_or(x, 0.0);
}

// Continued fraction for the incomplete beta function, evaluated front to back. c and d carry the
// ratios of successive numerators and denominators, and h collects their product. Values too near
// zero are replaced by tiny before they are divided by. The loop stops once a factor is within
// 3e-12 of 1, or after 200 rounds.
double beta_continued_fraction(double a, double b, double x) {
  constexpr double tiny = 1e-30;
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < tiny) d = tiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= 200; ++m) {
    const double md = m;
    double alpha = md * (b - md) * x / ((a - 1.0 + 2.0 * md) * (a + 2.0 * md));
    d = 1.0 + alpha * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1.0 + alpha / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    h = h * d * c;
    alpha = -(a + md) * (a + b + md) * x / ((a + 2.0 * md) * (a + 1.0 + 2.0 * md));
    d = 1.0 + alpha * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1.0 + alpha / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) < 3e-12) break;
  }
  return h;
}

double regularized_incomplete_beta(double x, double a, double b) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // Log of the beta function. For a = 2 and b = 0.5, the pair student_t4_cdf uses, it is ln(4/3),
  // written out to save three lgamma calls on each bisection step.
  const double ln_beta = (a == 2.0 && b == 0.5) ? 0.28768207245177857
                                                : std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
  const double f = std::exp(a * std::log(x) + b * std::log(1.0 - x) - ln_beta);
  // The fraction converges quickly for x below this point, which is 3 / 4.5 = 0.667 for the t4
  // case. Above it, the symmetry between (x, a, b) and (1 - x, b, a) moves the work to the fast
  // side.
  if (x < (a + 1.0) / (a + b + 2.0)) return f * beta_continued_fraction(a, b, x) / a;
  return 1.0 - f * beta_continued_fraction(b, a, 1.0 - x) / b;
}

// i is the probability of both tails beyond |t|, so half of it is the lower or the upper tail. At
// t = 0, x is 1, i is 1 and the result is 0.5.
double student_t4_cdf(double t) {
  const double x = 4.0 / (t * t + 4.0);
  double i;
  if (x <= 0.0)
    i = 0.0;
  else if (x >= 1.0)
    i = 1.0;
  else
    i = regularized_incomplete_beta(x, 2.0, 0.5);
  return t >= 0.0 ? 1.0 - i / 2.0 : i / 2.0;
}

double student_t4_quantile(double p) {
  if (p <= 0.0) return -30.0;
  if (p >= 1.0) return 30.0;
  // The bracket also caps the result: the t4 probability below -30 is about 3.7e-6, and smaller p
  // come out at -30. student_t4_quantile_closed has no such cap, so exchanging the two changes
  // results in the far tails.
  double lo = -30.0;
  double hi = 30.0;
  for (int i = 0; i < 100; ++i) {
    const double m = (lo + hi) / 2.0;
    if (p > student_t4_cdf(m))
      lo = m;
    else
      hi = m;
  }
  return (lo + hi) / 2.0;
}

double student_t4_quantile_closed(double p) {
  if (p != p) return p;
  if (p <= 0.0) return -INFINITY;
  if (p >= 1.0) return INFINITY;
  // T4(t) = 1/2 + s (3 - s^2) / 4 with s = t / sqrt(t^2 + 4): the root of the
  // cubic inside (-1, 1), in trigonometric form.
  const double q = 4.0 * (p - 0.5);
  const double sv = 2.0 * std::cos((std::acos(std::clamp(-q / 2.0, -1.0, 1.0)) + 4.0 * kPi) / 3.0);
  return 2.0 * sv / std::sqrt((1.0 - sv) * (1.0 + sv));
}

double student_t5_cdf(double t) {
  if (t != t) return t;
  if (std::isinf(t)) return t > 0.0 ? 1.0 : 0.0;
  // In terms of this angle the cdf with five degrees of freedom is a finite expression.
  // student_t5_quantile bisects the same expression, so the two must be changed together.
  const double th = std::atan(t / std::sqrt(5.0));
  const double cs = std::cos(th);
  return 0.5 + (th + std::sin(th) * cs * (1.0 + 2.0 / 3.0 * cs * cs)) / kPi;
}

double student_t5_quantile(double p) {
  if (p != p) return p;
  // Bisection over the angle atan(t / sqrt 5), a bounded monotone variable.
  double lo = -kPi / 2.0;
  double hi = kPi / 2.0;
  for (int i = 0; i < 100; ++i) {
    const double m = (lo + hi) / 2.0;
    const double cs = std::cos(m);
    const double f = 0.5 + (m + std::sin(m) * cs * (1.0 + 2.0 / 3.0 * cs * cs)) / kPi;
    if (p > f)
      lo = m;
    else
      hi = m;
  }
  return std::sqrt(5.0) * std::tan((lo + hi) / 2.0);
}

double bivariate_normal_cdf(double a, double b, double rho) {
  double r;
  if (std::fabs(rho) < 0.925) {
    // Starts from the product of the margins, right for rho = 0, and adds an integral over the
    // angle from 0 to asin(rho). With a = b = 0 and rho = 0.5 the exponentials are 1 and the term
    // is (pi / 6) / (2 pi) = 1/12, giving 0.25 + 0.0833 = 0.3333.
    const double as = std::asin(rho);
    double sum = 0.0;
    for (std::size_t j = 0; j < kGlNodes.size(); ++j) {
      const double th = kGlNodes[j] * as;
      const double cs = std::cos(th);
      sum += kGlWeights[j] * std::exp((a * b * std::sin(th) - (a * a + b * b) / 2.0) / (cs * cs));
    }
    r = normal_cdf(a) * normal_cdf(b) + as * sum / (2.0 * kPi);
  } else if (rho <= -0.925) {
    // Flipping the sign of both variables leaves the correlation alone and turns the lower-left
    // probability into an upper-right one.
    r = bvn_upper_strong(-a, -b, rho);
  } else if (rho >= 0.925) {
    // P(X <= a, Y <= b) is P(X <= a) less P(X <= a, Y > b). Flipping X alone makes the second term
    // an upper-right probability with correlation -rho.
    r = normal_cdf(a) - bvn_upper_strong(-a, b, -rho);
  } else {
    r = std::numeric_limits<double>::quiet_NaN();
  }
  if (!std::isfinite(r)) return 0.0;
  return std::clamp(r, 0.0, 1.0);
}

double gaussian_copula_cdf(double a, double b, double rho) {
  if (std::fabs(rho) < 1e-12) return normal_cdf(a) * normal_cdf(b);
  // For practically perfect correlation both variables are one, and the smaller bound decides.
  // std::min returns its first argument when that is NaN, hence the test, which makes a NaN a
  // yield to b as a NaN b yields to a.
  if (rho > 0.999999999999) return normal_cdf(a != a ? b : std::min(a, b));
  if (rho < -0.999999999999) return std::max(normal_cdf(a) + normal_cdf(b) - 1.0, 0.0);
  return bivariate_normal_cdf(a, b, rho);
}

// Dunnett and Sobel's finite series for even degrees of freedom (here 4).
double bivariate_t4_cdf(double dh, double dk, double r) {
  constexpr double nu = 4.0;
  if (r > 0.999999999999) return student_t4_cdf(std::min(dh, dk));
  if (r < -0.999999999999) return std::max(student_t4_cdf(dh) + student_t4_cdf(dk) - 1.0, 0.0);
  const double ors = 1.0 - r * r;
  const double hrk = dh - r * dk;
  const double krh = dk - r * dh;
  double xnhk = 0.0;
  double xnkh = 0.0;
  // When hrk and ors are both zero the quotients would be 0 / 0; leaving both values at 0 avoids
  // that.
  if (std::fabs(hrk) + ors > 0.0) {
    xnhk = hrk * hrk / (hrk * hrk + ors * (nu + dk * dk));
    xnkh = krh * krh / (krh * krh + ors * (nu + dh * dh));
  }
  const double hs = hrk < 0.0 ? -1.0 : 1.0;
  const double ks = krh < 0.0 ? -1.0 : 1.0;
  double bvt = std::atan2(std::sqrt(ors), -r) / (2.0 * kPi);
  double gmph = dh / std::sqrt(16.0 * (nu + dh * dh));
  double gmpk = dk / std::sqrt(16.0 * (nu + dk * dk));
  double btnckh = 2.0 * std::atan2(std::sqrt(xnkh), std::sqrt(1.0 - xnkh)) / kPi;
  double btpdkh = 2.0 * std::sqrt(xnkh * (1.0 - xnkh)) / kPi;
  double btnchk = 2.0 * std::atan2(std::sqrt(xnhk), std::sqrt(1.0 - xnhk)) / kPi;
  double btpdhk = 2.0 * std::sqrt(xnhk * (1.0 - xnhk)) / kPi;
  // Two rounds, half the degrees of freedom. Each adds its terms first and then advances the
  // partial sums and coefficients to the next order, so the updates must stay below the additions.
  // With dh = dk = 0 and r = 0 the loop adds nothing and the arctangent term alone gives 0.25.
  for (int j = 1; j <= 2; ++j) {
    const double jd = j;
    bvt += gmph * (1.0 + ks * btnckh);
    bvt += gmpk * (1.0 + hs * btnchk);
    btnckh += btpdkh;
    btpdkh = 2.0 * jd * btpdkh * (1.0 - xnkh) / (2.0 * jd + 1.0);
    btnchk += btpdhk;
    btpdhk = 2.0 * jd * btpdhk * (1.0 - xnhk) / (2.0 * jd + 1.0);
    gmph = gmph * (2.0 * jd - 1.0) / (2.0 * jd * (1.0 + dh * dh / nu));
    gmpk = gmpk * (2.0 * jd - 1.0) / (2.0 * jd * (1.0 + dk * dk / nu));
  }
  if (!std::isfinite(bvt)) return 0.0;
  return std::clamp(bvt, 0.0, 1.0);
}

// Probability C(u, v) for one family. NaN arguments and results that are not finite give 0.
// Parameters that amount to independence return u * v early, before any division by theta; the
// PairH constructor uses the same cut-offs to pick its form, and the two sets have to agree.
double copula_cdf_value(CopulaFamily family, double theta, double u, double v) {
  if (u != u || v != v) return 0.0;
  u = clamp_unit(u);
  v = clamp_unit(v);
  double r = 0.0;
  switch (family) {
    case CopulaFamily::Gaussian:
      r = gaussian_copula_cdf(normal_quantile(u), normal_quantile(v), theta);
      break;
    case CopulaFamily::StudentT:
      // The t copula's own distribution function, consistent with its density.
      if (theta != theta) return 0.0;
      r = bivariate_t4_cdf(student_t4_quantile(u), student_t4_quantile(v), theta);
      break;
    case CopulaFamily::Clayton: {
      if (theta < 1e-10) return u * v;
      const double a = std::pow(u, -theta) + std::pow(v, -theta) - 1.0;
      if (a <= 0.0) return 0.0;
      // With theta = 1 and u = v = 0.5, a is 3 and the result 1/3, above the 0.25 of independent
      // values.
      r = std::clamp(std::pow(a, -1.0 / theta), 0.0, 1.0);
      break;
    }
    case CopulaFamily::Gumbel:
      if (theta <= 1.0000000001) return u * v;
      r = std::min(std::exp(-std::pow(std::pow(-std::log(u), theta) + std::pow(-std::log(v), theta), 1.0 / theta)), 1.0);
      break;
    case CopulaFamily::Frank: {
      if (std::fabs(theta) < 1e-10) return u * v;
      const double d = std::exp(-theta) - 1.0;
      if (std::fabs(d) < 1e-30) return u * v;
      r = std::clamp(-std::log(1.0 + (std::exp(-theta * u) - 1.0) * (std::exp(-theta * v) - 1.0) / d) / theta, 0.0, 1.0);
      break;
    }
  }
  return finite_or(r, 0.0);
}

double copula_log_likelihood(CopulaFamily family, double parameter, std::span<const double> u,
                             std::span<const double> v) {
  static const std::function<void()> none;
  PairSample s(u, v, none);
  return log_density_sum(family, parameter, s);
}

// Average of t / (e^t - 1) over [0, x] by Simpson's rule with 200 intervals. The integrand's limit
// 1 stands in for 0 / 0 at t = 0. For tiny x all values are near 1 and the weights 2 + 100 * 4 +
// 99 * 2 = 600 give 1. x must not be 0; copula_kendall_tau returns before that can happen.
double debye1(double x) {
  const double h = x / 200.0;
  auto f = [](double t) { return t == 0.0 ? 1.0 : t / (std::exp(t) - 1.0); };
  double s = 0.0;
  for (int i = 1; i <= 199; ++i) {
    const double fi = f(i * h);
    if (std::isfinite(fi)) s += (i % 2 == 1 ? 4.0 : 2.0) * fi;
  }
  const double fx = f(x);
  const double e = std::isfinite(fx) ? 1.0 + fx : 1.0;
  return (h / 3.0) * (e + s) / x;
}

// Kendall's tau implied by the parameter. A Gaussian or t correlation of 0.5 gives 1/3, while
// Clayton and Gumbel at 2 both give 0.5. A correlation beyond 1 in size makes asin NaN and the
// result 0.
double copula_kendall_tau(CopulaFamily family, double theta) {
  double t = 0.0;
  switch (family) {
    case CopulaFamily::Gaussian:
    case CopulaFamily::StudentT:
      t = 0.6366197723675814 * std::asin(theta);
      break;
    case CopulaFamily::Clayton:
      t = theta / (theta + 2.0);
      break;
    case CopulaFamily::Gumbel:
      t = 1.0 - 1.0 / theta;
      break;
    case CopulaFamily::Frank: {
      if (std::fabs(theta) < 1e-10) return 0.0;
      const double at = std::fabs(theta);
      const double d = debye1(at);
      const double one_m = std::isfinite(d) ? 1.0 - d : 1.0;
      t = 1.0 - (4.0 / at) * one_m;
      // Computed for |theta| and then given its sign, because tau is an odd function of the Frank
      // parameter.
      if (theta < 0.0) t = -t;
      break;
    }
  }
  return finite_or(t, 0.0);
}

PairH::PairH(CopulaFamily family, double theta) : family_(family), theta_(theta) {
  using enum CopulaFamily;
  switch (family) {
    case Gaussian:
      // gaussian_copula_cdf's branches, decided once; the five-point rule's
      // angles depend on the correlation alone.
      form_ = Form::Gaussian;
      // The first comparison is negated but the second is not, so a NaN theta keeps the plain
      // Gaussian form and meets the usual tests in gaussian_copula_cdf.
      if (!(std::fabs(theta) < 1e-12) && std::fabs(theta) < 0.925) {
        form_ = Form::GaussianRule;
        asin_ = std::asin(theta);
        for (std::size_t j = 0; j < kGlNodes.size(); ++j) {
          const double th = kGlNodes[j] * asin_;
          const double cs = std::cos(th);
          sin_[j] = std::sin(th);
          cos2_[j] = cs * cs;
        }
      }
      break;
    case StudentT:
      form_ = Form::General;
      // The closed form divides by a scale proportional to sqrt(1 - theta^2). Closer to perfect
      // correlation the pair falls back to differencing bivariate_t4_cdf, which has its own limits
      // there.
      t_closed_ = theta == theta && 1.0 - theta * theta > 1e-12;
      break;
    case Clayton:
      form_ = theta < 1e-10 ? Form::Product : Form::Clayton;
      inv_neg_ = -1.0 / theta;
      break;
    case Gumbel:
      form_ = theta <= 1.0000000001 ? Form::Product : Form::Gumbel;
      inv_ = 1.0 / theta;
      break;
    case Frank:
      form_ = Form::Product;
      if (!(std::fabs(theta) < 1e-10)) {
        frank_d_ = std::exp(-theta) - 1.0;
        if (!(std::fabs(frank_d_) < 1e-30)) form_ = Form::Frank;
      }
      break;
  }
}

double PairH::h(double u, double v) const {
  if (t_closed_) {
    // h(v | u) = T5((y - rho x) / sqrt((4 + x^2)(1 - rho^2) / 5)) in t4 quantiles.
    const double x = student_t4_quantile_closed(clamp_unit(u));
    const double y = student_t4_quantile_closed(clamp_unit(v));
    // Scale of the second t quantile once the first is known; it grows with |x|. At u = 0.5, x is
    // 0, and theta = 0.6 gives sqrt(4 * 0.64 / 5), about 0.716.
    const double s = std::sqrt((4.0 + x * x) * (1.0 - theta_ * theta_) / 5.0);
    const double h = clamp_unit(student_t5_cdf((y - theta_ * x) / s));
    return h != h ? kCopulaUMin : h;
  }
  return h_central(*this, u, v);
}

double PairH::h_inverse(double u, double target) const {
  if (t_closed_) {
    const double x = student_t4_quantile_closed(clamp_unit(u));
    const double s = std::sqrt((4.0 + x * x) * (1.0 - theta_ * theta_) / 5.0);
    const double z = student_t5_quantile(clamp_unit(target));
    // Undoes the steps of h in reverse: the t5 quantile of the target is scaled by s, shifted by
    // theta * x, and mapped back to the unit interval by the t4 cdf.
    const double v = clamp_unit(student_t4_cdf(theta_ * x + z * s));
    return v != v ? kCopulaUMin : v;
  }
  return h_inverse_bracketed(*this, u, target);
}

double copula_h(CopulaFamily family, double theta, double u, double v) { return PairH(family, theta).h(u, v); }

// Builds the pair's constants for a single call. Code that evaluates many points at one parameter
// should keep a PairH instead.
double copula_h_inverse(CopulaFamily family, double theta, double u, double target) {
  return PairH(family, theta).h_inverse(u, target);
}

void validate_pseudo_observations(std::span<const double> u, std::span<const double> v) {
  // The lengths are compared first because the loop below indexes v by the size of u.
  if (u.size() != v.size()) throw ArgError::value("u and v must have the same length");
  if (u.size() < 5) throw ArgError::value("need at least 5 observations");
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Tested before the range, since NaN fails all four range comparisons and would pass as valid.
    if (!std::isfinite(u[i]) || !std::isfinite(v[i]))
      throw ArgError::value("non-finite value at index " + std::to_string(i));
    if (u[i] <= 0.0 || u[i] >= 1.0 || v[i] <= 0.0 || v[i] >= 1.0)
      throw ArgError::value("values must be in (0, 1) at index " + std::to_string(i) + " (got u=" + fmt_float(u[i]) +
                            ", v=" + fmt_float(v[i]) + ")");
  }
}

CopulaFit fit_copula_parameter(std::span<const double> u, std::span<const double> v, CopulaFamily family,
                               const std::function<void()>& between_steps) {
  PairSample s(u, v, between_steps);
  return fit_on(s, family);
}

// All five families are fitted on one PairSample, so the normal and t quantiles are worked out
// once each. The comparison is strict, so on equal AIC the family tried earlier wins, with
// Gaussian first.
CopulaFit fit_copula_family(std::span<const double> u, std::span<const double> v,
                            const std::function<void()>& between_steps) {
  PairSample s(u, v, between_steps);
  CopulaFit best = fit_on(s, CopulaFamily::Gaussian);
  for (CopulaFamily f : {CopulaFamily::StudentT, CopulaFamily::Clayton, CopulaFamily::Gumbel, CopulaFamily::Frank}) {
    CopulaFit c = fit_on(s, f);
    if (c.aic < best.aic) best = c;
  }
  return best;
}

std::vector<std::pair<double, double>> copula_sample(CopulaFamily family, double parameter, std::uint64_t n,
                                                     std::uint64_t seed, const std::function<void()>& between_draws) {
  std::vector<std::pair<double, double>> out;
  if (n == 0) return out;
  if (!std::isfinite(parameter)) throw ArgError::value("parameter must be finite");
  check_alloc(n, sizeof(std::pair<double, double>));
  out.reserve(static_cast<std::size_t>(n));
  Xoshiro256pp rng(seed);
  // The order and number of draws from rng fix what a seed produces. Reordering or merging draws
  // below changes the output for existing seeds.
  auto unit = [&rng]() { return clamp_unit(rng.uniform()); };
  auto normal_pair = [&rng]() { return rng.normal_pair(1e-30); };
  const double rho = std::clamp(parameter, -0.999, 0.999);
  const double s = std::sqrt(1.0 - rho * rho);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (between_draws && i % 4096 == 4095) between_draws();
    double u = 0.0;
    double v = 0.0;
    switch (family) {
      case CopulaFamily::Gaussian: {
        auto [z1, z2] = normal_pair();
        u = normal_cdf(z1);
        v = normal_cdf(rho * z1 + s * z2);
        break;
      }
      case CopulaFamily::StudentT: {
        auto [z1, z2] = normal_pair();
        // Sum of four squared normals, a chi-square value with four degrees of freedom. Both
        // coordinates share the factor m made from it, which is what turns the correlated normals
        // into a joint t pair. The second normal of each pair is discarded.
        double w = 0.0;
        for (int k = 0; k < 4; ++k) {
          const double y = normal_pair().first;
          w += y * y;
        }
        const double m = std::sqrt(4.0 / w);
        u = student_t4_cdf(z1 * m);
        v = student_t4_cdf((rho * z1 + s * z2) * m);
        break;
      }
      case CopulaFamily::Clayton: {
        const double th = std::max(parameter, 0.01);
        u = unit();
        const double w = unit();
        // Solves the conditional distribution of v given u for the level w. With theta = 1 and u =
        // w = 0.5 it is 1 / (0.4142 * 2 + 1), about 0.547.
        v = std::pow((std::pow(w, -th / (1.0 + th)) - 1.0) * std::pow(u, -th) + 1.0, -1.0 / th);
        break;
      }
      case CopulaFamily::Gumbel: {
        const double th = std::max(parameter, 1.01);
        const double alpha = 1.0 / th;
        const double u1 = unit(), u2 = unit(), u3 = unit(), u4 = unit();
        const double e1 = -std::log(u1);
        const double e2 = -std::log(u2);
        const double big = (u3 - 0.5) * kPi;
        // Floored, like st below, because both end up as divisors and a zero would produce
        // infinities or NaN.
        const double w = std::max(-std::log(u4), 1e-30);
        // A positive stable variable with index alpha, made from a uniform angle and an
        // exponential value. Dividing both independent exponentials by this one shared variable
        // creates the Gumbel dependence.
        double st = std::sin(alpha * (big + kPi / 2.0)) / std::pow(std::cos(big), 1.0 / alpha) *
                    std::pow(std::cos(big - alpha * (big + kPi / 2.0)) / w, (1.0 - alpha) / alpha);
        st = std::max(st, 1e-30);
        u = std::exp(-std::pow(e1 / st, alpha));
        v = std::exp(-std::pow(e2 / st, alpha));
        break;
      }
      case CopulaFamily::Frank: {
        u = unit();
        const double w = unit();
        if (std::fabs(parameter) < 1e-10)
          v = w;
        else
          v = -std::log(1.0 + (std::exp(-parameter) - 1.0) / ((1.0 / w - 1.0) * std::exp(-parameter * u) + 1.0)) /
              parameter;
        break;
      }
    }
    out.emplace_back(clamp_unit(u), clamp_unit(v));
  }
  return out;
}

std::vector<double> rank_transform(std::span<const double> data) {
  const std::size_t n = data.size();
  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return nan_last_less(data[a], data[b]); });
  const double denom = static_cast<double>(n) + 1.0;
  std::size_t j = 0;
  while (j < n) {
    // Each value is compared with the first of its group, not with its neighbour, so a chain of
    // tiny gaps cannot grow into one long tie. A difference involving NaN is not below 1e-15, so
    // NaNs are not grouped.
    std::size_t t = j + 1;
    while (t < n && std::fabs(data[idx[t]] - data[idx[j]]) < 1e-15) ++t;
    const double rank = (static_cast<double>(j) + static_cast<double>(t)) / 2.0;
    const double val = finite_or(clamp_unit(rank / denom), 0.0);
    for (std::size_t k = j; k < t; ++k) out[idx[k]] = val;
    j = t;
  }
  return out;
}

std::string repr(const CopulaFit& f) {
  // The name is looked up by the enumerator's number, so the names table must keep the order of
  // the enum.
  return "CopulaFit(family=" + std::string(EnumTraits<CopulaFamily>::names[static_cast<std::size_t>(f.family)]) +
         ", param=" + fmt_fixed(f.parameter, 4) + ", ll=" + fmt_fixed(f.log_likelihood, 4) +
         ", aic=" + fmt_fixed(f.aic, 4) + ", tau=" + fmt_fixed(f.kendall_tau, 4) + ")";
}

}  // namespace zv
