// The helpers every analytics area leans on: a change to one of them shifts
// results in several modules at once, so their edge values are pinned here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "quant/common/numeric.hpp"
#include "quant/common/signed_fixed.hpp"

namespace {

using namespace zv::quant;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// The smallest positive subnormal: accepting it while refusing 0.0 rules out any tolerance around
// zero.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

TEST(QuantNumeric, PositiveFiniteRefusesZeroInfinityAndNan) {
  for (double v : {kTiny, 1e-300, 1.0, kMax}) EXPECT_TRUE(positive_finite(v)) << v;
  for (double v : {0.0, -0.0, -1.0, -kTiny, kInf, -kInf, kNan}) EXPECT_FALSE(positive_finite(v)) << v;
  // An empty list passes, since it has no value that could be non-finite.
  EXPECT_TRUE(all_finite({}));
  EXPECT_TRUE(all_finite({-kMax, 0.0, kMax}));
  EXPECT_FALSE(all_finite({1.0, kNan}));
  EXPECT_FALSE(all_finite({-kInf, 1.0}));
}

TEST(QuantNumeric, ClampsSendNanWhereTheCallerExpects) {
  // floor_at turns NaN into the floor, while clamp_p further down lets NaN through. Callers depend
  // on that difference, so the two cannot share one NaN rule.
  EXPECT_EQ(floor_at(kNan, 1e-10), 1e-10);
  EXPECT_EQ(floor_at(-5.0, 0.0), 0.0);
  EXPECT_EQ(floor_at(kInf, 0.0), kInf);
  EXPECT_EQ(clamp_p(0.0), 1e-15);
  EXPECT_EQ(clamp_p(1.0), 0.999999999999999);
  EXPECT_EQ(clamp_p(0.25), 0.25);
  EXPECT_TRUE(std::isnan(clamp_p(kNan)));
  // Both ends stay finite, so log-odds never reach infinity.
  EXPECT_TRUE(std::isfinite(clamped_logit(0.0)));
  EXPECT_TRUE(std::isfinite(clamped_logit(1.0)));
  // Exact equality holds because the odds at 0.5 are 1 and log(1) is 0.
  EXPECT_EQ(clamped_logit(0.5), 0.0);
  EXPECT_EQ(clamped_logit(-kInf), clamped_logit(0.0));
}

// The result stays within 0 to cap - 1. Casting a NaN or out-of-range double to an integer is
// undefined in C++, so the limits have to be applied before the cast. With cap 10, 3.7 truncates
// to 3 and 1e300 gives 9; with cap 2^63, 1e19 gives 2^63 - 1, which no double represents exactly.
TEST(QuantNumeric, SatIndexSaturatesInsteadOfOverflowing) {
  struct Case {
    double x;
    std::size_t cap, want;
  };
  const Case cases[] = {{kNan, 10, 0}, {-kInf, 10, 0}, {-3.5, 10, 0}, {0.99, 10, 0}, {3.7, 10, 3},
                        {9.0, 10, 9},  {1e300, 10, 9}, {kInf, 10, 9}, {5.0, 1, 0},   {1e19, 1ull << 63, (1ull << 63) - 1}};
  for (const Case& c : cases) EXPECT_EQ(sat_index(c.x, c.cap), c.want) << c.x << " " << c.cap;
}

TEST(QuantNumeric, ArgmaxLastTakesTheLaterTie) {
  // Empty input also gives 0, so a caller has to check for emptiness before using the index.
  EXPECT_EQ(argmax_last({}), 0u);
  EXPECT_EQ(argmax_last({1.0, 3.0, 3.0, 2.0}), 2u);
  // NaN loses to a number on either side of it.
  EXPECT_EQ(argmax_last({kNan, 1.0}), 1u);
  EXPECT_EQ(argmax_last({1.0, kNan}), 1u);
}

// The standard sorts have undefined behaviour if the comparison is not a strict weak order, and
// plain < breaks that once NaN is present. Here no value precedes itself and no pair precedes each
// other.
TEST(QuantNumeric, NanLastLessIsAStrictWeakOrder) {
  const std::vector<double> v = {kNan, 2.0, -0.0, kInf, 0.0, kNan, -kInf, -1.0};
  for (double a : v) {
    EXPECT_FALSE(nan_last_less(a, a));
    for (double b : v) {
      EXPECT_FALSE(nan_last_less(a, b) && nan_last_less(b, a)) << a << " " << b;
      if (std::isnan(b) && !std::isnan(a)) {
        EXPECT_TRUE(nan_last_less(a, b)) << a;
      }
    }
  }
  std::vector<double> s = v;
  std::stable_sort(s.begin(), s.end(), nan_last_less);
  // Sorted, the input reads -inf, -1, -0.0, 0.0, 2, inf, NaN, NaN.
  EXPECT_EQ(s[0], -kInf);
  EXPECT_EQ(s[5], kInf);
  EXPECT_TRUE(std::isnan(s[6]) && std::isnan(s[7]));
  // -0.0 and 0.0 tie, so the stable sort keeps their input order.
  EXPECT_TRUE(std::signbit(s[2]));
  EXPECT_FALSE(std::signbit(s[3]));
}

TEST(QuantNumeric, NormCdfStaysInRangeAndSymmetric) {
  EXPECT_EQ(norm_cdf_as(-kInf), 0.0);
  EXPECT_EQ(norm_cdf_as(kInf), 1.0);
  EXPECT_TRUE(std::isnan(norm_cdf_as(kNan)));
  for (double x : {0.1, 0.7, 1.5, 3.0, 8.0}) {
    // The sum is held to rounding error but the value itself only to 2e-7, so whatever
    // approximation error there is must cancel between x and -x.
    EXPECT_NEAR(norm_cdf_as(x) + norm_cdf_as(-x), 1.0, 1e-15) << x;
    EXPECT_NEAR(norm_cdf_as(x), 0.5 * std::erfc(-x / std::sqrt(2.0)), 2e-7) << x;
  }
}

TEST(QuantNumeric, SignedFixedShowsTheSign) {
  EXPECT_EQ(signed_fixed(1.5, 2), "+1.50");
  EXPECT_EQ(signed_fixed(-1.5, 2), "-1.50");
  // Zero takes a plus sign, and NaN below prints without any sign.
  EXPECT_EQ(signed_fixed(0.0, 1), "+0.0");
  EXPECT_EQ(signed_fixed(kNan, 2), "NaN");
}

}  // namespace
