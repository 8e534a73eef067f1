// Internal copula routines: distribution functions, quantiles, h-functions
// and their inverses.
#include <gtest/gtest.h>

#include <cmath>

#include "quant/dependence/copula.hpp"
#include "quant/dependence/lead_lag.hpp"
#include "quant/dependence/graph_analysis.hpp"

namespace zv {
namespace {

TEST(CopulaInternals, QuantileLimitsAndRoundTrips) {
  EXPECT_EQ(normal_quantile(0.0), -8.0);
  EXPECT_EQ(normal_quantile(1.0), 8.0);
  EXPECT_EQ(normal_quantile(std::nan("")), 0.0);
  EXPECT_EQ(student_t4_quantile(0.0), -30.0);
  EXPECT_EQ(student_t4_quantile(1.0), 30.0);
  EXPECT_EQ(normal_cdf(-INFINITY), 0.0);
  EXPECT_EQ(normal_cdf(INFINITY), 1.0);
  EXPECT_EQ(normal_cdf(std::nan("")), 0.0);
  EXPECT_DOUBLE_EQ(normal_cdf(0.0), 0.5000000005);
  for (double p : {1e-4, 0.01, 0.3, 0.5, 0.77, 0.999}) {
    EXPECT_NEAR(student_t4_cdf(student_t4_quantile(p)), p, 1e-13) << p;
    EXPECT_NEAR(student_t4_cdf(student_t4_quantile_closed(p)), p, 1e-11) << p;
    EXPECT_NEAR(student_t5_cdf(student_t5_quantile(p)), p, 1e-13) << p;
    EXPECT_NEAR(normal_cdf(normal_quantile(p)), p, 2e-7) << p;
  }
  // t4 has a closed-form distribution function to check the continued fraction against.
  for (double t : {-7.0, -1.3, 0.0, 0.4, 2.5, 12.0}) {
    const double s = t / std::sqrt(t * t + 4.0);
    EXPECT_NEAR(student_t4_cdf(t), 0.5 + 0.75 * s * (1.0 - s * s / 3.0), 1e-12) << t;
  }
}

TEST(CopulaInternals, KendallTausAndDebye) {
  EXPECT_NEAR(copula_kendall_tau(CopulaFamily::Gaussian, 0.5), 1.0 / 3.0, 1e-15);
  EXPECT_EQ(copula_kendall_tau(CopulaFamily::Clayton, 2.0), 0.5);
  EXPECT_EQ(copula_kendall_tau(CopulaFamily::Gumbel, 2.0), 0.5);
  EXPECT_EQ(copula_kendall_tau(CopulaFamily::Frank, 0.0), 0.0);
  EXPECT_EQ(copula_kendall_tau(CopulaFamily::Frank, 3.0), -copula_kendall_tau(CopulaFamily::Frank, -3.0));
  EXPECT_EQ(copula_kendall_tau(CopulaFamily::Gaussian, 2.0), 0.0);
  EXPECT_NEAR(debye1(1.0), 0.7775046341122482, 1e-9);
}

TEST(CopulaInternals, LogLikelihoodEdges) {
  const std::vector<double> none;
  EXPECT_EQ(copula_log_likelihood(CopulaFamily::Gaussian, 0.3, none, none), 0.0);
  const std::vector<double> u{0.2, 0.5, 0.7}, v{0.3, 0.4, 0.9};
  EXPECT_DOUBLE_EQ(copula_log_likelihood(CopulaFamily::Gaussian, 1.0, u, v), 3.0 * std::log(1e6));
  EXPECT_EQ(copula_log_likelihood(CopulaFamily::Clayton, 0.0, u, v), 0.0);
}

TEST(CopulaInternals, HFunctionInversesUndoTheirHFunctions) {
  struct Case {
    CopulaFamily f;
    double p;
  };
  for (Case c : {Case{CopulaFamily::Gaussian, 0.6}, Case{CopulaFamily::StudentT, -0.7}, Case{CopulaFamily::Clayton, 2.5},
                 Case{CopulaFamily::Gumbel, 1.8}, Case{CopulaFamily::Frank, -5.0}}) {
    for (double cond : {0.05, 0.4, 0.93})
      for (double w : {0.02, 0.5, 0.97}) {
        const double v = copula_h_inverse(c.f, c.p, cond, w);
        EXPECT_NEAR(copula_h(c.f, c.p, cond, v), w, 1e-5) << static_cast<int>(c.f) << " " << cond << " " << w;
      }
  }
  // The t copula's h-function is the derivative of its distribution function.
  const double u = 0.3, v = 0.6, rho = 0.45, e = 1e-6;
  const double num = (copula_cdf_value(CopulaFamily::StudentT, rho, u + e, v) -
                      copula_cdf_value(CopulaFamily::StudentT, rho, u - e, v)) / (2 * e);
  EXPECT_NEAR(copula_h(CopulaFamily::StudentT, rho, u, v), num, 1e-6);
}

TEST(CopulaInternals, CheckedAllocationsRefuseImpossibleSizes) {
  EXPECT_THROW(check_alloc(~0ULL, 16), std::bad_alloc);
  EXPECT_NO_THROW(check_alloc(1000, 16));
}

TEST(LeadLagInternals, OlsFitSolvesAndRefusesSingularDesigns) {
  std::vector<std::vector<double>> rows{{1, 0}, {1, 1}, {1, 2}, {1, 3}};
  auto fit = ols_fit(rows, {1, 3, 5, 7});
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->beta[0], 1.0, 1e-12);
  EXPECT_NEAR(fit->beta[1], 2.0, 1e-12);
  EXPECT_NEAR(fit->rss, 0.0, 1e-20);
  EXPECT_FALSE(ols_fit({{1, 1}, {1, 1}, {1, 1}}, {1, 2, 3}));
  EXPECT_FALSE(ols_fit({{1, 2}}, {1}));
}

TEST(GraphInternals, LouvainLabelsFollowFirstAppearance) {
  Matrix a{{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  EXPECT_EQ(louvain_partition(a), (std::vector<std::uint64_t>{0, 1, 0, 1}));
  Matrix neg{{0, -1}, {-1, 0}};
  EXPECT_EQ(louvain_partition(neg), (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace zv
