// BookSim: the in-process venue that fills orders against the level-2 books
// (set_book) and the trade prints (set_trades) the strategy gives per market.
// A feed delivers an event's prints before the book they leave, so a strategy
// gives them in that order: set_trades, set_book, then tick.
//
// Every event is matched when it is given, before the strategy can react to
// it (no look-ahead):
//  - an order that crosses the book when it arrives (a market, FOK or FAK
//    order, or a limit order at or through the opposite best price) walks the
//    opposite side up to its limit price and size and takes what it gets as
//    one taker fill per level, at the level's price and charged the level's
//    fee, as the venues fill and charge a walk. It walks the book as it is
//    at its arrival: at the next tick, or before a later event of its market
//    is applied, whichever comes first. A post-only limit order that would
//    cross is refused instead: at submission with an order error, later by
//    the venue closing it ("post_only_would_cross").
//  - what a taker takes is used up: the displayed size it took of a level is
//    gone until a later book shows that level changed. The rest of a limit
//    order rests at its limit and fills only from new liquidity or prints.
//  - a resting order waits in its price level's queue behind the level's size
//    when it arrived. A print at its price takes from the front of the queue;
//    the volume that passes the order fills it (at its price, as a maker).
//    Under the queue model a print through its price counts the same way: its
//    whole size passes the queue, so a 6-lot sell through a 5-lot bid with 4
//    lots ahead fills 2 lots and the other 3 wait. Under the level-walking
//    models (deterministic, probabilistic, glft) a print through its price
//    fills all that is left. An opposite best price at or through its price
//    means everything ahead of it traded; the order fills what a walk of the
//    opposite side up to its price yields (used up as a taker's walk is), so
//    a one-lot offer through a 5-lot bid fills one lot. Changes of the level's size net
//    of the prints are cancels: they move the order up its queue
//    (FillModel::Queue) and never fill it.
// Prices: a resting order (a maker) always fills at its own limit price,
// also when a print or the opposite side went through it at a better one;
// only the walk of an order that crosses on arrival (a taker) fills at the
// walked levels' prices, which can be better than its limit.
// Without prints, resting orders fill only when the book crosses them: a
// lower bound of what they would fill.
//
// Every fill is a whole number of lots of its market, rounded down: a
// remainder below one lot never fills.
//
// Latency: latency_ticks holds new orders and cancels back for that many
// ticks of their own market. Entry and cancel latency in seconds count from
// the run's time when the order or cancel is sent: the latest time of any
// market's event the venue was given (set_book, set_trades) or of
// set_run_time, or its own market's time if that is later. It then reaches
// its market's book once that market's clock (the times of its events) gets
// there, and acts on the book as it is at its arrival. Without any time
// given (timestamps 0) it is timed from 0.
//
// Response latency in seconds holds what the venue tells its sender (fills
// and the orders it closed) back until the fill's time (a close's: when the
// venue closed it) plus the latency at that time: the venue's own state
// (books, queues, holdings, cash) moves when it happens, its sender hears of
// it later. Responses are heard in the order the venue sent them (one
// stream): a response never overtakes an earlier one. A replay asked to
// stop at responses (stop_at_responses) stops before an event at or after
// the next one's time, for its caller to hear it then (take_responses);
// otherwise the first event at or after that time hands it over.
//
// The account sells only what it holds: a sell beyond the holding (from the
// venue's own fills and deposits) less what open sells already offer is
// refused at submission. Under Kalshi's rules a market is one netted
// position instead: a sell beyond the holding opens the other side (cash
// collateral), and a fill that closes and opens is handed over as its two
// parts (kalshi/netting.hpp).
//
// The order records here are the venue's own; the engine learns of
// executions only through poll_fills. One mutex guards all mutable state.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/chunked.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/random.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/sim/book_levels.hpp"
#include "exchanges/sim/latency.hpp"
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
  // Queue position, after hftbacktest's level-2 queue models. A resting
  // order joins the back of its price level's queue: the volume ahead of it
  // is the level's size when it arrived. A print of size v at its price
  // takes v from the front; once the volume ahead is below zero, that excess
  // fills the order in whole lots and nothing is ahead any more. A change of
  // the level to `now` from `prev` (its size at the last book):
  //  - RiskAverse: only caps the volume ahead at the new size;
  //  - Power, Log: a growth caps it at the new size too; a decrease net of
  //    the prints at its price since the last book, chg, is a cancel, taken
  //    from behind with probability p = f(back) / (f(back) + f(front)),
  //    front the volume ahead and back = prev - front, f(x) = x^power or
  //    ln(1 + x); the volume ahead becomes
  //      front - (1 - p) chg + min(back - p chg, 0)
  //    within [0, now]. A cancel never fills the order.
  // Walks of orders that cross on arrival take every level they reach.
  enum class QueueFunc : std::uint8_t { Power, Log, RiskAverse, Optimistic };
  struct Queue {
    double power = 1.0;
    QueueFunc func = QueueFunc::Power;
  };

  std::variant<Deterministic, Probabilistic, Glft, Queue> model{Deterministic{}};

  static FillModel deterministic() { return {}; }
  static FillModel probabilistic(double lambda, double queue_position) {
    return {Probabilistic{lambda, queue_position}};
  }
  static FillModel glft(double intensity, double kappa) { return {Glft{intensity, kappa}}; }
  static FillModel queue(double power, QueueFunc func = QueueFunc::Power) { return {Queue{power, func}}; }
  // The names the engine's fill_model keyword accepts, in this text's order.
  static constexpr std::string_view kNames = "deterministic, probabilistic, glft, queue";
  // The engine's fill_model keyword: "deterministic" (or none), "probabilistic"
  // (fill_lambda, fill_queue_position), "glft" (fill_intensity, fill_kappa) and
  // "queue" (power fill_lambda, function fill_queue_func), compared exactly.
  // Any other text is refused with ArgError (ValueError) naming the valid ones.
  static FillModel from_name(std::optional<std::string_view> name, double lambda, double queue_position,
                             double intensity, double kappa,
                             std::optional<std::string_view> queue_func = std::nullopt);
  // The names the engine's fill_queue_func keyword accepts ("power" when none).
  static constexpr std::string_view kQueueFuncNames = "power, log, risk_averse, optimistic";
  static QueueFunc queue_func_from_name(std::optional<std::string_view> name);

  bool is_deterministic() const { return std::holds_alternative<Deterministic>(model); }
  bool is_queue() const { return std::holds_alternative<Queue>(model); }
};

