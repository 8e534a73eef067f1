#include "collect/book_events.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "engine/engine.hpp"
#include "exchanges/sim/book_levels.hpp"
#include "exchanges/sim/book_sim.hpp"

namespace zv::collect {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Level = std::pair<double, double>;

// The changes that make side `before` into `after` (both best first, prices
// distinct), written from `out` on (room made for both sides' levels): a
// level gone as size 0. Applied in order, they leave the first j levels as
// after's first j, so each one's place is j. Returns the end of what it wrote.
template <bool Descending>
LevelChange* diff_levels(std::span<const Level> before, std::span<const Level> after, std::uint8_t side,
                         LevelChange* out) {
  const auto better = [](double a, double b) { return Descending ? a > b : a < b; };
  std::size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && better(before[i].first, after[j].first))) {
      *out++ = {before[i].first, 0.0, side, LevelChange::place(j)};
      ++i;
    } else if (i == before.size() || better(after[j].first, before[i].first)) {
      *out++ = {after[j].first, after[j].second, side, LevelChange::place(j)};
      ++j;
    } else {
      if (before[i].second != after[j].second) *out++ = {after[j].first, after[j].second, side, LevelChange::place(j)};
      ++i;
      ++j;
    }
  }
  return out;
}

// Every level of a side as changes (onto an empty side: each goes last).
LevelChange* all_levels(std::span<const Level> levels, std::uint8_t side, LevelChange* out) {
  for (std::size_t k = 0; k < levels.size(); ++k)
    *out++ = {levels[k].first, levels[k].second, side, LevelChange::place(k)};
  return out;
}

// The mid of a book from its sides' best prices (NaN: the side is empty):
// one side's best when the other is empty, NaN when both are.
double mid_of(double bid, double ask) {
  if (bid != bid) return ask;
  if (ask != ask) return bid;
  return (bid + ask) / 2.0;
}

// Appends one book side as a row of `width` (price, size) pairs, NaN padded;
// a deeper book than any before widens every row written so far.
void append_row(std::vector<double>& out, std::size_t& width, std::size_t rows, std::span<const Level> levels) {
  if (levels.size() > width) {
    const std::size_t wider = levels.size();
    std::vector<double> grown(rows * wider * 2, kNaN);
    for (std::size_t r = 0; r < rows; ++r)
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(r * width * 2), width * 2,
                  grown.begin() + static_cast<std::ptrdiff_t>(r * wider * 2));
    out = std::move(grown);
    width = wider;
  }
  const std::size_t at = out.size();
  out.resize(at + width * 2, kNaN);
  double* row = out.data() + at;
  for (const auto& [p, s] : levels) {
    *row++ = p;
    *row++ = s;
  }
}

// Appends one book side's (price, size) pairs.
void append_levels(std::vector<double>& out, std::span<const Level> levels) {
  const std::size_t at = out.size();
  out.resize(at + 2 * levels.size());
  double* row = out.data() + at;
  for (const auto& [p, s] : levels) {
    *row++ = p;
    *row++ = s;
  }
}

// A time's bits as an integer in the time's order (-0.0 equal to 0.0), every
// NaN after every number: the order of the sorts elsewhere, in one compare.
// Integer steps only, so a loop over a part's rows has no branch.
inline std::uint64_t time_key_bits(std::uint64_t u) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const std::uint64_t mag = u & ~kSign;
  const std::uint64_t z = mag == 0 ? 0 : u;  // -0.0 as 0.0
  const std::uint64_t neg = std::uint64_t{0} - (z >> 63);
  const std::uint64_t key = z ^ (neg | kSign);  // negative: ~z; else z with the sign bit set
  return mag > 0x7ff0000000000000ULL ? ~std::uint64_t{0} : key;  // NaN last
}

std::uint64_t time_key(double t) {
  std::uint64_t u;
  std::memcpy(&u, &t, sizeof u);
  return time_key_bits(u);
}

// Row keys in replay order: by time, then message number.
bool key_less(double ta, std::int64_t ma, double tb, std::int64_t mb) {
  const std::uint64_t a = time_key(ta), b = time_key(tb);
  return a != b ? a < b : ma < mb;
}

// Whether the rows are in replay order (key_less never holds of a row and
// the one before it). Blocks of rows are checked whole, so an unordered part
// stops at the first bad block. Times that are numbers compare as their keys
// do (-0.0 and 0.0 equal either way), so a block is checked on the doubles
// themselves; one with a NaN among them is checked again by the keys, where
// every NaN comes last.
bool in_key_order(std::span<const double> ts, std::span<const std::int64_t> msg) {
  const std::size_t n = ts.size();
  constexpr std::size_t kBlock = 4096;
  const auto key = [&](std::size_t i) { return time_key(ts[i]); };
  for (std::size_t from = 1; from < n; from += kBlock) {
    const std::size_t to = std::min(n, from + kBlock);
    bool bad = false;
    bool nan = ts[from - 1] != ts[from - 1];
    for (std::size_t i = from; i < to; ++i) {
      const double a = ts[i - 1], b = ts[i];
      nan |= b != b;
      bad |= (b < a) | ((b == a) & (msg[i] < msg[i - 1]));
    }
    if (nan) {
      bad = false;
      for (std::size_t i = from; i < to; ++i) {
        const std::uint64_t a = key(i - 1), b = key(i);
        bad |= (b < a) | ((b == a) & (msg[i] < msg[i - 1]));
      }
    }
    if (bad) return false;
  }
  return true;
}

template <class T>
void permute(std::vector<T>& v, const std::vector<std::size_t>& order) {
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i : order) out.push_back(v[i]);
  v = std::move(out);
}

// A build's per-event columns sized to k events (the changes' columns too
// when it gives changes).
void size_columns(BookEvents& out, std::size_t k, bool by_changes) {
  out.times.resize(k);
  out.mids.resize(k);
  out.markets.resize(k);
  out.has_book.resize(k);
  if (by_changes) {
    out.change_ends.resize(k);
    out.resets.resize(k);
  }
}

