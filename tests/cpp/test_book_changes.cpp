// Books given as level changes: the builder's changes, and the simulator's
// replay of them against the whole books of the same stream.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "collect/book_events.hpp"
#include "collect/book_rows.hpp"
#include "exchanges/sim/book_sim.hpp"

namespace {

using zv::BookSim;
using zv::FillModel;
using zv::Level;
using zv::LevelChange;
using zv::OrderRequest;
using zv::OrderSide;
using zv::collect::BookEventBuilder;
using zv::collect::BookRows;
using zv::collect::Layout;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAll = -kInf;
constexpr std::int8_t kSnap = BookEventBuilder::kSnapshot;
constexpr std::int8_t kDelta = 1;
constexpr std::int8_t kTrade = BookEventBuilder::kTrade;

using zv::collect::test::Rows;

std::vector<LevelChange> changes_of(const zv::collect::BookEvents& ev, std::size_t i) {
  const std::size_t from = i == 0 ? 0 : ev.change_ends[i - 1];
  return {ev.changes.begin() + static_cast<std::ptrdiff_t>(from),
          ev.changes.begin() + static_cast<std::ptrdiff_t>(ev.change_ends[i])};
}

TEST(BookChanges, BuilderGivesTheWholeBookFirstThenWhatEachMessageChanged) {
  Rows r;
  r.add(1.0, 0, kSnap, 0, 0.40, 10, 1)
      .add(1.0, 0, kSnap, 0, 0.39, 5, 1)
      .add(1.0, 0, kSnap, 1, 0.50, 8, 1)
      .add(2.0, 0, kDelta, 0, 0.40, 10, 2)  // the size it had: no change
      .add(2.0, 0, kDelta, 0, 0.41, 3, 2)   // a new level
      .add(2.0, 0, kDelta, 1, 0.50, 0, 2)   // a level gone
      .add(2.0, 0, kDelta, 1, 0.55, std::nan(""), 2)  // gone, and never there: nothing
      .add(3.0, 0, kTrade, 0, 0.41, 1, 3)
      .add(4.0, 0, kSnap, 0, 0.41, 3, 4)  // a snapshot: diffed against the book before it
      .add(4.0, 0, kSnap, 0, 0.39, 6, 4)
      .add(4.0, 0, kSnap, 1, 0.52, 2, 4);
  BookEventBuilder builder;
  zv::collect::BookEvents ev;
  builder.build_into(r.rows(), kAll, 1 << 20, Layout::Changes, ev);
  ASSERT_EQ(ev.times, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(ev.resets, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(changes_of(ev, 0), (std::vector<LevelChange>{{0.40, 10, 0}, {0.39, 5, 0}, {0.50, 8, 1}}));
  EXPECT_EQ(changes_of(ev, 1), (std::vector<LevelChange>{{0.41, 3, 0}, {0.50, 0, 1}}));
  EXPECT_TRUE(changes_of(ev, 2).empty());  // prints alone
  EXPECT_EQ(changes_of(ev, 3), (std::vector<LevelChange>{{0.40, 0, 0}, {0.39, 6, 0}, {0.52, 2, 1}}));
  EXPECT_TRUE(ev.bids.empty() && ev.asks.empty());
  EXPECT_DOUBLE_EQ(ev.mids[1], 0.41);  // one side left: its best
  EXPECT_DOUBLE_EQ(ev.mids[3], (0.41 + 0.52) / 2);
}

TEST(BookChanges, FirstEventAfterTheStartGivesTheWholeBookBuiltBeforeIt) {
  Rows r;
  r.add(1.0, 0, kSnap, 0, 0.40, 10, 1).add(1.0, 0, kSnap, 1, 0.50, 8, 1).add(2.0, 0, kDelta, 0, 0.41, 3, 2)
      .add(3.0, 0, kDelta, 1, 0.50, 7, 3);
  BookEventBuilder builder;
  zv::collect::BookEvents ev;
  builder.build_into(r.rows(), 2.5, 1 << 20, Layout::Changes, ev);
  ASSERT_EQ(ev.times, (std::vector<double>{3.0}));
  EXPECT_EQ(ev.resets, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(changes_of(ev, 0), (std::vector<LevelChange>{{0.41, 3, 0}, {0.40, 10, 0}, {0.50, 7, 1}}));
}

TEST(BookChanges, CopyBookAndTouchReadTheStoredBook) {
  BookSim v(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  std::vector<Level> bids{{1.0, 1.0}}, asks{{1.0, 1.0}};
  v.copy_book("m", bids, asks);
  EXPECT_TRUE(bids.empty() && asks.empty());
  const BookSim::Touch none = v.touch("m");
  EXPECT_TRUE(std::isnan(none.bid) && std::isnan(none.bid_size) && std::isnan(none.ask) && std::isnan(none.ask_size));
  v.set_book("m", {{0.39, 5}, {0.40, 10}}, {}, 1.0);
  v.copy_book("m", bids, asks);
  EXPECT_EQ(bids, (std::vector<Level>{{0.40, 10}, {0.39, 5}}));
  EXPECT_TRUE(asks.empty());
  const BookSim::Touch t = v.touch("m");
  EXPECT_EQ(t.bid, 0.40);
  EXPECT_EQ(t.bid_size, 10);
  EXPECT_TRUE(std::isnan(t.ask) && std::isnan(t.ask_size));
}

// ---- a stream replayed three ways: whole books loaded at every event (the
// reference), whole-book rows told as changes from the event before, and the
// builder's changes. Orders placed between events; everything must agree.

struct Stream {
  Rows rows;
  std::size_t markets = 0;
};

// A random walk of books of `depth` levels a side (ticks of 0.01), one or
// two markets: deltas of one to three levels, now and then a whole snapshot,
// prints at and through the touch.
Stream random_stream(std::uint32_t seed, std::size_t n, std::size_t markets, int depth) {
  std::mt19937 rng(seed);
  Stream s;
  s.markets = markets;
  std::vector<std::map<int, double>> bids(markets), asks(markets);
  std::vector<int> mid(markets, 50);
  std::int64_t msg = 0;
  double t = 1000.0;
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto snapshot = [&](std::size_t m) {
    ++msg;
    bids[m].clear();
    asks[m].clear();
    for (int k = 1; k <= depth; ++k) {
      bids[m][mid[m] - k] = uni(1, 20);
      asks[m][mid[m] + k] = uni(1, 20);
    }
    for (const auto& [tick, q] : bids[m]) s.rows.add(t, static_cast<std::int32_t>(m), kSnap, 0, tick / 100.0, q, msg);
    for (const auto& [tick, q] : asks[m]) s.rows.add(t, static_cast<std::int32_t>(m), kSnap, 1, tick / 100.0, q, msg);
  };
  for (std::size_t m = 0; m < markets; ++m) snapshot(m);
  for (std::size_t i = 0; i < n; ++i) {
    t += 0.001 * uni(1, 3);
    const auto m = static_cast<std::size_t>(uni(0, static_cast<int>(markets) - 1));
    const auto mi = static_cast<std::int32_t>(m);
    const int what = uni(0, 99);
    if (what < 3) {
      mid[m] += uni(-2, 2);
      snapshot(m);
      continue;
    }
    if (what < 30 && !bids[m].empty() && !asks[m].empty()) {
      // prints: at the touch, now and then through it
      ++msg;
      const bool sell = uni(0, 1) == 0;
      const int best = sell ? bids[m].rbegin()->first : asks[m].begin()->first;
      const int through = uni(0, 9) == 0 ? (sell ? -1 : 1) : 0;
      s.rows.add(t, mi, kTrade, sell ? 1 : 0, (best + through) / 100.0, uni(1, 8), msg);
      if (uni(0, 1) == 0) continue;  // else the book's change follows at the same time
    }
    ++msg;
    const int k = uni(1, 3);
    for (int j = 0; j < k; ++j) {
      const bool bid = uni(0, 1) == 0;
      auto& side = bid ? bids[m] : asks[m];
      const int best = bid ? (side.empty() ? mid[m] - 1 : side.rbegin()->first)
                           : (side.empty() ? mid[m] + 1 : side.begin()->first);
      int tick = bid ? best - uni(-1, depth) : best + uni(-1, depth);
      if (bid && !asks[m].empty()) tick = std::min(tick, asks[m].begin()->first - 1);
      if (!bid && !bids[m].empty()) tick = std::max(tick, bids[m].rbegin()->first + 1);
      const double q = uni(0, 3) == 0 ? 0.0 : uni(1, 25);
      if (q > 0)
        side[tick] = q;
      else
        side.erase(tick);
      s.rows.add(t, mi, kDelta, bid ? 0 : 1, tick / 100.0, q, msg);
    }
  }
  return s;
}

// The simulator's view of built events, prints by event (as BookFeed makes it).
struct View {
  zv::BookEvents ev;
  std::vector<std::size_t> bid_ends, ask_ends;
};

View view_of(const zv::collect::BookEvents& b, bool changes) {
  View v;
  const std::size_t n = b.times.size();
  v.ev.times = b.times;
  v.ev.has_book = b.has_book;
  if (changes) {
    v.ev.changes = b.changes;
    v.ev.change_ends = b.change_ends;
    v.ev.resets = b.resets;
  } else {
    v.ev.bids = {b.bids.data(), 0, b.bid_ends};
    v.ev.asks = {b.asks.data(), 0, b.ask_ends};
  }
  v.ev.print_ends.assign(n, 0);
  std::size_t event = 0;
  for (std::size_t k = 0; k < b.prints.size() / 5; ++k) {
    const double* r = b.prints.data() + k * 5;
    for (; event < static_cast<std::size_t>(r[0]); ++event) v.ev.print_ends[event] = v.ev.prints.size();
    if (r[3] >= 0) v.ev.prints.push_back({r[1], r[2], r[3] == 0 ? OrderSide::Buy : OrderSide::Sell});
  }
  for (; event < n; ++event) v.ev.print_ends[event] = v.ev.prints.size();
  return v;
}

OrderRequest order(const std::string& market, OrderSide os, double price, double size, bool post_only) {
  OrderRequest r;
  r.market_id = market;
  r.order_side = os;
  r.price = price;
  r.size = size;
  r.post_only = post_only;
  return r;
}

// What a run leaves to compare: every fill, and after each segment the
// volume ahead of each open order and each market's book.
struct Trace {
  std::vector<std::string> fills;
  std::vector<std::string> states;
};

std::string fill_text(const zv::Fill& f) {
  std::string out = f.order_id;
  for (const double v : {f.price, f.size, f.timestamp}) {
    out.push_back(' ');
    out.append(std::to_string(v));
  }
  out.append(f.is_maker ? " maker" : " taker");
  return out;
}

// Replays `v` on a new simulator in segments of `seg` events (1: each event
// on its own, so every book is loaded whole), placing the same orders at
// each segment's start: a quote at each touch, now and then a taker that
// walks the book (its used-up levels must be renewed alike).
Trace run(const View& v, const std::vector<std::int32_t>& markets, std::size_t n_markets, FillModel model,
          std::size_t seg, std::size_t place_every) {
  BookSim sim(0.0, 0.0, model, 0.0, 0.0, 0);
  std::vector<std::string> names;
  for (std::size_t m = 0; m < n_markets; ++m) {
    names.push_back(std::to_string(m));
    names.back().insert(names.back().begin(), 'm');
    sim.deposit(names.back(), zv::Side::Yes, 1e6);
  }
  Trace out;
  std::vector<zv::Fill> fills;
  std::vector<zv::VenueClose> closed;
  const std::size_t n = v.ev.times.size();
  std::size_t i = 0;
  std::size_t placed = 0;
  while (i < n) {
    // Orders at fixed events, whatever the segments: the three runs place alike.
    if (i / place_every >= placed) {
      placed = i / place_every + 1;
      for (const std::string& m : names) {
        sim.cancel_for_market(m);
        const BookSim::Touch t = sim.touch(m);
        const double size = static_cast<double>(1 + (placed % 3));
        if (!std::isnan(t.bid)) sim.submit_order(order(m, OrderSide::Buy, t.bid, size, true));
        if (!std::isnan(t.ask)) sim.submit_order(order(m, OrderSide::Sell, t.ask, size, true));
        if (placed % 5 == 0 && !std::isnan(t.ask))
          sim.submit_order(order(m, OrderSide::Buy, t.ask + 0.02, 30, false));  // walks two levels or so
      }
    }
    const std::size_t to = std::min(n, std::min(i + seg, placed * place_every));
    std::size_t at = 0;
    fills.clear();
    closed.clear();
    i = sim.replay_mixed(names, markets, v.ev, i, to, kInf, fills, closed, at);
    for (const auto& f : fills) out.fills.push_back(fill_text(f));
    if (i != n && i != placed * place_every) continue;  // the runs split their calls apart from here on
    std::string state = std::to_string(i);
    const auto put = [&state](char tag, const std::string& what, double v) {
      state.push_back(' ');
      state.push_back(tag);
      state.append(what);
      state.push_back('=');
      state.append(std::to_string(v));
    };
    for (const auto& o : sim.orders()) {
      if (!o.is_open()) continue;
      const auto ahead = sim.queue_ahead(o.id);
      put('o', o.id, ahead ? *ahead : -1.0);
    }
    for (const std::string& m : names) {
      std::vector<Level> bids, asks;
      sim.copy_book(m, bids, asks);
      for (const auto& [p, q] : bids) put('b', std::to_string(p), q);
      for (const auto& [p, q] : asks) put('a', std::to_string(p), q);
    }
    out.states.push_back(std::move(state));
  }
  return out;
}

TEST(BookChanges, ReplayOfChangesMatchesWholeBooksEventForEvent) {
  struct Case {
    const char* name;
    FillModel model;
    std::size_t markets;
    int depth;
  } cases[] = {
      {"queue power, one market, 10 levels", FillModel::queue(1.0), 1, 10},
      {"queue power 2, two markets, 20 levels", FillModel::queue(2.0), 2, 20},
      {"queue log, two markets", FillModel::queue(1.0, FillModel::QueueFunc::Log), 2, 5},
      {"queue risk averse", FillModel::queue(1.0, FillModel::QueueFunc::RiskAverse), 1, 8},
      {"deterministic", FillModel::deterministic(), 2, 6},
      {"probabilistic (seeded draws in the same order)", FillModel::probabilistic(1.0, 0.3), 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = random_stream(7 + static_cast<std::uint32_t>(c.depth), 3000, c.markets, c.depth);
    BookEventBuilder whole_builder, change_builder;
    zv::collect::BookEvents whole, changed;
    whole_builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Compact, whole);
    change_builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Changes, changed);
    ASSERT_EQ(whole.times, changed.times);
    ASSERT_EQ(whole.markets, changed.markets);
    const View rows = view_of(whole, false);
    const View chg = view_of(changed, true);
    // The same stream's events, every fifth one on its own.
    const Trace ref = run(rows, whole.markets, c.markets, c.model, 1, 5);
    const Trace diffed = run(rows, whole.markets, c.markets, c.model, 1000, 5);
    const Trace by_changes = run(chg, changed.markets, c.markets, c.model, 1000, 5);
    ASSERT_GT(ref.fills.size(), 20u);  // the orders did trade
    EXPECT_EQ(diffed.fills, ref.fills);
    EXPECT_EQ(by_changes.fills, ref.fills);
    EXPECT_EQ(diffed.states, ref.states);
    EXPECT_EQ(by_changes.states, ref.states);
  }
}

// A replay call's tail is given its last event's market's book where the
// simulator keeps it, under the call's lock: the levels copy_book finds once
// the call returns, for calls cut short by fills too, and never for a call
// that ran nothing. Both the change stream's own loop and the whole-row one.
TEST(BookChanges, ReplayTailGetsTheLastEventsBook) {
  struct Seen final : zv::ReplayTail {
    std::size_t calls = 0;
    std::size_t event = 0;
    std::vector<Level> bids, asks;
    void read(std::size_t e, const Level* b, std::size_t nb, const Level* a, std::size_t na) noexcept override {
      ++calls;
      event = e;
      bids.assign(b, b + nb);
      asks.assign(a, a + na);
    }
  };
  const Stream s = random_stream(23, 2000, 2, 6);
  BookEventBuilder whole_builder, change_builder;
  zv::collect::BookEvents whole, changed;
  whole_builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Compact, whole);
  change_builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Changes, changed);
  for (const bool changes : {false, true}) {
    SCOPED_TRACE(changes ? "changes" : "whole rows");
    const zv::collect::BookEvents& b = changes ? changed : whole;
    const View v = view_of(b, changes);
    BookSim sim(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
    const std::vector<std::string> names{"m0", "m1"};
    for (const auto& m : names) sim.deposit(m, zv::Side::Yes, 1e6);
    std::vector<zv::Fill> fills;
    std::vector<zv::VenueClose> closed;
    const std::size_t n = b.times.size();
    std::size_t i = 0, cut_short = 0, calls = 0;
    while (i < n) {
      for (const auto& m : names) {  // orders at the touch now and then: some calls stop at fills
        sim.cancel_for_market(m);
        const BookSim::Touch t = sim.touch(m);
        if (!std::isnan(t.bid)) sim.submit_order(order(m, OrderSide::Buy, t.bid, 2, true));
        if (!std::isnan(t.ask)) sim.submit_order(order(m, OrderSide::Sell, t.ask, 2, true));
      }
      const std::size_t to = std::min(n, i + 1 + (i % 7));
      Seen tail;
      std::size_t at = 0;
      fills.clear();
      closed.clear();
      const std::size_t j = sim.replay_mixed(names, b.markets, v.ev, i, to, kInf, fills, closed, at, &tail);
      ASSERT_GT(j, i);
      cut_short += j < to ? 1 : 0;
      ++calls;
      ASSERT_EQ(tail.calls, 1u);
      ASSERT_EQ(tail.event, j - 1);
      std::vector<Level> bids, asks;
      sim.copy_book(names[static_cast<std::size_t>(b.markets[j - 1])], bids, asks);
      ASSERT_EQ(tail.bids, bids) << "event " << j - 1;
      ASSERT_EQ(tail.asks, asks) << "event " << j - 1;
      i = j;
    }
    EXPECT_GT(cut_short, 10u);  // the orders did trade
    // Nothing to run (the stop time before the event): the tail is left alone.
    Seen none;
    std::size_t at = 0;
    EXPECT_EQ(sim.replay_mixed(names, b.markets, v.ev, 0, n, b.times[0], fills, closed, at, &none), 0u);
    EXPECT_EQ(none.calls, 0u);
    EXPECT_GT(calls, 0u);
  }
}

// Whole-book rows as a recorder of a book's N best levels writes them: a
// fixed width, NaN padded, a level falling off the end when one comes in
// above it and one coming into view when a level above it goes. Diffing
// each row from the one before (a level come or gone is found with the rest
// shifted one place) must leave the simulator where loading every row whole
// does: the same fills, queues and books.
TEST(BookChanges, RowsOfTheBestLevelsDiffAsLoadingThemWhole) {
  const struct {
    const char* name;
    FillModel model;
    std::size_t width;  // pairs a side kept; 0: the whole book
  } cases[] = {
      {"whole books, NaN padded, queue power 2", FillModel::queue(2.0), 0},
      {"5 best levels, queue power 2", FillModel::queue(2.0), 5},
      {"5 best levels, probabilistic (seeded draws in the same order)", FillModel::probabilistic(1.0, 0.3), 5},
      {"3 best levels, risk averse", FillModel::queue(1.0, FillModel::QueueFunc::RiskAverse), 3},
      {"the best level alone, log", FillModel::queue(1.0, FillModel::QueueFunc::Log), 1},
  };
  const Stream s = random_stream(41, 3000, 2, 12);
  BookEventBuilder builder;
  zv::collect::BookEvents padded;
  builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Padded, padded);
  const std::size_t n = padded.times.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's first `width` pairs (the book's best levels), NaN padded.
    const auto cut = [&](const std::vector<double>& rows, std::size_t from, std::size_t width) {
      std::vector<double> out(n * 2 * width, std::nan(""));
      for (std::size_t i = 0; i < n; ++i)
        std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(i * 2 * from), 2 * std::min(from, width),
                    out.begin() + static_cast<std::ptrdiff_t>(i * 2 * width));
      return out;
    };
    const std::size_t bw = c.width ? c.width : padded.bid_width, aw = c.width ? c.width : padded.ask_width;
    const std::vector<double> bids = cut(padded.bids, padded.bid_width, bw);
    const std::vector<double> asks = cut(padded.asks, padded.ask_width, aw);
    View v = view_of(padded, false);
    v.ev.bids = {bids.data(), 2 * bw, {}};
    v.ev.asks = {asks.data(), 2 * aw, {}};
    const Trace ref = run(v, padded.markets, 2, c.model, 1, 5);        // every row loaded whole
    const Trace diffed = run(v, padded.markets, 2, c.model, 1000, 5);  // rows diffed
    ASSERT_GT(ref.fills.size(), 20u);
    EXPECT_EQ(diffed.fills, ref.fills);
    EXPECT_EQ(diffed.states, ref.states);
  }
}

