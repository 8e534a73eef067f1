/*
 * Estimates how signed volumes in n markets move the returns of each, as an n by n matrix.
 * fit_cross_impact does the work: it regresses each return series on all volume series, averages
 * the result with its transpose and rebuilds it from the non-negative part of its spectrum.
 * estimate_cross_impact checks complete series handed in by the caller, while CrossImpactEstimator
 * collects observations one by one in bounded windows and copies them under its mutex before
 * fitting. Both routes demand more observations than markets.
 */
#include "quant/execution/cross_impact.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

// Builds the normal equations of a least-squares fit without intercept: g holds the volume cross
// products and is shared by all markets, c holds one market's volume-return products. Row i of b
// is then the response of market i's returns to each market's volume.
CrossImpactMatrix fit_cross_impact(const std::vector<std::vector<double>>& returns,
                                   const std::vector<std::vector<double>>& volumes,
                                   const std::vector<std::string>& names,
                                   const std::function<void()>& between_steps) {
  const auto step = [&between_steps] {
    if (between_steps) between_steps();
  };
  const std::size_t n = returns.size();
  // Reads the first series unconditionally and uses its length for all others, with no bounds
  // check later on.
  const std::size_t t = returns[0].size();
  std::vector<std::vector<double>> g(n, std::vector<double>(n, 0.0));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k) {
      // One call per pair of markets, so the work between two calls stays at a single pass over
      // the t observations.
      step();
      double s = 0.0;
      for (std::size_t i = 0; i < t; ++i) s += volumes[j][i] * volumes[k][i];
      g[j][k] = finite_or_zero(s);
    }
  std::vector<std::vector<double>> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> c(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      step();
      double s = 0.0;
      for (std::size_t k = 0; k < t; ++k) s += volumes[j][k] * returns[i][k];
      c[j] = finite_or_zero(s);
    }
    b[i] = ridge_cholesky_solve(g, c);
  }
  step();
  // Symmetric estimate and its eigenpairs from a symmetric eigensolver: a
  // power iteration from one start vector misses eigenvectors orthogonal to
  // it and can call an indefinite matrix PSD.
  Eigen::MatrixXd s(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  // The eigensolver needs a symmetric matrix, and the regression rows need not form one. Entries
  // of 0.2 and 0.4 across the diagonal both become 0.3.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k)
      s(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) = finite_or_zero((b[j][k] + b[k][j]) * 0.5);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(s);
  step();
  Eigen::VectorXd vals = es.eigenvalues();
  Eigen::MatrixXd vecs = es.eigenvectors();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorts by magnitude before negative values are clipped, so the reported eigenvalues need not be
  // descending: -3, 1, 2 is visited as -3, 2, 1 and stored as 0, 2, 1.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) {
    return std::fabs(finite_or_zero(vals(static_cast<Eigen::Index>(a)))) > std::fabs(finite_or_zero(vals(static_cast<Eigen::Index>(c))));
  });
  CrossImpactMatrix out;
  out.matrix.assign(n, std::vector<double>(n, 0.0));
  out.market_names = names;
  out.is_psd = true;
  for (std::size_t idx : order) {
    double lam = finite_or_zero(vals(static_cast<Eigen::Index>(idx)));
    // The flag describes the symmetric estimate before clipping, not the returned matrix. The
    // tolerance keeps rounding noise around zero from clearing it.
    if (lam < -1e-10) out.is_psd = false;
    double lp = std::max(lam, 0.0);
    out.eigenvalues.push_back(lp);
    // Adds lp times the outer product of the eigenvector with itself; eigenvectors are the columns
    // of vecs. Clipped directions add nothing, which is what leaves the sum positive semidefinite
    // up to rounding.
    if (lp >= 1e-20) {
      for (std::size_t m = 0; m < n; ++m)
        for (std::size_t k = 0; k < n; ++k)
          out.matrix[m][k] += lp * vecs(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(idx)) *
                              vecs(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(idx));
    }
  }
  for (auto& row : out.matrix)
    for (double& v : row) v = finite_or_zero(v);
  return out;
}

