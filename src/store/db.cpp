#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string_view>

#include "core/ascii.hpp"
#include "core/enums.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "store/journal_reversals.hpp"
#include "store/stored_enum.hpp"

namespace zv {

JournalFigureError::JournalFigureError(const std::string& table, const std::string& column, std::int64_t row,
                                       double value)
    : DbError(SQLITE_CORRUPT, "journal table " + table + ", column " + column + ", row " + std::to_string(row) +
                                  ": " + fmt_float(value) + " is not a finite number; the journal is damaged") {}

double finite_figure(double value, const char* table, const char* column, std::int64_t row) {
  if (!std::isfinite(value)) throw JournalFigureError(table, column, row, value);
  return value;
}

namespace {

constexpr const char* kTarget = "_zorvane::db";

// ---------------------------------------------------------------------------
// File format

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL;",  "PRAGMA synchronous = FULL;",   "PRAGMA cache_size = -8000;",
    "PRAGMA busy_timeout = 5000;", "PRAGMA temp_store = MEMORY;", "PRAGMA mmap_size = 268435456;",
};

// Tables, each followed by its indexes. Indexes on columns that the
// migrations add are left to kLateIndexes: on a file written before those
// columns existed they could not be built yet.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS fills (
        fill_id     TEXT PRIMARY KEY,
        order_id    TEXT NOT NULL,
        market_id   TEXT NOT NULL,
        side        TEXT NOT NULL,
        order_side  TEXT NOT NULL,
        price       REAL NOT NULL,
        size        REAL NOT NULL,
        fee         REAL NOT NULL DEFAULT 0.0,
        timestamp   REAL NOT NULL,
        token_id    TEXT,
        exchange    TEXT NOT NULL DEFAULT '',
        inserted_at REAL NOT NULL
    );)",
    "CREATE INDEX IF NOT EXISTS idx_fills_market_ts ON fills(market_id, timestamp);",
    "CREATE INDEX IF NOT EXISTS idx_fills_order ON fills(order_id);",
    "CREATE INDEX IF NOT EXISTS idx_fills_inserted ON fills(inserted_at);",

    R"(CREATE TABLE IF NOT EXISTS order_events (
        id             INTEGER PRIMARY KEY AUTOINCREMENT,
        order_id       TEXT NOT NULL,
        market_id      TEXT NOT NULL,
        side           TEXT NOT NULL,
        order_side     TEXT NOT NULL,
        price          REAL NOT NULL,
        size           REAL NOT NULL,
        filled_size    REAL NOT NULL DEFAULT 0.0,
        remaining_size REAL NOT NULL,
        order_type     TEXT NOT NULL,
        time_in_force  TEXT NOT NULL,
        status         TEXT NOT NULL,
        status_reason  TEXT,
        exchange       TEXT NOT NULL DEFAULT '',
        created_at     REAL NOT NULL,
        recorded_at    REAL NOT NULL
    );)",
    "CREATE INDEX IF NOT EXISTS idx_order_events_order ON order_events(order_id);",
    "CREATE INDEX IF NOT EXISTS idx_order_events_market_status ON order_events(market_id, status);",
    "CREATE INDEX IF NOT EXISTS idx_order_events_recorded ON order_events(recorded_at);",

    // The reference a venue client gave one of its orders, where the venue
    // names the order by it (IBKR's trades carry only the customer order id)
    // and the client cannot map it back after a restart.
    R"(CREATE TABLE IF NOT EXISTS order_refs (
        exchange    TEXT NOT NULL,
        order_id    TEXT NOT NULL,
        order_ref   TEXT NOT NULL,
        recorded_at REAL NOT NULL,
        PRIMARY KEY (exchange, order_id)
    );)",

    R"(CREATE TABLE IF NOT EXISTS position_snapshots (
        id              INTEGER PRIMARY KEY AUTOINCREMENT,
        snapshot_batch  REAL NOT NULL,
        market_id       TEXT NOT NULL,
        side            TEXT NOT NULL,
        size            REAL NOT NULL,
        avg_entry_price REAL NOT NULL,
        realized_pnl    REAL NOT NULL,
        unrealized_pnl  REAL NOT NULL,
        token_id        TEXT,
        exchange        TEXT NOT NULL DEFAULT ''
    );)",
    "CREATE INDEX IF NOT EXISTS idx_pos_snap_batch ON position_snapshots(snapshot_batch DESC);",

    // The engine's mark prices, so that a report replays its unrealized P&L.
    R"(CREATE TABLE IF NOT EXISTS position_marks (
        id          INTEGER PRIMARY KEY AUTOINCREMENT,
        market_id   TEXT NOT NULL,
        side        TEXT NOT NULL,
        mark_price  REAL NOT NULL,
        recorded_at REAL NOT NULL,
        run_id      TEXT
    );)",
    "CREATE INDEX IF NOT EXISTS idx_position_marks_run ON position_marks(run_id);",

    // Fills a venue undid after reporting them (a trade that failed on
    // chain): their reverse is booked, so replays and reports leave them out.
    R"(CREATE TABLE IF NOT EXISTS fill_reversals (
        fill_id     TEXT PRIMARY KEY,
        order_id    TEXT NOT NULL,
        market_id   TEXT NOT NULL,
        side        TEXT NOT NULL,
        order_side  TEXT NOT NULL,
        price       REAL NOT NULL,
        size        REAL NOT NULL,
        fee         REAL NOT NULL,
        exchange    TEXT NOT NULL,
        reason      TEXT NOT NULL,
        reversed_at REAL NOT NULL,
        run_id      TEXT
    );)",

    R"(CREATE TABLE IF NOT EXISTS risk_events (
        id         INTEGER PRIMARY KEY AUTOINCREMENT,
        event_type TEXT NOT NULL,
        details    TEXT,
        timestamp  REAL NOT NULL
    );)",
    "CREATE INDEX IF NOT EXISTS idx_risk_events_ts ON risk_events(timestamp DESC);",

    R"(CREATE TABLE IF NOT EXISTS feed_ticks (
        id          INTEGER PRIMARY KEY AUTOINCREMENT,
        feed_name   TEXT NOT NULL,
        market_id   TEXT NOT NULL DEFAULT '',
        price       REAL NOT NULL,
        bid         REAL NOT NULL DEFAULT 0.0,
        ask         REAL NOT NULL DEFAULT 0.0,
        volume_24h  REAL NOT NULL DEFAULT 0.0,
        source      TEXT NOT NULL DEFAULT '',
        timestamp   REAL NOT NULL,
        recorded_at REAL NOT NULL
    );)",
    "CREATE INDEX IF NOT EXISTS idx_ticks_feed_ts ON feed_ticks(feed_name, timestamp);",
    "CREATE INDEX IF NOT EXISTS idx_ticks_market_ts ON feed_ticks(market_id, timestamp);",
    "CREATE INDEX IF NOT EXISTS idx_ticks_recorded ON feed_ticks(recorded_at);",

    R"(CREATE TABLE IF NOT EXISTS strategy_runs (
        run_id        TEXT PRIMARY KEY,
        strategy_name TEXT NOT NULL,
        exchange      TEXT NOT NULL,
        started_at    REAL NOT NULL,
        ended_at      REAL,
        config        TEXT
    );)",

    R"(CREATE TABLE IF NOT EXISTS orderbook_snapshots (
        id          INTEGER PRIMARY KEY AUTOINCREMENT,
        market_id   TEXT NOT NULL,
        exchange    TEXT NOT NULL,
        bids_json   TEXT NOT NULL,
        asks_json   TEXT NOT NULL,
        bid_count   INTEGER NOT NULL DEFAULT 0,
        ask_count   INTEGER NOT NULL DEFAULT 0,
        best_bid    REAL NOT NULL DEFAULT 0.0,
        best_ask    REAL NOT NULL DEFAULT 0.0,
        mid_price   REAL NOT NULL DEFAULT 0.0,
        spread      REAL NOT NULL DEFAULT 0.0,
        timestamp   REAL NOT NULL,
        recorded_at REAL NOT NULL
    );)",
    "CREATE INDEX IF NOT EXISTS idx_ob_snap_market_ts ON orderbook_snapshots(market_id, timestamp);",
    "CREATE INDEX IF NOT EXISTS idx_ob_snap_recorded ON orderbook_snapshots(recorded_at);",

    R"(CREATE TABLE IF NOT EXISTS market_trades (
        id          INTEGER PRIMARY KEY AUTOINCREMENT,
        trade_id    TEXT NOT NULL DEFAULT '',
        market_id   TEXT NOT NULL,
        exchange    TEXT NOT NULL,
        price       REAL NOT NULL,
        size        REAL NOT NULL,
        side        TEXT NOT NULL DEFAULT '',
        maker       TEXT NOT NULL DEFAULT '',
        taker       TEXT NOT NULL DEFAULT '',
        timestamp   REAL NOT NULL,
        recorded_at REAL NOT NULL
    );)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_market_trades_dedup\n"
    "    ON market_trades(market_id, trade_id) WHERE trade_id != '';",
    "CREATE INDEX IF NOT EXISTS idx_market_trades_market_ts ON market_trades(market_id, timestamp);",

    R"(CREATE TABLE IF NOT EXISTS market_metadata (
        market_id    TEXT NOT NULL,
        exchange     TEXT NOT NULL,
        name         TEXT NOT NULL DEFAULT '',
        question     TEXT NOT NULL DEFAULT '',
        description  TEXT NOT NULL DEFAULT '',
        slug         TEXT NOT NULL DEFAULT '',
        yes_token_id TEXT NOT NULL DEFAULT '',
        no_token_id  TEXT NOT NULL DEFAULT '',
        condition_id TEXT NOT NULL DEFAULT '',
        neg_risk     INTEGER NOT NULL DEFAULT 0,
        status       TEXT NOT NULL DEFAULT '',
        volume       REAL NOT NULL DEFAULT 0.0,
        liquidity    REAL NOT NULL DEFAULT 0.0,
        expiry       TEXT NOT NULL DEFAULT '',
        rewards_json TEXT NOT NULL DEFAULT '',
        created_at   TEXT NOT NULL DEFAULT '',
        updated_at   REAL NOT NULL DEFAULT 0.0,
        PRIMARY KEY (market_id, exchange)
    );)",

    R"(CREATE TABLE IF NOT EXISTS event_metadata (
        event_id        TEXT NOT NULL,
        exchange        TEXT NOT NULL,
        name            TEXT NOT NULL DEFAULT '',
        market_ids_json TEXT NOT NULL DEFAULT '[]',
        neg_risk        INTEGER NOT NULL DEFAULT 0,
        condition_id    TEXT NOT NULL DEFAULT '',
        expiry          TEXT NOT NULL DEFAULT '',
        status          TEXT NOT NULL DEFAULT '',
        total_volume    REAL NOT NULL DEFAULT 0.0,
        updated_at      REAL NOT NULL DEFAULT 0.0,
        PRIMARY KEY (event_id, exchange)
    );)",

    R"(CREATE TABLE IF NOT EXISTS collector_runs (
        run_id            TEXT PRIMARY KEY,
        started_at        REAL NOT NULL,
        ended_at          REAL,
        config_json       TEXT NOT NULL DEFAULT '',
        market_count      INTEGER NOT NULL DEFAULT 0,
        ob_snapshot_count INTEGER NOT NULL DEFAULT 0,
        trade_count       INTEGER NOT NULL DEFAULT 0
    );)",
};