// The book simulator's settings beyond those of its constructor's first
// arguments: lot size and latencies in time.
struct BookSimSettings {
  double lot_size = 1.0;  // of every market without its own (set_lot_size)
  OrderLatency entry_latency;
  OrderLatency cancel_latency;
  OrderLatency response_latency;  // fills and closes to their sender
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
  // it touches into NaN. Negative fee rates are rebates and stay allowed. A
  // lot size that is not finite and positive, and latency_ticks together
  // with a latency in time, are refused the same way.
  BookSim(double maker_fee_rate, double taker_fee_rate, FillModel fill_model, double impact_temporary_bps,
          double impact_permanent_fraction, std::uint32_t latency_ticks, std::uint64_t seed = kDefaultSeed,
          BookSimSettings settings = {});

  ExchangeKind kind() const override { return ExchangeKind::BookSim; }
  const char* name() const override { return "book_sim"; }

  // Refuses with an order error: a sell the holding does not cover, and a
  // post-only limit order that would cross the market's stored book.
  std::string submit_order(const OrderRequest& request) override { return submit_throwing(request); }
  std::string submit_order_refusable(const OrderRequest& request, std::optional<SdkError>& refused) override;
  // Cancels an open tradable order, or drops a pending one without a trace.
  // With a latency, the cancel reaches the venue after it like an order
  // does; until then the order can still fill.
  void cancel_order(const std::string& order_id) override;
  // Orders cancelled plus pending orders dropped (with a latency: orders
  // whose cancels are sent).
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  // In place, same id; `request` is not used. Only tradable (not pending)
  // open orders can be amended. An amend that leaves nothing to fill
  // completes the order (Filled). A new price makes the order arrive again
  // (a post-only order that would then cross is refused, unchanged); a new
  // price or a larger size sends it to the back of its level's queue; a sell
  // grown beyond the holding is refused.
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& request) override;

  // First lets the orders and cancels due before `timestamp` reach the
  // market's current book, then replaces the book (its permanent impact is
  // kept), sets the market's clock and the simulated clock to `timestamp`
  // (0 or less: stamps use the wall clock) and matches its resting orders
  // against it. A level whose price or size is NaN, infinite or negative is
  // dropped: it could only yield a NaN or negative fill. The rest are sorted
  // best first (bids highest first, asks lowest first); levels of one price
  // are summed.
  void set_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                double timestamp) override;
  // Trade prints of the market, in order, at `timestamp` (none: the market's
  // current time); orders and cancels due before it arrive first. Throws
  // SdkError (validation), changing nothing, for a print whose price or size
  // is NaN, infinite or negative.
  void set_trades(const std::string& market_id, const std::vector<Print>& prints,
                  std::optional<double> timestamp) override;
  bool takes_books() const override { return true; }
  bool sent_waiting() const override { return sent_waiting_.load(std::memory_order_relaxed); }
  double response_due() const override;
  void take_responses(double until, std::vector<Fill>& fills, std::vector<VenueClose>& closed) override;
  void deliver_responses(const std::string& market_id) override;
  void close_market(const std::string& market_id, double t) override;
  void stop_at_responses(bool on) override;
  // Neither ticks the markets (tick latency counts their events) nor moves
  // their permanent impact: their next tick still does.
  void settle_sent(std::vector<Fill>& fills, std::vector<VenueClose>& closed) override;
  // Recorded events as set_trades (when they have prints), set_book and tick
  // run them, under one lock for the whole run of events and into storage
  // kept from event to event.
  std::size_t replay_events(const std::string& market_id, const BookEvents& events, std::size_t from,
                            std::size_t before, std::size_t to, double due_at, std::vector<Fill>& fills,
                            std::vector<VenueClose>& closed, std::size_t& at) override;
  // The same for several markets under one lock, each market's book looked
  // up once a call.
  std::size_t replay_mixed(const std::vector<std::string>& names, std::span<const std::int32_t> markets,
                           const BookEvents& events, std::size_t from, std::size_t to, double stop_before,
                           std::vector<Fill>& fills, std::vector<VenueClose>& closed, std::size_t& at,
                           ReplayTail* tail = nullptr) override;

  // Lets the market's orders and cancels whose latency has run out (this
  // tick of the market, or a time up to the market's clock) arrive, walks
  // the book for the orders that crossed it on arrival and cancels what is
  // left of FOK, FAK and market orders. Hands the market's fills made since
  // its last tick (by its books and prints too) over to poll_fills and
  // returns how many. A market without a stored book only lets orders and cancels arrive.
  std::uint64_t tick(const std::string& market_id);
  std::uint64_t match(const std::string& market_id, double /*mid*/) override { return tick(market_id); }
  std::uint64_t match_and_take(const std::string& market_id, double /*mid*/, std::vector<Fill>& fills,
                               std::vector<VenueClose>& closed) override {
    std::lock_guard lock(mu_);
    const std::uint64_t created = tick_locked(market_id, book_of(market_id));
    hand_over_locked(fills, closed);
    return created;
  }

  // Forgets every order that is no longer open. Returns how many.
  std::size_t prune_finished() override;

  // Copies for inspection: tradable orders (in the order they became
  // tradable; a finished one until a few thousand more have finished, see
  // kFinishedKept), orders still waiting out their latency, and the market's
  // accumulated permanent impact (0 without a stored book).
  std::vector<Order> orders() const;
  std::vector<Order> pending_orders() const;
  std::optional<Order> find_order(const std::string& order_id) const;
  double permanent_impact(const std::string& market_id) const;
  // The volume estimated ahead of a resting order in its price level's
  // queue; none for an unknown, finished or not yet resting order.
  std::optional<double> queue_ahead(const std::string& order_id) const;

  // Where a resting order joins its level's queue when the data shows no
  // queue worth the name (books made from prints or bars): Level, behind the
  // level's size (as ever); Front, nothing ahead (a print at its price fills
  // it at once); Behind, behind everything (a print at its price never
  // reaches it: only a print through its price or the opposite side
  // reaching it fills it, in whole). Orders resting already keep their place.
  enum class QueueJoin : std::uint8_t { Level, Front, Behind };
  void set_queue_join(QueueJoin join);

  // ---- the stored book, read (book_sim_changes.cpp)
  // The market's stored book into `bids` and `asks` (emptied first), best
  // first, as given: levels used up by taker walks and permanent impact are
  // not taken off. Both empty without a stored book.
  void copy_book(const std::string& market_id, std::vector<Level>& bids, std::vector<Level>& asks) const;
  // The same book handed to `read(bids, bids_n, asks, asks_n)` where it lies, under the lock (a reader
  // copies what it needs once); null and 0 without a stored book. What `read` returns is returned.
  template <class F>
  auto read_book(const std::string& market_id, F&& read) const {
    std::lock_guard lock(mu_);
    const Book* b = stored_book(market_id);
    if (b == nullptr) return read(static_cast<const Level*>(nullptr), std::size_t{0}, static_cast<const Level*>(nullptr), std::size_t{0});
    return read(b->bids.data(), b->bids.size(), b->asks.data(), b->asks.size());
  }
  // The best level of each side of the market's stored book, as copy_book
  // gives them; NaN for an empty side or without a stored book.
  struct Touch {
    double bid = std::numeric_limits<double>::quiet_NaN();
    double bid_size = std::numeric_limits<double>::quiet_NaN();
    double ask = std::numeric_limits<double>::quiet_NaN();
    double ask_size = std::numeric_limits<double>::quiet_NaN();
    // The book is the change stream's own: its next changes are applied to
    // these sides (no other book stands in), so they alone can move them.
    bool follows_changes = false;
  };
  Touch touch(const std::string& market_id) const;

 private:
  // How much of a displayed level taker walks used, while the level shows
  // the size `seen` it had then.
  struct Used {
    double price;
    double seen;
    double used;
  };
  struct Book {
    std::vector<Level> bids;
    std::vector<Level> asks;
    std::vector<Used> used_bids;
    std::vector<Used> used_asks;
    double timestamp = 0.0;
    double clock = 0.0;  // the time of the market's latest event
    double permanent_impact = 0.0;
    double traded_notional = 0.0;  // since the market's last tick
    std::uint64_t ticks = 0;       // of this market
    bool stored = false;           // a book has been given
    bool closed = false;           // resolved (close_market): the venue takes no more of it
    // Positions in orders_ of the market's orders that may still be open
    // (entries that closed since are dropped at the market's next tick), so
    // matching costs the market's own open orders, not every order ever
    // submitted.
    std::vector<std::size_t> open;
    // finished_ and open's size at the tick that last dropped finished entries.
    std::uint64_t finished_seen = 0;
    std::size_t open_seen = 0;
    // An open order may not have arrived yet, or may still have to take
    // (set where that can start, cleared by a settle that leaves none): a
    // replay settles a market two or three times an event, and most find
    // nothing to do. Mutable: arrive() sees the book as const.
    mutable bool unsettled = false;
    // The account's holdings entry of each side of the market once made
    // (entries are never erased and their nodes never move): an order of
    // it then needs no search of the holdings. Mutable: the submit road
    // sees the book as const.
    mutable std::array<double*, 3> held{};
    // ---- books given as changes (book_sim_changes.cpp)
    // The sides are the book a change stream's last event left (its next
    // changes apply to them).
    bool stream_synced = false;
    // Another book stands in for the stream's, which is kept here for the
    // stream's next changes to apply to.
    bool stream_kept = false;
    std::vector<Level> stream_bids;
    std::vector<Level> stream_asks;
    // The events of the replay call plain_call whose bid and ask rows were
    // found plain (their usable levels strictly best first), kNoEvent: none.
    std::uint64_t plain_call = 0;
    std::size_t plain_event[2] = {kNoEvent, kNoEvent};
  };
  // The venue's record of an order and what matching needs besides it.
  struct Slot {
    Order order;
    bool post_only = false;
    // A NO order of a netting venue (Kalshi), held as the YES order the
    // venue matches it as (side and price mirrored); its fills are told in
    // its own terms.
    bool mirrored = false;
    bool arrived = false;       // held against a book of its market
    bool takes = false;         // crossed on arrival: it walks the book it arrived at
    double arrived_at = 0.0;    // the stamp of its arrival: its walk's fill is stamped then
    double queue_ahead = 0.0;   // volume ahead of it at its level
    double level_seen = 0.0;    // the level's size at the last book
    double traded = 0.0;        // prints at its price since the last book
    // The last look at a book found it not crossing: until the opposite side
    // changes at or through its price, it still does not.
    bool clear = false;
    OrderFees fees;             // charged so far, for a schedule's per-order rounding
  };
  // An order or cancel on its way to the venue: due at the market's tick
  // count release_tick (latency_ticks), else at time arrive_at.
  struct Pending {
    std::uint64_t release_tick = 0;
    double arrive_at = 0.0;
    std::uint64_t seq = 0;
    Slot slot;
  };
  struct PendingCancel {
    std::uint64_t release_tick = 0;
    double arrive_at = 0.0;
    std::uint64_t seq = 0;
    std::string order_id;
    std::string market_id;
    const char* reason = "canceled";
  };
  // One level's part of a walk: its whole lots and their price.
  struct WalkPart {
    double size;
    double price;
  };
  struct Walk {
    double filled = 0.0;
    double notional = 0.0;
    const std::vector<WalkPart>* parts = nullptr;  // walk_parts_, valid until the next walk
  };
  std::vector<WalkPart> walk_parts_;  // the last walk's parts, kept from walk to walk (lock held)

  // Lock held. Inline: a replay stamps every event.
  double stamp() const { return sim_time_ > 0.0 ? sim_time_ : now_unix(); }
  // set_trades, set_book and tick with the lock held, on the market's book.
  // apply_book swaps the new sides in (the caller's vectors get the old
  // ones; a null side stays as it is); it returns whether the lower-bound
  // note is due.
  static void check_prints(const Print* prints, std::size_t n, std::optional<double> timestamp);
  void apply_trades(const std::string& market_id, Book& b, const Print* prints, std::size_t n,
                    std::optional<double> timestamp);
  // Whether check_prints finds nothing to refuse (a replay tests every
  // event's prints; only a refusal needs its message).
  static bool prints_usable(const Print* prints, std::size_t n, double timestamp) {
    bool ok = std::isfinite(timestamp);
    for (std::size_t k = 0; k < n; ++k)
      ok = ok && std::isfinite(prints[k].price) && std::isfinite(prints[k].size) && prints[k].price >= 0.0 &&
           prints[k].size >= 0.0;
    return ok;
  }
  // Prints given at time t set the market's and the venue's clocks.
  void printed_at(Book& b, double t) {
    b.clock = t;
    sim_time_ = t;
    timeless_ = !(t > 0.0);
    saw_time(t);
  }
  // apply_trades' meeting of the market's open orders (not none) with the
  // prints at time t. Lock held.
  void meet_prints(const std::string& market_id, Book& b, const Print* prints, std::size_t n, double t);
  bool apply_book(const std::string& market_id, Book& b, std::vector<Level>* bids, std::vector<Level>* asks,
                  double timestamp);
  std::uint64_t tick_locked(const std::string& market_id, Book& book);
  static void note_lower_bound();  // lock not held
  // Event i of a recorded stream on the market's book, as set_trades, set_book
  // and tick run it; `prev`: the market's event given to its book last, with
  // nothing given since (kNoEvent: none known). Returns whether the
  // lower-bound note is due. Lock held.
  bool replay_one(const std::string& market_id, Book& b, const BookEvents& ev, std::size_t i, std::size_t prev);
  // Hands the fills and closes made so far over to the caller. Lock held.
  // Inline: a replay hands over after every call, most often nothing.
  void hand_over(std::vector<Fill>& fills, std::vector<VenueClose>& closed) {
    if (fill_buffer_.empty() && closed_buffer_.empty()) [[likely]]
      return;
    hand_over_made(fills, closed);
  }
  void hand_over_made(std::vector<Fill>& fills, std::vector<VenueClose>& closed);
  // Runs `step(note)` (which replays events and returns where it stopped)
  // under the lock, hands over what it filled and closed, runs `after(i)`
  // (i where it stopped; it must not throw) still under the lock, and logs
  // the queue's lower bound once the lock is released, also when it throws.
  template <class Step, class After>
  std::size_t replay_locked(std::vector<Fill>& fills, std::vector<VenueClose>& closed, Step&& step, After&& after);
  // The stamp of what happens at the market's time t.
  double stamp_at(double t) const { return t > 0.0 ? t : stamp(); }
  // Returns the order's place in orders_ (lock held).
  Slot& make_tradable(Slot&& slot);
  // Indexes the slot at orders_[pos] by id and lists it in its market's
  // book; on a throw neither is changed (lock held).
  void index_tradable(std::size_t pos);
  // The same with the order's market's book given, and the count its id
  // was made from.
  void index_tradable(std::size_t pos, Book& b, std::uint64_t id_number);
  void rebuild_index();  // lock held
  Slot* find_slot(const std::string& order_id);  // lock held; tradable orders only
  // Lock held. Inline: a replay looks its market's book up at every call,
  // and it is most often the one looked up last.
  const Book* stored_book(const std::string& market_id) const {
    const Book* b = find_book(market_id);
    return b && b->stored ? b : nullptr;
  }
  [[gnu::always_inline]] Book& book_of(const std::string& market_id) {  // made when missing
    if (last_book_ && is_last_market(market_id)) [[likely]]
      return *last_book_;
    return book_of_other(market_id);
  }
  const Book* find_book(const std::string& market_id) const {
    if (last_book_ && is_last_market(market_id)) [[likely]]
      return last_book_;
    return find_other_book(market_id);
  }
  // The same from a caller that may change the book; a book found becomes
  // the one looked up last, as book_of makes it.
  Book* find_book(const std::string& market_id) {
    if (last_book_ && is_last_market(market_id)) [[likely]]
      return last_book_;
    auto it = books_.find(market_id);
    if (it == books_.end()) return nullptr;
    last_market_ = market_id;
    last_book_ = &it->second;
    return last_book_;
  }
  // market_id == last_market_, compared in place a word at a time: the
  // ids are short, and a call of memcmp cost more than the compare. The
  // tail is the last word read again (overlapping the one before), and an
  // id shorter than a word is read as two overlapping halves, quarters or
  // one byte: no loop over bytes.
  template <class Word>
  static bool same_ends(const char* a, const char* b, std::size_t n) {
    Word x0, y0, x1, y1;
    std::memcpy(&x0, a, sizeof(Word));
    std::memcpy(&y0, b, sizeof(Word));
    std::memcpy(&x1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&y1, b + n - sizeof(Word), sizeof(Word));
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  bool is_last_market(const std::string& market_id) const {
    const std::size_t n = market_id.size();
    if (n != last_market_.size()) return false;
    const char* a = market_id.data();
    const char* b = last_market_.data();
    if (n >= 8) {
      for (std::size_t k = 0; k + 8 < n; k += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y) return false;
      }
      std::uint64_t x, y;
      std::memcpy(&x, a + n - 8, 8);
      std::memcpy(&y, b + n - 8, 8);
      return x == y;
    }
    if (n >= 4) return same_ends<std::uint32_t>(a, b, n);
    if (n >= 2) return same_ends<std::uint16_t>(a, b, n);
    return n == 0 || a[0] == b[0];
  }
  Book& book_of_other(const std::string& market_id);
  const Book* find_other_book(const std::string& market_id) const;
  // The entry latency in time of an order sent at `sent` (0 with latency_ticks).
  double entry_delay(double sent) const {
    return latency_ticks_ > 0 || entry_latency_.none() ? 0.0 : entry_latency_.at(sent);
  }
  // Whether a cancel of the market sent now acts at once (no latency at the
  // run's time now); if so, what was sent before it and is due by now has
  // reached the book. Lock held.
  bool cancels_now(const std::string& market_id, Book& b);
  // The market's open orders cancelled (at once, the market then listed in
  // `now`) or their cancels sent; and the pending orders of the markets `of`
  // picks dropped (a market in `now`) or their cancels sent. Lock held.
  void cancel_market_orders(const std::string& market_id, Book& b, const char* reason, CancelReport& report,
                            std::vector<const std::string*>& now);
  void cancel_pending(const std::function<bool(const std::string&)>& of, const char* reason, CancelReport& report,
                      const std::vector<const std::string*>& now);
  // The rest of the open and pending sells of that market and side, less `except`.
  double offered(const std::string& market_id, Side side, const Order* except) const;  // lock held
  // Whether the order crosses the book: a buy at or above the best ask, a sell
  // at or below the best bid, permanent impact included, levels used up by
  // taker walks left out.
  static bool crosses(const Order& o, const Book& book);
  // The order error, or empty, of a post-only limit order that would cross.
  static std::optional<std::string> post_only_refusal(const Slot& s, const Book& book);
  // Holds a newly arrived (or re-priced) order against the book: it takes, or
  // joins the back of its level's queue. A post-only refusal is the caller's.
  void arrive(Slot& s, const Book& book, double ts) const;
  // Makes the holdings' entry of the market's side exist; `b`: the market's
  // book when it has one, which keeps where it is. Lock held.
  void touch_held(const Book* b, const std::string& market_id, Side side);
  // What the account holds of the market's side, by `b`'s kept entry when
  // it has one. Lock held.
  double held_of(const Book* b, const std::string& market_id, Side side) const {
    const auto k = static_cast<std::size_t>(side);
    if (b && k < b->held.size() && b->held[k]) [[likely]]
      return *b->held[k];
    return holdings_.held(market_id, side);
  }
  // Where it joins depends on queue_join_.
  void join_queue(Slot& s, const Book& book) const;
  // An order reaching the market's book at time ts: refused post-only, or
  // arrived (and, when it crosses, its walk made). Lock held.
  void reach(Slot& s, Book& book, double ts);
  // The orders and cancels of the market due by `until` (before it when
  // `strict`), and those due at the market's tick count when `by_tick`,
  // reach the venue in the order they arrive. Lock held.
  void release(const std::string& market_id, Book& book, double until, bool strict, bool by_tick) {
    if (!pending_.empty() || !cancels_.empty()) release_due(market_id, book, until, strict, by_tick);
  }
  void release_due(const std::string& market_id, Book& book, double until, bool strict, bool by_tick);
  // Arrived orders of the market still to walk the book (they crossed on
  // arrival) take now; orders waiting for a first book arrive. Lock held.
  // A test where none does (the usual event); `ts` is read only then.
  template <class Stamp>
  void settle(Book& book, Stamp&& ts) {
    if (book.stored && book.unsettled) settle_unsettled(book, ts());
  }
  void settle_unsettled(Book& book, double ts);
  void cancel_now(Slot& s, const char* reason);  // lock held
  // Sends a cancel of an open or pending order through the latency; false
  // when one is already on its way. Lock held.
  bool send_cancel(const std::string& order_id, const std::string& market_id, const char* reason);
  Walk walk(const Order& o, const std::vector<Level>& levels, std::vector<Used>& used, double impact,
            double lot);  // lock held
  void take(Slot& s, Book& book, double ts);  // the walk of an order that crossed; lock held
  // A resting order met by a new book: crossed, or moved up its queue.
  void rest_on_book(Slot& s, Book& book, double ts);  // lock held
  // A print at or through a resting order's price.
  void rest_on_print(Slot& s, const Print& p, double lot, double ts);  // lock held
  void depth_change(Slot& s, double now) const;
  void add_fill(Slot& s, double size, double price, bool maker, double ts);  // lock held
  double reserved_locked(double t) const override;
  // The remaining of the market's open and pending bids and asks, less
  // `except` (netting). Lock held.
  Offered offered_netted(const std::string& market_id, const Order* except) const;
  // The order as its sender gave it (a mirrored one back in NO terms).
  static Order as_sent(const Slot& s);
  // An order that reached the book after its latency is held to the cash
  // again, at the fee in force then; false (closed with the venue's
  // refusal) when the free cash no longer covers it. Lock held.
  bool covered_on_arrival(Slot& s, double ts);
  // The market's time: its clock, or the venue's stamp before it has one. Lock held.
  // When an order or cancel of the market's book `b` (null: none yet) sent
  // now leaves: the run's time, or the market's own when that is later (0:
  // no time given). Orders, their terms and their fills are stamped by it.
  // Lock held.
  double send_time(const Book* b) const { return std::max({run_time_, event_clock_, b ? b->clock : 0.0}); }
  // An event at time t moves the run's time forward; one before it is
  // applied as given, with a warning the first time. Lock held.
  void saw_time(double t) {
    if (t > event_clock_) event_clock_ = t;
    if (t < event_clock_ || t < run_time_) [[unlikely]]
      saw_late(t);
  }
  void saw_late(double t);
  // A book given at time t: the market's and the venue's clocks move to it.
  void given_at(Book& b, double t) {
    b.timestamp = t;
    b.clock = t;
    sim_time_ = t;
    timeless_ = !(t > 0.0);
    saw_time(t);
  }
  // The stamp of what is sent or acts at the run's time t (send_time): the
  // wall clock while the last book came without a time, or before any time.
  double stamp_run(double t) const { return timeless_ || !(t > 0.0) ? now_unix() : t; }
  // When an order or cancel of the market's book `b` sent now reaches the
  // venue: at a tick count, or at a time `latency` after it leaves.
  template <class OnItsWay>
  void schedule(OnItsWay& w, const Book& b, const OrderLatency& latency) const {
    if (latency_ticks_ > 0) {
      w.release_tick = b.ticks + latency_ticks_;
    } else {
      const double sent = send_time(&b);
      w.arrive_at = sent + latency.at(sent);
    }
  }
  std::string next_fill_id();  // lock held
  // Hands the market's fills and closes made since its last tick over;
  // returns how many fills. Lock held.
  std::uint64_t deliver_made(const std::string& market_id);
  // After the order road acted on the market: listed for settle_sent when
  // something now waits for its next event (`walks`: an order that crossed
  // on arrival; or fills and closes made). Lock held.
  void note_sent(const std::string& market_id, bool walks) {
    if (!(walks || !made_.empty() || !closing_.empty())) [[likely]]
      return;
    if (std::find(sent_.begin(), sent_.end(), market_id) == sent_.end()) sent_.push_back(market_id);
    sent_waiting_.store(true, std::memory_order_relaxed);
  }
  void forget_sent(const std::string& market_id);  // lock held
  // The markets note_sent listed, and whether there are any (read without the lock).
  std::vector<std::string> sent_;
  std::atomic<bool> sent_waiting_{false};

  // ---- books given as changes (book_sim_changes.cpp)
  // apply_book's matching once the market's sides are the new book: used-up
  // levels renewed, the clocks set, resting orders met by the book. Returns
  // whether the lower-bound note is due. Lock held.
  // `changes`: what changed since the book before, when the sides are that
  // book with these changes applied; a resting order they touch neither at
  // its level nor at or through its price is then left as it stands.
  bool book_given(Book& b, double timestamp, const std::span<const LevelChange>* changes = nullptr);
  // book_given's meeting of the market's open orders with the book (lock
  // held; the book's open list not empty), and its lower-bound note.
  void meet_open(Book& b, const std::span<const LevelChange>* changes);
  bool lower_bound_due() {
    const bool note = !prints_seen_ && !lower_bound_noted_;
    lower_bound_noted_ = lower_bound_noted_ || note;
    return note;
  }
  // tick_locked's work on a market whose book has been given, after its
  // release and before its hand-over. Lock held.
  void tick_given(Book& book);
  // Entries of the market's open list whose orders finished are dropped
  // once one may have (most events finish none and place none).
  [[gnu::always_inline]] void drop_finished_open(Book& book) {
    if (book.finished_seen != finished_ || book.open.size() != book.open_seen) [[unlikely]]
      drop_finished_entries(book);
  }
  void drop_finished_entries(Book& book);
  // A tick's end: the notional traded since the last tick moves the book's
  // permanent impact, and the count starts again.
  void carry_impact(Book& book) const {
    if (impact_temporary_bps_ > 0.0 && impact_permanent_fraction_ > 0.0)
      book.permanent_impact += impact_temporary_bps_ * (book.traded_notional * impact_permanent_fraction_) / 10000.0;
    book.traded_notional = 0.0;
  }
  // The changes applied in order to sides kept best first (a change's
  // place taken when it holds). Inline, the usual change (a new size of the
  // level at its place) done in place: a replay changes a level or two an
  // event, and a call that saved the registers the general case needs cost
  // more than the change.
  static void change_sides(std::vector<Level>& bids, std::vector<Level>& asks, std::span<const LevelChange> changes) {
    for (const LevelChange& c : changes) {
      std::vector<Level>& side = c.side == 0 ? bids : asks;
      // What change_level makes of it: the side is sorted, so the level
      // before is better (change_level would take it only within the
      // tolerance).
      const std::size_t k = c.at;
      if (k < side.size() && side[k].first == c.price && std::isfinite(c.size) && c.size > 0.0 &&
          (k == 0 || !book_levels::same_price(side[k - 1].first, c.price))) [[likely]] {
        side[k].second = c.size;
        continue;
      }
      change_level(side, c.side == 0, c.price, c.size, c.at);
    }
  }
  // Sets the level at `price` of a side kept best first (bids high to low)
  // to `size`, or removes it when the size is 0 or not one a book keeps; a
  // level within the tolerance of the price is that level. `hint`: where
  // the stream's builder had the level.
  static void change_level(std::vector<Level>& side, bool bids, double price, double size, std::uint32_t hint);

  // apply_book for an event of a change stream: `changes` applied to the
  // stream's book of the market (reset: to empty sides), which becomes the
  // market's book. Lock held.
  bool apply_changes(const std::string& market_id, Book& b, std::span<const LevelChange> changes, bool reset,
                     double timestamp);
  // A book other than a change stream's replaces the market's: the stream's
  // is kept aside for the stream's next changes. Lock held.
  static void detach_stream(Book& b);
  // The changes that turn the book of event prev's rows into that of event
  // i's (rows of (price, size) pairs as replay_events reads them) into
  // row_changes_; false, with nothing usable there, when a row is not plain
  // (its usable levels strictly best first): then it is loaded whole.
  bool diff_rows(Book& b, const BookEvents& ev, std::size_t i, std::size_t prev);
  // Event i of a stream of whole-book rows as changes from its market's event
  // `prev`; false when it could not be told so (nothing done then). Lock held.
  bool replay_row_changes(const std::string& market_id, Book& b, const BookEvents& ev, std::size_t i,
                          std::size_t prev, bool& note);
  std::vector<LevelChange> row_changes_;
  // replay_mixed's loop over a change stream: each event as replay_one runs
  // it, an event of changes alone to a settled book with nothing on its way
  // to the venue (the usual one) without the general path's calls and tests.
  // Lock held; replay_seen_ sized for `names`; `last` left at the book of the
  // last event run. In book_sim.cpp, beside the steps it takes in place.
  std::size_t replay_changes(const std::vector<std::string>& names, std::span<const std::int32_t> markets,
                             const BookEvents& ev, std::size_t from, std::size_t to, double stop_before,
                             std::size_t& at, bool& note, const Book*& last);
  std::uint64_t replay_call_ = 0;  // replay calls so far (lock held)

  const double maker_fee_rate_;
  const double taker_fee_rate_;
  const FillModel fill_model_;
  QueueJoin queue_join_ = QueueJoin::Level;
  const double impact_temporary_bps_;
  const double impact_permanent_fraction_;
  const std::uint32_t latency_ticks_;
  const OrderLatency entry_latency_;
  const OrderLatency cancel_latency_;
  const OrderLatency response_latency_;
  // Fill ids must stay unique across venue instances and runs (they are a
  // database primary key and the engine's de-duplication key), so each
  // instance prefixes its counter with a token from the OS random source.
  const std::string fill_id_prefix_;
  std::atomic<std::uint64_t> next_order_id_{1};

  // Every order that became tradable, in that order, in chunks: a run places
  // tens of thousands of orders, and a vector moved every one of them (each a
  // few hundred bytes) into fresh memory at each doubling. A long run's
  // chunks come from huge blocks the process keeps once freed, so the next
  // venue (a sweep's next backtest) reuses their pages instead of faulting in
  // and zeroing new ones. Truncating keeps the room for the next slots.
  using SlotStore = ChunkedDeque<Slot, 128>;
  SlotStore orders_;
  // Positions in orders_ by order id.
  // Flat: a run places thousands of orders, and a node per id (allocated,
  // then rehashed as the table grows) cost more than the lookups. Every id
  // the venue gives is "bs" and its count in decimal, so the count alone is
  // the key: a word hashed and compared, no string copied into the table.
  // An id of any other form is none of the venue's.
  class IdIndex {
   public:
    void set(const std::string& id, std::size_t pos) {
      if (const auto n = number(id)) set(*n, pos);
    }
    // By the count the id was made from.
    void set(std::uint64_t n, std::size_t pos) { map_.insert_or_assign(n, pos); }
    void erase(const std::string& id) {
      if (const auto n = number(id)) map_.erase(*n);
    }
    void clear() { map_.clear(); }  // its buckets stay
    // The order's position, or null.
    const std::size_t* find(std::string_view id) const {
      const auto n = number(id);
      if (!n) return nullptr;
      auto it = map_.find(*n);
      return it == map_.end() ? nullptr : &it->second;
    }
    // The count an id of the venue's form carries: "bs", then digits
    // without a leading zero, within a word.
    static std::optional<std::uint64_t> number(std::string_view id) {
      if (id.size() < 3 || id[0] != 'b' || id[1] != 's' || id[2] == '0') return std::nullopt;
      std::uint64_t n = 0;
      // Up to 19 digits fit a word whatever they are; a 20th may not.
      const std::size_t plain = std::min<std::size_t>(id.size(), 2 + 19);
      for (std::size_t k = 2; k < plain; ++k) {
        const unsigned digit = static_cast<unsigned char>(id[k]) - unsigned{'0'};
        if (digit > 9) return std::nullopt;
        n = n * 10 + digit;
      }
      for (std::size_t k = plain; k < id.size(); ++k) {
        const unsigned digit = static_cast<unsigned char>(id[k]) - unsigned{'0'};
        if (digit > 9 || __builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, digit, &n))
          return std::nullopt;
      }
      return n;
    }

   private:
    boost::unordered_flat_map<std::uint64_t, std::size_t> map_;
  };
  IdIndex by_id_;
  // No id's count: the venue counts from 1, and IdIndex::number reads no
  // "bs0".
  static constexpr std::uint64_t kNoIdNumber = 0;
  // Orders and cancels on their way, in the order they were sent.
  std::vector<Pending> pending_;
  std::vector<PendingCancel> cancels_;
  // Fills made by matching and orders the venue closed, each waiting for its
  // market's tick to be delivered.
  std::vector<Fill> made_;
  struct Closing {
    std::string market_id;
    VenueClose close;
    double at = 0.0;  // when the venue closed it
  };
  std::vector<Closing> closing_;
  // Fills and closes handed over, held back until their sender hears of
  // them (response latency), in the order sent: their times never go back.
  struct Response {
    double due = 0.0;
    bool is_close = false;
    Fill fill;
    VenueClose close;
    std::string close_market;
    const std::string& market_id() const { return is_close ? close_market : fill.market_id; }
  };
  std::deque<Response> responses_;
  bool stop_at_responses_ = false;
  // The time a replay stops before (the first response's, with
  // stop_at_responses; else infinity), kept as responses come and go.
  double response_stop_ = std::numeric_limits<double>::infinity();
  // The market's fills and closes made so far into responses_ (the
  // deliver_made of a venue with a response latency). Lock held.
  void hold_made(const std::string& market_id);
  void hold(Response&& r);
  // The responses due by `now` into the hand-over buffers; how many were
  // fills. Lock held.
  std::uint64_t hear_due(double now) {
    if (responses_.empty() || !(responses_.front().due <= now)) [[likely]]
      return 0;
    return hear_until(now);
  }
  std::uint64_t hear_until(double now);
  void responses_changed() {
    response_stop_ = stop_at_responses_ && !responses_.empty() ? responses_.front().due
                                                              : std::numeric_limits<double>::infinity();
  }
  std::uint64_t next_seq_ = 1;
  std::unordered_map<std::string, Book> books_;  // never erased: a Book stays where it is
  // The book looked up last and its market (lock held).
  Book* last_book_ = nullptr;
  std::string last_market_;
  std::uint64_t next_fill_seq_ = 1;
  Xoshiro256pp rng_;
  double sim_time_ = 0.0;
  bool timeless_ = false;  // the last book or prints given came without a time
  // The run's time as the venue knows it: the latest event time of any
  // market it was given (run_time_ adds set_run_time's). Lock held.
  double event_clock_ = 0.0;
  bool prints_seen_ = false;
  // The sides of a replayed event's book, built here before they are swapped
  // into the market's book (whose old sides come back to be reused).
  std::vector<Level> replay_bids_;
  // replay_mixed's market -> (book, its event given last), its storage kept
  // from call to call (a replay may call once per event).
  // An entry counts only in the call whose number it carries: nothing is
  // cleared per call, however many markets the replay names.
  struct Seen {
    Book* book = nullptr;
    std::size_t prev = 0;
    std::uint64_t call = 0;
    const std::string* market = nullptr;  // its name in the call's names
  };
  std::vector<Seen> replay_seen_;
  // Event i's market's entry for replay call `call` (its market validated).
  Seen& seen_of(const std::vector<std::string>& names, std::span<const std::int32_t> markets, std::size_t i,
                std::uint64_t call) {
    const std::size_t m = event_market(markets, i, names.size());
    Seen& seen = replay_seen_[m];
    if (seen.call != call) seen = {&book_of(names[m]), kNoEvent, call, &names[m]};
    return seen;
  }
  std::vector<Level> replay_asks_;
  bool lower_bound_noted_ = false;
  bool late_warned_ = false;  // an event before the run's time was warned of
  // Orders of any market that finished here so far (filled, canceled,
  // refused on arrival, amended to nothing left): a market's tick drops its
  // finished entries of Book::open only after one.
  std::uint64_t finished_ = 0;
  // The records of finished orders are dropped once this many more have
  // finished: a quoting run finishes hundreds of thousands, whose records
  // (and their index entries) otherwise grow into fresh memory the whole
  // run, while nothing asks a finished order here but an inspection soon
  // after (a cancel or an amend of one is refused as of an unknown order).
  static constexpr std::uint64_t kFinishedKept = 4096;
  std::uint64_t finished_dropped_at_ = 0;  // finished_ at the last drop
  std::vector<std::size_t> kept_at_;       // compact_open's new positions (kGone: dropped), its storage kept
  static constexpr std::size_t kGone = static_cast<std::size_t>(-1);
  // Moves the open orders' records to the front of orders_ in their order and
  // drops the rest; kept_at_ says where each went. Returns how many went.
  // Lock held; the index and the markets' open lists are left to the caller.
  std::size_t compact_open();
  // The drop, when due; lock held, with no position in orders_ held by a caller.
  void drop_finished() {
    if (finished_ - finished_dropped_at_ >= kFinishedKept) [[unlikely]]
      drop_finished_now();
  }
  void drop_finished_now();
};

}  // namespace zv
