#include "engine/positions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/log.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::positions";
constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2^-52
constexpr Side kSides[] = {Side::Yes, Side::No, Side::Long};

}  // namespace

std::size_t PositionManager::KeyHash::of_market(std::string_view market_id) {
  return std::hash<std::string_view>{}(market_id);
}

std::size_t PositionManager::KeyHash::with_side(std::size_t market_hash, Side side) {
  return market_hash ^ ((static_cast<std::size_t>(side) + 1) * static_cast<std::size_t>(0x9e3779b97f4a7c15ULL));
}

std::size_t PositionManager::KeyHash::hash(std::string_view market_id, Side side) {
  return with_side(of_market(market_id), side);
}

PositionManager::Shard& PositionManager::shard_for(std::string_view market_id, Side) {
  // High bits pick the shard so that the bucket index inside it (low bits) stays well spread.
  return shards_[shard_of(KeyHash::of_market(market_id))];
}

const PositionManager::Shard& PositionManager::shard_for(std::string_view market_id, Side) const {
  return shards_[shard_of(KeyHash::of_market(market_id))];
}

void PositionManager::apply_fill(const Fill& fill) {
  if (!std::isfinite(fill.price) || !std::isfinite(fill.size) || !std::isfinite(fill.fee)) {
    ZV_LOG(log::Level::Warn, kTarget, "rejecting fill with non-finite numeric field", log::text("fill_id", fill.fill_id),
           log::num("price", fill.price), log::num("size", fill.size), log::num("fee", fill.fee));
    return;
  }

  double d_realized = 0.0;
  double d_unrealized = 0.0;
  double d_notional = 0.0;
  bool unrealized_moved = false;
  double size_before = 0.0;
  double size_after = 0.0;
  {
    const KeyView key{fill.market_id, fill.side};
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.map.find(key);
    const bool buy = fill.order_side == OrderSide::Buy;

    if (it == shard.map.end()) {
      // A sell with nothing held opens no short: it only books its fee.
      Position p;
      p.market_id = fill.market_id;
      p.side = fill.side;
      p.size = buy ? fill.size : 0.0;
      p.avg_entry_price = fill.price;
      p.realized_pnl = -fill.fee;
      p.unrealized_pnl = 0.0;
      p.token_id = fill.token_id;
      p.exchange = fill.exchange;
      p.multiplier = fill.multiplier;
      d_realized = -fill.fee;
      if (buy) d_notional = fill.price * fill.size * fill.multiplier;
      size_after = p.size;
      shard.map.emplace(Key{fill.market_id, fill.side}, std::move(p));
      shard.added(fill.side);
    } else if (buy) {
      Position& p = it->second;
      size_before = p.size;
      const double old_notional = p.size * p.avg_entry_price * p.multiplier;
      const double new_size = size_after_fill(p.size, true, fill.size);
      if (new_size > 0.0) {
        p.avg_entry_price = (fill.price * fill.size + p.size * p.avg_entry_price) / new_size;
        p.size = new_size;
      } else {
        p.avg_entry_price = 0.0;
        p.size = 0.0;
      }
      p.realized_pnl -= fill.fee;
      d_realized = -fill.fee;
      d_notional = p.size * p.avg_entry_price * p.multiplier - old_notional;
      size_after = p.size;
    } else {
      // The position's own multiplier (from its first fill) prices every later fill.
      Position& p = it->second;
      const double old_size = p.size;
      size_before = old_size;
      const double closed = std::min(old_size, fill.size);
      d_realized = (fill.price - p.avg_entry_price) * closed * p.multiplier - fill.fee;
      p.realized_pnl += d_realized;
      const double new_size = size_after_fill(old_size, false, fill.size);
      const double old_unrealized = p.unrealized_pnl;
      double new_unrealized = old_unrealized;
      if (!(new_size > 0.0) || !(old_size > 0.0)) {
        new_unrealized = 0.0;
      } else if (closed + new_size > kMinPositionSize) {
        // Keep the share of the mark-to-market gain that is still held.
        new_unrealized = old_unrealized * new_size / (closed + new_size);
      }
      p.unrealized_pnl = new_unrealized;
      d_unrealized = new_unrealized - old_unrealized;
      unrealized_moved = true;
      d_notional = p.avg_entry_price * new_size * p.multiplier - old_size * p.avg_entry_price * p.multiplier;
      p.size = new_size;
      size_after = new_size;
    }
  }

  // One total at a time, never two locks at once.
  total_realized_.add(d_realized);
  if (unrealized_moved && std::fabs(d_unrealized) > kEps) total_unrealized_.add(d_unrealized);
  total_notional_.add(d_notional);

  const bool held_before = size_before > 0.0;
  const bool held_after = size_after > 0.0;
  if (!held_before && held_after) {
    active_count_.fetch_add(1, std::memory_order_acq_rel);
  } else if (held_before && !held_after) {
    // Saturate: a concurrent recalculation may already have counted this change.
    std::uint32_t cur = active_count_.load(std::memory_order_acquire);
    while (cur > 0 && !active_count_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
    }
  }
}

