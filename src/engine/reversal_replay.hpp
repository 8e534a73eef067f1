// Fills and their reversals applied to positions the one way recovery and a
// report both do: a reversal undoes its fill where it stands in the journal,
// with what a sell closed and the entry price it closed at as the engine kept
// them, or, on rows older than those columns, as the fill found the position.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "store/journal_reversals.hpp"

namespace zv {

class PositionManager;

class ReversalReplay {
 public:
  ReversalReplay() = default;
  explicit ReversalReplay(const std::vector<StoredReversal>& reversals) {
    for (const StoredReversal& r : reversals) watch(r);
  }
  // A reversal the replay will meet.
  void watch(const StoredReversal& r);
  // Before the fill of fills row `row` is applied to `pm`: what a sell that
  // is reversed without its figures kept closes, and at which entry price.
  void before_fill(const PositionManager& pm, std::int64_t row, const std::string& market_id, Side side,
                   OrderSide order_side, double size);
  // Undoes the reversal's fill on `pm`. False, logged, when what a sell
  // closed can be told neither from the row nor from the fill's own replay.
  bool undo(PositionManager& pm, const StoredReversal& r) const;

 private:
  std::unordered_set<std::int64_t> watched_;  // fills rows of sells reversed without figures kept
  std::unordered_map<std::int64_t, std::pair<double, double>> seen_;  // row -> (closed, avg_before)
};

}  // namespace zv
