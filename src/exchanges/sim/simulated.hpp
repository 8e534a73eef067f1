// Rules shared by the two in-process venues (paper and the book simulator).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/orderbook.hpp"
#include "core/records.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/sim/fees.hpp"
#include "exchanges/venue_rules.hpp"

namespace zv {

// An order the venue closed on its own after accepting it, and why: an
// immediate-or-nothing rest that expired at its tick ("tif_expired"), or a
// post-only order that would have crossed the book when it reached it.
struct VenueClose {
  std::string order_id;
  std::string reason;
};

// Fills `f` from order `o` at `price` for `size` on venue `exchange`: the
// order's ids and sides, the fee at the maker or taker rate on the traded
// notional, multiplier 1. The caller names the fill and gives it a token id
// where the venue reports one.
inline void fill_from_order(Fill& f, const Order& o, double price, double size, bool maker, double maker_fee_rate,
                            double taker_fee_rate, double ts, const char* exchange) {
  f.order_id = o.id;
  f.market_id = o.market_id;
  f.side = o.side;
  f.order_side = o.order_side;
  f.price = price;
  f.size = size;
  f.fee = (maker ? maker_fee_rate : taker_fee_rate) * (size * price);
  f.timestamp = ts;
  f.exchange = exchange;
  f.is_maker = maker;
  f.multiplier = 1.0;
}

// One trade print: a trade between other parties the venue reports, its
// price, its size and the side of the order that took liquidity.
struct Print {
  double price = 0.0;
  double size = 0.0;
  OrderSide aggressor = OrderSide::Buy;
};

// Rows of doubles read in place: row i of n is [i * width, (i + 1) * width)
// of `data`, or, when `ends` is given, [ends[i - 1], ends[i]) (0 for i = 0).
struct DoubleRows {
  const double* data = nullptr;
  std::size_t width = 0;
  std::vector<std::size_t> ends;
  std::span<const double> row(std::size_t i) const {
    if (ends.empty()) return {data + i * width, width};
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {data + begin, ends[i] - begin};
  }
};

// One level of a book that changed: its side (0 bid, 1 ask), its price and
// its new size (0, or anything a book would drop: the level is gone).
// `at`, when the stream's own builder knows it: the level's place (counted
// from the best) in the side as the changes before it left it, where it is
// or would go. A consumer keeping the same book finds the level there
// without a search; it checks the place first, so a wrong one costs only
// the search. kNoPlace: not known.
struct LevelChange {
  static constexpr std::uint32_t kNoPlace = static_cast<std::uint32_t>(-1);
  // A level's index as a place, none past what the field holds.
  static constexpr std::uint32_t place(std::size_t k) {
    return k < kNoPlace ? static_cast<std::uint32_t>(k) : kNoPlace;
  }
  double price = 0.0;
  double size = 0.0;
  std::uint8_t side = 0;
  std::uint32_t at = kNoPlace;
  // The change itself; where it was found is a hint, not part of it.
  bool operator==(const LevelChange& o) const { return price == o.price && size == o.size && side == o.side; }
};

// A recorded stream of one market's events for Engine::replay_book, read in
// place from storage its caller keeps for the run: per event its time, its
// trade prints (given before its book; event i's are [print_ends[i - 1],
// print_ends[i]) of `prints`) and its book, each side a row of (price, size)
// pairs side by side, a pair with a NaN being padding. An event may carry
// prints alone (has_book 0): they trade against the book the venue holds,
// which stays as it is.
//
// Instead of whole books (rows), a stream may carry each book event's level
// changes (change_ends not empty): event i's book is the market's book after
// the stream's event before it with changes [change_ends[i - 1],
// change_ends[i]) applied in order; an event with resets[i] != 0 gives the
// whole book (its changes are every level, the sides cleared first). The
// book then costs what changed, not its depth.
struct BookEvents {
  std::span<const double> times;
  DoubleRows bids;
  DoubleRows asks;
  std::vector<Print> prints;
  std::vector<std::size_t> print_ends;  // one per event, or none: no prints
  std::span<const std::uint8_t> has_book;  // one per event, or none: every event has its book
  std::span<const LevelChange> changes;
  std::span<const std::size_t> change_ends;  // one per event, or none: the rows hold whole books
  std::span<const std::uint8_t> resets;      // one per event, or none: no event resets
  // Names these events while they stay as they are (a batch built once and
  // never written again); 0: no such promise (arrays a caller may refill in
  // place), so nothing is kept about them from one call to the next.
  std::uint64_t serial = 0;
  bool book_of(std::size_t i) const { return has_book.empty() || has_book[i] != 0; }
  std::span<const Print> prints_of(std::size_t i) const {
    if (print_ends.empty()) return {};
    const std::size_t begin = i == 0 ? 0 : print_ends[i - 1];
    return {prints.data() + begin, print_ends[i] - begin};
  }
  bool by_changes() const { return !change_ends.empty(); }
  std::span<const LevelChange> changes_of(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : change_ends[i - 1];
    return changes.subspan(begin, change_ends[i] - begin);
  }
  bool reset_of(std::size_t i) const { return !resets.empty() && resets[i] != 0; }
};

// A fresh BookEvents::serial, never 0 and never given twice in a process.
std::uint64_t next_events_serial();

// Given the book of a replay call's last event where it lies, under the
// venue's lock, before the call returns (a reader copies what it needs: the
// levels are the venue's and change with its next event). Spares a reader at
// every event a second lock and a look-up of the market. Must not throw.
struct ReplayTail {
  // Event `event`'s market's stored book, best first (null and 0 without one).
  virtual void read(std::size_t event, const Level* bids, std::size_t nb, const Level* asks,
                    std::size_t na) noexcept = 0;

