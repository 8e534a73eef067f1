/*
 * Tracks a hidden state vector and its covariance from noisy measurements, using small dense
 * matrix kernels. LinearModel owns the model matrices, state and mutex; its setters check shapes,
 * which lets the kernels assume that operands fit together. KalmanFilter moves the mean and
 * covariance by closed formulas, while UnscentedKF pushes a set of weighted points through the
 * same matrices and re-estimates both. A usual cycle is predict, then update with a measurement;
 * log_likelihood scores a measurement without changing anything.
 */
#include "quant/estimation/kalman.hpp"

#include <cmath>
#include "quant/common/estimation_fmt.hpp"

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace kalman {

Matrix mat_identity(std::size_t n) {
  Matrix m(n, Vec(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) m[i][i] = 1.0;
  return m;
}

// Sizes come from the first rows, and b needs as many rows as a has columns. An empty a gives an
// empty result.
Matrix mat_mul(const Matrix& a, const Matrix& b) {
  if (a.empty()) return {};
  const std::size_t m = a.size(), k = a[0].size(), p = b.empty() ? 0 : b[0].size();
  Matrix r(m, Vec(p, 0.0));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < p; ++j) {
      double s = 0.0;
      for (std::size_t l = 0; l < k; ++l) s += a[i][l] * b[l][j];
      r[i][j] = s;
    }
  return r;
}

Vec mat_vec_mul(const Matrix& m, const Vec& v) {
  Vec r(m.size(), 0.0);
  for (std::size_t i = 0; i < m.size(); ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < m[i].size(); ++j) s += m[i][j] * v[j];
    r[i] = s;
  }
  return r;
}

namespace {
// Takes its shape from a, so b must be at least as large.
template <class Op>
Matrix elementwise(const Matrix& a, const Matrix& b, Op op) {
  const std::size_t cols = a.empty() ? 0 : a[0].size();
  Matrix r(a.size(), Vec(cols, 0.0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < cols; ++j) r[i][j] = op(a[i][j], b[i][j]);
  return r;
}
}  // namespace

Matrix mat_add(const Matrix& a, const Matrix& b) {
  return elementwise(a, b, [](double u, double v) { return u + v; });
}

Matrix mat_sub(const Matrix& a, const Matrix& b) {
  return elementwise(a, b, [](double u, double v) { return u - v; });
}

Matrix mat_transpose(const Matrix& m) {
  if (m.empty()) return {};
  const std::size_t rows = m.size(), cols = m[0].size();
  Matrix r(cols, Vec(rows, 0.0));
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) r[j][i] = m[i][j];
  return r;
}

Matrix mat_scale(const Matrix& m, double s) {
  if (m.empty()) return {};
  const std::size_t cols = m[0].size();
  Matrix r(m.size(), Vec(cols, 0.0));
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j < cols; ++j) r[i][j] = m[i][j] * s;
  return r;
}

// Reduces the left half of [a | I] to the identity; the same row operations turn the right half
// into the inverse.
std::optional<Matrix> mat_inverse(const Matrix& a) {
  const std::size_t n = a.size();
  if (n == 0) return Matrix{};
  Matrix g(n, Vec(2 * n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) g[i][j] = a[i][j];
    g[i][n + i] = 1.0;
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Takes the largest remaining entry of the column as pivot. {{0, 1}, {1, 0}} is invertible but
    // has 0 on its diagonal, so it needs the row swap.
    std::size_t piv = k;
    double best = std::fabs(g[k][k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double v = std::fabs(g[r][k]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    if (best < 1e-15) return std::nullopt;
    if (piv != k) std::swap(g[piv], g[k]);
    // Copied first, because the loop overwrites g[k][k] while other columns still need the
    // divisor.
    const double u = g[k][k];
    for (std::size_t c = 0; c < 2 * n; ++c) g[k][c] /= u;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == k) continue;
      // Copied for the same reason: clearing column k would otherwise zero the factor before the
      // remaining columns use it.
      const double f = g[r][k];
      for (std::size_t c = 0; c < 2 * n; ++c) g[r][c] -= g[k][c] * f;
    }
  }
  Matrix inv(n, Vec(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) inv[i][j] = g[i][n + j];
  return inv;
}

// Builds l row by row so that l times its transpose equals a: {{4, 2}, {2, 3}} gives {{2, 0}, {1,
// sqrt(2)}}. Only the lower triangle of a is read.
std::optional<Matrix> cholesky(const Matrix& a) {
  const std::size_t n = a.size();
  Matrix l(n, Vec(n, 0.0));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k <= j; ++k) {
      double s = 0.0;
      if (k < j) {
        for (std::size_t t = 0; t < k; ++t) s += l[j][t] * l[k][t];
        const double d = l[k][k];
        if (std::fabs(d) < 1e-15) return std::nullopt;
        l[j][k] = (a[j][k] - s) / d;
      } else {
        for (std::size_t t = 0; t < j; ++t) s += l[j][t] * l[j][t];
        const double r = a[j][j] - s;
        // A remainder of exactly 0 is accepted here, but a later row that has to divide by that
        // diagonal entry returns nothing.
        if (r < 0.0) return std::nullopt;
        l[j][j] = std::sqrt(r);
      }
    }
  }
  return l;
}

