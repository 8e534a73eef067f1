// Kalshi's order book by its WebSocket stream (trade API v2): a connection
// signed like a REST request, one orderbook_delta subscription for the
// market (a snapshot, then deltas numbered by `seq`; a number skipped means
// the book missed a change, and the feed unsubscribes and subscribes again
// for a fresh snapshot) and one market_lifecycle_v2 subscription, whose
// determination or settlement of the market reaches the feed's taps as its
// resolution. The book is kept as the venue sends it, YES and NO bids; it
// is written in the polled feed's shape: the YES bids, and the NO bids at p
// as YES asks at 1 - p.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/orderbook.hpp"
#include "feeds/task.hpp"

namespace zv::feeds::streaming {

inline constexpr const char* kKalshiWsEndpointName = "kalshi_ws";
// The stream's path, which the handshake's signature covers.
inline constexpr const char* kKalshiWsPath = "/trade-api/ws/v2";

// Prices in millionths of a dollar and sizes in hundredths of a contract:
// deltas add up exactly, so the book stays the venue's however long it runs.
inline constexpr std::int64_t kKalshiPriceUnits = 1'000'000;
inline constexpr std::int64_t kKalshiSizeUnits = 100;

struct KalshiWsBook {
  std::map<std::int64_t, std::int64_t> yes, no;  // price -> size, each side's bids
  std::int64_t sid = -1;                         // the subscription the book follows
  std::int64_t seq = 0;                          // the last number applied
  bool live = false;                             // a snapshot has been applied since the last gap
  std::int64_t abandoned_sid = -1;               // the subscription a gap left behind
};

// The YES bids (highest first) and YES asks (lowest first) of a held book.
std::vector<Level> kalshi_ws_bids(const KalshiWsBook& book);
std::vector<Level> kalshi_ws_asks(const KalshiWsBook& book);

// The subscribe commands: the market's order book, and every market's
// lifecycle (the venue filters that channel by no market).
std::string kalshi_ws_book_subscription(std::int64_t id, const std::string& ticker);
std::string kalshi_ws_lifecycle_subscription(std::int64_t id);
std::string kalshi_ws_unsubscribe(std::int64_t id, std::int64_t sid);

boost::asio::awaitable<void> run_kalshi_ws_feed(FeedTaskContext ctx, FeedConfig config);

}  // namespace zv::feeds::streaming
