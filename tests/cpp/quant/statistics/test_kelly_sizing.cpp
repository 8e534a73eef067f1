// Kelly sizing: non-finite inputs never size a position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "quant/statistics/kelly_sizing.hpp"

namespace {
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(StatsKelly, NonFiniteInputsGiveZeroSize) {
  // The edge 0.1 over 0.5 gives a full fraction of 0.2; half of that stakes 100 of the 1000, which
  // buys 200 units at 0.5.
  EXPECT_NEAR(zv::kelly::kelly_size(0.6, 0.5, 1000, 0.5, 1000), 200.0, 1e-9);
  // One argument is spoiled per call, so a check on another input cannot hide a missing one.
  for (double bad : {kNan, kInf}) {
    EXPECT_EQ(zv::kelly::kelly_size(0.6, bad, 1000, 0.5, 1000), 0.0);
    EXPECT_EQ(zv::kelly::kelly_size(0.6, 0.5, bad, 0.5, 1000), 0.0);
    EXPECT_EQ(zv::kelly::kelly_size(0.6, 0.5, 1000, bad, 1000), 0.0);
    EXPECT_EQ(zv::kelly::liquidity_adjusted_kelly(0.6, 0.5, 1000, bad, 500, 1000), 0.0);
    EXPECT_EQ(zv::kelly::yield_adjusted_kelly_size(0.6, 0.5, 0.05, 365, bad, 0.5, 1000), 0.0);
  }
  EXPECT_TRUE(std::isnan(zv::kelly::fractional_kelly(0.6, 0.5, kNan)));  // the fraction itself keeps NaN
}