Matrix robust_cholesky(const Matrix& a) {
  if (auto l = cholesky(a)) return std::move(*l);
  const std::size_t n = a.size();
  // The ten attempts add 1e-10, 1e-9 and so on up to 0.1.
  double jitter = 1e-10;
  for (int attempt = 0; attempt < 10; ++attempt) {
    Matrix b = a;
    // Each attempt starts again from a, so the jitter does not accumulate.
    for (std::size_t i = 0; i < n; ++i) b[i][i] = a[i][i] + jitter;
    if (auto l = cholesky(b)) return std::move(*l);
    jitter *= 10.0;
  }
  // Last resort: drop the correlations and use the root of the mean absolute diagonal as a common
  // spread.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += std::fabs(a[i][i]);
  double s = std::sqrt(sum / static_cast<double>(n));
  // Written as a negation so that a NaN also falls back to the floor.
  if (!(s >= 1e-6)) s = 1e-6;
  Matrix d(n, Vec(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) d[i][i] = s;
  return d;
}

}  // namespace kalman

namespace {

using kalman::Matrix;
using kalman::Vec;
using namespace kalman;

constexpr double kLn2Pi = 1.8378770664093453;

void check_dims(std::uint64_t n, std::uint64_t m) {
  if (n == 0 || m == 0) throw ArgError::value("state_dim and obs_dim must be >= 1");
  if (n > 64 || m > 64) throw ArgError::value("state_dim and obs_dim must be <= 64");
}

// Measurement i starts out reading state i directly. With 3 states and 2 measurements the rows are
// {1, 0, 0} and {0, 1, 0}; measurements beyond the state count start as zero rows.
Matrix initial_h(std::size_t n, std::size_t m) {
  Matrix h(m, Vec(n, 0.0));
  for (std::size_t i = 0; i < std::min(n, m); ++i) h[i][i] = 1.0;
  return h;
}

// Shape (and, when asked, value) check of a matrix, row by row: each row's
// length, then its values, before the next row.
void check_matrix(const Matrix& a, std::size_t rows, std::size_t cols, const char* name, bool values) {
  if (a.size() != rows) throw ArgError::value(estfmt::format("{} must have {} rows, got {}", name, rows, a.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != cols)
      throw ArgError::value(estfmt::format("{} row {} must have {} cols, got {}", name, i, cols, a[i].size()));
    if (values)
      for (double v : a[i])
        if (!std::isfinite(v)) throw ArgError::value(estfmt::format("{} contains non-finite values", name));
  }
}

void check_state(const Vec& x, std::size_t n) {
  if (x.size() != n) throw ArgError::value(estfmt::format("state must have {} elements, got {}", n, x.size()));
  for (double v : x)
    if (!std::isfinite(v)) throw ArgError::value("state contains non-finite values");
}

void check_measurement(const Vec& z, std::size_t m, bool values) {
  if (z.size() != m) throw ArgError::value(estfmt::format("measurement must have {} elements, got {}", m, z.size()));
  if (values)
    for (double v : z)
      if (!std::isfinite(v)) throw ArgError::value("measurement contains non-finite values");
}

// When s cannot be inverted, a small multiple of the identity stands in, so callers still get a
// matrix of the right shape.
Matrix inverse_or_fallback(const Matrix& s, std::size_t m) {
  if (auto inv = mat_inverse(s)) return std::move(*inv);
  return mat_scale(mat_identity(m), 1e-6);
}

// Log density of residual y under a zero-mean Gaussian with covariance s. For m = 1, s = 4 and y =
// 2: logdet is 1.386, q is 1 and the result is -0.5 * (1.838 + 1.386 + 1) = -2.112.
double gaussian_log_density(const Vec& y, const Matrix& s, std::size_t m) {
  const Matrix l = robust_cholesky(s);
  double logdet = 0.0;
  // The determinant of s is the squared product of the factor's diagonal, hence the doubling
  // below. The floor keeps the logarithm finite for a zero entry.
  for (std::size_t j = 0; j < m; ++j) logdet += std::log(std::max(std::fabs(l[j][j]), 1e-300));
  logdet *= 2.0;
  const Matrix sinv = inverse_or_fallback(s, m);
  const Vec sy = mat_vec_mul(sinv, y);
  double q = 0.0;
  for (std::size_t k = 0; k < m; ++k) q += y[k] * sy[k];
  return -0.5 * ((static_cast<double>(m) * kLn2Pi + logdet) + q);
}

}  // namespace

