// Reading a journal back for a report: the rows that moved the engine's
// positions (fills, mark prices, position snapshots), in the order the engine
// journalled them. Read-only: the file is never changed, and journals written
// before marks or run ids were kept read as far as they go.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "store/journal_reversals.hpp"

namespace zv {

// Which rows to read. With a run id, that run's rows, and rows stamped with
// no run (written before the journal kept run ids) whose journal time lies in
// [since, until). Without, every row.
struct JournalSelection {
  std::optional<std::string> run_id;
  double since = std::numeric_limits<double>::infinity();
  double until = std::numeric_limits<double>::infinity();
};

// One row that moved positions. `index` points into the fills, marks,
// snapshots or reversals of JournalEvents; `run` into its runs ("" for rows
// without one).
struct JournalEvent {
  enum class Kind : std::uint8_t { Snapshot, Fill, Mark, Reversal };
  double journal_time = 0.0;  // inserted_at, recorded_at or snapshot_batch
  Kind kind = Kind::Fill;
  std::uint32_t index = 0;
  std::uint32_t run = 0;
};

// A fills row, its market and venue as indexes into JournalEvents' tables.
struct JournalFill {
  std::uint32_t market = 0;
  std::uint32_t exchange = 0;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;
  double fee = 0.0;
  double timestamp = 0.0;  // the venue's
  double inserted_at = 0.0;
  double multiplier = 1.0;
  bool settlement = false;  // the position's settlement at its market's resolution
  std::int64_t row = 0;     // its fills rowid
  bool undone = false;      // a reversal of it is among the rows read
};

// A reversal (see journal_reversals.hpp) and its fill's market and venue as
// indexes into JournalEvents' tables.
struct JournalReversal {
  StoredReversal stored;
  std::uint32_t market = 0;
  std::uint32_t exchange = 0;
  bool settlement = false;
};

struct JournalMark {
  std::uint32_t market = 0;
  Side side = Side::Yes;
  double mark_price = 0.0;
};

struct JournalEvents {
  std::vector<std::string> markets;              // market ids, first seen first
  std::vector<std::string> exchanges;
  std::vector<std::string> runs;
  std::vector<JournalFill> fills;
  std::vector<JournalMark> marks;
  std::vector<std::vector<Position>> snapshots;  // one batch each
  std::vector<JournalReversal> reversals;
  std::vector<JournalEvent> events;              // journal order
  std::uint64_t skipped = 0;                     // rows whose side could not be read
};

// Throws DbError when the file cannot be opened or read as SQLite (missing,
// not a database, damaged).
JournalEvents read_journal_events(const std::string& path, const JournalSelection& selection);

}  // namespace zv
