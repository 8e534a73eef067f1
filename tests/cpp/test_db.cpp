// GCC 12 reports a false -Wrestrict inside inlined std::string copies here (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#include "store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/errors.hpp"
#include "core/ids.hpp"

namespace {

namespace fs = std::filesystem;
using zv::Database;
using zv::DbError;

// ---------------------------------------------------------------------------
// Helpers: raw reads of the file, independent of the code under test.

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("zv_db_test_" + zv::random_hex(8));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs a constant statement, with optional text parameters, and returns the
// first column of every row as text ("NULL" for NULL).
std::vector<std::string> rows_of(sqlite3* db, const char* sql, const std::vector<std::string>& params = {}) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << " in " << sql;
  if (!st) return {};
  for (std::size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return out;
}

std::string scalar(sqlite3* db, const char* sql, const std::vector<std::string>& params = {}) {
  auto r = rows_of(db, sql, params);
  return r.empty() ? "<no row>" : r.front();
}

void exec_raw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
}

std::vector<std::string> columns(sqlite3* db, const std::string& table) {
  return rows_of(db, "SELECT name FROM pragma_table_info(?1)", {table});
}

std::vector<std::string> indexes(sqlite3* db, const std::string& table) {
  return rows_of(db,
                 "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 "
                 "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name",
                 {table});
}

std::int64_t count(sqlite3* db, const std::string& table) {
  const std::string sql = "SELECT COUNT(*) FROM " + table;  // table names are the test's own constants
  return std::stoll(scalar(db, sql.c_str()));
}

// Statements still prepared on the connection, and whether any is mid-query
// (which would pin a read transaction open).
struct StmtCensus {
  int total = 0;
  int busy = 0;
};
StmtCensus census(sqlite3* db) {
  StmtCensus c;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    ++c.total;
    if (sqlite3_stmt_busy(s)) ++c.busy;
  }
  return c;
}

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

zv::Fill make_fill(std::string id, double ts, zv::Side side = zv::Side::Yes, zv::OrderSide os = zv::OrderSide::Buy) {
  zv::Fill f;
  f.fill_id = std::move(id);
  f.order_id = "ord-1";
  f.market_id = "mkt-1";
  f.side = side;
  f.order_side = os;
  f.price = 0.42;
  f.size = 10.0;
  f.fee = 0.01;
  f.timestamp = ts;
  f.token_id = "tok-1";
  f.exchange = "paper";
  f.is_maker = true;
  f.multiplier = 100.0;
  return f;
}

zv::Order make_order(std::string id, zv::OrderStatus status) {
  zv::Order o;
  o.id = std::move(id);
  o.market_id = "mkt-1";
  o.side = zv::Side::No;
  o.order_side = zv::OrderSide::Sell;
  o.price = 0.55;
  o.size = 5.0;
  o.remaining_size = 5.0;
  o.order_type = zv::OrderType::Limit;
  o.time_in_force = zv::TimeInForce::GTC;
  o.status = status;
  o.created_at = 1700000000.25;
  o.exchange = "paper";
  return o;
}

zv::Position make_position(std::string market, zv::Side side, double size) {
  zv::Position p;
  p.market_id = std::move(market);
  p.side = side;
  p.size = size;
  p.avg_entry_price = 0.4;
  p.realized_pnl = 1.5;
  p.unrealized_pnl = -0.25;
  p.token_id = std::nullopt;
  p.exchange = "kalshi";
  p.multiplier = 1.0;
  return p;
}

const std::map<std::string, std::vector<std::string>> kColumns = {
    {"fills",
     {"fill_id", "order_id", "market_id", "side", "order_side", "price", "size", "fee", "timestamp", "token_id",
      "exchange", "inserted_at", "multiplier", "is_maker", "run_id"}},
    {"order_events",
     {"id", "order_id", "market_id", "side", "order_side", "price", "size", "filled_size", "remaining_size",
      "order_type", "time_in_force", "status", "status_reason", "exchange", "created_at", "recorded_at", "run_id"}},
    {"position_snapshots",
     {"id", "snapshot_batch", "market_id", "side", "size", "avg_entry_price", "realized_pnl", "unrealized_pnl",
      "token_id", "exchange", "multiplier", "run_id", "fills_through", "reversals_through"}},
    {"position_marks", {"id", "market_id", "side", "mark_price", "recorded_at", "run_id"}},
    {"order_refs", {"exchange", "order_id", "order_ref", "recorded_at"}},
    {"risk_events", {"id", "event_type", "details", "timestamp"}},
    {"feed_ticks",
     {"id", "feed_name", "market_id", "price", "bid", "ask", "volume_24h", "source", "timestamp", "recorded_at"}},
    {"strategy_runs", {"run_id", "strategy_name", "exchange", "started_at", "ended_at", "config"}},
    {"orderbook_snapshots",
     {"id", "market_id", "exchange", "bids_json", "asks_json", "bid_count", "ask_count", "best_bid", "best_ask",
      "mid_price", "spread", "timestamp", "recorded_at"}},
    {"market_trades",
     {"id", "trade_id", "market_id", "exchange", "price", "size", "side", "maker", "taker", "timestamp",
      "recorded_at"}},
    {"market_metadata",
     {"market_id", "exchange", "name", "question", "description", "slug", "yes_token_id", "no_token_id",
      "condition_id", "neg_risk", "status", "volume", "liquidity", "expiry", "rewards_json", "created_at",
      "updated_at"}},
    {"event_metadata",
     {"event_id", "exchange", "name", "market_ids_json", "neg_risk", "condition_id", "expiry", "status",
      "total_volume", "updated_at"}},
    {"collector_runs",
     {"run_id", "started_at", "ended_at", "config_json", "market_count", "ob_snapshot_count", "trade_count"}},
    {"fill_reversals",
     {"fill_id", "order_id", "market_id", "side", "order_side", "price", "size", "fee", "exchange", "reason",
      "reversed_at", "run_id", "fills_through", "recorded_at", "closed", "avg_before"}},
};

