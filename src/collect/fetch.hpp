// One-shot reads of public market data (Kalshi trade API, Polymarket CLOB and
// market-metadata APIs) shared by the Python fetch functions, the collector
// and the reward-market list.
//
// Every operation reports failure as a plain text (the exact message Python
// sees), never by throwing. Hosts are fixed; ZORVANE_ENDPOINTS may point the
// names below (kalshi_data, polymarket_clob, polymarket_gamma; defaults in
// net::known_endpoints()) at a loopback fake.
#pragma once

#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/orderbook.hpp"
#include "feeds/market_events.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"

namespace zv::collect {

inline constexpr const char* kKalshiDataName = "kalshi_data";
inline constexpr const char* kKalshiDataDefault = net::endpoint_default(kKalshiDataName).data();
inline constexpr const char* kClobName = "polymarket_clob";
inline constexpr const char* kClobDefault = net::endpoint_default(kClobName).data();
inline constexpr const char* kGammaName = "polymarket_gamma";
inline constexpr const char* kGammaDefault = net::endpoint_default(kGammaName).data();

std::string kalshi_base();
std::string clob_base();
std::string gamma_base();

// A value or the failure text.
template <class T>
class Fetched {
 public:
  Fetched(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(google-explicit-constructor)
  static Fetched fail(std::string text) { return Fetched(std::in_place_index<1>, std::move(text)); }
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class A>
  Fetched(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, std::string> v_;
};

struct OHLCBar {
  double timestamp = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};
std::string repr(const OHLCBar& b);

struct HistoricalTrade {
  double timestamp = 0.0;
  double price = 0.0;
  double size = 0.0;
  std::string side;
  std::string market_id;
  std::string trade_id;  // the venue's own id, "" when it gave none
};
std::string repr(const HistoricalTrade& t);

struct RewardConfig {
  double max_spread = 0.0;
  double min_size = 0.0;
  std::string rates;
};
std::string repr(const RewardConfig& c);

struct RewardMarket {
  std::string market_id;
  std::string condition_id;
  std::string question;
  std::optional<RewardConfig> rewards;
};
std::string repr(const RewardMarket& m);

// Ends the waits and in-flight requests of the collector's loops.
class StopSignal {
 public:
  void stop();
  bool stopped() const;
  // True when stopped before `secs` elapsed.
  bool wait_for(double secs) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

// Error text or nothing.
std::optional<std::string> validate_identifier(const std::string& value, const std::string& name);

// A fresh client with the 30-second request limit, or the failure text.
Fetched<net::HttpClient> build_http_client();

// Venue number rule: a JSON number, or a string holding a float text.
std::optional<double> read_number_or_text(const boost::json::value* v);

// Book sides in best-first order: bids by descending price, asks ascending
// (stable, so equal prices keep the venue's order; NaN prices go last).
void sort_book(OrderbookSnapshot& book);

// Request operations. `stop` (may be null) abandons the exchange with a
// "request failed: " text when signalled.
// The books come in the venue's form: Polymarket's levels in the venue's
// order; Kalshi's YES bids best first and its NO bids, as NO prices, in the
// venue's order.
Fetched<OrderbookSnapshot> get_kalshi_orderbook(const std::string& ticker, const StopSignal* stop = nullptr);
// The collector's form of a Kalshi book: the NO bids as YES asks (1 - p),
// both sides best first.
Fetched<OrderbookSnapshot> get_kalshi_yes_book(const std::string& ticker, const StopSignal* stop = nullptr);
Fetched<boost::json::value> get_kalshi_market(const std::string& ticker, const StopSignal* stop = nullptr);
// With `rules`: also the market's order rules the answer carries
// (tick_size, min_order_size; nothing when it carries neither); with
// `condition_id`: the market (condition id) the answer names ("" if none).
Fetched<OrderbookSnapshot> get_polymarket_book(const std::string& token_id, const StopSignal* stop = nullptr,
                                               std::optional<feeds::MarketEvent>* rules = nullptr,
                                               std::string* condition_id = nullptr);
// The market's order rules from its book, and its taker fee rate and the
// exponent of its fee curve from the CLOB's market info when that answers
// (fee_rate unknown otherwise; fee_exponent NaN where "fd" gives none).
Fetched<std::optional<feeds::MarketEvent>> get_polymarket_book_rules(const std::string& token_id,
                                                                     const StopSignal* stop = nullptr);
Fetched<std::vector<OHLCBar>> get_polymarket_prices(const std::string& token_id, double start_ts, double end_ts,
                                                    std::uint64_t fidelity);
Fetched<std::vector<HistoricalTrade>> get_polymarket_trades(const std::string& token_id, std::uint32_t limit,
                                                            const StopSignal* stop = nullptr);
Fetched<boost::json::value> get_polymarket_market(const std::string& condition_id, const StopSignal* stop = nullptr);
Fetched<std::vector<RewardMarket>> get_reward_markets();

// Pure readers of the answers (exposed for tests).
std::vector<Level> read_book_side(const boost::json::value& body, const char* key);
std::vector<Level> kalshi_side_levels(const boost::json::value& orderbook, const char* key);
std::vector<HistoricalTrade> read_trades(const boost::json::value& items, bool bare_list, const std::string& token_id);
std::vector<RewardMarket> read_reward_markets(const boost::json::array& items);

}  // namespace zv::collect
