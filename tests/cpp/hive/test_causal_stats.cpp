// Pair statistics of the causal engine. Reference values were computed
// offline with statsmodels (grangercausalitytests, ssr F-test), scipy
// (betainc, gammaln, f.sf) and a separate plug-in transfer-entropy count, on
// the same generator-made series as below.
#include <gtest/gtest.h>

#include <boost/math/distributions/fisher_f.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "hive/causal_stats.hpp"

using namespace zv::hive;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Uniforms in [-0.5, 0.5) from a 64-bit LCG; exactly reproducible in Python.
std::vector<double> lcg_series(std::uint64_t seed, std::size_t n) {
  std::vector<double> out;
  std::uint64_t s = seed;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back(static_cast<double>(s >> 11) * 0x1p-53 - 0.5);
  }
  return out;
}

struct Pair {
  std::vector<double> x, y, z;  // y follows x one step later; z is independent
};

Pair make_pair_series() {
  Pair p;
  p.x = lcg_series(7, 120);
  const auto e = lcg_series(11, 120);
  p.y.push_back(0.0);
  for (std::size_t t = 1; t < 120; ++t) p.y.push_back(0.6 * p.x[t - 1] + 0.4 * e[t]);
  p.z = lcg_series(23, 120);
  return p;
}

std::vector<double> tail(const std::vector<double>& v, std::size_t n) { return {v.end() - static_cast<long>(n), v.end()}; }

}  // namespace

TEST(CausalStatsOls, EmptyDesignGivesNothing) {
  for (const auto& rows : {std::vector<std::vector<double>>{}, std::vector<std::vector<double>>{{}, {1.0}}}) {
    const auto r = ols_fit(rows, {1.0, 2.0}, 2);
    EXPECT_TRUE(r.coefficients.empty());
    EXPECT_EQ(r.rss, 0.0);
  }
}

TEST(CausalStatsOls, RecoversLineAndZeroColumn) {
  // y = 2 + 3 x exactly, with an all-zero third column the ridge keeps solvable.
  std::vector<std::vector<double>> rows;
  std::vector<double> y;
  for (int i = 0; i < 10; ++i) {
    const double x = 0.5 * i - 1.0;
    rows.push_back({1.0, x, 0.0});
    y.push_back(2.0 + 3.0 * x);
  }
  const auto r = ols_fit(rows, y, rows.size());
  ASSERT_EQ(r.coefficients.size(), 3u);
  EXPECT_NEAR(r.coefficients[0], 2.0, 1e-8);
  EXPECT_NEAR(r.coefficients[1], 3.0, 1e-8);
  EXPECT_EQ(r.coefficients[2], 0.0);
  EXPECT_LT(r.rss, 1e-15);

  // Only the first n observations take part: a wild last row changes nothing.
  rows.push_back({1.0, 100.0, 0.0});
  y.push_back(-1e6);
  const auto first = ols_fit(rows, y, 10);
  EXPECT_NEAR(first.coefficients[1], 3.0, 1e-8);
}

TEST(CausalStatsOls, SingularEquationsFallBack) {
  // Two identical huge columns swamp the ridge: the second pivot vanishes.
  std::vector<std::vector<double>> rows = {{1e10, 1e10}, {2e10, 2e10}, {3e10, 3e10}};
  std::vector<double> y = {1.0, 2.0, 4.0};
  const auto r = ols_fit(rows, y, 3);
  EXPECT_EQ(r.coefficients, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r.rss, 21.0);
}

TEST(CausalStatsSpecial, LnGammaTable) {
  struct Case {
    double x, want, tol;
  };
  const Case cases[] = {
      {1.0, 0.0, 1e-14},
      {2.0, 0.0, 1e-14},
      {0.5, 0.5723649429247001, 1e-14},
      {7.3, 7.147892523022249, 1e-12},
      {0.1, 2.252712651734206, 1e-12},   // reflection branch
      {-2.5, -0.05624371649767401, 1e-12},
  };
  for (const auto& c : cases) EXPECT_NEAR(ln_gamma(c.x), c.want, c.tol) << c.x;
}

TEST(CausalStatsSpecial, IncompleteBetaTable) {
  struct Case {
    double x, a, b, want, tol;
  };
  const Case cases[] = {
      {0.0, 2.0, 3.0, 0.0, 0.0},
      {-1.0, 2.0, 3.0, 0.0, 0.0},
      {1.0, 2.0, 3.0, 1.0, 0.0},
      {0.5, 2.5, 2.5, 0.5, 1e-10},
      {0.5, 7.0, 7.0, 0.5, 1e-10},
      {0.3, 2.5, 3.5, 0.29675298929566646, 1e-9},
      {0.9, 0.5, 4.0, 0.9999714888513698, 1e-9},  // upper branch through the symmetry
  };
  for (const auto& c : cases) EXPECT_NEAR(regularized_incomplete_beta(c.x, c.a, c.b), c.want, c.tol) << c.x;
  EXPECT_TRUE(std::isnan(regularized_incomplete_beta(kNan, 2.0, 3.0)));
}

