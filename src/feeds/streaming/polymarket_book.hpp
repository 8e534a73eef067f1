// The Polymarket market channel for one asset: each book, price-change or
// trade message becomes the feed's snapshot; a book is the feed's whole order
// book, and each later price change moves that book.
#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/orderbook.hpp"
#include "feeds/task.hpp"

namespace zv::feeds::streaming {

inline constexpr const char* kPolymarketWsEndpointName = "polymarket_ws";

// {"assets_ids":["<asset>"],"type":"market"}; with `custom_features` the
// subscription also asks for the venue's optional events (market_resolved
// among them): "custom_feature_enabled":true.
std::string polymarket_subscription(const std::string& asset_id, bool custom_features = false);

// The kept levels of "bids" (highest first) or any other side name (lowest
// first), stable for equal prices.
std::vector<std::pair<double, double>> read_book_side(const boost::json::value& message, const char* side);

// What one text frame produces: nothing, or the snapshot values and the book
// (empty sides: no book write).
struct BookUpdate {
  double price = 0.0, bid = 0.0, ask = 0.0;
  std::vector<std::pair<double, double>> bids, asks;
  // A "price_changes" message's levels of the asset (BUY: bids, SELL: asks;
  // size 0 removes the level), in message order.
  std::vector<std::pair<double, double>> bid_changes, ask_changes;
  // A trade event ("last_trade_price"): its size (0 when not given) and side.
  bool trade = false;
  double trade_size = 0.0;
  bool trade_is_buy = false;
};

// The book a running feed holds between messages: the last whole book with
// every later price change applied (the venue sends one book on subscribing,
// then changes only).
struct PolymarketBook {
  std::vector<std::pair<double, double>> bids, asks;  // best first
  bool live = false;                                   // a whole book has been seen
  // Every held level finite (a price read whole may be infinite). Price
  // changes add and remove only finite levels, so this holds from one
  // whole book to the next.
  bool finite = true;
};
enum class BookSkip { None, Dropped, BadBidAsk, BadDirectPrice };
std::optional<BookUpdate> decode_book_message(const std::string& text, const std::string& asset_id, BookSkip& why);

// Applies one text frame; true when something was written.
bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text);
// The same with the entries' source text ("polymarket:<asset>") made by the caller.
bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text,
                            const std::string& source);
// The same keeping `book` (its price changes written as the feed's book).
bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text,
                            const std::string& source, PolymarketBook& book);
// The same for a frame as the stream hands it over: read where it lies, up to
// kTextSlack bytes past its end.
bool handle_polymarket_frame(FeedTaskContext& ctx, const std::string& asset_id, std::string_view text,
                             const std::string& source, PolymarketBook* book = nullptr);

boost::asio::awaitable<void> run_polymarket_book_feed(FeedTaskContext ctx, FeedConfig config);

}  // namespace zv::feeds::streaming
