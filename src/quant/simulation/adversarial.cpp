/*
 * Builds the orders that four kinds of simulated market opponent would place, and scores how much
 * a profit series suffers under them. The action functions work from their arguments alone and
 * return plain AdversaryAction values; nothing here keeps state between calls. Scoring is a
 * separate path: compute_simulation_metrics runs series_metrics over a baseline and an adversarial
 * series, then derives the impacts from the two summaries. vulnerability_score serves callers that
 * already hold the totals and ratios. Several branches exist only to decide what a NaN price or
 * ratio turns into.
 */
#include "quant/simulation/adversarial.hpp"

#include <algorithm>
#include <cmath>

#include "core/numfmt.hpp"
#include "core/random.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

using quant::finite_or_zero;

namespace {

// Initialises the aggregate by position, so the argument order here must follow the field order of
// AdversaryAction.
AdversaryAction action(AdversaryType t, const std::string& market, std::string side, double size, double price,
                       bool cancel, std::string description) {
  return AdversaryAction{t, market, std::move(side), size, price, cancel, std::move(description)};
}

}  // namespace

// The enumerator's value is the index into names, with no range check, so t must be a declared
// enumerator.
std::string_view adversary_name(AdversaryType t) {
  return EnumTraits<AdversaryType>::names[static_cast<std::size_t>(t)];
}

std::string repr(const AdversaryConfig& c) {
  return "AdversaryConfig(type=" + std::string(adversary_name(c.adversary_type)) + ", market='" + c.market_id +
         "', intensity=" + fmt_fixed(c.intensity, 2) + ")";
}

std::string repr(const AdversaryAction& a) {
  return "AdversaryAction(" + std::string(adversary_name(a.adversary_type)) + ", " + a.side +
         ", size=" + fmt_fixed(a.size, 2) + ", price=" + fmt_fixed(a.price, 4) + ")";
}

std::string repr(const SimulationMetrics& m) {
  return "SimulationMetrics(pnl=" + fmt_fixed(m.total_pnl, 4) + ", dd=" + fmt_fixed(m.max_drawdown, 4) +
         ", sharpe=" + fmt_fixed(m.sharpe_ratio, 4) + ")";
}

std::string repr(const AdversarialResult& r) {
  return "AdversarialResult(pnl_impact=" + fmt_fixed(r.pnl_impact, 4) +
         ", vuln_score=" + fmt_fixed(r.vulnerability_score, 4) + ")";
}

AdversaryAction whale_action(const std::string& market_id, double current_price, double avg_size, double intensity,
                             std::uint64_t seed) {
  Lcg64 g(seed, 1);
  // The size draw comes before the side draw; swapping them would change the action that a given
  // seed produces.
  const double u1 = g.uniform();
  // A draw of 0.5 with avg_size 100 and intensity 1 gives 6.5 * 100 = 650.
  const double size = (u1 * 7.0 + 3.0) * (avg_size * intensity);
  const bool buy = g.uniform() > 0.5;
  double price = buy ? current_price + intensity * 0.02 : current_price - intensity * 0.02;
  // std::max(0.01, NaN) returns 0.01, which would pass a bad input off as a real quote, so a NaN
  // price skips the clamp and stays NaN.
  if (!std::isnan(price)) price = std::min(0.99, std::max(0.01, price));
  const std::string side = buy ? "buy" : "sell";
  return action(AdversaryType::Whale, market_id, side, size, price, false,
                "Whale " + side + " " + fmt_fixed(size, 0) + " @ " + fmt_fixed(price, 4));
}

AdversaryAction front_runner_action(const std::string& market_id, const std::string& detected_side,
                                    double detected_price, double detected_size, double edge_bps) {
  // 50 basis points become 0.005, so a detected buy at 0.60 is answered at 0.595 and a sell at
  // 0.605.
  const double edge = edge_bps / 10000.0;
  double price;
  if (detected_side == "buy") {
    price = detected_price - edge;
    price = std::isnan(price) ? 0.01 : std::max(0.01, price);
  } else {
    // Every side text other than "buy" lands here and is copied unchanged into the action. Unlike
    // in whale_action, a NaN price becomes the bound.
    price = detected_price + edge;
    price = std::isnan(price) ? 0.99 : std::min(0.99, price);
  }
  const double size = detected_size * 0.5;
  return action(AdversaryType::FrontRunner, market_id, detected_side, size, price, false,
                "Front-run " + detected_side + " " + fmt_fixed(size, 0) + " @ " + fmt_fixed(price, 4));
}

std::vector<AdversaryAction> spoofing_action(const std::string& market_id, double current_price, double spoof_size,
                                             std::uint32_t levels) {
  std::vector<AdversaryAction> out;
  out.reserve(levels);
  for (std::uint32_t i = 1; i <= levels && i != 0; ++i) {
    double price = current_price - static_cast<double>(i) * 0.01;
    // Deep levels pile up on the floor: from 0.03, four levels give 0.02, 0.01, 0.01 and 0.01.
    price = std::isnan(price) ? 0.01 : std::max(0.01, price);
    out.push_back(action(AdversaryType::Spoofing, market_id, "buy", spoof_size, price, true,
                         "Spoof bid level " + std::to_string(i)));
    if (i == levels) break;  // levels may be the largest 32-bit value
  }
  return out;
}

