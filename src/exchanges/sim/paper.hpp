// The in-process paper venue: keeps its own order list and fills orders when
// the strategy reports a mid price for their market (tick). Fills wait in a
// buffer until poll_fills hands them over.
//
// An open order crosses when it is a market order, a buy whose limit is at or
// above the mid, or a sell whose limit is at or below it; it fills at the mid
// (market) or at its limit, wholly or by the partial-fill ratio's share of
// what remains, in whole lots when the venue has a lot size. A fill at the
// order's first tick of its market is a taker
// fill; a limit order that has already rested through a tick is filled by
// the market moving onto it, as a maker. FOK, FAK and market orders that are
// still open after their market's tick are cancelled ("tif_expired"). Trade
// prints are ignored.
//
// The account sells only what it holds: a sell beyond the holding (from the
// venue's own fills and deposits) less what open sells already offer is
// refused at submission.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/chunked.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

class PaperExchange final : public SimulatedExchange {
 public:
  // Throws SdkError (validation) for a negative or non-finite fee rate, and
  // for a lot size that is negative or not finite; the ratio is clamped into
  // [0, 1]. With a lot size above 0, every fill is a whole number of lots
  // (rounded down; a FOK order fills only whole); 0 fills any size.
  PaperExchange(double maker_fee_rate, double taker_fee_rate, double partial_fill_ratio, double lot_size = 0.0);
  PaperExchange(const PaperExchange&) = delete;
  PaperExchange& operator=(const PaperExchange&) = delete;

  ExchangeKind kind() const override { return ExchangeKind::Paper; }
  const char* name() const override { return "paper"; }

  // Ids are "p1", "p2", ... per venue. A sell the holding does not cover is
  // refused with an order error.
  std::string submit_order(const OrderRequest& request) override { return submit_throwing(request); }
  std::string submit_order_refusable(const OrderRequest& request, std::optional<SdkError>& refused) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  // Amends in place and returns the same id; `request` is not used. A new
  // price makes the order new to the market again (its next fill is a taker
  // fill); a sell grown beyond the holding is refused.
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& request) override;

  // Matches the market's open orders against `mid`; returns the number of
  // fills created. Throws SdkError (validation) for a mid that is not finite
  // and positive, changing nothing.
  std::uint64_t tick(const std::string& market_id, double mid);
  std::uint64_t match(const std::string& market_id, double mid) override { return tick(market_id, mid); }
  std::uint64_t match_and_take(const std::string& market_id, double mid, std::vector<Fill>& fills,
                               std::vector<VenueClose>& closed) override;

  // Drops every finished order (Filled, Canceled, Rejected), keeping the open
  // ones in order. Returns how many were dropped.
  std::size_t prune_finished() override;

  double maker_fee_rate() const { return maker_fee_rate_; }
  double taker_fee_rate() const { return taker_fee_rate_; }
  double partial_fill_ratio() const { return partial_fill_ratio_; }
  // Every fill id of this instance starts with this: "paper_fill_<token>_",
  // the token drawn from the OS random source so that ids never repeat across
  // venue instances or runs sharing one database.
  const std::string& fill_id_prefix() const { return fill_id_prefix_; }

  // Copies of the venue's own order records, in submission order.
  std::vector<Order> orders() const;
  std::optional<Order> order(const std::string& order_id) const;

 private:
  const double maker_fee_rate_;
  const double taker_fee_rate_;
  const double partial_fill_ratio_;
  const std::string fill_id_prefix_;
  struct Entry;
  // The order with that id and its position, or null (lock held).
  Entry* find_locked(const std::string& order_id, std::size_t* pos = nullptr);
  // tick with the lock held.
  std::uint64_t match_locked(const std::string& market_id, double mid);
  // Places an order that passed the checks; its id (lock held).
  std::string accept_locked(const OrderRequest& request, double created_at);
  // Takes a finished order out of its market's live list (lock held).
  void unlist_locked(const Order& order, std::size_t pos);
  // The rest of the market's open sells of that side, less `except` (lock held).
  double offered_locked(const std::string& market_id, Side side, const Order* except) const;

  struct Entry {
    Order order;
    bool rested = false;  // went through a tick of its market without completing
    OrderFees fees;       // charged so far, for a schedule's per-order rounding
  };
  double reserved_locked(double t) const override;

  // Drops a finished order from the open orders' numbers (lock held).
  void forget_number_locked(const Order& order) noexcept;

  // All under mu_. Every order since the last prune, in submission order;
  // each market's open orders (positions in orders_, submission order); and
  // each open order's position by the number in its id (a finished one is
  // found by its number in the history, which is in submission order, so
  // this index stays as small as what is open).
  // Growing never moves the history, and allocates once per chunk of orders.
  ChunkedDeque<Entry> orders_;
  boost::unordered_flat_map<std::string, std::vector<std::size_t>> live_;
  boost::unordered_flat_map<std::uint64_t, std::size_t> position_by_number_;
  std::uint64_t next_order_id_ = 1;
  std::uint64_t next_fill_id_ = 1;
  // A tick's matches before they are committed (under mu_): kept from tick
  // to tick so a tick allocates nothing once they have grown.
  struct Match {
    std::size_t pos;
    double quantity;
    OrderFees fees;  // the order's fee totals with this fill
  };
  std::vector<Match> tick_matches_;
};

}  // namespace zv