// Where a build writes its per-event columns (while their sizes stand).
struct Columns {
  double* times;
  double* mids;
  std::int32_t* markets;
  std::uint8_t* has_book;
  std::size_t* change_ends;
  std::uint8_t* resets;
  static Columns of(BookEvents& out) {
    return {out.times.data(),    out.mids.data(),        out.markets.data(),
            out.has_book.data(), out.change_ends.data(), out.resets.data()};
  }
};

// Room for at least `least` changes, made in small steps (what is made is
// filled); `room` is set to it. Returns where the changes begin.
LevelChange* grow_changes(std::vector<LevelChange>& changes, std::size_t least, std::size_t& room) {
  changes.resize(std::max(least, changes.size() + changes.size() / 4 + 64));
  room = changes.size();
  return changes.data();
}

// Room for at least `least` print values, as grow_changes makes it.
double* grow_prints(std::vector<double>& prints, std::size_t least, std::size_t& room) {
  prints.resize(std::max(least, prints.size() + prints.size() / 4 + 320));
  room = prints.size();
  return prints.data();
}

}  // namespace

bool screen_rows(std::span<const double> ts, std::span<const std::int8_t> kind, std::span<const std::int8_t> side,
                 std::span<const double> price, std::span<const double> size,
                 std::span<const std::uint8_t> considered, double not_seconds, RowScreen& out) {
  const std::size_t n = ts.size();
  if (kind.size() != n || side.size() != n || price.size() != n || size.size() != n ||
      (!considered.empty() && considered.size() != n))
    throw std::invalid_argument("the row columns differ in length");
  out.keep.assign(n, 0);
  out.dropped.fill(0);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (!considered.empty() && considered[i] == 0) continue;
    const double t = ts[i], p = price[i], s = size[i];
    // Most rows are kept: a book level or a print with a time in seconds, a price above 0 and a size
    // (above 0 for a print) that are numbers (a NaN fails every comparison). Any other row is told
    // below, the reason it is left out or refused.
    if (std::fabs(t) < not_seconds && p > 0.0 && p < kInf && s < kInf &&
        (kind[i] == BookEventBuilder::kTrade ? s > 0.0 : (kind[i] >= 0 && side[i] >= 0 && s >= 0.0))) {
      out.keep[i] = 1;
      continue;
    }
    const bool timed = std::isfinite(t);
    const bool trade = kind[i] == BookEventBuilder::kTrade;
    if ((timed && std::fabs(t) >= not_seconds) || kind[i] < 0 || (!trade && side[i] < 0 && !std::isnan(p)))
      return false;
    const bool level = !trade && side[i] >= 0;
    const bool priced = std::isfinite(p) && p > 0;
    int reason = -1;
    if (!timed)
      reason = 0;
    else if (level && !priced)
      reason = 1;
    else if (level && !(std::isfinite(s) && s >= 0))
      reason = 2;
    else if (trade && !priced)
      reason = 3;
    else if (trade && (s < 0 || std::isinf(s)))
      reason = 4;
    else if (trade && !(s > 0) && !(s < 0))
      reason = 5;
    if (reason < 0)
      out.keep[i] = 1;
    else
      ++out.dropped[static_cast<std::size_t>(reason)];
  }
  return true;
}

template <bool Bids>
inline bool BookEventBuilder::Side<Bids>::apply(double price, double size, std::size_t& place) {
  const std::size_t k = book_levels::level_place_before_nan<Bids>(levels_.data(), levels_.size() - 1, price);
  place = k;
  Level& at = levels_[k];
  const bool found = at.first == price;  // never the NaN past the end
  if (size > 0.0) {
    if (found) {
      if (at.second == size) return false;
      at.second = size;
    } else {
      levels_.insert(levels_.begin() + static_cast<std::ptrdiff_t>(k), Level{price, size});
    }
    return true;
  }
  if (!found) return false;
  levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(k));
  return true;
}

template <bool Record>
inline LevelChange* BookEventBuilder::apply_rows(Book& book, const double* price, const double* size,
                                                 const std::int8_t* sides, std::size_t from, std::size_t to,
                                                 LevelChange* out) {
  for (std::size_t r = from; r < to; ++r) {
    const double p = price[r];
    const std::int8_t side = sides[r];
    if (side < 0 || p != p) continue;
    const double q = size[r];
    std::size_t place = 0;
    const bool changed = side == 0 ? book.bids.apply(p, q, place) : book.asks.apply(p, q, place);
    if (Record && changed)
      *out++ = {p, q > 0.0 ? q : 0.0, static_cast<std::uint8_t>(side == 0 ? 0 : 1), LevelChange::place(place)};
  }
  return out;
}

BookEvents BookEventBuilder::build(const BookRows& rows, double start, std::size_t max_cells, bool padded) {
  BookEvents out;
  build_into(rows, start, max_cells, padded, out);
  return out;
}

void BookEventBuilder::build_into(const BookRows& rows, double start, std::size_t max_cells, Layout layout,
                                  BookEvents& out) {
  const std::size_t n = rows.ts.size();
  if (rows.price.size() != n || rows.size.size() != n || rows.market.size() != n || rows.kind.size() != n ||
      rows.side.size() != n || rows.msg.size() != n)
    throw std::invalid_argument("every column must have one value per row");
  // One loop for each layout: the layout's tests are settled when compiled, not made at every message.
  switch (layout) {
    case Layout::Padded:
      return build_layout<Layout::Padded>(rows, start, max_cells, out);
    case Layout::Compact:
      return build_layout<Layout::Compact>(rows, start, max_cells, out);
    case Layout::Changes:
      return build_layout<Layout::Changes>(rows, start, max_cells, out);
  }
  throw std::invalid_argument("not a layout");
}

