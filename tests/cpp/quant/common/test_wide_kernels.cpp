// The wide array kernels of the volatility estimators against their plain
// scalar forms: sizes around the vector widths, special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quant/common/window_kernels.hpp"

namespace zv::quant::kern {
namespace {

// Distance in representable doubles, taken by reading the bits as integers: 1.0 and the next
// double above it are 1 apart. Both arguments must have the same sign, since the bit patterns of a
// positive and a negative double lie so far apart that the subtraction can overflow.
std::int64_t ulps(double a, double b) {
  std::int64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x > y ? x - y : y - x;
}

TEST(WideKernels, LogWithinFourUlpsWithTheScalarSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Signed zeros, a negative, both infinities, NaN, two subnormals, the smallest normal, the
  // largest finite value and the neighbours of 1.0, where the logarithm is close to zero.
  const std::vector<double> special{1.0, 0.0, -0.0, -1.0, inf, -inf, std::nan(""), 4.9e-324, 1e-310,
                                    2.2250738585072014e-308, 1.7976931348623157e308, 1.0 + 2.2e-16,
                                    1.0 - 1.1e-16, 2.0, 0.5};
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> e(-700.0, 700.0), near1(-1e-3, 1e-3);
  for (std::size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 100, 1000, 4099}) {
    std::vector<double> x(n);
    // The 15 special values fill the front. Because 7 and 15 share no factor, a size of 15 or more
    // uses each of them once, and adding n moves them to other vector lanes from size to size.
    // After them, two elements in three span the exponent range and the third lies near 1.
    for (std::size_t i = 0; i < n; ++i)
      x[i] = i < special.size() ? special[(i * 7 + n) % special.size()] : i % 3 ? std::exp(e(gen)) : 1.0 + near1(gen);
    // The kernel overwrites its input, so x is kept for the reference logarithm.
    std::vector<double> y = x;
    log_inplace_wide(y.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double want = std::log(x[i]);
      // A ULP distance means nothing for NaN or infinity and is not usable around zero, so these
      // results must match outright.
      if (!std::isfinite(want) || want == 0.0) {
        EXPECT_TRUE(std::isnan(want) ? std::isnan(y[i]) : y[i] == want) << x[i] << " n=" << n;
        continue;
      }
      EXPECT_LE(ulps(y[i], want), 4) << x[i] << " n=" << n;
    }
  }
}

TEST(WideKernels, RatiosAndLaneSumsMatchTheScalarForms) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  const std::vector<double> bad{0.0, -1.0, inf, -inf, nan, -0.0};
  for (std::size_t n : {1, 2, 7, 8, 9, 63, 64, 65, 511, 512, 513}) {
    // One element more than n, because the pair kernel reads a[i + 1] up to a[n].
    std::vector<double> a(n + 1), b(n + 1), c(n + 1), d(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
      a[i] = u(gen), b[i] = u(gen), c[i] = u(gen), d[i] = u(gen);
      // Bad values land at different strides in a and b, so mostly only one operand is bad: a[3]
      // is -inf and b[5] is 0.0. Both are bad at i = 135, which the sizes from 511 up reach.
      if (i % 11 == 3) a[i] = bad[i % bad.size()];
      if (i % 13 == 5) b[i] = bad[(i + 1) % bad.size()];
    }
    auto ok = [](double v) { return v > 0.0 && std::isfinite(v); };
    std::vector<double> r(n), s(n), t(n);
    std::size_t want_count = 0;
    // One bad element spoils two pairs: a[3] rules out i = 2 and i = 3.
    for (std::size_t i = 0; i < n; ++i) want_count += ok(a[i]) && ok(a[i + 1]);
    EXPECT_EQ(valid_pair_ratios(a.data(), n, r.data()), want_count);
    // A rejected pair yields 1.0, whose logarithm is 0, so it adds nothing to a sum of logs. Exact
    // equality is fair because a valid entry is a single division.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(r[i], ok(a[i]) && ok(a[i + 1]) ? a[i + 1] / a[i] : 1.0) << i;
    parkinson_ratios(a.data(), b.data(), n, r.data());
    // The two series are drawn independently, so b[i] > a[i] is common and exercises the ordering
    // rule as well as the validity rule.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(r[i], ok(a[i]) && ok(b[i]) && b[i] <= a[i] ? a[i] / b[i] : 1.0);
    std::size_t bars = 0;
    for (std::size_t i = 0; i < n; ++i) bars += ok(a[i]) && ok(b[i]) && ok(c[i]) && ok(d[i]);
    EXPECT_EQ(garman_klass_ratios(a.data(), b.data(), c.data(), d.data(), n, s.data(), t.data()), bars);
    for (std::size_t i = 0; i < n; ++i) {
      const bool v = ok(a[i]) && ok(b[i]) && ok(c[i]) && ok(d[i]);
      EXPECT_EQ(s[i], v ? b[i] / c[i] : 1.0);
      EXPECT_EQ(t[i], v ? d[i] / a[i] : 1.0);
    }
    // s and t are finite here, since rejected bars were stored as 1.0. The lane sums add in a
    // different order from these loops, which changes the rounding, hence a tolerance that grows
    // with n.
    double sum = 0.0, dev = 0.0, gk = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += s[i];
      dev += (s[i] - 1.1) * (s[i] - 1.1);
      gk += 0.5 * s[i] * s[i] - 0.4 * t[i] * t[i];
    }
    EXPECT_NEAR(sum_lanes(s.data(), n), sum, 1e-13 * static_cast<double>(n));
    EXPECT_NEAR(sum_sq_dev_lanes(s.data(), n, 1.1), dev, 1e-13 * static_cast<double>(n));
    EXPECT_NEAR(half_sq_minus_lanes(s.data(), t.data(), n, 0.4), gk, 1e-13 * static_cast<double>(n));
  }
  // NaN and infinity reach the sums.
  const std::vector<double> odd{1.0, nan, 2.0};
  EXPECT_TRUE(std::isnan(sum_lanes(odd.data(), odd.size())));
  const std::vector<double> big{1.0, inf};
  EXPECT_EQ(sum_sq_dev_lanes(big.data(), big.size(), 0.0), inf);
}

}  // namespace
}  // namespace zv::quant::kern
