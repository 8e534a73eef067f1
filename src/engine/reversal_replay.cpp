#include "engine/reversal_replay.hpp"

#include <algorithm>
#include <tuple>

#include "core/log.hpp"
#include "engine/positions.hpp"

namespace zv {

namespace {
constexpr const char* kTarget = "_zorvane::engine";
}  // namespace

void ReversalReplay::watch(const StoredReversal& r) {
  if (r.fill.order_side == OrderSide::Sell && !(r.closed && r.avg_before)) watched_.insert(r.fill_row);
}

void ReversalReplay::before_fill(const PositionManager& pm, std::int64_t row, const std::string& market_id, Side side,
                                 OrderSide order_side, double size) {
  if (order_side != OrderSide::Sell || watched_.empty() || !watched_.contains(row)) return;
  const std::optional<Position> held = pm.get(market_id, side);
  seen_[row] = held ? std::pair{std::min(held->size, size), held->avg_entry_price} : std::pair{0.0, 0.0};
}

bool ReversalReplay::undo(PositionManager& pm, const StoredReversal& r) const {
  double closed = 0.0, avg_before = 0.0;
  if (r.fill.order_side == OrderSide::Sell) {
    if (r.closed && r.avg_before) {
      closed = *r.closed;
      avg_before = *r.avg_before;
    } else if (const auto it = seen_.find(r.fill_row); it != seen_.end()) {
      std::tie(closed, avg_before) = it->second;
    } else {
      ZV_LOG(log::Level::Error, kTarget,
             "reversal of a sell journalled before what it closed was kept, and its fill lies before where the "
             "replay starts: not undone",
             log::text("fill_id", r.fill.fill_id), log::text("market", r.fill.market_id));
      return false;
    }
  }
  const double short_by = pm.reverse_fill(r.fill, closed, avg_before);
  if (short_by > 0.0)
    ZV_LOG(log::Level::Warn, kTarget, "reversed buy was partly sold before its reversal; only what was held is taken",
           log::text("fill_id", r.fill.fill_id), log::num("not_held", short_by));
  return true;
}

}  // namespace zv