const std::map<std::string, std::vector<std::string>> kIndexes = {
    {"fills", {"idx_fills_exchange", "idx_fills_inserted", "idx_fills_market_ts", "idx_fills_order", "idx_fills_run"}},
    {"order_events",
     {"idx_order_events_market_status", "idx_order_events_order", "idx_order_events_recorded", "idx_order_events_run"}},
    {"position_snapshots", {"idx_pos_snap_batch"}},
    {"position_marks", {"idx_position_marks_run"}},
    {"order_refs", {}},
    {"risk_events", {"idx_risk_events_ts"}},
    {"feed_ticks", {"idx_ticks_feed_ts", "idx_ticks_market_ts", "idx_ticks_recorded"}},
    {"strategy_runs", {}},
    {"orderbook_snapshots", {"idx_ob_snap_market_ts", "idx_ob_snap_recorded"}},
    {"market_trades", {"idx_market_trades_dedup", "idx_market_trades_market_ts"}},
    {"market_metadata", {}},
    {"event_metadata", {}},
    {"collector_runs", {}},
    {"fill_reversals", {}},
};

void expect_current_schema(sqlite3* db) {
  for (const auto& [table, cols] : kColumns) EXPECT_EQ(columns(db, table), cols) << table;
  for (const auto& [table, idx] : kIndexes) EXPECT_EQ(indexes(db, table), idx) << table;
}

// Migrated files gain their columns at the end, so only the sets compare.
void expect_current_columns_any_order(sqlite3* db) {
  for (const auto& [table, cols] : kColumns) {
    auto got = columns(db, table);
    auto want = cols;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << table;
  }
  for (const auto& [table, idx] : kIndexes) EXPECT_EQ(indexes(db, table), idx) << table;
}

// ---------------------------------------------------------------------------
// Opening

