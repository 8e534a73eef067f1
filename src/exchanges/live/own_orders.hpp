// The one ledger of a venue's orders that are this account's own: every
// order the engine's journal holds there (open or closed, adopted, or left
// with its outcome unknown), by the venue's id and by the client id it was
// sent under, with its market, side and size and the fills booked of it,
// each counted once by fill id. The engine owns it and keeps it in step
// (placement, the venue's answer, adoption, each booked fill); the venue
// client reads it wherever it decides whether a fill is ours and how much
// of its order is left.
//
// Read on the fill path by the client's threads and written by the engine's:
// a reader-writer lock, held only for a hash look-up.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/records.hpp"

namespace zv::live {

struct OwnOrder {
  std::string market;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double size = 0.0;
  double booked = 0.0;  // the fills booked of it, each once
};

class OwnOrders {
 public:
  // An order of this account's under the venue's id; `reference` (when not
  // empty) is the client id the venue also names it by. Noting it again
  // keeps what was booked of it.
  void note(const std::string& order_id, const std::string& market, Side side, OrderSide order_side, double size,
            const std::string& reference = {});
  // An order sent under `reference` whose venue id is not known (its outcome
  // is unknown): ours once the venue names it by that reference.
  void hold(const std::string& reference, const std::string& market, Side side, OrderSide order_side, double size);
  // The venue named the order sent under `reference` by `order_id`.
  void link(const std::string& reference, const std::string& order_id);
  // A fill booked of `order_id` (the engine's); false when that fill id was
  // booked already or the order is not in the ledger.
  bool book(const std::string& order_id, const std::string& fill_id, double size);

  bool knows(const std::string& order_id) const;
  std::optional<OwnOrder> find(const std::string& order_id) const;
  std::optional<std::string> market_of(const std::string& order_id) const;
  // Whether `fill_id` of `order_id` is already booked.
  bool booked(const std::string& order_id, const std::string& fill_id) const;
  // What the order has left for `fill_id`: its size less its booked fills
  // other than that one; nullopt for an order not in the ledger.
  std::optional<double> left(const std::string& order_id, const std::string& fill_id) const;
  // The venue's id of the order sent under `reference`, once known.
  std::optional<std::string> order_of(const std::string& reference) const;
  // The references of orders whose venue id is still unknown.
  std::unordered_set<std::string> unlinked() const;

 private:
  struct Entry {
    OwnOrder order;
    std::unordered_map<std::string, double> fills;  // fill id -> size
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> orders_;                 // by the venue's id
  std::unordered_map<std::string, std::string> by_reference_;     // reference -> venue id
  std::unordered_map<std::string, OwnOrder> unlinked_;            // reference -> order, venue id unknown
};

}  // namespace zv::live
