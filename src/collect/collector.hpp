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
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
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

// The venues a collector fetches from: any other name is refused
// (ConfigError) rather than fetched from Polymarket under that name.
inline constexpr std::string_view kCollectorExchanges[] = {"polymarket", "kalshi"};
// `exchange` when it is one of kCollectorExchanges; ArgError::config naming
// them otherwise.
std::string checked_exchange(std::string exchange);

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

// What one loop has done, beside the collector-wide counters: its passes,
// the rows it wrote, its own errors and its latest error with the time.
struct LoopStats {
  LoopStats(std::string k, std::string m) : kind(std::move(k)), market(std::move(m)) {}
  const std::string kind;    // "orderbook", "trades" or "metadata"
  const std::string market;  // "" for the metadata loop, which walks every market
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> errors{0};
  mutable std::mutex mu;
  std::string last_error;
  double last_pass_at = 0.0;
  double last_error_at = 0.0;
  bool last_pass_failed = false;
};

// A copy of one loop's figures.
struct LoopReport {
  std::string kind;
  std::string market;
  std::uint64_t passes = 0;
  std::uint64_t rows = 0;
  std::uint64_t errors = 0;
  std::string last_error;
  double last_pass_at = 0.0;
  double last_error_at = 0.0;
  bool last_pass_failed = false;
};

// Rows of one table read through the collector's own connection: the column
// names, then per row its rowid and its values (NULL as monostate).
using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;
struct RowBatch {
  std::vector<std::string> columns;
  std::vector<std::int64_t> rowids;
  std::vector<std::vector<Cell>> rows;
};

// A column of held rows in Arrow's layout: int64 or float64 values, or UTF-8
// text as n + 1 offsets into one byte run.
struct HeldColumn {
  enum class Kind : std::uint8_t { Int, Real, Text };
  std::string name;
  Kind kind = Kind::Int;
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::vector<std::int64_t> offsets;
  std::vector<std::uint8_t> bytes;
};

// Held rows of one table and market, in the order written; `first` and
// `last` are their sequence numbers (the id, where the table has one).
struct HeldGroup {
  std::string table;
  std::string market;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::size_t rows = 0;
  std::vector<std::int64_t> seqs;  // each row's
  std::vector<HeldColumn> columns;
};

// Rows of a run that writes Parquet only: held in memory, per table and
// market, in the columns of the SQLite tables, until the writer takes them.
// Trades are recognised by market and id (the venue lists its latest trades
// on every poll): per market the ids of the newest kTradesKept trades by venue
// time are kept, many more than one poll lists.
class RowHold {
 public:
  static constexpr std::size_t kTradesKept = 1000;
  void add_book(const std::string& market, const std::string& exchange, const std::string& bids,
                const std::string& asks, std::int64_t bid_count, std::int64_t ask_count, double best_bid,
                double best_ask, double mid, double spread, double timestamp, double recorded_at);
  // False: a trade already held or stored (nothing added).
  bool add_trade(const std::string& trade_id, const std::string& market, const std::string& exchange, double price,
                 double size, const std::string& side, double timestamp, double recorded_at);
  void add_metadata(const MarketMetadata& m, double updated_at);
  // Trades stored by an earlier run, so they are not written again.
  void seed_trades(const std::string& market, const std::vector<std::string>& ids,
                   const std::vector<double>& timestamps);
  std::vector<HeldGroup> take();
  std::size_t held() const { return held_; }

 private:
  HeldGroup& group(const char* table, const std::string& market);
  bool first_sight(const std::string& market, const std::string& id, double ts);
  std::unordered_map<std::string, HeldGroup> groups_;  // key: table NUL market
  std::unordered_map<std::string, std::int64_t> seq_;   // per table
  std::unordered_map<std::string, std::unordered_map<std::string, double>> seen_;  // market -> id -> venue time
  std::size_t held_ = 0;
};

// The market events of a run (each market's order rules, their changes, its
// resolution), held until the Parquet writer takes them. Rules are kept when
// they are a market's first or differ from its last; a resolution once.
class MarketEventLog {
 public:
  void rules(feeds::MarketEvent e);
  void resolution(feeds::MarketEvent e);
  std::vector<feeds::MarketEvent> take();

 private:
  std::mutex mu_;
  std::vector<feeds::MarketEvent> events_;
  std::unordered_map<std::string, feeds::MarketEvent> terms_;
  std::unordered_set<std::string> resolved_;
};

// What the loops share with the collector.
struct CollectorShared {
  std::mutex db_mu;
  std::unique_ptr<Database> db;
  // Set (before the loops start) for a run that writes Parquet only: rows go
  // here instead of the database. Guarded by db_mu like the database.
  std::unique_ptr<RowHold> hold;
  CollectorStats stats;
  MarketEventLog events;
  // One per loop, made at construction: per market an order-book and a trades
  // loop in configuration order, then the metadata loop.
  std::vector<std::unique_ptr<LoopStats>> loops;
  void record_error(const std::string& text);
  void record_error(LoopStats& loop, const std::string& text);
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

  // Per-loop figures, in loop order.
  std::vector<LoopReport> loop_reports() const;
  // Rows of `table` (orderbook_snapshots, market_trades, market_metadata or
  // collector_runs) whose rowid is above `after`, by rowid, at most `limit`.
  // Rowids only grow in these tables (a metadata upsert replaces its row under
  // a new rowid), so a reader that keeps the last rowid it saw misses nothing.
  // Throws ArgError value for another table, runtime for a database failure.
  RowBatch rows_after(const std::string& table, std::int64_t after, std::uint32_t limit) const;
  // Deletes rows of orderbook_snapshots or market_trades with rowid <= up_to
  // and recorded_at < recorded_before; returns how many.
  std::uint64_t forget_rows(const std::string& table, std::int64_t up_to, double recorded_before);
  // Parquet only: from now on rows are held in memory for take_rows()
  // instead of written to the (in-memory) database. Refused while running.
  void hold_rows();
  std::vector<HeldGroup> take_rows();
  // The market events seen since the last call, in order.
  std::vector<feeds::MarketEvent> take_events();
  std::size_t held_rows() const;
  void seed_trades(const std::string& market, const std::vector<std::string>& ids,
                   const std::vector<double>& timestamps);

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