 protected:
  ~ReplayTail() = default;
};

// Event i's market as an index into the replay's names (n of them); a
// validation error for an event that names none.
[[noreturn]] void throw_unknown_market();
inline std::size_t event_market(std::span<const std::int32_t> markets, std::size_t i, std::size_t n) {
  const std::int32_t m = markets[i];
  if (m < 0 || static_cast<std::size_t>(m) >= n) throw_unknown_market();
  return static_cast<std::size_t>(m);
}

// Sizes in whole lots, the one place quantities meet the lot size: `size`
// rounded down to a whole number of lots, where a size within a billionth of
// a lot of the next whole number counts as that number, so the rounding noise
// of sums of sizes never makes (or loses) a lot. A lot of 0 (no lot size)
// leaves the size as it is.
double whole_lots(double size, double lot);

// What a simulated venue's account holds of each (market, side). Prediction
// venues sell only tokens the account holds, so the venue keeps the count from
// its own fills (buys add, sells take away) and from deposits.
class Holdings {
 public:
  double held(const std::string& market_id, Side side) const;
  void add(const std::string& market_id, Side side, double size);
  // Takes up to `size` away (never below 0).
  void remove(const std::string& market_id, Side side, double size);
  // Makes the entry exist, so that a later apply of a fill of it cannot fail.
  void touch(const std::string& market_id, Side side) { (void)entry(market_id, side); }
  // The entry, made when missing. Entries are never erased and their nodes
  // never move: the reference stays good for the holdings' life.
  double& entry(const std::string& market_id, Side side) {
    // Looked up first: an entry that exists (every order after a market's
    // first) costs no copy of the market id.
    auto it = held_.find(View{market_id, side});
    if (it == held_.end()) it = held_.try_emplace({market_id, side}, 0.0).first;
    return it->second;
  }
  void apply(const Fill& fill);

 private:
  using Key = std::pair<std::string, Side>;
  using View = std::pair<std::string_view, Side>;
  // Ordered as the pairs are; looks up by a view, so a probe copies nothing.
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int c = std::string_view(a.first).compare(std::string_view(b.first));
      return c < 0 || (c == 0 && a.second < b.second);
    }
  };
  std::map<Key, double, Less> held_;
};

