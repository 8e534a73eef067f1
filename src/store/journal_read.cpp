#include "store/journal_read.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/enums.hpp"
#include "core/log.hpp"
#include "quant/common/numeric.hpp"
#include "store/db.hpp"
#include "store/stored_enum.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::db";

class Connection {
 public:
  explicit Connection(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw DbError(SQLITE_MISUSE, "journal path contains a NUL character");
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                   nullptr);
    if (rc != SQLITE_OK) {
      DbError err(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw err;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }
  [[noreturn]] void fail(int rc) const { throw DbError(rc, sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_ = nullptr;
};

class Query {
 public:
  Query(const Connection& c, const std::string& sql) : c_(c) {
    const int rc = sqlite3_prepare_v2(c.get(), sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) c.fail(rc);
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  void text(int i, const std::string& v) {
    if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
      c_.fail(sqlite3_errcode(c_.get()));
  }
  void real(int i, double v) {
    if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK) c_.fail(sqlite3_errcode(c_.get()));
  }
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    c_.fail(rc);
  }
  std::string_view text_at(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }
  bool null_at(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  sqlite3_stmt* handle() const { return stmt_; }
  double real_at(int i) const { return sqlite3_column_double(stmt_, i); }
  double real_or(int i, double fallback) const {
    const int t = sqlite3_column_type(stmt_, i);
    return (t == SQLITE_FLOAT || t == SQLITE_INTEGER) ? sqlite3_column_double(stmt_, i) : fallback;
  }

 private:
  const Connection& c_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::unordered_set<std::string> columns_of(const Connection& c, const std::string& table) {
  std::unordered_set<std::string> out;
  Query q(c, "SELECT name FROM pragma_table_info(?1)");
  q.text(1, table);
  while (q.step()) out.emplace(q.text_at(0));
  return out;
}

// Texts kept once, each given the index of its first sighting.
class Interned {
 public:
  explicit Interned(std::vector<std::string>& table) : table_(table) {}
  std::uint32_t operator()(std::string_view s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    const auto i = static_cast<std::uint32_t>(table_.size());
    table_.emplace_back(s);
    index_.emplace(table_.back(), i);
    return i;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string>& table_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
};

// The WHERE clause choosing the selection's rows by `time` (a column name).
std::string where(const JournalSelection& sel, bool has_run, const char* time) {
  if (!sel.run_id) return "";
  const bool window = sel.since < sel.until;
  const std::string in_window = std::string("(") + time + " >= ?2 AND " + time + " < ?3)";
  if (!has_run) return window ? " WHERE " + in_window : " WHERE 0";
  return " WHERE run_id = ?1" + (window ? " OR (run_id IS NULL AND " + in_window + ")" : std::string());
}

void bind_selection(Query& q, const JournalSelection& sel, bool has_run) {
  if (!sel.run_id) return;
  if (has_run) q.text(1, *sel.run_id);
  if (sel.since < sel.until) {
    q.real(2, sel.since);
    q.real(3, sel.until);
  }
}

// Whether a row stamped with `run_id` at journal time `t` is in the selection
// (the SQL of `where`, for rows read otherwise).
bool selected(const JournalSelection& sel, const std::optional<std::string>& run_id, double t) {
  if (!sel.run_id) return true;
  if (run_id) return *run_id == *sel.run_id;
  return sel.since < sel.until && t >= sel.since && t < sel.until;
}

void warn_unreadable(const char* table, std::uint64_t count) {
  if (count > 0)
    ZV_LOG(log::Level::Warn, kTarget, "skipping journal rows with unknown side", log::text("table", table),
           log::num("count", count));
}

}  // namespace

JournalEvents read_journal_events(const std::string& path, const JournalSelection& sel) {
  Connection c(path);
  JournalEvents out;
  Interned market(out.markets), exchange(out.exchanges), run(out.runs);
  run("");  // index 0: rows without a run id
  auto run_of = [&](const Query& q, int i) -> std::uint32_t { return q.null_at(i) ? 0 : run(q.text_at(i)); };

  // Read snapshots first, then fills, then marks (the markets are numbered
  // in that order of first sighting).
  if (const auto cols = columns_of(c, "position_snapshots"); !cols.empty()) {
    const bool has_run = cols.count("run_id") > 0;
    const std::string sql =
        std::string("SELECT snapshot_batch, market_id, side, size, avg_entry_price, realized_pnl, unrealized_pnl, ") +
        (cols.count("exchange") ? "exchange" : "''") + ", " + (cols.count("multiplier") ? "multiplier" : "1.0") +
        ", " + (has_run ? "run_id" : "NULL") + ", rowid FROM position_snapshots" + where(sel, has_run, "snapshot_batch") +
        " ORDER BY snapshot_batch, id";
    Query q(c, sql);
    bind_selection(q, sel, has_run);
    std::uint64_t skipped = 0;
    double batch = std::nan("");
    std::uint32_t batch_run = 0;
    while (q.step()) {
      const double b = q.real_at(0);
      const std::uint32_t r = run_of(q, 9);
      if (out.snapshots.empty() || b != batch || r != batch_run) {
        batch = b;
        batch_run = r;
        out.events.push_back({b, JournalEvent::Kind::Snapshot, static_cast<std::uint32_t>(out.snapshots.size()), r});
        out.snapshots.emplace_back();
      }
      const auto side = stored_enum<Side>(q.text_at(2));
      if (!side) {
        ++skipped;
        continue;
      }
      Position p;
      const std::int64_t row = sqlite3_column_int64(q.handle(), 10);
      constexpr const char* kTable = "position_snapshots";
      p.market_id = std::string(q.text_at(1));
      p.side = *side;
      p.size = finite_figure(q.real_at(3), kTable, "size", row);
      p.avg_entry_price = finite_figure(q.real_at(4), kTable, "avg_entry_price", row);
      p.realized_pnl = finite_figure(q.real_at(5), kTable, "realized_pnl", row);
      p.unrealized_pnl = finite_figure(q.real_at(6), kTable, "unrealized_pnl", row);
      p.exchange = std::string(q.text_at(7));
      p.multiplier = finite_figure(q.real_or(8, 1.0), kTable, "multiplier", row);
      market(p.market_id);
      out.snapshots.back().push_back(std::move(p));
    }
    warn_unreadable("position_snapshots", skipped);
    out.skipped += skipped;
  }

  if (const auto cols = columns_of(c, "fills"); !cols.empty()) {
    const bool has_run = cols.count("run_id") > 0;
    // A fill its venue undid stays where it was journalled, and its
    // reversal undoes it where that was journalled (journal_reversals.hpp):
    // a snapshot between the two holds the fill, as the engine's did.
    std::vector<StoredReversal> stored = read_reversals(c.get());
    std::erase_if(stored, [&](const StoredReversal& r) { return !selected(sel, r.run_id, r.journal_time); });
    std::unordered_set<std::int64_t> undone;
    for (const StoredReversal& r : stored) undone.insert(r.fill_row);
    std::string sql =
        std::string("SELECT market_id, side, order_side, price, size, fee, timestamp, inserted_at, ") +
        (cols.count("multiplier") ? "multiplier" : "1.0") + ", " + (cols.count("exchange") ? "exchange" : "''") +
        ", " + (has_run ? "run_id" : "NULL") + ", " +
        // A market's settlement at resolution: the engine's fill ids for it start so.
        (cols.count("fill_id") ? "substr(fill_id, 1, 11) = 'settlement:'" : "0") + ", rowid FROM fills" +
        where(sel, has_run, "inserted_at") + " ORDER BY rowid";
    Query q(c, sql);
    bind_selection(q, sel, has_run);
    std::uint64_t skipped = 0;
    std::size_t next = 0;
    const auto reversals_before = [&](std::int64_t row) {
      for (; next < stored.size() && stored[next].after < row; ++next) {
        StoredReversal& r = stored[next];
        JournalReversal j;
        j.market = market(r.fill.market_id);
        j.exchange = exchange(r.fill.exchange);
        j.settlement = r.fill.fill_id.starts_with("settlement:");
        const std::uint32_t in_run = r.run_id ? run(*r.run_id) : 0;
        out.events.push_back({r.journal_time, JournalEvent::Kind::Reversal,
                              static_cast<std::uint32_t>(out.reversals.size()), in_run});
        j.stored = std::move(r);
        out.reversals.push_back(std::move(j));
      }
    };
    while (q.step()) {
      const std::int64_t row = sqlite3_column_int64(q.handle(), 12);
      reversals_before(row);
      const auto side = stored_enum<Side>(q.text_at(1));
      const auto order_side = stored_enum<OrderSide>(q.text_at(2));
      if (!side || !order_side) {
        ++skipped;
        continue;
      }
      JournalFill f;
      f.market = market(q.text_at(0));
      f.side = *side;
      f.order_side = *order_side;
      f.price = finite_figure(q.real_at(3), "fills", "price", row);
      f.size = finite_figure(q.real_at(4), "fills", "size", row);
      f.fee = finite_figure(q.real_at(5), "fills", "fee", row);
      f.timestamp = q.real_at(6);
      f.inserted_at = q.real_at(7);
      f.multiplier = finite_figure(q.real_or(8, 1.0), "fills", "multiplier", row);
      f.exchange = exchange(q.text_at(9));
      f.settlement = q.real_or(11, 0.0) != 0.0;
      f.row = row;
      f.undone = undone.contains(row);
      out.events.push_back(
          {f.inserted_at, JournalEvent::Kind::Fill, static_cast<std::uint32_t>(out.fills.size()), run_of(q, 10)});
      out.fills.push_back(f);
    }
    reversals_before(std::numeric_limits<std::int64_t>::max());
    warn_unreadable("fills", skipped);
    out.skipped += skipped;
  }

  if (const auto cols = columns_of(c, "position_marks"); !cols.empty()) {
    const std::string sql = "SELECT market_id, side, mark_price, recorded_at, run_id FROM position_marks" +
                            where(sel, true, "recorded_at") + " ORDER BY id";
    Query q(c, sql);
    bind_selection(q, sel, true);
    std::uint64_t skipped = 0;
    while (q.step()) {
      const auto side = stored_enum<Side>(q.text_at(1));
      if (!side) {
        ++skipped;
        continue;
      }
      out.events.push_back({q.real_at(3), JournalEvent::Kind::Mark, static_cast<std::uint32_t>(out.marks.size()),
                            run_of(q, 4)});
      out.marks.push_back({market(q.text_at(0)), *side, q.real_at(2)});
    }
    warn_unreadable("position_marks", skipped);
    out.skipped += skipped;
  }

  // Journal order: by the journal's own clock; at one instant fills, then
  // marks, then snapshots (a snapshot holds what came before it: the
  // Database stamps its rows so), and within a table by row.
  const auto rank = [](JournalEvent::Kind k) {
    return k == JournalEvent::Kind::Fill || k == JournalEvent::Kind::Reversal ? 0 : k == JournalEvent::Kind::Mark ? 1 : 2;
  };
  std::stable_sort(out.events.begin(), out.events.end(), [&](const JournalEvent& a, const JournalEvent& b) {
    if (quant::nan_last_less(a.journal_time, b.journal_time)) return true;
    if (quant::nan_last_less(b.journal_time, a.journal_time)) return false;
    return rank(a.kind) < rank(b.kind);
  });
  return out;
}

}  // namespace zv