TEST(DatabaseOpen, MemoryBuildsSchemaAndPragmas) {
  const fs::path cwd_before = fs::current_path();
  auto db = Database::open(":memory:");
  sqlite3* h = db->handle();
  EXPECT_TRUE(is_uuid_v4(db->run_id())) << db->run_id();
  EXPECT_FALSE(fs::exists(cwd_before / ":memory:"));

  auto tables = rows_of(h, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name");
  EXPECT_EQ(tables.size(), 14u);
  expect_current_schema(h);

  EXPECT_EQ(scalar(h, "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(scalar(h, "PRAGMA cache_size"), "-8000");
  EXPECT_EQ(scalar(h, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(scalar(h, "PRAGMA temp_store"), "2");  // MEMORY
  EXPECT_EQ(scalar(h, "PRAGMA journal_mode"), "memory");
  // The dedup index only covers trades that have an id.
  EXPECT_NE(scalar(h, "SELECT sql FROM sqlite_master WHERE name = 'idx_market_trades_dedup'").find("WHERE trade_id != ''"),
            std::string::npos);
}

TEST(DatabaseOpen, FileCreatesParentsAndReopensUnchanged) {
  TempDir tmp;
  const fs::path file = tmp.path / "a" / "b" / "store.db";
  std::string first_run, schema_before;
  {
    auto db = Database::open(file.string());
    EXPECT_TRUE(fs::exists(file));
    sqlite3* h = db->handle();
    EXPECT_EQ(scalar(h, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(h, "PRAGMA mmap_size"), "268435456");
    expect_current_schema(h);
    db->insert_fill(make_fill("f1", 1.0));
    first_run = db->run_id();
    for (const auto& s : rows_of(h, "SELECT sql FROM sqlite_master ORDER BY name")) schema_before += s + "\n";
  }
  auto db = Database::open(file.string());
  std::string schema_after;
  for (const auto& s : rows_of(db->handle(), "SELECT sql FROM sqlite_master ORDER BY name")) schema_after += s + "\n";
  EXPECT_EQ(schema_after, schema_before);
  EXPECT_NE(db->run_id(), first_run);
  EXPECT_EQ(db->fills_since(0.0).size(), 1u);  // earlier runs' rows stay
}

TEST(DatabaseOpen, FailuresThrowSdkError) {
  TempDir tmp;
  const fs::path plain_file = tmp.path / "not_a_dir";
  std::ofstream(plain_file) << "x";
  const fs::path garbage = tmp.path / "garbage.db";
  std::ofstream(garbage) << std::string(4096, 'z');

  const std::vector<std::string> bad_paths = {
      (plain_file / "sub" / "x.db").string(),  // parent cannot be created
      (tmp.path / "dir_as_file").string(),      // a directory, not a file
      garbage.string(),                          // not a database
      std::string("bad\0path.db", 11),           // embedded NUL
  };
  fs::create_directories(tmp.path / "dir_as_file");
  for (const auto& p : bad_paths) {
    try {
      auto db = Database::open(p);
      ADD_FAILURE() << "opened " << p;
    } catch (const DbError& e) {
      EXPECT_FALSE(e.detail().empty()) << p;
      EXPECT_EQ(e.kind(), zv::SdkError::Kind::InternalError);
    }
  }
  EXPECT_THROW(Database::open(garbage.string()), zv::SdkError);
}

// A file written before the column migrations: fills without exchange,
// multiplier and is_maker, order_events and position_snapshots without
// exchange (and multiplier). It must open, gain the columns and the exchange
// index, keep its rows (reading the new columns' defaults) and take writes.
TEST(DatabaseOpen, OpensFileFromBeforeTheMigrations) {
  TempDir tmp;
  const fs::path file = tmp.path / "old.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
    exec_raw(raw,
             "CREATE TABLE fills (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL,"
             " side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL,"
             " fee REAL NOT NULL DEFAULT 0.0, timestamp REAL NOT NULL, token_id TEXT, inserted_at REAL NOT NULL);"
             "CREATE INDEX idx_fills_market_ts ON fills(market_id, timestamp);"
             "CREATE TABLE order_events (id INTEGER PRIMARY KEY AUTOINCREMENT, order_id TEXT NOT NULL,"
             " market_id TEXT NOT NULL, side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL,"
             " size REAL NOT NULL, filled_size REAL NOT NULL DEFAULT 0.0, remaining_size REAL NOT NULL,"
             " order_type TEXT NOT NULL, time_in_force TEXT NOT NULL, status TEXT NOT NULL, status_reason TEXT,"
             " created_at REAL NOT NULL, recorded_at REAL NOT NULL);"
             "CREATE TABLE position_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_batch REAL NOT NULL,"
             " market_id TEXT NOT NULL, side TEXT NOT NULL, size REAL NOT NULL, avg_entry_price REAL NOT NULL,"
             " realized_pnl REAL NOT NULL, unrealized_pnl REAL NOT NULL, token_id TEXT);"
             "INSERT INTO fills VALUES ('old-1','o','m','no','sell',0.3,2.0,0.0,5.0,NULL,6.0);"
             "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
             " realized_pnl, unrealized_pnl) VALUES (7.0,'m','no',2.0,0.3,0.0,0.0);");
    sqlite3_close(raw);
  }

  auto db = Database::open(file.string());
  sqlite3* h = db->handle();
  expect_current_columns_any_order(h);
  EXPECT_EQ(columns(h, "fills").back(), "run_id");
  EXPECT_EQ(scalar(h, "SELECT IFNULL(run_id, 'NULL') FROM fills WHERE fill_id = 'old-1'"), "NULL");

  const auto old = db->fills_since(0.0);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].fill_id, "old-1");
  EXPECT_EQ(old[0].side, zv::Side::No);
  EXPECT_EQ(old[0].order_side, zv::OrderSide::Sell);
  EXPECT_EQ(old[0].exchange, "");
  EXPECT_EQ(old[0].multiplier, 1.0);
  EXPECT_FALSE(old[0].is_maker);

  const auto snap = db->latest_position_snapshot();
  ASSERT_EQ(snap.positions.size(), 1u);
  EXPECT_EQ(snap.positions[0].exchange, "");
  EXPECT_EQ(snap.positions[0].multiplier, 1.0);
  // A batch without the mark of its last fill replays by the journal's
  // clock: old-1 was journalled (6.0) before the batch (7.0).
  EXPECT_FALSE(snap.fills_through.has_value());
  EXPECT_TRUE(db->fills_after(snap).empty());

  db->insert_fill(make_fill("new-1", 8.0));
  db->insert_order_event(make_order("o1", zv::OrderStatus::Submitted));
  db->save_position_snapshot({make_position("m2", zv::Side::Yes, 1.0)});
  EXPECT_EQ(scalar(h, "SELECT exchange FROM fills WHERE fill_id = 'new-1'"), "paper");
  EXPECT_EQ(scalar(h, "SELECT exchange FROM order_events"), "paper");
  EXPECT_EQ(scalar(h, "SELECT run_id FROM fills WHERE fill_id = 'new-1'"), db->run_id());
  EXPECT_EQ(scalar(h, "SELECT run_id FROM order_events"), db->run_id());
  EXPECT_EQ(db->latest_position_snapshot().positions.at(0).exchange, "kalshi");
  // A batch written now marks the newest fill (new-1, the second row).
  EXPECT_EQ(db->latest_position_snapshot().fills_through, std::optional<std::int64_t>(2));
}

// A snapshot marks the newest fill journalled before it; the fills after it
// are exactly those with a later row, whatever their clocks say.
TEST(DatabaseSnapshots, FillsAfterTheMarkedFill) {
  auto db = Database::open(":memory:");
  db->save_position_snapshot({make_position("m", zv::Side::Yes, 1.0)});
  EXPECT_EQ(db->latest_position_snapshot().fills_through, std::optional<std::int64_t>(0));
  db->insert_fill(make_fill("a", 1.0));
  db->insert_fill(make_fill("b", 2.0));
  db->save_position_snapshot({make_position("m", zv::Side::Yes, 2.0)});
  const double first = db->latest_position_snapshot().batch;
  db->insert_fill(make_fill("c", 0.5));
  // Stamped in the past and then in the future: neither moves the cut.
  exec_raw(db->handle(), "UPDATE fills SET inserted_at = 1.0 WHERE fill_id = 'c';"
                         "UPDATE fills SET inserted_at = 4e9 WHERE fill_id = 'b'");
  const auto snap = db->latest_position_snapshot();
  EXPECT_EQ(snap.fills_through, std::optional<std::int64_t>(2));
  const auto after = db->fills_after(snap);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].fill_id, "c");
  // Batch keys of one connection never repeat, and the newest batch is the
  // one written last.
  db->save_position_snapshot({make_position("m", zv::Side::Yes, 3.0)});
  const auto last = db->latest_position_snapshot();
  EXPECT_GT(last.batch, first);
  EXPECT_EQ(last.positions.at(0).size, 3.0);
  EXPECT_TRUE(db->fills_after(last).empty());
}

// ---------------------------------------------------------------------------
// Engine tables

TEST(DatabaseFills, RoundTripOrderingAndDedup) {
  auto db = Database::open(":memory:");
  zv::Fill a = make_fill("f-a", 20.0, zv::Side::Long, zv::OrderSide::Sell);
  zv::Fill b = make_fill("f-b", 10.0, zv::Side::No, zv::OrderSide::Buy);
  b.token_id = std::nullopt;
  b.is_maker = false;
  b.multiplier = 1.0;
  b.exchange = "";
  zv::Fill c = make_fill("f-c", 30.0);
  for (const auto& f : {a, b, c}) db->insert_fill(f);

  zv::Fill dup = a;
  dup.price = 0.99;  // same id: ignored, still success
  EXPECT_NO_THROW(db->insert_fill(dup));
  EXPECT_EQ(count(db->handle(), "fills"), 3);

  const auto all = db->fills_since(0.0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].fill_id, "f-b");
  EXPECT_EQ(all[1].fill_id, "f-a");
  EXPECT_EQ(all[2].fill_id, "f-c");
  for (const auto& [got, want] : {std::pair{all[0], b}, std::pair{all[1], a}, std::pair{all[2], c}}) {
    EXPECT_EQ(got.order_id, want.order_id);
    EXPECT_EQ(got.market_id, want.market_id);
    EXPECT_EQ(got.side, want.side);
    EXPECT_EQ(got.order_side, want.order_side);
    EXPECT_EQ(got.price, want.price);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.fee, want.fee);
    EXPECT_EQ(got.timestamp, want.timestamp);
    EXPECT_EQ(got.token_id, want.token_id);
    EXPECT_EQ(got.exchange, want.exchange);
    EXPECT_EQ(got.multiplier, want.multiplier);
    EXPECT_EQ(got.is_maker, want.is_maker);
  }
  EXPECT_EQ(scalar(db->handle(), "SELECT side || '/' || order_side FROM fills WHERE fill_id = 'f-a'"), "long/sell");

  // The bound is inclusive.
  const auto since = db->fills_since(20.0);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].fill_id, "f-a");
}