// What the two in-process venues share: one mutex over their state, the fills
// made by matching until polled, the orders they closed on their own, and the
// account's holdings.
class SimulatedExchange : public Exchange {
 public:
  SimulatedExchange* simulated() override { return this; }
  // One matching run for the market: the paper venue against the mid, the
  // book simulator against its stored book. Returns the fills it made.
  virtual std::uint64_t match(const std::string& market_id, double mid) = 0;
  // `match`, then every fill waiting and every order the venue closed, as
  // poll_fills and take_closed hand them over, into `fills` and `closed`
  // (which come in empty). Throws as `match` does, handing over nothing. The
  // in-process venues do it in one step of their lock.
  virtual std::uint64_t match_and_take(const std::string& market_id, double mid, std::vector<Fill>& fills,
                                       std::vector<VenueClose>& closed);
  // Whether the venue matches against books the strategy stores (set_book).
  virtual bool takes_books() const { return false; }
  // Whether an order, cancel or amend sent since the last settle_sent did
  // something its market's next event would otherwise hand over (a walk of
  // the book, a fill, a close): a cheap look, without the lock.
  virtual bool sent_waiting() const { return false; }
  // Settles the markets of what was sent since the last call at the run's
  // time now (arrivals due before it, walks of orders that crossed, closes of
  // what cannot rest) against the books already given, and hands over those
  // markets' fills and closes as match_and_take does.
  virtual void settle_sent(std::vector<Fill>& /*fills*/, std::vector<VenueClose>& /*closed*/) {}
  // ---- responses that reach their sender late (the book simulator's response latency)
  // The earliest time a fill or close the venue made is due to be heard
  // (infinity: none is held back).
  virtual double response_due() const { return std::numeric_limits<double>::infinity(); }
  // The fills and closes due by `until`, in the order the venue sent them,
  // appended to `fills` and `closed`.
  virtual void take_responses(double /*until*/, std::vector<Fill>& /*fills*/, std::vector<VenueClose>& /*closed*/) {}
  // Everything held back of the market is handed over at its next tick (or
  // match_and_take), whenever due: a settlement follows its fills.
  virtual void deliver_responses(const std::string& /*market_id*/) {}
  // The market resolved at time t: what reached the venue before t meets the
  // market's book as it stood (a crossing order walks it, stamped at its
  // arrival), its fills and closes are made ready for the next hand-over,
  // and from then on the venue holds the market closed: a cancel of its
  // orders acts at once (the venue closes them itself, whatever the cancel
  // latency) and an order of it is refused. Nothing on a venue without books.
  virtual void close_market(const std::string& /*market_id*/, double /*t*/) {}
  // Whether a replay stops before an event at or after a response's time
  // (its caller then hears it with take_responses); otherwise a response is
  // handed over at the first event at or after its time.
  virtual void stop_at_responses(bool /*on*/) {}
  virtual void set_book(const std::string& /*market_id*/, std::vector<Level> /*bids*/, std::vector<Level> /*asks*/,
                        double /*timestamp*/) {}
  // Trade prints of the market, in the order they happened, at `timestamp`
  // (none: the market's current time). The paper venue ignores them.
  virtual void set_trades(const std::string& /*market_id*/, const std::vector<Print>& /*prints*/,
                          std::optional<double> /*timestamp*/) {}
  // Events [from, to) of a recorded stream of a market on a venue that
  // takes books, each as set_trades (when it has prints), set_book and tick
  // run it at its time, up to and including the first that hands over fills
  // or closes (what poll_fills and take_closed return, appended to `fills`
  // and `closed`) or whose time reaches `due_at`. Returns the index after
  // the last event run. Throws SdkError as set_trades does, `at` then naming
  // the event. `before`: the stream's event of this market whose book the
  // venue was given last, with nothing given to the market since (kNoEvent:
  // none known).
  static constexpr std::size_t kNoEvent = static_cast<std::size_t>(-1);
  virtual std::size_t replay_events(const std::string& market_id, const BookEvents& events, std::size_t from,
                                    std::size_t before, std::size_t to, double due_at, std::vector<Fill>& fills,
                                    std::vector<VenueClose>& closed, std::size_t& at);
  // Events [from, to) of a recorded stream of several markets (event i of
  // names[markets[i]]), in order, each as replay_events runs it, up to the
  // first at or after `stop_before` (not run) or up to and including the
  // first that hands over fills or closes. A market's side equal to its
  // event before's in this call stays as the venue holds it. Returns the
  // index after the last event run; throws SdkError as replay_events does,
  // or for an event naming no market of `names`. A venue that stores books
  // hands `tail` (when given) the last event's book, as read_book would give
  // it after the call; one that does not leaves `tail` uncalled.
  virtual std::size_t replay_mixed(const std::vector<std::string>& names, std::span<const std::int32_t> markets,
                                   const BookEvents& events, std::size_t from, std::size_t to, double stop_before,
                                   std::vector<Fill>& fills, std::vector<VenueClose>& closed, std::size_t& at,
                                   ReplayTail* tail = nullptr);
  // The lot size of a market: every fill of it is a whole number of lots.
  // Throws SdkError (validation) for a lot that is not finite and positive.
  void set_lot_size(const std::string& market_id, double lot);
  // The market's lot size (the venue's default unless set for the market; 0:
  // none).
  double lot_size(const std::string& market_id) const;
  std::vector<Fill> poll_fills() override;
  // Takes back the storage of a batch poll_fills handed over, emptied, to
  // hold the next fills (kept only while the buffer has none of its own).
  void recycle_fill_storage(std::vector<Fill>&& spent);
  // The orders the venue closed on its own since the last call (expired at
  // their tick, or refused when they reached the book), so the engine can
  // close its own record of them with the venue's reason.
  std::vector<VenueClose> take_closed();
  // Puts closes taken by match_and_take back in front of any made since,
  // for a caller that could not act on them.
  void restore_closed(std::vector<VenueClose>&& closed);
  // Forgets every order that is no longer open; returns how many.
  virtual std::size_t prune_finished() = 0;

