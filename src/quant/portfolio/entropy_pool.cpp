#include "quant/portfolio/entropy_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

using quant::finite_or_zero;

namespace {

using Rows = std::vector<std::vector<double>>;

double norm(const std::vector<double>& g) {
  double s = 0.0;
  for (double x : g) s += x * x;
  return std::sqrt(s);
}

// Exponential tilting of the floored log-prior by the multipliers.
std::vector<double> posterior_from_multipliers(const std::vector<double>& l, const Rows& a,
                                               const std::vector<double>& lambda) {
  const std::size_t s_count = l.size();
  std::vector<double> x(s_count);
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t s = 0; s < s_count; ++s) {
    double tilt = 0.0;
    for (std::size_t v = 0; v < a.size(); ++v) tilt += lambda[v] * a[v][s];
    x[s] = l[s] + tilt;
    if (x[s] > m) m = x[s];
  }
  double lse = m;
  if (std::isfinite(m)) {
    double sum = 0.0;
    for (double xs : x) sum += std::exp(xs - m);
    lse = finite_or_zero(m + std::log(sum));
  }
  double t = 0.0;
  for (double& xs : x) {
    double r = std::exp(xs - lse);
    if (!std::isfinite(r) || r < 1e-30) r = 1e-30;
    xs = r;
    t += r;
  }
  if (std::isfinite(t) && t > 0.0)
    for (double& r : x) r /= t;
  return x;
}

std::vector<double> dual_gradient(const std::vector<double>& p, const Rows& a, const std::vector<double>& b,
                                  std::vector<double>& mu) {
  const std::size_t nv = a.size();
  mu.assign(nv, 0.0);
  std::vector<double> g(nv);
  for (std::size_t v = 0; v < nv; ++v) {
    double s = 0.0;
    for (std::size_t k = 0; k < p.size(); ++k) s += p[k] * a[v][k];
    mu[v] = s;
    g[v] = finite_or_zero(s - b[v]);
  }
  return g;
}

std::vector<double> dual_hessian(const std::vector<double>& p, const Rows& a, const std::vector<double>& mu) {
  const std::size_t nv = a.size();
  std::vector<double> h(nv * nv, 0.0);
  for (std::size_t v = 0; v < nv; ++v) {
    for (std::size_t w = 0; w <= v; ++w) {
      double s = 0.0;
      for (std::size_t k = 0; k < p.size(); ++k) s += p[k] * a[v][k] * a[w][k];
      const double x = finite_or_zero(s - mu[v] * mu[w]);
      h[v * nv + w] = x;
      h[w * nv + v] = x;
    }
    h[v * nv + v] += 1e-10;
  }
  return h;
}

// Newton direction: H d = g through a guarded Cholesky factor.
std::vector<double> newton_direction(const std::vector<double>& h, const std::vector<double>& g) {
  const std::size_t n = g.size();
  std::vector<double> l(n * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j <= k; ++j) {
      double s = 0.0;
      for (std::size_t i = 0; i < j; ++i) s += l[k * n + i] * l[j * n + i];
      if (j == k) {
        const double d = h[k * n + k] - s;
        l[k * n + k] = d > 0.0 ? std::sqrt(d) : 1e-10;
      } else {
        const double ljj = l[j * n + j];
        l[k * n + j] = std::fabs(ljj) > 1e-20 ? (h[k * n + j] - s) / ljj : 0.0;
      }
    }
  }
  std::vector<double> y(n, 0.0), d(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s += l[k * n + i] * y[i];
    const double lkk = l[k * n + k];
    y[k] = std::fabs(lkk) > 1e-20 ? (g[k] - s) / lkk : 0.0;
  }
  for (std::size_t k = n; k-- > 0;) {
    double s = 0.0;
    for (std::size_t i = k + 1; i < n; ++i) s += l[i * n + k] * d[i];
    const double lkk = l[k * n + k];
    d[k] = std::fabs(lkk) > 1e-20 ? finite_or_zero((y[k] - s) / lkk) : 0.0;
  }
  return d;
}