template <Layout L>
void BookEventBuilder::build_layout(const BookRows& rows, double start, std::size_t max_cells, BookEvents& out) {
  const std::size_t n = rows.ts.size();
  out.rows_used = 0;
  out.bid_width = out.ask_width = 0;
  for (auto* v : {&out.bids, &out.asks}) v->clear();
  out.bid_ends.clear();
  out.ask_ends.clear();
  constexpr bool padded = L == Layout::Padded;
  constexpr bool by_changes = L == Layout::Changes;
  if (!by_changes) {
    out.change_ends.clear();
    out.resets.clear();
  }
  const double* const ts = rows.ts.data();
  const double* const price = rows.price.data();
  const double* const size = rows.size.data();
  const std::int32_t* const market = rows.market.data();
  const std::int8_t* const kinds = rows.kind.data();
  const std::int8_t* const sides = rows.side.data();
  const std::int64_t* const msg = rows.msg.data();
  // The per-event columns and the changes are written by index, not
  // appended: the elements a build before left are room to write over (so a
  // build about as big as the one before makes no room at all), more is made
  // many events, or a whole message's changes, at a time, and every column
  // is cut to what was written when the build ends, by a throw too.
  // (Growing them is left to functions of their own: the loop's counters
  // never have their address taken, so they stay in registers.)
  std::size_t events = 0, nc = 0;
  std::size_t event_room = std::min({out.times.size(), out.mids.size(), out.markets.size(), out.has_book.size()});
  if (by_changes) event_room = std::min({event_room, out.change_ends.size(), out.resets.size()});
  Columns col = Columns::of(out);
  std::size_t change_room = out.changes.size();
  LevelChange* ch = out.changes.data();
  // The prints likewise (5 values each), np values written.
  std::size_t np = 0, print_room = out.prints.size();
  double* pr = out.prints.data();
  // A whole-book layout's levels of the event just added.
  const auto levels_of = [&](std::size_t event, std::span<const Level> bids, std::span<const Level> asks) {
    if (padded) {
      append_row(out.bids, out.bid_width, event, bids);
      append_row(out.asks, out.ask_width, event, asks);
    } else {
      append_levels(out.bids, bids);
      append_levels(out.asks, asks);
      out.bid_ends.push_back(out.bids.size());
      out.ask_ends.push_back(out.asks.size());
    }
  };
  std::size_t i = 0;
  try {
    while (i < n) {
      const std::int32_t m = market[i];
      if (m < 0) throw std::invalid_argument("a market index is negative");
      const auto mk = static_cast<std::size_t>(m);
      if (mk >= books_.size()) books_.resize(mk + 1);
      const std::int8_t kind = kinds[i];
      const std::int64_t number = msg[i];
      std::size_t b = i + 1;
      while (b < n && msg[b] == number && market[b] == m && kinds[b] == kind) ++b;  // the message number tells most
      const double t = ts[b - 1];
      Book& book = books_[mk];
      // The message's event, if it has one: prints alone (the book as it
      // stands), or a book message (the book after it).
      enum : std::uint8_t { kNone, kPrints, kBook } event = kNone;
      bool reset = false;
      if (kind == kTrade) {
        // A trade message is an event of its own, at its own time.
        if (t >= start) {
          if (np + 5 * (b - i) > print_room) pr = grow_prints(out.prints, np + 5 * (b - i), print_room);
          double* w = pr + np;
          for (std::size_t r = i; r < b; ++r) {
            const double p = price[r], s = size[r];
            if (!(p == p && s == s && s > 0.0)) continue;  // a print without a size (a last price) moves no queue
            double side = sides[r];
            if (side < 0)  // unknown: by the side of the mid it traded at (before any book, not known)
              side = book.live ? (p < mid_of(book.bids.best(), book.asks.best()) ? 1.0 : 0.0) : -1.0;
            // the event comes next
            w[0] = static_cast<double>(events);
            w[1] = p;
            w[2] = s;
            w[3] = side;
            w[4] = ts[r];
            w += 5;
            event = kPrints;
          }
          np = static_cast<std::size_t>(w - pr);
        }
        i = b;
      } else if (by_changes && book.emitted && kind != kSnapshot && !(t < start)) {
        // The message met most: a delta to a book whose events went out,
        // each row that changes the book a change of the event.
        if (nc + (b - i) > change_room) ch = grow_changes(out.changes, nc + (b - i), change_room);
        nc = static_cast<std::size_t>(apply_rows<true>(book, price, size, sides, i, b, ch + nc) - ch);
        i = b;
        event = kBook;
      } else {
        if (kind != kSnapshot && !book.live) {
          i = b;  // a delta before the market's first snapshot: no book to apply it to
          continue;
        }
        // Changes go out relative to the market's book as its event before
        // left it; its first event gives the whole book.
        const bool emit = !(t < start);  // a time that is NaN goes out too, last
        const bool whole = by_changes && emit && !book.emitted;
        const bool diffs = by_changes && emit && book.emitted;
        const bool snapshot = kind == kSnapshot;
        // A snapshot replaces both sides: what changed is told by a diff of
        // the old sides against the new, one side at a time.
        if (snapshot) {
          if (diffs) {
            before_bids_.swap(book.bids);
            before_asks_.swap(book.asks);
          }
          book.bids.clear();
          book.asks.clear();
          book.live = true;
        }
        const bool each = diffs && !snapshot;  // a change for each row that changed the book
        if (each) {
          if (nc + (b - i) > change_room) ch = grow_changes(out.changes, nc + (b - i), change_room);
          nc = static_cast<std::size_t>(apply_rows<true>(book, price, size, sides, i, b, ch + nc) - ch);
        } else {
          apply_rows<false>(book, price, size, sides, i, b, nullptr);
        }
        i = b;
        if (!emit) continue;
        if (whole) {
          const std::size_t k = book.bids.size() + book.asks.size();
          if (nc + k > change_room) ch = grow_changes(out.changes, nc + k, change_room);
          LevelChange* end = all_levels(book.bids.levels(), 0, ch + nc);
          end = all_levels(book.asks.levels(), 1, end);
          nc = static_cast<std::size_t>(end - ch);
        } else if (diffs && snapshot) {
          const std::size_t k = before_bids_.size() + book.bids.size() + before_asks_.size() + book.asks.size();
          if (nc + k > change_room) ch = grow_changes(out.changes, nc + k, change_room);
          LevelChange* end = diff_levels<true>(before_bids_.levels(), book.bids.levels(), 0, ch + nc);
          end = diff_levels<false>(before_asks_.levels(), book.asks.levels(), 1, end);
          nc = static_cast<std::size_t>(end - ch);
        }
        if (by_changes) book.emitted = true;
        event = kBook;
        reset = whole;
      }
      if (event != kNone) {
        if (events == event_room) {
          event_room += event_room / 4 + 64;  // small steps: what is made is filled
          size_columns(out, event_room, by_changes);
          col = Columns::of(out);
        }
        const bool whole_book = event == kBook;
        col.times[events] = t;
        col.mids[events] = whole_book ? mid_of(book.bids.best(), book.asks.best()) : kNaN;
        col.markets[events] = m;
        if (by_changes) {
          col.change_ends[events] = nc;  // its changes were written as the message was applied
          col.resets[events] = reset ? 1 : 0;
        } else if (whole_book) {
          levels_of(events, book.bids.levels(), book.asks.levels());
        } else {
          levels_of(events, {}, {});
        }
        col.has_book[events] = whole_book ? 1 : 0;
        ++events;
      }
      const std::size_t cells = by_changes ? 2 * nc + events
                                : padded   ? events * 2 * (out.bid_width + out.ask_width)
                                           : out.bids.size() + out.asks.size();
      if (cells >= max_cells) break;
    }
  } catch (...) {
    size_columns(out, events, by_changes);
    out.changes.resize(nc);
    out.prints.resize(np);
    throw;
  }
  size_columns(out, events, by_changes);
  out.changes.resize(nc);
  out.prints.resize(np);
  out.rows_used = i;
}