// Rows not written by this code (hand edits, other tools) are read by fixed
// rules: side and order-side texts are matched exactly, and the migrated
// columns fall back to their defaults.
TEST(DatabaseFills, ReadingRules) {
  TempDir tmp;
  const fs::path file = tmp.path / "lenient.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
    exec_raw(raw,
             "CREATE TABLE fills (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL,"
             " side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL,"
             " fee REAL NOT NULL DEFAULT 0.0, timestamp REAL NOT NULL, token_id TEXT, exchange TEXT,"
             " inserted_at REAL NOT NULL, multiplier REAL, is_maker INTEGER);");
    sqlite3_close(raw);
  }
  auto db = Database::open(file.string());
  sqlite3* h = db->handle();

  struct Case {
    const char* side;
    const char* order_side;
    zv::Side want_side;
    zv::OrderSide want_os;
  };
  // Texts from other writers read case-insensitively; a row whose text names
  // no side is skipped rather than guessed (want_os Buy + want_side Yes with
  // skip=true marks those).
  struct Row {
    Case c;
    bool skip;
  };
  const std::vector<Row> rows = {
      {{"yes", "buy", zv::Side::Yes, zv::OrderSide::Buy}, false},
      {{"no", "sell", zv::Side::No, zv::OrderSide::Sell}, false},
      {{"long", "sell", zv::Side::Long, zv::OrderSide::Sell}, false},
      {{"YES", "SELL", zv::Side::Yes, zv::OrderSide::Sell}, false},
      {{"NO", "Sell", zv::Side::No, zv::OrderSide::Sell}, false},
      {{"LONG", "x", zv::Side::Yes, zv::OrderSide::Buy}, true},
      {{"No", "", zv::Side::Yes, zv::OrderSide::Buy}, true},
      {{"", "sell ", zv::Side::Yes, zv::OrderSide::Buy}, true},
      {{"maybe", "buy", zv::Side::Yes, zv::OrderSide::Buy}, true},
  };
  std::vector<Case> cases, kept;
  for (const auto& r : rows) {
    cases.push_back(r.c);
    if (!r.skip) kept.push_back(r.c);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size,"
                                 " timestamp, inserted_at) VALUES (?1, 'o', 'm', ?2, ?3, 0.5, 1, ?4, 0)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    const std::string fill_id = "f" + std::to_string(i * 1);
    sqlite3_bind_text(st, 1, fill_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, cases[i].side, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, cases[i].order_side, -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 4, static_cast<double>(i));
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  const auto fills = db->fills_since(0.0);
  ASSERT_EQ(fills.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(fills[i].side, kept[i].want_side) << kept[i].side;
    EXPECT_EQ(fills[i].order_side, kept[i].want_os) << kept[i].order_side;
    // NULL exchange, multiplier and is_maker read as their defaults.
    EXPECT_EQ(fills[i].exchange, "");
    EXPECT_EQ(fills[i].multiplier, 1.0);
    EXPECT_FALSE(fills[i].is_maker);
  }

  // Unreadable values in the fallback columns also read as defaults.
  exec_raw(h, "UPDATE fills SET exchange = x'05', multiplier = 'abc', is_maker = 'yes' WHERE fill_id = 'f0'");
  EXPECT_EQ(db->fills_since(0.0).at(0).exchange, "");
  EXPECT_EQ(db->fills_since(0.0).at(0).multiplier, 1.0);
  exec_raw(h, "UPDATE fills SET is_maker = 7 WHERE fill_id = 'f0'");
  EXPECT_TRUE(db->fills_since(0.0).at(0).is_maker);

  // An unreadable value in a strict column fails the whole query.
  exec_raw(h, "UPDATE fills SET price = 'abc' WHERE fill_id = 'f3'");
  try {
    db->fills_since(0.0);
    ADD_FAILURE() << "expected a type error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_MISMATCH);
    EXPECT_NE(e.detail().find("price"), std::string::npos) << e.detail();
  }
  exec_raw(h, "UPDATE fills SET price = 0.5, token_id = x'0c' WHERE fill_id = 'f3'");
  EXPECT_THROW(db->fills_since(0.0), DbError);
  EXPECT_EQ(census(h).busy, 0);  // the failed query left no cursor open
}

// Fills a venue undid: one writer, read back by id. An old journal gains the
// table at open (OpensFileFromBeforeTheMigrations); a row without an id names
// no fill, and a table without the id column is refused by name.
TEST(DatabaseFillReversals, RoundTripOncePerFillAndDamageRefused) {
  auto db = Database::open(":memory:");
  sqlite3* h = db->handle();
  EXPECT_TRUE(db->reversed_fill_ids().empty());
  const zv::Fill f = make_fill("f1", 1.0);
  db->insert_fill_reversal(f, "trade failed", 5.0, 0.0, 0.0);
  db->insert_fill_reversal(f, "again", 6.0, 0.0, 0.0);  // reversed once: the second is ignored
  EXPECT_EQ(scalar(h, "SELECT COUNT(*) FROM fill_reversals"), "1");
  EXPECT_EQ(scalar(h, "SELECT reason || '|' || reversed_at || '|' || side || '|' || order_side || '|' || exchange "
                      "FROM fill_reversals"),
            "trade failed|5.0|yes|buy|paper");
  EXPECT_EQ(scalar(h, "SELECT run_id FROM fill_reversals"), db->run_id());
  exec_raw(h,
           "INSERT INTO fill_reversals (fill_id, order_id, market_id, side, order_side, price, size, fee, exchange,"
           " reason, reversed_at) VALUES (NULL, 'o', 'm', 'yes', 'buy', 0.4, 1.0, 0.0, 'paper', 'x', 7.0)");
  EXPECT_EQ(db->reversed_fill_ids(), (std::unordered_set<std::string>{"f1"}));

  exec_raw(h, "DROP TABLE fill_reversals; CREATE TABLE fill_reversals (order_id TEXT, reason TEXT)");
  try {
    (void)db->reversed_fill_ids();
    FAIL() << "a reversals table without fill_id was read";
  } catch (const zv::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("fill_reversals has no fill_id column"), std::string::npos) << e.what();
  }
}

