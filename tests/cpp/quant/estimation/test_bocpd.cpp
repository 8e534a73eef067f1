// The detector's Lanczos ln_gamma and its Student-t predictive density.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quant/estimation/bocpd.hpp"

TEST(BocpdLnGamma, MatchesStdLgamma) {
  // The tolerance is relative for large results and absolute below 1, because lgamma is zero at z
  // = 1 and z = 2.
  for (double z : {0.1, 0.5, 1.0, 1.5, 2.0, 3.7, 10.0, 123.4})
    EXPECT_NEAR(zv::bocpd::ln_gamma(z), std::lgamma(z), 1e-10 * std::max(1.0, std::fabs(std::lgamma(z)))) << z;
  EXPECT_TRUE(std::isinf(zv::bocpd::ln_gamma(0.0)));
  EXPECT_TRUE(std::isinf(zv::bocpd::ln_gamma(-2.0)));
}

TEST(BocpdPredictive, StudentTDensityAndGuards) {
  // nu = 2, s^2 = 1 * 2 / (1 * 1) = 2: a Student-t with 2 degrees of freedom, scale sqrt(2).
  const zv::bocpd::NigParams p{0.0, 1.0, 1.0, 1.0};
  const double x = 0.7, nu = 2.0, s2 = 2.0;
  // With nu = 2, the gamma arguments are (nu + 1) / 2 = 1.5 and nu / 2 = 1, and 1.5 is also the
  // exponent of the tail term.
  const double want = std::lgamma(1.5) - std::lgamma(1.0) - 0.5 * std::log(nu * M_PI * s2) -
                      1.5 * std::log(1.0 + x * x / (nu * s2));
  EXPECT_NEAR(zv::bocpd::predictive_log_density(p, x), want, 1e-12);
  // A zero or infinite last parameter gives no usable scale, and the result is the fixed log
  // density -50.
  EXPECT_EQ(zv::bocpd::predictive_log_density({0.0, 1.0, 1.0, 0.0}, x), -50.0);
  EXPECT_EQ(zv::bocpd::predictive_log_density({0.0, 1.0, 1.0, INFINITY}, x), -50.0);
}