BookFeed::Part BookFeed::make_part(const BookRows& rows, std::shared_ptr<const void> keep) {
  const std::size_t n = rows.ts.size();
  if (rows.price.size() != n || rows.size.size() != n || rows.market.size() != n || rows.kind.size() != n ||
      rows.side.size() != n || rows.msg.size() != n)
    throw std::invalid_argument("every column must have one value per row");
  Part p;
  if (n == 0) return p;
  // Both checks read every row of a part before anything replays, so they
  // are written as reductions without a branch per row (a row group is
  // checked in about a quarter of the time a row-by-row test took).
  std::int32_t least = 0;
  for (const std::int32_t m : rows.market) least = std::min(least, m);
  if (least < 0) throw std::invalid_argument("a market index is negative");
  const bool sorted = in_key_order(rows.ts, rows.msg);
  if (sorted && keep != nullptr) {
    // Read where they are: no copy of a part already in order.
    p.ts = rows.ts;
    p.price = rows.price;
    p.size = rows.size;
    p.market = rows.market;
    p.kind = rows.kind;
    p.side = rows.side;
    p.msg = rows.msg;
    p.keep = std::move(keep);
    return p;
  }
  Columns& c = p.own;
  c.ts.assign(rows.ts.begin(), rows.ts.end());
  c.price.assign(rows.price.begin(), rows.price.end());
  c.size.assign(rows.size.begin(), rows.size.end());
  c.market.assign(rows.market.begin(), rows.market.end());
  c.kind.assign(rows.kind.begin(), rows.kind.end());
  c.side.assign(rows.side.begin(), rows.side.end());
  c.msg.assign(rows.msg.begin(), rows.msg.end());
  if (!sorted) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&c](std::size_t a, std::size_t b) {
      return key_less(c.ts[a], c.msg[a], c.ts[b], c.msg[b]);
    });
    permute(c.ts, order);
    permute(c.price, order);
    permute(c.size, order);
    permute(c.market, order);
    permute(c.kind, order);
    permute(c.side, order);
    permute(c.msg, order);
  }
  // Spans into the vectors' storage stay good when the part moves.
  p.ts = c.ts;
  p.price = c.price;
  p.size = c.size;
  p.market = c.market;
  p.kind = c.kind;
  p.side = c.side;
  p.msg = c.msg;
  return p;
}

void BookFeed::add(const BookRows& rows, std::int64_t stream, std::shared_ptr<const void> keep) {
  settle();
  intake();  // what was offered before comes first
  Part p = make_part(rows, std::move(keep));
  {
    std::lock_guard lock(offered_mu_);
    place(p, stream);
  }
  admit(std::move(p), stream);
}

void BookFeed::place(const Part& p, std::int64_t stream) {
  Tail& t = tails_[stream];
  if (t.ended) throw std::invalid_argument("a part of a stream that has ended");
  const std::size_t n = p.ts.size();
  if (n == 0) return;
  const std::uint64_t first_key = time_key(p.ts[0]);
  if (t.any && (first_key < t.key || (first_key == t.key && p.msg[0] < t.msg)))
    throw std::invalid_argument("a stream's part begins before the end of its part before");
  t.any = true;
  t.key = time_key(p.ts[n - 1]);
  t.msg = p.msg[n - 1];
  ++t.held;
}

void BookFeed::admit(Part&& p, std::int64_t stream) {
  const std::size_t n = p.ts.size();
  if (n == 0) {
    if (streams_.try_emplace(stream).second) ++starving_;  // known now: the merge waits for its rows
    return;
  }
  const auto [it, fresh] = streams_.try_emplace(stream);
  Stream& st = it->second;
  if (fresh || st.loaded == 0) {
    if (!fresh) --starving_;
  }
  ++st.loaded;
  p.stream = stream;
  p.seq = st.parts++;
  // A slot of a used-up part is taken again, so parts do not pile up.
  std::size_t slot = parts_.size();
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (parts_[i].pos >= parts_[i].ts.size()) {
      slot = i;
      break;
    }
  if (slot == parts_.size())
    parts_.push_back(std::move(p));
  else
    parts_[slot] = std::move(p);
  const auto later = [this](std::size_t a, std::size_t b) { return this->later(a, b); };
  heap_.push_back(slot);
  std::push_heap(heap_.begin(), heap_.end(), later);
}

void BookFeed::offer(const BookRows& rows, std::int64_t stream, std::shared_ptr<const void> keep,
                     std::vector<std::string> names) {
  Offered o{make_part(rows, std::move(keep)), stream, false, std::move(names)};
  std::lock_guard lock(offered_mu_);
  place(o.part, stream);
  offered_.push_back(std::move(o));
}

void BookFeed::offer_end(std::int64_t stream) {
  Offered o;
  o.stream = stream;
  o.end = true;
  std::lock_guard lock(offered_mu_);
  tails_[stream].ended = true;
  offered_.push_back(std::move(o));
}

