#include "quant/common/numeric.hpp"

#include <string>

#include "core/errors.hpp"

namespace zv::quant {

void check_positive_finite(double v, const char* name) {
  if (!(std::isfinite(v) && v > 0)) throw ArgError::value(std::string(name) + " must be a positive finite number");
}
void check_nonnegative_finite(double v, const char* name) {
  if (!(std::isfinite(v) && v >= 0))
    throw ArgError::value(std::string(name) + " must be a non-negative finite number");
}

std::vector<double> ridge_cholesky_solve(std::vector<std::vector<double>> a, const std::vector<double>& c) {
  const std::size_t n = c.size();
  for (std::size_t j = 0; j < n; ++j) a[j][j] += 1e-8;
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k <= j; ++k) {
      double s = 0.0;
      for (std::size_t m = 0; m < k; ++m) s += l[j][m] * l[k][m];
      if (k == j) {
        l[j][j] = a[j][j] - s > 0 ? std::sqrt(a[j][j] - s) : 1e-10;
      } else {
        l[j][k] = std::fabs(l[k][k]) > 1e-20 ? (a[j][k] - s) / l[k][k] : 0.0;
      }
    }
  }
  std::vector<double> z(n, 0.0), x(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double s = c[j];
    for (std::size_t k = 0; k < j; ++k) s -= l[j][k] * z[k];
    z[j] = std::fabs(l[j][j]) > 1e-20 ? s / l[j][j] : 0.0;
  }
  for (std::size_t j = n; j-- > 0;) {
    double s = z[j];
    for (std::size_t m = j + 1; m < n; ++m) s -= l[m][j] * x[m];
    x[j] = std::fabs(l[j][j]) > 1e-20 ? finite_or_zero(s / l[j][j]) : 0.0;
  }
  return x;
}

}  // namespace zv::quant