std::vector<double> solve_entropy_dual(const std::vector<double>& l, const Rows& a, const std::vector<double>& b,
                                       const std::function<void()>& between_steps) {
  std::vector<double> lambda(a.size(), 0.0), mu;
  for (int iter = 0; iter < 500; ++iter) {
    if (between_steps) between_steps();
    const std::vector<double> p = posterior_from_multipliers(l, a, lambda);
    const std::vector<double> g = dual_gradient(p, a, b, mu);
    const double gn = norm(g);
    if (gn < 1e-10) break;
    const std::vector<double> d = newton_direction(dual_hessian(p, a, mu), g);
    double t = 1.0;
    bool accepted = false;
    std::vector<double> trial(lambda.size()), mu_t;
    for (int k = 0; k < 30; ++k) {
      for (std::size_t v = 0; v < lambda.size(); ++v) trial[v] = lambda[v] - t * d[v];
      if (between_steps) between_steps();
      const std::vector<double> pt = posterior_from_multipliers(l, a, trial);
      if (norm(dual_gradient(pt, a, b, mu_t)) < gn) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    // No step lowers the gradient: every later iteration would repeat this one.
    if (!accepted) break;
    lambda = trial;
  }
  return lambda;
}

void check_scenarios(const Rows& scenarios, std::size_t n, bool values) {
  for (std::size_t s = 0; s < scenarios.size(); ++s) {
    const auto& row = scenarios[s];
    if (row.size() != n)
      throw ArgError::value("scenario " + std::to_string(s) + " has " + std::to_string(row.size()) +
                            " variables, expected " + std::to_string(n));
    if (!values) continue;
    for (std::size_t k = 0; k < n; ++k)
      if (!std::isfinite(row[k]))
        throw ArgError::value("non-finite value in scenario " + std::to_string(s) + ", variable " + std::to_string(k));
  }
}

// Moments read the first row's width from every row; a shorter row is refused.
void check_moment_rows(const std::vector<double>& probs, const Rows& scenarios, std::size_t n) {
  if (probs.size() != scenarios.size()) throw ArgError::value("probs and scenarios must have same length");
  for (std::size_t s = 0; s < scenarios.size(); ++s)
    if (scenarios[s].size() < n)
      throw ArgError::value("scenario " + std::to_string(s) + " has " + std::to_string(scenarios[s].size()) +
                            " variables, expected " + std::to_string(n));
}

}  // namespace

ViewConstraint ViewConstraint::make(std::vector<double> coefficients, double bound, bool is_equality) {
  if (coefficients.empty()) throw ArgError::value("coefficients must not be empty");
  if (!std::isfinite(bound)) throw ArgError::value("bound must be finite");
  for (std::size_t i = 0; i < coefficients.size(); ++i)
    if (!std::isfinite(coefficients[i])) throw ArgError::value("non-finite coefficient at index " + std::to_string(i));
  return ViewConstraint{std::move(coefficients), bound, is_equality};
}