  // Credits the account with `size` of the market's side, as tokens brought in
  // from outside the venue. Throws SdkError (validation) for a size that is
  // not finite and positive.
  void deposit(const std::string& market_id, Side side, double size);
  // What the account holds of the market's side (open sells included).
  double held(const std::string& market_id, Side side) const;

  // ---- the terms of the venue it stands in for
  // That venue's order rules, applied to every order before it reaches
  // matching (nothing: none). ArgError (ValueError) for an unknown venue.
  void set_venue_rules(std::optional<std::string_view> venue);
  // Under Kalshi's rules the venue nets each market into one position; read
  // without the lock (order entry asks it of every order).
  bool nets_positions() const override { return nets_.load(std::memory_order_acquire); }
  // The market's terms from time `from` on (nothing: from the start); a later
  // time adds a change (a new tick size), the same time replaces.
  void set_market_terms(const std::string& market_id, MarketTerms terms, std::optional<double> from);
  // The market's terms in force at time t, if any.
  std::optional<MarketTerms> market_terms(const std::string& market_id, double t) const;
  // The venue whose order rules apply (None: none).
  VenueRules venue_rules() const;
  // The smallest order size the venue's rules take for the market at time
  // t (0: none checked).
  double min_order_size(const std::string& market_id, double t) const;
  // The fee model in force for the market at time t: the schedule's, else
  // the flat rates the venue was built with.
  FeeModel fee_model(const std::string& market_id, double t) const;
  // The flat (maker, taker) rates the venue was built with.
  std::pair<double, double> flat_fee_rates() const { return {flat_maker_rate_, flat_taker_rate_}; }
  // Fees by the schedule (nothing: the flat rates the venue was built with).
  void set_fee_schedule(std::optional<FeeSchedule> schedule);
  // The account's cash (nothing: no limit). Buys reserve what they can cost
  // while open; an order the free cash cannot cover is refused as the venue
  // refuses it. Fills settle from the balance, which is kept with or without
  // a limit. ArgError (ValueError) for an amount that is not finite.
  void set_cash(std::optional<double> amount);
  // (balance, reserved by open buys).
  std::pair<double, double> cash() const;
  // Whether the account's cash limits its orders (set_cash with an amount).
  bool cash_limited() const;
  // The run's clock, for a venue without a clock of its own (the paper
  // venue): which terms and fees are in force (0: the wall clock).
  void set_run_time(double t);
  // Pays out a resolved market's position, `payout` per contract of `side`.
  // Under a netting venue's rules (Kalshi) the venue pays what it holds of
  // the market, whatever the engine's count of that side: its own netted
  // position is what the account holds.
  void settle_position(const std::string& market_id, Side side, double size, double payout) override;
  void resettle_position(const std::string& market_id, Side side, double size, double old_payout,
                         double payout) override;
  // The market resolved at `yes_payout` per YES contract: under a netting
  // venue's rules, pays out what the venue still holds of it (nothing once
  // settle_position paid the engine's positions, which follow the venue's
  // netting); otherwise nothing (settle_position paid each position).
  void settle_market(const std::string& market_id, double yes_payout);

