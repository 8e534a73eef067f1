#include "hive/criticality.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace zv::hive {

namespace {

constexpr double kTiny = 1e-15;

// Clamp that lets NaN through, so a NaN input stays visible in the result.
double clamp_nan(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

double mean_of(std::span<const double> x) {
  if (x.empty()) return 0.0;
  double s = 0.0;
  for (double v : x) s += v;
  return s / static_cast<double>(x.size());
}

double pop_std(std::span<const double> x) {
  if (x.empty()) return 0.0;
  double m = mean_of(x);
  double ss = 0.0;
  for (double v : x) ss += (v - m) * (v - m);
  return std::sqrt(ss / static_cast<double>(x.size()));
}

// The newest `m` values of x: series of different lengths are compared over
// the same, most recent, time span.
std::span<const double> newest(const std::vector<double>& x, std::size_t m) {
  return std::span<const double>(x).subspan(x.size() - m, m);
}

int three_state(double v, double theta) {
  if (v < -theta) return 0;
  if (v > theta) return 2;
  return 1;
}

}  // namespace

namespace criticality {

std::vector<double> log_returns(const std::vector<double>& prices) {
  std::vector<double> r;
  if (prices.size() < 2) return r;
  r.reserve(prices.size() - 1);
  for (std::size_t t = 0; t + 1 < prices.size(); ++t) {
    double v = std::log(prices[t + 1] / prices[t]);
    r.push_back(std::isfinite(v) ? v : 0.0);
  }
  return r;
}

double pair_correlation(const std::vector<double>& x, const std::vector<double>& y) {
  std::size_t m = std::min(x.size(), y.size());
  if (m < 2) return 0.0;
  auto xs = newest(x, m);
  auto ys = newest(y, m);
  double mx = mean_of(xs), my = mean_of(ys);
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    double dx = xs[i] - mx, dy = ys[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  double d = std::sqrt(sxx * syy);
  if (d < kTiny) return 0.0;
  return clamp_nan(sxy / d, -1.0, 1.0);
}

double contagion(const std::vector<std::vector<double>>& corr) {
  const std::size_t k = corr.size();
  if (k < 2) return 0.0;
  Eigen::MatrixXd c(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = corr[i][j];
  // The full symmetric eigendecomposition finds the top eigenvalue whatever
  // its eigenvector; an iteration from a fixed start can miss it entirely
  // (two opposed markets: the uniform start lies in the null space).
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c, Eigen::EigenvaluesOnly);
  double lambda = 1.0;
  if (es.info() == Eigen::Success) lambda = es.eigenvalues().maxCoeff();
  return clamp_nan(lambda / static_cast<double>(k), 0.0, 1.0);
}

double hurst_rs(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n < 20) return 0.5;
  std::vector<std::size_t> windows{10, 20};
  for (std::size_t w : {40u, 80u, 160u, 320u})
    if (w <= n) windows.push_back(w);
  std::vector<double> px, py;
  for (std::size_t w : windows) {
    std::size_t chunks = n / w;
    double sum_rs = 0.0;
    std::size_t kept = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      auto chunk = std::span<const double>(x).subspan(c * w, w);
      double m = mean_of(chunk);
      double s = pop_std(chunk);
      if (s < kTiny) continue;
      double y = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (double v : chunk) {
        y += v - m;
        lo = std::min(lo, y);
        hi = std::max(hi, y);
      }
      sum_rs += (hi - lo) / s;
      ++kept;
    }
    if (kept == 0) continue;
    double mean_rs = sum_rs / static_cast<double>(kept);
    if (mean_rs > 0.0) {
      px.push_back(std::log(static_cast<double>(w)));
      py.push_back(std::log(mean_rs));
    }
  }
  if (px.size() < 2) return 0.5;
  double mx = mean_of(px), my = mean_of(py);
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < px.size(); ++i) {
    sxy += (px[i] - mx) * (py[i] - my);
    sxx += (px[i] - mx) * (px[i] - mx);
  }
  if (std::abs(sxx) < kTiny) return 0.5;
  return clamp_nan(sxy / sxx, 0.0, 1.0);
}

double vol_at_stride(const std::vector<double>& x, std::size_t b) {
  const std::size_t n = x.size();
  if (b == 0 || b > n) return 0.0;
  double ss = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; i += b) {
    ss += x[i] * x[i];
    ++count;
  }
  return std::sqrt(ss / static_cast<double>(count));
}

