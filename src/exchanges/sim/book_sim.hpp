// BookSim: the in-process venue that fills orders against a level-2 book the
// strategy stores per market (set_book), one matching run per tick(market).
//
// An order arrives at the venue when it is submitted (or, with latency, when
// its latency has run out); if its market has no stored book yet, it arrives
// at the first tick that has one. On arrival it is held against the book:
//  - an order that crosses the book (a market, FOK or FAK order, or a limit
//    order at or through the opposite best price) walks the levels of the
//    opposite side at its next run, up to its limit price and size, and takes
//    what it gets as one taker fill at the volume-weighted price. A post-only
//    limit order that would cross is refused instead: at submission with an
//    order error, later by the venue closing it ("post_only_would_cross").
//  - the rest of a limit order rests at its price. A resting order is filled
//    at its own limit price, as a maker, when the book reaches it: under the
//    deterministic, probabilistic and GLFT models by the volume a walk of the
//    opposite side up to its price yields; under the queue model by its place
//    in its price level's queue (FillModel::Queue).
// A fill model decides per walked level whether the level trades at all,
// temporary impact raises the price within one walk, permanent impact shifts
// the market's whole book after each tick, and latency_ticks holds new orders
// back for that many ticks (of any market).
//
// The account sells only what it holds: a sell beyond the holding (from the
// venue's own fills and deposits) less what open sells already offer is
// refused at submission.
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

// Decides whether a walked book level trades at all, and how resting orders
// are reached. d is the distance between the level's effective price and the
// order's limit price.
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
  // Queue position, after the probabilistic queue models of hftbacktest. A
  // resting order joins the back of its price level's queue: the volume ahead
  // of it is the level's size when it arrived. At each tick, a growth of the
  // level lets the volume ahead only shrink to the level's new size; a
  // decrease chg of a level whose last size was front (ahead) + back (behind)
  // is taken from behind with probability p = f(back) / (f(back) + f(front)),
  // f(x) = x^power, so the estimate ahead becomes
  //   front - (1 - p) * chg + min(back - p * chg, 0).
  // Below zero, the decrease has reached the order: that much of it fills
  // (at its price, as a maker) and nothing is ahead any more. Once nothing
  // is ahead, a decrease of the level trades with the order first and fills
  // it by that much. An opposite best price at or through the order's price
  // fills all that is left. The book carries no trades, so level decreases
  // are the only executions the model sees. Walks of orders that cross on
  // arrival take every level they reach.
  struct Queue {
    double power = 1.0;
  };

  std::variant<Deterministic, Probabilistic, Glft, Queue> model{Deterministic{}};

  static FillModel deterministic() { return {}; }
  static FillModel probabilistic(double lambda, double queue_position) {
    return {Probabilistic{lambda, queue_position}};
  }
  static FillModel glft(double intensity, double kappa) { return {Glft{intensity, kappa}}; }
  static FillModel queue(double power) { return {Queue{power}}; }
  // The names the engine's fill_model keyword accepts, in this text's order.
  static constexpr std::string_view kNames = "deterministic, probabilistic, glft, queue";
  // The engine's fill_model keyword: "deterministic" (or none), "probabilistic"
  // (fill_lambda, fill_queue_position), "glft" (fill_intensity, fill_kappa) and
  // "queue" (power fill_lambda), compared exactly. Any other text is refused
  // with ArgError (ValueError) naming the valid ones.
  static FillModel from_name(std::optional<std::string_view> name, double lambda, double queue_position,
                             double intensity, double kappa);

  bool is_deterministic() const { return std::holds_alternative<Deterministic>(model); }
  bool is_queue() const { return std::holds_alternative<Queue>(model); }
};

class BookSim final : public SimulatedExchange {
 public:
  static constexpr std::uint64_t kDefaultSeed = 12345;
  // The reason of a post-only order closed because it would have crossed the
  // book when it reached it.
  static constexpr const char* kPostOnlyReason = "post_only_would_cross";

