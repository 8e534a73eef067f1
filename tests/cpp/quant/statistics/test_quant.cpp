// Quant statistics internals: the normal quantile, tie-aware ranks, the
// multiple-testing step-up rule and the detectors' ring buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "quant/statistics/quant.hpp"

namespace q = zv::quant;

TEST(StatsInverseNormal, PinnedValuesAndClamp) {
  EXPECT_EQ(q::inverse_normal_cdf(0.0), -7.9413453185442915);
  EXPECT_EQ(q::inverse_normal_cdf(-1.0), -7.9413453185442915);
  EXPECT_EQ(q::inverse_normal_cdf(1.0), 7.941444479789615);
  EXPECT_EQ(q::inverse_normal_cdf(0.5), 0.0);
  EXPECT_EQ(q::inverse_normal_cdf(0.95), 1.644853625133699);
  EXPECT_TRUE(std::isnan(q::inverse_normal_cdf(std::nan(""))));
  for (double p : {0.001, 0.02, 0.3, 0.7, 0.98, 0.999})  // symmetric up to the approximation's error
    EXPECT_NEAR(q::inverse_normal_cdf(p), -q::inverse_normal_cdf(1.0 - p), 1e-8) << p;
}

TEST(StatsAverageRanks, TiesShareTheMeanRank) {
  EXPECT_EQ(q::average_ranks({3, 1, 3, 2}), (q::Vec{3.5, 1, 3.5, 2}));
  EXPECT_EQ(q::average_ranks({1.0, 1.0 + 1e-16, 5.0}), (q::Vec{1.5, 1.5, 3}));
  const auto r = q::average_ranks({2.0, std::nan(""), 1.0});  // NaN sorts last
  EXPECT_EQ(r, (q::Vec{2, 3, 1}));
}

TEST(StatsDeflatedSharpe, OneTrialHasNoSelectionPenalty) {
  // With emax 0 a zero Sharpe ratio is a coin flip, not "significant".
  EXPECT_NEAR(q::deflated_sharpe(0.0, 250, 1, 0.0, 3.0), 0.5, 1e-6);
  EXPECT_GT(q::deflated_sharpe(0.05, 250, 1, 0.0, 3.0), 0.2);
  EXPECT_EQ(q::deflated_sharpe(0.05, 1, 1, 0.0, 3.0), 1.0);
}

TEST(StatsBenjaminiHochberg, StepUpRejectsEarlierFailures) {
  EXPECT_EQ(q::benjamini_hochberg({0.01, 0.026, 0.03, 0.9}, 0.05), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(q::benjamini_hochberg({0.0125, 0.5}, 0.025), (std::vector<bool>{true, false}));  // equality qualifies
}

TEST(StatsDetectors, RingBuffersKeepTheNewest) {
  q::HawkesProcess h(0.0, 1.0, 1.0, 10);
  for (int i = 0; i < 12; ++i) h.add_event(i < 2 ? 1000.0 : 0.0);  // the two late stamps are dropped first
  EXPECT_EQ(h.event_count(), 10u);
  EXPECT_NEAR(h.intensity(1.0), 10.0 * std::exp(-1.0), 1e-12);
  q::VpinDetector v(10.0, 1);
  v.update(0, 10, true);
  EXPECT_EQ(v.update(0, 10, false), 1.0);  // (10, 0) replaced by (0, 10): still fully one-sided
  EXPECT_EQ(v.update(0, 5, true), 1.0);    // open bucket: unchanged
  EXPECT_EQ(v.update(0, 5, false), 0.0);   // (5, 5) alone in the window of one
}

TEST(StatsAllocation, OversizedCountsThrowBadAlloc) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(q::VpinDetector(1.0, big), std::bad_alloc);
  EXPECT_THROW(q::HawkesProcess(0.1, 0.5, 1.0, big), std::bad_alloc);
  EXPECT_THROW(q::transfer_entropy({1, 2, 3}, {1, 2, 3}, 1, std::uint64_t{1} << 22), std::bad_alloc);
  EXPECT_EQ(q::transfer_entropy({1, 2, 3}, {1, 2, 3}, big, 10), 0.0);
  EXPECT_EQ(q::variance_ratio(std::vector<double>{1, 2, 3}, big), 1.0);
}
