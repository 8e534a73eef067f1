#include "quant/pricing/mm.hpp"

#include "quant/common/numeric.hpp"
#include "quant/common/window_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::quant {

namespace {

double ann(double sigma, bool annualize) { return annualize ? sigma * kSqrt365 : sigma; }

// Values held on the stack per block by the estimators that go through blocks.
constexpr std::size_t kBlock = 512;

// Log returns of consecutive valid pairs; a pair with an invalid price is skipped.
// The ratios are gathered first so the logarithms run over one array.
std::vector<double> valid_returns(std::span<const double> prices) {
  std::vector<double> r;
  if (prices.size() < 2) return r;
  r.resize(prices.size() - 1);
  std::size_t m = 0;
  for (std::size_t i = 1; i < prices.size(); ++i)
    if (positive_finite(prices[i - 1]) && positive_finite(prices[i])) r[m++] = prices[i] / prices[i - 1];
  r.resize(m);
  kern::log_inplace(r.data(), m);
  return r;
}

double sample_var(std::span<const double> x, double divisor) {
  if (x.empty()) return 0.0;
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  return ss / divisor;
}

}  // namespace

double reservation_price(double mid, double inventory, double gamma, double volatility, double time_horizon) {
  if (all_finite({mid, inventory, gamma, volatility, time_horizon}))
    return mid - time_horizon * (inventory * gamma * volatility * volatility);
  return std::isfinite(mid) ? mid : 0.0;
}

double optimal_spread(double volatility, double inventory, double gamma, double kappa, double time_horizon) {
  if (!all_finite({volatility, inventory, gamma, kappa, time_horizon}) || !(kappa > 0) || !(gamma > 0)) return 0.0;
  double s = (2.0 / gamma) * std::log(1.0 + gamma / kappa) + volatility * gamma * volatility * time_horizon;
  return std::isfinite(s) ? std::max(0.0, s) : 0.0;
}

GlftQuote glft_quote(double gamma, double kappa, double intensity, double volatility) {
  if (!all_finite({gamma, kappa, intensity, volatility}) || !(gamma > 0) || !(kappa > 0) || !(intensity > 0) ||
      volatility < 0)
    return {};
  const double ratio = gamma / kappa;
  const double c1 = std::log1p(ratio) / gamma;
  const double c2 = std::sqrt(gamma / (2.0 * intensity * kappa) * std::pow(1.0 + ratio, kappa / gamma + 1.0));
  GlftQuote q{c1 + 0.5 * volatility * c2, volatility * c2};
  if (!std::isfinite(q.half_spread) || !std::isfinite(q.skew)) return {};
  return q;
}

double competitive_spread(double base_spread, double book_spread, double book_imbalance, double aggression) {
  if (!std::isfinite(base_spread)) return 0.04;
  if (!all_finite({book_spread, book_imbalance, aggression})) return std::clamp(base_spread, 0.001, 1.0);
  double a = std::clamp(aggression, 0.0, 1.0);
  double m = std::clamp(book_imbalance, -1.0, 1.0);
  double blend = book_spread * a + base_spread * (1.0 - a);
  double factor = 1.0 - 0.1 * std::fabs(m);
  double v = factor * blend;
  return std::isnan(v) ? 0.04 : std::clamp(v, 0.001, 1.0);
}

std::pair<double, double> mm_size(double base_size, double inventory, double max_position, double fill_rate,
                                  double skew_factor) {
  if (!all_finite({base_size, inventory, max_position, fill_rate, skew_factor}) || !(max_position > 0) ||
      !(base_size > 0))
    return {0.0, 0.0};
  double o = std::clamp(inventory / max_position, -1.0, 1.0);
  double t = std::clamp(skew_factor, 0.0, 1.0);
  double v = 1.0 + 0.5 * std::clamp(fill_rate, 0.0, 1.0);
  double bid = base_size * (1.0 - t * std::max(o, 0.0)) * v;
  double ask = base_size * (1.0 + t * std::min(o, 0.0)) * v;
  if (!std::isfinite(bid) || !std::isfinite(ask)) return {0.0, 0.0};
  return {bid, ask};
}

double toxicity_adjusted_spread(double base_spread, double vpin, double sensitivity) {
  double s = base_spread;
  if (all_finite({base_spread, vpin, sensitivity}))
    s = base_spread * (1.0 + std::clamp(sensitivity, 0.0, 10.0) * std::clamp(vpin, 0.0, 1.0));
  return std::isnan(s) ? s : std::clamp(s, 0.0, 1.0);
}

double estimate_volatility(std::span<const double> prices, bool annualize) {
  if (prices.size() < 2) return 0.0;
  // Returns go through in blocks on the stack: each block's mean and squared
  // deviations from it are summed in two passes, and the blocks are merged
  // by the pairwise update of Chan, Golub and LeVeque (exact in exact
  // arithmetic, stable in floating point). A skipped pair gets ratio 1
  // (log exactly 0), is not counted, and is set to its block's mean before
  // the deviations are summed, so it adds nothing there either.
  const std::size_t m = prices.size() - 1;
  double x[kBlock];
  double mean = 0.0, m2 = 0.0, count = 0.0;
  for (std::size_t b = 0; b < m; b += kBlock) {
    const std::size_t len = std::min(kBlock, m - b);
    const std::size_t c = kern::valid_pair_ratios(prices.data() + b, len, x);
    if (c == 0) continue;
    kern::log_inplace_wide(x, len);
    const double cd = static_cast<double>(c);
    const double bm = kern::sum_lanes(x, len) / cd;
    if (c != len)
      for (std::size_t i = 0; i < len; ++i)
        if (!(positive_finite(prices[b + i]) && positive_finite(prices[b + i + 1]))) x[i] = bm;
    const double bss = kern::sum_sq_dev_lanes(x, len, bm);
    const double total = count + cd;
    const double delta = bm - mean;
    mean += delta * (cd / total);
    m2 += bss + delta * delta * (count * cd / total);
    count = total;
  }
  if (count == 0.0) return 0.0;
  return ann(std::sqrt(m2 / count), annualize);
}

