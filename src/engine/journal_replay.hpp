// A journal's positions replayed through the engine's own PositionManager: the
// report's P&L is the engine's accounting, never a second implementation.
//
// Fills, mark prices and position snapshots are applied in journal order, as
// the engine applied them (a snapshot replaces what is held, as recovery
// does). Realized P&L is net of fees, as Position's is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/journal_read.hpp"

namespace zv {

struct JournalReplay {
  // One row per fill, mark and snapshot, in journal order.
  std::vector<double> time;        // the fill's own time; marks and snapshots put on the fills' clock; never
                                   // earlier than the row before
  std::vector<std::int8_t> kind;   // 0 fill, 1 mark, 2 snapshot, 3 reversal (undoes a fill)
  std::vector<std::int32_t> market;  // into markets; -1 on snapshot rows
  std::vector<double> realized;    // running totals after the row (net of fees)
  std::vector<double> unrealized;
  std::vector<double> fees;        // fees of the selection's fills so far
  // The fill's own figures (NaN on other rows); on a reversal its fill's,
  // with size and fee negated.
  std::vector<double> price;
  std::vector<double> size;
  std::vector<double> fee;
  std::vector<double> closed;           // size the fill closed (0 on a buy)
  std::vector<double> realized_change;  // the row's change of realized P&L
  std::vector<std::int8_t> buy;         // 1 buy, 0 sell, -1 not a fill
  std::vector<std::int8_t> side;        // the fill's side (0 Yes, 1 No, 2 Long: the Side enum), -1 not a fill or reversal
  std::vector<double> held;             // the position (market and side) after a fill or reversal (NaN on other rows)
  std::vector<std::int8_t> settlement;  // 1 a settlement at resolution (or its reversal), 0 another row
  std::vector<std::int8_t> undone;      // 1 a fill whose reversal is among the rows, 0 another row

  // Per market, at the end.
  std::vector<std::string> markets;
  std::vector<double> market_realized;
  std::vector<double> market_unrealized;
  std::vector<double> market_fees;
  std::vector<double> market_bought;
  std::vector<double> market_sold;
  std::vector<std::int64_t> market_fills;  // fills not undone

  std::vector<std::string> runs;  // the runs met ("" for rows without one)
  std::uint64_t skipped = 0;      // rows whose side could not be read
};

// With a run id the run's figures are the engine's own at each row (a run
// that recovered positions starts from them), so at its end they are what
// `status()` said. Without, each run counts from what it started with, so the
// whole journal's figures are the P&L made over all its runs.
// Throws DbError when the file cannot be read as SQLite.
JournalReplay replay_journal(const std::string& path, const JournalSelection& selection);

}  // namespace zv
