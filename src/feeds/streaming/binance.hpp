// The Binance combined stream: trades, book ticker and 24-hour ticker of one
// symbol, read from one WebSocket connection (streams chosen in the URL).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "feeds/task.hpp"

namespace zv::feeds::streaming {

inline constexpr const char* kBinanceEndpointName = "binance_ws";
inline constexpr const char* kBinanceDefaultBase = "wss://stream.binance.com:9443";

struct CombinedMessage {
  std::string stream;
  boost::json::value data;
};
struct BinanceTrade {
  std::string p, q;
  std::optional<double> T;
  std::optional<bool> m;
};
struct BinanceBookTicker {
  std::string b, a;
};
struct BinanceTicker {
  std::string v;
};

// A venue decimal text as a double: optional sign, digits, fraction,
// exponent, or inf/infinity/nan in any case. No blanks.
std::optional<double> parse_decimal(std::string_view text);

// Symbols are lower-case letters and digits once lower-cased; others are
// refused because the symbol goes into the stream URL.
bool valid_binance_symbol(const std::string& symbol);
std::string binance_target(const std::string& lowered_symbol);

std::optional<CombinedMessage> decode_combined(std::string_view text);
std::optional<BinanceTrade> decode_trade(std::string_view text);
std::optional<BinanceTrade> decode_trade(const boost::json::value& v);
std::optional<BinanceBookTicker> decode_book_ticker(const boost::json::value& v);
std::optional<BinanceTicker> decode_ticker(const boost::json::value& v);

void apply_binance_trade(FeedTaskContext& ctx, const std::string& source, const BinanceTrade& t);
void apply_binance_book_ticker(FeedTaskContext& ctx, const BinanceBookTicker& t);
void apply_binance_ticker(FeedTaskContext& ctx, const std::string& volume);

// Handles one text frame of the stream for symbol `s` (lower-cased).
void handle_binance_text(FeedTaskContext& ctx, const std::string& s, const std::string& text);

boost::asio::awaitable<void> run_binance_feed(FeedTaskContext ctx, FeedConfig config);

}  // namespace zv::feeds::streaming
