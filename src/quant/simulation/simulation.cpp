/*
 * Estimates the profit distribution of a book of binary positions by drawing many joint outcomes.
 * Each scenario turns uniform draws into standard normals, optionally mixes them through a
 * Cholesky factor, and maps each normal back to a probability that is compared with the position's
 * price. The scenario totals are then sorted once, and the quantiles, tail mean and extremes are
 * read from that order. Positions should come from make_sim_position, since the simulation itself
 * does not check the numbers or clamp the price.
 */
#include "quant/simulation/simulation.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "core/random.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

namespace {

// Bounds both run time and memory: the result keeps one double per scenario, so 8 MB at the cap.
constexpr std::uint64_t kMaxScenarios = 1000000;

// Lower-triangular factor; an empty result means the matrix did not factorise.
std::vector<std::vector<double>> cholesky(const std::vector<std::vector<double>>& a) {
  const std::size_t n = a.size();
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      // Row i needs only rows already finished and the earlier columns of its own, hence the loop
      // order. For {{1, 0.5}, {0.5, 1}} the second row becomes 0.5 and sqrt(0.75), about 0.866.
      // Only a[i][j] with j <= i is read, so the upper triangle has no effect.
      for (std::size_t k = 0; k < j; ++k) sum += l[i][k] * l[j][k];
      if (j < i) {
        l[i][j] = (a[i][j] - sum) / l[j][j];
      } else {
        const double d = a[i][i] - sum;
        // A NaN or infinite pivot (from a NaN or infinite entry) is as unusable
        // as a non-positive one: letting it through would silently resolve the
        // affected positions NO in every scenario.
        if (!(d > 0.0) || !std::isfinite(d)) return {};
        l[i][i] = std::sqrt(d);
      }
    }
  }
  return l;
}

using quant::nan_last_less;

}  // namespace

SimPosition make_sim_position(std::string market_id, std::string side, double size, double entry_price,
                              double current_price) {
  // The finite checks must precede the clamp: std::max(0.001, NaN) returns 0.001, so a NaN price
  // would otherwise pass as a valid one.
  if (!std::isfinite(size)) throw ArgError::value("size must be finite");
  if (!std::isfinite(entry_price)) throw ArgError::value("entry_price must be finite");
  if (!std::isfinite(current_price)) throw ArgError::value("current_price must be finite");
  return SimPosition{std::move(market_id), std::move(side), size, entry_price,
                     std::min(0.999, std::max(0.001, current_price))};
}

std::string repr(const SimPosition& p) {
  return "SimPosition('" + p.market_id + "', '" + p.side + "', size=" + fmt_fixed(p.size, 1) +
         ", entry=" + fmt_fixed(p.entry_price, 4) + ", current=" + fmt_fixed(p.current_price, 4) + ")";
}

std::string repr(const SimulationResult& r) {
  return "SimulationResult(mean=" + fmt_fixed(r.mean_pnl, 2) + ", var95=" + fmt_fixed(r.var_95, 2) +
         ", win%=" + fmt_fixed(r.win_probability * 100.0, 1) + "%, scenarios=" +
         std::to_string(r.scenario_pnl.size()) + ")";
}

