// Calibration analytics: saturating bin indices and oversized tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "quant/statistics/analytics.hpp"

namespace {
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(StatsAnalytics, BinIndexSaturates) {
  const auto r = zv::analytics::calibration_curve({kNan, 1.0, 0.0}, {1.0, 1.0, 0.0}, 3);
  EXPECT_EQ(std::get<2>(r.bins[0]), 2u);  // NaN lands in bin 0 with the 0.0 forecast
  EXPECT_EQ(std::get<2>(r.bins[2]), 1u);
  EXPECT_TRUE(std::isnan(r.brier_score));
  EXPECT_THROW(zv::analytics::calibration_curve({0.5}, {1.0}, std::numeric_limits<std::uint64_t>::max()),
               std::bad_alloc);
  const auto d = zv::analytics::edge_decay({0.5}, {1.0}, {0.0}, {kInf}, 4);  // infinite span: no crash
  EXPECT_EQ(d.decay_curve.size(), 4u);
}