// ---------------------------------------------------------------------------
// KalmanFilter

namespace kalman {

// The base constructor leaves both dimensions at 0 and the setters check against them, so each
// filter's constructor has to call this once its arguments pass.
void LinearModel::init_model(std::size_t n, std::size_t m) {
  n_ = n;
  m_ = m;
  x_.assign(n_, 0.0);
  p_ = mat_identity(n_);
  f_ = mat_identity(n_);
  h_ = initial_h(n_, m_);
  q_ = mat_scale(mat_identity(n_), 0.01);
  r_ = mat_scale(mat_identity(m_), 1.0);
}

// Like the other setters, checks before assigning, so a rejected matrix leaves the model as it
// was. KalmanFilter asks for the finite-value check on F and H; UnscentedKF does not.
void LinearModel::set_transition(const Matrix& f) {
  std::lock_guard lk(mu_);
  check_matrix(f, n_, n_, "F", strict_model_);
  f_ = f;
}
void LinearModel::set_observation(const Matrix& h) {
  std::lock_guard lk(mu_);
  check_matrix(h, m_, n_, "H", strict_model_);
  h_ = h;
}
void LinearModel::set_process_noise(const Matrix& q) {
  std::lock_guard lk(mu_);
  check_matrix(q, n_, n_, "Q", true);
  q_ = q;
}
void LinearModel::set_measurement_noise(const Matrix& r) {
  std::lock_guard lk(mu_);
  check_matrix(r, m_, m_, "R", true);
  r_ = r;
}
void LinearModel::set_state(const Vec& x) {
  std::lock_guard lk(mu_);
  check_state(x, n_);
  x_ = x;
}
void LinearModel::set_covariance(const Matrix& p) {
  std::lock_guard lk(mu_);
  check_matrix(p, n_, n_, "covariance", false);
  p_ = p;
}

// Returns a copy made under the lock, so later filter steps do not alter what the caller holds.
Vec LinearModel::state() const {
  std::lock_guard lk(mu_);
  return x_;
}

Matrix LinearModel::covariance() const {
  std::lock_guard lk(mu_);
  return p_;
}

}  // namespace kalman

KalmanFilter::KalmanFilter(std::uint64_t state_dim, std::uint64_t obs_dim) : LinearModel(true) {
  // Runs on the 64-bit arguments, before they are narrowed and used to size matrices.
  check_dims(state_dim, obs_dim);
  init_model(static_cast<std::size_t>(state_dim), static_cast<std::size_t>(obs_dim));
}

Vec KalmanFilter::predict() {
  std::lock_guard lk(mu_);
  x_ = mat_vec_mul(f_, x_);
  // F P Fᵀ carries the old uncertainty through the transition, and Q adds what the step itself
  // contributes.
  p_ = mat_add(mat_mul(mat_mul(f_, p_), mat_transpose(f_)), q_);
  return x_;
}