EntropyPoolResult entropy_pool(const std::vector<double>& prior, const Rows& scenarios,
                               const std::vector<ViewConstraint>& views, const std::function<void()>& between_steps) {
  const std::size_t s_count = prior.size();
  if (s_count < 2) throw ArgError::value("need at least 2 scenarios");
  if (scenarios.size() != s_count) throw ArgError::value("scenarios length must match prior_probs length");
  if (views.empty()) throw ArgError::value("need at least one view constraint");
  const std::size_t n = scenarios[0].size();
  check_scenarios(scenarios, n, true);
  double sum = 0.0;
  for (std::size_t s = 0; s < s_count; ++s) {
    const double p = prior[s];
    if (!std::isfinite(p) || p < 0.0)
      throw ArgError::value("prior_probs[" + std::to_string(s) + "] must be non-negative and finite");
    sum += p;
  }
  if (std::fabs(sum - 1.0) > 0.01) throw ArgError::value("prior_probs must sum to ~1 (got " + fmt_float(sum) + ")");
  for (std::size_t v = 0; v < views.size(); ++v)
    if (views[v].coefficients.size() != n)
      throw ArgError::value("view " + std::to_string(v) + " has " + std::to_string(views[v].coefficients.size()) +
                            " coefficients, expected " + std::to_string(n) + " (one per variable)");

  Rows a(views.size(), std::vector<double>(s_count));
  std::vector<double> b(views.size());
  double scale = 1.0;
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (between_steps) between_steps();
    for (std::size_t s = 0; s < s_count; ++s) {
      double x = 0.0;
      for (std::size_t z = 0; z < n; ++z) x += views[v].coefficients[z] * scenarios[s][z];
      a[v][s] = finite_or_zero(x);
      scale = std::max(scale, std::fabs(a[v][s]));
    }
    b[v] = views[v].bound;
    scale = std::max(scale, std::fabs(b[v]));
  }
  std::vector<double> l(s_count);
  for (std::size_t s = 0; s < s_count; ++s) l[s] = prior[s] > 1e-30 ? std::log(prior[s]) : -30.0;

  const std::vector<double> lambda = solve_entropy_dual(l, a, b, between_steps);
  EntropyPoolResult out;
  out.posterior_probs = posterior_from_multipliers(l, a, lambda);
  out.prior_probs = prior;
  const std::vector<double>& p = out.posterior_probs;

  double kl = 0.0, h = 0.0;
  for (std::size_t s = 0; s < s_count; ++s) {
    if (p[s] > 1e-30 && prior[s] > 1e-30) kl += p[s] * std::log(p[s] / prior[s]);
    if (p[s] > 1e-30) h += p[s] * std::log(p[s]);
  }
  out.relative_entropy = (std::isfinite(kl) && kl >= 0.0) ? kl : 0.0;
  out.effective_scenarios = finite_or_zero(std::exp(-h));

  // The views count as met when the posterior's expectations reach their
  // bounds to within a tolerance relative to the size of the view values.
  std::vector<double> mu;
  out.converged = norm(dual_gradient(p, a, b, mu)) <= 1e-8 * scale;
  return out;
}

std::vector<double> posterior_mean(const std::vector<double>& probs, const Rows& scenarios) {
  const std::size_t n = scenarios.empty() ? 0 : scenarios[0].size();
  check_moment_rows(probs, scenarios, n);
  if (scenarios.empty()) return {};
  std::vector<double> m(n, 0.0);
  for (std::size_t s = 0; s < scenarios.size(); ++s)
    for (std::size_t k = 0; k < n; ++k) m[k] = m[k] + probs[s] * scenarios[s][k];
  for (double& x : m) x = finite_or_zero(x);
  return m;
}

Rows posterior_covariance(const std::vector<double>& probs, const Rows& scenarios) {
  const std::size_t n = scenarios.empty() ? 0 : scenarios[0].size();
  check_moment_rows(probs, scenarios, n);
  if (scenarios.empty()) return {};
  std::vector<double> mu(n, 0.0);
  for (std::size_t s = 0; s < scenarios.size(); ++s)
    for (std::size_t k = 0; k < n; ++k) mu[k] += probs[s] * scenarios[s][k];
  Rows c(n, std::vector<double>(n, 0.0));
  for (std::size_t s = 0; s < scenarios.size(); ++s) {
    const auto& row = scenarios[s];
    for (std::size_t k = 0; k < n; ++k) {
      const double dk = probs[s] * (row[k] - mu[k]);
      for (std::size_t l = 0; l <= k; ++l) {
        const double x = dk * (row[l] - mu[l]);
        c[k][l] += x;
        if (l != k) c[l][k] += x;
      }
    }
  }
  for (auto& r : c)
    for (double& x : r) x = finite_or_zero(x);
  return c;
}

std::string repr(const ViewConstraint& v) {
  return "ViewConstraint(n_coeffs=" + std::to_string(v.coefficients.size()) + ", bound=" + fmt_fixed(v.bound, 4) +
         ", " + (v.is_equality ? "==" : "<=") + ")";
}

std::string repr(const EntropyPoolResult& r) {
  return "EntropyPoolResult(n_scenarios=" + std::to_string(r.posterior_probs.size()) +
         ", rel_entropy=" + fmt_fixed(r.relative_entropy, 4) + ", eff_scenarios=" + fmt_fixed(r.effective_scenarios, 1) +
         ")";
}

}  // namespace zv
