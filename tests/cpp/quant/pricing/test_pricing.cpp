/*
 * Checks the pricing and market-making code against closed forms, small worked examples and
 * invalid input. Binary prices are compared with Black-Scholes and then inverted back to
 * volatility, while the density test follows three strikes through mean, variance and probability.
 * The remaining tests cover ordering with NaN keys, volatility estimates from unusable prices,
 * limits on the size of the solver grid and the clamping of quotes to it. They share only the
 * constants and the normal distribution function below.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "core/errors.hpp"
#include "quant/pricing/belief_vol_surface.hpp"
#include "quant/pricing/breeden_litzenberger.hpp"
#include "quant/pricing/char_pricing.hpp"
#include "quant/pricing/hjb_mm.hpp"
#include "quant/pricing/mm.hpp"
#include "quant/pricing/options_overlay.hpp"

namespace {

using namespace zv::quant;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Using erfc keeps precision in the lower tail, where 1 + erf would cancel.
double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(QuantCharPricing, MertonWithoutJumpsIsBlackScholes) {
  struct Case {
    double k, t, vol, r, s0;
  };
  for (const Case& c : {Case{1.0, 1.0, 0.2, 0.0, 1.0}, Case{1.3, 0.1, 0.25, 0.02, 1.0},
                        Case{50.0, 3.0, 0.6, 0.01, 60.0}, Case{1.0, 0.01, 0.05, 0.0, 1.0}}) {
    // With a jump intensity of zero, the other two jump parameters must have no effect. What
    // remains is a cash-or-nothing call worth exp(-r * t) * N(d2).
    BinaryPrice bp = binary_price_merton(c.k, c.t, c.vol, MertonParams{0.0, -0.1, 0.2}, c.r, c.s0);
    double d2 = (std::log(c.s0 / c.k) + (c.r - c.vol * c.vol / 2) * c.t) / (c.vol * std::sqrt(c.t));
    EXPECT_NEAR(bp.price, std::exp(-c.r * c.t) * norm_cdf(d2), 1e-6) << c.k << " " << c.t;
  }
}

TEST(QuantCharPricing, ValidationTexts) {
  // Written as try and catch because the message and the kind are both checked; FAIL() is reached
  // only if nothing was thrown.
  try {
    (void)HestonParams::make(0.04, 2.0, 0.04, 0.3, -1.5);
    FAIL();
  } catch (const zv::ArgError& e) {
    EXPECT_STREQ(e.what(), "rho must be in [-1, 1]");
    EXPECT_EQ(e.kind(), zv::ArgError::Kind::Value);
  }
  EXPECT_THROW((void)binary_price_vg(1.0, 0.0, VGParams{}, 0.0, 1.0), zv::ArgError);
}

TEST(QuantCharPricing, ImpliedVolSearchesTheMonotonePiece) {
  // at the money the binary price falls with volatility
  double price = bs_binary_call(0.5, 1.0, 1.0, 0.0, 1.0);
  // With strike equal to spot and no rate, d2 = -vol / 2, so the price drops steadily from 0.5.
  EXPECT_NEAR(implied_vol_from_binary(price, 1.0, 1.0, 0.0, 1.0), 0.5, 1e-9);
  // out of the money it first rises: the rising piece's root is found
  price = bs_binary_call(0.2, 1.2, 1.0, 0.0, 1.0);
  // For strike 1.2, d2 = -0.1823 / vol - vol / 2, which rises until vol is about 0.60 and then
  // falls. One price can therefore have two roots, and 0.2 is on the rising side.
  EXPECT_NEAR(implied_vol_from_binary(price, 1.2, 1.0, 0.0, 1.0), 0.2, 1e-9);
  // At the money the price stays below 0.5, so 0.7 has no root and the answer is NaN.
  EXPECT_TRUE(std::isnan(implied_vol_from_binary(0.7, 1.0, 1.0, 0.0, 1.0)));
}

TEST(QuantDensity, WorkedExampleAndDegenerateBelow) {
  // The second difference 1 - 2 * 0.5 + 0.25 = 0.25 at the middle strike is scaled to unit mass,
  // giving density 1. The variance 0.25 matches half the mass at each interval midpoint, 0.5 away
  // from the mean.
  RiskNeutralDensity d = risk_neutral_density({1, 2, 3}, {1.0, 0.5, 0.25}, 0.0, 1.0);
  EXPECT_EQ(d.densities, (std::vector<double>{0, 1, 0}));
  EXPECT_EQ(d.mean, 2.0);
  EXPECT_EQ(d.variance, 0.25);
  // The density rises linearly to 0.5 at 1.5, so the area below is 0.5 * 0.5 / 2 = 0.125.
  EXPECT_DOUBLE_EQ(implied_probability_below({1, 2, 3}, {1.0, 0.5, 0.25}, 1.5, 0.0, 1.0), 0.125);
  // No density (two strikes; calls linear in the strike): no mass above, all below.
  EXPECT_EQ(implied_probability_below({1, 2}, {1.0, 0.5}, 1.5, 0.0, 1.0), 1.0);
  EXPECT_EQ(implied_probability_below({1, 2, 3}, {3, 2, 1}, 1.5, 0.0, 1.0), 1.0);
}

TEST(QuantOverlay, TermStructureOrdersNaNLast) {
  auto ts = term_structure({kNaN, 3, kNaN, 1, 3}, {0.1, 0.2, 0.3, 0.4, 0.5});
  std::vector<double> prices;
  for (const auto& p : ts) prices.push_back(p.price);
  // Equal keys keep their input order, for the two 3s and for the two NaNs. A bare < on NaN keys
  // would not be a valid ordering for a sort.
  EXPECT_EQ(prices, (std::vector<double>{0.4, 0.2, 0.5, 0.1, 0.3}));
}

TEST(QuantMm, EstimatorsIgnoreInvalidPrices) {
  // No two neighbouring prices are both valid, so there is no return to measure.
  EXPECT_EQ(estimate_volatility(std::vector<double>{1.0, 0.0, 2.0, -1.0, kInf}, false), 0.0);
  EXPECT_EQ(rolling_vol(std::vector<double>{1.0, 2.0}, 5, true).size(), 0u);
  // Two prices give a single return, ln 2, which is the whole estimate even at the largest span.
  EXPECT_EQ(ewma_vol(std::vector<double>{1.0, 2.0}, std::numeric_limits<std::uint64_t>::max(), false), std::log(2.0));
}

TEST(QuantHjb, GridSizingAndQuoteRows) {
  // An inventory grid from -Q to Q needs 2Q + 1 levels, which exceeds 32 bits for this Q.
  HJBConfig big = HJBConfig::make(std::numeric_limits<std::int32_t>::max(), 1, 0.1, 0.3, 1.5, 0.01, 1.0);
  EXPECT_THROW((void)solve_hjb(big), zv::ArgError);
  HJBConfig huge_n = HJBConfig::make(1, std::numeric_limits<std::uint64_t>::max(), 0.1, 0.3, 1.5, 0.01, 1.0);
  EXPECT_THROW((void)solve_hjb(huge_n), std::bad_alloc);
  EXPECT_THROW((void)HJBConfig::make(1, 1, kNaN, 0.3, 1.5, 0.01, 1.0), zv::ArgError);

  HJBSolution s = solve_hjb(HJBConfig::make(2, 10, 0.1, 0.3, 1.5, 0.01, 1.0));
  // Limit 2 gives five columns, with inventory q in column q + 2. Inventories of 5 and -5 are
  // clamped to the outer columns; an infinite time takes the last of the ten rows and NaN the
  // first.
  EXPECT_EQ(hjb_quote(s, 0, 1.0).value, s.value_function[9][2]);
  EXPECT_EQ(hjb_quote(s, 5, kInf).value, s.value_function[9][4]);
  EXPECT_EQ(hjb_quote(s, -5, kNaN).value, s.value_function[0][0]);
}

TEST(QuantBelief, NaNDecayRefusedAndNaNPriceAbsorbed) {
  EXPECT_THROW(BeliefVolSurface(kNaN, 20), zv::ArgError);
  BeliefVolSurface s(0.99, 20);
  EXPECT_DOUBLE_EQ(s.update(0.5, 0, 0, 0, 0), 0.1);
  double v = s.update(kNaN, 0, 0, 0, 0);
  EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(s.update(0.4, 0, 0, 0, 0)));
  // The NaN price still counts as an update, so three calls give n=3.
  EXPECT_EQ(s.repr(), "BeliefVolSurface(vol=0.099000, jump_prob=0.0500, n=3)");
}

}  // namespace