// Columns added after the first release, in release order. On a current file
// each fails (the column exists) and the failure is expected.
constexpr const char* kMigrations[] = {
    "ALTER TABLE fills ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE order_events ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE position_snapshots ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE fills ADD COLUMN multiplier REAL NOT NULL DEFAULT 1.0",
    "ALTER TABLE position_snapshots ADD COLUMN multiplier REAL NOT NULL DEFAULT 1.0",
    "ALTER TABLE fills ADD COLUMN is_maker INTEGER NOT NULL DEFAULT 0",
    // The run each row was written in (NULL on rows older than the column):
    // a simulated venue's order ids restart with every run.
    "ALTER TABLE fills ADD COLUMN run_id TEXT",
    "ALTER TABLE order_events ADD COLUMN run_id TEXT",
    // Which run wrote a snapshot: a report replays one run's positions.
    "ALTER TABLE position_snapshots ADD COLUMN run_id TEXT",
    // The rowid of the newest fill a snapshot holds: recovery replays the
    // fills after it (NULL on batches older than the column, which recover
    // by the journal's clock as they always did).
    "ALTER TABLE position_snapshots ADD COLUMN fills_through INTEGER",
    // A reversal's place in the journal (the newest fill's rowid, and the
    // journal's clock) and what a reversed sell closed at which entry price:
    // every reader then undoes it where and as the engine did. With the
    // snapshot's own mark of the newest reversal, recovery replays exactly
    // the reversals after it (NULL on older rows, read as they were).
    "ALTER TABLE fill_reversals ADD COLUMN fills_through INTEGER",
    "ALTER TABLE fill_reversals ADD COLUMN recorded_at REAL",
    "ALTER TABLE fill_reversals ADD COLUMN closed REAL",
    "ALTER TABLE fill_reversals ADD COLUMN avg_before REAL",
    "ALTER TABLE position_snapshots ADD COLUMN reversals_through INTEGER",
};

// Indexes on migrated columns: built once the migrations have run.
constexpr const char* kLateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_fills_exchange ON fills(exchange);",
    "CREATE INDEX IF NOT EXISTS idx_fills_run ON fills(run_id);",
    "CREATE INDEX IF NOT EXISTS idx_order_events_run ON order_events(run_id);",
};

// ---------------------------------------------------------------------------
// Statements

constexpr const char* kInsertFill =
    "INSERT OR IGNORE INTO fills\n"
    "    (fill_id, order_id, market_id, side, order_side,\n"
    "     price, size, fee, timestamp, token_id, exchange, inserted_at, multiplier, is_maker, run_id)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";

constexpr const char* kInsertOrderEvent =
    "INSERT INTO order_events\n"
    "    (order_id, market_id, side, order_side, price, size,\n"
    "     filled_size, remaining_size, order_type, time_in_force,\n"
    "     status, status_reason, exchange, created_at, recorded_at, run_id)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)";

// Kept prepared: a transaction per fill must not parse SQL.
constexpr const char* kBegin = "BEGIN DEFERRED";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kSavepoint = "SAVEPOINT zv_write";
constexpr const char* kRelease = "RELEASE zv_write";

constexpr const char* kInsertFillReversal =
    "INSERT OR IGNORE INTO fill_reversals\n"
    "    (fill_id, order_id, market_id, side, order_side, price, size, fee,\n"
    "     exchange, reason, reversed_at, run_id, fills_through, recorded_at, closed, avg_before)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)";

constexpr const char* kReversalColumns = "SELECT 1 FROM pragma_table_info('fill_reversals') WHERE name = 'fill_id'";

constexpr const char* kReversedFillIds = "SELECT fill_id FROM fill_reversals WHERE fill_id IS NOT NULL";

constexpr const char* kInsertRiskEvent =
    "INSERT INTO risk_events (event_type, details, timestamp)\n"
    "    VALUES (?1, ?2, ?3)";

