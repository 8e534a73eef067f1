// Index and interval rules of the bootstrap and the NaN-safe orders of the
// resampling and evolution code, at the C++ level where the edge values
// (saturation, NaN placement) are reachable directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quant/resampling/bootstrap.hpp"
#include "quant/resampling/fracdiff.hpp"
#include "quant/simulation/evolution.hpp"
#include "quant/simulation/simulation.hpp"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ResamplingPercentile, PositionsFollowTheFloatRule) {
  struct Case {
    std::size_t n;
    double confidence;
    std::size_t lo, hi;
  };
  // The float product decides the low position: (1 - 0.9) / 2 is just under 0.05, so 10000 samples
  // give 499.99... and truncate to 499. Results stay within 0 to n - 1, even for confidence 3.0.
  const Case cases[] = {{10000, 0.95, 250, 9750}, {1000, 0.95, 25, 975}, {100, 0.95, 2, 98}, {39, 0.95, 0, 38},
                        {10000, 0.9, 499, 9500},  {10, 1.0, 0, 9},       {10, 0.0, 5, 5},    {10, kNan, 0, 0},
                        {10, 3.0, 0, 9}};
  for (const Case& c : cases) {
    std::vector<double> v(c.n);
    // After sorting, the value at position k is k itself, so the returned values can be checked as
    // positions.
    for (std::size_t i = 0; i < c.n; ++i) v[i] = static_cast<double>(c.n - 1 - i);  // sorted by the call
    const auto [lo, hi] = zv::percentile_interval(v, c.confidence);
    EXPECT_EQ(lo, static_cast<double>(c.lo)) << c.n << " " << c.confidence;
    EXPECT_EQ(hi, static_cast<double>(c.hi)) << c.n << " " << c.confidence;
  }
  std::vector<double> empty;
  EXPECT_EQ(zv::percentile_interval(empty, 0.95), (std::pair<double, double>{0.0, 0.0}));
}

TEST(ResamplingPercentile, NanSortsLastAndNeverBreaksTheOrder) {
  std::vector<double> v{3.0, kNan, 1.0, kNan, 2.0, -kInf};
  // A plain less-than is no strict weak order once NaN is present, which std::sort requires.
  zv::sort_nan_last(v);
  EXPECT_EQ(v[0], -kInf);
  EXPECT_EQ(v[1], 1.0);
  EXPECT_EQ(v[3], 3.0);
  EXPECT_TRUE(std::isnan(v[4]) && std::isnan(v[5]));
}

TEST(ResamplingRng, IndexStaysInRangeForEveryBound) {
  for (std::uint64_t m : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{7}, std::uint64_t{1} << 53,
                          std::numeric_limits<std::uint64_t>::max()}) {
    // The same seed for each bound keeps a failure repeatable; bound 1 leaves 0 as the sole valid
    // index.
    zv::ResampleRng g(99);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(g.next_index(m), m);
  }
}

TEST(ResamplingStats, JackknifeOfAKnownSeries) {
  // The leave-one-out means are 3, 8/3, 7/3 and 2. They average 2.5, so the bias is 0, and the
  // error is sqrt(3/4 * 5/9).
  const zv::JackknifeResult j = zv::jackknife_bias(std::vector<double>{1.0, 2.0, 3.0, 4.0}, "mean");
  EXPECT_EQ(j.estimate, 2.5);
  EXPECT_EQ(j.bias, 0.0);
  EXPECT_DOUBLE_EQ(j.std_error, 0.6454972243679028);
  EXPECT_EQ(zv::repr(j), "JackknifeResult(est=2.500000, bias=0.000000, se=0.645497, n=4)");
}

TEST(ResamplingStats, PermutationTestWithNonFiniteStatisticIsNotSignificant) {
  const auto r = zv::bootstrap_hypothesis_test(std::vector<double>{1.0, kNan}, std::vector<double>{2.0, 3.0}, 50, 1);
  EXPECT_TRUE(std::isnan(r.p_value));
  EXPECT_FALSE(r.reject);
}

TEST(ResamplingFracdiff, WeightCountsAndAdf) {
  EXPECT_EQ(zv::frac_diff_weights(0.5, 1e-5).size(), 927u);
  // At order -1 each weight stays 1 and never drops below the threshold, so a length cap has to
  // end the series.
  EXPECT_EQ(zv::frac_diff_weights(-1.0, 1e-5).size(), 100001u);
  EXPECT_NEAR(zv::adf_statistic(std::vector<double>{1, 3, 2, 4, 3}), -2.8284271, 1e-7);
  // Each difference is 1, so slope and residual are both zero and the ratio is undefined; minus
  // infinity is the agreed answer.
  EXPECT_EQ(zv::adf_statistic(std::vector<double>{1, 2, 3, 4, 5}), -kInf);
}

TEST(SimulationNormalCdf, MatchesErfcWithinTheApproximation) {
  for (double x : {-4.0, -1.5, -0.1, 0.0, 0.3, 2.0, 5.0}) EXPECT_NEAR(zv::norm_cdf_as(x), 0.5 * std::erfc(-x / std::sqrt(2.0)), 2e-7);
  // The infinities need exact limits, since a polynomial times a vanishing exponential could turn
  // into NaN there.
  EXPECT_EQ(zv::norm_cdf_as(-kInf), 0.0);
  EXPECT_EQ(zv::norm_cdf_as(kInf), 1.0);
  EXPECT_TRUE(std::isnan(zv::norm_cdf_as(kNan)));
}

TEST(EvolutionOrder, NanFitnessRanksLowestEverywhere) {
  // The order is NaN, 2, 4, which makes the median 2; ranking NaN highest would make it 4.
  const zv::GenerationStats s = zv::compute_generation_stats(1, {kNan, 4.0, 2.0});
  EXPECT_EQ(s.best_fitness, 4.0);
  EXPECT_EQ(s.median_fitness, 2.0);
  const auto d = zv::crowding_distance_assign({{kNan}, {1.0}, {2.0}, {3.0}}, {0, 1, 2, 3});
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], kInf);  // the NaN sorts first, a boundary
  EXPECT_EQ(d[3], kInf);
  zv::IslandConfig cfg;
  cfg.migration_count = 1;
  const auto out = zv::island_migrate({{{0.0}, {1.0}}, {{2.0}}}, {{kNan, 0.5}, {1.0}}, cfg);
  EXPECT_EQ(out[1].back(), std::vector<double>{1.0});  // the NaN genome does not migrate first
}

TEST(EvolutionCounters, StaleCounterWrapsAsUnsigned) {
  // One more stale generation takes 0xFFFFFFFF to 0, which is below the patience of 5, so
  // convergence is not reported.
  const auto c = zv::check_convergence(1.0, 0.5, 1.0, 0xFFFFFFFFu, 5, 1e-4, 0.01);
  EXPECT_EQ(c.generations_without_improvement, 0u);
  EXPECT_FALSE(c.converged);
}

}  // namespace