double PositionManager::reverse_fill(const Fill& fill, double closed, double avg_before) {
  if (!std::isfinite(fill.price) || !std::isfinite(fill.size) || !std::isfinite(fill.fee) ||
      !std::isfinite(closed) || !std::isfinite(avg_before))
    return 0.0;
  double d_realized = 0.0, d_unrealized = 0.0, d_notional = 0.0;
  double size_before = 0.0, size_after = 0.0, short_by = 0.0;
  {
    const KeyView key{fill.market_id, fill.side};
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      Position p;
      p.market_id = fill.market_id;
      p.side = fill.side;
      p.token_id = fill.token_id;
      p.exchange = fill.exchange;
      p.multiplier = fill.multiplier;
      it = shard.map.emplace(Key{fill.market_id, fill.side}, std::move(p)).first;
      shard.added(fill.side);
    }
    Position& p = it->second;
    size_before = p.size;
    const double old_notional = p.size * p.avg_entry_price * p.multiplier;
    const double old_unrealized = p.unrealized_pnl;
    if (fill.order_side == OrderSide::Buy) {
      // The fill's shares and their cost leave the holding; the rest keeps
      // the entry price it had without them.
      const double taken = std::min(p.size, fill.size);
      short_by = fill.size - taken;
      const double left = p.size - taken;
      if (left > kMinPositionSize) {
        const double cost = p.size * p.avg_entry_price - fill.price * taken;
        p.avg_entry_price = std::max(cost / left, 0.0);
        p.unrealized_pnl = p.size > 0.0 ? old_unrealized * left / p.size : 0.0;
        p.size = left;
      } else {
        p.size = 0.0;
        p.unrealized_pnl = 0.0;
      }
      d_realized = fill.fee;
    } else {
      // What the sell closed is held again, at the entry price it closed at.
      const double back = std::max(closed, 0.0);
      const double n = p.size + back;
      if (n > kMinPositionSize) p.avg_entry_price = (p.size * p.avg_entry_price + back * avg_before) / n;
      p.size = n > kMinPositionSize ? n : 0.0;
      d_realized = -((fill.price - avg_before) * back * p.multiplier - fill.fee);
    }
    p.realized_pnl += d_realized;
    d_unrealized = p.unrealized_pnl - old_unrealized;
    d_notional = p.size * p.avg_entry_price * p.multiplier - old_notional;
    size_after = p.size;
  }
  total_realized_.add(d_realized);
  if (std::fabs(d_unrealized) > kEps) total_unrealized_.add(d_unrealized);
  total_notional_.add(d_notional);
  if (!(size_before > 0.0) && size_after > 0.0) {
    active_count_.fetch_add(1, std::memory_order_acq_rel);
  } else if (size_before > 0.0 && !(size_after > 0.0)) {
    std::uint32_t cur = active_count_.load(std::memory_order_acquire);
    while (cur > 0 && !active_count_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
    }
  }
  return short_by;
}

