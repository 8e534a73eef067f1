#include "engine/journal_replay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "engine/positions.hpp"
#include "engine/reversal_replay.hpp"

namespace zv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One run's positions, and what it started with (its snapshots before its
// first fill or mark) when runs count from their start.
struct Segment {
  std::unique_ptr<PositionManager> positions = std::make_unique<PositionManager>();
  bool open = false;
  double base_realized = 0.0;
  double base_unrealized = 0.0;
  std::vector<Position> base;  // per position, at the opening
};

// A fill's time for the report: the venue's, or the journal's when the venue
// gave none.
double fill_time(const JournalFill& f) {
  return std::isfinite(f.timestamp) && f.timestamp > 0.0 ? f.timestamp : f.inserted_at;
}

}  // namespace

JournalReplay replay_journal(const std::string& path, const JournalSelection& selection) {
  JournalEvents ev = read_journal_events(path, selection);
  JournalReplay out;
  const std::size_t n = ev.events.size();
  out.time.reserve(n);
  out.kind.reserve(n);
  out.market.reserve(n);
  out.realized.reserve(n);
  out.unrealized.reserve(n);
  out.fees.reserve(n);
  out.price.reserve(n);
  out.size.reserve(n);
  out.fee.reserve(n);
  out.closed.reserve(n);
  out.realized_change.reserve(n);
  out.buy.reserve(n);
  out.settlement.reserve(n);
  out.side.reserve(n);
  out.held.reserve(n);
  out.undone.reserve(n);
  ReversalReplay undo;
  for (const JournalReversal& r : ev.reversals) undo.watch(r.stored);
  std::unordered_set<std::int64_t> counted;  // rows of undone fills counted in this replay

  std::unordered_map<std::string, std::int32_t> market_index;
  for (std::size_t i = 0; i < ev.markets.size(); ++i) market_index.emplace(ev.markets[i], static_cast<std::int32_t>(i));
  const std::size_t markets = ev.markets.size();
  out.market_realized.assign(markets, 0.0);
  out.market_unrealized.assign(markets, 0.0);
  out.market_fees.assign(markets, 0.0);
  out.market_bought.assign(markets, 0.0);
  out.market_sold.assign(markets, 0.0);
  out.market_fills.assign(markets, 0);

  // One run asked for: one segment, counted from nothing. Every run: one
  // segment per run, each counted from what it started with.
  const bool one_run = selection.run_id.has_value();
  std::vector<Segment> segments(one_run ? 1 : std::max<std::size_t>(ev.runs.size(), 1));
  if (one_run) segments[0].open = true;

  // Marks and snapshots are stamped by the journal's clock, fills by the
  // venue's (simulated, in a backtest): the gap at the nearest fill before
  // (or, before any, the first fill) carries them onto the fills' clock.
  double offset = 0.0;
  for (const JournalEvent& e : ev.events)
    if (e.kind == JournalEvent::Kind::Fill) {
      const JournalFill& f = ev.fills[e.index];
      offset = fill_time(f) - f.inserted_at;
      break;
    }

  double realized = 0.0, unrealized = 0.0, fees = 0.0;
  double last_time = -std::numeric_limits<double>::infinity();
  Fill fill;  // reused: the replay allocates no Fill per row
  for (const JournalEvent& e : ev.events) {
    Segment& seg = segments[one_run ? 0 : e.run];
    PositionManager& pm = *seg.positions;
    if (e.kind == JournalEvent::Kind::Snapshot && ev.snapshots[e.index].empty()) continue;  // nothing readable
    if (!seg.open && e.kind != JournalEvent::Kind::Snapshot) {
      seg.open = true;
      seg.base_realized = pm.total_realized_pnl();
      seg.base_unrealized = pm.total_unrealized_pnl();
      seg.base = pm.snapshot_rows();
    }
    const double r0 = pm.total_realized_pnl();
    const double u0 = pm.total_unrealized_pnl();
    double time = e.journal_time + offset;
    std::int32_t market = -1;
    double price = kNaN, size = kNaN, fee = kNaN, closed = kNaN, held = kNaN;
    std::int8_t buy = -1, side = -1;
    std::int8_t settlement = 0;
    switch (e.kind) {
      case JournalEvent::Kind::Fill: {
        const JournalFill& f = ev.fills[e.index];
        market = static_cast<std::int32_t>(f.market);
        fill.market_id = ev.markets[f.market];
        fill.exchange = ev.exchanges[f.exchange];
        fill.side = f.side;
        fill.order_side = f.order_side;
        fill.price = f.price;
        fill.size = f.size;
        fill.fee = f.fee;
        fill.timestamp = f.timestamp;
        fill.multiplier = f.multiplier;
        buy = f.order_side == OrderSide::Buy ? 1 : 0;
        settlement = f.settlement ? 1 : 0;
        closed = 0.0;
        if (const auto held = buy ? std::nullopt : pm.get(fill.market_id, f.side)) closed = std::min(held->size, f.size);
        if (f.undone) {
          undo.before_fill(pm, f.row, fill.market_id, f.side, f.order_side, f.size);
          counted.insert(f.row);
        }
        pm.apply_fill(fill);
        side = static_cast<std::int8_t>(f.side);
        {
          const auto after = pm.get(fill.market_id, f.side);
          held = after ? after->size : 0.0;
        }
        price = f.price;
        size = f.size;
        fee = f.fee;
        time = fill_time(f);
        offset = time - f.inserted_at;
        if (std::isfinite(f.fee)) {
          fees += f.fee;
          out.market_fees[f.market] += f.fee;
        }
        ++out.market_fills[f.market];
        (buy ? out.market_bought : out.market_sold)[f.market] += f.size;
        break;
      }
      case JournalEvent::Kind::Reversal: {
        const JournalReversal& r = ev.reversals[e.index];
        const Fill& undone = r.stored.fill;
        market = static_cast<std::int32_t>(r.market);
        buy = undone.order_side == OrderSide::Buy ? 1 : 0;
        settlement = r.settlement ? 1 : 0;
        undo.undo(pm, r.stored);
        // Where the position stands once its fill is undone: a round trip may end here.
        side = static_cast<std::int8_t>(undone.side);
        {
          const auto after = pm.get(ev.markets[r.market], undone.side);
          held = after ? after->size : 0.0;
        }
        price = undone.price;
        size = -undone.size;
        fee = -undone.fee;
        closed = 0.0;
        // Its fill's counts come off where that fill was counted here.
        if (counted.erase(r.stored.fill_row) > 0) {
          fees -= undone.fee;
          out.market_fees[r.market] -= undone.fee;
          --out.market_fills[r.market];
          (buy ? out.market_bought : out.market_sold)[r.market] -= undone.size;
        }
        break;
      }
      case JournalEvent::Kind::Mark: {
        const JournalMark& m = ev.marks[e.index];
        market = static_cast<std::int32_t>(m.market);
        pm.update_mark_price(ev.markets[m.market], m.side, m.mark_price);
        break;
      }
      case JournalEvent::Kind::Snapshot:
        // As recovery restores one: what is held becomes the snapshot.
        pm.clear();
        pm.restore_snapshot(ev.snapshots[e.index]);
        break;
    }
    const double r1 = pm.total_realized_pnl();
    const double u1 = pm.total_unrealized_pnl();
    if (!seg.open) continue;  // a run's opening snapshots are what it started with
    if (segments.size() == 1) {
      realized = r1 - seg.base_realized;
      unrealized = u1 - seg.base_unrealized;
    } else {
      realized += r1 - r0;
      unrealized += u1 - u0;
    }
    last_time = std::isnan(time) ? last_time : std::max(last_time, time);
    out.time.push_back(last_time);
    out.kind.push_back(static_cast<std::int8_t>(e.kind == JournalEvent::Kind::Fill       ? 0
                                                : e.kind == JournalEvent::Kind::Mark     ? 1
                                                : e.kind == JournalEvent::Kind::Snapshot ? 2
                                                                                         : 3));
    out.market.push_back(market);
    out.realized.push_back(realized);
    out.unrealized.push_back(unrealized);
    out.fees.push_back(fees);
    out.price.push_back(price);
    out.size.push_back(size);
    out.fee.push_back(fee);
    out.closed.push_back(closed);
    out.realized_change.push_back(r1 - r0);
    out.buy.push_back(buy);
    out.settlement.push_back(settlement);
    out.side.push_back(side);
    out.held.push_back(held);
    out.undone.push_back(e.kind == JournalEvent::Kind::Fill && ev.fills[e.index].undone ? 1 : 0);
  }

  for (const Segment& seg : segments) {
    if (!seg.open) continue;
    for (const Position& p : seg.positions->snapshot_rows()) {
      const auto i = static_cast<std::size_t>(market_index.at(p.market_id));
      out.market_realized[i] += p.realized_pnl;
      out.market_unrealized[i] += p.unrealized_pnl;
    }
    for (const Position& p : seg.base) {
      const auto i = static_cast<std::size_t>(market_index.at(p.market_id));
      out.market_realized[i] -= p.realized_pnl;
      out.market_unrealized[i] -= p.unrealized_pnl;
    }
  }
  out.markets = std::move(ev.markets);
  out.runs = std::move(ev.runs);
  out.skipped = ev.skipped;
  return out;
}

}  // namespace zv
