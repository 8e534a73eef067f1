// Internal copula routines: distribution functions, quantiles, h-functions
// and their inverses.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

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

// Every branch of every family's distribution function: the parameters at
// and around each family's cut-offs, NaN and the Gaussian rule's edges.
std::vector<std::pair<CopulaFamily, double>> branch_cases() {
  const double nan = std::nan("");
  std::vector<std::pair<CopulaFamily, double>> out;
  for (double p : {0.0, 5e-13, 0.3, -0.7, 0.92, 0.93, -0.95, 0.9999999999999, -0.9999999999999, nan})
    out.emplace_back(CopulaFamily::Gaussian, p);
  for (double p : {0.5, -0.3, 0.9999999, nan}) out.emplace_back(CopulaFamily::StudentT, p);
  for (double p : {0.0, 5e-11, 0.5, 3.0, 14.0, nan}) out.emplace_back(CopulaFamily::Clayton, p);
  for (double p : {1.0, 1.00000000005, 1.5, 4.0, 11.0, nan}) out.emplace_back(CopulaFamily::Gumbel, p);
  for (double p : {0.0, 5e-11, -5.0, 8.0, 30.0, 800.0, nan}) out.emplace_back(CopulaFamily::Frank, p);
  return out;
}

TEST(CopulaInternals, HFunctionIsTheCentralDifferenceOfTheDistributionFunction) {
  // The h-function's caching of parameter and argument terms keeps every bit
  // of the plain quotient (C(u+, v) - C(u-, v)) / (u+ - u-).
  const double nan = std::nan("");
  const std::vector<double> pts{1e-12, 1e-10, 3e-6, 0.01, 0.3, 0.5, 0.77, 0.99999, 1.0 - 1e-11, nan};
  for (auto [f, p] : branch_cases())
    for (double u : pts)
      for (double v : pts) {
        const double up = clamp_unit(u + 1e-5), dn = clamp_unit(u - 1e-5);
        double want = clamp_unit((copula_cdf_value(f, p, up, v) - copula_cdf_value(f, p, dn, v)) / (up - dn));
        if (want != want) want = kCopulaUMin;
        if (f == CopulaFamily::StudentT && p == p && 1.0 - p * p > 1e-12) continue;  // closed form instead
        const double got = PairH(f, p).h(u, v);
        EXPECT_TRUE(got == want || (got != got && want != want))
            << static_cast<int>(f) << " p=" << p << " u=" << u << " v=" << v << ": " << got << " vs " << want;
        EXPECT_EQ(copula_h(f, p, u, v), got);
      }
}

TEST(CopulaInternals, HFunctionInversesLandWhereHCrossesTheTarget) {
  // h rises in v, with jumps where a pair is near-degenerate: the inverse is a
  // point where h passes the target, to the rounding of the difference
  // quotient; it stays inside the clamps.
  for (auto [f, p] : branch_cases()) {
    const PairH pair(f, p);
    for (double c : {1e-7, 0.05, 0.4, 0.93, 0.999})
      for (double t : {1e-9, 0.02, 0.5, 0.97, 1.0 - 1e-9, std::nan("")}) {
        const double v = pair.h_inverse(c, t);
        ASSERT_GE(v, kCopulaUMin);
        ASSERT_LE(v, kCopulaUMax);
        EXPECT_EQ(copula_h_inverse(f, p, c, t), v);
        // Targets within 1e-8 of the ends meet the distribution functions'
        // tail approximations, where h creeps: only the clamps hold there.
        if (t != t || p != p || t < 1e-8 || t > 1.0 - 1e-8) continue;
        const double below = v - 1e-11 < kCopulaUMin ? 0.0 : pair.h(c, v - 1e-11);
        const double above = v + 1e-11 > kCopulaUMax ? 1.0 : pair.h(c, v + 1e-11);
        EXPECT_TRUE(below <= t + 1e-9 && above >= t - 1e-9)
            << static_cast<int>(f) << " p=" << p << " c=" << c << " t=" << t << ": " << below << " " << above;
      }
  }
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