 protected:
  // Whether orders meet a venue's rules or a cash limit here (else none of
  // the checks below costs a look at the time). Lock held.
  bool terms_apply() const { return venue_rules_ != VenueRules::None || cash_limited_; }
  // The terms in force for the market at time t, or null. Lock held.
  const MarketTerms* terms_at(const std::string& market_id, double t) const;
  // The venue's rule refusal of `r` at time t, put in `refused`; true when
  // refused. Lock held.
  bool rules_refused(std::optional<SdkError>& refused, const OrderRequest& r, double t) const {
    if (venue_rules_ == VenueRules::None) [[likely]]
      return false;
    // Polymarket without any market's terms takes any price from its finest
    // tick (0.0001) to 1 less that: one well inside needs no further look.
    if (venue_rules_ == VenueRules::Polymarket && terms_.empty() && r.price >= 0.001 && r.price <= 0.999) [[likely]] {
      refused.reset();
      return false;
    }
    return rules_refused_slow(refused, r, t);
  }
  // The cash refusal of a buy of `r` with nothing of it filled, put in
  // `refused`; true when refused. Lock held.
  bool cash_refused(std::optional<SdkError>& refused, std::string_view venue, const OrderRequest& r, double t) const {
    if (!cash_limited_ || r.order_side != OrderSide::Buy) [[likely]]
      return false;
    return cash_refused_slow(refused, venue, r, t);
  }
  // Throws the venue's refusal of amending open order `o` to the new price
  // or size: its rules for the amended order, and the cash for what a buy
  // grows by. Lock held.
  void check_amend_terms(std::string_view venue, const Order& o, const OrderFees& fees,
                         std::optional<double> new_price, std::optional<double> new_size, double t) const;
  // What an open buy of `remaining` at `price` (a market order, which walks
  // the book whatever its price: at 1, or its price when higher) holds back
  // of the cash: its cost and the most fee it can still be charged; never
  // below 0, infinite when it overflows (no cash covers it). `resting`: the
  // order rests on the book, and is filled only as a maker. Lock held.
  double reservation(const std::string& market_id, OrderType type, double price, double remaining,
                     const OrderFees& fees, double t, bool resting = false) const;
  // The cost of `n` contracts opened by an order at YES limit `limit` (a
  // bid pays up to the limit, an ask gives collateral of up to 1 - limit
  // for the NO side it opens) and the most fee they can still be charged:
  // under the fee rule in force at t or any the schedule brings later (so a
  // step of the schedule never raises what an open order holds back), as a
  // maker only when the order rests. Lock held.
  double collateral(const std::string& market_id, double limit, bool ask, double n, const OrderFees& fees,
                    double t, bool resting = false) const;

  // ---- netting (Kalshi): one signed position per market
  // Kalshi treats every order as a bid or an ask for YES: a NO buy is a YES
  // sell at 1 - p, and a sell beyond what is held opens the other side. Its
  // fills close the opposite side first (paid that side's price) and open
  // the rest (paying its price); cash collateral covers what opens.
  bool netting() const { return venue_rules_ == VenueRules::Kalshi; }  // lock held
  // What the market's open orders of each direction will close first of the
  // holding: asks take the YES held, bids the NO held.
  struct Offered {
    double yes = 0.0;  // remaining of open asks
    double no = 0.0;   // remaining of open bids
  };
  // What an open netted order (YES terms: `bid`, YES limit `price`; a market
  // order at the extreme, whatever it carries) of `remaining` holds back of
  // the cash: the part that
  // opens a position beyond what the orders before it (`offered`, which it
  // joins) close, at collateral(). Lock held.
  double netted_reservation(const std::string& market_id, OrderType type, bool bid, double price, double remaining,
                            const OrderFees& fees, double t, Offered& offered, bool resting = false) const;
  // A new netted order's cash refusal (the venue's text) when the free
  // cash does not cover it; `offered`: the market's open orders'. Lock held.
  bool netted_cash_refused(std::optional<SdkError>& refused, std::string_view venue, const std::string& market_id,
                           OrderType type, bool bid, double price, double size, double t, Offered offered) const;
  // Throws the venue's cash refusal of amending open netted order `o` (YES
  // terms) to the YES price or size given, when the free cash cannot cover
  // what its reservation grows by; `others`: the market's other open
  // orders'. Lock held.
  void check_netted_amend_cash(std::string_view venue, const Order& o, const OrderFees& fees,
                               std::optional<double> yes_price, std::optional<double> new_size, double t,
                               Offered others) const;
  // The fill in the holdings and the cash, as the side's count and the
  // plain cost or proceeds. Under netting() it is first restated as the
  // venue nets it (kalshi::net_fill): `f` becomes the part that closes (or
  // the whole), and the part that opens, when it splits, is returned. Lock
  // held.
  std::optional<Fill> book_fill(Fill& f);
  // Pays out all the venue holds of the market and clears it. Lock held.
  void settle_netted(const std::string& market_id, double yes_payout);
  // The sum of reservation() over the venue's open buys at time t. Lock held.
  virtual double reserved_locked(double /*t*/) const { return 0.0; }
  // The fee of a fill by the schedule, per-order rounding on the order's
  // `fees` (only with a schedule: without one, fills keep the venue's flat
  // rates as always). Lock held.
  double schedule_fee(const Fill& f, OrderFees& fees, double t) const {
    return charge_fee(fees_->at(f.market_id, t), fees, f.price, f.size, f.is_maker);
  }
  bool has_fee_schedule() const { return fees_.has_value(); }
  // The fill settled in the cash: a buy pays its cost and fee, a sell takes
  // its proceeds less the fee. Lock held.
  void settle_cash(const Fill& f) {
    const double value = f.price * f.size;
    cash_ += (f.order_side == OrderSide::Buy ? -value : value) - f.fee;
  }
  // The run's clock, or the wall clock without one. Lock held.
  double run_time_or_now() const;