// Rows whose one new level would leave the row out of order or two levels
// within the price tolerance: the diff must not take them as a level come
// in, so the book is the one set_book makes of the row.
TEST(BookChanges, ARowThatIsNotPlainIsNotTakenAsALevelCome) {
  const double near = 0.5 + 1e-12;
  // Each such row follows two plain ones: the row before it is then known plain.
  const std::vector<std::vector<double>> bid_rows = {
      {0.50, 10, 0.49, 5, 0.48, 5}, {0.50, 11, 0.49, 5, 0.48, 5},
      {0.50, 11, near, 7, 0.49, 5},  // within the tolerance of the level above
      {0.50, 10, 0.49, 5, 0.48, 5}, {0.50, 10, 0.49, 6, 0.48, 5},
      {0.50, 10, 0.51, 7, 0.49, 6},  // better than the level above it
      {0.50, 10, 0.49, 5, 0.48, 5}, {0.50, 10, 0.49, 6, 0.48, 5},
      {0.49, 6, 0.48, 5, 0.48, 4},  // the best level gone, the one come into view at the price above it
      {0.49, 6, 0.48, 5, 0.47, 3},
  };
  const std::size_t n = bid_rows.size();
  std::vector<double> bids, asks;
  for (const auto& r : bid_rows) {
    bids.insert(bids.end(), r.begin(), r.end());
    asks.insert(asks.end(), {0.60, 10, 0.61, 10, 0.62, 10});
  }
  const std::vector<std::string> names{"m0"};
  const std::vector<std::int32_t> markets(n, 0);
  std::vector<double> times(n);
  for (std::size_t i = 0; i < n; ++i) times[i] = 1.0 + static_cast<double>(i);
  const auto book_after = [&](std::size_t from, std::size_t to) {
    zv::BookEvents ev;
    ev.times = times;
    ev.bids = {bids.data(), 6, {}};
    ev.asks = {asks.data(), 6, {}};
    BookSim sim(0.0, 0.0, FillModel::queue(2.0), 0.0, 0.0, 0);
    std::vector<zv::Fill> fills;
    std::vector<zv::VenueClose> closed;
    std::size_t at = 0;
    EXPECT_EQ(sim.replay_mixed(names, markets, ev, from, to, kInf, fills, closed, at), to);
    std::vector<Level> b, a;
    sim.copy_book("m0", b, a);
    return b;
  };
  for (std::size_t i = 1; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(book_after(0, i + 1), book_after(i, i + 1));  // diffed from the rows before, and loaded whole
  }
}

