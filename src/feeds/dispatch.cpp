#include "feeds/dispatch.hpp"

#include "feeds/streaming/alpaca.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/coinbase.hpp"
#include "feeds/streaming/kalshi_book.hpp"
#include "feeds/streaming/polymarket_book.hpp"

#include "feeds/polling/tasks.hpp"

namespace zv::feeds {

const DispatchTable& dispatch_table() {
  static const DispatchTable table = {{
      {FeedKind::BinanceWS, "run_binance_feed", false, true, &streaming::run_binance_feed},
      {FeedKind::PolymarketBook, "run_polymarket_book_feed", true, true, &streaming::run_polymarket_book_feed},
      {FeedKind::KalshiBook, "run_kalshi_book_feed", true, true, &run_kalshi_book_feed},
      {FeedKind::REST, "run_rest_feed", false, false, &run_rest_feed},
      {FeedKind::PredictIt, "run_predictit_feed", false, false, &run_predictit_feed},
      {FeedKind::Manifold, "run_manifold_feed", false, false, &run_manifold_feed},
      {FeedKind::ESPN, "run_espn_feed", false, false, &run_espn_feed},
      {FeedKind::NWS, "run_nws_feed", false, false, &run_nws_feed},
      {FeedKind::RESTJsonPath, "run_rest_json_path_feed", false, false, &run_rest_json_path_feed},
      {FeedKind::Chainlink, "run_chainlink_feed", false, false, &run_chainlink_feed},
      {FeedKind::Mempool, "run_mempool_feed", false, false, &run_mempool_feed},
      {FeedKind::Alpaca, "run_alpaca_feed", false, true, &streaming::run_alpaca_feed},
      {FeedKind::Coinbase, "run_coinbase_feed", false, true, &streaming::run_coinbase_feed},
      {FeedKind::Robinhood, "run_robinhood_feed", false, false, &run_robinhood_feed},
      {FeedKind::IBKR, "run_ibkr_feed", false, false, &run_ibkr_feed},
      {FeedKind::Calendar, "run_calendar_feed", false, false, &run_calendar_feed},
      {FeedKind::Treasury, "run_treasury_feed", false, false, &run_treasury_feed},
      {FeedKind::KalshiWS, "run_kalshi_ws_feed", true, true, &streaming::run_kalshi_ws_feed},
  }};
  return table;
}

}  // namespace zv::feeds
