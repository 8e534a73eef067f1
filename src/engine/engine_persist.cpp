// Engine positions and persistence: reconciliation, strategy runs, position
// snapshots, recovery after a restart, and shutdown.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"

namespace zv {

namespace {
constexpr const char* kTarget = "_zorvane::engine";

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// The order table's record of an order the venue holds open and the journal
// does not know: the venue's own account of it.
Order adopted_order(const VenueOpenOrder& v, const std::string& venue_name) {
  Order o;
  o.id = v.order_id;
  o.market_id = v.market_id;
  o.side = v.side;
  o.order_side = v.order_side;
  o.price = finite_or_zero(v.price);
  o.size = std::max(finite_or_zero(v.size), 0.0);
  o.filled_size = std::clamp(finite_or_zero(v.filled_size), 0.0, o.size);
  o.remaining_size = o.size - o.filled_size;
  o.status = o.filled_size > kFillEpsilon ? OrderStatus::PartiallyFilled : OrderStatus::Submitted;
  o.status_reason = "adopted at restart: open at the venue, not in the journal";
  o.exchange = venue_name;
  o.created_at = now_unix();
  return o;
}
}  // namespace

std::uint32_t Engine::sync_positions(const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  std::vector<Position> reported = venue->fetch_positions();
  if (reported.empty()) return 0;
  const auto count = static_cast<std::uint32_t>(reported.size());
  ZV_LOG(log::Level::Info, kTarget, "syncing positions from exchange", log::num("count", count),
         log::text("exchange", name));
  // Only this venue's stale positions go: it says nothing of other venues.
  positions_.reconcile(std::move(reported), name);
  refresh_daily_pnl();
  return count;
}

std::size_t Engine::snapshot_positions() {
  const std::vector<Position> rows = positions_.snapshot_rows();
  with_database("snapshot_positions", [&](Database& db) { db.save_position_snapshot(rows); });
  return rows.size();
}

std::uint32_t Engine::recover_state() {
  if (!db_) return positions_.active_count();
  PositionSnapshot snapshot;
  bool snapshot_read = false;
  with_database("latest_position_snapshot", [&](Database& db) {
    snapshot = db.latest_position_snapshot();
    snapshot_read = true;
  });
  const double since = snapshot_read ? snapshot.batch : 0.0;
  // The snapshot's key is the moment it was written, so the fills to replay
  // are those journalled after that moment, by the journal's own clock and in
  // its own order: a venue's timestamps may be simulated or skewed.
  std::vector<Fill> fills;
  bool fills_read = false;
  with_database("fills_since", [&](Database& db) {
    fills = db.fills_inserted_after(since);
    fills_read = true;
  });
  if (fills_read || !snapshot.positions.empty()) {
    // Recovery rebuilds positions from the journal rather than adding to what
    // is held, so running it again gives the same positions.
    positions_.clear();
    if (!snapshot.positions.empty()) {
      ZV_LOG(log::Level::Info, kTarget, "restoring positions from snapshot",
             log::num("count", static_cast<std::uint64_t>(snapshot.positions.size())),
             log::num("snapshot_ts", since));
      positions_.restore_snapshot(snapshot.positions);
    }
    if (!fills.empty()) {
      ZV_LOG(log::Level::Info, kTarget, "replaying fills for recovery",
             log::num("count", static_cast<std::uint64_t>(fills.size())), log::num("since", since));
      std::vector<Fill> first_seen;
      {
        std::lock_guard lk(seen_mu_);
        for (const Fill& f : fills) {
          if (seen_fill_ids_.insert(f.fill_id)) first_seen.push_back(f);
        }
      }
      for (const Fill& f : fills) positions_.apply_fill(f);
      append_fill_history(first_seen);
    }
    refresh_daily_pnl();
  }

  // The journal says what this engine knew when it stopped; a live venue says
  // what became of it meanwhile. The simulated venues start empty and have
  // nothing to tell.
  Reconciliation result;
  bool any_live = false;
  for (const auto& [name, venue] : exchanges_) any_live = any_live || !venue->simulated();
  if (any_live) {
    std::vector<Order> journal_open;
    with_database("latest_open_orders", [&](Database& db) { journal_open = db.latest_open_orders(); });
    for (auto& [name, venue] : exchanges_)
      if (!venue->simulated()) reconcile_venue(name, *venue, journal_open, result);
  }
  {
    std::lock_guard lk(reconcile_mu_);
    last_reconciliation_ = result;
  }
  return positions_.active_count();
}

Reconciliation Engine::last_reconciliation() const {
  std::lock_guard lk(reconcile_mu_);
  return last_reconciliation_;
}

void Engine::reconcile_venue(const std::string& name, Exchange& venue, const std::vector<Order>& journal_open,
                             Reconciliation& out) {
  // The venue's open orders are listed before its fills are taken: an order
  // that finished after the listing then has its fills applied before it is
  // judged, so a filled order is never closed as unfilled.
  std::optional<std::vector<VenueOpenOrder>> listed;
  std::string list_error;
  try {
    listed = venue.list_open_orders();
  } catch (const SdkError& e) {
    list_error = e.message();
  } catch (const std::exception& e) {
    list_error = e.what();
  }
  if (!listed) {
    ++out.unlisted;
    ZV_LOG(log::Level::Warn, kTarget, "venue could not list its open orders; trusting the journal for them",
           log::text("exchange", name), log::text("error", list_error.empty() ? "not supported" : list_error));
  }

  // The journal's open orders of this venue come back into the order table,
  // so their fills find them and cancel-all and the kill switch reach them.
  std::vector<std::string> candidates;
  std::uint32_t restored = 0;
  for (const Order& o : journal_open) {
    if (o.exchange != name) continue;
    candidates.push_back(o.id);
    if (orders_.get(o.id)) continue;  // already in the table (recovered before, or placed in this run)
    orders_.insert(o.id, o);
    ++restored;
    settle_parked_fills(o.id);
  }
  out.restored += restored;
  if (restored > 0)
    ZV_LOG(log::Level::Info, kTarget, "restored open orders from the journal", log::text("exchange", name),
           log::num("count", restored));

  // The client's fill history starts at the journal's newest fill of this
  // venue, so its first poll holds what was made while the engine was down.
  const std::uint64_t fills = process_exchange_fills(venue.poll_fills());
  if (fills > 0) {
    out.fills += static_cast<std::uint32_t>(fills);
    ZV_LOG(log::Level::Warn, kTarget, "fills made at the venue while the engine was down", log::text("exchange", name),
           log::num("count", fills));
  }
  if (!listed) return;

  std::unordered_set<std::string> held;
  for (const VenueOpenOrder& v : *listed) {
    if (v.order_id.empty()) continue;
    held.insert(v.order_id);
    if (orders_.get(v.order_id)) continue;
    Order o = adopted_order(v, name);
    change_order("order_adopted", [&]() -> std::optional<Order> {
      orders_.insert(o.id, o);
      return o;
    });
    {
      // Fills of it taken above already count in positions, and the venue's
      // filled size already counts them in the order.
      std::lock_guard lk(parked_mu_);
      if (parked_fills_.erase(o.id) > 0)
        parked_order_.erase(std::find(parked_order_.begin(), parked_order_.end(), o.id));
    }
    ++out.adopted;
    ZV_LOG(log::Level::Warn, kTarget, "open order at the venue missing from the journal, adopted",
           log::text("order_id", o.id), log::text("market", o.market_id), log::text("exchange", name),
           log::num("size", o.size), log::num("filled_size", o.filled_size));
  }

  for (const std::string& id : candidates) {
    if (held.count(id)) continue;
    std::optional<Order> closed =
        change_order("order_reconciled", [&] { return orders_.cancel_if_open(id, "not open at the venue at restart"); });
    if (!closed) continue;
    release_fingerprint(*closed);
    ++out.closed;
    ZV_LOG(log::Level::Warn, kTarget, "journalled open order no longer open at the venue, closed",
           log::text("order_id", id), log::text("market", closed->market_id), log::text("exchange", name),
           log::num("filled_size", closed->filled_size));
  }
}

void Engine::start_run(const std::string& strategy_name) {
  std::string venues;
  for (const auto& [name, _] : exchanges_) {
    if (!venues.empty()) venues += ",";
    venues += name;
  }
  with_database("start_run", [&](Database& db) { db.start_strategy_run(strategy_name, venues); });
}

void Engine::end_run() {
  with_database("end_run", [&](Database& db) { db.end_strategy_run(); });
}

std::optional<std::string> Engine::db_run_id() {
  if (!db_) return std::nullopt;
  std::lock_guard lk(db_mu_);
  return db_->run_id();
}

std::vector<std::string> Engine::db_open_order_ids() {
  std::vector<std::string> ids;
  with_database("latest_open_order_ids", [&](Database& db) { ids = db.latest_open_order_ids(); });
  return ids;
}

void Engine::shutdown() {
  const std::vector<Position> rows = positions_.snapshot_rows();
  if (!rows.empty()) with_database("shutdown_snapshot", [&](Database& db) { db.save_position_snapshot(rows); });
  with_database("shutdown_end_run", [&](Database& db) { db.end_strategy_run(); });
  ZV_LOG(log::Level::Warn, kTarget, "engine shutting down, attempting to cancel all orders");
  const std::vector<Order> open = orders_.open_orders();
  std::unordered_set<std::string> cancelled_venues;
  for (auto& [name, venue] : exchanges_) {
    try {
      const std::uint64_t n = venue->cancel_all();
      cancelled_venues.insert(name);
      if (n > 0)
        ZV_LOG(log::Level::Info, kTarget, "canceled orders on engine drop", log::text("exchange", name),
               log::num("count", n));
    } catch (const std::exception&) {
      // the other venues are still asked
    }
  }
  // Record what the venues confirmed, so that the journal does not list these
  // orders as open after a restart.
  for (const Order& o : open)
    if (cancelled_venues.count(o.exchange)) record_canceled(o.id, "shutdown", "shutdown_cancel");
}

Engine::~Engine() {
  try {
    shutdown();
  } catch (...) {
    // Shutdown never fails; whatever it could not do is lost with the engine.
  }
}

}  // namespace zv