Vec KalmanFilter::update(const Vec& z) {
  std::lock_guard lk(mu_);
  // Rejects a bad measurement before any state changes.
  check_measurement(z, m_, true);
  const Vec hx = mat_vec_mul(h_, x_);
  Vec y(m_);
  for (std::size_t i = 0; i < m_; ++i) y[i] = z[i] - hx[i];
  const Matrix ht = mat_transpose(h_);
  // Covariance of the predicted measurement: state uncertainty seen through H, plus measurement
  // noise.
  const Matrix s = mat_add(mat_mul(mat_mul(h_, p_), ht), r_);
  const Matrix sinv = inverse_or_fallback(s, m_);
  // The gain decides how far the state follows the residual. In one dimension with x = 0, P = H =
  // R = 1 and z = 2: s = 2, k = 0.5, the new x is 1 and the new P is 0.25 + 0.25 = 0.5.
  const Matrix k = mat_mul(mat_mul(p_, ht), sinv);
  const Vec ky = mat_vec_mul(k, y);
  for (std::size_t i = 0; i < n_; ++i) x_[i] = x_[i] + ky[i];
  const Matrix ikh = mat_sub(mat_identity(n_), mat_mul(k, h_));
  const Matrix kt = mat_transpose(k);
  // This longer form, (I - KH) P (I - KH)ᵀ + K R Kᵀ, holds for any gain, including one from the
  // fallback inverse; the shorter (I - KH) P holds only for the optimal gain.
  p_ = mat_add(mat_mul(mat_mul(ikh, p_), mat_transpose(ikh)), mat_mul(mat_mul(k, r_), kt));
  return x_;
}

// Scores z against the current state. Call it before update(z) to judge the prediction, since
// afterwards the state has already moved towards z.
double KalmanFilter::log_likelihood(const Vec& z) const {
  std::lock_guard lk(mu_);
  check_measurement(z, m_, false);
  const Vec hx = mat_vec_mul(h_, x_);
  Vec y(m_);
  for (std::size_t i = 0; i < m_; ++i) y[i] = z[i] - hx[i];
  const Matrix s = mat_add(mat_mul(mat_mul(h_, p_), mat_transpose(h_)), r_);
  return gaussian_log_density(y, s, m_);
}

// Takes no lock, as the dimensions are set only during construction.
std::string KalmanFilter::repr() const {
  return estfmt::format("KalmanFilter(state_dim={}, obs_dim={})", n_, m_);
}

// ---------------------------------------------------------------------------
// UnscentedKF

UnscentedKF::UnscentedKF(std::uint64_t state_dim, std::uint64_t obs_dim, double alpha, double beta, double kappa)
    : LinearModel(false) {
  check_dims(state_dim, obs_dim);
  if (!(alpha > 0.0) || !std::isfinite(alpha)) throw ArgError::value("alpha must be > 0 and finite");
  const double nf = static_cast<double>(state_dim);
  const double a2 = alpha * alpha;
  // c reduces to alpha² * (n + kappa), the squared spread of the points around the mean.
  const double lambda = a2 * (kappa + nf) - nf;
  const double c = nf + lambda;
  // With n + lambda <= 0 (or not finite) the weights are infinite or negative
  // and every prediction turns into NaN: refuse such a filter outright.
  if (!(c > 0.0) || !std::isfinite(c))
    throw ArgError::value("alpha and kappa must give state_dim + lambda > 0 and finite");
  alpha_ = alpha;
  beta_ = beta;
  kappa_ = kappa;
  lambda_ = lambda;
  init_model(static_cast<std::size_t>(state_dim), static_cast<std::size_t>(obs_dim));
  // Mean weights sum to 1 even when the centre one is negative: n = 2, alpha = 0.5, kappa = 0
  // gives c = 0.5, lambda = -1.5, a centre weight of -3 and four weights of 1.
  wm_.assign(2 * n_ + 1, 1.0 / (c + c));
  wc_ = wm_;
  wm_[0] = lambda / c;
  // Only the centre covariance weight differs from its mean weight; beta adjusts how much the
  // centre point's deviation counts.
  wc_[0] = ((1.0 - a2) + beta) + wm_[0];
}


namespace {

// Needs at least one point, because the result's length is read from the first.
Vec unscented_mean(const Vec& w, const std::vector<Vec>& pts) {
  Vec r(pts[0].size(), 0.0);
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t j = 0; j < r.size(); ++j) r[j] = w[i] * pts[i][j] + r[j];
  return r;
}

Matrix unscented_covariance(const Vec& w, const std::vector<Vec>& pts, const Vec& mean, const Matrix& noise) {
  const std::size_t k = mean.size();
  Matrix c(k, Vec(k, 0.0));
  Vec d(k);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    for (std::size_t j = 0; j < k; ++j) d[j] = pts[i][j] - mean[j];
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) c[j][l] = w[i] * (d[l] * d[j]) + c[j][l];
  }
  return mat_add(c, noise);
}

}  // namespace