TEST(CausalStatsGranger, MatchesStatsmodels) {
  const Pair p = make_pair_series();
  struct Case {
    const std::vector<double>* src;
    const std::vector<double>* tgt;
    double f, p;
  };
  const Case cases[] = {
      {&p.x, &p.y, 64.59727215358458, 2.4668544298939075e-30},
      {&p.x, &p.z, 0.2630848625570969, 0.9322437044413495},
      {&p.y, &p.x, 0.6475051175295001, 0.6639962178412888},
  };
  for (const auto& c : cases) {
    const auto r = granger_f_test(*c.src, *c.tgt, 120);
    EXPECT_NEAR(r.f_stat, c.f, 1e-8 * c.f);
    EXPECT_NEAR(r.p_value, c.p, 1e-9);
    // The same tail from Boost's F distribution (5 and N - 11 = 104 degrees).
    const boost::math::fisher_f dist(5.0, 104.0);
    EXPECT_NEAR(r.p_value, boost::math::cdf(boost::math::complement(dist, r.f_stat)), 1e-9);
  }
}

TEST(CausalStatsGranger, ShortAndDegeneratePairs) {
  const Pair p = make_pair_series();
  // Below 13 values nothing is fitted.
  for (std::size_t n : {0u, 5u, 12u}) {
    const auto r = granger_f_test(p.x, p.z, n);
    EXPECT_EQ(r.p_value, 1.0) << n;
    EXPECT_EQ(r.f_stat, 0.0) << n;
  }
  // From 13 to 16 values the eleven columns leave no degrees of freedom:
  // irregular series are fitted perfectly, a silent source leaves a residual.
  const std::vector<double> silent(120, 0.0);
  for (std::size_t n : {13u, 14u, 15u, 16u}) {
    const auto fitted = granger_f_test(p.x, p.z, n);
    EXPECT_EQ(fitted.p_value, 0.0) << n;
    EXPECT_EQ(fitted.f_stat, kInf) << n;
    const auto rest = granger_f_test(silent, p.z, n);
    EXPECT_EQ(rest.p_value, 1.0) << n;
    EXPECT_EQ(rest.f_stat, 0.0) << n;
  }
  // A target that is exactly the source one step late: the unrestricted fit is perfect.
  std::vector<double> late(p.x.size(), 0.0);
  for (std::size_t t = 1; t < late.size(); ++t) late[t] = p.x[t - 1];
  const auto perfect = granger_f_test(p.x, late, 60);
  EXPECT_EQ(perfect.p_value, 0.0);
  EXPECT_EQ(perfect.f_stat, kInf);
  // A flat target is fitted perfectly by its own past already: the source
  // adds nothing, so no causation is claimed.
  for (double level : {0.0, 0.25}) {
    const auto flat = granger_f_test(p.x, std::vector<double>(120, level), 120);
    EXPECT_EQ(flat.p_value, 1.0);
    EXPECT_EQ(flat.f_stat, 0.0);
  }
}

TEST(CausalStatsBins, TercileTable) {
  struct Case {
    std::vector<double> in;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 1, 1, 2, 2}},
      {{7, 1, 6, 2, 5, 3, 4}, {2, 0, 2, 0, 1, 0, 1}},
      {{3.5}, {0}},
      {{2, 2, 2, 2}, {0, 0, 0, 0}},
      {{0, 0, 0, 0, 1}, {0, 0, 0, 0, 2}},  // equal edges: values above both get 2
      {{1, kNan, 3, 2}, {0, 0, 1, 0}},  // NaN is ranked last and gets bin 0
  };
  for (const auto& c : cases) EXPECT_EQ(tercile_bins(c.in), c.want);
}

TEST(CausalStatsTransferEntropy, MatchesPlugInCounts) {
  const Pair p = make_pair_series();
  EXPECT_NEAR(binned_transfer_entropy(p.x, p.y, 120), 0.4214329180122935, 1e-12);
  EXPECT_NEAR(binned_transfer_entropy(p.y, p.x, 120), 0.07180387591399331, 1e-12);
  EXPECT_NEAR(binned_transfer_entropy(p.x, p.z, 120), 0.07423681390647266, 1e-12);
}

