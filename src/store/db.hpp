// The local SQLite store shared by the engine and the collector: one
// connection, its schema and every statement run on it.
//
// Not thread-safe. A Database has one connection with SQLite's own
// per-connection mutex switched off; the owner serialises every call (the
// engine holds its database mutex around each call, the collector its own).
//
// Every operation either succeeds or throws DbError carrying the library's
// result code and message; nothing is retried. Outside text only ever reaches
// SQL through bound parameters.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zv {

// A failure reported by SQLite. An internal SdkError whose detail() is the
// library's own message (the text callers log as `error` or show after
// "failed to open database: "), with the extended result code beside it.
class DbError : public SdkError {
 public:
  DbError(int code, std::string message) : SdkError(Kind::InternalError, std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A figure read back from a journal that is not a finite number (a REAL of
// 9e999 reads as infinity): the journal is damaged, and whatever were built
// on it would carry the infinity on without a word. Names the table, the
// column and the row.
class JournalFigureError : public DbError {
 public:
  JournalFigureError(const std::string& table, const std::string& column, std::int64_t row, double value);
};

// `value` when finite; otherwise throws JournalFigureError.
double finite_figure(double value, const char* table, const char* column, std::int64_t row);

// A row of feed_ticks as query_ticks returns it.
struct TickRow {
  std::string feed_name;
  double price = 0.0;
  double bid = 0.0;
  double ask = 0.0;
  double volume_24h = 0.0;
  std::string source;
  double timestamp = 0.0;
};

struct MarketTradeRow {
  std::string trade_id;
  std::string market_id;
  double price = 0.0;
  double size = 0.0;
  std::string side;
  double timestamp = 0.0;
};

struct OrderbookSnapshotRow {
  std::string market_id;
  std::string bids_json;
  std::string asks_json;
  double best_bid = 0.0;
  double best_ask = 0.0;
  double mid_price = 0.0;
  double spread = 0.0;
  double timestamp = 0.0;
};

// The caller's part of a market_metadata row; updated_at is the write time.
struct MarketMetadata {
  std::string market_id;
  std::string exchange;
  std::string name;
  std::string question;
  std::string description;
  std::string slug;
  std::string yes_token_id;
  std::string no_token_id;
  std::string condition_id;
  bool neg_risk = false;
  std::string status;
  double volume = 0.0;
  double liquidity = 0.0;
  std::string expiry;
  std::string rewards_json;
  std::string created_at;
};

struct MarketMetadataRow : MarketMetadata {
  double updated_at = 0.0;
};

// The newest position snapshot batch: its key (0.0 when there is none), its
// rows, and the journal's last fill it holds (the fills table's rowid; 0 when
// it holds none; unset on batches written before the journal kept it), and
// likewise its last reversal (fill_reversals' rowid).
struct PositionSnapshot {
  double batch = 0.0;
  std::vector<Position> positions;
  std::optional<std::int64_t> fills_through;
  std::optional<std::int64_t> reversals_through;
};

struct StoredReversal;

// A mark price the engine applied to a held position (table position_marks),
// kept so that a report can replay the engine's unrealized P&L.
struct MarkRow {
  std::string market_id;
  Side side = Side::Yes;
  double mark_price = 0.0;
  double recorded_at = 0.0;
};

// Where a venue's fill history resumes after a restart (see fill_resume), and
// the ids of the journalled fills at or after that time (a client resuming
// from there reports them again).
struct FillResume {
  double since = 0.0;
  std::vector<std::string> fill_ids;
};

class Database {
 public:
  // Opens (creating when missing) a file path, a "file:" URI or ":memory:";
  // sets the pragmas, builds the schema, runs the column migrations, makes
  // the run id and logs "database opened". Missing parent directories of a
  // plain path are created first. Throws DbError; nothing half-configured is
  // ever returned.
  static std::unique_ptr<Database> open(const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // UUID v4 text made at open; the key of this database's strategy_runs row.
  const std::string& run_id() const { return run_id_; }

  // The clock the engine tables' rows are stamped by (recorded_at,
  // inserted_at, snapshot batches, a run's start and end): the wall clock,
  // or, while `run_time` holds a time (not NaN), that time. A replayed run's
  // journal is thus on the run's own clock and ends where the run ended,
  // however long after it the engine closes. Null: the wall clock.
  void follow_run_clock(const std::atomic<double>* run_time) { run_clock_ = run_time; }
  // The time a mark applied now is journalled with (MarkRow::recorded_at),
  // taken in the order the marks and fills happen.
  double mark_stamp() { return stamp(Stamped::Mark); }

  // --- engine tables -------------------------------------------------------

  // Both rows carry this database's run id.
  // INSERT OR IGNORE: a fill id already stored leaves the table unchanged.
  void insert_fill(const Fill& fill);
  void insert_order_event(const Order& order);
  void insert_risk_event(const std::string& event_type, const std::optional<std::string>& details);
  // The reference `exchange` knows its order `order_id` by at the venue
  // (replacing one stored before), and its lookup.
  void insert_order_ref(const std::string& exchange, const std::string& order_id, const std::string& order_ref);
  std::optional<std::string> order_ref(const std::string& exchange, const std::string& order_id);
  // What the journal holds of one order of `exchange`: the summed size of
  // its fills and when its first row was written (0 when it has none).
  struct OrderFillBasis {
    double fills_size = 0.0;
    double first_recorded_at = 0.0;
  };
  OrderFillBasis order_fill_basis(const std::string& exchange, const std::string& order_id);
  // A fill its venue undid after reporting it (fill_reversals), with the
  // venue's reason and when the engine booked its reverse; carries this
  // database's run id, its place in the journal (the newest fill's row, and
  // the journal's clock) and, for a sell, what it closed at which entry price
  // (`closed`, `avg_before`), so that every reader undoes it as the engine
  // did. INSERT OR IGNORE: a fill is reversed once.
  void insert_fill_reversal(const Fill& fill, const std::string& reason, double reversed_at, double closed,
                            double avg_before);
  // The ids of the fills their venue undid (a row without an id names none).
  // Throws DbError naming the table and column when fill_reversals has no
  // fill_id column: a damaged journal, whose reversals cannot be told.
  std::unordered_set<std::string> reversed_fill_ids();
  // One transaction, one batch key (now) for every row; all rows or none.
  // Each row also records the newest fill journalled so far: the caller holds
  // the positions as of that fill (it journals fills under the same lock), so
  // recovery replays exactly the fills after it.
  void save_position_snapshot(const std::vector<Position>& positions);
  // One transaction, every row carrying this database's run id.
  void insert_marks(const std::vector<MarkRow>& marks);
  // Fails with the unique-constraint error when this run was already started.
  // config_json: the owner's configuration at the start (NULL when absent).
  void start_strategy_run(const std::string& strategy_name, const std::string& exchange,
                          const std::optional<std::string>& config_json = std::nullopt);
  // Succeeds (and logs) also when no run row exists. The end is no earlier
  // than any row this connection stamped.
  void end_strategy_run();

  // The newest batch written (by row order, not by its clock).
  PositionSnapshot latest_position_snapshot();
  // Fills whose own timestamp is >= since, oldest first.
  std::vector<Fill> fills_since(double since);
  // Fills journalled strictly after `t` (their inserted_at), oldest row first.
  std::vector<Fill> fills_inserted_after(double t);
  // The fills journalled after the snapshot, oldest row first: those after
  // its last fill, or, for a batch without that mark, those journalled after
  // its key by the journal's clock.
  // With `rows`, each fill's rowid beside it. Throws JournalFigureError for
  // a price, size, fee or multiplier that is not finite.
  std::vector<Fill> fills_after(const PositionSnapshot& snapshot, std::vector<std::int64_t>* rows = nullptr);
  // The reversals journalled after the snapshot, in journal order (see
  // read_reversals): those after its last reversal; for a batch written
  // before the journal kept that mark, those placed after its last fill, or
  // (older still) those of the fills from `first_row` on.
  std::vector<StoredReversal> reversals_after(const PositionSnapshot& snapshot, std::int64_t first_row);
  // Orders whose newest order_events row has an open status.
  std::vector<std::string> latest_open_order_ids();
  // The same orders as their newest rows say, oldest row first. Rows whose
  // enumerations cannot be read are skipped with a WARN.
  std::vector<Order> latest_open_orders();
  // Every order the journal holds, as its newest row says (open or not), the
  // fills booked of them (less those undone) and the references the venues
  // know them by: what makes an order this journal's own.
  struct JournalledOrders {
    struct FillRow {
      std::string exchange, order_id, fill_id;
      double size = 0.0;
    };
    struct RefRow {
      std::string exchange, order_id, order_ref;
    };
    std::vector<Order> orders;
    std::vector<FillRow> fills;
    std::vector<RefRow> refs;
  };
  JournalledOrders journalled_orders();
  // Where the fill history of `exchange` resumes: its newest fill stamped
  // after 0 and no later than `now` (a stamp in the future would move the
  // start past fills still to come, an unstamped one would reach back to the
  // venue's first fill), or, when earlier, `open_order_lead` seconds before
  // the creation of the oldest of its orders the journal holds open (the
  // venue may have filled it at any time since). None when the journal holds
  // neither.
  std::optional<FillResume> fill_resume(const std::string& exchange, double now, double open_order_lead);

  // --- feed ticks ----------------------------------------------------------

  void insert_tick(const std::string& feed_name, const std::string& market_id, double price, double bid, double ask,
                   double volume_24h, const std::string& source, double timestamp);
  // Ticks of one feed with start <= timestamp <= end, oldest first, at most limit.
  std::vector<TickRow> query_ticks(const std::string& feed_name, double start, double end, std::uint32_t limit);
  std::uint64_t count_ticks(const std::string& feed_name);
  // Deletes ticks written (recorded_at) before cutoff; returns rows deleted.
  std::uint64_t purge_ticks(double cutoff);

  // --- collection tables ---------------------------------------------------

  void insert_orderbook_snapshot(const std::string& market_id, const std::string& exchange,
                                 const std::string& bids_json, const std::string& asks_json, std::int64_t bid_count,
                                 std::int64_t ask_count, double best_bid, double best_ask, double mid_price,
                                 double spread, double timestamp);
  // INSERT OR IGNORE: a repeated non-empty (market_id, trade_id) is skipped;
  // trades without an id are always stored.
  void insert_market_trade(const std::string& trade_id, const std::string& market_id, const std::string& exchange,
                           double price, double size, const std::string& side, double timestamp);
  std::vector<MarketTradeRow> query_market_trades(const std::string& market_id, double start, double end,
                                                  std::uint32_t limit);
  std::vector<OrderbookSnapshotRow> query_orderbook_snapshots(const std::string& market_id, double start, double end,
                                                              std::uint32_t limit);
  // INSERT OR REPLACE on (market_id, exchange); updated_at is now.
  void upsert_market_metadata(const MarketMetadata& m);
  // The first row SQLite returns for the market (a market can have one row
  // per exchange; no order is imposed), or none.
  std::optional<MarketMetadataRow> get_market_metadata(const std::string& market_id);
  void start_collector_run(const std::string& run_id, const std::string& config_json);
  void end_collector_run(std::int64_t market_count, std::int64_t ob_snapshot_count, std::int64_t trade_count,
                         const std::string& run_id);
  // Both compare cutoff with the write time recorded_at; return rows deleted.
  std::uint64_t purge_orderbook_snapshots(double cutoff);
  std::uint64_t purge_market_trades(double cutoff);

  // Runs body's writes as one transaction: all of them or none. A template,
  // not a std::function: the journal runs one per fill and must not allocate.
  template <class Body>
  void transaction(Body&& body) {
    begin_unit();
    try {
      body();
    } catch (...) {
      abandon_unit();
      throw;
    }
    end_unit();
  }
  // Transactions committed on this connection (statements outside an
  // explicit transaction count one each): what a journal pays in syncs.
  std::uint64_t commit_count() const { return commits_; }

  // Group commit, off unless asked for (every = 0 or 1: each write commits on
  // its own, as SQLite does). With every = N > 1 the writes (one
  // transaction() or one statement outside it) are gathered into one SQLite
  // transaction that commits after the N-th, at flush() and when the database
  // closes: one sync per N writes in a file. Each write is still all or
  // nothing (a savepoint inside the group), and this connection reads its own
  // rows at once; other connections see them when the group commits.
  // What can be lost: a crash of the process or machine, or a failure that
  // makes SQLite roll the open transaction back (disk full, I/O error), loses
  // the writes since the last group commit, at most N - 1 of them, each one
  // whole. Lowering every commits the open group first.
  void set_group_commit(std::uint32_t every);
  std::uint32_t group_commit() const { return group_every_; }
  // Commits the open group now (nothing when none is open).
  void flush();
  // Writes waiting in the open group.
  std::uint32_t pending_writes() const { return group_pending_; }

  // The raw connection, for callers' own read-only inspection (tests).
  sqlite3* handle() const { return db_; }

 private:
  class Stmt;

  // The order rows `sql` selects, as latest_open_orders reads them.
  std::vector<Order> newest_order_rows(const char* sql);

  // The rows a report replays, in the order it reads them at one instant.
  enum class Stamped : std::uint8_t { Fill, Mark, Snapshot };
  // The clock (see follow_run_clock).
  double clock() const;
  // The journal time of a new row of that kind: the clock, moved on (by the
  // least step a double takes) where a reader ordering by time, and at one
  // instant by kind, would otherwise put it before a row written earlier. A
  // replayed clock stands still between events, so its rows tie often.
  double stamp(Stamped kind);

  Database(sqlite3* db, std::string run_id) : db_(db), run_id_(std::move(run_id)) {}

  // Prepared statements kept by SQL text, least recently used dropped first.
  // A statement is taken out while in use and handed back afterwards, so an
  // eviction can never finalise a statement that is running.
  sqlite3_stmt* take_cached(const char* sql);
  void give_back(const char* sql, sqlite3_stmt* stmt);
  // The journal's per-round-trip statements, kept prepared in fixed slots
  // beside the cache: no look-up by text and never evicted. Taken out while
  // in use like a cached one (a second use meanwhile prepares its own).
  enum Hot : std::uint8_t { HotOrderEvent, HotFill, HotBegin, HotCommit, HotSavepoint, HotRelease, kHotCount };
  sqlite3_stmt* take_hot(Hot which);
  void give_back_hot(Hot which, sqlite3_stmt* stmt) noexcept;
  // transaction()'s steps: a BEGIN (a savepoint inside a group), its commit
  // (or release, counted as one write of the group), its rollback.
  void begin_unit();
  void end_unit();
  void abandon_unit() noexcept;
  // Group commit: opens the group before a write outside any transaction;
  // counts a finished write and commits the group at its N-th.
  void open_group();
  void write_done();
  void commit_group();
  // The open group was rolled back by SQLite itself: logged, counts reset.
  void note_group_lost(const char* where) noexcept;
  sqlite3_stmt* prepare_fresh(const char* sql);
  void exec(const char* sql);
  std::vector<Fill> read_fills(Stmt& s, std::vector<std::int64_t>* rows = nullptr);
  [[noreturn]] void fail(int rc) const;

  // Statements kept prepared on the connection, the held ones included: the
  // cache by text gets what they leave.
  static constexpr std::size_t kStatementsKept = 16;
  static constexpr std::size_t kCacheCapacity = kStatementsKept - kHotCount;

  sqlite3* db_;
  std::string run_id_;
  std::uint64_t commits_ = 0;
  // Statements by SQL text; a slot is taken out (its stmt null) while in use.
  // Slots are reused in place: finding and handing back allocate nothing.
  struct CacheSlot {
    const char* sql;
    sqlite3_stmt* stmt;
    std::uint64_t used;  // last use, for least-recently-used eviction
  };
  std::vector<CacheSlot> cache_;
  sqlite3_stmt* hot_[kHotCount] = {};  // null: not prepared yet, or in use
  std::uint64_t cache_clock_ = 0;
  std::uint32_t group_every_ = 0;    // 0 or 1: no grouping
  std::uint32_t group_pending_ = 0;  // writes in the open group
  bool group_open_ = false;          // a group's BEGIN has run and not yet committed
  std::uint32_t unit_depth_ = 0;     // transaction() bodies running
  const std::atomic<double>* run_clock_ = nullptr;
  // The last stamp given to each kind of row (Stamped order).
  double stamped_[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
};

}  // namespace zv