// Orders resting for long stretches, their queue read after every event: a
// change stream leaves an order its changes do not reach as it stands, and
// that must be what the whole book does to it (an order at a level that
// changed, or that the other side reaches, moves at that event, not later).
TEST(BookChanges, AnOrderTheChangesMissStandsAsTheWholeBookLeavesIt) {
  const struct {
    const char* name;
    FillModel model;
    double impact_bps = 0.0;  // with a permanent share of 1: each fill moves what crosses
  } cases[] = {
      {"queue power 2", FillModel::queue(2.0)},
      {"queue log", FillModel::queue(1.0, FillModel::QueueFunc::Log)},
      {"queue optimistic", FillModel::queue(1.0, FillModel::QueueFunc::Optimistic)},
      {"queue risk averse", FillModel::queue(1.0, FillModel::QueueFunc::RiskAverse)},
      {"probabilistic (seeded draws in the same order)", FillModel::probabilistic(1.0, 0.3)},
      {"queue power 2, permanent impact", FillModel::queue(2.0), 20.0},
  };
  const Stream s = random_stream(29, 3000, 1, 10);
  BookEventBuilder whole_builder, change_builder;
  zv::collect::BookEvents whole, changed;
  whole_builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Compact, whole);
  change_builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Changes, changed);
  const View rows = view_of(whole, false);
  const View chg = view_of(changed, true);
  const std::vector<std::string> names{"m0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every event on its own: rows are then loaded whole, changes applied.
    const auto run_by_event = [&](const View& v, const std::vector<std::int32_t>& markets) {
      BookSim sim(0.0, 0.0, c.model, c.impact_bps, c.impact_bps > 0.0 ? 1.0 : 0.0, 0);
      sim.deposit("m0", zv::Side::Yes, 1e6);
      Trace out;
      std::vector<zv::Fill> fills;
      std::vector<zv::VenueClose> closed;
      for (std::size_t i = 0; i < v.ev.times.size(); ++i) {
        if (i % 250 == 1) {
          // A ladder at and behind each touch, left to rest, and a taker
          // whose walk leaves levels used up.
          sim.cancel_for_market("m0");
          const BookSim::Touch t = sim.touch("m0");
          for (int k = 0; k < 3; ++k) {
            if (!std::isnan(t.bid)) sim.submit_order(order("m0", OrderSide::Buy, t.bid - 0.01 * k, 3, false));
            if (!std::isnan(t.ask)) sim.submit_order(order("m0", OrderSide::Sell, t.ask + 0.01 * k, 3, false));
          }
          if (!std::isnan(t.bid)) sim.submit_order(order("m0", OrderSide::Sell, t.bid - 0.01, 25, false));
        }
        std::size_t at = 0;
        fills.clear();
        closed.clear();
        EXPECT_EQ(sim.replay_mixed(names, markets, v.ev, i, i + 1, kInf, fills, closed, at), i + 1);
        for (const auto& f : fills) out.fills.push_back(fill_text(f));
        std::string state = std::to_string(i);
        for (const auto& o : sim.orders()) {
          if (!o.is_open()) continue;
          const auto ahead = sim.queue_ahead(o.id);
          state += " " + o.id + "=" + std::to_string(ahead ? *ahead : -1.0);
        }
        out.states.push_back(std::move(state));
      }
      return out;
    };
    const Trace ref = run_by_event(rows, whole.markets);
    const Trace by_changes = run_by_event(chg, changed.markets);
    ASSERT_GT(ref.fills.size(), 20u);  // the orders did trade
    EXPECT_EQ(by_changes.fills, ref.fills);
    ASSERT_EQ(by_changes.states.size(), ref.states.size());
    for (std::size_t i = 0; i < ref.states.size(); ++i) ASSERT_EQ(by_changes.states[i], ref.states[i]);
  }
}

