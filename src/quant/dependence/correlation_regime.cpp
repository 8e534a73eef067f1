/*
 * Measures how return series move together and condenses that into pair lists, diversifier
 * rankings, shift tests and spillover scores. pairwise_correlation supplies the Pearson
 * coefficient for both the pair matrix and the ranking, while the other calculations take
 * correlations or running sums the caller already holds. No state is kept between calls, so a
 * streaming caller must pass back the sums returned by its previous update. Flat or too short data
 * is caught by explicit floors before a division by a spread.
 */
#include "quant/dependence/correlation_regime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

using quant::finite_or_zero;

std::pair<double, std::uint64_t> pairwise_correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t m = std::min(x.size(), y.size());
  // One point has no spread. The count is still returned, so a caller can tell a zero from lack of
  // data from a measured one.
  if (m <= 1) return {0.0, m};
  const double md = static_cast<double>(m);
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < m; ++i) mx += x[i];
  for (std::size_t i = 0; i < m; ++i) my += y[i];
  mx /= md;
  my /= md;
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // A flat series has no defined correlation and reports 0. NaN sums fail both comparisons and are
  // left to finite_or_zero below.
  if (sxx < 1e-20 || syy < 1e-20) return {0.0, m};
  // Separate roots keep the denominator in range: with both sums at 1e200 their product would
  // overflow, while the product of the roots is 1e200. The clamp removes rounding just past 1.
  double r = std::clamp(sxy / (std::sqrt(syy) * std::sqrt(sxx)), -1.0, 1.0);
  return {finite_or_zero(r), m};
}

std::vector<CorrelationEntry> live_correlation_matrix(const std::vector<std::string>& ids,
                                                      const std::vector<std::vector<double>>& returns,
                                                      const std::function<void()>& between_steps) {
  const std::size_t m = std::min(ids.size(), returns.size());
  std::vector<CorrelationEntry> out;
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) {
      if (between_steps) between_steps();
      // n is per pair, since series of different lengths share different prefixes.
      auto [r, n] = pairwise_correlation(returns[a], returns[b]);
      out.push_back({ids[a], ids[b], r, n});
    }
  return out;
}

std::vector<DecorrelationResult> find_decorrelated(const std::vector<std::string>& ids,
                                                   const std::vector<std::vector<double>>& returns,
                                                   std::uint64_t top_n, const std::function<void()>& between_steps) {
  const std::size_t m = std::min(ids.size(), returns.size());
  std::vector<DecorrelationResult> res;
  res.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    double sum = 0.0, mx = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (j == i) continue;
      if (between_steps) between_steps();
      // Each pair is computed from both sides, so three series cost six correlations and six
      // callbacks.
      const double a = std::fabs(pairwise_correlation(returns[i], returns[j]).first);
      sum += a;
      mx = std::max(mx, a);
    }
    // The sign is ignored: correlations of 0.2 and -0.6 give an average of 0.4, a maximum of 0.6
    // and a score of 0.6. A lone market scores 1.
    const double avg = m > 1 ? sum / static_cast<double>(m - 1) : 0.0;
    res.push_back({ids[i], finite_or_zero(avg), finite_or_zero(mx), finite_or_zero(1.0 - avg)});
  }
  // The stable sort keeps equal scores in the order of ids.
  std::stable_sort(res.begin(), res.end(), [](const DecorrelationResult& a, const DecorrelationResult& b) {
    return a.diversification_score > b.diversification_score;
  });
  if (top_n < res.size()) res.resize(static_cast<std::size_t>(top_n));
  return res;
}

// Start with zeros and feed the first six results back in. Points (1,2) then (2,4) give vx = 2*5 -
// 9 = 1, vy = 2*20 - 36 = 4 and r = (2*10 - 18) / 2 = 1.
std::tuple<std::uint64_t, double, double, double, double, double, double> incremental_correlation_update(
    std::uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2, double new_x,
    double new_y) {
  const std::uint64_t n1 = n + 1;  // wraps only at 2^64 points
  const double nd = static_cast<double>(n1);
  const double sx = sum_x + new_x, sy = sum_y + new_y;
  const double sxy = sum_xy + new_x * new_y;
  const double sx2 = sum_x2 + new_x * new_x, sy2 = sum_y2 + new_y * new_y;
  // Rounding can push this slightly below zero. std::max returns a NaN first argument unchanged,
  // hence the self-comparisons that follow.
  double vx = std::max(nd * sx2 - sx * sx, 0.0);
  double vy = std::max(nd * sy2 - sy * sy, 0.0);
  if (vx != vx) vx = 0.0;
  if (vy != vy) vy = 0.0;
  double r = 0.0;
  if (std::sqrt(vx) > 1e-10 && std::sqrt(vy) > 1e-10) {
    r = std::clamp((nd * sxy - sx * sy) / (std::sqrt(vy) * std::sqrt(vx)), -1.0, 1.0);
    r = finite_or_zero(r);
  }
  return {n1, sx, sy, sxy, sx2, sy2, r};
}

