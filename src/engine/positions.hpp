// The engine's positions: one Position per (market id, Side), built fill by
// fill, with running realized / unrealized / notional totals and a count of
// positions that hold something.
//
// Every side is long-only under its own key: a sell closes at most what is
// held and never opens a short. The manager never throws; bad input is logged
// and skipped. All operations are safe to call from several threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace zv {

// Smaller remainders after a buy are rounding noise, not a holding.
inline constexpr double kMinPositionSize = 1e-10;

// A held position's size after a fill of `size`: a buy adds (a total of
// rounding noise is none), a sell takes away but never goes short. The
// engine's own rule, for whoever keeps an inventory beside it.
inline double size_after_fill(double held, bool buy, double size) {
  if (buy) {
    const double n = held + size;
    return n > kMinPositionSize ? n : 0.0;
  }
  return std::max(held - size, 0.0);
}

class PositionManager {
 public:
  struct Key {
    std::string market_id;
    Side side = Side::Yes;
    bool operator==(const Key&) const = default;
  };

  PositionManager() = default;
  PositionManager(const PositionManager&) = delete;
  PositionManager& operator=(const PositionManager&) = delete;

  // Folds one fill into its (market, side) position and the running figures.
  // A fill with a non-finite price, size or fee is logged and ignored.
  void apply_fill(const Fill& fill);
  // Undoes a fill applied earlier, as if it had never been: a buy's size,
  // cost and fee come off the position; a sell's `closed` size comes back at
  // `avg_before` (the entry price it closed at) and its realized P&L and fee
  // are taken back. Exact when nothing else traded the position since; a
  // buy whose size was sold meanwhile takes off only what is still held
  // (returned: the size it could not take off, 0 when all of it).
  double reverse_fill(const Fill& fill, double closed, double avg_before);

  // unrealized = (mark - avg_entry) * size * multiplier. Unknown keys and
  // non-finite marks change nothing; no position is created. True when the
  // mark was applied to a position that holds something or had unrealized
  // P&L to clear.
  bool update_mark_price(const std::string& market_id, Side side, double mark_price);

  // Market-level figures over the Yes, No and Long positions (three point
  // lookups; order entry calls these on every order).
  double market_size(const std::string& market_id) const;
  // (size-weighted average entry, summed size); (0, 0) when nothing is held.
  std::pair<double, double> market_avg_entry(const std::string& market_id) const;
  // (market_size, total notional): the pre-trade risk check's inputs.
  std::pair<double, double> exposure_for(const std::string& market_id) const;
  // Sum of the three sides' unrealized P&L (Yes + No first, then Long).
  double market_unrealized_pnl(const std::string& market_id) const;

  // A copy of the position under the key, whatever its size.
  std::optional<Position> get(const std::string& market_id, Side side) const;
  // Its size alone (0 without one): what a quote decision reads, without
  // copying the record's strings.
  double size_of(const std::string& market_id, Side side) const;
  // The market's positions with size > 0, in the order Yes, No, Long.
  std::vector<Position> positions_for_market(const std::string& market_id) const;

  // Copies of every position with size > 0 (unspecified order).
  std::vector<Position> open_positions() const;
  // The (market, side) of each of those, in the same order, into the first
  // entries of `out`; returns how many. What marking them needs, without
  // copying each record; the entries past them are left as they are, so a
  // caller that keeps `out` reuses its strings' storage from call to call.
  std::size_t open_keys(std::vector<std::pair<std::string, Side>>& out) const;
  // Copies of every position with size > 0 or |realized_pnl| > 2^-52.
  std::vector<Position> snapshot_rows() const;
  // Number of entries, flat ones included.
  std::size_t len() const;

  // Recomputes the four running figures from the whole map.
  void recalculate_totals();
  // Replaces the local positions by a venue's report, keeping local realized
  // P&L per key and removing local keys the venue did not report. An empty
  // report changes nothing.
  // With `venue`, only that venue's local positions can be dropped as stale:
  // a venue reports its own holdings, not those held elsewhere.
  void reconcile(std::vector<Position> venue_positions, const std::optional<std::string>& venue = std::nullopt);
  // Drops every position (recovery rebuilds from the journal).
  void clear();
  // Inserts stored positions (replacing same keys) and recomputes the totals.
  void restore_snapshot(std::vector<Position> positions);