TEST(DatabaseOrderEvents, StoredTextsForEveryEnumValue) {
  auto db = Database::open(":memory:");
  struct Case {
    zv::Side side;
    zv::OrderSide os;
    zv::OrderType type;
    zv::TimeInForce tif;
    zv::OrderStatus status;
    std::optional<std::string> reason;
    const char* want;  // side|order_side|type|tif|status|reason
  };
  using S = zv::OrderStatus;
  const std::vector<Case> cases = {
      {zv::Side::Yes, zv::OrderSide::Buy, zv::OrderType::Limit, zv::TimeInForce::GTC, S::New, {}, "yes|buy|limit|gtc|new|NULL"},
      {zv::Side::No, zv::OrderSide::Sell, zv::OrderType::Market, zv::TimeInForce::GTD, S::Submitted, "r", "no|sell|market|gtd|submitted|r"},
      {zv::Side::Long, zv::OrderSide::Buy, zv::OrderType::Limit, zv::TimeInForce::FOK, S::Accepted, {}, "long|buy|limit|fok|accepted|NULL"},
      {zv::Side::Yes, zv::OrderSide::Buy, zv::OrderType::Limit, zv::TimeInForce::FAK, S::PartiallyFilled, {}, "yes|buy|limit|fak|partially_filled|NULL"},
      {zv::Side::Yes, zv::OrderSide::Buy, zv::OrderType::Limit, zv::TimeInForce::Day, S::Filled, {}, "yes|buy|limit|day|filled|NULL"},
      {zv::Side::Yes, zv::OrderSide::Buy, zv::OrderType::Limit, zv::TimeInForce::GTC, S::Canceled, "lifecycle_expiry", "yes|buy|limit|gtc|canceled|lifecycle_expiry"},
      {zv::Side::Yes, zv::OrderSide::Buy, zv::OrderType::Limit, zv::TimeInForce::GTC, S::Rejected, "exchange error: no", "yes|buy|limit|gtc|rejected|exchange error: no"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    zv::Order o = make_order("ord-" + std::to_string(i), cases[i].status);
    o.side = cases[i].side;
    o.order_side = cases[i].os;
    o.order_type = cases[i].type;
    o.time_in_force = cases[i].tif;
    o.status_reason = cases[i].reason;
    db->insert_order_event(o);
  }
  const auto got = rows_of(db->handle(),
                           "SELECT side || '|' || order_side || '|' || order_type || '|' || time_in_force || '|' ||"
                           " status || '|' || IFNULL(status_reason, 'NULL') FROM order_events ORDER BY id");
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want);

  EXPECT_EQ(scalar(db->handle(),
                   "SELECT order_id || '|' || market_id || '|' || price || '|' || size || '|' || created_at || '|' ||"
                   " exchange FROM order_events WHERE id = 1"),
            "ord-0|mkt-1|0.55|5.0|1700000000.25|paper");
  EXPECT_GT(std::stod(scalar(db->handle(), "SELECT recorded_at FROM order_events WHERE id = 1")), 1.6e9);

  // Open statuses are new, submitted, accepted and partially filled.
  EXPECT_EQ(db->latest_open_order_ids(), (std::vector<std::string>{"ord-0", "ord-1", "ord-2", "ord-3"}));
}

TEST(DatabaseOrderEvents, LatestRowDecidesWhetherOpen) {
  auto db = Database::open(":memory:");
  for (auto st : {zv::OrderStatus::Submitted, zv::OrderStatus::PartiallyFilled, zv::OrderStatus::PartiallyFilled})
    db->insert_order_event(make_order("A", st));
  db->insert_order_event(make_order("B", zv::OrderStatus::Submitted));
  EXPECT_EQ(db->latest_open_order_ids(), (std::vector<std::string>{"A", "B"}));  // A once, however many rows

  db->insert_order_event(make_order("A", zv::OrderStatus::Filled));
  db->insert_order_event(make_order("B", zv::OrderStatus::Canceled));
  EXPECT_TRUE(db->latest_open_order_ids().empty());
  EXPECT_EQ(rows_of(db->handle(), "SELECT id FROM order_events WHERE order_id = 'A' ORDER BY rowid"),
            (std::vector<std::string>{"1", "2", "3", "5"}));
}

TEST(DatabaseOrderRefs, KeyedByVenueAndOrder) {
  auto db = Database::open(":memory:");
  db->insert_order_ref("ibkr", "1001", "zv-a");
  db->insert_order_ref("alpaca", "1001", "other");
  db->insert_order_ref("ibkr", "1001", "zv-b");  // the newer reference replaces the older
  EXPECT_EQ(db->order_ref("ibkr", "1001"), std::optional<std::string>("zv-b"));
  EXPECT_EQ(db->order_ref("alpaca", "1001"), std::optional<std::string>("other"));
  EXPECT_EQ(db->order_ref("ibkr", "1002"), std::nullopt);
  exec_raw(db->handle(), "UPDATE order_refs SET order_ref = x'00ff' WHERE exchange = 'alpaca'");  // a damaged row (a blob keeps its type)
  EXPECT_EQ(db->order_ref("alpaca", "1001"), std::nullopt);
}

TEST(DatabaseRiskEvents, DetailsOptional) {
  auto db = Database::open(":memory:");
  db->insert_risk_event("kill_switch_activated", std::string(R"({"reason":"drawdown"})"));
  db->insert_risk_event("kill_switch_deactivated", std::nullopt);
  EXPECT_EQ(rows_of(db->handle(), "SELECT event_type || '|' || IFNULL(details, 'NULL') FROM risk_events ORDER BY id"),
            (std::vector<std::string>{R"(kill_switch_activated|{"reason":"drawdown"})", "kill_switch_deactivated|NULL"}));
}

TEST(DatabaseSnapshots, BatchesRoundTrip) {
  auto db = Database::open(":memory:");
  sqlite3* h = db->handle();

  const auto empty = db->latest_position_snapshot();
  EXPECT_EQ(empty.batch, 0.0);
  EXPECT_TRUE(empty.positions.empty());

  db->save_position_snapshot({});  // an empty batch writes nothing
  EXPECT_EQ(count(h, "position_snapshots"), 0);

  db->save_position_snapshot({make_position("old", zv::Side::Yes, 9.0)});
  zv::Position p2 = make_position("m2", zv::Side::No, 2.0);
  p2.token_id = "tok-2";
  p2.multiplier = 50.0;
  const std::vector<zv::Position> batch = {make_position("m1", zv::Side::Yes, 1.0), p2,
                                           make_position("m3", zv::Side::Long, 3.0)};
  db->save_position_snapshot(batch);
  EXPECT_EQ(count(h, "position_snapshots"), 4);
  EXPECT_EQ(scalar(h, "SELECT COUNT(DISTINCT snapshot_batch) FROM position_snapshots WHERE market_id != 'old'"), "1");

  const auto snap = db->latest_position_snapshot();
  EXPECT_GT(snap.batch, 1.6e9);
  ASSERT_EQ(snap.positions.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(snap.positions[i].market_id, batch[i].market_id);
    EXPECT_EQ(snap.positions[i].side, batch[i].side);
    EXPECT_EQ(snap.positions[i].size, batch[i].size);
    EXPECT_EQ(snap.positions[i].avg_entry_price, batch[i].avg_entry_price);
    EXPECT_EQ(snap.positions[i].realized_pnl, batch[i].realized_pnl);
    EXPECT_EQ(snap.positions[i].unrealized_pnl, batch[i].unrealized_pnl);
    EXPECT_EQ(snap.positions[i].token_id, batch[i].token_id);
    EXPECT_EQ(snap.positions[i].exchange, batch[i].exchange);
    EXPECT_EQ(snap.positions[i].multiplier, batch[i].multiplier);
  }
}