std::size_t BookFeed::held(std::int64_t stream) const {
  std::lock_guard lock(offered_mu_);
  const auto it = tails_.find(stream);
  return it == tails_.end() ? 0 : it->second.held;
}

void BookFeed::intake() {
  std::vector<Offered> got;
  {
    std::lock_guard lock(offered_mu_);
    if (offered_.empty()) return;
    got.swap(offered_);
  }
  std::size_t k = 0;
  try {
    for (; k < got.size(); ++k) {
      Offered& o = got[k];
      if (!o.names.empty()) names_taken_ = std::move(o.names);
      if (o.end)
        end_stream(o.stream);
      else
        admit(std::move(o.part), o.stream);
    }
  } catch (...) {
    // (Only running out of memory gets here.) What the owner holds goes
    // back where its release is allowed, never dropped on the feed's thread.
    for (; k < got.size(); ++k)
      if (got[k].part.keep != nullptr) released_.push_back(std::move(got[k].part.keep));
    throw;
  }
}

void BookFeed::apply_names() {
  // Names only grow: a list offered before one given to add is shorter.
  if (names_taken_.size() > names_.size()) set_names(std::move(names_taken_));
  names_taken_.clear();
}

bool BookFeed::later(std::size_t a, std::size_t b) const {
  const Part& x = parts_[a];
  const Part& y = parts_[b];
  const std::uint64_t kx = time_key(x.ts[x.pos]), ky = time_key(y.ts[y.pos]);
  if (kx != ky) return kx > ky;
  const std::int64_t mx = x.msg[x.pos], my = y.msg[y.pos];
  if (mx != my) return mx > my;
  if (x.stream != y.stream) return x.stream > y.stream;
  return x.seq > y.seq;
}

void BookFeed::end(std::int64_t stream) {
  settle();
  intake();
  {
    std::lock_guard lock(offered_mu_);
    tails_[stream].ended = true;
  }
  end_stream(stream);
}

void BookFeed::end_stream(std::int64_t stream) {
  const auto [it, fresh] = streams_.try_emplace(stream);
  Stream& st = it->second;
  if (st.ended) return;
  if (!fresh && st.loaded == 0) --starving_;
  st.ended = true;
  if (st.loaded == 0) streams_.erase(it);
}

void BookFeed::drained(std::int64_t stream) {
  {
    std::lock_guard lock(offered_mu_);
    const auto t = tails_.find(stream);
    if (t != tails_.end() && t->second.held > 0) --t->second.held;
  }
  call_back();
  const auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Stream& st = it->second;
  if (st.loaded > 0 && --st.loaded == 0) {
    if (st.ended)
      streams_.erase(it);
    else
      ++starving_;
  }
}

std::int64_t BookFeed::starved() {
  settle();
  intake();
  apply_names();
  if (starving_ == 0) return -1;
  std::int64_t out = -1;
  for (const auto& [id, st] : streams_)
    if (!st.ended && st.loaded == 0 && (out < 0 || id < out)) out = id;
  return out;
}

namespace {
// Rows of a run copied one by one rather than by memmove.
constexpr std::size_t kShortRun = 8;
}  // namespace

