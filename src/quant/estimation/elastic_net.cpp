/*
 * Fits linear models under a mixed absolute and squared penalty by updating one coefficient at a
 * time until a sweep changes little. The public fits run through elastic_net_fit, which validates,
 * clamps the mixing ratio, calls coordinate_descent and scores the result on the same rows. The
 * solver checks nothing itself, so validate_xy has to come first. Cross-validation calls the
 * solver directly on row subsets, ranks the grid by mean held-out R², then refits the winner on
 * all rows.
 */
#include "quant/estimation/elastic_net.hpp"

#include <algorithm>
#include <cmath>
#include "quant/common/estimation_fmt.hpp"
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

std::string repr(const ElasticNetResult& r) {
  return estfmt::format("ElasticNetResult(alpha={}, l1_ratio={}, nonzero={}, R\u00b2={})", fmt_fixed(r.alpha, 6),
                     fmt_fixed(r.l1_ratio, 2), r.nonzero_count, fmt_fixed(r.r_squared, 4));
}

namespace {

// The emptiness tests come first because the later ones read x[0].
void validate_xy(const EnMatrix& x, const std::vector<double>& y) {
  if (x.empty() || y.empty()) throw ArgError::value("x and y must not be empty");
  if (x.size() != y.size()) throw ArgError::value("x and y must have the same number of rows");
  if (x[0].empty()) throw ArgError::value("x must have at least one feature");
  for (const auto& row : x)
    if (row.size() != x[0].size()) throw ArgError::value("all rows in x must have the same length");
}

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double a : v) s += a;
  return s / static_cast<double>(v.size());
}

// R² of predictions intercept + row·beta against y; 0.0 when undefined.
double r2_score(const EnMatrix& x, const std::vector<double>& y, const std::vector<double>& beta, double intercept) {
  const double ybar = mean_of(y);
  double ss_res = 0.0, ss_tot = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    double pred = intercept;
    for (std::size_t j = 0; j < beta.size(); ++j) pred += beta[j] * x[i][j];
    const double r = y[i] - pred;
    ss_res += r * r;
    const double d = y[i] - ybar;
    ss_tot += d * d;
  }
  // A constant y has no variance to explain, so the ratio would divide by about zero. Otherwise y
  // = {1, 2, 3} with residuals {0, 0, 1} gives 1 - 1/2 = 0.5, and predictions worse than the mean
  // give a negative score.
  if (ss_tot < 1e-15) return 0.0;
  const double r2 = 1.0 - ss_res / ss_tot;
  return std::isfinite(r2) ? r2 : 0.0;
}

}  // namespace

// Minimises squared error / (2n) + alpha * l1_ratio * sum|b| + alpha * (1 - l1_ratio) / 2 * sum
// b². Needs input that validate_xy accepts.
std::pair<std::vector<double>, double> coordinate_descent(const EnMatrix& x, const std::vector<double>& y,
                                                          double alpha, double l1_ratio, std::uint64_t max_iter,
                                                          double tol, const std::function<void()>& between_steps) {
  const std::size_t n = y.size(), p = x[0].size();
  const double nf = static_cast<double>(n);
  const double ybar = mean_of(y);
  std::vector<double> e(n);
  // With all coefficients at zero the residual is the centred target; from here e is kept equal to
  // centred y minus the current fit.
  for (std::size_t i = 0; i < n; ++i) e[i] = y[i] - ybar;
  std::vector<double> xbar(p, 0.0), css(p, 0.0);
  std::vector<std::vector<double>> cols(p, std::vector<double>(n));
  for (std::size_t j = 0; j < p; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i][j];
    xbar[j] = s / nf;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      cols[j][i] = x[i][j] - xbar[j];
      ss += cols[j][i] * cols[j][i];
    }
    css[j] = ss;
  }
  std::vector<double> beta(p, 0.0);
  const double lambda = alpha * l1_ratio;
  for (std::uint64_t sweep = 0; sweep < max_iter; ++sweep) {
    if (between_steps) between_steps();
    double biggest = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      // A constant column is all zeros once centred. Its coefficient stays 0, which also avoids
      // 0/0 when there is no squared penalty.
      if (css[j] < 1e-15) continue;
      const double b0 = beta[j];
      const std::vector<double>& c = cols[j];
      double rho = 0.0;
      // Adding b0 * c[i] back removes this feature's own share from the fit, so rho measures what
      // it can explain given the others.
      for (std::size_t i = 0; i < n; ++i) rho += c[i] * (e[i] + b0 * c[i]);
      rho /= nf;
      double th;
      // Soft threshold: with lambda 0.5, rho 0.8 becomes 0.3, -0.8 becomes -0.3 and 0.2 becomes
      // exactly 0, which is how features drop out.
      if (rho > lambda)
        th = rho - lambda;
      else if (rho < -lambda)
        th = rho + lambda;
      else
        th = 0.0;
      // The squared penalty only enlarges the divisor. With css/n = 1, alpha = 1, l1_ratio = 0.5
      // and th = 0.3, the coefficient is 0.3 / 1.5 = 0.2.
      const double b1 = th / (css[j] / nf + (1.0 - l1_ratio) * alpha);
      const double delta = b1 - b0;
      if (std::fabs(delta) > 1e-15) {
        // The next feature reads e, so the change has to be folded in before moving on.
        for (std::size_t i = 0; i < n; ++i) e[i] -= c[i] * delta;
        biggest = std::max(biggest, std::fabs(delta));
      }
      beta[j] = b1;
    }
    // The comparison is strict, so a tol of 0 runs all max_iter sweeps.
    if (tol > biggest) break;
  }
  // Undoes the centring, so the coefficients apply to raw feature values.
  double intercept = ybar;
  for (std::size_t j = 0; j < p; ++j) intercept -= xbar[j] * beta[j];
  return {std::move(beta), intercept};
}