// The checks go from shape to content: there are at least two series before r[0] is read, and a
// row's length is confirmed before its elements are.
CrossImpactMatrix estimate_cross_impact(const std::vector<std::vector<double>>& r,
                                        const std::vector<std::vector<double>>& v,
                                        const std::vector<std::string>& names,
                                        const std::function<void()>& between_steps) {
  const std::size_t n = r.size();
  if (n < 2) throw ArgError::value("need at least 2 markets");
  if (v.size() != n) throw ArgError::value("returns_matrix and volume_matrix must have same number of markets");
  if (names.size() != n) throw ArgError::value("names must match number of markets");
  const std::size_t t = r[0].size();
  // With fewer observations than markets the volume cross products could not have full rank, so
  // the regression would not determine a unique answer.
  if (t <= n) throw ArgError::value("need more observations than number of markets");
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i].size() != t || v[i].size() != t)
      throw ArgError::value("inconsistent length at market " + std::to_string(i));
    for (std::size_t j = 0; j < t; ++j)
      if (!std::isfinite(r[i][j]) || !std::isfinite(v[i][j]))
        throw ArgError::value("non-finite value at market " + std::to_string(i) + ", index " + std::to_string(j));
  }
  return fit_cross_impact(r, v, names, between_steps);
}

CrossImpactEstimator::CrossImpactEstimator(std::uint64_t n_markets, std::uint64_t lookback) {
  if (n_markets < 2) throw ArgError::value("need at least 2 markets");
  if (lookback < 10) throw ArgError::value("lookback must be at least 10");
  // The windows are allocated up front per market: refuse what cannot exist.
  if (n_markets > (std::uint64_t{1} << 20)) throw std::bad_alloc();
  n_ = static_cast<std::size_t>(n_markets);
  // Clamping matters only where size_t is narrower than 64 bits; there a plain cast could turn a
  // huge lookback into a tiny one.
  lookback_ = lookback > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(lookback);
  returns_.resize(n_);
  volumes_.resize(n_);
}

void CrossImpactEstimator::add_observation(const std::vector<double>& returns,
                                           const std::vector<double>& signed_volumes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both sizes are checked before anything is stored, so a rejected observation leaves the windows
  // unchanged.
  if (returns.size() != n_)
    throw ArgError::value("expected " + std::to_string(n_) + " returns, got " + std::to_string(returns.size()));
  if (signed_volumes.size() != n_)
    throw ArgError::value("expected " + std::to_string(n_) + " volumes, got " + std::to_string(signed_volumes.size()));
  for (std::size_t i = 0; i < n_; ++i) {
    returns_[i].push_back(finite_or_zero(returns[i]));
    volumes_[i].push_back(finite_or_zero(signed_volumes[i]));
    // Testing the returns window is enough because both windows grow and shrink together. With a
    // lookback of 10, the eleventh observation pushes out the first.
    if (returns_[i].size() > lookback_) {
      returns_[i].pop_front();
      volumes_[i].pop_front();
    }
  }
}

CrossImpactMatrix CrossImpactEstimator::estimate(const std::function<void()>& between_steps) const {
  std::unique_lock<std::mutex> lock(mu_);
  const std::size_t t = returns_[0].size();
  // The same limit as in estimate_cross_impact: two markets need at least three observations.
  if (t < n_ + 1)
    throw ArgError::value("need at least " + std::to_string(n_ + 1) + " observations (got " + std::to_string(t) + ")");
  // Length check and copies happen under one hold of the lock, so an observation arriving in
  // between cannot leave the series with different lengths.
  std::vector<std::vector<double>> r(n_), v(n_);
  std::vector<std::string> names(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    r[i].assign(returns_[i].begin(), returns_[i].end());
    v[i].assign(volumes_[i].begin(), volumes_[i].end());
    names[i] = "market_" + std::to_string(i);
  }
  // The fit works on the copies: observations added meanwhile wait for no fit.
  lock.unlock();
  // Goes straight to the fit, since the windows already have equal lengths and the observation
  // count was tested above.
  return fit_cross_impact(r, v, names, between_steps);
}

std::string repr(const CrossImpactMatrix& m) {
  std::string eig;
  std::size_t shown = std::min<std::size_t>(3, m.eigenvalues.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) eig += ", ";
    eig += fmt_fixed(m.eigenvalues[i], 4);
  }
  if (m.eigenvalues.size() >= 4) eig += ", ...";
  return "CrossImpactMatrix(n_markets=" + std::to_string(m.matrix.size()) + ", eigenvalues=[" + eig +
         "], psd=" + (m.is_psd ? "true" : "false") + ")";
}

}  // namespace zv::quant
