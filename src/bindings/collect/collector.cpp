// CollectorConfig, CollectorStatus and Collector. The collector's loops run
// on threads of their own and never touch Python; live collectors are
// stopped at interpreter exit (bindings/module.cpp) so their last rows are
// written.

#include "collect/collector.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_collector(kit::Registry& r) {
  using collect::Collector;
  using collect::CollectorConfig;
  using collect::CollectorStatus;
  r.add_class<CollectorConfig>("CollectorConfig", [](kit::ClassBuilder<CollectorConfig>& b) {
    b.init(
        [](std::vector<std::string> market_ids, std::string exchange, double ob, double trade, double meta,
           std::uint64_t levels, std::string db_path) {
          return CollectorConfig{std::move(market_ids), collect::checked_exchange(std::move(exchange)), ob, trade,
                                 meta, levels,
                                 std::move(db_path)};
        });
    b.readwrite("market_ids", &CollectorConfig::market_ids, "The markets to collect, in this order; Polymarket token ids (also used as condition ids by the metadata loop) or Kalshi tickers.");
    b.readwrite("exchange", &CollectorConfig::exchange,
                [](CollectorConfig& c, const std::string& v) { c.exchange = collect::checked_exchange(v); },
                "The venue collected from: \"polymarket\" or \"kalshi\"; any other text is refused (ConfigError).");
    b.readwrite("orderbook_interval_secs", &CollectorConfig::orderbook_interval_secs, "Wait between order-book polls of one market.");
    b.readwrite("trade_poll_interval_secs", &CollectorConfig::trade_poll_interval_secs, "Wait between trade polls of one market.");
    b.readwrite("metadata_interval_secs", &CollectorConfig::metadata_interval_secs, "Wait between two metadata passes over all markets.");
    b.readwrite("max_book_levels", &CollectorConfig::max_book_levels, "Levels kept per book side; 0 keeps all.");
    b.readwrite("db_path", &CollectorConfig::db_path, "SQLite file of the collector, or \":memory:\".");
    b.special("__repr__", [](const CollectorConfig& c) { return collect::repr(c); });
  });
  r.add_class<CollectorStatus>("CollectorStatus", [](kit::ClassBuilder<CollectorStatus>& b) {
    b.readonly("is_running", &CollectorStatus::is_running, "The `running` flag.");
    b.readonly("uptime_secs", &CollectorStatus::uptime_secs, "Seconds since the last successful `start`; 0.0 if the collector was never started.");
    b.readonly("ob_snapshots_total", &CollectorStatus::ob_snapshots_total, "Order-book rows inserted by the order-book loops and by `record_orderbook`.");
    b.readonly("trades_total", &CollectorStatus::trades_total, "Trade inserts that did not fail, rows ignored as duplicates included, counted by the trades loops and by `record_trades`.");
    b.readonly("metadata_updates_total", &CollectorStatus::metadata_updates_total, "`market_metadata` upserts that succeeded.");
    b.readonly("errors_total", &CollectorStatus::errors_total, "Errors counted by `Collector::record_error` (the loops only).");
    b.readonly("last_error", &CollectorStatus::last_error, "Text of the latest error the collection loops recorded; \"\" when none.");
    b.readonly("markets_active", &CollectorStatus::markets_active, "Number of configured market ids.");
    b.readonly("db_size_bytes", &CollectorStatus::db_size_bytes, "Size of the database file; 0 for \":memory:\" or when the size cannot be read.");
    b.special("__repr__", [](const CollectorStatus& s) { return collect::repr(s); });
  });
  r.add_class<Collector>("Collector", [](kit::ClassBuilder<Collector>& b) {
    b.init([](CollectorConfig config) { return std::make_unique<Collector>(std::move(config)); });
    b.method("start", "($self)", "Start the collector daemon (spawns async loops for each market).",
             [](Collector& c) { c.start(); });
    b.method("stop", "($self)", "Stop the collector daemon.", [](Collector& c) { c.stop(); });
    b.method("status", "($self)", "Get current collector status.", [](Collector& c) { return c.status(); });
    b.method("purge", "($self, max_age_secs=86400.0)", "Purge data older than max_age_secs. Returns total rows deleted.",
             [](Collector& c, double max_age) { return c.purge(max_age); });
    b.method("record_orderbook",
             "($self, market_id, exchange, bids_json, asks_json, best_bid, best_ask, mid_price, spread, timestamp)",
             "Direct insert of an orderbook snapshot (pipeline mode).",
             [](Collector& c, std::string market_id, std::string exchange, std::string bids, std::string asks,
                double best_bid, double best_ask, double mid, double spread, double ts) {
               c.record_orderbook(market_id, exchange, bids, asks, best_bid, best_ask, mid, spread, ts);
             });
    b.method("record_trades", "($self, trades_json, market_id, exchange)",
             "Batch insert trade records (pipeline mode). trades_json is a JSON array.",
             [](Collector& c, std::string trades, std::string market_id, std::string exchange) {
               return c.record_trades(trades, market_id, exchange);
             });
    b.method("query_orderbooks", "($self, market_id, start_ts=0.0, end_ts=1.7976931348623157e+308, limit=1000)", "Query orderbook snapshots.",
             [](Collector& c, std::string market_id, double start, double end, std::uint32_t limit) {
               return c.query_orderbooks(market_id, start, end, limit);
             });
    b.method("query_trades", "($self, market_id, start_ts=0.0, end_ts=1.7976931348623157e+308, limit=1000)", "Query market trades.",
             [](Collector& c, std::string market_id, double start, double end, std::uint32_t limit) {
               return c.query_trades(market_id, start, end, limit);
             });
    b.method("query_metadata", "($self, market_id)", "Query market metadata as JSON string.",
             [](Collector& c, std::string market_id) { return c.query_metadata(market_id); });
  });
}

}  // namespace zv::bind
