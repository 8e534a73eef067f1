// Rules shared by the two in-process venues (paper and the book simulator).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/orderbook.hpp"
#include "core/records.hpp"
#include "exchanges/exchange.hpp"

namespace zv {

// What the two in-process venues share: one mutex over their state, the fills
// made by matching until polled, and the orders that expired at their tick.
class SimulatedExchange : public Exchange {
 public:
  SimulatedExchange* simulated() override { return this; }
  // One matching run for the market: the paper venue against the mid, the
  // book simulator against its stored book. Returns the fills it made.
  virtual std::uint64_t match(const std::string& market_id, double mid) = 0;
  // Whether the venue matches against books the strategy stores (set_book).
  virtual bool takes_books() const { return false; }
  virtual void set_book(const std::string& /*market_id*/, std::vector<Level> /*bids*/, std::vector<Level> /*asks*/,
                        double /*timestamp*/) {}
  std::vector<Fill> poll_fills() override;
  // Ids of the orders that expired unfilled at their tick (FOK, FAK, market)
  // since the last call, so the engine can close its own record of them.
  std::vector<std::string> take_expired();
  // Forgets every order that is no longer open; returns how many.
  virtual std::size_t prune_finished() = 0;

 protected:
  mutable std::mutex mu_;
  std::vector<Fill> fill_buffer_;            // lock held
  std::vector<std::string> expired_buffer_;  // lock held
};

// Marks the open orders at `positions` in `orders` Canceled with `reason`;
// returns how many it closed. Both in-process venues keep each market's open
// orders as positions into their order list.
template <class Orders, class Positions>
std::uint64_t cancel_open_at(Orders& orders, const Positions& positions, const char* reason) {
  std::uint64_t n = 0;
  for (std::size_t pos : positions) {
    Order& o = orders[pos];
    if (!o.is_open()) continue;
    o.status = OrderStatus::Canceled;
    o.status_reason = reason;
    ++n;
  }
  return n;
}

// Refuses a non-finite or negative new price and a non-finite or non-positive
// new size with the venue's order errors ("<venue> amend: invalid price {}").
void check_amend_values(std::string_view venue, std::optional<double> new_price, std::optional<double> new_size);

// Amends an open order in place. A new size below what has filled is refused;
// a new size equal to it completes the order (Filled), so it cannot later
// produce an empty fill.
void amend_in_place(std::string_view venue, Order& order, std::optional<double> new_price,
                    std::optional<double> new_size);

}  // namespace zv