RegimeShiftResult detect_regime_shift(const std::vector<double>& h, const std::vector<double>& c, double threshold) {
  RegimeShiftResult res;
  const std::size_t nh = h.size(), nr = c.size();
  if (nh == 0 || nr == 0) return res;
  double old = 0.0, now = 0.0;
  for (double v : h) old += v;
  for (double v : c) now += v;
  old /= static_cast<double>(nh);
  now /= static_cast<double>(nr);
  const double change = now - old;
  double z;
  if (!std::isfinite(change)) {
    // A NaN or infinite correlation carries no evidence of a shift.
    z = 0.0;
  } else {
    double s = std::numeric_limits<double>::quiet_NaN();
    if (nh >= 2) {
      double ss = 0.0;
      for (double v : h) ss += (v - old) * (v - old);
      s = std::sqrt(ss / static_cast<double>(nh - 1));
    }
    // With one past value or a flat history there is no scale to divide by, so a change above
    // 1e-10 takes the full 10.
    if (nh >= 2 && s > 1e-10) {
      // History {0.2, 0.4} has mean 0.3 and s = 0.141, so a recent mean of 0.6 gives z = 2.12.
      z = std::fabs(change) / s;
      if (z != z || z > 10.0) z = 10.0;
    } else {
      z = std::fabs(change) > 1e-10 ? 10.0 : 0.0;
    }
  }
  // z is capped at 10, so a threshold of 10 or more never reports a shift.
  res.shifted = z > threshold;
  res.old_mean_corr = finite_or_zero(old);
  res.new_mean_corr = finite_or_zero(now);
  res.change_magnitude = finite_or_zero(change);
  res.confidence = z;
  return res;
}

ContagionAlert contagion_score(const std::string& source, const std::vector<std::string>& ids,
                               const std::vector<double>& correlations, const std::vector<double>& price_changes,
                               double threshold) {
  ContagionAlert a;
  a.source_market = source;
  const std::size_t n = std::min({correlations.size(), ids.size(), price_changes.size()});
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (ids[j] == source) continue;
    if (std::fabs(correlations[j]) >= threshold) {
      a.affected_markets.push_back(ids[j]);
      sum += std::fabs(correlations[j]);
    }
  }
  const double count = static_cast<double>(a.affected_markets.size());
  const double avg = a.affected_markets.empty() ? 0.0 : finite_or_zero(sum / count);
  double p = 0.0;
  // The source's own move needs no correlation entry, so this bound leaves out
  // correlations.size().
  const std::size_t np = std::min(ids.size(), price_changes.size());
  for (std::size_t j = 0; j < np; ++j)
    if (ids[j] == source) {
      p = std::fabs(price_changes[j]);
      break;
    }
  a.avg_correlation = avg;
  // If the source moved by -0.05 and two markets pass with 0.8 and 0.6, the score is 0.05 * 0.7 *
  // 2 = 0.07. A source not found in ids leaves p at 0 and so the score too.
  a.contagion_score = finite_or_zero((p * avg) * count);
  return a;
}

std::string repr(const CorrelationEntry& e) {
  return "CorrelationEntry(" + e.market_a + "<->" + e.market_b + ", corr=" + fmt_fixed(e.correlation, 4) +
         ", n=" + std::to_string(e.num_observations) + ")";
}

std::string repr(const DecorrelationResult& r) {
  return "DecorrelationResult(market='" + r.market_id + "', avg_corr=" + fmt_fixed(r.avg_correlation, 4) +
         ", div_score=" + fmt_fixed(r.diversification_score, 4) + ")";
}

std::string repr(const RegimeShiftResult& r) {
  std::string change = fmt_fixed(r.change_magnitude, 4);
  // An explicit plus makes the direction of the change visible.
  if (change[0] != '-') change = "+" + change;
  return std::string("RegimeShiftResult(shifted=") + (r.shifted ? "true" : "false") + ", change=" + change +
         ", conf=" + fmt_fixed(r.confidence, 4) + ")";
}

std::string repr(const ContagionAlert& a) {
  return "ContagionAlert(source='" + a.source_market + "', score=" + fmt_fixed(a.contagion_score, 4) +
         ", affected=" + std::to_string(a.affected_markets.size()) + ")";
}

}  // namespace zv
