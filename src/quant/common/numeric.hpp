// Small numeric helpers the analytics share.
#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <vector>

namespace zv::quant {

// Non-finite values count as 0.0 in the analytics' outputs.
inline double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Positive and finite (NaN fails both tests); written without a call so the
// loops that test it stay branch-free.
inline bool positive_finite(double v) { return v > 0.0 && v <= std::numeric_limits<double>::max(); }

// Whether every value is finite: results fall back to 0 on any non-finite
// input, so a NaN never turns into a size or a price.
inline bool all_finite(std::initializer_list<double> xs) {
  for (double x : xs)
    if (!std::isfinite(x)) return false;
  return true;
}

// v, or lo when v is below it; a NaN becomes lo.
inline double floor_at(double v, double lo) { return v > lo ? v : lo; }

// A probability held in [1e-15, 1 - 1e-15] so its log-odds stay finite;
// NaN passes through both bounds unchanged.
inline double clamp_p(double p) {
  if (p < 1e-15) p = 1e-15;
  if (p > 0.999999999999999) p = 0.999999999999999;
  return p;
}

// log(p / (1 - p)) of the clamped probability.
inline double clamped_logit(double p) {
  const double c = clamp_p(p);
  return std::log(c / (1.0 - c));
}

// floor(x) as an index in [0, cap - 1]: NaN and negatives give 0, huge values
// saturate. cap must be >= 1.
inline std::size_t sat_index(double x, std::size_t cap) {
  const double f = std::floor(x);
  if (!(f > 0.0)) return 0;
  if (f >= static_cast<double>(cap - 1)) return cap - 1;
  return static_cast<std::size_t>(f);
}

// Index of the largest entry, ties (and NaN comparisons) to the later index;
// 0 for an empty vector.
inline std::size_t argmax_last(const std::vector<double>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[best] > v[i])) best = i;
  return best;
}

// Strict weak order on doubles with NaN after every number and NaNs equal to
// each other: the one order the analytics sort by.
inline bool nan_last_less(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// Standard normal distribution function from the Abramowitz-Stegun 7.1.26 erf.
inline double norm_cdf_as(double x) {
  const double a = std::fabs(x) / 1.4142135623730951;
  const double t = 1.0 / (1.0 + 0.3275911 * a);
  const double poly =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double y = 1.0 - poly * std::exp(-a * a);
  const double erf = x < 0.0 ? -y : y;
  return (1.0 + erf) * 0.5;
}

// ValueError "<name> must be a positive finite number" unless v is.
void check_positive_finite(double v, const char* name);
// ValueError "<name> must be a non-negative finite number" unless v is.
void check_nonnegative_finite(double v, const char* name);

// Ridge-stabilised (1e-8 on the diagonal) Cholesky solve of A x = c;
// vanishing pivots take fixed replacements so a singular design never fails,
// and non-finite results become 0.0.
std::vector<double> ridge_cholesky_solve(std::vector<std::vector<double>> a, const std::vector<double>& c);

}  // namespace zv::quant
