// BookSim's books given as level changes rather than whole books: a change
// stream's event costs the levels it changed (a binary search each) and the
// market's open orders, never the book's depth. The matching that follows is
// apply_book's own (book_given), so fills are those of the whole book.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "exchanges/sim/book_levels.hpp"
#include "exchanges/sim/book_sim.hpp"

namespace zv {

namespace {

using book_levels::same_price;
using book_levels::usable;

// Sets the level at `price` of a side kept best first (bids high to low) to
// `size`, or removes it when the size is 0 or not one a book keeps. A level
// within the tolerance of the price is that level. `hint`: where the
// stream's builder had the level; its book is this one in every usual
// stream, so the search is skipped.
void change_level(std::vector<Level>& side, bool bids, double price, double size, std::uint32_t hint) {
  // A book holds no level at a price it would drop: nothing to change.
  if (!(std::isfinite(price) && price >= 0.0)) return;
  const auto it = book_levels::level_place(side, bids, price, hint);
  auto at = side.end();
  if (it != side.begin() && same_price(std::prev(it)->first, price))
    at = std::prev(it);
  else if (it != side.end() && same_price(it->first, price))
    at = it;
  const bool keep = usable(price, size) && size > 0.0;
  if (at != side.end()) {
    if (keep)
      at->second = size;
    else
      side.erase(at);
  } else if (keep) {
    side.insert(it, {price, size});
  }
}

void change_sides(std::vector<Level>& bids, std::vector<Level>& asks, std::span<const LevelChange> changes) {
  for (const LevelChange& c : changes) {
    const bool bid = c.side == 0;
    std::vector<Level>& side = bid ? bids : asks;
    // The usual change, a new size of the level at its place, done here:
    // what change_level makes of it (the side is sorted, so the level before
    // is better; change_level would take it only within the tolerance).
    const std::size_t k = c.at;
    if (k < side.size() && side[k].first == c.price && std::isfinite(c.size) && c.size > 0.0 &&
        (k == 0 || !same_price(side[k - 1].first, c.price))) {
      side[k].second = c.size;
      continue;
    }
    change_level(side, bid, c.price, c.size, c.at);
  }
}

// The usable levels of a row of (price, size) pairs one by one, checking
// that each is strictly worse than the one before (a plain row: set_book
// would keep it as it is).
struct RowLevels {
  std::span<const double> row;
  bool bids;
  std::size_t k = 0;
  double last = 0.0;
  bool any = false;
  bool plain = true;
  bool next(double& p, double& q) {
    while (k + 1 < row.size()) {
      p = row[k];
      q = row[k + 1];
      k += 2;
      if (!usable(p, q)) continue;
      if (any && (!(bids ? p < last : p > last) || same_price(last, p))) {
        plain = false;
        return false;
      }
      last = p;
      any = true;
      return true;
    }
    return false;
  }
};

bool same_row(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool row_plain(std::span<const double> row, bool bids) {
  RowLevels levels{row, bids};
  double p = 0.0, q = 0.0;
  while (levels.next(p, q)) {
  }
  return levels.plain;
}

// How a diff of two rows went: a row not plain (nothing usable), or the
// changes made with the new row plain or not known to be.
enum class Diff : std::uint8_t { NotPlain, Plain, Unknown };

// The changes from the book of row `before` to that of row `after` (one
// side) appended to `out`. `before_plain`: the row is known plain, so a row
// of the same prices in the same places is plain too and only its sizes are
// compared (a level's size changed: the usual event). Levels that moved
// (one came or went before others) are told by a merge of the two rows only
// with `merge`; else NotPlain: the row is then loaded whole, which costs
// less than a merge.
Diff diff_side(std::span<const double> before, std::span<const double> after, bool bids, bool before_plain,
               bool merge, std::vector<LevelChange>& out) {
  if (same_row(before, after)) return before_plain ? Diff::Plain : Diff::Unknown;
  const std::uint8_t side = bids ? 0 : 1;
  if (before_plain && before.size() == after.size()) {
    bool aligned = true;
    for (std::size_t k = 0; k + 1 < after.size() && aligned; k += 2) aligned = same_bits(before[k], after[k]);
    if (aligned) {
      // A size no book keeps (NaN, negative, infinite) removes the level, as
      // set_book drops it; one that becomes usable puts it back.
      // The pair's place in the row is the level's in the book while the
      // padding is at the row's end (as recorded rows have it); a hint only.
      for (std::size_t k = 0; k + 1 < after.size(); k += 2)
        if (!same_bits(before[k + 1], after[k + 1]))
          out.push_back({after[k], after[k + 1], side, LevelChange::place(k / 2)});
      return Diff::Plain;
    }
  }
  if (!merge) return Diff::NotPlain;
  const auto better = [bids](double a, double b) { return bids ? a > b : a < b; };
  RowLevels old_row{before, bids};
  RowLevels new_row{after, bids};
  double po = 0.0, qo = 0.0, pn = 0.0, qn = 0.0;
  bool has_old = old_row.next(po, qo);
  bool has_new = new_row.next(pn, qn);
  while (has_old || has_new) {
    if (has_old && has_new && same_price(po, pn)) {
      if (po != pn) return Diff::NotPlain;  // one level to set_book, two here: loaded whole
      if (qo != qn) out.push_back({pn, qn, side});
      has_old = old_row.next(po, qo);
      has_new = new_row.next(pn, qn);
    } else if (has_new && (!has_old || better(pn, po))) {
      if (qn != 0.0) out.push_back({pn, qn, side});
      has_new = new_row.next(pn, qn);
    } else {
      if (qo != 0.0) out.push_back({po, 0.0, side});
      has_old = old_row.next(po, qo);
    }
  }
  return old_row.plain && new_row.plain ? Diff::Plain : Diff::NotPlain;
}

}  // namespace

void BookSim::detach_stream(Book& b) {
  if (!b.stream_synced) return;
  b.stream_bids = b.bids;
  b.stream_asks = b.asks;
  b.stream_kept = true;
  b.stream_synced = false;
}

bool BookSim::apply_changes(const std::string& market_id, Book& b, std::span<const LevelChange> changes, bool reset,
                            double timestamp) {
  // What reached the venue before this book met the one before it.
  release(market_id, b, timestamp, true, false);
  settle(b, [&] { return stamp_at(b.clock); });
  // The changes tell what differs from the book before only when they
  // were made to it.
  const bool onto_last = !reset && !b.stream_kept;
  if (reset) {
    b.stream_kept = false;
    b.bids.clear();
    b.asks.clear();
    change_sides(b.bids, b.asks, changes);
  } else if (b.stream_kept) {
    // The stream's book comes back in place of the one that stood in.
    change_sides(b.stream_bids, b.stream_asks, changes);
    b.bids.swap(b.stream_bids);
    b.asks.swap(b.stream_asks);
    b.stream_kept = false;
  } else {
    change_sides(b.bids, b.asks, changes);
  }
  b.stream_synced = true;
  return book_given(b, timestamp, onto_last ? &changes : nullptr);
}

bool BookSim::diff_rows(Book& b, const BookEvents& ev, std::size_t i, std::size_t prev) {
  row_changes_.clear();
  if (b.plain_call != replay_call_) {
    b.plain_call = replay_call_;
    b.plain_event[0] = b.plain_event[1] = kNoEvent;
  }
  for (const int side : {0, 1}) {
    const DoubleRows& rows = side == 0 ? ev.bids : ev.asks;
    const bool known = b.plain_event[side] == prev;
    // Without knowing the row before plain, a merge checks it; once known,
    // a row whose levels moved is loaded whole.
    const Diff d = diff_side(rows.row(prev), rows.row(i), side == 0, known, !known, row_changes_);
    if (d == Diff::NotPlain) {
      // Loaded whole: the next event's diff may compare sizes in place.
      for (const int s : {0, 1})
        if (b.plain_event[s] != i)
          b.plain_event[s] = row_plain((s == 0 ? ev.bids : ev.asks).row(i), s == 0) ? i : kNoEvent;
      return false;
    }
    b.plain_event[side] = d == Diff::Plain ? i : kNoEvent;
  }
  return true;
}

bool BookSim::replay_row_changes(const std::string& market_id, Book& b, const BookEvents& ev, std::size_t i,
                                 std::size_t prev, bool& note) {
  if (!diff_rows(b, ev, i, prev)) return false;
  const double t = ev.times[i];
  const std::span<const Print> prints = ev.prints_of(i);  // checked by the caller
  if (!prints.empty()) apply_trades(market_id, b, prints.data(), prints.size(), t);
  release(market_id, b, t, true, false);
  settle(b, [&] { return stamp_at(b.clock); });
  detach_stream(b);
  change_sides(b.bids, b.asks, row_changes_);
  const std::span<const LevelChange> changed(row_changes_);
  note = book_given(b, t, &changed);
  tick_locked(market_id, b);
  return true;
}

void BookSim::copy_book(const std::string& market_id, std::vector<Level>& bids, std::vector<Level>& asks) const {
  std::lock_guard lock(mu_);
  bids.clear();
  asks.clear();
  if (const Book* b = stored_book(market_id)) {
    bids.assign(b->bids.begin(), b->bids.end());
    asks.assign(b->asks.begin(), b->asks.end());
  }
}

BookSim::Touch BookSim::touch(const std::string& market_id) const {
  Touch t;  // NaN sides until a stored book gives them
  std::lock_guard lock(mu_);
  if (const Book* b = stored_book(market_id)) {
    t.follows_changes = b->stream_synced && !b->stream_kept;
    if (!b->bids.empty()) {
      t.bid = b->bids.front().first;
      t.bid_size = b->bids.front().second;
    }
    if (!b->asks.empty()) {
      t.ask = b->asks.front().first;
      t.ask_size = b->asks.front().second;
    }
  }
  return t;
}

}  // namespace zv
