// BookSim: the in-process venue that fills resting orders against a level-2
// book the strategy stores per market (set_book), one matching run per
// tick(market). Each open order of the market walks the levels of its side up
// to its limit price and size and takes what it gets as one fill at the
// volume-weighted price. A fill model decides per level whether it trades,
// temporary impact raises the price within one walk, permanent impact shifts
// the market's whole book after each tick, and latency_ticks holds new orders
// back for that many ticks (of any market).
//
// The order records here are the venue's own; the engine learns of
// executions only through poll_fills. One mutex guards all mutable state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/random.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

// Decides per book level whether the level trades at all. d is the distance
// between the level's effective price and the order's limit price.
struct FillModel {
  struct Deterministic {};
  // Trades with chance (1 - queue_position) * exp(-lambda * d).
  struct Probabilistic {
    double lambda = 1.0;
    double queue_position = 0.5;
  };
  // Trades with chance min(intensity * exp(-kappa * d), 1).
  struct Glft {
    double intensity = 1.0;
    double kappa = 1.5;
  };

  std::variant<Deterministic, Probabilistic, Glft> model{Deterministic{}};

  static FillModel deterministic() { return {}; }
  static FillModel probabilistic(double lambda, double queue_position) {
    return {Probabilistic{lambda, queue_position}};
  }
  static FillModel glft(double intensity, double kappa) { return {Glft{intensity, kappa}}; }
  // The engine's fill_model keyword: "probabilistic" and "glft" (exact,
  // case-sensitive); any other text, or none, is Deterministic.
  static FillModel from_name(std::optional<std::string_view> name, double lambda, double queue_position,
                             double intensity, double kappa);

  bool is_deterministic() const { return std::holds_alternative<Deterministic>(model); }
};

// One book level: (price, size).

class BookSim final : public SimulatedExchange {
 public:
  static constexpr std::uint64_t kDefaultSeed = 12345;

  // Throws SdkError (validation) when a fee rate, an impact setting or a
  // parameter of the fill model is NaN or infinite; such a value would turn
  // every fill price, fee and P&L it touches into NaN. Negative fee rates are
  // rebates and stay allowed.
  BookSim(double maker_fee_rate, double taker_fee_rate, FillModel fill_model, double impact_temporary_bps,
          double impact_permanent_fraction, std::uint32_t latency_ticks, std::uint64_t seed = kDefaultSeed);

  ExchangeKind kind() const override { return ExchangeKind::BookSim; }
  const char* name() const override { return "book_sim"; }

  std::string submit_order(const OrderRequest& request) override;
  // Cancels an open tradable order, or drops a pending one without a trace.
  void cancel_order(const std::string& order_id) override;
  // Orders cancelled plus pending orders dropped.
  std::uint64_t cancel_all() override;
  std::uint64_t cancel_for_market(const std::string& market_id) override;
  // In place, same id; `request` is not used. Only tradable (not pending)
  // open orders can be amended. An amend that leaves nothing to fill
  // completes the order (Filled).
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& request) override;

  // Replaces the market's book (its permanent impact is kept) and sets the
  // simulated clock to `timestamp` (0 or less: stamps use the wall clock).
  // Bids are expected best (highest) first, asks best (lowest) first; they
  // are not sorted. A level whose price or size is NaN, infinite or negative
  // is skipped: it could only yield a NaN or negative fill.
  void set_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                double timestamp) override;
  bool takes_books() const override { return true; }

  // Releases orders whose latency has run out (whatever their market), then
  // matches the market's open orders against its stored book and cancels
  // what is left of FOK, FAK and market orders. Returns the fills created.
  // A market without a stored book only releases pending orders.
  std::uint64_t tick(const std::string& market_id);
  std::uint64_t match(const std::string& market_id, double /*mid*/) override { return tick(market_id); }

  // Forgets every order that is no longer open. Returns how many.
  std::size_t prune_finished() override;

  // Copies for inspection: tradable orders (in the order they became
  // tradable), orders still waiting out their latency, and the market's
  // accumulated permanent impact (0 without a stored book).
  std::vector<Order> orders() const;
  std::vector<Order> pending_orders() const;
  std::optional<Order> find_order(const std::string& order_id) const;
  double permanent_impact(const std::string& market_id) const;

 private:
  struct Book {
    std::vector<Level> bids;
    std::vector<Level> asks;
    double timestamp = 0.0;
    double permanent_impact = 0.0;
  };
  struct Pending {
    std::uint64_t release_tick;  // the tick count at which the order becomes tradable
    Order order;
  };
  struct Walk {
    double filled = 0.0;
    double notional = 0.0;
  };

  double stamp() const;  // lock held
  void make_tradable(Order order);  // lock held
  void rebuild_index();  // lock held
  Walk walk(const Order& o, const std::vector<Level>& levels, double impact);  // lock held
  std::string next_fill_id();  // lock held

  const double maker_fee_rate_;
  const double taker_fee_rate_;
  const FillModel fill_model_;
  const double impact_temporary_bps_;
  const double impact_permanent_fraction_;
  const std::uint32_t latency_ticks_;
  // Fill ids must stay unique across venue instances and runs (they are a
  // database primary key and the engine's de-duplication key), so each
  // instance prefixes its counter with a token from the OS random source.
  const std::string fill_id_prefix_;
  std::atomic<std::uint64_t> next_order_id_{1};

  std::vector<Order> orders_;
  // Positions in orders_ by order id, and, per market, the positions of
  // orders that may still be open (entries that closed since are dropped at
  // the market's next tick). Matching therefore costs the market's own open
  // orders, not every order ever submitted.
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::vector<std::size_t>> open_by_market_;
  // Every pending order waits the same number of ticks, so release order is
  // submission order and the queue is always sorted by release_tick.
  std::deque<Pending> pending_;
  std::uint64_t tick_count_ = 0;
  std::unordered_map<std::string, Book> books_;
  std::uint64_t next_fill_seq_ = 1;
  Xoshiro256pp rng_;
  double sim_time_ = 0.0;
};

}  // namespace zv