void BookFeed::stage(std::size_t max_rows) {
  Columns& st = stage_;
  // What is left of the stage moves to its front.
  const std::size_t keep = st.end - st.pos;
  auto shift = [&](auto& v) {
    std::move(v.begin() + static_cast<std::ptrdiff_t>(st.pos), v.begin() + static_cast<std::ptrdiff_t>(st.end),
              v.begin());
  };
  shift(st.ts);
  shift(st.price);
  shift(st.size);
  shift(st.market);
  shift(st.kind);
  shift(st.side);
  shift(st.msg);
  st.pos = 0;
  const auto later = [this](std::size_t a, std::size_t b) { return this->later(a, b); };
  // Rows are appended in place from row `out` on (a run of one part may go
  // beyond the reserve); `end` says where they stop.
  std::size_t out = keep;
  auto grow = [&st](std::size_t rows) {
    if (rows <= st.ts.size()) return;
    st.ts.resize(rows);
    st.price.resize(rows);
    st.size.resize(rows);
    st.market.resize(rows);
    st.kind.resize(rows);
    st.side.resize(rows);
    st.msg.resize(rows);
  };
  grow(keep + max_rows + 1);
  // Rows [from, to) of a part, appended column by column: a run of rows
  // copies as a block rather than a row at a time.
  auto push_rows = [&st, &out, &grow](const Part& p, std::size_t from, std::size_t to) {
    const std::size_t k = to - from;
    // Room for a short run's whole block too (what lies past the run is written over next).
    if (out + std::max(k, kShortRun) > st.ts.size()) grow(std::max(out * 2 + 16, out + std::max(k, kShortRun)));
    // Most runs are a few rows (one stream's rows between two of another's):
    // copied in place, where seven calls of memmove cost more than the rows;
    // with kShortRun rows (or half as many) there to read, as one block of
    // that many (a few moves a column, whatever the run's length), else row
    // by row.
    const auto columns = [&](const auto& copy) {
      copy(p.ts, st.ts);
      copy(p.price, st.price);
      copy(p.size, st.size);
      copy(p.market, st.market);
      copy(p.kind, st.kind);
      copy(p.side, st.side);
      copy(p.msg, st.msg);
    };
    // The way is chosen once for the seven columns.
    const std::size_t n = p.ts.size();
    if (k <= kShortRun / 2 && from + kShortRun / 2 <= n) {
      columns([&](const auto& src, auto& dst) {
        std::memcpy(dst.data() + out, src.data() + from, kShortRun / 2 * sizeof src[0]);
      });
    } else if (k <= kShortRun && from + kShortRun <= n) {
      columns([&](const auto& src, auto& dst) {
        std::memcpy(dst.data() + out, src.data() + from, kShortRun * sizeof src[0]);
      });
    } else if (k > kShortRun) {
      columns([&](const auto& src, auto& dst) { std::copy_n(src.data() + from, k, dst.data() + out); });
    } else {
      columns([&](const auto& src, auto& dst) {
        const auto* s = src.data() + from;
        auto* d = dst.data() + out;
#pragma GCC unroll 0
        for (std::size_t j = 0; j < k; ++j) d[j] = s[j];
      });
    }
    out += k;
  };
  tail_open_ = starving_ > 0;
  std::size_t taken = 0;
  while (!heap_.empty() && !tail_open_) {
    // Two parts or fewer (the usual merge): the top is the front, the other one is left.
    if (heap_.size() <= 2)
      std::swap(heap_.front(), heap_.back());
    else
      std::pop_heap(heap_.begin(), heap_.end(), later);
    const std::size_t top = heap_.back();
    heap_.pop_back();
    Part& p = parts_[top];
    const std::size_t n = p.ts.size();
    // Rows of this part run while they come before every other part's next.
    // At least one row, at most what the stage still takes (one row once it is full).
    const std::size_t upto = std::min(n, p.pos + (max_rows > taken ? max_rows - taken : 1));
    std::size_t run = p.pos + 1;
    bool behind = false;  // the run stopped at a row after the next part's next one
    if (heap_.empty()) {
      run = upto;
    } else {
      const Part& q = parts_[heap_.front()];
      const double qt = q.ts[q.pos];
      const std::int64_t qm = q.msg[q.pos];
      const bool first = p.stream != q.stream ? p.stream < q.stream : p.seq < q.seq;  // at equal keys
      // Compared as the keys would be, on the doubles: against a time, a row's time before it or
      // equal (-0.0 and 0.0 are), a NaN neither (it comes after every time); against a NaN, every
      // time is before it and every NaN equal.
      if (qt == qt) {
        for (; run < upto; ++run) {
          const double t = p.ts[run];
          if (!(t < qt || (t == qt && (p.msg[run] < qm || (p.msg[run] == qm && first))))) break;
        }
      } else {
        for (; run < upto; ++run) {
          const double t = p.ts[run];
          if (!(t == t || p.msg[run] < qm || (p.msg[run] == qm && first))) break;
        }
      }
      behind = run < upto;
    }
    push_rows(p, p.pos, run);
    taken += run - p.pos;
    p.pos = run;
    if (p.pos < n) {
      // Back behind the one other part (two streams, the usual merge): it
      // comes after that part's next row, so the heap stands as it is.
      const bool in_order = behind && heap_.size() == 1;
      heap_.push_back(top);
      if (!in_order) std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
      const std::int64_t stream = p.stream;
      if (p.keep != nullptr) released_.push_back(std::move(p.keep));
      p = Part{};  // its memory goes now (the caller's rows once released)
      drained(stream);
      if (starving_ > 0) {
        st.end = out;  // what is staged stays staged, should taking in fail
        intake();      // the stream's next part may have been offered meanwhile
      }
      if (starving_ > 0) {
        tail_open_ = true;  // the stream's next part may come before any row left here
        break;
      }
    }
    if (taken < max_rows) continue;
    // The stage ends at a message's end: rows of the last message keep coming.
    if (heap_.empty()) break;
    const Part& nx = parts_[heap_.front()];
    const std::size_t last = out - 1;
    if (nx.market[nx.pos] != st.market[last] || nx.kind[nx.pos] != st.kind[last] || nx.msg[nx.pos] != st.msg[last])
      break;
  }
  st.end = out;
}

BookRows BookFeed::staged() const {
  const Columns& st = stage_;
  std::size_t end = st.end;
  if (tail_open_ && end > st.pos) {
    const std::size_t last = end - 1;
    while (end > st.pos && st.market[end - 1] == st.market[last] && st.kind[end - 1] == st.kind[last] &&
           st.msg[end - 1] == st.msg[last])
      --end;
  }
  const auto from = static_cast<std::ptrdiff_t>(st.pos);
  const std::size_t n = end - st.pos;
  return BookRows{{st.ts.data() + from, n},     {st.price.data() + from, n}, {st.size.data() + from, n},
                  {st.market.data() + from, n}, {st.kind.data() + from, n},  {st.side.data() + from, n},
                  {st.msg.data() + from, n}};
}

bool BookFeed::direct_rows(BookRows& rows) const {
  // One part and no stream waiting for its next: the merge would copy its
  // rows into the stage as they are, so they are read where they lie. Its
  // last message may go on in the stream's next part, so it is left to the
  // stage unless the stream has ended with this part.
  if (heap_.size() != 1 || starving_ > 0 || stage_.pos < stage_.end) return false;
  const Part& p = parts_[heap_.front()];
  const std::size_t n = p.ts.size();
  if (p.pos >= n) return false;
  const auto st = streams_.find(p.stream);
  std::size_t cut = n;
  if (st == streams_.end() || !st->second.ended || st->second.loaded != 1) {
    cut = n - 1;
    while (cut > p.pos && p.market[cut - 1] == p.market[n - 1] && p.kind[cut - 1] == p.kind[n - 1] &&
           p.msg[cut - 1] == p.msg[n - 1])
      --cut;
    if (cut <= p.pos) return false;
  }
  const std::size_t k = cut - p.pos;
  rows = BookRows{p.ts.subspan(p.pos, k),     p.price.subspan(p.pos, k), p.size.subspan(p.pos, k),
                  p.market.subspan(p.pos, k), p.kind.subspan(p.pos, k),  p.side.subspan(p.pos, k),
                  p.msg.subspan(p.pos, k)};
  return true;
}

void BookFeed::next_into(std::size_t max_cells, Layout layout, BookEvents& out) {
  settle();
  next_rows(max_cells, layout, out);
}

void BookFeed::next_rows(std::size_t max_cells, Layout layout, BookEvents& out) {
  for (;;) {
    intake();
    if (BookRows direct; direct_rows(direct)) {
      builder_.build_into(direct, start_, max_cells, layout, out);
      const std::size_t top = heap_.front();
      Part& p = parts_[top];
      p.pos += out.rows_used;
      if (p.pos >= p.ts.size()) {
        // Used up, as the merge lets a part go.
        heap_.pop_back();
        const std::int64_t stream = p.stream;
        if (p.keep != nullptr) released_.push_back(std::move(p.keep));
        p = Part{};
        drained(stream);
      }
      if (!out.times.empty()) return;
      continue;
    }
    BookRows rows = staged();
    // None staged (or only a message left open when a stream was waited
    // for), or fewer than a stage takes while rows remain: more are merged
    // behind them, so that a batch does not end where the stage does (a
    // short batch replays in less time than the next one takes to build).
    if (rows.ts.empty() || (rows.ts.size() < stage_rows_ && !heap_.empty())) {
      stage(std::max<std::size_t>(stage_rows_, 1));
      rows = staged();
    }
    if (rows.ts.empty()) {
      builder_.build_into({}, start_, max_cells, layout, out);
      return;
    }
    builder_.build_into(rows, start_, max_cells, layout, out);
    stage_.pos += out.rows_used;
    if (!out.times.empty()) return;
  }
}