// Each change carries where the builder's own book has the level (before
// the change), and the simulator takes that place only when its book agrees:
// the builder's places match a model book of the stream, and a run with
// every place wrong (none, one off, past the end, at random) is the same run.
TEST(BookChanges, PlacesAreTheBuildersAndAWrongOneChangesNothing) {
  const Stream s = random_stream(41, 3000, 2, 12);
  BookEventBuilder builder;
  zv::collect::BookEvents changed;
  builder.build_into(s.rows.rows(), kAll, 1u << 30, Layout::Changes, changed);
  // A model of each market's book, to tell where each change's level is.
  std::vector<std::vector<Level>> model_bids(2), model_asks(2);
  std::size_t told = 0;
  for (std::size_t i = 0; i < changed.times.size(); ++i) {
    const auto m = static_cast<std::size_t>(changed.markets[i]);
    if (!changed.has_book[i]) continue;
    if (changed.resets[i]) model_bids[m].clear(), model_asks[m].clear();
    for (const LevelChange& c : changes_of(changed, i)) {
      std::vector<Level>& side = c.side == 0 ? model_bids[m] : model_asks[m];
      const auto better = [&](const Level& l) { return c.side == 0 ? l.first > c.price : l.first < c.price; };
      const auto it = std::find_if_not(side.begin(), side.end(), better);
      ASSERT_EQ(c.at, static_cast<std::uint32_t>(it - side.begin())) << "event " << i << " price " << c.price;
      ++told;
      if (it != side.end() && it->first == c.price)
        c.size > 0 ? void(it->second = c.size) : void(side.erase(it));
      else if (c.size > 0)
        side.insert(it, {c.price, c.size});
    }
  }
  ASSERT_GT(told, 3000u);
  const View right = view_of(changed, true);
  const Trace ref = run(right, changed.markets, 2, FillModel::queue(1.0), 1000, 5);
  ASSERT_GT(ref.fills.size(), 20u);
  std::mt19937 rng(5);
  const std::uint32_t none = LevelChange::kNoPlace;
  const std::function<std::uint32_t(std::uint32_t)> wrong[] = {
      [&](std::uint32_t) { return none; },
      [&](std::uint32_t at) { return at + 1; },
      [&](std::uint32_t at) { return at == 0 ? 1 : at - 1; },
      [&](std::uint32_t) { return 1000u; },
      [&](std::uint32_t) { return static_cast<std::uint32_t>(rng() % 14); },
  };
  for (std::size_t k = 0; k < std::size(wrong); ++k) {
    SCOPED_TRACE("wrong places, kind " + std::to_string(k));
    zv::collect::BookEvents off = changed;
    for (LevelChange& c : off.changes) c.at = wrong[k](c.at);
    const Trace t = run(view_of(off, true), off.markets, 2, FillModel::queue(1.0), 1000, 5);
    EXPECT_EQ(t.fills, ref.fills);
    EXPECT_EQ(t.states, ref.states);
  }
}