double binned_entropy(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n == 0) return 1.0;
  auto [lo_it, hi_it] = std::minmax_element(x.begin(), x.end());
  double lo = *lo_it, range = *hi_it - *lo_it;
  if (range < kTiny) return 0.0;
  std::array<std::size_t, 20> bins{};
  for (double v : x) {
    double b = std::round((v - lo) / range * 19.0);
    std::size_t idx = b < 0.0 ? 0 : (b > 19.0 ? 19 : static_cast<std::size_t>(b));
    ++bins[idx];
  }
  double h = 0.0;
  for (std::size_t c : bins) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / static_cast<double>(n);
    h -= p * std::log(p);
  }
  return clamp_nan(h / std::log(20.0), 0.0, 1.0);
}

double transfer_entropy(const std::vector<double>& source, const std::vector<double>& target) {
  std::size_t m = std::min(source.size(), target.size());
  if (m < 10) return 0.0;
  auto src = newest(source, m);
  auto tgt = newest(target, m);
  double th_s = 0.5 * pop_std(src), th_t = 0.5 * pop_std(tgt);
  std::array<std::size_t, 27> c_tst{};  // (target prev, source prev, target next)
  std::array<std::size_t, 9> c_ts{};    // (target prev, source prev)
  std::array<std::size_t, 9> c_tt{};    // (target prev, target next)
  std::array<std::size_t, 3> c_t{};     // target prev
  for (std::size_t t = 1; t < m; ++t) {
    int tp = three_state(tgt[t - 1], th_t);
    int sp = three_state(src[t - 1], th_s);
    int tn = three_state(tgt[t], th_t);
    ++c_tst[static_cast<std::size_t>(tp * 9 + sp * 3 + tn)];
    ++c_ts[static_cast<std::size_t>(tp * 3 + sp)];
    ++c_tt[static_cast<std::size_t>(tp * 3 + tn)];
    ++c_t[static_cast<std::size_t>(tp)];
  }
  const double transitions = static_cast<double>(m - 1);
  double te = 0.0;
  for (std::size_t tp = 0; tp < 3; ++tp)
    for (std::size_t sp = 0; sp < 3; ++sp)
      for (std::size_t tn = 0; tn < 3; ++tn) {
        double c = static_cast<double>(c_tst[tp * 9 + sp * 3 + tn]);
        if (c == 0.0) continue;
        double p_next_given_both = c / static_cast<double>(c_ts[tp * 3 + sp]);
        double p_next_given_target = static_cast<double>(c_tt[tp * 3 + tn]) / static_cast<double>(c_t[tp]);
        if (p_next_given_target < kTiny) continue;
        te += (c / transitions) * std::log(p_next_given_both / p_next_given_target);
      }
  return te < 0.0 ? 0.0 : te;
}

}  // namespace criticality

CriticalityMonitor::CriticalityMonitor(double avalanche_reserve_pct, double avalanche_deploy_threshold,
                                       double total_capital)
    : avalanche_reserve_pct_(avalanche_reserve_pct),
      avalanche_deploy_threshold_(avalanche_deploy_threshold),
      total_capital_(total_capital),
      reserve_(avalanche_reserve_pct * total_capital) {}

