// Parity and arbitrage arithmetic: the read-only result records the engine's
// parity checks and arbitrage scans return, the pure rules that make them from
// prices already read out of feed snapshots, and the two pairs-trading
// statistics (hedge ratio with a Dickey-Fuller statistic, spread z-score).
//
// Nothing here touches the engine, a feed or a lock: the scans gather prices,
// these functions decide. Missing data is the caller's to detect; the rules
// only see numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv {

struct ParityResult {
  std::string market_id;  // the event id when made by the event parity check
  double yes_price = 0.0;
  double no_price = 0.0;
  double deviation = 0.0;  // |yes + no - 1|; NaN when a price is not finite
  bool is_violation = false;
  std::string exchange;
};

struct ArbitrageOpportunity {
  std::string market_id;
  std::string buy_exchange;
  std::string sell_exchange;
  double buy_price = 0.0;
  double sell_price = 0.0;
  double raw_edge = 0.0;
  double net_edge = 0.0;
  double max_size = 0.0;
  bool is_executable = false;
};

struct LatencyArbOpportunity {
  std::string direction;  // "buy" or "sell"
  double expected_price = 0.0;
  double market_price = 0.0;
  double edge = 0.0;
  double staleness_ms = 0.0;
  double ref_price_change = 0.0;
};

struct EventArbitrageOpportunity {
  std::string event_id;
  std::string exchange;
  double price_sum = 0.0;
  double overround = 0.0;
  std::string direction;  // "buy_all" or "sell_all"
  double net_edge = 0.0;
  bool is_executable = false;
};

struct ParityArbitrageOpportunity {
  std::string market_id;
  std::string exchange;
  double yes_ask = 0.0;
  double no_ask = 0.0;
  double total_cost = 0.0;
  double raw_edge = 0.0;
  double net_edge = 0.0;
  double max_size = 0.0;
  bool is_executable = false;
};

std::string repr(const ParityResult& r);
std::string repr(const ArbitrageOpportunity& o);
std::string repr(const LatencyArbOpportunity& o);
std::string repr(const EventArbitrageOpportunity& o);
std::string repr(const ParityArbitrageOpportunity& o);

// ---------------------------------------------------------------------------
// Quote helpers shared by the scans

// Both sides quoted: bid > 0 and ask > 0 (NaN on either side is not).
inline bool is_two_sided(double bid, double ask) { return bid > 0.0 && ask > 0.0; }

// The mid of a two-sided quote, otherwise the last price as given.
inline double quote_price(double price, double bid, double ask) {
  return is_two_sided(bid, ask) ? (bid + ask) * 0.5 : price;
}

// ---------------------------------------------------------------------------
// Detection rules

// YES/NO parity of one market. A non-finite price gives a NaN deviation and
// never a violation; the threshold is strict (a NaN threshold never flags).
ParityResult check_parity(std::string market_id, double yes_price, double no_price, double threshold,
                          std::string exchange);

// Parity of a multi-outcome event from its outcomes' prices (0 where an
// outcome has no price). None when no price is above 0 (NaN counts as above).
// Otherwise YES = the sum, NO = 1 - sum; any non-finite price makes all three
// figures NaN and no violation.
std::optional<ParityResult> check_event_parity(std::string event_id, const std::vector<double>& prices,
                                               double threshold, std::string exchange);

// One venue's usable quote for the cross-venue scan.
struct VenueQuote {
  std::string exchange;
  double bid = 0.0;
  double ask = 0.0;
  double fee_rate = 0.0;
};

// Every pair i < j of quotes (in the given order) where one side's bid beats
// the other's ask; listed in pair order whatever the net edge after fees.
std::vector<ArbitrageOpportunity> detect_cross_venue_arbitrage(const std::string& market_id,
                                                               const std::vector<VenueQuote>& quotes,
                                                               double max_liquidity);

// Buy-all / sell-all across an event's outcome prices (0 where an outcome has
// no price). None unless every price is positive and finite, there is at
// least one outcome, and the overround beats fee_rate on every leg.
std::optional<EventArbitrageOpportunity> detect_event_arbitrage(std::string event_id, std::string exchange,
                                                                const std::vector<double>& prices,
                                                                double fee_rate);

// Buying YES at the ask and NO at 1 - YES bid on one venue. None for a
// one-sided or non-finite quote, a NO ask of 0 or less, or no edge after a
// fee on each leg.
std::optional<ParityArbitrageOpportunity> detect_parity_arbitrage(std::string market_id, std::string exchange,
                                                                  double yes_bid, double yes_ask, double fee_rate,
                                                                  double max_size);

// What the latency scan reads from its two snapshots.
struct LatencyInputs {
  double ref_price = 0.0;
  double ref_bid = 0.0;        // the baseline when above 0, else ref_price
  double market_bid = 0.0;
  double market_ask = 0.0;
  double staleness_ms = 0.0;   // age of the market snapshot
};

// A slow market quote that has not caught up with a fast reference move.
std::optional<LatencyArbOpportunity> detect_latency_arbitrage(const LatencyInputs& in, double sensitivity,
                                                              double min_age_ms, double min_edge, double fee_rate);

// ---------------------------------------------------------------------------
// Pairs-trading statistics

struct CointegrationResult {
  double hedge_ratio = 0.0;
  std::vector<double> residuals;  // a - hedge_ratio * b, no intercept
  double adf_statistic = 0.0;     // -inf for a degenerate regression
};

// OLS hedge ratio of a on b and the Dickey-Fuller t statistic (constant, no
// lagged differences) of the residuals. Throws ArgError::value on unequal
// lengths, fewer than 5 points, non-finite values or a constant b.
CointegrationResult cointegration_test(std::span<const double> prices_a, std::span<const double> prices_b);

// z-score of the last residual against the last `lookback` residuals (sample
// standard deviation); 0.0 for a window under 2 values or a flat window.
double spread_zscore(std::span<const double> residuals, std::size_t lookback);

}  // namespace zv
