// Long analytics call their step callback all through the work, and an
// exception thrown from it abandons the call: what lets the bindings stop them
// at Ctrl-C. The calls here are too short on this input for a real signal to
// land in them reliably, so the callback is driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quant/execution/bars.hpp"
#include "quant/dependence/graph_analysis.hpp"
#include "quant/resampling/labeling.hpp"
#include "quant/dependence/lead_lag.hpp"
#include "quant/estimation/markov.hpp"
#include "quant/statistics/quant.hpp"
#include "quant/execution/vol_signature.hpp"

namespace {

using Steps = std::function<void()>;
using Vec = std::vector<double>;

// A type of its own, unrelated to std::exception, so the tests pass only on the callback's
// exception and not on one the analytics raise themselves.
struct Abandoned {};

// 2^18, or 262144.
constexpr std::size_t kN = 1 << 18;  // values in each series

// Built once on first use from a fixed seed, so each call sees the same data. The tests count
// callbacks in one run and stop at that count in another, which needs identical input.
const Vec& returns() {
  static const Vec r = [] {
    std::mt19937_64 g(7);
    std::normal_distribution<double> d(0.0, 0.01);
    Vec v(kN);
    for (double& x : v) x = d(g);
    return v;
  }();
  return r;
}

const Vec& prices() {
  static const Vec p = [] {
    Vec v(kN);
    double level = 100.0;
    // Stores the running level after each step: the first price is 100 * exp(r0), the second
    // multiplies that by exp(r1). Compounding through exp keeps prices positive.
    for (std::size_t i = 0; i < kN; ++i) v[i] = level *= std::exp(returns()[i]);
    return v;
  }();
  return p;
}

const Vec& times() {
  static const Vec t = [] {
    Vec v(kN);
    for (std::size_t i = 0; i < kN; ++i) v[i] = static_cast<double>(i);
    return v;
  }();
  return t;
}

// The name doubles as the suffix of the generated test, so it must be unique and hold only
// letters, digits and underscores.
struct Case {
  const char* name;
  std::function<void(const Steps&)> call;
};

std::vector<std::vector<double>> correlations(std::size_t n) {
  std::vector<std::vector<double>> c(n, Vec(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) c[i][j] = i == j ? 1.0 : std::cos(static_cast<double>(i * 7 + j * 13));
  // The cosine formula is not symmetric, so the upper half is copied onto the lower: c[1][0]
  // starts as cos(7) and becomes cos(13), the value of c[0][1]. The diagonal stays 1.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) c[i][j] = c[j][i];
  return c;
}

std::vector<std::string> names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

const std::vector<Case>& cases() {
  namespace q = zv::quant;
  // Each entry fixes its inputs and leaves only the callback open, so one test body can drive them
  // all. Tests refer to entries by index, so adding or removing one means changing the range in
  // the suite instantiation too.
  static const std::vector<Case> all = {
      {"tick_bars", [](const Steps& s) { q::tick_bars(times(), prices(), returns(), 100, s); }},
      {"volume_bars", [](const Steps& s) { q::volume_bars(times(), prices(), prices(), 5000.0, s); }},
      {"dollar_bars", [](const Steps& s) { q::dollar_bars(times(), prices(), prices(), 5e5, s); }},
      {"tick_imbalance_bars", [](const Steps& s) { q::tick_imbalance_bars(times(), prices(), prices(), 50.0, s); }},
      {"volume_imbalance_bars",
       [](const Steps& s) { q::volume_imbalance_bars(times(), prices(), prices(), 5000.0, s); }},
      {"tick_run_bars", [](const Steps& s) { q::tick_run_bars(times(), prices(), prices(), 50.0, s); }},
      {"volume_run_bars", [](const Steps& s) { q::volume_run_bars(times(), prices(), prices(), 5000.0, s); }},
      {"mutual_information", [](const Steps& s) { q::mutual_information(returns(), prices(), 10, s); }},
      {"transfer_entropy", [](const Steps& s) { q::transfer_entropy(returns(), prices(), 1, 10, s); }},
      {"hurst_exponent", [](const Steps& s) { q::hurst_exponent(returns(), s); }},
      {"information_coefficient", [](const Steps& s) { q::information_coefficient(returns(), prices(), s); }},
      {"benjamini_hochberg", [](const Steps& s) { q::benjamini_hochberg(returns(), 0.05, s); }},
      {"volatility_signature", [](const Steps& s) { q::volatility_signature(prices(), std::nullopt, 20, s); }},
      {"get_daily_vol", [](const Steps& s) { zv::get_daily_vol(prices(), 100, s); }},
      {"triple_barrier_labels",
       [](const Steps& s) {
         std::vector<std::uint64_t> events;
         // One event every 64 values, 4096 in total.
         for (std::uint64_t e = 0; e < kN; e += 64) events.push_back(e);
         zv::triple_barrier_labels(prices(), kN, events, 1.0, 1.0, 0.0, 1000, 100, s);
       }},
      {"hayashi_yoshida", [](const Steps& s) { zv::hayashi_yoshida(times(), prices(), times(), returns(), s); }},
      {"cross_correlation_lags", [](const Steps& s) { zv::lagged_cross_correlations(returns(), prices(), 4, s); }},
      {"markov_decode",
       [](const Steps& s) {
         zv::MarkovRegimeModel m(3);
         // This short fit gets no callback, so the calls counted belong to decode alone.
         m.fit(Vec(returns().begin(), returns().begin() + 1000), 5, 0.0);
         m.decode(returns(), s);
       }},
      {"minimum_spanning_tree", [](const Steps& s) { zv::minimum_spanning_tree(correlations(300), names(300), s); }},
      {"detect_communities",
       [](const Steps& s) {
         auto a = correlations(300);
         // The cosines can be negative; taking absolute values leaves only non-negative weights in
         // the matrix.
         for (auto& row : a)
           for (double& x : row) x = std::fabs(x);
         zv::detect_communities(a, names(300), s);
       }},
  };
  return all;
}

class Steps_ : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Steps_, CalledAllThroughAndAThrowAbandonsTheCall) {
  const Case& c = cases()[GetParam()];
  // A first, undisturbed run counts the callbacks. The later runs rely on that count being
  // repeatable, or the stop at the last call might never be reached.
  std::uint64_t calls = 0;
  c.call([&] { ++calls; });
  // Work of a few hundred thousand values or more, in steps of at most one
  // pass over them.
  EXPECT_GE(calls, 8u) << c.name;
  // Throws at the first, middle and last callback, so an exception has to get out of the start,
  // the body and the very end of the work.
  for (std::uint64_t stop : {std::uint64_t{1}, calls / 2, calls}) {
    std::uint64_t seen = 0;
    EXPECT_THROW(c.call([&] {
      if (++seen == stop) throw Abandoned{};
    }),
                 Abandoned)
        << c.name << " stopping at call " << stop;
    // Equality shows that the callback was not called again after it threw, as it would be if the
    // work caught the exception and carried on.
    EXPECT_EQ(seen, stop) << c.name;
  }
}

// The end of the range is exclusive, so this runs indices 0 to 19, one for each of the twenty
// entries. A longer range would index past the table, and a shorter one would silently skip
// entries.
INSTANTIATE_TEST_SUITE_P(Analytics, Steps_, ::testing::Range<std::size_t>(0, 20),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(cases()[info.param].name);
                         });

// An abandoned fit must change nothing visible: results may replace the model's state only once no
// callback can throw any more.
TEST(StepsMarkov, AnAbandonedFitLeavesTheModelAsItWas) {
  zv::MarkovRegimeModel m(3);
  m.fit(Vec(returns().begin(), returns().begin() + 2000), 10, 0.0);
  // Moves the model on from its freshly fitted state, so the snapshot is of one already in use.
  m.filter_step(0.01);
  const auto state = [&] {
    // make_tuple stores copies, so the snapshot does not follow later changes to the model.
    return std::make_tuple(m.transition_matrix(), m.emission_params(), m.filtered_probs(), m.repr());
  };
  const auto before = state();
  // The same model goes through all three stops, so damage from an early one would still show
  // later. The fit must make at least 500 callbacks for the last stop to throw. It also sees far
  // more data than the first fit, so parameters stored halfway would differ from the snapshot.
  for (std::uint64_t stop : {1, 50, 500}) {
    std::uint64_t seen = 0;
    EXPECT_THROW(m.fit(returns(), 20, 0.0, [&] {
      if (++seen == stop) throw Abandoned{};
    }),
                 Abandoned);
    EXPECT_EQ(state(), before) << stop;
  }
}

}  // namespace