bool PositionManager::update_mark_price(const std::string& market_id, Side side, double mark_price) {
  if (!std::isfinite(mark_price)) {
    ZV_LOG(log::Level::Warn, kTarget, "ignoring non-finite mark price", log::text("market_id", market_id),
           log::num("mark_price", mark_price));
    return false;
  }
  const KeyView key{market_id, side};  // hashed once for the shard and the probe
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return false;
  Position& p = it->second;
  const double new_unrealized = (mark_price - p.avg_entry_price) * p.size * p.multiplier;
  const double delta = new_unrealized - p.unrealized_pnl;
  p.unrealized_pnl = new_unrealized;
  // Lock order is always entry, then total; nothing takes them the other way round.
  total_unrealized_.add(delta);
  return p.size > 0.0 || delta != 0.0;
}

std::optional<Position> PositionManager::get(const std::string& market_id, Side side) const {
  const KeyView key{market_id, side};  // hashed once for the shard and the probe
  const Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

double PositionManager::size_of(const std::string& market_id, Side side) const {
  const KeyView key{market_id, side};  // hashed once for the shard and the probe
  const Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(key);
  return it == shard.map.end() ? 0.0 : it->second.size;
}

double PositionManager::market_size(const std::string& market_id) const {
  double total = 0.0;
  const std::size_t mh = KeyHash::of_market(market_id);  // once for every side
  const Shard& shard = shards_[shard_of(mh)];             // every side's
  std::lock_guard lock(shard.mu);
  for (Side side : kSides) {
    if (!shard.holds_side(side)) continue;  // no entry of the side to find
    auto it = shard.map.find(KeyView{market_id, side, mh, KeyHash::with_side(mh, side)});
    if (it != shard.map.end()) total += it->second.size;
  }
  return total;
}

std::pair<double, double> PositionManager::market_avg_entry(const std::string& market_id) const {
  double weighted = 0.0;
  double size = 0.0;
  const std::size_t mh = KeyHash::of_market(market_id);
  const Shard& shard = shards_[shard_of(mh)];
  std::lock_guard lock(shard.mu);
  for (Side side : kSides) {
    if (!shard.holds_side(side)) continue;
    auto it = shard.map.find(KeyView{market_id, side, mh, KeyHash::with_side(mh, side)});
    if (it == shard.map.end()) continue;
    weighted += it->second.avg_entry_price * it->second.size;
    size += it->second.size;
  }
  if (size > 0.0) return {weighted / size, size};
  return {0.0, 0.0};
}

std::pair<double, double> PositionManager::exposure_for(const std::string& market_id) const {
  const double size = market_size(market_id);
  return {size, total_notional_.get()};
}

double PositionManager::market_unrealized_pnl(const std::string& market_id) const {
  double total = 0.0;
  for (Side side : kSides) {
    const Shard& shard = shard_for(market_id, side);
    std::lock_guard lock(shard.mu);
    auto it = shard.map.find(KeyView{market_id, side});
    if (it != shard.map.end()) total += it->second.unrealized_pnl;
  }
  return total;
}

std::vector<Position> PositionManager::positions_for_market(const std::string& market_id) const {
  std::vector<Position> out;
  for (Side side : kSides) {
    const Shard& shard = shard_for(market_id, side);
    std::lock_guard lock(shard.mu);
    auto it = shard.map.find(KeyView{market_id, side});
    if (it != shard.map.end() && it->second.size > 0.0) out.push_back(it->second);
  }
  return out;
}

std::vector<Position> PositionManager::positions_with_size() const {
  std::vector<Position> out;
  for_each([&](const Position& p) {
    if (p.size > 0.0) out.push_back(p);
  });
  return out;
}

std::vector<Position> PositionManager::positions_worth_saving() const {
  std::vector<Position> out;
  for_each([&](const Position& p) {
    if (p.size > 0.0 || std::fabs(p.realized_pnl) > kEps) out.push_back(p);
  });
  return out;
}

std::vector<PositionManager::Key> PositionManager::stale_position_keys(
    const std::unordered_set<Key, KeyHash, KeyEq>& keep, const std::optional<std::string>& venue) const {
  std::vector<Key> out;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, pos] : shard.map) {
      if (venue && pos.exchange != *venue) continue;  // another venue's holding
      if (keep.find(key) == keep.end()) out.push_back(key);
    }
  }
  return out;
}

std::vector<Position> PositionManager::open_positions() const { return positions_with_size(); }