CriticalityReport CriticalityMonitor::compute_report(const SeriesMap& price_series, const SeriesMap& volume_series,
                                                     const std::vector<double>& feed_spreads, double vpin_aggregate,
                                                     double bocpd_probability, double vine_tail_risk) {
  namespace cr = criticality;
  std::lock_guard lock(mu_);
  CriticalityReport rep;

  // Market order is the byte order of the ids (std::map's order).
  std::vector<std::vector<double>> returns;
  std::vector<const std::vector<double>*> volumes;  // per return series; null when absent
  for (const auto& [id, prices] : price_series) {
    if (prices.size() < 2) continue;
    returns.push_back(cr::log_returns(prices));
    auto v = volume_series.find(id);
    volumes.push_back(v == volume_series.end() ? nullptr : &v->second);
  }
  const std::size_t k = returns.size();

  std::vector<double> pooled;
  for (const auto& r : returns) pooled.insert(pooled.end(), r.begin(), r.end());
  const std::size_t n = pooled.size();

  // Co-movement and contagion.
  std::vector<std::vector<double>> corr(k, std::vector<double>(k, 1.0));
  double abs_sum = 0.0;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      double c = cr::pair_correlation(returns[i], returns[j]);
      corr[i][j] = corr[j][i] = c;
      abs_sum += std::abs(c);
    }
  if (k >= 2) rep.correlation_convergence = abs_sum / (static_cast<double>(k) * static_cast<double>(k - 1) / 2.0);
  rep.contagion_score = cr::contagion(corr);
  rep.regime_shift_detected = std::abs(rep.correlation_convergence - last_mean_abs_correlation_) > 0.3;
  last_mean_abs_correlation_ = rep.correlation_convergence;

  rep.hurst_exponent = cr::hurst_rs(pooled);

  std::array<double, 5> sig{};
  const std::array<std::size_t, 5> strides{1, 2, 5, 10, 20};
  for (std::size_t i = 0; i < strides.size(); ++i) sig[i] = cr::vol_at_stride(pooled, strides[i]);
  rep.vol_signature_noise = pop_std(sig);
  rep.two_scale_vol_ratio = sig[4] < kTiny ? 1.0 : sig[0] / sig[4];

  rep.market_entropy = cr::binned_entropy(pooled);

  double te_max = 0.0;
  for (std::size_t s = 0; s < k; ++s)
    for (std::size_t t = 0; t < k; ++t)
      if (s != t) te_max = std::max(te_max, cr::transfer_entropy(returns[s], returns[t]));
  rep.transfer_entropy_surge = te_max;

  rep.vpin_aggregate = vpin_aggregate;

  double s = 0.0;
  if (!feed_spreads.empty()) {
    for (double v : feed_spreads) s += v;
    s /= static_cast<double>(feed_spreads.size());
  }
  rep.liquidity_score = clamp_nan(1.0 - s, 0.0, 1.0);

  // Trend of the mean spread across calls: least-squares slope per call.
  spread_history_.push_back(s);
  const std::size_t hn = spread_history_.size();
  rep.spread_widening = 0.0;
  if (hn >= 2) {
    double sum_i = 0.0, sum_ii = 0.0, sum_v = 0.0, sum_iv = 0.0;
    for (std::size_t i = 0; i < hn; ++i) {
      double di = static_cast<double>(i), v = spread_history_[i];
      sum_i += di;
      sum_ii += di * di;
      sum_v += v;
      sum_iv += di * v;
    }
    double N = static_cast<double>(hn);
    double D = N * sum_ii - sum_i * sum_i;
    if (std::abs(D) >= kTiny) {
      double slope = (N * sum_iv - sum_i * sum_v) / D;
      if (slope > 0.0) rep.spread_widening = slope;
    }
  }

  // Amihud illiquidity: return t (price t to price t+1) over volume t, both
  // series read from their first element. Volumes are indexed like prices,
  // not like returns, so the newest-values alignment of two return series
  // would pair each return with the following period's volume.
  double amihud_sum = 0.0;
  std::size_t amihud_terms = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (!volumes[i]) continue;
    const auto& rs = returns[i];
    const auto& vs = *volumes[i];
    const std::size_t m = std::min(rs.size(), vs.size());
    for (std::size_t t = 0; t < m; ++t) {
      if (vs[t] > kTiny) {
        amihud_sum += std::abs(rs[t]) / vs[t];
        ++amihud_terms;
      }
    }
  }
  rep.amihud_ratio = amihud_terms == 0 ? 0.0 : amihud_sum / static_cast<double>(amihud_terms);

  rep.bocpd_probability = bocpd_probability;

  std::uint64_t exceed = 0;
  if (n >= 2) {
    double sigma = pop_std(pooled);
    for (double x : pooled)
      if (std::abs(x) > 2.0 * sigma) ++exceed;
  }
  rep.cusum_trigger_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(exceed, UINT32_MAX));

  rep.vine_tail_risk = vine_tail_risk;
  rep.timestamp = unix_now();
  return rep;
}

double CriticalityMonitor::avalanche_check(double market_drawdown) {
  std::lock_guard lock(mu_);
  double d = std::abs(market_drawdown);
  if (!(d > avalanche_deploy_threshold_ && reserve_ > 0.0)) return 0.0;
  double fraction = clamp_nan(d / avalanche_deploy_threshold_ - 1.0, 0.0, 1.0);
  double released = fraction * reserve_;
  if (std::isnan(released)) released = reserve_;
  reserve_ -= released;
  return released;
}

void CriticalityMonitor::replenish_reserve(double amount) {
  std::lock_guard lock(mu_);
  double cap = total_capital_ * avalanche_reserve_pct_;
  double sum = reserve_ + amount;
  reserve_ = std::isnan(sum) ? cap : std::min(sum, cap);
}

double CriticalityMonitor::reserve_remaining() const {
  std::lock_guard lock(mu_);
  return reserve_;
}

}  // namespace zv::hive
