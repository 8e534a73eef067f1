#include "engine/parity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Below this a sum of squares is treated as zero: the regression is degenerate.
constexpr double kTinySumSq = 1e-30;

const char* flag(bool b) { return b ? "true" : "false"; }

double mean_of(std::span<const double> v, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += v[i];
  return s / static_cast<double>(to - from);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reprs

std::string repr(const ParityResult& r) {
  return "ParityResult(" + r.market_id + " yes=" + fmt_fixed(r.yes_price, 4) + " no=" + fmt_fixed(r.no_price, 4) +
         " dev=" + fmt_fixed(r.deviation, 4) + " violation=" + flag(r.is_violation) + ")";
}

std::string repr(const ArbitrageOpportunity& o) {
  return "ArbitrageOpportunity(" + o.market_id + " buy@" + o.buy_exchange + "=" + fmt_fixed(o.buy_price, 4) +
         " sell@" + o.sell_exchange + "=" + fmt_fixed(o.sell_price, 4) + " edge=" + fmt_fixed(o.raw_edge, 4) +
         " net=" + fmt_fixed(o.net_edge, 4) + " size=" + fmt_fixed(o.max_size, 1) + ")";
}

std::string repr(const LatencyArbOpportunity& o) {
  return "LatencyArbOpportunity(dir=" + o.direction + " expected=" + fmt_fixed(o.expected_price, 4) +
         " market=" + fmt_fixed(o.market_price, 4) + " edge=" + fmt_fixed(o.edge, 4) +
         " stale=" + fmt_fixed(o.staleness_ms, 0) + "ms)";
}

std::string repr(const EventArbitrageOpportunity& o) {
  return "EventArbitrageOpportunity(event='" + o.event_id + "' sum=" + fmt_fixed(o.price_sum, 4) +
         " overround=" + fmt_fixed(o.overround, 4) + " dir=" + o.direction + " edge=" + fmt_fixed(o.net_edge, 4) +
         ")";
}

std::string repr(const ParityArbitrageOpportunity& o) {
  return "ParityArbitrageOpportunity(" + o.market_id + " yes_ask=" + fmt_fixed(o.yes_ask, 4) +
         " no_ask=" + fmt_fixed(o.no_ask, 4) + " cost=" + fmt_fixed(o.total_cost, 4) +
         " edge=" + fmt_fixed(o.net_edge, 4) + ")";
}

// ---------------------------------------------------------------------------
// Detection rules

ParityResult check_parity(std::string market_id, double yes_price, double no_price, double threshold,
                          std::string exchange) {
  ParityResult r;
  r.market_id = std::move(market_id);
  r.yes_price = yes_price;
  r.no_price = no_price;
  r.exchange = std::move(exchange);
  if (!std::isfinite(yes_price) || !std::isfinite(no_price)) {
    r.deviation = kNaN;
    r.is_violation = false;
  } else {
    r.deviation = std::fabs(yes_price + no_price - 1.0);
    r.is_violation = r.deviation > threshold;
  }
  return r;
}

std::optional<ParityResult> check_event_parity(std::string event_id, const std::vector<double>& prices,
                                               double threshold, std::string exchange) {
  // A NaN price is "not at most 0", so it keeps the check alive and then
  // poisons the figures below rather than vanishing silently.
  const bool any_price = std::any_of(prices.begin(), prices.end(), [](double p) { return !(p <= 0.0); });
  if (!any_price) return std::nullopt;

  ParityResult r;
  r.market_id = std::move(event_id);
  r.exchange = std::move(exchange);
  if (!std::all_of(prices.begin(), prices.end(), [](double p) { return std::isfinite(p); })) {
    r.yes_price = r.no_price = r.deviation = kNaN;
    r.is_violation = false;
    return r;
  }
  double sum = 0.0;
  for (double p : prices) sum += p;
  r.yes_price = sum;
  r.no_price = 1.0 - sum;
  r.deviation = std::fabs(sum - 1.0);
  r.is_violation = r.deviation > threshold;
  return r;
}

std::vector<ArbitrageOpportunity> detect_cross_venue_arbitrage(const std::string& market_id,
                                                               const std::vector<VenueQuote>& quotes,
                                                               double max_liquidity) {
  std::vector<ArbitrageOpportunity> out;
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    for (std::size_t j = i + 1; j < quotes.size(); ++j) {
      const VenueQuote& qi = quotes[i];
      const VenueQuote& qj = quotes[j];
      const double a = qj.bid - qi.ask;  // buy on i, sell on j
      const double b = qi.bid - qj.ask;  // buy on j, sell on i
      const VenueQuote* buy = nullptr;
      const VenueQuote* sell = nullptr;
      double raw = 0.0;
      if (a > 0.0 && a > b) {
        buy = &qi, sell = &qj, raw = a;
      } else if (b > 0.0) {
        buy = &qj, sell = &qi, raw = b;
      } else {
        continue;
      }
      ArbitrageOpportunity o;
      o.market_id = market_id;
      o.buy_exchange = buy->exchange;
      o.sell_exchange = sell->exchange;
      o.buy_price = buy->ask;
      o.sell_price = sell->bid;
      o.raw_edge = raw;
      o.net_edge = raw - (sell->fee_rate * sell->bid + buy->fee_rate * buy->ask);
      o.max_size = max_liquidity;
      o.is_executable = o.net_edge > 0.0 && max_liquidity > 0.0;
      out.push_back(std::move(o));
    }
  }
  return out;
}