// Returns the mean, then the mean plus each column of the factor of c * P, then minus each. For n
// = 1, P = 1 and c = 3 the points are x and x ± 1.732; with weights 1/6 the outer two give back 2
// * 3 / 6 = 1 = P. Callers hold mu_.
std::vector<Vec> UnscentedKF::sigma_points() const {
  const double c = static_cast<double>(n_) + lambda_;
  const double s = c > 0.0 ? c : 0.0;
  const Matrix l = robust_cholesky(mat_scale(p_, s));
  std::vector<Vec> pts(2 * n_ + 1, x_);
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = 0; j < n_; ++j) {
      // Column i of l, not row i: the columns' outer products add up to the scaled covariance.
      pts[1 + i][j] = x_[j] + l[j][i];
      pts[n_ + 1 + i][j] = x_[j] - l[j][i];
    }
  return pts;
}

// Shared by update and log_likelihood. It takes no lock, because both already hold the
// non-recursive mu_.
UnscentedKF::Measured UnscentedKF::measure() const {
  Measured r;
  r.chi = sigma_points();
  r.zs.reserve(r.chi.size());
  for (const Vec& p : r.chi) r.zs.push_back(mat_vec_mul(h_, p));
  r.zhat = unscented_mean(wm_, r.zs);
  r.s = unscented_covariance(wc_, r.zs, r.zhat, r_);
  return r;
}

Vec UnscentedKF::predict() {
  std::lock_guard lk(mu_);
  // Drawn from the old state and covariance, so this has to precede both assignments below.
  const std::vector<Vec> chi = sigma_points();
  std::vector<Vec> ys;
  ys.reserve(chi.size());
  for (const Vec& p : chi) ys.push_back(mat_vec_mul(f_, p));
  // The new mean is stored first because the covariance is taken around it.
  x_ = unscented_mean(wm_, ys);
  p_ = unscented_covariance(wc_, ys, x_, q_);
  return x_;
}

Vec UnscentedKF::update(const Vec& z) {
  std::lock_guard lk(mu_);
  check_measurement(z, m_, true);
  // Draws fresh points from the current state instead of reusing those of predict, so several
  // updates in a row work.
  const Measured me = measure();
  Matrix pxz(n_, Vec(m_, 0.0));
  Vec dx(n_), dz(m_);
  for (std::size_t i = 0; i < me.chi.size(); ++i) {
    // Measures deviations from the state the points were drawn around, so x_ must stay unchanged
    // until this loop ends.
    for (std::size_t j = 0; j < n_; ++j) dx[j] = me.chi[i][j] - x_[j];
    for (std::size_t k = 0; k < m_; ++k) dz[k] = me.zs[i][k] - me.zhat[k];
    for (std::size_t j = 0; j < n_; ++j)
      for (std::size_t k = 0; k < m_; ++k) pxz[j][k] = (wc_[i] * dx[j]) * dz[k] + pxz[j][k];
  }
  const Matrix sinv = inverse_or_fallback(me.s, m_);
  const Matrix gain = mat_mul(pxz, sinv);
  Vec y(m_);
  for (std::size_t k = 0; k < m_; ++k) y[k] = z[k] - me.zhat[k];
  const Vec ky = mat_vec_mul(gain, y);
  for (std::size_t j = 0; j < n_; ++j) x_[j] = x_[j] + ky[j];
  // me.s already includes the measurement noise, so subtracting gain * s * gainᵀ removes the
  // uncertainty that the measurement resolved.
  p_ = mat_sub(p_, mat_mul(mat_mul(gain, me.s), mat_transpose(gain)));
  return x_;
}

double UnscentedKF::log_likelihood(const Vec& z) const {
  std::lock_guard lk(mu_);
  check_measurement(z, m_, false);
  const Measured me = measure();
  Vec y(m_);
  for (std::size_t k = 0; k < m_; ++k) y[k] = z[k] - me.zhat[k];
  return gaussian_log_density(y, me.s, m_);
}

std::string UnscentedKF::repr() const {
  return estfmt::format("UnscentedKF(state_dim={}, obs_dim={}, alpha={}, beta={}, kappa={})", n_, m_,
                     fmt_fixed(alpha_, 4), fmt_fixed(beta_, 1), fmt_fixed(kappa_, 1));
}

}  // namespace zv
