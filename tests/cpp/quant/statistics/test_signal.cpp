// Signal combination: stable ranks and the span guard of the moving average.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "quant/statistics/signal.hpp"

TEST(StatsSignal, RankIsStableForTies) {
  EXPECT_DOUBLE_EQ(zv::signal::combine_signals({{1.0, 1.0}, {1.0, 1.0}, {2.0, 1.0}}, "rank"), 0.5);
  EXPECT_DOUBLE_EQ(zv::signal::combine_signals({{1.0, 3.0}, {1.0, 1.0}}, "rank"), 0.25);
  EXPECT_EQ(zv::signal::ema({1.0, 3.0}, std::numeric_limits<std::uint64_t>::max()), 1.0);
}