std::optional<EventArbitrageOpportunity> detect_event_arbitrage(std::string event_id, std::string exchange,
                                                                const std::vector<double>& prices,
                                                                double fee_rate) {
  // An event without outcomes has nothing to buy or sell: without this guard
  // its empty sum would read as a 100% underpriced book.
  if (prices.empty()) return std::nullopt;
  double sum = 0.0;
  for (double p : prices) {
    // A non-finite price would carry NaN edges into an "executable" result.
    if (!(p > 0.0) || !std::isfinite(p)) return std::nullopt;
    sum += p;
  }
  const double n = static_cast<double>(prices.size());
  const double overround = sum - 1.0;
  const double fees = fee_rate * n;
  if (std::fabs(overround) <= fees) return std::nullopt;
  const double net = std::fabs(overround) - fees;
  if (net <= 0.0) return std::nullopt;

  EventArbitrageOpportunity o;
  o.event_id = std::move(event_id);
  o.exchange = std::move(exchange);
  o.price_sum = sum;
  o.overround = overround;
  o.direction = overround < 0.0 ? "buy_all" : "sell_all";
  o.net_edge = net;
  o.is_executable = true;
  return o;
}

std::optional<ParityArbitrageOpportunity> detect_parity_arbitrage(std::string market_id, std::string exchange,
                                                                  double yes_bid, double yes_ask, double fee_rate,
                                                                  double max_size) {
  if (!is_two_sided(yes_bid, yes_ask)) return std::nullopt;
  const double no_ask = 1.0 - yes_bid;
  if (!std::isfinite(yes_ask) || !std::isfinite(no_ask) || !(no_ask > 0.0)) return std::nullopt;
  const double total = yes_ask + no_ask;
  const double raw = 1.0 - total;
  const double net = raw - 2.0 * fee_rate;
  if (!(net > 0.0)) return std::nullopt;

  ParityArbitrageOpportunity o;
  o.market_id = std::move(market_id);
  o.exchange = std::move(exchange);
  o.yes_ask = yes_ask;
  o.no_ask = no_ask;
  o.total_cost = total;
  o.raw_edge = raw;
  o.net_edge = net;
  o.max_size = max_size;
  o.is_executable = net > 0.0 && max_size > 0.0;
  return o;
}

