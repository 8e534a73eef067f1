#include "feeds/dispatch.hpp"

namespace zv::feeds {

const DispatchTable& dispatch_table() {
  static const DispatchTable table = {{
      {FeedKind::BinanceWS, "run_binance_feed", false, nullptr},
      {FeedKind::PolymarketBook, "run_polymarket_book_feed", true, nullptr},
      {FeedKind::KalshiBook, "run_kalshi_book_feed", true, nullptr},
      {FeedKind::REST, "run_rest_feed", false, nullptr},
      {FeedKind::PredictIt, "run_predictit_feed", false, nullptr},
      {FeedKind::Manifold, "run_manifold_feed", false, nullptr},
      {FeedKind::ESPN, "run_espn_feed", false, nullptr},
      {FeedKind::NWS, "run_nws_feed", false, nullptr},
      {FeedKind::RESTJsonPath, "run_rest_json_path_feed", false, nullptr},
      {FeedKind::Chainlink, "run_chainlink_feed", false, nullptr},
      {FeedKind::Mempool, "run_mempool_feed", false, nullptr},
      {FeedKind::Alpaca, "run_alpaca_feed", false, nullptr},
      {FeedKind::Coinbase, "run_coinbase_feed", false, nullptr},
      {FeedKind::Robinhood, "run_robinhood_feed", false, nullptr},
      {FeedKind::IBKR, "run_ibkr_feed", false, nullptr},
      {FeedKind::Calendar, "run_calendar_feed", false, nullptr},
      {FeedKind::Treasury, "run_treasury_feed", false, nullptr},
  }};
  return table;
}

}  // namespace zv::feeds