TEST(DatabaseSnapshots, FailingRowRollsBackWholeBatch) {
  auto db = Database::open(":memory:");
  sqlite3* h = db->handle();
  exec_raw(h,
           "CREATE TRIGGER refuse_bad BEFORE INSERT ON position_snapshots WHEN NEW.market_id = 'bad'"
           " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  try {
    db->save_position_snapshot({make_position("m1", zv::Side::Yes, 1.0), make_position("bad", zv::Side::Yes, 1.0),
                                make_position("m3", zv::Side::Yes, 1.0)});
    ADD_FAILURE() << "expected the batch to fail";
  } catch (const DbError& e) {
    EXPECT_NE(e.detail().find("refused by trigger"), std::string::npos) << e.detail();
  }
  EXPECT_EQ(count(h, "position_snapshots"), 0);
  EXPECT_TRUE(sqlite3_get_autocommit(h));  // no transaction left open
  db->save_position_snapshot({make_position("m1", zv::Side::Yes, 1.0)});
  EXPECT_EQ(count(h, "position_snapshots"), 1);
}

TEST(DatabaseSnapshots, UnreadableBatchKeyIsAnError) {
  auto db = Database::open(":memory:");
  exec_raw(db->handle(),
           "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price, realized_pnl,"
           " unrealized_pnl) VALUES ('soon', 'm', 'yes', 1, 1, 0, 0)");
  EXPECT_THROW(db->latest_position_snapshot(), DbError);
}

TEST(DatabaseStrategyRuns, StartOnceEndAnyTime) {
  auto db = Database::open(":memory:");
  sqlite3* h = db->handle();
  EXPECT_NO_THROW(db->end_strategy_run());  // no row yet: nothing changes
  EXPECT_EQ(count(h, "strategy_runs"), 0);

  db->start_strategy_run("mm-bot", "paper,kalshi");
  EXPECT_EQ(scalar(h, "SELECT run_id || '|' || strategy_name || '|' || exchange || '|' || IFNULL(ended_at, 'NULL')"
                      " || '|' || IFNULL(config, 'NULL') FROM strategy_runs"),
            db->run_id() + "|mm-bot|paper,kalshi|NULL|NULL");
  try {
    db->start_strategy_run("other", "");
    ADD_FAILURE() << "second start must fail";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(scalar(h, "SELECT strategy_name FROM strategy_runs"), "mm-bot");

  db->end_strategy_run();
  const double ended = std::stod(scalar(h, "SELECT ended_at FROM strategy_runs"));
  EXPECT_GE(ended, std::stod(scalar(h, "SELECT started_at FROM strategy_runs")));

  auto other = Database::open(":memory:");
  other->start_strategy_run("mm-bot", "paper", std::string(R"({"risk":{}})"));
  EXPECT_EQ(scalar(other->handle(), "SELECT config FROM strategy_runs"), R"({"risk":{}})");
}

// Every fill and order-event row names the run (the opened database) that
// wrote it; a second run on the same file writes its own id, and fill ids
// already stored stay with the run that stored them.
TEST(DatabaseStrategyRuns, RowsCarryTheirRunId) {
  TempDir tmp;
  const std::string file = (tmp.path / "runs.db").string();
  std::vector<std::string> runs;
  for (int round = 0; round < 2; ++round) {
    auto db = Database::open(file);
    runs.push_back(db->run_id());
    db->insert_fill(make_fill("f-" + std::to_string(round), 1.0 + round));
    db->insert_fill(make_fill("f-shared", 1.0));
    db->insert_order_event(make_order("p1", zv::OrderStatus::Submitted));
    db->transaction([&] { db->insert_order_event(make_order("p1", zv::OrderStatus::Filled)); });
  }
  ASSERT_NE(runs[0], runs[1]);
  auto db = Database::open(file);
  sqlite3* h = db->handle();
  EXPECT_EQ(rows_of(h, "SELECT run_id FROM fills ORDER BY fill_id"),
            (std::vector<std::string>{runs[0], runs[1], runs[0]}));  // f-0, f-1, f-shared
  EXPECT_EQ(rows_of(h, "SELECT run_id || ':' || status FROM order_events WHERE order_id = 'p1' ORDER BY id"),
            (std::vector<std::string>{runs[0] + ":submitted", runs[0] + ":filled", runs[1] + ":submitted",
                                      runs[1] + ":filled"}));
}

// ---------------------------------------------------------------------------
// Feed ticks and collection tables

TEST(DatabaseTicks, InsertQueryCountPurge) {
  auto db = Database::open(":memory:");
  for (int i = 0; i < 5; ++i)
    db->insert_tick("binance", "mkt", 100.0 + i, 99.0 + i, 101.0 + i, 1e6, "ws", 10.0 * i);
  db->insert_tick("other", "", 1.0, 0.0, 0.0, 0.0, "", 15.0);

  struct Case {
    double start, end;
    std::uint32_t limit;
    std::vector<double> want_ts;
  };
  const std::vector<Case> cases = {
      {0.0, 40.0, 100, {0, 10, 20, 30, 40}},
      {10.0, 30.0, 100, {10, 20, 30}},  // both bounds inclusive
      {10.0, 30.0, 2, {10, 20}},
      {10.0, 30.0, 0, {}},
      {30.0, 10.0, 100, {}},  // start after end
  };
  for (const auto& c : cases) {
    const auto rows = db->query_ticks("binance", c.start, c.end, c.limit);
    std::vector<double> ts;
    for (const auto& r : rows) ts.push_back(r.timestamp);
    EXPECT_EQ(ts, c.want_ts) << c.start << ".." << c.end << " limit " << c.limit;
  }
  const auto one = db->query_ticks("binance", 20.0, 20.0, 10).at(0);
  EXPECT_EQ(one.feed_name, "binance");
  EXPECT_EQ(one.price, 102.0);
  EXPECT_EQ(one.bid, 101.0);
  EXPECT_EQ(one.ask, 103.0);
  EXPECT_EQ(one.volume_24h, 1e6);
  EXPECT_EQ(one.source, "ws");

  EXPECT_EQ(db->count_ticks("binance"), 5u);
  EXPECT_EQ(db->count_ticks("nobody"), 0u);
  // Purges compare with the write time, not the tick's own time.
  EXPECT_EQ(db->purge_ticks(1.0), 0u);
  EXPECT_EQ(db->purge_ticks(4e9), 6u);
  EXPECT_EQ(db->count_ticks("binance"), 0u);
}

TEST(DatabaseCollector, OrderbookSnapshots) {
  auto db = Database::open(":memory:");
  db->insert_orderbook_snapshot("m1", "polymarket", R"([["0.4","10"]])", R"([["0.6","5"]])", 1, 1, 0.4, 0.6, 0.5,
                                0.2, 100.0);
  db->insert_orderbook_snapshot("m1", "polymarket", "[]", "[]", 0, 0, 0.0, 0.0, 0.0, 0.0, 50.0);
  db->insert_orderbook_snapshot("m2", "kalshi", "[]", "[]", 0, 0, 0.0, 0.0, 0.0, 0.0, 75.0);
  const auto rows = db->query_orderbook_snapshots("m1", 0.0, 1000.0, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].timestamp, 50.0);
  const auto& r = rows[1];
  EXPECT_EQ(r.market_id, "m1");
  EXPECT_EQ(r.bids_json, R"([["0.4","10"]])");
  EXPECT_EQ(r.asks_json, R"([["0.6","5"]])");
  EXPECT_EQ(r.best_bid, 0.4);
  EXPECT_EQ(r.best_ask, 0.6);
  EXPECT_EQ(r.mid_price, 0.5);
  EXPECT_EQ(r.spread, 0.2);
  EXPECT_EQ(scalar(db->handle(), "SELECT exchange || bid_count || ask_count FROM orderbook_snapshots WHERE id = 1"),
            "polymarket11");
  EXPECT_EQ(db->purge_orderbook_snapshots(4e9), 3u);
}