constexpr const char* kInsertOrderRef =
    "INSERT OR REPLACE INTO order_refs (exchange, order_id, order_ref, recorded_at)\n"
    "    VALUES (?1, ?2, ?3, ?4)";

constexpr const char* kOrderRef = "SELECT order_ref FROM order_refs WHERE exchange = ?1 AND order_id = ?2";

// A row written before rows named their venue names none.
constexpr const char* kOrderFillsSize =
    "SELECT TOTAL(size) FROM fills WHERE order_id = ?2 AND (exchange = ?1 OR exchange = '')";
constexpr const char* kOrderFirstRecorded =
    "SELECT MIN(recorded_at) FROM order_events WHERE order_id = ?2 AND (exchange = ?1 OR exchange = '')";

constexpr const char* kInsertPositionSnapshot =
    "INSERT INTO position_snapshots\n"
    "    (snapshot_batch, market_id, side, size, avg_entry_price,\n"
    "     realized_pnl, unrealized_pnl, token_id, exchange, multiplier, run_id, fills_through,\n"
    "     reversals_through)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";

// Fills are never deleted and none is inserted with an explicit rowid: the
// newest row has the largest one.
constexpr const char* kNewestFillRow = "SELECT IFNULL(MAX(rowid), 0) FROM fills";
constexpr const char* kNewestReversalRow = "SELECT IFNULL(MAX(rowid), 0) FROM fill_reversals";

constexpr const char* kInsertMark =
    "INSERT INTO position_marks (market_id, side, mark_price, recorded_at, run_id)\n"
    "    VALUES (?1,?2,?3,?4,?5)";

constexpr const char* kStartStrategyRun =
    "INSERT INTO strategy_runs\n"
    "    (run_id, strategy_name, exchange, started_at, config)\n"
    "    VALUES (?1,?2,?3,?4,?5)";

constexpr const char* kEndStrategyRun = "UPDATE strategy_runs SET ended_at = ?1 WHERE run_id = ?2";

// The batch written last: its key is a wall-clock time, which may step back.
constexpr const char* kLatestSnapshotBatch =
    "SELECT snapshot_batch, fills_through, reversals_through FROM position_snapshots ORDER BY id DESC LIMIT 1";

constexpr const char* kSnapshotRows =
    "SELECT market_id, side, size, avg_entry_price,\n"
    "       realized_pnl, unrealized_pnl, token_id, exchange, multiplier, id\n"
    "    FROM position_snapshots WHERE snapshot_batch = ?1";

constexpr const char* kFillsSince =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "       price, size, fee, timestamp, token_id, exchange, multiplier, is_maker, rowid\n"
    "    FROM fills WHERE timestamp >= ?1 ORDER BY timestamp ASC";

// Fills journalled after a moment, in the order they were journalled: unlike a
// venue's timestamp, the insertion time is on the same clock as snapshots.
constexpr const char* kFillsInsertedAfter =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "       price, size, fee, timestamp, token_id, exchange, multiplier, is_maker, rowid\n"
    "    FROM fills WHERE inserted_at > ?1 ORDER BY rowid ASC";

constexpr const char* kFillsAfterRow =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "       price, size, fee, timestamp, token_id, exchange, multiplier, is_maker, rowid\n"
    "    FROM fills WHERE rowid > ?1 ORDER BY rowid ASC";

constexpr const char* kLatestOpenOrderIds =
    "SELECT order_id FROM order_events\n"
    "    WHERE id IN (SELECT MAX(id) FROM order_events GROUP BY order_id)\n"
    "    AND status IN ('new','submitted','accepted','partially_filled')";

constexpr const char* kLatestOpenOrders =
    "SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size,\n"
    "       order_type, time_in_force, status, status_reason, exchange, created_at, id\n"
    "    FROM order_events\n"
    "    WHERE id IN (SELECT MAX(id) FROM order_events GROUP BY order_id)\n"
    "    AND status IN ('new','submitted','accepted','partially_filled')\n"
    "    ORDER BY id ASC";

// The newest row of every order, whatever its status.
constexpr const char* kLatestOrders =
    "SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size,\n"
    "       order_type, time_in_force, status, status_reason, exchange, created_at, id\n"
    "    FROM order_events\n"
    "    WHERE id IN (SELECT MAX(id) FROM order_events GROUP BY order_id)\n"
    "    ORDER BY id ASC";

// Every fill booked of an order, less those its venue undid.
constexpr const char* kOrderFillRows =
    "SELECT exchange, order_id, fill_id, size FROM fills\n"
    "    WHERE fill_id NOT IN (SELECT fill_id FROM fill_reversals WHERE fill_id IS NOT NULL)";

constexpr const char* kOrderRefRows = "SELECT exchange, order_id, order_ref FROM order_refs";

constexpr const char* kNewestFillTime =
    "SELECT MAX(timestamp) FROM fills WHERE exchange = ?1 AND timestamp > 0 AND timestamp <= ?2";

constexpr const char* kFillIdsFrom = "SELECT fill_id FROM fills WHERE exchange = ?1 AND timestamp >= ?2";

// The creation time of the oldest order of `exchange` the journal holds open.
constexpr const char* kOldestOpenOrderTime =
    "SELECT MIN(created_at) FROM order_events\n"
    "    WHERE id IN (SELECT MAX(id) FROM order_events GROUP BY order_id)\n"
    "    AND status IN ('new','submitted','accepted','partially_filled')\n"
    "    AND exchange = ?1 AND created_at > 0 AND created_at <= ?2";

constexpr const char* kInsertTick =
    "INSERT INTO feed_ticks\n"
    "    (feed_name, market_id, price, bid, ask, volume_24h, source, timestamp, recorded_at)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

constexpr const char* kQueryTicks =
    "SELECT feed_name, price, bid, ask, volume_24h, source, timestamp\n"
    "    FROM feed_ticks\n"
    "    WHERE feed_name = ?1 AND timestamp >= ?2 AND timestamp <= ?3\n"
    "    ORDER BY timestamp ASC LIMIT ?4";

constexpr const char* kCountTicks = "SELECT COUNT(*) FROM feed_ticks WHERE feed_name = ?1";

constexpr const char* kPurgeTicks = "DELETE FROM feed_ticks WHERE recorded_at < ?1";

constexpr const char* kInsertOrderbookSnapshot =
    "INSERT INTO orderbook_snapshots\n"
    "    (market_id, exchange, bids_json, asks_json, bid_count, ask_count,\n"
    "     best_bid, best_ask, mid_price, spread, timestamp, recorded_at)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";

constexpr const char* kInsertMarketTrade =
    "INSERT OR IGNORE INTO market_trades\n"
    "    (trade_id, market_id, exchange, price, size, side, maker, taker,\n"
    "     timestamp, recorded_at)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

constexpr const char* kQueryMarketTrades =
    "SELECT trade_id, market_id, price, size, side, timestamp\n"
    "    FROM market_trades\n"
    "    WHERE market_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3\n"
    "    ORDER BY timestamp ASC LIMIT ?4";

constexpr const char* kQueryOrderbookSnapshots =
    "SELECT market_id, bids_json, asks_json, best_bid, best_ask,\n"
    "       mid_price, spread, timestamp\n"
    "    FROM orderbook_snapshots\n"
    "    WHERE market_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3\n"
    "    ORDER BY timestamp ASC LIMIT ?4";

constexpr const char* kUpsertMarketMetadata =
    "INSERT OR REPLACE INTO market_metadata\n"
    "    (market_id, exchange, name, question, description, slug,\n"
    "     yes_token_id, no_token_id, condition_id, neg_risk, status,\n"
    "     volume, liquidity, expiry, rewards_json, created_at, updated_at)\n"
    "    VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";

