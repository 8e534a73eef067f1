// Logit-space helpers: the stable logistic function and the quote clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "quant/statistics/logit.hpp"

namespace {
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(StatsLogit, StableSigmoidAndClamp) {
  // exp(800) overflows a double, so a form dividing by it could give NaN instead of the limit.
  EXPECT_EQ(zv::logit::sigmoid(-800.0), 0.0);
  EXPECT_EQ(zv::logit::sigmoid(800.0), 1.0);
  EXPECT_EQ(zv::logit::reservation_price(0.7, kInf, 0.1, 0.2, 1.0), 0.7);
  EXPECT_EQ(zv::logit::reservation_price(kInf, 0.0, 0.1, 0.2, 1.0), 0.99);
  // Worked through: 0.1 * 0.04 + 20 * ln(1 + 0.1 / 1.5) is 1.29477, times the logistic slope 0.25
  // at 0.
  EXPECT_NEAR(zv::logit::optimal_spread(0.2, 0.0, 0.1, 1.5, 1.0), 0.323693, 1e-6);
}