TEST(DatabaseCollector, TradesDedupOnlyWithId) {
  auto db = Database::open(":memory:");
  db->insert_market_trade("t1", "m1", "polymarket", 0.5, 10.0, "BUY", 3.0);
  db->insert_market_trade("t1", "m1", "polymarket", 0.9, 99.0, "SELL", 4.0);  // repeat: skipped, still success
  db->insert_market_trade("t1", "m2", "polymarket", 0.5, 1.0, "BUY", 5.0);    // other market: kept
  db->insert_market_trade("", "m1", "polymarket", 0.1, 1.0, "", 1.0);
  db->insert_market_trade("", "m1", "polymarket", 0.1, 1.0, "", 1.0);  // no id: never de-duplicated
  EXPECT_EQ(count(db->handle(), "market_trades"), 4);
  EXPECT_EQ(scalar(db->handle(), "SELECT maker || '|' || taker FROM market_trades WHERE trade_id = 't1' LIMIT 1"), "|");

  const auto rows = db->query_market_trades("m1", 0.0, 10.0, 100);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].trade_id, "t1");
  EXPECT_EQ(rows[2].market_id, "m1");
  EXPECT_EQ(rows[2].price, 0.5);
  EXPECT_EQ(rows[2].size, 10.0);
  EXPECT_EQ(rows[2].side, "BUY");
  EXPECT_EQ(rows[2].timestamp, 3.0);
  EXPECT_EQ(db->purge_market_trades(0.0), 0u);
  EXPECT_EQ(db->purge_market_trades(4e9), 4u);
}

TEST(DatabaseCollector, MetadataUpsertReplacesWholeRow) {
  auto db = Database::open(":memory:");
  EXPECT_FALSE(db->get_market_metadata("m1").has_value());

  zv::MarketMetadata m;
  m.market_id = "m1";
  m.exchange = "polymarket";
  m.name = "Will it rain?";
  m.question = "Will it rain?";
  m.description = "desc";
  m.slug = "rain";
  m.yes_token_id = "y";
  m.no_token_id = "n";
  m.condition_id = "0xc";
  m.neg_risk = true;
  m.status = "active";
  m.volume = 12.5;
  m.liquidity = 3.0;
  m.expiry = "2026-01-01T00:00:00Z";
  m.rewards_json = R"({"rate":1})";
  m.created_at = "2025-01-01";
  db->upsert_market_metadata(m);

  auto got = db->get_market_metadata("m1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Will it rain?");
  EXPECT_EQ(got->slug, "rain");
  EXPECT_EQ(got->yes_token_id, "y");
  EXPECT_EQ(got->no_token_id, "n");
  EXPECT_EQ(got->condition_id, "0xc");
  EXPECT_TRUE(got->neg_risk);
  EXPECT_EQ(got->status, "active");
  EXPECT_EQ(got->volume, 12.5);
  EXPECT_EQ(got->liquidity, 3.0);
  EXPECT_EQ(got->expiry, "2026-01-01T00:00:00Z");
  EXPECT_EQ(got->rewards_json, R"({"rate":1})");
  EXPECT_EQ(got->created_at, "2025-01-01");
  EXPECT_GT(got->updated_at, 1.6e9);

  zv::MarketMetadata again;
  again.market_id = "m1";
  again.exchange = "polymarket";
  again.name = "renamed";
  db->upsert_market_metadata(again);
  EXPECT_EQ(count(db->handle(), "market_metadata"), 1);
  got = db->get_market_metadata("m1");
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->slug, "");
  EXPECT_FALSE(got->neg_risk);

  exec_raw(db->handle(), "UPDATE market_metadata SET neg_risk = 2");
  EXPECT_TRUE(db->get_market_metadata("m1")->neg_risk);
}

