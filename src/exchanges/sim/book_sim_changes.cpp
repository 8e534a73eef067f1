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

// Whether two (price, size) pairs hold the same bits: the test a diff makes
// of every level, so one compare of both words.
bool same_pair(const double* a, const double* b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a, sizeof x);
  std::memcpy(y, b, sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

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

// A plain row's pairs that differ from the row before by one level come or
// gone at pair k (the first whose price differs; every pair before it has
// its price), the rest shifted by one place, bit for bit: what a row of the
// book's best levels usually is when the touch moves. A row of fixed width
// then also loses its last pair or gains one at its end. Appends the
// changes a merge would make, in its order, and returns true when the new
// row is plain; false (nothing appended) for any other difference.
bool diff_shifted(std::span<const double> before, std::span<const double> after, std::size_t k, bool bids,
                  std::vector<LevelChange>& out) {
  const std::size_t nb = before.size() / 2, na = after.size() / 2;
  const std::uint8_t side = bids ? 0 : 1;
  const double* b = before.data();
  const double* a = after.data();
  const auto usable_at = [](const double* row, std::size_t j) { return usable(row[2 * j], row[2 * j + 1]); };
  // Whether price p at pair j of the new row keeps it plain: strictly
  // between the usable levels either side of j, each apart by more than the
  // tolerance.
  const auto fits = [&](std::size_t j, double p) {
    for (std::size_t u = j; u-- > 0;) {
      if (!usable_at(a, u)) continue;
      if (!(bids ? p < a[2 * u] : p > a[2 * u]) || same_price(a[2 * u], p)) return false;
      break;
    }
    for (std::size_t u = j + 1; u < na; ++u) {
      if (!usable_at(a, u)) continue;
      return (bids ? a[2 * u] < p : a[2 * u] > p) && !same_price(p, a[2 * u]);
    }
    return true;
  };
  const auto same_run = [](const double* x, const double* y, std::size_t pairs) {
    return pairs == 0 || std::memcmp(x, y, pairs * 2 * sizeof(double)) == 0;
  };
  if (na == nb + 1 || (na == nb && k < nb)) {
    // A level came at k: the pairs from k on moved one place down.
    const std::size_t moved = na == nb ? nb - k - 1 : nb - k;
    const double p = a[2 * k], q = a[2 * k + 1];
    if (k < na && usable(p, q) && q > 0.0 && same_run(a + 2 * (k + 1), b + 2 * k, moved) && fits(k, p)) {
      out.push_back({p, q, side, LevelChange::place(k)});
      // A row of fixed width loses its last pair (gone from the book).
      if (na == nb && usable_at(b, nb - 1) && b[2 * nb - 1] != 0.0)
        out.push_back({b[2 * nb - 2], 0.0, side, LevelChange::place(nb)});
      return true;
    }
  }
  if (na + 1 == nb || (na == nb && k < nb)) {
    // The level at k went: the pairs after it moved one place up.
    const std::size_t moved = na == nb ? nb - k - 1 : na - k;
    if (k < nb && usable_at(b, k) && same_run(a + 2 * k, b + 2 * (k + 1), moved)) {
      // The levels now either side of where it was must keep the row plain.
      if (k < na && usable_at(a, k) && !fits(k, a[2 * k])) return false;
      if (k >= na || !usable_at(a, k)) {
        // No level takes its place at k: the neighbours are k - 1 and the next usable one.
        std::size_t next = k;
        while (next < na && !usable_at(a, next)) ++next;
        if (next < na && !fits(next, a[2 * next])) return false;
      }
      // A row of fixed width gains a pair at its end (a level come into view).
      const bool gained = na == nb && usable_at(a, na - 1);
      if (gained && !fits(na - 1, a[2 * na - 2])) return false;
      if (b[2 * k + 1] != 0.0) out.push_back({b[2 * k], 0.0, side, LevelChange::place(k)});
      if (gained && a[2 * na - 1] != 0.0) out.push_back({a[2 * na - 2], a[2 * na - 1], side, LevelChange::place(na - 1)});
      return true;
    }
  }
  return false;
}

// The changes from the book of row `before` to that of row `after` (one
// side) appended to `out`. `before_plain`: the row is known plain, so a row
// of the same prices in the same places is plain too and only its sizes are
// compared (a level's size changed: the usual event), and one level come or
// gone is found by comparing the rest shifted. Other moves of levels are
// told by a merge of the two rows only with `merge`; else NotPlain: the row
// is then loaded whole, which costs less than a merge.
Diff diff_side(std::span<const double> before, std::span<const double> after, bool bids, bool before_plain,
               bool merge, std::vector<LevelChange>& out) {
  const std::uint8_t side = bids ? 0 : 1;
  if (before_plain) {
    // One pass over the pairs both rows have: a pair of the same bits is
    // skipped; one of the same price gives its new size (a size no book
    // keeps, NaN, negative or infinite, removes the level, as set_book drops
    // it; one that becomes usable puts it back). The pair's place in the row
    // is the level's in the book while the padding is at the row's end (as
    // recorded rows have it); a hint only.
    const std::size_t mark = out.size();
    const std::size_t common = std::min(before.size(), after.size()) / 2;
    const double* b = before.data();
    const double* a = after.data();
    std::size_t k = 0;
    while (k < common) {
      // The rest compared whole first: most events change a level or two.
      if (std::memcmp(b + 2 * k, a + 2 * k, (common - k) * 2 * sizeof(double)) == 0) {
        k = common;
        break;
      }
      while (same_pair(b + 2 * k, a + 2 * k)) ++k;  // a pair differs before `common`
      if (!same_bits(b[2 * k], a[2 * k])) break;
      out.push_back({a[2 * k], a[2 * k + 1], side, LevelChange::place(k)});
      ++k;
    }
    if (k == common && before.size() / 2 == after.size() / 2) return Diff::Plain;
    if (diff_shifted(before, after, k, bids, out)) return Diff::Plain;
    out.resize(mark);
  } else if (same_row(before, after)) {
    return Diff::Unknown;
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

// Out of line: the general case of change_sides, which does the usual change
// in place. `hint`: where the stream's builder had the level; its book is
// this one in every usual stream, so the search is skipped.
void BookSim::change_level(std::vector<Level>& side, bool bids, double price, double size, std::uint32_t hint) {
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