std::size_t PositionManager::open_keys(std::vector<std::pair<std::string, Side>>& out) const {
  std::size_t n = 0;
  for_each([&](const Position& p) {
    if (!(p.size > 0.0)) return;
    if (n < out.size()) {
      out[n].first.assign(p.market_id);  // into the storage the last call left
      out[n].second = p.side;
    } else {
      out.emplace_back(p.market_id, p.side);
    }
    ++n;
  });
  return n;
}

std::vector<Position> PositionManager::snapshot_rows() const { return positions_worth_saving(); }

std::size_t PositionManager::len() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.map.size();
  }
  return n;
}

void PositionManager::recalculate_totals() {
  // Summed in key order, not the map's: equal positions give equal totals
  // bit for bit however they were put in (a recovery, then another from the
  // snapshot it wrote).
  struct Row {
    std::string market_id;
    Side side;
    double realized, unrealized, notional, size;
  };
  std::vector<Row> rows;
  for_each([&](const Position& p) {
    rows.push_back({p.market_id, p.side, p.realized_pnl, p.unrealized_pnl, p.size * p.avg_entry_price * p.multiplier,
                    p.size});
  });
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.market_id != b.market_id ? a.market_id < b.market_id : a.side < b.side;
  });
  double realized = 0.0;
  double unrealized = 0.0;
  double notional = 0.0;
  std::uint32_t count = 0;
  for (const Row& r : rows) {
    realized += r.realized;
    unrealized += r.unrealized;
    notional += r.notional;
    if (r.size > 0.0) ++count;
  }
  total_realized_.set(realized);
  total_unrealized_.set(unrealized);
  total_notional_.set(notional);
  active_count_.store(count, std::memory_order_release);
}

void PositionManager::put(Position p) {
  Shard& shard = shard_for(p.market_id, p.side);
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(KeyView{p.market_id, p.side});
  if (it != shard.map.end()) {
    it->second = std::move(p);
  } else {
    const Side side = p.side;
    Key key{p.market_id, side};
    shard.map.emplace(std::move(key), std::move(p));
    shard.added(side);
  }
}

void PositionManager::reconcile(std::vector<Position> venue_positions, const std::optional<std::string>& venue) {
  if (venue_positions.empty()) {
    ZV_LOG(log::Level::Warn, kTarget, "reconcile called with empty positions, skipping");
    return;
  }
  const std::size_t count = venue_positions.size();

  // Realized P&L is ours: venues report holdings, not our booked gains.
  std::unordered_map<Key, double, KeyHash, KeyEq> local_realized;
  for_each([&](const Position& p) { local_realized[Key{p.market_id, p.side}] = p.realized_pnl; });

  std::unordered_set<Key, KeyHash, KeyEq> venue_keys;
  for (const Position& p : venue_positions) venue_keys.insert(Key{p.market_id, p.side});

  for (Position& p : venue_positions) {
    auto it = local_realized.find(KeyView{p.market_id, p.side});
    if (it != local_realized.end()) p.realized_pnl = it->second;
    put(std::move(p));
  }

  for (const Key& key : stale_position_keys(venue_keys, venue)) {
    Shard& shard = shard_for(key.market_id, key.side);
    std::lock_guard lock(shard.mu);
    if (shard.map.erase(key) != 0) shard.erased(key.side);
  }

  recalculate_totals();
  ZV_LOG(log::Level::Info, kTarget, "positions reconciled", log::num("count", static_cast<std::uint64_t>(count)));
}

void PositionManager::restore_snapshot(std::vector<Position> positions) {
  const std::size_t count = positions.size();
  for (Position& p : positions) put(std::move(p));
  recalculate_totals();
  ZV_LOG(log::Level::Info, kTarget, "positions restored from snapshot",
         log::num("count", static_cast<std::uint64_t>(count)));
}

double PositionManager::total_realized_pnl() const { return total_realized_.get(); }

double PositionManager::total_unrealized_pnl() const { return total_unrealized_.get(); }

double PositionManager::total_notional() const { return total_notional_.get(); }

}  // namespace zv

namespace zv {

void PositionManager::clear() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    shard.map.clear();
    shard.cleared();
  }
  recalculate_totals();
}

}  // namespace zv