std::vector<AdversaryAction> liquidity_drainer_action(const std::string& market_id, double bid_price,
                                                      double ask_price, double available_size) {
  std::vector<AdversaryAction> out;
  // The negated test also catches a NaN size, which yields no actions just as zero and negative
  // sizes do.
  if (!(available_size > 0.0)) return out;
  if (bid_price > 0.0)
    out.push_back(action(AdversaryType::LiquidityDrainer, market_id, "sell", available_size, bid_price, false,
                         "Drain bids: sell " + fmt_fixed(available_size, 0) + " @ " + fmt_fixed(bid_price, 4)));
  if (ask_price > 0.0)
    out.push_back(action(AdversaryType::LiquidityDrainer, market_id, "buy", available_size, ask_price, false,
                         "Drain asks: buy " + fmt_fixed(available_size, 0) + " @ " + fmt_fixed(ask_price, 4)));
  return out;
}

SimulationMetrics series_metrics(const std::vector<double>& x) {
  SimulationMetrics m;
  const std::size_t n = x.size();
  if (n == 0) return m;
  double total = 0.0;
  for (double v : x) total += v;
  const double nf = static_cast<double>(n);
  const double mean = total / nf;
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  // Sample deviation with n - 1. A single value divides by 1 instead, giving a deviation of 0 and
  // so a ratio of 0.
  const double sd = std::sqrt(ss / (n > 1 ? static_cast<double>(n - 1) : 1.0));
  double sharpe = sd > 1e-10 ? mean / sd : 0.0;
  // The peak starts at 0, the level before the first value, so an opening loss already counts as
  // drawdown. For {1, -2, 3} the running sum is 1, -1, 2 and the drawdown is 1 - (-1) = 2.
  double cum = 0.0, peak = 0.0, dd = 0.0;
  std::uint64_t wins = 0;
  for (double v : x) {
    cum += v;
    if (cum > peak) peak = cum;  // a NaN never replaces the maximum
    const double d = peak - cum;
    if (d > dd) dd = d;
    if (v > 0.0) ++wins;
  }
  m.total_pnl = finite_or_zero(total);
  m.max_drawdown = finite_or_zero(dd);
  m.sharpe_ratio = finite_or_zero(sharpe);
  m.num_trades = n;
  m.win_rate = finite_or_zero(static_cast<double>(wins) / nf);
  return m;
}

AdversarialResult compute_simulation_metrics(const std::vector<double>& baseline,
                                             const std::vector<double>& adversarial) {
  AdversarialResult r;
  r.baseline = series_metrics(baseline);
  r.adversarial = series_metrics(adversarial);
  r.pnl_impact = finite_or_zero(r.adversarial.total_pnl - r.baseline.total_pnl);
  r.drawdown_impact = finite_or_zero(r.adversarial.max_drawdown - r.baseline.max_drawdown);
  r.sharpe_impact = finite_or_zero(r.adversarial.sharpe_ratio - r.baseline.sharpe_ratio);
  // The score is the share of the baseline's absolute total that was lost: 10 falling to 4 scores
  // 0.6, and a gain scores 0. With a baseline near zero there is nothing to divide by, so any
  // adversarial loss scores 1.
  const double base = std::fabs(r.baseline.total_pnl);
  if (base > 1e-10)
    r.vulnerability_score = std::min(1.0, std::max(0.0, -r.pnl_impact / base));
  else
    r.vulnerability_score = r.adversarial.total_pnl < 0.0 ? 1.0 : 0.0;
  return r;
}

double vulnerability_score(double baseline_sharpe, double adversarial_sharpe, double baseline_pnl,
                           double adversarial_pnl) {
  // Each part contributes at most one half. A ratio falling from 2 to 1 gives 0.25 and a profit
  // falling from 100 to 40 gives 0.3, so the score is 0.55.
  double a = 0.0, b = 0.0;
  if (baseline_sharpe > 0.0)
    a = 0.5 * std::min(1.0, std::max(0.0, (baseline_sharpe - adversarial_sharpe) / baseline_sharpe));
  if (std::fabs(baseline_pnl) > 1e-10)
    b = 0.5 * std::min(1.0, std::max(0.0, (baseline_pnl - adversarial_pnl) / std::fabs(baseline_pnl)));
  // std::min/max return their first argument on NaN, so test the parts themselves.
  const double ra = (baseline_sharpe > 0.0) ? (baseline_sharpe - adversarial_sharpe) / baseline_sharpe : 0.0;
  const double rb = std::fabs(baseline_pnl) > 1e-10 ? (baseline_pnl - adversarial_pnl) / std::fabs(baseline_pnl) : 0.0;
  // The clamps above turn a NaN part into 0, which would leave a score resting on the other part
  // alone; here one NaN part voids the whole score.
  if (std::isnan(ra) || std::isnan(rb)) return 0.0;
  const double s = a + b;
  if (std::isnan(s)) return 0.0;
  return std::min(1.0, std::max(0.0, s));
}

}  // namespace zv
