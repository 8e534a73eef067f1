#include "quant/execution/vol_signature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

// Squared log returns over pairs k apart. A pair with a non-positive (or
// non-finite) price at either end is skipped: treating it as a zero return,
// or letting it poison the sum, would distort every estimate built on it.
// Squared log returns over the pairs k apart starting at offset s: a function
// of its own, so that rv_step can call between_steps between offsets without
// slowing this loop down.
[[gnu::noinline]] double offset_sum(const std::vector<double>& p, std::size_t s, std::size_t k) {
  const std::size_t n = p.size();
  double sum = 0.0;
  for (std::size_t j = s; j + k <= n - 1; j += k) {
    if (!positive_finite(p[j]) || !positive_finite(p[j + k])) continue;
    double r = std::log(p[j + k] / p[j]);
    sum += r * r;
  }
  return sum;
}

double rv_step(const std::vector<double>& p, std::size_t k, const std::function<void()>& between_steps = {}) {
  const std::size_t n = p.size();
  if (k == 0 || n < k + 1) return 0.0;
  double total = 0.0;
  for (std::size_t s = 0; s < k; ++s) {
    if (between_steps) between_steps();
    total += offset_sum(p, s, k);
  }
  return finite_or_zero(total / static_cast<double>(k));
}

double noise_var(const std::vector<double>& p) {
  if (p.size() < 3) return 0.0;
  std::vector<double> r;
  for (std::size_t j = 1; j < p.size(); ++j)
    if (positive_finite(p[j - 1]) && positive_finite(p[j])) r.push_back(std::log(p[j] / p[j - 1]));
  if (r.size() < 2) return 0.0;
  double mean = 0.0;
  for (double v : r) mean += v;
  mean /= static_cast<double>(r.size());
  double c = 0.0;
  for (std::size_t l = 1; l < r.size(); ++l) c += (r[l] - mean) * (r[l - 1] - mean);
  c /= static_cast<double>(r.size() - 1);
  double eta = -c;
  return eta > 0.0 ? eta : 0.0;
}

double tsrv(const std::vector<double>& p, std::uint64_t k) {
  const std::size_t n = p.size();
  if (static_cast<std::uint64_t>(n) <= k) return 0.0;
  double fast = rv_step(p, 1);
  double slow = rv_step(p, static_cast<std::size_t>(k));
  double nm1 = static_cast<double>(n - 1);
  double value = slow - ((nm1 / static_cast<double>(k)) / nm1) * fast;
  return std::sqrt(std::max(value, 0.0));
}

// Round half away from zero into the unsigned range, saturating.
std::uint64_t round_u64(double x) {
  if (!(x > 0)) return 0;
  double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

SignaturePlot volatility_signature(const std::vector<double>& prices, std::optional<std::uint64_t> max_freq,
                                   std::uint64_t n_points, const std::function<void()>& between_steps) {
  const std::size_t n = prices.size();
  if (n < 10) throw ArgError::value("need at least 10 prices for signature plot");
  std::uint64_t m = max_freq ? *max_freq : static_cast<std::uint64_t>(n / 4);
  std::uint64_t kmax = std::min<std::uint64_t>(n / 2, std::max<std::uint64_t>(m, 2));
  std::uint64_t l = std::min<std::uint64_t>(kmax, std::max<std::uint64_t>(n_points, 3));
  SignaturePlot out;
  const double lk = std::log(static_cast<double>(kmax));
  for (std::uint64_t i = 0; i < l; ++i) {
    double x = std::exp(static_cast<double>(i) / static_cast<double>(l - 1) * lk);
    std::uint64_t k = std::clamp<std::uint64_t>(round_u64(x), 1, kmax);
    if (out.frequencies.empty() || out.frequencies.back() != k) out.frequencies.push_back(k);
  }
  double best_vol = std::numeric_limits<double>::max();
  for (std::uint64_t k : out.frequencies) {
    double rv = rv_step(prices, static_cast<std::size_t>(k), between_steps);
    double vol = finite_or_zero(std::sqrt(rv));
    out.realized_vols.push_back(vol);
    if (rv > 0 && vol < best_vol) {
      best_vol = vol;
      out.optimal_frequency = k;
    }
  }
  if (between_steps) between_steps();
  out.noise_variance = finite_or_zero(noise_var(prices));
  if (between_steps) between_steps();
  out.two_scale_rv = finite_or_zero(tsrv(prices, std::max<std::uint64_t>(out.optimal_frequency, 2)));
  return out;
}

double two_scale_realized_vol(const std::vector<double>& prices, std::uint64_t slow_freq) {
  if (prices.size() < 10) throw ArgError::value("need at least 10 prices");
  return finite_or_zero(tsrv(prices, std::max<std::uint64_t>(slow_freq, 2)));
}

double noise_variance_estimate(const std::vector<double>& prices) { return finite_or_zero(noise_var(prices)); }

std::uint64_t optimal_sampling_frequency(const std::vector<double>& prices) {
  const std::size_t n = prices.size();
  if (n < 10) return 1;
  double eta = noise_var(prices);
  if (eta <= 1e-15) return 1;
  double rv = rv_step(prices, 1);
  double nd = static_cast<double>(n);
  double g = rv * rv / std::max(nd, 1.0);
  if (g <= 1e-15) return 1;
  std::uint64_t k = round_u64(std::pow(eta * nd / g, 0.3333333333333333));
  if (k == 0) k = 1;
  return std::min<std::uint64_t>(n / 4, k);
}

std::string repr(const SignaturePlot& p) {
  return "SignaturePlot(n_points=" + std::to_string(p.frequencies.size()) + ", optimal_freq=" +
         std::to_string(p.optimal_frequency) + ", tsrv=" + fmt_fixed(p.two_scale_rv, 6) + ", noise_var=" +
         fmt_fixed(p.noise_variance, 8) + ")";
}

}  // namespace zv::quant