std::optional<LatencyArbOpportunity> detect_latency_arbitrage(const LatencyInputs& in, double sensitivity,
                                                              double min_age_ms, double min_edge, double fee_rate) {
  if (!is_two_sided(in.market_bid, in.market_ask)) return std::nullopt;
  const double baseline = in.ref_bid > 0.0 ? in.ref_bid : in.ref_price;
  if (!std::isfinite(in.ref_price) || !std::isfinite(baseline) || !std::isfinite(in.market_bid) ||
      !std::isfinite(in.market_ask))
    return std::nullopt;
  if (min_age_ms > in.staleness_ms) return std::nullopt;

  const double change = in.ref_price - baseline;
  const double mid = (in.market_bid + in.market_ask) * 0.5;
  const double expected = std::clamp(mid + sensitivity * change, 0.01, 0.99);

  LatencyArbOpportunity o;
  if (expected > in.market_ask + fee_rate + min_edge) {
    o.direction = "buy";
    o.market_price = in.market_ask;
    o.edge = expected - in.market_ask - fee_rate;
  } else if (in.market_bid - fee_rate - min_edge > expected) {
    o.direction = "sell";
    o.market_price = in.market_bid;
    o.edge = in.market_bid - expected - fee_rate;
  } else {
    return std::nullopt;
  }
  o.expected_price = expected;
  o.staleness_ms = in.staleness_ms;
  o.ref_price_change = change;
  return o;
}

// ---------------------------------------------------------------------------
// Pairs-trading statistics

CointegrationResult cointegration_test(std::span<const double> prices_a, std::span<const double> prices_b) {
  if (prices_a.size() != prices_b.size())
    throw ArgError::value("prices_a and prices_b must have the same length");
  const std::size_t n = prices_a.size();
  if (n < 5) throw ArgError::value("need at least 5 observations for cointegration test");
  auto finite = [](std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (!finite(prices_a) || !finite(prices_b)) throw ArgError::value("price series contain non-finite values");

  const double mean_a = mean_of(prices_a, 0, n);
  const double mean_b = mean_of(prices_b, 0, n);
  double s_ab = 0.0, s_bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double db = prices_b[i] - mean_b;
    s_ab += db * (prices_a[i] - mean_a);
    s_bb += db * db;
  }
  if (s_bb < kTinySumSq) throw ArgError::value("prices_b has zero variance");

  CointegrationResult out;
  out.hedge_ratio = s_ab / s_bb;
  out.residuals.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.residuals[i] = prices_a[i] - out.hedge_ratio * prices_b[i];

  // Dickey-Fuller: regress the first difference on the lagged level, with a
  // constant and no lagged differences; the statistic is gamma's t value.
  const std::vector<double>& r = out.residuals;
  const std::size_t m = n - 1;
  double x_bar = 0.0, y_bar = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    x_bar += r[i - 1];
    y_bar += r[i] - r[i - 1];
  }
  x_bar /= static_cast<double>(m);
  y_bar /= static_cast<double>(m);
  double s_xy = 0.0, s_xx = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double dx = r[i - 1] - x_bar;
    s_xy += dx * ((r[i] - r[i - 1]) - y_bar);
    s_xx += dx * dx;
  }
  if (s_xx < kTinySumSq) {
    out.adf_statistic = kNegInf;
    return out;
  }
  const double gamma = s_xy / s_xx;
  const double alpha = y_bar - gamma * x_bar;
  double ssr = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double e = (r[i] - r[i - 1]) - (alpha + gamma * r[i - 1]);
    ssr += e * e;
  }
  const double dof = static_cast<double>(std::max<std::size_t>(m - 2, 1));
  const double se = std::sqrt(ssr / dof / s_xx);
  out.adf_statistic = se < kTinySumSq ? kNegInf : gamma / se;
  return out;
}

double spread_zscore(std::span<const double> residuals, std::size_t lookback) {
  const std::size_t n = residuals.size();
  if (n == 0 || lookback == 0) return 0.0;
  const std::size_t m = std::min(lookback, n);
  if (m < 2) return 0.0;
  const std::size_t from = n - m;
  const double mean = mean_of(residuals, from, n);
  double ss = 0.0;
  for (std::size_t i = from; i < n; ++i) ss += (residuals[i] - mean) * (residuals[i] - mean);
  const double sd = std::sqrt(ss / static_cast<double>(m - 1));
  if (sd < 1e-12) return 0.0;
  return (residuals[n - 1] - mean) / sd;
}

}  // namespace zv