BookFeed::Lane& BookFeed::lane_at(std::size_t lane) {
  if (lane >= lanes_.size())
    throw std::out_of_range("lane " + std::to_string(lane) + " is not one of the feed's " +
                            std::to_string(lanes_.size()) + " lanes");
  return lanes_[lane];
}

void BookFeed::leave(std::size_t lane) {
  Lane& l = lane_at(lane);
  l.left = true;
  l.touched.clear();
}

bool BookFeed::batch_turn(std::size_t lane) {
  Lane& me = lane_at(lane);
  const std::size_t n = batch_.times.size();
  if (me.left) return false;
  if (me.cursor < n) return true;
  // The batch is kept while another lane has events of it left.
  for (const Lane& l : lanes_)
    if (!l.left && l.cursor < n) return false;
  if (!next_batch()) return false;
  for (Lane& l : lanes_) l.cursor = 0;
  return true;
}

void BookFeed::settle() const {
  try {
    if (ahead_.wait()) ahead_ready_ = true;
  } catch (...) {
    ahead_error_ = std::current_exception();  // thrown where the batch is taken
  }
}

bool BookFeed::next_batch() {
  settle();
  if (ahead_error_) {
    std::exception_ptr e = std::move(ahead_error_);
    ahead_error_ = nullptr;
    std::rethrow_exception(e);
  }
  bool built = false;
  if (ahead_ready_) {
    ahead_ready_ = false;
    std::swap(batch_, ahead_batch_);
    std::swap(view_, ahead_view_);
    std::swap(print_ends_, ahead_print_ends_);
    // Empty: a stream was waited for then; its rows may have come since.
    built = !batch_.times.empty();
  }
  if (!built) {
    // Built while the lanes wait: small, so the replay starts soon and
    // the batches built ahead can grow while they run.
    ahead_cells_ = ahead_on_ ? std::max<std::size_t>(batch_cells_ / 16, 1) : batch_cells_;
    build_batch(batch_, view_, print_ends_, ahead_cells_);
  }
  apply_names();  // those of the rows the batch was built from
  if (batch_.times.empty()) return false;
  // Rows are there to build from (no stream waited for): the next batch is
  // built while this one replays.
  if (ahead_on_ && (!heap_.empty() || stage_.pos < stage_.end || has_offered())) {
    ahead_cells_ = std::min(ahead_cells_ * 2, batch_cells_);
    ahead_.start();
  }
  return true;
}

void BookFeed::build_batch(BookEvents& batch, zv::BookEvents& view, std::vector<std::size_t>& print_ends,
                           std::size_t cells) {
  // The storage of the batch before is kept: no allocation once warm. The
  // simulator is given what changed, so an event costs what it changed, not
  // the book's depth.
  next_rows(cells, Layout::Changes, batch);
  const std::size_t n = batch.times.size();
  view.times = batch.times;
  view.serial = next_events_serial();  // the buffers are reused for later batches
  view.has_book = batch.has_book;
  view.changes = batch.changes;
  view.change_ends = batch.change_ends;
  view.resets = batch.resets;
  view.prints.clear();
  const std::size_t np = batch.prints.size() / 5;
  if (n == 0 || np == 0) {
    view.print_ends.clear();
    print_ends.clear();
    return;
  }
  // Every event's end is written below: no fill first.
  view.print_ends.resize(n);
  print_ends.resize(n);
  std::size_t event = 0;
  for (std::size_t k = 0; k < np; ++k) {
    const double* r = batch.prints.data() + k * 5;
    const auto at = static_cast<std::size_t>(r[0]);
    for (; event < at; ++event) {
      view.print_ends[event] = view.prints.size();
      print_ends[event] = k;
    }
    // A print whose aggressor is not known (before the market's first
    // book) takes no side of the simulator's queues.
    if (r[3] >= 0.0) view.prints.push_back({r[1], r[2], r[3] == 0.0 ? OrderSide::Buy : OrderSide::Sell});
  }
  for (; event < n; ++event) {
    view.print_ends[event] = view.prints.size();
    print_ends[event] = np;
  }
}

std::span<const double> BookFeed::prints_of(std::size_t i) const {
  if (print_ends_.empty()) return {};
  const std::size_t from = i == 0 ? 0 : print_ends_[i - 1];
  return {batch_.prints.data() + from * 5, (print_ends_[i] - from) * 5};
}

void BookFeed::sim_book(Engine& engine, std::int32_t market, std::vector<Level>& bids,
                        std::vector<Level>& asks) const {
  bids.clear();
  asks.clear();
  Exchange* venue = engine.resolve_exchange(std::nullopt).second;
  // Told by its kind, not a dynamic_cast: this runs at every event a strategy sees.
  if (venue->kind() == ExchangeKind::BookSim) static_cast<BookSim*>(venue)->copy_book(name_of(market), bids, asks);
}

const BookSim* BookFeed::sim_of(Engine& engine) {
  Exchange* venue = engine.resolve_exchange(std::nullopt).second;
  return venue->kind() == ExchangeKind::BookSim ? static_cast<const BookSim*>(venue) : nullptr;
}

double BookFeed::peek(std::size_t lane) {
  return batch_ready(lane) ? batch_.times[lanes_[lane].cursor] : std::numeric_limits<double>::quiet_NaN();
}

std::size_t BookFeed::replay(Engine& engine, double stop_before, std::vector<Fill>& fills, double& last,
                             const std::function<void()>& check, std::size_t lane) {
  return replay_lane(engine, stop_before, fills, last, check, lane, nullptr);
}

