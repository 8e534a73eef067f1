// Contingent orders: stop-loss and take-profit exits that wait, unsent, until
// a market's price (or, for a take-profit, its profit) reaches a level, and
// the one-cancels-other links between the two exits of a bracket.
//
// The manager knows nothing of venues or positions. It stores the records,
// hands out ids ("contingent_1", "contingent_2", ... shared by both kinds),
// says which orders are due, and performs the small state changes of an
// order's life:
//
//   pending --claim--> claimed --mark_triggered--> sent (kept for good)
//      ^                  |
//      +------rearm-------+          pending --cancel--> gone
//
// One-cancels-other: an order whose linked partner is claimed or sent is
// withheld: it is neither due, nor listed as pending, nor claimable. The claim
// checks the partner and marks the order under both entries' locks, so of a
// linked pair only one can be claimed. A successful send then lets the caller
// cancel the partner for good; a failed send (rearm) releases it again. The
// two exits of a bracket are therefore never both sent.
//
// Thread-safe: the table is split into shards, each behind its own
// read-write lock. An operation on a linked pair locks the two shards in a
// fixed order; nothing is locked while an order is being sent.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.hpp"

namespace zv {

// The side of a bracket's exits: the opposite of the entry's.
constexpr OrderSide opposite(OrderSide s) { return s == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; }

// The engine's number check for the add methods: finite and > 0. Throws
// ArgError::value "invalid stop-loss size: {}" (or "... trigger_price: {}",
// "take-profit" for a take-profit); the size is checked first.
void check_contingent_inputs(TriggerType type, double size, double trigger_price);

// Whether the order's trigger condition holds at this price and market profit.
// Ignores the triggered flag; every comparison with NaN is false.
bool trigger_condition_holds(const ContingentOrder& order, double price, std::optional<double> profit);

// The order a fired contingent order becomes: a Market, FOK order at `price`,
// not post-only, with the contingent order's market, sides, size and token.
OrderRequest trigger_request(const ContingentOrder& order, double price);

class ContingentManager {
 public:
  // Sends one order through the engine's order entry to the named venue and
  // returns the venue's order id; a failure is thrown.
  using SubmitFn = std::function<std::string(const OrderRequest& request, const std::string& exchange)>;

  struct BracketIds {
    std::string stop_loss;
    std::string take_profit;
  };

  ContingentManager() = default;
  ContingentManager(const ContingentManager&) = delete;
  ContingentManager& operator=(const ContingentManager&) = delete;

  // ---- table operations (numbers are not validated here)
  std::string add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                            double trigger_price, const std::string& exchange);
  std::string add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                              double trigger_price, std::optional<double> trigger_pnl,
                              const std::string& exchange);
  // A bracket's two exits (stop-loss numbered first), inserted already linked
  // so that no check can see one of them unlinked.
  BracketIds add_bracket(const std::string& market_id, Side side, OrderSide exit_side, double size,
                         double stop_trigger, double take_profit_trigger, std::optional<double> take_profit_pnl,
                         const std::string& exchange);

  // Removes a pending order and both directions of its link; the partner
  // stays pending and keeps naming it. False for an unknown id and for an
  // order that is claimed or sent.
  bool cancel(const std::string& id);
  // Links a and b both ways, setting each existing record's linked_order_id.
  void link_oco(const std::string& a, const std::string& b);
  std::optional<std::string> partner_of(const std::string& id) const;

  // Pending orders of the market whose condition holds, stop-losses first,
  // then take-profits, each in creation order: the order in which a check
  // claims them, so that of a bracket found due on both sides the stop-loss
  // is the one sent.
  std::vector<std::string> due_ids(const std::string& market_id, double price, std::optional<double> profit) const;

  // Marks a pending order triggered, checking under the same locks that its
  // partner is neither claimed nor sent. None when the id is unknown, already
  // triggered, or withheld by its partner.
  std::optional<ContingentOrder> claim(const std::string& id);
  // due_ids, then claim each in that order; copies of what was claimed.
  std::vector<ContingentOrder> claim_due(const std::string& market_id, double price, std::optional<double> profit);

  // After a successful send: triggered, with the venue's order id.
  void mark_triggered(const std::string& id, const std::string& child_order_id);
  // After a failed send: pending again (child id cleared), which also
  // releases the partner it withheld.
  void rearm(const std::string& id);

  // Copies of the pending orders (not triggered, not withheld), in creation order.
  std::vector<ContingentOrder> pending() const;
  // A copy of any order in the table, sent ones included.
  std::optional<ContingentOrder> get(const std::string& id) const;

  // One trigger check of a market at `price`: claims every due order before
  // the first send, then sends each through `submit`, re-arming it when the
  // send throws and otherwise recording the venue id and cancelling its
  // one-cancels-other partner. A non-finite price is logged and ignored
  // without calling `profit`. Returns the number of orders sent.
  std::uint32_t fire_due(const std::string& market_id, double price, const std::function<std::optional<double>()>& profit,
                         const SubmitFn& submit);

 private:
  struct Entry {
    ContingentOrder order;
    std::uint64_t seq = 0;  // creation number, for stable ordering
  };
  // An id's record and its outgoing link live in the same shard.
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> orders;
    std::unordered_map<std::string, std::string> links;
  };
  static constexpr std::size_t kShards = 16;

  class PairLock;

  std::size_t shard_index(const std::string& id) const;
  Shard& shard_of(const std::string& id) { return shards_[shard_index(id)]; }
  const Shard& shard_of(const std::string& id) const { return shards_[shard_index(id)]; }
  Entry* find(const std::string& id);  // caller holds the id's shard lock

  // Runs fn(self, partner) with the id's shard and its current partner's
  // shard locked exclusively; either is null when absent (partner also when
  // there is no link, or the link names the id itself).
  template <class Fn>
  auto with_partner_locked(const std::string& id, Fn&& fn);
  // Whether the order's partner, if any, is claimed or sent (one lock at a time).
  bool withheld(const std::string& id) const;
  template <class Keep>
  std::vector<Entry> collect(Keep&& keep) const;

  std::string insert(ContingentOrder order, std::uint64_t seq);
  ContingentOrder make_order(std::uint64_t n, TriggerType type, const std::string& market_id, Side side,
                             OrderSide order_side, double size, double trigger_price,
                             std::optional<double> trigger_pnl, const std::string& exchange) const;

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace zv
