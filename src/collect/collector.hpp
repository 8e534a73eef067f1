// The market-data collector: per market an order-book loop and a trades loop,
// plus one metadata loop, each on a thread of its own, writing to the
// collector's SQLite database until stop(). Venue errors are counted and
// logged and never end a loop; every row is committed as it is written, and
// stop() joins the loops (abandoning in-flight requests) so no row is cut off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collect/fetch.hpp"
#include "store/db.hpp"

namespace zv::collect {

struct CollectorConfig {
  std::vector<std::string> market_ids;
  std::string exchange = "polymarket";
  double orderbook_interval_secs = 5.0;
  double trade_poll_interval_secs = 10.0;
  double metadata_interval_secs = 300.0;
  std::uint64_t max_book_levels = 0;
  std::string db_path = "collector.db";
};
std::string repr(const CollectorConfig& c);

struct CollectorStatus {
  bool is_running = false;
  double uptime_secs = 0.0;
  std::uint64_t ob_snapshots_total = 0;
  std::uint64_t trades_total = 0;
  std::uint64_t metadata_updates_total = 0;
  std::uint64_t errors_total = 0;
  std::string last_error;
  std::uint64_t markets_active = 0;
  std::uint64_t db_size_bytes = 0;
};
std::string repr(const CollectorStatus& s);

struct CollectorStats {
  std::mutex mu;
  std::string last_error;
  std::atomic<std::uint64_t> ob_snapshots_total{0};
  std::atomic<std::uint64_t> trades_total{0};
  std::atomic<std::uint64_t> metadata_updates_total{0};
  std::atomic<std::uint64_t> errors_total{0};
};

// What the loops share with the collector.
struct CollectorShared {
  std::mutex db_mu;
  std::unique_ptr<Database> db;
  CollectorStats stats;
  void record_error(const std::string& text);
};

// The wait between passes: max(x, 1) s for a finite positive x, else 5 s.
double effective_interval(double x);
// "{ts:.0}_{price:.4}_{size:.1}": the key of a trade the venue gave no id.
std::string synthetic_trade_id(double timestamp, double price, double size);
// [[price,size],...] with shortest round-trip numbers (whole ones keep ".0"), non-finite as null.
std::string levels_json(const std::vector<Level>& levels);
// The JSON text of a double by the same rule.
std::string json_double(double v);

class Collector {
 public:
  // Throws ArgError runtime "failed to open database: ..." when the database cannot be opened.
  explicit Collector(CollectorConfig config);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void start();
  void stop();
  CollectorStatus status() const;
  std::uint64_t purge(double max_age_secs);

  void record_orderbook(const std::string& market_id, const std::string& exchange, const std::string& bids_json,
                        const std::string& asks_json, double best_bid, double best_ask, double mid_price,
                        double spread, double timestamp);
  std::uint64_t record_trades(const std::string& trades_json, const std::string& market_id,
                              const std::string& exchange);
  std::string query_orderbooks(const std::string& market_id, double start_ts, double end_ts, std::uint32_t limit);
  std::string query_trades(const std::string& market_id, double start_ts, double end_ts, std::uint32_t limit);
  std::optional<std::string> query_metadata(const std::string& market_id);

  void record_error(const std::string& text) { shared_->record_error(text); }
  const CollectorConfig& config() const { return config_; }
  const std::string& run_id() const { return run_id_; }

  // Stops every live collector (at interpreter exit).
  static void stop_all();

 private:
  CollectorConfig config_;
  std::string run_id_;
  std::shared_ptr<CollectorShared> shared_;
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::thread> loops_;
  std::atomic<bool> running_{false};
  double started_at_ = 0.0;
  std::mutex life_mu_;  // start/stop against stop_all
};

}  // namespace zv::collect
