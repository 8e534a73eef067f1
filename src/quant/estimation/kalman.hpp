// Linear and unscented Kalman filters over small dense matrices (dimensions
// up to 64), with the matrix kernels they share.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv {

namespace kalman {

using Vec = std::vector<double>;
using Matrix = std::vector<Vec>;  // rows; column count = length of the first row

Matrix mat_identity(std::size_t n);
Matrix mat_mul(const Matrix& a, const Matrix& b);
Vec mat_vec_mul(const Matrix& m, const Vec& v);
Matrix mat_add(const Matrix& a, const Matrix& b);
Matrix mat_sub(const Matrix& a, const Matrix& b);
Matrix mat_transpose(const Matrix& m);
Matrix mat_scale(const Matrix& m, double s);
// Gauss-Jordan with partial pivoting; nothing when a pivot is below 1e-15.
std::optional<Matrix> mat_inverse(const Matrix& a);
// Cholesky-Banachiewicz on the lower triangle; nothing when not positive definite.
std::optional<Matrix> cholesky(const Matrix& a);
// cholesky with growing diagonal jitter, then a scaled-identity fallback.
Matrix robust_cholesky(const Matrix& a);

// What both filters hold and how it is set: the linear model (F, H, Q, R),
// the state and its covariance, behind one mutex. `strict_model` is the
// filter's own rule for checking F and H.
class LinearModel {
 public:
  void set_transition(const Matrix& f);
  void set_observation(const Matrix& h);
  void set_process_noise(const Matrix& q);
  void set_measurement_noise(const Matrix& r);
  void set_state(const Vec& x);
  void set_covariance(const Matrix& p);
  Vec state() const;
  Matrix covariance() const;

 protected:
  explicit LinearModel(bool strict_model) : strict_model_(strict_model) {}
  // The starting model of an n-state, m-observation filter.
  void init_model(std::size_t n, std::size_t m);

  mutable std::mutex mu_;
  Vec x_;
  Matrix p_, f_, h_, q_, r_;
  std::size_t n_ = 0, m_ = 0;

 private:
  bool strict_model_;
};

}  // namespace kalman

class KalmanFilter : public kalman::LinearModel {
 public:
  using Vec = kalman::Vec;
  using Matrix = kalman::Matrix;

  KalmanFilter(std::uint64_t state_dim, std::uint64_t obs_dim);

  Vec predict();
  Vec update(const Vec& z);
  double log_likelihood(const Vec& z) const;
  std::string repr() const;
};

class UnscentedKF : public kalman::LinearModel {
 public:
  using Vec = kalman::Vec;
  using Matrix = kalman::Matrix;

  UnscentedKF(std::uint64_t state_dim, std::uint64_t obs_dim, double alpha, double beta, double kappa);

  Vec predict();
  Vec update(const Vec& z);
  double log_likelihood(const Vec& z) const;
  std::string repr() const;

  const Vec& wm() const { return wm_; }
  const Vec& wc() const { return wc_; }

 private:
  struct Measured {
    std::vector<Vec> chi, zs;
    Vec zhat;
    Matrix s;
  };
  std::vector<Vec> sigma_points() const;
  Measured measure() const;

  Vec wm_, wc_;
  double alpha_, beta_, kappa_, lambda_;
};

}  // namespace zv