  // Refuses (order error "<venue>: sell of {} exceeds ...") a sell of `size`
  // beyond what is held less `reserved`, the rest of the open sells of the
  // same market and side. Lock held.
  void check_sell_covered(std::string_view venue, const std::string& market_id, Side side, double size,
                          double reserved) const;
  // The same refusal as a value, put in `refused`: true when the sell is not
  // covered. Lock held.
  bool sell_refused(std::optional<SdkError>& refused, std::string_view venue, const std::string& market_id, Side side,
                    double size, double reserved) const {
    return sell_refused_held(refused, venue, market_id, side, size, reserved, holdings_.held(market_id, side));
  }
  // The same with what is held of the market's side given. Lock held.
  bool sell_refused_held(std::optional<SdkError>& refused, std::string_view venue, const std::string& market_id,
                         Side side, double size, double reserved, double held) const;
  // submit_order for a venue that refuses orders as values (the paper venue
  // and the book simulator: a backtest may meet many refusals, a post-only
  // order that would cross, a sell not covered): what it hands back, thrown.
  std::string submit_throwing(const OrderRequest& request);

  // The buffers' fills and closes swapped into `fills` and `closed` (empty:
  // their storage becomes the buffers'). Lock held.
  void hand_over_locked(std::vector<Fill>& fills, std::vector<VenueClose>& closed) {
    fills.swap(fill_buffer_);
    closed.swap(closed_buffer_);
  }

  // The venue's lot size for markets without their own (0: none). Lock held.
  double lot_for(const std::string& market_id) const;

  bool rules_refused_slow(std::optional<SdkError>& refused, const OrderRequest& r, double t) const;
  bool cash_refused_slow(std::optional<SdkError>& refused, std::string_view venue, const OrderRequest& r,
                         double t) const;

  mutable std::mutex mu_;
  // The venue stood in for, and its terms. All lock held.
  struct TermsFrom {
    double from;
    MarketTerms terms;
  };
  VenueRules venue_rules_ = VenueRules::None;
  std::atomic<bool> nets_{false};  // venue_rules_ == Kalshi
  std::unordered_map<std::string, std::vector<TermsFrom>> terms_;  // each sorted by `from`
  std::optional<FeeSchedule> fees_;
  double cash_ = 0.0;
  bool cash_limited_ = false;
  double run_time_ = 0.0;
  double default_lot_ = 0.0;                             // set once by the venue's constructor
  double flat_maker_rate_ = 0.0;                         // the same: the flat fees without a schedule
  double flat_taker_rate_ = 0.0;
  std::map<std::string, double> lots_;                   // lock held
  std::vector<Fill> fill_buffer_;          // lock held
  std::vector<VenueClose> closed_buffer_;  // lock held
  Holdings holdings_;                      // lock held
};

// Marks the open orders at `positions` in `orders` Canceled with `reason`,
// each confirmed in `report`. Both in-process venues keep each market's open
// orders as positions into their order list; `order_at` gives the order of an
// element of the list.
template <class Orders, class Positions, class OrderAt>
void cancel_open_at(Orders& orders, const Positions& positions, const char* reason, OrderAt order_at,
                    CancelReport& report) {
  for (std::size_t pos : positions) {
    Order& o = order_at(orders[pos]);
    if (!o.is_open()) continue;
    o.status = OrderStatus::Canceled;
    o.status_reason = reason;
    report.confirm(o.id);
  }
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
