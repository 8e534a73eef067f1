#include "store/journal_reversals.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/enums.hpp"
#include "core/log.hpp"
#include "store/db.hpp"
#include "store/stored_enum.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::db";

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
  }
  void bind(int i, std::int64_t v) {
    if (const int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK) fail(rc);
  }
  int type(int i) const { return sqlite3_column_type(stmt_, i); }
  bool is_number(int i) const { return type(i) == SQLITE_FLOAT || type(i) == SQLITE_INTEGER; }
  std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
  double real(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }

 private:
  [[noreturn]] void fail(int rc) const { throw DbError(rc, sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::unordered_set<std::string> columns_of(sqlite3* db, const char* table) {
  std::unordered_set<std::string> out;
  Statement q(db, std::string("SELECT name FROM pragma_table_info('") + table + "')");
  while (q.step()) out.insert(q.text(0));
  return out;
}

}  // namespace

std::int64_t newest_reversal_row(sqlite3* db) {
  if (columns_of(db, "fill_reversals").empty()) return 0;
  Statement q(db, "SELECT IFNULL(MAX(rowid), 0) FROM fill_reversals");
  return q.step() ? q.integer(0) : 0;
}

std::vector<StoredReversal> read_reversals(sqlite3* db, std::int64_t after_row, std::uint64_t* orphaned) {
  std::vector<StoredReversal> out;
  const auto rc = columns_of(db, "fill_reversals");
  if (rc.empty()) return out;
  if (!rc.count("fill_id"))
    throw DbError(SQLITE_CORRUPT, "journal table fill_reversals has no fill_id column: the journal is damaged "
                                  "(the fills its venues undid cannot be told)");
  const auto fc = columns_of(db, "fills");
  if (!fc.count("fill_id")) return out;
  const auto r_col = [&](const char* name, const char* absent) {
    return rc.count(name) ? std::string("r.") + name : std::string(absent);
  };
  const auto f_col = [&](const char* name, const char* absent) {
    return fc.count(name) ? std::string("f.") + name : std::string(absent);
  };
  const std::string sql =
      "SELECT r.rowid, f.rowid, " + r_col("fills_through", "NULL") + ", " + r_col("recorded_at", "NULL") + ", " +
      f_col("inserted_at", "0.0") + ", " + r_col("run_id", "NULL") + ", " + r_col("closed", "NULL") + ", " +
      r_col("avg_before", "NULL") + ", f.fill_id, " + f_col("order_id", "''") + ", f.market_id, f.side, " +
      "f.order_side, f.price, f.size, " + f_col("fee", "0.0") + ", " + f_col("timestamp", "0.0") + ", " +
      f_col("token_id", "NULL") + ", " + f_col("exchange", "''") + ", " + f_col("multiplier", "1.0") + ", " +
      f_col("is_maker", "0") +
      " FROM fill_reversals r JOIN fills f ON f.fill_id = r.fill_id WHERE r.rowid > ?1 ORDER BY r.rowid";
  Statement q(db, sql);
  q.bind(1, after_row);
  std::uint64_t unreadable = 0;
  while (q.step()) {
    StoredReversal r;
    r.row = q.integer(0);
    r.fill_row = q.integer(1);
    r.after = q.type(2) == SQLITE_INTEGER ? q.integer(2) : r.fill_row;
    const auto figure = [&](int i, const char* table, const char* column, std::int64_t row) {
      return finite_figure(q.real(i), table, column, row);
    };
    r.journal_time = q.is_number(3) ? q.real(3) : q.real(4);
    if (q.type(5) == SQLITE_TEXT) r.run_id = q.text(5);
    if (q.is_number(6)) r.closed = figure(6, "fill_reversals", "closed", r.row);
    if (q.is_number(7)) r.avg_before = figure(7, "fill_reversals", "avg_before", r.row);
    Fill& f = r.fill;
    f.fill_id = q.text(8);
    f.order_id = q.text(9);
    f.market_id = q.text(10);
    const auto side = stored_enum<Side>(q.text(11));
    const auto order_side = stored_enum<OrderSide>(q.text(12));
    if (!side || !order_side) {
      ++unreadable;
      continue;
    }
    f.side = *side;
    f.order_side = *order_side;
    f.price = figure(13, "fills", "price", r.fill_row);
    f.size = figure(14, "fills", "size", r.fill_row);
    f.fee = figure(15, "fills", "fee", r.fill_row);
    f.timestamp = q.real(16);
    if (q.type(17) == SQLITE_TEXT) f.token_id = q.text(17);
    f.exchange = q.text(18);
    f.multiplier = q.is_number(19) ? figure(19, "fills", "multiplier", r.fill_row) : 1.0;
    f.is_maker = q.type(20) == SQLITE_INTEGER && q.integer(20) != 0;
    out.push_back(std::move(r));
  }
  // Journal order: a reversal comes after the fill that was the newest when
  // it was booked, reversals after one fill in the order they were booked.
  std::stable_sort(out.begin(), out.end(), [](const StoredReversal& a, const StoredReversal& b) {
    return a.after < b.after || (a.after == b.after && a.row < b.row);
  });
  std::uint64_t missing = 0;
  {
    Statement c(db,
                "SELECT COUNT(*) FROM fill_reversals r WHERE r.rowid > ?1 AND r.fill_id IS NOT NULL AND "
                "NOT EXISTS (SELECT 1 FROM fills f WHERE f.fill_id = r.fill_id)");
    c.bind(1, after_row);
    if (c.step()) missing = static_cast<std::uint64_t>(c.integer(0));
  }
  if (missing + unreadable > 0)
    ZV_LOG(log::Level::Warn, kTarget, "reversals naming no readable fill of the journal undo nothing",
           log::num("missing", missing), log::num("unreadable", unreadable));
  if (orphaned) *orphaned = missing + unreadable;
  return out;
}

}  // namespace zv