TEST(CausalStatsTransferEntropy, DegenerateCasesAreZero) {
  const Pair p = make_pair_series();
  for (std::size_t n = 0; n < 7; ++n) EXPECT_EQ(binned_transfer_entropy(p.x, p.y, n), 0.0) << n;
  EXPECT_EQ(binned_transfer_entropy(p.x, std::vector<double>(120, 1.0), 120), 0.0);
  EXPECT_EQ(binned_transfer_entropy(p.x, p.x, 120), 0.0);  // a series tells nothing new about itself
}

TEST(CausalStatsLeadLag, FindsTheLeader) {
  // Irregular source; the target repeats it two positions later.
  const auto src = lcg_series(99, 50);
  std::vector<double> tgt(50, 0.0);
  for (std::size_t t = 2; t < 50; ++t) tgt[t] = src[t - 2];
  EXPECT_EQ(best_lead_lag(src, tgt, 50), -2);
  EXPECT_EQ(best_lead_lag(tgt, src, 50), 2);
  const Pair p = make_pair_series();
  EXPECT_EQ(best_lead_lag(p.x, p.y, 120), -1);
  EXPECT_EQ(best_lead_lag(std::vector<double>(40, 3.0), src, 40), 0);
  EXPECT_EQ(best_lead_lag(src, tgt, 2), 0);
}

TEST(CausalStatsLeadLag, SearchRangeFollowsLength) {
  // The target echoes the source 20 steps later (and 1 step later, weaker):
  // the 20-step lag is reachable only from 60 values on.
  const auto src = lcg_series(5, 80);
  auto echo = [&](std::size_t n) {
    std::vector<double> s(src.begin(), src.begin() + static_cast<long>(n)), t(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) t[i] = (i >= 20 ? s[i - 20] : 0.0) + (i >= 1 ? 0.3 * s[i - 1] : 0.0);
    return std::pair{s, t};
  };
  const auto [s60, t60] = echo(60);
  EXPECT_EQ(best_lead_lag(s60, t60, 60), -20);
  const auto [s59, t59] = echo(59);
  const auto lag59 = best_lead_lag(s59, t59, 59);
  EXPECT_LE(std::abs(lag59), 19);
  // With three values only -1, 0 and 1 are tried.
  EXPECT_LE(std::abs(best_lead_lag({1.0, 5.0, 2.0}, {2.0, 1.0, 5.0}, 3)), 1);
  EXPECT_EQ(best_lead_lag({1.0, 5.0, 2.0}, {2.0, 1.0, 5.0}, 3), -1);
}

TEST(CausalStatsAlignment, LongerSeriesPairOnNewestValues) {
  // The source holds 20 more old values than the target. Every statistic must
  // compare the same recent span, as if both were cut to the target's length.
  const Pair p = make_pair_series();
  const auto y100 = tail(p.y, 100);
  const auto x100 = tail(p.x, 100);
  const auto g_long = granger_f_test(p.x, y100, 100);
  const auto g_cut = granger_f_test(x100, y100, 100);
  EXPECT_EQ(g_long.f_stat, g_cut.f_stat);
  EXPECT_EQ(g_long.p_value, g_cut.p_value);
  EXPECT_GT(g_long.f_stat, 20.0);  // the one-step lead is found, not lost to misalignment
  EXPECT_EQ(binned_transfer_entropy(p.x, y100, 100), binned_transfer_entropy(x100, y100, 100));
  EXPECT_EQ(best_lead_lag(p.x, y100, 100), -1);
  EXPECT_EQ(best_lead_lag(y100, p.x, 100), 1);
  // A pair length beyond either series is cut to what both hold.
  EXPECT_EQ(granger_f_test(p.x, y100, 500).f_stat, g_cut.f_stat);
}

// The consensus engine's market ids: an id source that repeats itself (as a
// clock-based one can within one reading) must never replace a market.
#include "hive/consensus.hpp"

TEST(ConsensusMarketIds, ClashingIdsNeverReplaceAMarket) {
  ConsensusEngine engine([] { return std::string("00000000000a"); });
  const auto first = engine.create_market("first?", 1e12);
  engine.submit_view(first, "agent", 0.9, 1.0, 1.0);
  const auto second = engine.create_market("second?", 1e12);
  const auto third = engine.create_market("third?", 1e12);
  EXPECT_EQ(first, "00000000000a");
  EXPECT_NE(second, first);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(second.size(), 12u);
  EXPECT_EQ(engine.market_count(), 3u);
  EXPECT_EQ(engine.consensus_probability(first), 0.9);  // the first market kept its view
  EXPECT_EQ(engine.consensus_probability(second), 0.5);
}