TEST(DatabaseCollector, Runs) {
  auto db = Database::open(":memory:");
  sqlite3* h = db->handle();
  db->start_collector_run("run-1", R"({"markets":["a"]})");
  EXPECT_THROW(db->start_collector_run("run-1", "{}"), DbError);
  EXPECT_EQ(scalar(h, "SELECT config_json || '|' || IFNULL(ended_at, 'NULL') || '|' || market_count FROM collector_runs"),
            R"({"markets":["a"]}|NULL|0)");
  db->end_collector_run(2, 30, 400, "run-1");
  EXPECT_EQ(scalar(h, "SELECT market_count || '|' || ob_snapshot_count || '|' || trade_count FROM collector_runs"),
            "2|30|400");
  EXPECT_NE(scalar(h, "SELECT ended_at FROM collector_runs"), "NULL");
  EXPECT_NO_THROW(db->end_collector_run(0, 0, 0, "unknown"));
}

// ---------------------------------------------------------------------------
// Safety of outside text and of the statement cache

TEST(DatabaseSafety, OutsideTextIsStoredVerbatim) {
  auto db = Database::open(":memory:");
  const std::vector<std::string> texts = {
      "x'); DROP TABLE fills; --",
      "a\"b'c;d",
      "' OR '1'='1",
      "naïve ✓ 市场",
      std::string("nul\0inside", 10),
      "",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    zv::Fill f = make_fill(texts[i] + "#" + std::to_string(i), static_cast<double>(i));
    f.market_id = texts[i];
    f.exchange = texts[i];
    db->insert_fill(f);
    db->insert_tick(texts[i], texts[i], 1.0, 0.0, 0.0, 0.0, texts[i], 1.0);
  }
  const auto fills = db->fills_since(0.0);
  ASSERT_EQ(fills.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(fills[i].market_id, texts[i]);
    EXPECT_EQ(fills[i].exchange, texts[i]);
    const auto ticks = db->query_ticks(texts[i], 0.0, 2.0, 10);
    ASSERT_EQ(ticks.size(), 1u) << i;
    EXPECT_EQ(ticks[0].source, texts[i]);
  }
  expect_current_schema(db->handle());
}

// Group commit: N writes share a commit; a failing write inside the group
// takes only its own rows back; flush, lowering N and closing commit what waits.
TEST(DatabaseGroupCommit, WritesShareCommitsAndFailuresStayWhole) {
  TempDir tmp;
  const std::string path = (tmp.path / "g.db").string();
  {
    auto db = Database::open(path);
    sqlite3* h = db->handle();
    exec_raw(h,
             "CREATE TRIGGER refuse_bad BEFORE INSERT ON position_snapshots WHEN NEW.market_id = 'bad'"
             " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    db->set_group_commit(3);
    const std::uint64_t c0 = db->commit_count();
    db->insert_fill(make_fill("f1", 1.0));
    db->insert_fill(make_fill("f2", 1.0));
    EXPECT_EQ(db->commit_count(), c0);
    EXPECT_EQ(db->pending_writes(), 2u);
    EXPECT_THROW(db->save_position_snapshot({make_position("m1", zv::Side::Yes, 1.0),
                                             make_position("bad", zv::Side::Yes, 1.0)}),
                 DbError);
    EXPECT_EQ(count(h, "position_snapshots"), 0);  // the failed batch, whole
    EXPECT_EQ(count(h, "fills"), 2);               // the group's earlier writes stay
    EXPECT_EQ(db->pending_writes(), 2u);
    db->insert_fill(make_fill("f3", 1.0));  // the third write commits the group
    EXPECT_EQ(db->commit_count(), c0 + 1);
    EXPECT_TRUE(sqlite3_get_autocommit(h));
    db->insert_fill(make_fill("f4", 1.0));
    db->flush();
    db->flush();  // nothing waits: no commit
    EXPECT_EQ(db->commit_count(), c0 + 2);
    db->insert_fill(make_fill("f5", 1.0));
    db->set_group_commit(0);  // commits what waits, then each write on its own
    db->insert_fill(make_fill("f6", 1.0));
    EXPECT_EQ(db->commit_count(), c0 + 4);
    db->set_group_commit(50);
    db->insert_fill(make_fill("f7", 1.0));
    EXPECT_EQ(db->commit_count(), c0 + 4);
  }  // closing commits f7
  auto again = Database::open(path);
  EXPECT_EQ(count(again->handle(), "fills"), 7);
}

// Every cached statement is used repeatedly, more kinds than the cache holds:
// evictions must not break later calls, fresh statements must be finalised,
// and no statement may be left mid-query.
TEST(DatabaseSafety, StatementCacheStaysBounded) {
  auto db = Database::open(":memory:");
  for (int round = 0; round < 3; ++round) {
    const std::string r = std::to_string(round);
    db->insert_fill(make_fill("f" + r, 1.0));
    db->insert_order_event(make_order("o" + r, zv::OrderStatus::Submitted));
    db->insert_risk_event("e", std::nullopt);
    db->save_position_snapshot({make_position("m", zv::Side::Yes, 1.0)});
    if (round == 0) db->start_strategy_run("s", "paper");
    db->end_strategy_run();
    db->latest_position_snapshot();
    db->fills_since(0.0);
    db->latest_open_order_ids();
    db->insert_tick("feed", "m", 1, 0, 0, 0, "", 1);
    db->query_ticks("feed", 0, 2, 10);
    db->count_ticks("feed");
    db->purge_ticks(0.0);
    db->insert_orderbook_snapshot("m", "x", "[]", "[]", 0, 0, 0, 0, 0, 0, 1);
    db->insert_market_trade("t" + r, "m", "x", 1, 1, "", 1);
    db->query_market_trades("m", 0, 2, 10);
    db->query_orderbook_snapshots("m", 0, 2, 10);
    zv::MarketMetadata m;
    m.market_id = "m";
    m.exchange = "x";
    db->upsert_market_metadata(m);
    db->get_market_metadata("m");
    db->start_collector_run("run" + r, "{}");
    db->end_collector_run(1, 1, 1, "run" + r);
    db->purge_orderbook_snapshots(0.0);
    db->purge_market_trades(0.0);
    const StmtCensus c = census(db->handle());
    EXPECT_LE(c.total, 16);
    EXPECT_EQ(c.busy, 0);
  }
  EXPECT_EQ(count(db->handle(), "fills"), 3);
  EXPECT_EQ(count(db->handle(), "market_trades"), 3);
}

}  // namespace