SimulationResult monte_carlo(const std::vector<SimPosition>& positions, std::uint64_t scenarios,
                             const std::optional<std::vector<std::vector<double>>>& correlation,
                             std::optional<std::uint64_t> seed, const std::function<void()>& between_steps) {
  SimulationResult res;
  const std::size_t n = positions.size();
  if (n == 0) return res;
  // At least one scenario keeps the divisions by q and the reads of pnl[q / 2] and pnl.front()
  // valid when the caller asks for 0.
  const std::uint64_t q = std::min(std::max<std::uint64_t>(scenarios, 1), kMaxScenarios);

  std::vector<std::vector<double>> l;
  const bool correlate = correlation.has_value();
  if (correlate) {
    const auto& m = *correlation;
    const std::size_t first = m.empty() ? 0 : m[0].size();
    bool ok = m.size() == n;
    for (const auto& row : m) ok = ok && row.size() == n;
    if (!ok)
      throw ArgError::value("correlation matrix must be " + std::to_string(n) + "x" + std::to_string(n) + ", got " +
                            std::to_string(m.size()) + "x" + std::to_string(first));
    l = cholesky(m);
    if (l.empty()) {
      ZV_LOG(log::Level::Warn, "_zorvane::simulation",
             "cholesky: correlation matrix not positive definite \u2014 simulation treating positions as "
             "UNCORRELATED (risk may be underestimated)");
      // The identity factor gives zc[j] = z[j], so the scenario loop needs no separate path for
      // this fallback.
      l.assign(n, std::vector<double>(n, 0.0));
      for (std::size_t i = 0; i < n; ++i) l[i][i] = 1.0;
    }
  }

  // Without a seed the fixed default applies, so unseeded runs repeat exactly.
  Xoshiro256pp rng(seed.value_or(12345));
  std::vector<double> pnl;
  pnl.reserve(q);
  std::vector<double> z(n), zc(n);
  // Flat per-position values: the scenario loop reads nothing else.
  std::vector<char> is_yes(n);
  std::vector<double> price(n), entry(n), size(n);
  for (std::size_t j = 0; j < n; ++j) {
    is_yes[j] = positions[j].side == "yes";
    price[j] = positions[j].current_price;
    entry[j] = positions[j].entry_price;
    size[j] = positions[j].size;
  }
  for (std::uint64_t s = 0; s < q; ++s) {
    for (std::size_t i = 0; i < n; i += 2) {
      double u1, u2;
      // Box-Muller needs log(u1) to be finite, so a u1 at or near zero is rejected. Both numbers
      // are redrawn together.
      do {
        u1 = rng.uniform();
        u2 = rng.uniform();
      } while (u1 <= 1e-15);
      const double r = std::sqrt(-2.0 * std::log(u1));
      const double th = u2 * kTwoPi;
      z[i] = r * std::cos(th);
      // Each pair of uniforms yields two normals. With n = 3 the second pass fills z[2] and drops
      // its sine half.
      if (i + 1 < n) z[i + 1] = r * std::sin(th);
    }
    const std::vector<double>* zz = &z;
    if (correlate) {
      for (std::size_t j = 0; j < n; ++j) {
        double acc = 0.0;
        for (std::size_t k = 0; k <= j; ++k) acc += l[j][k] * z[k];
        zc[j] = acc;
      }
      zz = &zc;
    }
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // The CDF of a standard normal is uniform, so it falls below price[j] with probability
      // price[j], which is the chance of YES. At price 0.6, c = 0.55 resolves YES: a "yes"
      // position of size 10 entered at 0.5 gains 5, and a NO position with the same numbers loses
      // 5. So price is the YES price for both sides, while entry is the price of the side held.
      const double c = norm_cdf_as((*zz)[j]);
      const double o = c < price[j] ? 1.0 : 0.0;
      const double v = is_yes[j] ? o : 1.0 - o;
      total += (v - entry[j]) * size[j];
    }
    pnl.push_back(total);
    if (between_steps) between_steps();
  }

  // Ascending order puts the worst scenarios first; the quantiles, the tail mean and front() and
  // back() all depend on it.
  std::sort(pnl.begin(), pnl.end(), nan_last_less);
  const double qf = static_cast<double>(q);
  double sum = 0.0;
  for (double v : pnl) sum += v;
  const double mean = sum / qf;
  double ss = 0.0;
  for (double v : pnl) ss += (v - mean) * (v - mean);
  auto at = [&](double pos) {
    const std::uint64_t idx = static_cast<std::uint64_t>(std::floor(pos));
    return pnl[std::min<std::uint64_t>(idx, q - 1)];
  };
  res.mean_pnl = mean;
  res.median_pnl = pnl[q / 2];
  res.std_dev = std::sqrt(ss / qf);
  // These are signed profits, not loss magnitudes, so a loss shows as a negative value. With q =
  // 1000, var_95 is pnl[50].
  res.var_95 = at(qf * 0.05);
  res.var_99 = at(qf * 0.01);
  // This is the index var_95 reads, so the tail mean includes that scenario: q = 1000 averages the
  // 51 lowest totals.
  const std::uint64_t m = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(qf * 0.05)), q - 1);
  double tail = 0.0;
  for (std::uint64_t i = 0; i <= m; ++i) tail += pnl[i];
  res.cvar_95 = tail / static_cast<double>(m + 1);
  res.max_loss = pnl.front();
  res.max_gain = pnl.back();
  std::uint64_t wins = 0;
  for (double v : pnl) wins += v > 0.0 ? 1 : 0;
  res.win_probability = static_cast<double>(wins) / qf;
  // The product is taken in integers before dividing by 100, so q = 1000 and p = 5 give exactly
  // position 50.
  for (const double p : {5.0, 10.0, 25.0, 50.0, 75.0, 90.0, 95.0})
    res.percentiles.emplace_back(p, at(static_cast<double>(q * static_cast<std::uint64_t>(p)) / 100.0));
  res.scenario_pnl = std::move(pnl);
  return res;
}

}  // namespace zv
