// The Binance combined stream: trades, book ticker and 24-hour ticker of one
// symbol, read from one WebSocket connection (streams chosen in the URL).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "feeds/task.hpp"

namespace zv::feeds::streaming {

inline constexpr const char* kBinanceEndpointName = "binance_ws";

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
std::optional<double> parse_decimal_text(std::string_view text);

namespace detail {
// Short plain decimals ("0.45", "43012.5"), the venues' usual prices and
// sizes, without the general reader: with at most 15 digits the digits make
// an integer a double holds exactly, and so is the power of ten of at most
// 15 fraction digits, so one IEEE division gives the correctly rounded value,
// the one the general reader returns. False for any other text.
inline bool short_decimal(std::string_view text, double& out) {
  static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const std::size_t n = text.size();
  if (n == 0 || n > 16) return false;
  std::uint64_t digits = 0;
  std::size_t i = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) digits = digits * 10 + static_cast<unsigned>(text[i] - '0');
  if (i == 0) return false;
  std::size_t fraction = 0;
  if (i < n) {
    if (text[i] != '.' || i + 1 == n) return false;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (text[j] < '0' || text[j] > '9') return false;
      digits = digits * 10 + static_cast<unsigned>(text[j] - '0');
    }
    fraction = n - i - 1;
    if (i + fraction > 15) return false;
  } else if (i > 15) {
    return false;
  }
  const double whole = static_cast<double>(digits);
  out = fraction == 0 ? whole : whole / kPow10[fraction];
  return true;
}
}  // namespace detail

// The same into `out` (false, and `out` of no use, when the text is no
// decimal), with the common cases read inline: books carry dozens of
// decimals per message.
inline bool read_decimal(std::string_view text, double& out) {
  if (detail::short_decimal(text, out)) return true;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == end) return true;
  }
  const std::optional<double> v = parse_decimal_text(text);
  if (v) out = *v;
  return v.has_value();
}
inline std::optional<double> parse_decimal(std::string_view text) {
  double value = 0.0;
  if (!read_decimal(text, value)) return std::nullopt;
  return value;
}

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
// The same for a frame as the stream hands it over: read where it lies, up to
// kTextSlack bytes past its end; `source` is "binance:<s>".
void handle_binance_frame(FeedTaskContext& ctx, const std::string& s, std::string_view text,
                          const std::string& source);

boost::asio::awaitable<void> run_binance_feed(FeedTaskContext ctx, FeedConfig config);

}  // namespace zv::feeds::streaming