ElasticNetResult elastic_net_fit(const EnMatrix& x, const std::vector<double>& y, double alpha, double l1_ratio,
                                 std::uint64_t max_iter, double tol, const std::function<void()>& between_steps) {
  validate_xy(x, y);
  if (alpha < 0.0) throw ArgError::value("alpha must be non-negative");
  if (l1_ratio < 0.0) l1_ratio = 0.0;
  if (l1_ratio > 1.0) l1_ratio = 1.0;
  auto [beta, intercept] = coordinate_descent(x, y, alpha, l1_ratio, max_iter, tol, between_steps);
  std::uint64_t nonzero = 0;
  for (double b : beta)
    if (std::fabs(b) > 1e-10) ++nonzero;
  // Scored before beta is moved into the result.
  const double r2 = r2_score(x, y, beta, intercept);
  return ElasticNetResult{std::move(beta), std::isfinite(intercept) ? intercept : 0.0, alpha, l1_ratio, nonzero, r2};
}

std::vector<double> elastic_net_predict(const EnMatrix& x, const ElasticNetResult& r) {
  for (const auto& row : x)
    if (row.size() != r.coefficients.size()) throw ArgError::value("feature dimension mismatch");
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double s = r.intercept;
    for (std::size_t k = 0; k < r.coefficients.size(); ++k) s += x[i][k] * r.coefficients[k];
    out[i] = std::isfinite(s) ? s : 0.0;
  }
  return out;
}

ElasticNetResult lasso_fit(const EnMatrix& x, const std::vector<double>& y, double alpha, const std::function<void()>& between_steps) {
  // A ratio of 1 removes the squared penalty and leaves alpha as the whole threshold.
  return elastic_net_fit(x, y, alpha, 1.0, 1000, 1e-6, between_steps);
}

ElasticNetResult ridge_fit(const EnMatrix& x, const std::vector<double>& y, double alpha, const std::function<void()>& between_steps) {
  // A ratio of 0 makes the threshold 0, so coefficients shrink through the divisor alone.
  return elastic_net_fit(x, y, alpha, 0.0, 1000, 1e-6, between_steps);
}

ElasticNetResult elastic_net_cv(const EnMatrix& x, const std::vector<double>& y,
                                const std::optional<std::vector<double>>& alphas_in,
                                const std::optional<std::vector<double>>& l1_in, std::uint64_t n_folds,
                                const std::function<void()>& between_steps) {
  validate_xy(x, y);
  const std::vector<double> alphas = alphas_in.value_or(std::vector<double>{0.001, 0.01, 0.1, 1.0, 10.0});
  const std::vector<double> l1s = l1_in.value_or(std::vector<double>{0.1, 0.5, 0.7, 0.9, 1.0});
  // An empty grid has no first value to fall back on.
  if (alphas.empty()) throw ArgError::value("alphas must not be empty");
  if (l1s.empty()) throw ArgError::value("l1_ratios must not be empty");
  const std::size_t n = y.size();
  // At least 2 folds and at most one per row: for 10 rows, 0 becomes 2 and 20 becomes 10.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(n_folds, 2)));
  const std::size_t block = n / k;

  double best_score = -std::numeric_limits<double>::infinity();
  double best_alpha = alphas[0], best_l1 = l1s[0];
  EnMatrix xtr, xte;
  std::vector<double> ytr, yte;
  for (double a : alphas)
    for (double r : l1s) {
      double total = 0.0;
      std::size_t scored = 0;
      for (std::size_t f = 0; f < k; ++f) {
        // Folds are contiguous blocks and the last takes the remainder: 11 rows in 3 folds give
        // [0, 3), [3, 6) and [6, 11).
        const std::size_t lo = f * block, hi = f + 1 == k ? n : (f + 1) * block;
        xtr.clear();
        ytr.clear();
        xte.clear();
        yte.clear();
        for (std::size_t i = 0; i < n; ++i) {
          if (i >= lo && i < hi) {
            xte.push_back(x[i]);
            yte.push_back(y[i]);
          } else {
            xtr.push_back(x[i]);
            ytr.push_back(y[i]);
          }
        }
        if (ytr.size() < 2 || yte.empty()) continue;
        const auto [beta, intercept] = coordinate_descent(xtr, ytr, a, r, 500, 1e-5, between_steps);
        total += r2_score(xte, yte, beta, intercept);
        ++scored;
      }
      if (scored == 0) continue;
      const double score = total / static_cast<double>(scored);
      // Only a strictly better score replaces the best, so ties keep the earlier grid pair.
      if (score > best_score) {
        best_score = score;
        best_alpha = a;
        best_l1 = r;
      }
    }
  return elastic_net_fit(x, y, best_alpha, best_l1, 1000, 1e-6);
}

}  // namespace zv