  // Throws SdkError (validation) when a fee rate, an impact setting or a
  // parameter of the fill model is NaN or infinite, or the queue model's
  // power is negative; such a value would turn every fill price, fee and P&L
  // it touches into NaN. Negative fee rates are rebates and stay allowed.
  BookSim(double maker_fee_rate, double taker_fee_rate, FillModel fill_model, double impact_temporary_bps,
          double impact_permanent_fraction, std::uint32_t latency_ticks, std::uint64_t seed = kDefaultSeed);

  ExchangeKind kind() const override { return ExchangeKind::BookSim; }
  const char* name() const override { return "book_sim"; }

  // Refuses with an order error: a sell the holding does not cover, and a
  // post-only limit order that would cross the market's stored book.
  std::string submit_order(const OrderRequest& request) override;
  // Cancels an open tradable order, or drops a pending one without a trace.
  void cancel_order(const std::string& order_id) override;
  // Orders cancelled plus pending orders dropped.
  std::uint64_t cancel_all() override;
  std::uint64_t cancel_for_market(const std::string& market_id) override;
  // In place, same id; `request` is not used. Only tradable (not pending)
  // open orders can be amended. An amend that leaves nothing to fill
  // completes the order (Filled). A new price makes the order arrive again
  // (a post-only order that would then cross is refused, unchanged); a new
  // price or a larger size sends it to the back of its level's queue; a sell
  // grown beyond the holding is refused.
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& request) override;

  // Replaces the market's book (its permanent impact is kept) and sets the
  // simulated clock to `timestamp` (0 or less: stamps use the wall clock).
  // A level whose price or size is NaN, infinite or negative is dropped: it
  // could only yield a NaN or negative fill. The rest are sorted best first
  // (bids highest first, asks lowest first; levels of equal price keep their
  // order).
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
  // Queue model: the volume estimated ahead of a resting order in its price
  // level's queue; none for an unknown, finished or not yet resting order.
  std::optional<double> queue_ahead(const std::string& order_id) const;

 private:
  struct Book {
    std::vector<Level> bids;
    std::vector<Level> asks;
    double timestamp = 0.0;
    double permanent_impact = 0.0;
  };
  // The venue's record of an order and what matching needs besides it.
  struct Slot {
    Order order;
    bool post_only = false;
    bool arrived = false;       // held against a book of its market
    bool takes = false;         // crossed on arrival: its next run walks the book
    double queue_ahead = 0.0;   // queue model: volume ahead of it at its level
    double level_seen = 0.0;    // queue model: the level's size at the last look
  };
  struct Pending {
    std::uint64_t release_tick;  // the tick count at which the order becomes tradable
    Slot slot;
  };
  struct Walk {
    double filled = 0.0;
    double notional = 0.0;
  };

  double stamp() const;  // lock held
  void make_tradable(Slot slot);  // lock held
  void rebuild_index();  // lock held
  Slot* find_slot(const std::string& order_id);  // lock held; tradable orders only
  // The rest of the open and pending sells of that market and side, less `except`.
  double offered(const std::string& market_id, Side side, const Order* except) const;  // lock held
  // Whether the order crosses the book: a buy at or above the best ask, a sell
  // at or below the best bid, permanent impact included.
  static bool crosses(const Order& o, const Book& book);
  // The order error, or empty, of a post-only limit order that would cross.
  static std::optional<std::string> post_only_refusal(const Slot& s, const Book& book);
  // Holds a newly arrived (or re-priced) order against the book: it takes, or
  // joins the back of its level's queue. A post-only refusal is the caller's.
  void arrive(Slot& s, const Book& book) const;
  static void join_queue(Slot& s, const Book& book);
  Walk walk(const Order& o, const std::vector<Level>& levels, double impact);  // lock held
  // Queue model: moves a resting order up its level's queue; returns what fills.
  double queue_fill(Slot& s, const Book& book) const;
  void add_fill(Order& o, double size, double price, bool maker, double ts);  // lock held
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

  std::vector<Slot> orders_;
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
  double traded_notional_ = 0.0;  // of the running tick
};

}  // namespace zv