double ewma_vol(std::span<const double> prices, std::uint64_t span, bool annualize) {
  if (prices.size() < 2 || span == 0) return 0.0;
  std::vector<double> r = valid_returns(prices);
  if (r.empty()) return 0.0;
  double lambda = 2.0 / (static_cast<double>(span) + 1.0);
  double var = r[0] * r[0];
  for (std::size_t i = 1; i < r.size(); ++i) var = var * (1.0 - lambda) + lambda * r[i] * r[i];
  return ann(std::sqrt(var), annualize);
}

std::vector<double> rolling_vol(std::span<const double> prices, std::uint64_t window, bool annualize,
                                const std::function<void()>& between_steps) {
  std::vector<double> out;
  if (window < 2 || prices.size() < 2) return out;
  const std::size_t nr = prices.size() - 1;
  // An invalid pair keeps its place with ratio 1, whose log is exactly 0.
  std::vector<double> r(nr);
  for (std::size_t i = 1; i < prices.size(); ++i)
    r[i - 1] = positive_finite(prices[i - 1]) && positive_finite(prices[i]) ? prices[i] / prices[i - 1] : 1.0;
  kern::log_inplace(r.data(), nr);
  if (nr < window) return out;
  const std::size_t w = static_cast<std::size_t>(window);
  const std::size_t count = prices.size() - w;
  // Each window's mean and deviations are still summed afresh from its own
  // returns; the kernels only run neighbouring windows side by side. Windows
  // are independent, so blocks of about a million terms give the same bits
  // and let a wide window over a long series still check for Ctrl-C.
  std::vector<double> m(count);
  out.resize(count);
  const std::size_t block = std::max<std::size_t>(64, (std::size_t{1} << 20) / w);
  for (std::size_t j = 0; j < count; j += block) {
    const std::size_t k = std::min(block, count - j);
    kern::window_means(r.data() + j, w, k, m.data() + j);
    kern::window_cross_dev(r.data() + j, m.data() + j, r.data() + j, m.data() + j, w, k, out.data() + j);
    if (between_steps) between_steps();
  }
  const double wd = static_cast<double>(w);
  for (double& v : out) v = ann(std::sqrt(v / wd), annualize);
  return out;
}

// Bars go through in blocks held on the stack (kBlock): the ratios of a
// block first, then their logs, then the block's sum, with no allocation.

double parkinson_vol(std::span<const double> highs, std::span<const double> lows, bool annualize) {
  std::size_t n = std::min(highs.size(), lows.size());
  if (n == 0) return 0.0;
  // A bar that does not count gets ratio 1: its log is exactly 0 and adds nothing.
  double x[kBlock];
  double sum = 0.0;
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t len = std::min(kBlock, n - b);
    kern::parkinson_ratios(highs.data() + b, lows.data() + b, len, x);
    kern::log_inplace_wide(x, len);
    sum += kern::sum_sq_dev_lanes(x, len, 0.0);
  }
  return ann(std::sqrt(sum / (4.0 * std::log(2.0) * static_cast<double>(n))), annualize);
}

double garman_klass_vol(std::span<const double> opens, std::span<const double> highs,
                        std::span<const double> lows, std::span<const double> closes, bool annualize) {
  std::size_t n = std::min({opens.size(), highs.size(), lows.size(), closes.size()});
  // A bar that does not count gets both ratios 1 (logs exactly 0): it adds
  // nothing to the sum and is left out of the count.
  double hl[kBlock], co[kBlock];
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t len = std::min(kBlock, n - b);
    count += kern::garman_klass_ratios(opens.data() + b, highs.data() + b, lows.data() + b, closes.data() + b, len,
                                       hl, co);
    kern::log_inplace_wide(hl, len);
    kern::log_inplace_wide(co, len);
    sum += kern::half_sq_minus_lanes(hl, co, len, 0.3862943611198906);
  }
  if (count == 0) return 0.0;
  return ann(std::sqrt(std::max(sum / static_cast<double>(count), 0.0)), annualize);
}

double yang_zhang_vol(std::span<const double> opens, std::span<const double> highs,
                      std::span<const double> lows, std::span<const double> closes, bool annualize) {
  std::size_t n = std::min({opens.size(), highs.size(), lows.size(), closes.size()});
  if (n < 2) return 0.0;
  std::vector<double> overnight, open_close;
  double rs = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    double o = opens[i], h = highs[i], l = lows[i], c = closes[i], c0 = closes[i - 1];
    if (!(positive_finite(o) && positive_finite(h) && positive_finite(l) && positive_finite(c) && positive_finite(c0))) continue;
    overnight.push_back(std::log(o / c0));
    open_close.push_back(std::log(c / o));
    rs += std::log(h / c) * std::log(h / o) + std::log(l / c) * std::log(l / o);
  }
  std::size_t m = overnight.size();
  if (m == 0) return 0.0;
  double md = static_cast<double>(m);
  double d = m > 1 ? md - 1.0 : 1.0;
  double v_on = sample_var(overnight, d), v_oc = sample_var(open_close, d), v_rs = rs / md;
  double k = m > 1 ? 0.34 / (1.34 + (md + 1.0) / (md - 1.0)) : 0.0;
  double var = v_on + k * v_oc + (1.0 - k) * v_rs;
  return ann(std::sqrt(std::max(var, 0.0)), annualize);
}

}  // namespace zv::quant