// A book given from outside between two events of a change stream stands
// until the stream's next event, which gives the stream's book (its changes
// on the book the stream left), as a whole-book stream would.
TEST(BookChanges, AnOutsideBookGivesWayToTheStreamsNextEvent) {
  Rows r;
  r.add(1.0, 0, kSnap, 0, 0.40, 10, 1).add(1.0, 0, kSnap, 1, 0.50, 8, 1).add(2.0, 0, kDelta, 0, 0.41, 3, 2)
      .add(3.0, 0, kDelta, 1, 0.49, 4, 3);
  BookEventBuilder builder;
  zv::collect::BookEvents b;
  builder.build_into(r.rows(), kAll, 1 << 20, Layout::Changes, b);
  const View v = view_of(b, true);
  BookSim sim(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  const std::vector<std::int32_t> markets{0, 0, 0};
  std::vector<zv::Fill> fills;
  std::vector<zv::VenueClose> closed;
  std::size_t at = 0;
  ASSERT_EQ(sim.replay_mixed({"m"}, markets, v.ev, 0, 2, kInf, fills, closed, at), 2u);
  sim.set_book("m", {{0.30, 1}}, {{0.70, 1}}, 2.5);
  std::vector<Level> bids, asks;
  sim.copy_book("m", bids, asks);
  EXPECT_EQ(bids, (std::vector<Level>{{0.30, 1}}));
  ASSERT_EQ(sim.replay_mixed({"m"}, markets, v.ev, 2, 3, kInf, fills, closed, at), 3u);
  sim.copy_book("m", bids, asks);
  EXPECT_EQ(bids, (std::vector<Level>{{0.41, 3}, {0.40, 10}}));
  EXPECT_EQ(asks, (std::vector<Level>{{0.49, 4}, {0.50, 8}}));
}

// Hand-written events of one market "m" given as level changes, one a
// second from 1.0, the first giving the whole book; the struct holds what
// the events point into, so it stays where it is made.
struct HandChanges {
  std::vector<LevelChange> changes;
  std::vector<std::size_t> ends;
  std::vector<std::uint8_t> resets;
  std::vector<double> times;
  std::vector<std::int32_t> markets;
  zv::BookEvents ev;
  HandChanges(std::vector<LevelChange> c, std::vector<std::size_t> e)
      : changes(std::move(c)), ends(std::move(e)), resets(ends.size(), 0), markets(ends.size(), 0) {
    resets.at(0) = 1;
    for (std::size_t i = 0; i < ends.size(); ++i) times.push_back(1.0 + static_cast<double>(i));
    ev.times = times;
    ev.changes = changes;
    ev.change_ends = ends;
    ev.resets = resets;
  }
  HandChanges(const HandChanges&) = delete;
  HandChanges& operator=(const HandChanges&) = delete;
  // Events [from, to) replayed on `sim` in one call; where it stopped.
  std::size_t replay(BookSim& sim, std::size_t from, std::size_t to) const {
    std::vector<zv::Fill> fills;
    std::vector<zv::VenueClose> closed;
    std::size_t at = 0;
    return sim.replay_mixed({"m"}, markets, ev, from, to, kInf, fills, closed, at);
  }
};

// Changes the simulator cannot hold (a level priced or sized beyond a
// book's values) remove the level, as set_book drops such a level.
TEST(BookChanges, UnusableChangesRemoveTheLevel) {
  const HandChanges h({{0.40, 10, 0}, {0.39, 5, 0}, {0.50, 8, 1}, {0.39, kInf, 0},
                       {0.50, -1, 1},  {-0.1, 3, 0}, {kInf, 2, 1},  {0.51, 2, 1}},
                      {3, 8});
  BookSim sim(0.0, 0.0, FillModel::queue(1.0), 0.0, 0.0, 0);
  ASSERT_EQ(h.replay(sim, 0, 2), 2u);
  std::vector<Level> bids, asks;
  sim.copy_book("m", bids, asks);
  EXPECT_EQ(bids, (std::vector<Level>{{0.40, 10}}));
  EXPECT_EQ(asks, (std::vector<Level>{{0.51, 2}}));
}

// A change of a resting order's own level to a size no book keeps removes
// the level: the order's queue is then empty (what the whole book gives),
// however unusable the size, and the level coming back queues behind it.
TEST(BookChanges, AnUnusableSizeAtAnOrdersLevelEmptiesItsQueue) {
  for (const double gone : {0.0, std::nan(""), -1.0, kInf}) {
    SCOPED_TRACE(gone);
    const HandChanges h({{0.40, 10, 0}, {0.39, 5, 0}, {0.50, 8, 1}, {0.39, gone, 0}, {0.39, 4, 0}}, {3, 4, 5});
    BookSim sim(0.0, 0.0, FillModel::queue(2.0), 0.0, 0.0, 0);
    ASSERT_EQ(h.replay(sim, 0, 1), 1u);
    const std::string id = sim.submit_order(order("m", OrderSide::Buy, 0.39, 1, true));
    EXPECT_EQ(sim.queue_ahead(id), 5.0);
    ASSERT_EQ(h.replay(sim, 1, 2), 2u);
    EXPECT_EQ(sim.queue_ahead(id), 0.0);
    ASSERT_EQ(h.replay(sim, 2, 3), 3u);
    EXPECT_EQ(sim.queue_ahead(id), 0.0);
  }
}

// Each change carries its level's place in the book before it, in books
// where a search is easy to get wrong: a level removed or added moves the
// places after it, a side deeper than a few levels is searched another way
// past them, and a price at a side's far end (infinite, or zero of either
// sign) is a level like any other.
TEST(BookChanges, EachChangeGivesItsLevelsPlaceBeforeIt) {
  using Side = std::vector<std::pair<double, double>>;  // best first
  struct Delta {
    std::int8_t side;
    double price, size;
  };
  struct Told {
    double price, size;
    std::uint8_t side;
    std::uint32_t at;
    bool operator==(const Told&) const = default;
  };
  const auto ticks = [](int from, int n) {
    Side out;
    for (int k = 0; k < n; ++k) out.push_back({(from - k) / 100.0, 1.0 + k});
    return out;
  };
  const struct {
    const char* name;
    Side bids, asks;
    std::vector<Delta> deltas;  // a message each
    std::vector<Told> want;
  } cases[] = {
      {"a level removed or added moves the ones after it",
       ticks(50, 6),
       {{0.55, 1}, {0.56, 2}, {0.57, 3}},
       {{0, 0.48, 0}, {0, 0.46, 9}, {0, 0.475, 4}, {1, 0.55, 0}, {1, 0.57, 8}},
       {{0.48, 0, 0, 2}, {0.46, 9, 0, 3}, {0.475, 4, 0, 2}, {0.55, 0, 1, 0}, {0.57, 8, 1, 1}}},
      {"a deep side, past the levels walked one by one",
       ticks(60, 20),
       {},
       {{0, 53 / 100.0, 5},
        {0, 52 / 100.0, 5},
        {0, 45 / 100.0, 5},
        {0, 40 / 100.0, 5},
        {0, 41 / 100.0, 0},
        {0, 0.595, 2},
        {0, 60 / 100.0, 0},
        {0, 30 / 100.0, 0}},
       {{53 / 100.0, 5, 0, 7},
        {52 / 100.0, 5, 0, 8},
        {45 / 100.0, 5, 0, 15},
        {40 / 100.0, 5, 0, 20},
        {41 / 100.0, 0, 0, 19},
        {0.595, 2, 0, 1},
        {60 / 100.0, 0, 0, 0}}},
      {"infinite and zero prices",
       {{0.5, 1}, {0.0, 2}, {-kInf, 3}},
       {{0.6, 1}, {kInf, 2}},
       {{0, -kInf, 0}, {0, -kInf, 4}, {0, -0.0, 7}, {1, kInf, 0}, {1, kInf, 0}, {1, 1e308, 2}, {0, kInf, 1}},
       {{-kInf, 0, 0, 2}, {-kInf, 4, 0, 2}, {-0.0, 7, 0, 1}, {kInf, 0, 1, 1}, {1e308, 2, 1, 1}, {kInf, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r;
    for (const auto& [p, q] : c.bids) r.add(1.0, 0, kSnap, 0, p, q, 1);
    for (const auto& [p, q] : c.asks) r.add(1.0, 0, kSnap, 1, p, q, 1);
    std::int64_t msg = 1;
    for (const Delta& d : c.deltas) {
      ++msg;
      r.add(static_cast<double>(msg), 0, kDelta, d.side, d.price, d.size, msg);
    }
    BookEventBuilder builder;
    zv::collect::BookEvents ev;
    builder.build_into(r.rows(), kAll, 1 << 20, Layout::Changes, ev);
    ASSERT_EQ(ev.times.size(), 1 + c.deltas.size());
    std::vector<Told> told;
    for (std::size_t i = 1; i < ev.times.size(); ++i)
      for (const LevelChange& ch : changes_of(ev, i)) told.push_back({ch.price, ch.size, ch.side, ch.at});
    EXPECT_EQ(told, c.want);
  }
}

// Built in batches into one BookEvents, as a feed builds them, the changes
// applied in order to a model of each book give the whole books a build of
// the same rows lays out, event for event, each change's place where the
// model has its level: a batch never shows what the storage held before it
// (a bigger batch's events and changes, or a build of another layout).
TEST(BookChanges, BatchesIntoOneStorageGiveTheWholeBooksEventForEvent) {
  const struct {
    const char* name;
    std::uint32_t seed;
    std::size_t markets;
    int depth;
  } cases[] = {
      {"one market, 10 levels", 3, 1, 10},
      {"two markets, 30 levels", 4, 2, 30},
      {"three markets, 4 levels", 5, 3, 4},
  };
  Rows other;  // rows another builder lays out whole into the same storage now and then
  other.add(0.5, 0, kSnap, 0, 0.30, 1, 1).add(0.5, 0, kSnap, 1, 0.70, 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = random_stream(c.seed, 2000, c.markets, c.depth);
    BookEventBuilder whole_builder;
    zv::collect::BookEvents whole;
    whole_builder.build_into(s.rows.rows(), kAll, std::size_t{1} << 40, Layout::Compact, whole);
    std::vector<std::vector<Level>> bids(c.markets), asks(c.markets);
    std::vector<bool> seen(c.markets, false);
    BookEventBuilder builder;
    zv::collect::BookEvents ev;
    const BookRows all = s.rows.rows();
    std::size_t pos = 0, event = 0, batches = 0;
    while (pos < all.ts.size()) {
      // Big batches and small ones in turn, so a small one lands on the room a big one left.
      const std::size_t cells = batches % 3 == 0 ? 400 : 1 + batches % 7;
      if (batches % 4 == 3) {
        BookEventBuilder padded;
        padded.build_into(other.rows(), kAll, 1 << 20, Layout::Padded, ev);
      }
      ++batches;
      const std::size_t left = all.ts.size() - pos;
      const BookRows part{all.ts.subspan(pos, left),     all.price.subspan(pos, left), all.size.subspan(pos, left),
                          all.market.subspan(pos, left), all.kind.subspan(pos, left),  all.side.subspan(pos, left),
                          all.msg.subspan(pos, left)};
      builder.build_into(part, kAll, cells, Layout::Changes, ev);
      ASSERT_GT(ev.rows_used, 0u);
      pos += ev.rows_used;
      const std::size_t n = ev.times.size();
      ASSERT_TRUE(ev.mids.size() == n && ev.markets.size() == n && ev.has_book.size() == n &&
                  ev.resets.size() == n && ev.change_ends.size() == n);
      ASSERT_TRUE(ev.bids.empty() && ev.asks.empty() && ev.bid_ends.empty() && ev.ask_ends.empty());
      ASSERT_EQ(n == 0 ? 0 : ev.change_ends.back(), ev.changes.size());
      for (std::size_t i = 0; i < n; ++i, ++event) {
        ASSERT_LT(event, whole.times.size());
        ASSERT_EQ(ev.times[i], whole.times[event]);
        ASSERT_EQ(ev.markets[i], whole.markets[event]);
        ASSERT_EQ(ev.has_book[i], whole.has_book[event]);
        const auto m = static_cast<std::size_t>(ev.markets[i]);
        if (!ev.has_book[i]) {
          ASSERT_TRUE(changes_of(ev, i).empty());
          continue;
        }
        ASSERT_EQ(ev.resets[i] != 0, !seen[m]) << "event " << event;
        if (ev.resets[i]) bids[m].clear(), asks[m].clear();
        seen[m] = true;
        for (const LevelChange& ch : changes_of(ev, i)) {
          std::vector<Level>& side = ch.side == 0 ? bids[m] : asks[m];
          const auto better = [&](const Level& l) { return ch.side == 0 ? l.first > ch.price : l.first < ch.price; };
          const auto it = std::find_if_not(side.begin(), side.end(), better);
          ASSERT_EQ(ch.at, static_cast<std::uint32_t>(it - side.begin())) << "event " << event;
          if (it != side.end() && it->first == ch.price)
            ch.size > 0 ? void(it->second = ch.size) : void(side.erase(it));
          else if (ch.size > 0)
            side.insert(it, {ch.price, ch.size});
        }
        const auto levels = [](const std::vector<double>& flat, const std::vector<std::size_t>& ends, std::size_t k) {
          std::vector<Level> out;
          for (std::size_t j = k == 0 ? 0 : ends[k - 1]; j < ends[k]; j += 2) out.push_back({flat[j], flat[j + 1]});
          return out;
        };
        ASSERT_EQ(bids[m], levels(whole.bids, whole.bid_ends, event)) << "event " << event;
        ASSERT_EQ(asks[m], levels(whole.asks, whole.ask_ends, event)) << "event " << event;
        ASSERT_EQ(std::isnan(ev.mids[i]), std::isnan(whole.mids[event]));
        if (!std::isnan(ev.mids[i])) {
          ASSERT_EQ(ev.mids[i], whole.mids[event]);
        }
      }
    }
    EXPECT_EQ(event, whole.times.size());
    EXPECT_GT(batches, 40u);
  }
}

// A build that meets a negative market index throws, and the events it
// gave before stand whole: every column one value an event, the changes
// those events name and no more.
TEST(BookChanges, ABuildThatThrowsLeavesTheEventsBeforeWhole) {
  const Stream s = random_stream(9, 400, 2, 8);
  Rows r = s.rows;
  const std::size_t bad = r.ts.size() / 2;
  r.market[bad] = -1;
  for (const Layout layout : {Layout::Changes, Layout::Padded, Layout::Compact}) {
    BookEventBuilder reference, builder;
    zv::collect::BookEvents before, ev;
    Rows head = r;
    for (auto* v : {&head.ts, &head.price, &head.size}) v->resize(bad);
    head.market.resize(bad), head.kind.resize(bad), head.side.resize(bad), head.msg.resize(bad);
    reference.build_into(head.rows(), kAll, std::size_t{1} << 40, layout, before);
    // A bigger build first, so the storage holds more than the one that throws gives.
    builder.build_into(s.rows.rows(), kAll, std::size_t{1} << 40, layout, ev);
    BookEventBuilder fresh;
    EXPECT_THROW(fresh.build_into(r.rows(), kAll, std::size_t{1} << 40, layout, ev), std::invalid_argument);
    EXPECT_EQ(ev.times, before.times);
    EXPECT_EQ(ev.markets, before.markets);
    EXPECT_EQ(ev.has_book, before.has_book);
    EXPECT_EQ(ev.mids.size(), before.mids.size());
    EXPECT_EQ(ev.changes, before.changes);
    EXPECT_EQ(ev.change_ends, before.change_ends);
    EXPECT_EQ(ev.resets, before.resets);
  }
}

}  // namespace