constexpr const char* kGetMarketMetadata =
    "SELECT market_id, exchange, name, question, description, slug,\n"
    "       yes_token_id, no_token_id, condition_id, neg_risk, status,\n"
    "       volume, liquidity, expiry, rewards_json, created_at, updated_at\n"
    "    FROM market_metadata WHERE market_id = ?1";

constexpr const char* kStartCollectorRun =
    "INSERT INTO collector_runs (run_id, started_at, config_json)\n"
    "    VALUES (?1, ?2, ?3)";

constexpr const char* kEndCollectorRun =
    "UPDATE collector_runs\n"
    "    SET ended_at = ?1, market_count = ?2,\n"
    "        ob_snapshot_count = ?3, trade_count = ?4\n"
    "    WHERE run_id = ?5";

constexpr const char* kPurgeOrderbookSnapshots = "DELETE FROM orderbook_snapshots WHERE recorded_at < ?1";
constexpr const char* kPurgeMarketTrades = "DELETE FROM market_trades WHERE recorded_at < ?1";

// ---------------------------------------------------------------------------

// Wall clock in Unix seconds at 100 ns resolution; 0.0 before the epoch.
double now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (ns < 0) return 0.0;
  const auto ticks = ns / 100;  // 100 ns units
  return static_cast<double>(ticks / 10'000'000) + static_cast<double>(ticks % 10'000'000) / 1e7;
}

// Rows may come from other writers ("NO", "Sell"): case does not matter, and
// a text that names no side is not guessed at.
std::optional<Side> side_from_text(std::string_view s) {
  if (ascii_iequals(s, "yes")) return Side::Yes;
  if (ascii_iequals(s, "no")) return Side::No;
  if (ascii_iequals(s, "long")) return Side::Long;
  return std::nullopt;
}

std::optional<OrderSide> order_side_from_text(std::string_view s) {
  if (ascii_iequals(s, "buy")) return OrderSide::Buy;
  if (ascii_iequals(s, "sell")) return OrderSide::Sell;
  return std::nullopt;
}

void warn_unreadable_side(const char* table, const std::string& id, std::string_view side_text) {
  ZV_LOG(log::Level::Warn, kTarget, "skipping journal row with unknown side", log::text("table", table),
         log::text("id", id), log::text("side", std::string(side_text)));
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

[[noreturn]] void fail_on(sqlite3* db, int rc) { throw DbError(rc, sqlite3_errmsg(db)); }

// Runs one statement of a batch: stepped once, a row counts as done.
void run_batch_statement(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) fail_on(db, rc);
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    DbError err(rc, sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    throw err;
  }
  sqlite3_finalize(stmt);
}

// A migration's failure (normally "duplicate column name") is expected and
// dropped; a real problem with the table shows up in the late indexes or in
// the first write instead.
void run_migration(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

}  // namespace

// ---------------------------------------------------------------------------
// One use of a statement: binds, steps, reads columns, and on scope exit
// resets it (so no read transaction stays open) and returns it to the cache
// or finalises it.

class Database::Stmt {
 public:
  enum Mode { Cached, Fresh, Held };

  Stmt(Database& db, const char* sql, Mode mode)
      : db_(db), sql_(sql), mode_(mode),
        stmt_(mode == Cached ? db.take_cached(sql) : db.prepare_fresh(sql)) {}
  // One of the journal's held statements. Every use binds all of its
  // parameters, so its bindings are left for the next use to overwrite
  // rather than cleared.
  Stmt(Database& db, Hot which) : db_(db), sql_(nullptr), mode_(Held), hot_(which), stmt_(db.take_hot(which)) {}

  ~Stmt() {
    sqlite3_reset(stmt_);
    if (mode_ == Held) {
      db_.give_back_hot(hot_, stmt_);
      return;
    }
    sqlite3_clear_bindings(stmt_);
    if (mode_ == Stmt::Cached)
      db_.give_back(sql_, stmt_);
    else
      sqlite3_finalize(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void text(int i, std::string_view v) {
    check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // Binds without a copy: for texts that outlive this use (the statement is
  // reset and its bindings cleared when this object ends). The journal's
  // rows bind their records' fields this way.
  void text_ref(int i, std::string_view v) {
    check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  void opt_text_ref(int i, const std::optional<std::string>& v) {
    if (v)
      text_ref(i, *v);
    else
      null(i);
  }
  void opt_text(int i, const std::optional<std::string>& v) {
    if (v)
      text(i, *v);
    else
      null(i);
  }
  void real(int i, double v) { check(sqlite3_bind_double(stmt_, i, v)); }
  void integer(int i, std::int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void null(int i) { check(sqlite3_bind_null(stmt_, i)); }

  // True when a row is ready, false when the statement is done. Under group
  // commit a write outside any transaction() joins the open group (opened
  // here when none is) and counts as one of its writes once done.
  bool step() {
    const bool grouped_write = db_.group_every_ > 1 && db_.unit_depth_ == 0 && !sqlite3_stmt_readonly(stmt_);
    if (grouped_write) db_.open_group();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      if (grouped_write) db_.write_done();
      return false;
    }
    if (grouped_write && sqlite3_get_autocommit(db_.db_)) db_.note_group_lost("write");
    db_.fail(rc);
  }
  // Runs a statement that returns no rows.
  void run() { (void)step(); }
  // Makes the statement ready for another set of bindings.
  void rewind() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int type(int i) const { return sqlite3_column_type(stmt_, i); }

  double real_at(int i) const {
    const int t = type(i);
    if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(stmt_, i);
    type_error(i, t);
  }
  std::string text_at(int i) const {
    const int t = type(i);
    if (t != SQLITE_TEXT) type_error(i, t);
    return raw_text(i);
  }
  std::optional<std::string> opt_text_at(int i) const {
    if (type(i) == SQLITE_NULL) return std::nullopt;
    return text_at(i);
  }
  std::int64_t integer_at(int i) const {
    const int t = type(i);
    if (t != SQLITE_INTEGER) type_error(i, t);
    return sqlite3_column_int64(stmt_, i);
  }
  // Columns a reader tolerates damage in: the fallback stands for anything
  // unreadable, NULL included.
  std::string text_or(int i, std::string fallback) const {
    return type(i) == SQLITE_TEXT ? raw_text(i) : std::move(fallback);
  }
  double real_or(int i, double fallback) const {
    const int t = type(i);
    return (t == SQLITE_FLOAT || t == SQLITE_INTEGER) ? sqlite3_column_double(stmt_, i) : fallback;
  }
  bool flag_or(int i, bool fallback) const {
    return type(i) == SQLITE_INTEGER ? sqlite3_column_int64(stmt_, i) != 0 : fallback;
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) db_.fail(rc);
  }
  std::string raw_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  }
  [[noreturn]] void type_error(int i, int t) const {
    const char* name = sqlite3_column_name(stmt_, i);
    throw DbError(SQLITE_MISMATCH, "invalid column type " + std::string(type_name(t)) + " at index " +
                                       std::to_string(i) + ", name " + (name ? name : "?"));
  }

  Database& db_;
  const char* sql_;
  Mode mode_;
  Hot hot_ = kHotCount;
  sqlite3_stmt* stmt_;
};

// ---------------------------------------------------------------------------
// Connection

std::unique_ptr<Database> Database::open(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw DbError(SQLITE_MISUSE, "database path contains a NUL character");

  // A "file:" URI is not a file system path; its parent is left to SQLite.
  if (path != ":memory:" && path.rfind("file:", 0) != 0) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ignored;  // the open below reports what went wrong
      std::filesystem::create_directories(parent, ignored);
    }
  }

  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError err(rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    throw err;
  }
  // From here the object owns the connection and closes it on any failure.
  std::unique_ptr<Database> db(new Database(raw, {}));
  db->cache_.reserve(kCacheCapacity);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);

  for (const char* sql : kPragmas) run_batch_statement(raw, sql);
  for (const char* sql : kSchema) run_batch_statement(raw, sql);
  for (const char* sql : kMigrations) run_migration(raw, sql);
  for (const char* sql : kLateIndexes) run_batch_statement(raw, sql);

  db->run_id_ = uuid_v4();
  sqlite3_commit_hook(
      raw,
      [](void* self) {
        ++static_cast<Database*>(self)->commits_;
        return 0;  // let the commit go ahead
      },
      db.get());
  ZV_LOG(log::Level::Info, kTarget, "database opened", log::text("path", path), log::text("run_id", db->run_id_));
  return db;
}

