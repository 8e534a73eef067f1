// A journal's reversals (table fill_reversals) as recovery and a report both
// read them: each is a row of the journal at its own place, right after the
// fill that was the newest when it was booked, and it undoes its fill with
// the figures the engine used then. A fill stays where it was journalled; a
// snapshot taken between the two holds the fill, and the reversal after it
// takes it back out, wherever a reader starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

struct sqlite3;

namespace zv {

struct StoredReversal {
  std::int64_t row = 0;       // its fill_reversals rowid
  std::int64_t after = 0;     // the fills row it comes after (older rows: its own fill's)
  std::int64_t fill_row = 0;  // the fills row of the fill it undoes
  double journal_time = 0.0;  // recorded_at on the journal's clock (older rows: its fill's inserted_at)
  std::optional<std::string> run_id;
  // What a sell closed and the entry price it closed at, as the engine
  // reversed it (older rows keep neither: a reader takes them at the fill).
  std::optional<double> closed;
  std::optional<double> avg_before;
  Fill fill;  // as the fills table holds it
};

// The reversals with a rowid above `after_row`, in journal order (`after`,
// then rowid), each with its fill from the fills table. A reversal whose fill
// the journal lacks undoes nothing: counted into `orphaned` and left out.
// Throws DbError naming the table and column when fill_reversals has no
// fill_id column (a damaged journal, whose reversals cannot be told), and
// JournalFigureError when a figure read back is not finite.
std::vector<StoredReversal> read_reversals(sqlite3* db, std::int64_t after_row = 0, std::uint64_t* orphaned = nullptr);

// The newest fill_reversals rowid (0 when there are none or no table).
std::int64_t newest_reversal_row(sqlite3* db);

}  // namespace zv