std::size_t BookFeed::replay(Engine& engine, double stop_before, std::vector<Fill>& fills, double& last,
                             const std::function<void()>& check, std::size_t lane, RunLedger& ledger) {
  return replay_lane(engine, stop_before, fills, last, check, lane, &ledger);
}

void keep_fills(Engine& engine, const std::vector<Fill>& fills, std::size_t from, double t, RunLedger& ledger,
                const std::function<double(const std::string&)>& mark_of) {
  // The same steps, in the same order, as the runner's account, mark and
  // sample, so the figures are the same doubles: the totals status() gives,
  // read straight from the positions (a status also copies the kill
  // switch's reason and counts the orders), and the positions with a size
  // marked in the order positions() lists them, without copying each one.
  PositionManager& positions = engine.positions_manager();
  const double now = positions.total_realized_pnl();
  const double delta = now - ledger.last_realized;
  ledger.last_realized = now;
  double total = 0.0;
  for (std::size_t k = from; k < fills.size(); ++k) total += fills[k].size;
  const double n = static_cast<double>(fills.size() - from);
  for (std::size_t k = from; k < fills.size(); ++k)
    ledger.shares.push_back(delta * (total > 0.0 ? fills[k].size / total : 1.0 / n));
  const std::size_t held = positions.open_keys(ledger.held);
  for (std::size_t k = 0; k < held; ++k) {
    const auto& [market, side] = ledger.held[k];
    const double mid = mark_of(market);
    if (mid > 0.0) engine.update_mark_price(market, side, mid);
  }
  const double realized = positions.total_realized_pnl();
  const double unrealized = positions.total_unrealized_pnl();
  ledger.equity.push_back({t, realized, unrealized, realized + unrealized});
  if (ledger.cash) {
    SimulatedExchange* sim = engine.resolve_exchange(std::nullopt).second->simulated();
    if (sim != nullptr) {
      const auto [balance, reserved] = sim->cash();
      ledger.cash_rows.push_back({t, balance, reserved});
    }
  }
}

std::size_t BookFeed::replay_lane(Engine& engine, double stop_before, std::vector<Fill>& fills, double& last,
                                  const std::function<void()>& check, std::size_t lane, RunLedger* ledger) {
  constexpr std::size_t kCheckEvery = 4096;
  std::size_t ran = 0;
  for (;;) {
    // A part was read or used up: back to the caller at the end of the
    // batch, to offer the stream's next part before the merge waits for it.
    if (ran > 0 && lanes_[lane].cursor >= batch_.times.size() &&
        call_back_.exchange(false, std::memory_order_relaxed))
      break;
    if (!batch_ready(lane)) break;
    if (check) check();
    Lane& me = lanes_[lane];
    const std::size_t from = me.cursor;
    const std::size_t to = std::min(batch_.times.size(), from + kCheckEvery);
    const std::size_t before = fills.size();
    const std::size_t i =
        engine.replay_markets(names_, batch_.markets, view_, from, to, stop_before, fills, std::nullopt);
    for (std::size_t k = from; k < i; ++k) {
      const double mid = batch_.mids[k];
      if (std::isnan(mid)) continue;
      const auto m = static_cast<std::size_t>(batch_.markets[k]);
      if (m >= me.marks.size()) me.marks.resize(m + 1, std::numeric_limits<double>::quiet_NaN());
      if (std::isnan(me.marks[m])) me.touched.push_back(static_cast<std::int32_t>(m));
      me.marks[m] = mid;
      if (ledger != nullptr) {
        if (m >= ledger->marks.size()) ledger->marks.resize(m + 1, std::numeric_limits<double>::quiet_NaN());
        ledger->marks[m] = mid;
      }
    }
    ran += i - from;
    if (i > from) last = batch_.times[i - 1];
    me.cursor = i;
    const bool got = fills.size() > before;
    if (ledger != nullptr && got) {
      keep_fills(engine, fills, before, batch_.times[i - 1], *ledger, [&](const std::string& market) {
        const auto it = index_of_.find(market);
        const auto m = it == index_of_.end() ? ledger->marks.size() : static_cast<std::size_t>(it->second);
        return m < ledger->marks.size() ? ledger->marks[m] : std::numeric_limits<double>::quiet_NaN();
      });
      engine.run_pending_quote();  // the quoter's turn at the event, after its fills are kept
    }
    if (i < to || got) {
      // Fills, closed orders, or the stop time: a ledger run stops only at the last.
      if (ledger == nullptr || i == from) break;
      if (i < to && !(batch_.times[i] < stop_before)) break;
    }
  }
  return ran;
}

std::size_t BookFeed::step(Engine& engine, double stop_before, std::vector<Fill>& fills, std::size_t lane) {
  if (!batch_ready(lane)) return kNone;
  Lane& me = lanes_[lane];
  const std::size_t i = me.cursor;
  if (engine.replay_markets(names_, batch_.markets, view_, i, i + 1, stop_before, fills, std::nullopt) == i)
    return kNone;
  me.cursor = i + 1;
  return i;
}

std::size_t BookFeed::step_through(Engine& engine, double stop_before, std::vector<Fill>& fills, std::size_t last,
                                   std::size_t lane, ReplayTail* tail) {
  if (!batch_ready(lane)) return kNone;
  Lane& me = lanes_[lane];
  const std::size_t i = me.cursor;
  const std::size_t to = std::max(i, std::min(last, batch_.times.size() - 1)) + 1;
  const std::size_t j =
      engine.replay_markets(names_, batch_.markets, view_, i, to, stop_before, fills, std::nullopt, tail);
  if (j == i) return kNone;
  me.cursor = j;
  return j - 1;
}

std::vector<std::pair<std::int32_t, double>> BookFeed::take_marks(std::size_t lane) {
  Lane& me = lane_at(lane);
  std::vector<std::pair<std::int32_t, double>> out;
  out.reserve(me.touched.size());
  for (const std::int32_t m : me.touched) {
    auto& mk = me.marks[static_cast<std::size_t>(m)];
    out.emplace_back(m, mk);
    mk = std::numeric_limits<double>::quiet_NaN();
  }
  me.touched.clear();
  return out;
}

}  // namespace zv::collect