Database::~Database() {
  // Closing with the group open would roll it back: what was written is committed first.
  if (group_open_) {
    try {
      flush();
    } catch (const std::exception& e) {
      ZV_LOG(log::Level::Error, kTarget, "journal group commit failed at close", log::display("error", e.what()));
    }
  }
  for (auto& slot : cache_)
    if (slot.stmt) sqlite3_finalize(slot.stmt);
  for (sqlite3_stmt* stmt : hot_) sqlite3_finalize(stmt);  // null is a no-op
  sqlite3_close_v2(db_);
}

void Database::fail(int rc) const { fail_on(db_, rc); }

namespace {
// Callers pass the same constants: the pointer nearly always decides.
bool same_sql(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }
}  // namespace

sqlite3_stmt* Database::take_cached(const char* sql) {
  for (auto& slot : cache_) {
    if (slot.stmt && same_sql(slot.sql, sql)) {
      sqlite3_stmt* stmt = slot.stmt;
      slot.stmt = nullptr;
      slot.used = ++cache_clock_;
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return stmt;
}

void Database::give_back(const char* sql, sqlite3_stmt* stmt) {
  // Never allocates (the slots are reserved at open): it runs in destructors.
  for (auto& slot : cache_) {
    if (!slot.stmt && same_sql(slot.sql, sql)) {
      slot.stmt = stmt;
      slot.used = ++cache_clock_;
      return;
    }
  }
  if (cache_.size() < kCacheCapacity) {
    cache_.push_back({sql, stmt, ++cache_clock_});
    return;
  }
  CacheSlot* victim = nullptr;  // the least recently used idle statement
  for (auto& slot : cache_)
    if (slot.stmt && (!victim || slot.used < victim->used)) victim = &slot;
  if (!victim) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_finalize(victim->stmt);
  *victim = {sql, stmt, ++cache_clock_};
}

namespace {
// By Database::Hot.
constexpr const char* kHotSql[] = {kInsertOrderEvent, kInsertFill, kBegin, kCommit, kSavepoint, kRelease};
}  // namespace

sqlite3_stmt* Database::take_hot(Hot which) {
  static_assert(std::size(kHotSql) == kHotCount);
  if (sqlite3_stmt* stmt = hot_[which]) {
    hot_[which] = nullptr;
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, kHotSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return stmt;
}

void Database::give_back_hot(Hot which, sqlite3_stmt* stmt) noexcept {
  if (hot_[which]) {  // a nested use's copy: the slot already holds one
    sqlite3_finalize(stmt);
    return;
  }
  hot_[which] = stmt;
}

sqlite3_stmt* Database::prepare_fresh(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return stmt;
}

void Database::exec(const char* sql) {
  Stmt s(*this, sql, Stmt::Fresh);
  s.run();
}

// ---------------------------------------------------------------------------
// Engine tables

double Database::clock() const {
  if (run_clock_) {
    const double t = run_clock_->load(std::memory_order_relaxed);
    if (!std::isnan(t)) return t;
  }
  return now();
}

double Database::stamp(Stamped kind) {
  constexpr double kUp = std::numeric_limits<double>::infinity();
  const auto k = static_cast<std::size_t>(kind);
  double t = clock();
  for (std::size_t i = 0; i < std::size(stamped_); ++i) {
    // Snapshot batches are keyed by their stamp: a second one moves on too.
    const bool after = i > k || (i == k && kind == Stamped::Snapshot);
    t = std::max(t, after ? std::nextafter(stamped_[i], kUp) : stamped_[i]);
  }
  stamped_[k] = t;
  return t;
}

void Database::insert_fill(const Fill& f) {
  // The record and the run id outlive the statement's use: no copies.
  Stmt s(*this, HotFill);
  s.text_ref(1, f.fill_id);
  s.text_ref(2, f.order_id);
  s.text_ref(3, f.market_id);
  s.text_ref(4, enum_stored(f.side));
  s.text_ref(5, enum_stored(f.order_side));
  s.real(6, f.price);
  s.real(7, f.size);
  s.real(8, f.fee);
  s.real(9, f.timestamp);
  s.opt_text_ref(10, f.token_id);
  s.text_ref(11, f.exchange);
  s.real(12, stamp(Stamped::Fill));
  s.real(13, f.multiplier);
  s.integer(14, f.is_maker ? 1 : 0);
  s.text_ref(15, run_id_);
  s.run();
}

void Database::insert_order_event(const Order& o) {
  Stmt s(*this, HotOrderEvent);
  s.text_ref(1, o.id);
  s.text_ref(2, o.market_id);
  s.text_ref(3, enum_stored(o.side));
  s.text_ref(4, enum_stored(o.order_side));
  s.real(5, o.price);
  s.real(6, o.size);
  s.real(7, o.filled_size);
  s.real(8, o.remaining_size);
  s.text_ref(9, enum_stored(o.order_type));
  s.text_ref(10, enum_stored(o.time_in_force));
  s.text_ref(11, enum_stored(o.status));
  s.opt_text_ref(12, o.status_reason);
  s.text_ref(13, o.exchange);
  s.real(14, o.created_at);
  s.real(15, clock());
  s.text_ref(16, run_id_);
  s.run();
}

void Database::insert_fill_reversal(const Fill& f, const std::string& reason, double reversed_at, double closed,
                                    double avg_before) {
  std::int64_t through = 0;
  {
    Stmt last(*this, kNewestFillRow, Stmt::Cached);
    if (last.step()) through = last.integer_at(0);
  }
  Stmt s(*this, kInsertFillReversal, Stmt::Cached);
  s.text_ref(1, f.fill_id);
  s.text_ref(2, f.order_id);
  s.text_ref(3, f.market_id);
  s.text_ref(4, enum_stored(f.side));
  s.text_ref(5, enum_stored(f.order_side));
  s.real(6, f.price);
  s.real(7, f.size);
  s.real(8, f.fee);
  s.text_ref(9, f.exchange);
  s.text_ref(10, reason);
  s.real(11, reversed_at);
  s.text_ref(12, run_id_);
  s.integer(13, through);
  // On the fills' clock: a reader orders it among them, and after every
  // snapshot and mark written before it.
  s.real(14, stamp(Stamped::Fill));
  s.real(15, closed);
  s.real(16, avg_before);
  s.run();
}

std::unordered_set<std::string> Database::reversed_fill_ids() {
  {
    Stmt has(*this, kReversalColumns, Stmt::Fresh);
    if (!has.step())
      throw DbError(SQLITE_CORRUPT, "journal table fill_reversals has no fill_id column: the journal is damaged "
                                    "(the fills its venues undid cannot be told)");
  }
  std::unordered_set<std::string> out;
  Stmt s(*this, kReversedFillIds, Stmt::Fresh);
  while (s.step())
    if (s.type(0) == SQLITE_TEXT) out.insert(s.text_at(0));
  return out;
}

void Database::insert_risk_event(const std::string& event_type, const std::optional<std::string>& details) {
  Stmt s(*this, kInsertRiskEvent, Stmt::Cached);
  s.text(1, event_type);
  s.opt_text(2, details);
  s.real(3, clock());
  s.run();
}

void Database::insert_order_ref(const std::string& exchange, const std::string& order_id,
                                const std::string& order_ref) {
  Stmt s(*this, kInsertOrderRef, Stmt::Cached);
  s.text(1, exchange);
  s.text(2, order_id);
  s.text(3, order_ref);
  s.real(4, clock());
  s.run();
}

std::optional<std::string> Database::order_ref(const std::string& exchange, const std::string& order_id) {
  Stmt s(*this, kOrderRef, Stmt::Cached);
  s.text(1, exchange);
  s.text(2, order_id);
  if (!s.step()) return std::nullopt;
  std::string ref = s.text_or(0, {});  // a damaged row names nothing
  if (ref.empty()) return std::nullopt;
  return ref;
}

Database::OrderFillBasis Database::order_fill_basis(const std::string& exchange, const std::string& order_id) {
  OrderFillBasis out;
  {
    Stmt s(*this, kOrderFillsSize, Stmt::Cached);
    s.text(1, exchange);
    s.text(2, order_id);
    if (s.step() && s.type(0) != SQLITE_NULL) out.fills_size = s.real_at(0);
  }
  Stmt s(*this, kOrderFirstRecorded, Stmt::Cached);
  s.text(1, exchange);
  s.text(2, order_id);
  if (s.step() && s.type(0) != SQLITE_NULL) out.first_recorded_at = s.real_at(0);
  return out;
}

void Database::begin_unit() {
  if (group_every_ > 1) {
    if (unit_depth_ == 0) open_group();
    Stmt(*this, HotSavepoint).run();
  } else {
    Stmt(*this, HotBegin).run();
  }
  ++unit_depth_;
}

void Database::end_unit() {
  try {
    Stmt(*this, group_every_ > 1 ? HotRelease : HotCommit).run();
  } catch (...) {
    abandon_unit();
    throw;
  }
  --unit_depth_;
  if (group_every_ > 1 && unit_depth_ == 0) write_done();
}

void Database::abandon_unit() noexcept {
  --unit_depth_;
  // All rows or none. A failed COMMIT may already have ended the
  // transaction; roll back only what is still open.
  if (sqlite3_get_autocommit(db_)) {
    if (group_every_ > 1) note_group_lost("transaction");
    return;
  }
  if (group_every_ > 1) {
    // Only this write's rows: the group's earlier writes stay.
    sqlite3_exec(db_, "ROLLBACK TO zv_write; RELEASE zv_write", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Database::open_group() {
  if (group_open_) {
    if (!sqlite3_get_autocommit(db_)) return;
    note_group_lost("write");  // SQLite ended it on its own
  }
  Stmt(*this, HotBegin).run();
  group_open_ = true;
}

void Database::write_done() {
  if (++group_pending_ >= group_every_) commit_group();
}

void Database::commit_group() {
  try {
    Stmt(*this, HotCommit).run();
  } catch (...) {
    // Still open (a busy file): the writes stay pending and the next write
    // or flush tries again. Ended: they are lost, and said so.
    if (sqlite3_get_autocommit(db_)) note_group_lost("commit");
    throw;
  }
  group_open_ = false;
  group_pending_ = 0;
}

void Database::note_group_lost(const char* where) noexcept {
  if (group_open_) {
    try {
      ZV_LOG(log::Level::Error, kTarget, "journal group rolled back, its writes are lost", log::text("at", where),
             log::num("writes", static_cast<std::uint64_t>(group_pending_)));
    } catch (...) {
      // Out of memory for the line: the counts are still reset.
    }
  }
  group_open_ = false;
  group_pending_ = 0;
}

void Database::flush() {
  if (unit_depth_ > 0) throw DbError(SQLITE_MISUSE, "cannot flush the journal inside a transaction");
  if (!group_open_) return;
  if (sqlite3_get_autocommit(db_)) {
    note_group_lost("flush");
    return;
  }
  commit_group();
}

void Database::set_group_commit(std::uint32_t every) {
  if (unit_depth_ > 0) throw DbError(SQLITE_MISUSE, "cannot change group commit inside a transaction");
  if (every < group_every_ || every <= 1) flush();
  group_every_ = every;
}

void Database::save_position_snapshot(const std::vector<Position>& positions) {
  // Keys of one connection's batches never repeat, also when the clock does.
  const double batch = stamp(Stamped::Snapshot);
  // A batch is stored whole or not at all.
  transaction([&] {
    std::int64_t through = 0, reversals = 0;
    {
      Stmt last(*this, kNewestFillRow, Stmt::Cached);
      if (last.step()) through = last.integer_at(0);
    }
    {
      Stmt last(*this, kNewestReversalRow, Stmt::Cached);
      if (last.step()) reversals = last.integer_at(0);
    }
    Stmt s(*this, kInsertPositionSnapshot, Stmt::Cached);
    for (const Position& p : positions) {
      s.real(1, batch);
      s.text(2, p.market_id);
      s.text(3, enum_stored(p.side));
      s.real(4, p.size);
      s.real(5, p.avg_entry_price);
      s.real(6, p.realized_pnl);
      s.real(7, p.unrealized_pnl);
      s.opt_text(8, p.token_id);
      s.text(9, p.exchange);
      s.real(10, p.multiplier);
      s.text(11, run_id_);
      s.integer(12, through);
      s.integer(13, reversals);
      s.run();
      s.rewind();
    }
  });
  ZV_LOG(log::Level::Debug, kTarget, "position snapshot saved", log::num("count", static_cast<std::uint64_t>(positions.size())),
         log::num("batch", batch));
}

void Database::insert_marks(const std::vector<MarkRow>& marks) {
  if (marks.empty()) return;
  transaction([&] {
    Stmt s(*this, kInsertMark, Stmt::Cached);
    for (const MarkRow& m : marks) {
      s.text(1, m.market_id);
      s.text(2, enum_stored(m.side));
      s.real(3, m.mark_price);
      s.real(4, m.recorded_at);
      s.text(5, run_id_);
      s.run();
      s.rewind();
    }
  });
}

void Database::start_strategy_run(const std::string& strategy_name, const std::string& exchange,
                                  const std::optional<std::string>& config_json) {
  {
    Stmt s(*this, kStartStrategyRun, Stmt::Cached);
    s.text(1, run_id_);
    s.text(2, strategy_name);
    s.text(3, exchange);
    s.real(4, clock());
    s.opt_text(5, config_json);
    s.run();
  }
  ZV_LOG(log::Level::Info, kTarget, "strategy run started", log::text("run_id", run_id_),
         log::text("strategy", strategy_name));
}

void Database::end_strategy_run() {
  {
    Stmt s(*this, kEndStrategyRun, Stmt::Cached);
    s.real(1, std::max({clock(), stamped_[0], stamped_[1], stamped_[2]}));
    s.text(2, run_id_);
    s.run();
  }
  ZV_LOG(log::Level::Info, kTarget, "strategy run ended", log::text("run_id", run_id_));
}

PositionSnapshot Database::latest_position_snapshot() {
  std::optional<double> latest;
  std::optional<std::int64_t> through, reversals_through;
  {
    Stmt s(*this, kLatestSnapshotBatch, Stmt::Fresh);
    if (s.step() && s.type(0) != SQLITE_NULL) {
      latest = s.real_at(0);
      if (s.type(1) != SQLITE_NULL) through = s.integer_at(1);
      if (s.type(2) != SQLITE_NULL) reversals_through = s.integer_at(2);
    }
  }
  PositionSnapshot out;
  if (!latest || !(*latest > 0.0)) return out;

  Stmt s(*this, kSnapshotRows, Stmt::Fresh);
  s.real(1, *latest);
  while (s.step()) {
    Position p;
    p.market_id = s.text_at(0);
    const std::string side_text = s.text_at(1);
    const std::optional<Side> side = side_from_text(side_text);
    if (!side) {
      warn_unreadable_side("position_snapshots", p.market_id, side_text);
      continue;
    }
    p.side = *side;
    const std::int64_t row = s.integer_at(9);
    constexpr const char* kTable = "position_snapshots";
    p.size = finite_figure(s.real_at(2), kTable, "size", row);
    p.avg_entry_price = finite_figure(s.real_at(3), kTable, "avg_entry_price", row);
    p.realized_pnl = finite_figure(s.real_at(4), kTable, "realized_pnl", row);
    p.unrealized_pnl = finite_figure(s.real_at(5), kTable, "unrealized_pnl", row);
    p.token_id = s.opt_text_at(6);
    p.exchange = s.text_or(7, "");
    p.multiplier = finite_figure(s.real_or(8, 1.0), kTable, "multiplier", row);
    out.positions.push_back(std::move(p));
  }
  out.batch = *latest;
  out.fills_through = through;
  out.reversals_through = reversals_through;
  return out;
}

std::vector<Fill> Database::fills_since(double since) {
  Stmt s(*this, kFillsSince, Stmt::Cached);
  s.real(1, since);
  return read_fills(s);
}

std::vector<Fill> Database::fills_inserted_after(double t) {
  Stmt s(*this, kFillsInsertedAfter, Stmt::Cached);
  s.real(1, t);
  return read_fills(s);
}

std::vector<Fill> Database::fills_after(const PositionSnapshot& snapshot, std::vector<std::int64_t>* rows) {
  if (!snapshot.fills_through) {
    Stmt s(*this, kFillsInsertedAfter, Stmt::Cached);
    s.real(1, snapshot.batch);
    return read_fills(s, rows);
  }
  Stmt s(*this, kFillsAfterRow, Stmt::Cached);
  s.integer(1, *snapshot.fills_through);
  return read_fills(s, rows);
}

std::vector<StoredReversal> Database::reversals_after(const PositionSnapshot& snapshot, std::int64_t first_row) {
  if (snapshot.reversals_through) return read_reversals(db_, *snapshot.reversals_through);
  std::vector<StoredReversal> all = read_reversals(db_, 0);
  // Rows older than the mark: a reversal placed after the snapshot's last
  // fill came after it (older reversal rows sit right after their own fill).
  const std::int64_t from = snapshot.fills_through ? *snapshot.fills_through + 1 : first_row;
  std::erase_if(all, [&](const StoredReversal& r) { return r.after < from; });
  return all;
}

std::vector<Fill> Database::read_fills(Stmt& s, std::vector<std::int64_t>* rows) {
  std::vector<Fill> out;
  if (rows) rows->clear();
  while (s.step()) {
    Fill f;
    f.fill_id = s.text_at(0);
    f.order_id = s.text_at(1);
    f.market_id = s.text_at(2);
    const std::string side_text = s.text_at(3), order_side_text = s.text_at(4);
    const std::optional<Side> side = side_from_text(side_text);
    const std::optional<OrderSide> order_side = order_side_from_text(order_side_text);
    if (!side || !order_side) {
      warn_unreadable_side("fills", f.fill_id, side ? order_side_text : side_text);
      continue;
    }
    f.side = *side;
    f.order_side = *order_side;
    const std::int64_t row = s.integer_at(13);
    f.price = finite_figure(s.real_at(5), "fills", "price", row);
    f.size = finite_figure(s.real_at(6), "fills", "size", row);
    f.fee = finite_figure(s.real_at(7), "fills", "fee", row);
    f.timestamp = s.real_at(8);
    f.token_id = s.opt_text_at(9);
    f.exchange = s.text_or(10, "");
    f.multiplier = finite_figure(s.real_or(11, 1.0), "fills", "multiplier", row);
    f.is_maker = s.flag_or(12, false);
    out.push_back(std::move(f));
    if (rows) rows->push_back(row);
  }
  return out;
}

std::vector<std::string> Database::latest_open_order_ids() {
  Stmt s(*this, kLatestOpenOrderIds, Stmt::Fresh);
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text_at(0));
  return out;
}

std::vector<Order> Database::latest_open_orders() { return newest_order_rows(kLatestOpenOrders); }

std::vector<Order> Database::newest_order_rows(const char* sql) {
  Stmt s(*this, sql, Stmt::Fresh);
  std::vector<Order> out;
  while (s.step()) {
    Order o;
    o.id = s.text_at(0);
    o.market_id = s.text_at(1);
    const std::string side_text = s.text_at(2), order_side_text = s.text_at(3);
    const std::string type_text = s.text_at(8), tif_text = s.text_at(9), status_text = s.text_at(10);
    const auto side = side_from_text(side_text);
    const auto order_side = order_side_from_text(order_side_text);
    const auto type = stored_enum<OrderType>(type_text);
    const auto tif = stored_enum<TimeInForce>(tif_text);
    const auto status = stored_enum<OrderStatus>(status_text);
    if (!side || !order_side || !type || !tif || !status) {
      ZV_LOG(log::Level::Warn, kTarget, "skipping unreadable order row", log::text("order_id", o.id),
             log::text("side", side_text), log::text("order_side", order_side_text), log::text("order_type", type_text),
             log::text("time_in_force", tif_text), log::text("status", status_text));
      continue;
    }
    o.side = *side;
    o.order_side = *order_side;
    const std::int64_t row = s.integer_at(14);
    o.price = finite_figure(s.real_at(4), "order_events", "price", row);
    o.size = finite_figure(s.real_at(5), "order_events", "size", row);
    o.filled_size = finite_figure(s.real_at(6), "order_events", "filled_size", row);
    o.remaining_size = finite_figure(s.real_at(7), "order_events", "remaining_size", row);
    o.order_type = *type;
    o.time_in_force = *tif;
    o.status = *status;
    o.status_reason = s.opt_text_at(11);
    o.exchange = s.text_or(12, "");
    o.created_at = s.real_or(13, 0.0);
    out.push_back(std::move(o));
  }
  return out;
}

Database::JournalledOrders Database::journalled_orders() {
  JournalledOrders out;
  out.orders = newest_order_rows(kLatestOrders);
  {
    Stmt s(*this, kOrderFillRows, Stmt::Fresh);
    while (s.step())
      out.fills.push_back({s.text_or(0, ""), s.text_at(1), s.text_at(2), s.real_at(3)});
  }
  Stmt s(*this, kOrderRefRows, Stmt::Fresh);
  while (s.step()) out.refs.push_back({s.text_at(0), s.text_at(1), s.text_at(2)});
  return out;
}

std::optional<FillResume> Database::fill_resume(const std::string& exchange, double now, double open_order_lead) {
  std::optional<double> since;
  {
    Stmt s(*this, kNewestFillTime, Stmt::Cached);
    s.text(1, exchange);
    s.real(2, now);
    if (s.step() && s.type(0) != SQLITE_NULL) since = s.real_at(0);
  }
  {
    // The venue may have filled any order still open here while no one
    // polled: the history reaches back to the oldest one's creation.
    Stmt s(*this, kOldestOpenOrderTime, Stmt::Cached);
    s.text(1, exchange);
    s.real(2, now);
    if (s.step() && s.type(0) != SQLITE_NULL) {
      const double opened = std::max(0.0, s.real_at(0) - open_order_lead);
      since = since ? std::min(*since, opened) : opened;
    }
  }
  if (!since) return std::nullopt;
  FillResume out;
  out.since = *since;
  Stmt s(*this, kFillIdsFrom, Stmt::Cached);
  s.text(1, exchange);
  s.real(2, out.since);
  while (s.step()) out.fill_ids.push_back(s.text_at(0));
  return out;
}

// ---------------------------------------------------------------------------
// Feed ticks

void Database::insert_tick(const std::string& feed_name, const std::string& market_id, double price, double bid,
                           double ask, double volume_24h, const std::string& source, double timestamp) {
  Stmt s(*this, kInsertTick, Stmt::Cached);
  s.text(1, feed_name);
  s.text(2, market_id);
  s.real(3, price);
  s.real(4, bid);
  s.real(5, ask);
  s.real(6, volume_24h);
  s.text(7, source);
  s.real(8, timestamp);
  s.real(9, now());
  s.run();
}

std::vector<TickRow> Database::query_ticks(const std::string& feed_name, double start, double end,
                                           std::uint32_t limit) {
  Stmt s(*this, kQueryTicks, Stmt::Cached);
  s.text(1, feed_name);
  s.real(2, start);
  s.real(3, end);
  s.integer(4, limit);
  std::vector<TickRow> out;
  while (s.step()) {
    TickRow t;
    t.feed_name = s.text_at(0);
    t.price = s.real_at(1);
    t.bid = s.real_at(2);
    t.ask = s.real_at(3);
    t.volume_24h = s.real_at(4);
    t.source = s.text_at(5);
    t.timestamp = s.real_at(6);
    out.push_back(std::move(t));
  }
  return out;
}

std::uint64_t Database::count_ticks(const std::string& feed_name) {
  Stmt s(*this, kCountTicks, Stmt::Fresh);
  s.text(1, feed_name);
  if (!s.step()) return 0;
  return static_cast<std::uint64_t>(s.integer_at(0));
}

std::uint64_t Database::purge_ticks(double cutoff) {
  Stmt s(*this, kPurgeTicks, Stmt::Fresh);
  s.real(1, cutoff);
  s.run();
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// ---------------------------------------------------------------------------
// Collection tables

void Database::insert_orderbook_snapshot(const std::string& market_id, const std::string& exchange,
                                         const std::string& bids_json, const std::string& asks_json,
                                         std::int64_t bid_count, std::int64_t ask_count, double best_bid,
                                         double best_ask, double mid_price, double spread, double timestamp) {
  Stmt s(*this, kInsertOrderbookSnapshot, Stmt::Cached);
  s.text(1, market_id);
  s.text(2, exchange);
  s.text(3, bids_json);
  s.text(4, asks_json);
  s.integer(5, bid_count);
  s.integer(6, ask_count);
  s.real(7, best_bid);
  s.real(8, best_ask);
  s.real(9, mid_price);
  s.real(10, spread);
  s.real(11, timestamp);
  s.real(12, now());
  s.run();
}

void Database::insert_market_trade(const std::string& trade_id, const std::string& market_id,
                                   const std::string& exchange, double price, double size, const std::string& side,
                                   double timestamp) {
  Stmt s(*this, kInsertMarketTrade, Stmt::Cached);
  s.text(1, trade_id);
  s.text(2, market_id);
  s.text(3, exchange);
  s.real(4, price);
  s.real(5, size);
  s.text(6, side);
  s.text(7, "");
  s.text(8, "");
  s.real(9, timestamp);
  s.real(10, now());
  s.run();
}

std::vector<MarketTradeRow> Database::query_market_trades(const std::string& market_id, double start, double end,
                                                          std::uint32_t limit) {
  Stmt s(*this, kQueryMarketTrades, Stmt::Cached);
  s.text(1, market_id);
  s.real(2, start);
  s.real(3, end);
  s.integer(4, limit);
  std::vector<MarketTradeRow> out;
  while (s.step()) {
    MarketTradeRow r;
    r.trade_id = s.text_at(0);
    r.market_id = s.text_at(1);
    r.price = s.real_at(2);
    r.size = s.real_at(3);
    r.side = s.text_at(4);
    r.timestamp = s.real_at(5);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<OrderbookSnapshotRow> Database::query_orderbook_snapshots(const std::string& market_id, double start,
                                                                      double end, std::uint32_t limit) {
  Stmt s(*this, kQueryOrderbookSnapshots, Stmt::Cached);
  s.text(1, market_id);
  s.real(2, start);
  s.real(3, end);
  s.integer(4, limit);
  std::vector<OrderbookSnapshotRow> out;
  while (s.step()) {
    OrderbookSnapshotRow r;
    r.market_id = s.text_at(0);
    r.bids_json = s.text_at(1);
    r.asks_json = s.text_at(2);
    r.best_bid = s.real_at(3);
    r.best_ask = s.real_at(4);
    r.mid_price = s.real_at(5);
    r.spread = s.real_at(6);
    r.timestamp = s.real_at(7);
    out.push_back(std::move(r));
  }
  return out;
}

void Database::upsert_market_metadata(const MarketMetadata& m) {
  Stmt s(*this, kUpsertMarketMetadata, Stmt::Cached);
  s.text(1, m.market_id);
  s.text(2, m.exchange);
  s.text(3, m.name);
  s.text(4, m.question);
  s.text(5, m.description);
  s.text(6, m.slug);
  s.text(7, m.yes_token_id);
  s.text(8, m.no_token_id);
  s.text(9, m.condition_id);
  s.integer(10, m.neg_risk ? 1 : 0);
  s.text(11, m.status);
  s.real(12, m.volume);
  s.real(13, m.liquidity);
  s.text(14, m.expiry);
  s.text(15, m.rewards_json);
  s.text(16, m.created_at);
  s.real(17, now());
  s.run();
}

std::optional<MarketMetadataRow> Database::get_market_metadata(const std::string& market_id) {
  Stmt s(*this, kGetMarketMetadata, Stmt::Cached);
  s.text(1, market_id);
  if (!s.step()) return std::nullopt;
  MarketMetadataRow r;
  r.market_id = s.text_at(0);
  r.exchange = s.text_at(1);
  r.name = s.text_at(2);
  r.question = s.text_at(3);
  r.description = s.text_at(4);
  r.slug = s.text_at(5);
  r.yes_token_id = s.text_at(6);
  r.no_token_id = s.text_at(7);
  r.condition_id = s.text_at(8);
  r.neg_risk = s.integer_at(9) != 0;
  r.status = s.text_at(10);
  r.volume = s.real_at(11);
  r.liquidity = s.real_at(12);
  r.expiry = s.text_at(13);
  r.rewards_json = s.text_at(14);
  r.created_at = s.text_at(15);
  r.updated_at = s.real_at(16);
  return r;
}

void Database::start_collector_run(const std::string& run_id, const std::string& config_json) {
  Stmt s(*this, kStartCollectorRun, Stmt::Cached);
  s.text(1, run_id);
  s.real(2, now());
  s.text(3, config_json);
  s.run();
}

void Database::end_collector_run(std::int64_t market_count, std::int64_t ob_snapshot_count, std::int64_t trade_count,
                                 const std::string& run_id) {
  Stmt s(*this, kEndCollectorRun, Stmt::Cached);
  s.real(1, now());
  s.integer(2, market_count);
  s.integer(3, ob_snapshot_count);
  s.integer(4, trade_count);
  s.text(5, run_id);
  s.run();
}

std::uint64_t Database::purge_orderbook_snapshots(double cutoff) {
  Stmt s(*this, kPurgeOrderbookSnapshots, Stmt::Fresh);
  s.real(1, cutoff);
  s.run();
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

std::uint64_t Database::purge_market_trades(double cutoff) {
  Stmt s(*this, kPurgeMarketTrades, Stmt::Fresh);
  s.real(1, cutoff);
  s.run();
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

}  // namespace zv
