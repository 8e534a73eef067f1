// Bivariate copulas on pseudo-observations: five one-parameter families with
// their distribution functions, log-likelihoods, conditional distributions
// (h-functions) and Kendall's taus; golden-section maximum-likelihood fits,
// selection by AIC, seeded sampling and the rank transform.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enums.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

enum class CopulaFamily : std::uint8_t { Gaussian, StudentT, Clayton, Gumbel, Frank };

template <>
struct EnumTraits<CopulaFamily> {
  static constexpr std::string_view class_name = "CopulaFamily";
  static constexpr std::array<std::string_view, 5> names{"Gaussian", "StudentT", "Clayton", "Gumbel", "Frank"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

inline constexpr double kCopulaUMin = 1e-10;
inline constexpr double kCopulaUMax = 0.9999999999;

// Into [1e-10, 1 - 1e-10], lower bound first so a NaN stays NaN.
inline double clamp_unit(double x) {
  if (x < kCopulaUMin) x = kCopulaUMin;
  if (x > kCopulaUMax) x = kCopulaUMax;
  return x;
}

double normal_cdf(double x);
double normal_quantile(double p);
double beta_continued_fraction(double a, double b, double x);
double regularized_incomplete_beta(double x, double a, double b);
double student_t4_cdf(double t);
double student_t4_quantile(double p);
// The exact t4 quantile in closed form, without the +-30 cut (h-functions).
double student_t4_quantile_closed(double p);
// Student t with 5 degrees of freedom, closed form (conditional law of the t4 copula).
double student_t5_cdf(double t);
double student_t5_quantile(double p);
double bivariate_normal_cdf(double a, double b, double rho);
double gaussian_copula_cdf(double a, double b, double rho);
// P(X <= a, Y <= b) for a bivariate Student t with 4 degrees of freedom.
double bivariate_t4_cdf(double a, double b, double rho);

double copula_cdf_value(CopulaFamily family, double parameter, double u, double v);
double copula_log_likelihood(CopulaFamily family, double parameter, std::span<const double> u,
                             std::span<const double> v);
double copula_kendall_tau(CopulaFamily family, double parameter);
double debye1(double x);

// h(v | u) = dC(u, v)/du, kept inside [1e-10, 1 - 1e-10]; closed form for the
// Student t family, a central difference of the distribution function otherwise.
double copula_h(CopulaFamily family, double parameter, double u, double v);
// The v with h(v | u) = target.
double copula_h_inverse(CopulaFamily family, double parameter, double u, double target);

// The h-functions of one pair copula, for callers that evaluate many: the same
// values as copula_h and copula_h_inverse, with what depends on the family and
// parameter alone (branches, the Gaussian rule's angles) worked out once.
class PairH {
 public:
  PairH(CopulaFamily family, double parameter);
  double h(double u, double v) const;
  double h_inverse(double u, double target) const;
  CopulaFamily family() const { return family_; }
  double parameter() const { return theta_; }

 private:
  friend class CdfDifference;
  // How the distribution function is evaluated: the branch of
  // copula_cdf_value this parameter always takes.
  enum class Form : std::uint8_t { General, Product, GaussianRule, Gaussian, Clayton, Gumbel, Frank };
  CopulaFamily family_;
  double theta_;
  Form form_ = Form::General;
  bool t_closed_ = false;
  double asin_ = 0.0, inv_ = 0.0, inv_neg_ = 0.0, frank_d_ = 0.0;
  std::array<double, 5> sin_{}, cos2_{};
};

struct CopulaFit {
  CopulaFamily family = CopulaFamily::Gaussian;
  double parameter = 0.0;
  double log_likelihood = 0.0;
  double aic = 0.0;
  double kendall_tau = 0.0;
};

// Throws ArgError (ValueError) with the first failing check's text.
void validate_pseudo_observations(std::span<const double> u, std::span<const double> v);
// The fits call between_steps every few thousand density evaluations (it may
// throw to abandon the fit).
CopulaFit fit_copula_parameter(std::span<const double> u, std::span<const double> v, CopulaFamily family,
                               const std::function<void()>& between_steps = {});
CopulaFit fit_copula_family(std::span<const double> u, std::span<const double> v,
                            const std::function<void()>& between_steps = {});

// `between_draws`, when given, is called every few thousand draws and may throw
// to abort the call (nothing outside it has changed).
std::vector<std::pair<double, double>> copula_sample(CopulaFamily family, double parameter, std::uint64_t n,
                                                     std::uint64_t seed,
                                                     const std::function<void()>& between_draws = {});
// Average ranks over ties (values closer than 1e-15 to the group's first),
// divided by n + 1. NaN sorts after every number and never ties.
std::vector<double> rank_transform(std::span<const double> data);

// Strict weak order on doubles with NaN after every number.
using quant::nan_last_less;

// Throws std::bad_alloc when count elements of elem_size bytes cannot be sized.
void check_alloc(std::uint64_t count, std::size_t elem_size);
// Throws std::bad_alloc unless `columns` blocks of count elements of elem_size
// bytes each could be allocated now (they are allocated together and freed at
// once, untouched). For work that streams what it would otherwise store: a
// count the stored version could not hold is refused the same way, up front,
// instead of running for ever.
void check_storage(std::size_t columns, std::uint64_t count, std::size_t elem_size);

std::string repr(const CopulaFit& f);

}  // namespace zv