  double total_realized_pnl() const;
  double total_unrealized_pnl() const;
  double total_notional() const;
  std::uint32_t active_count() const { return active_count_.load(std::memory_order_acquire); }

 private:
  // A probe key that carries its hashes, so that picking the shard and the
  // probe inside it hash the market id once between them.
  struct KeyView {
    std::string_view market_id;
    Side side;
    std::size_t market_hash = KeyHash::of_market(market_id);
    std::size_t hash = KeyHash::with_side(market_hash, side);
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return hash(k.market_id, k.side); }
    std::size_t operator()(const KeyView& k) const { return k.hash; }
    static std::size_t hash(std::string_view market_id, Side side);
    // The same from the market id's own hash, for walking a market's sides.
    static std::size_t with_side(std::size_t market_hash, Side side);
    static std::size_t of_market(std::string_view market_id);
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a == b; }
    bool operator()(const KeyView& a, const Key& b) const {
      return a.side == b.side && a.market_id == b.market_id;
    }
    bool operator()(const Key& a, const KeyView& b) const { return (*this)(b, a); }
  };
  using Map = std::unordered_map<Key, Position, KeyHash, KeyEq>;

  static constexpr std::size_t kShards = 16;
  // Plain mutexes: each hold is one probe or one update, too brief for shared
  // readers to repay a reader-writer lock's cost.
  struct Shard {
    mutable std::mutex mu;
    Map map;
    // map.size(), stored under mu at each change: a walk passes an empty
    // shard without taking its lock (few markets fill few of the shards).
    std::atomic<std::size_t> entries{0};
    // Entries of each side (under mu): a market-level figure probes only
    // the sides the shard holds any of (most markets trade one side).
    std::array<std::size_t, 3> side_entries{};
    void count_entries() { entries.store(map.size(), std::memory_order_release); }
    // A value past the last side (none made by this system) counts with
    // the last, so that it never reads or writes past the array.
    static std::size_t side_index(Side side) { return std::min<std::size_t>(static_cast<std::size_t>(side), 2); }
    void added(Side side) {
      ++side_entries[side_index(side)];
      count_entries();
    }
    void erased(Side side) {
      --side_entries[side_index(side)];
      count_entries();
    }
    void cleared() {
      side_entries = {};
      count_entries();
    }
    bool holds_side(Side side) const { return side_entries[side_index(side)] != 0; }
    bool looks_empty() const { return entries.load(std::memory_order_acquire) == 0; }
  };

  // A running sum: one atomic word, each change a single read-modify-write,
  // so the hot path takes no lock for it.
  struct Total {
    std::atomic<double> value{0.0};
    void add(double d) { value.fetch_add(d, std::memory_order_acq_rel); }
    void set(double v) { value.store(v, std::memory_order_release); }
    double get() const { return value.load(std::memory_order_acquire); }
  };

  Shard& shard_for(std::string_view market_id, Side side);
  const Shard& shard_for(std::string_view market_id, Side side) const;
  // A market's sides share its shard (picked by the market's hash alone), so
  // the market-level figures take one lock, not one per side.
  static std::size_t shard_of(std::size_t market_hash) { return (market_hash >> 29) % kShards; }
  const Shard& shard_for(const KeyView& k) const { return shards_[shard_of(k.market_hash)]; }
  Shard& shard_for(const KeyView& k) { return shards_[shard_of(k.market_hash)]; }
  // Calls f on each entry, one shard at a time under its lock.
  template <class Fn>
  void for_each(Fn&& f) const {
    for (const Shard& shard : shards_) {
      if (shard.looks_empty()) continue;
      std::lock_guard lock(shard.mu);
      for (const auto& [key, pos] : shard.map) f(pos);
    }
  }
  std::vector<Position> positions_with_size() const;
  std::vector<Position> positions_worth_saving() const;
  std::vector<Key> stale_position_keys(const std::unordered_set<Key, KeyHash, KeyEq>& keep,
                                       const std::optional<std::string>& venue) const;
  void put(Position p);

  std::array<Shard, kShards> shards_;
  Total total_realized_;
  Total total_unrealized_;
  Total total_notional_;
  std::atomic<std::uint32_t> active_count_{0};
};

}  // namespace zv
