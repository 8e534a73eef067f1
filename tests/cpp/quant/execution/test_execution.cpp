/*
 * Exercises the execution models at the edges of their input: NaN and infinite values, sizes at
 * the integer maximum, overflowing arithmetic and prices that have no logarithm. The expected
 * outcome is either a refusal by exception or a defined result, such as an empty route or one
 * partial bar. Worked numbers and a seeded simulation pin the ordinary results. The tests are
 * independent of each other and share only the two constants below.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "quant/execution/acd.hpp"
#include "quant/execution/almgren_chriss.hpp"
#include "quant/execution/bars.hpp"
#include "quant/execution/cross_impact.hpp"
#include "quant/execution/liquidity_agg.hpp"
#include "quant/execution/optimal_stop.hpp"
#include "quant/execution/vol_signature.hpp"

namespace {

using namespace zv::quant;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(QuantCrossImpact, IndefiniteEstimateIsNotPsd) {
  // The symmetric estimate [[0.1, 0.3], [0.3, 0.1]] has eigenvalues 0.4 and
  // -0.2; the negative one's eigenvector is orthogonal to (1, 1).
  std::vector<std::vector<double>> vol{{1, 0, 0}, {0, 1, 0}};
  // The volume rows are unit impulses, so the returns themselves are the estimate. Clipping -0.2
  // to zero leaves 0.4 * (1, 1)(1, 1)^T / 2, which is 0.2 in each cell; is_psd still reports the
  // state before clipping.
  std::vector<std::vector<double>> ret{{0.1, 0.3, 0}, {0.3, 0.1, 0}};
  CrossImpactMatrix m = estimate_cross_impact(ret, vol, {"a", "b"});
  EXPECT_FALSE(m.is_psd);
  ASSERT_EQ(m.eigenvalues.size(), 2u);
  EXPECT_NEAR(m.eigenvalues[0], 0.4, 1e-7);
  EXPECT_EQ(m.eigenvalues[1], 0.0);
  for (const auto& row : m.matrix)
    for (double v : row) EXPECT_NEAR(v, 0.2, 1e-7);
}

TEST(QuantCrossImpact, EstimatorRefusesImpossibleSizes) {
  EXPECT_THROW(CrossImpactEstimator(std::numeric_limits<std::uint64_t>::max(), 10), std::bad_alloc);
  // A maximal second argument is accepted, unlike a maximal first one, and so is the non-finite
  // observation; the refusal comes only from estimate().
  CrossImpactEstimator e(2, std::numeric_limits<std::uint64_t>::max());
  e.add_observation({kNaN, 1.0}, {kInf, 2.0});
  EXPECT_THROW((void)e.estimate(), zv::ArgError);
}

TEST(QuantAlmgrenChriss, OverflowingSinhStillLiquidates) {
  // 1000 steps give 1001 points, from the full holding down to zero. An overflowing sinh could
  // turn ratios into inf / inf, so the ends, the cost and the monotone decline are checked.
  ACTrajectory t = ac_optimal_schedule(1000, 1000, 10.0, 0.1, 1e-6, 1e6);
  ASSERT_EQ(t.schedule.size(), 1001u);
  EXPECT_EQ(t.schedule.front(), 1000.0);
  EXPECT_EQ(t.schedule.back(), 0.0);
  EXPECT_GT(t.expected_cost, 0.5 * 0.1 * 1000.0 * 1000.0);
  for (std::size_t i = 1; i < t.schedule.size(); ++i) EXPECT_LE(t.schedule[i], t.schedule[i - 1]);
}

TEST(QuantLiquidity, NonFiniteSizeRoutesNothing) {
  // The ask priced NaN is dropped, leaving only venue B.
  AggregatedBook book = aggregate_books({{"A", 0.5, 10}}, {{"B", 0.6, 10}, {"C", kNaN, 5}});
  EXPECT_EQ(book.asks.size(), 1u);
  for (double size : {kNaN, kInf, -1.0, 0.0}) {
    SmartRouteDecision d = smart_route(book, "buy", size);
    EXPECT_TRUE(d.fills_across_venues.empty());
    EXPECT_EQ(d.venue, "");
    EXPECT_EQ(d.size, 0.0);
  }
}

TEST(QuantVolSignature, NonPositivePricesAreSkipped) {
  std::vector<double> p{1.0, 1.1, 0.0, 1.2, 1.3, -1.0, 1.2, 1.1, 1.0, 1.05, 1.1, 1.0};
  SignaturePlot s = volatility_signature(p, std::nullopt, 20);
  double want = 0.0;
  // Of the 11 neighbouring pairs, the four touching 0.0 or -1.0 drop out, which leaves seven
  // squared log returns.
  for (std::size_t j = 1; j < p.size(); ++j)
    if (p[j] > 0 && p[j - 1] > 0) want += std::pow(std::log(p[j] / p[j - 1]), 2);
  EXPECT_NEAR(s.realized_vols[0], std::sqrt(want), 1e-15);
  // an oversized step never overflows
  EXPECT_EQ(two_scale_realized_vol(p, std::numeric_limits<std::uint64_t>::max()), 0.0);
}

// NaN makes ordered comparisons false, so a check of the form x < 0 would let it through.
TEST(QuantAcd, NaNParametersRefused) {
  EXPECT_THROW(AcdModel(kNaN, 0.1, 0.8), zv::ArgError);
  EXPECT_THROW(AcdModel(0.1, kNaN, 0.8), zv::ArgError);
  EXPECT_THROW(AcdModel(0.1, 0.1, kNaN), zv::ArgError);
  EXPECT_THROW(AcdModel(kInf, 0.1, 0.8), zv::ArgError);
  EXPECT_NO_THROW(AcdModel(0.1, 0.0, 0.0));
}

TEST(QuantBars, HugeTickThreshold) {
  std::vector<double> t{0, 1, 2}, p{1, 2, 3}, v{1, 1, 1};
  // The threshold is out of reach, so the three ticks come out as one unfinished bar.
  std::vector<Bar> bars = tick_bars(t, p, v, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].n_ticks, 3u);
}

TEST(QuantOptimalStop, SeededPathsReproduce) {
  // The fixed values pin the random stream and the order of draws; the repeated call shows that no
  // generator state carries over.
  auto a = generate_gbm_paths(100, 0.05, 0.2, 1.0 / 252, 4, 2, 42);
  EXPECT_NEAR(a[0][1], 99.674023746, 1e-8);
  EXPECT_NEAR(a[1][3], 100.850577373, 1e-8);
  EXPECT_EQ(a, generate_gbm_paths(100, 0.05, 0.2, 1.0 / 252, 4, 2, 42));
}

}  // namespace
