// Engine positions and persistence: reconciliation, strategy runs, position
// snapshots, recovery after a restart, and shutdown.
#include <unordered_set>

#include "core/log.hpp"
#include "engine/engine.hpp"

namespace zv {

namespace {
constexpr const char* kTarget = "_zorvane::engine";
}

std::uint32_t Engine::sync_positions(const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  std::vector<Position> reported = venue->fetch_positions();
  if (reported.empty()) return 0;
  const auto count = static_cast<std::uint32_t>(reported.size());
  ZV_LOG(log::Level::Info, kTarget, "syncing positions from exchange", log::num("count", count),
         log::text("exchange", name));
  // Only this venue's stale positions go: it says nothing of other venues.
  positions_.reconcile(std::move(reported), name);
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
  if (!fills_read && snapshot.positions.empty()) return positions_.active_count();

  // Recovery rebuilds positions from the journal rather than adding to what
  // is held, so running it again gives the same positions.
  positions_.clear();
  if (!snapshot.positions.empty()) {
    ZV_LOG(log::Level::Info, kTarget, "restoring positions from snapshot",
           log::num("count", static_cast<std::uint64_t>(snapshot.positions.size())), log::num("snapshot_ts", since));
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
  return positions_.active_count();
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
