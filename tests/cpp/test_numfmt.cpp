/*
 * Pins the exact text of two number formatters, one giving the shortest form that reads back to
 * the same double, the other a fixed count of decimals. Each test walks a table of values and
 * expected strings. Comparing text rather than numbers also catches the sign of negative zero,
 * which == ignores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/numfmt.hpp"

namespace {

// A null text marks a value whose string is too long to write out; its length and last digit are
// checked instead.
struct ShortCase {
  double v;
  const char* text;
};

TEST(NumberTexts, ShortestRoundTripWithoutExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const ShortCase cases[] = {
      {2.0, "2"},           {50.0, "50"},          {0.01, "0.01"},       {0.1, "0.1"},
      {1e-7, "0.0000001"},  {1.5, "1.5"},          {-0.0, "-0"},         {0.0, "0"},
      {1e21, "1000000000000000000000"},            {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"}, {-2.5, "-2.5"},     {5e-324, nullptr},
      {std::nan(""), "NaN"}, {inf, "inf"},          {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    std::string s = zv::fmt_float(c.v);
    if (c.text) {
      EXPECT_EQ(s, c.text) << c.v;
    } else {
      // The smallest subnormal: 323 zeros after the point, then its 5.
      EXPECT_EQ(s.size(), 2u + 323u + 1u);
      EXPECT_EQ(s.back(), '5');
    }
    // NaN is left out because it never equals itself, so the read-back comparison would fail.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(s.find('e'), std::string::npos);
      EXPECT_EQ(std::strtod(s.c_str(), nullptr), c.v);
    }
  }
}

// n is the number of digits after the point; NaN and infinities print the same word whatever n is
// given.
struct FixedCase {
  double v;
  int n;
  const char* text;
};

TEST(NumberTexts, FixedDecimalsRoundTheExactValueTiesToEven) {
  const FixedCase cases[] = {
      {0.125, 2, "0.12"},   // exact tie: to even
      {0.375, 2, "0.38"},   // exact tie: to even
      {2.5, 0, "2"},        {3.5, 0, "4"},
      {0.15, 1, "0.1"},     // 0.1499999999999999944... below the tie
      {0.35, 1, "0.3"},     // 0.34999999999999997779...
      {2.675, 2, "2.67"},   // 2.67499999999999982236431605997495353221893310546875
      {1.005, 2, "1.00"},   // 1.00499999999999989341858963598497211933135986328125
      {100.0, 1, "100.0"},  {50.0, 2, "50.00"},
      {-0.001, 2, "-0.00"}, // keeps its sign
      {-0.0, 1, "-0.0"},    {1e21, 1, "1000000000000000000000.0"},
      {std::nan(""), 2, "NaN"},
      {std::numeric_limits<double>::infinity(), 1, "inf"},
      {-std::numeric_limits<double>::infinity(), 1, "-inf"},
  };
  // The value and digit count are printed on failure, since the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(zv::fmt_fixed(c.v, c.n), c.text) << c.v << " " << c.n;
}

}  // namespace
