// The trading engine: venues, pre-trade risk, the order table, positions,
// fill processing and the journal. Plain C++; the Python class wraps it.
//
// Threads: methods may run concurrently (the Python layer releases the
// interpreter lock around venue calls). The registry fields (venues, netting
// pairs, event registry, expiries) change only under an exclusive borrow of
// the engine, so readers under a shared borrow need no lock; every other piece
// of state guards itself. Each venue's placements and bulk cancels are ordered
// by its VenueGate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/borrow.hpp"
#include "core/fair_mutex.hpp"
#include "core/ids.hpp"
#include "core/orderbook.hpp"
#include "core/recent_ids.hpp"
#include "core/records.hpp"
#include "engine/contingent.hpp"
#include "engine/parity.hpp"
#include "feeds/manager.hpp"
#include "store/db.hpp"
#include "engine/orders.hpp"
#include "engine/positions.hpp"
#include "engine/risk.hpp"
#include "engine/venue_gate.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/factory.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

class Quoter;  // engine/quoter.hpp
class BookSim;  // exchanges/sim/book_sim.hpp
struct QuoteState;  // engine/quoter.hpp
struct QuoteTargets;  // engine/quoter.hpp
struct QuoterSpec;

// The Engine constructor's keyword arguments: the primary venue's settings,
// the risk limits and the journal.
struct EngineOptions : VenueSettings {
  std::optional<RiskConfig> risk_config;
  std::optional<std::string> db_path;
};

// What the last recover_state found when it compared the journal with the
// live venues (all zero without a journal or live venue).
struct Reconciliation {
  std::uint32_t restored = 0;  // journalled open orders taken back into the order table
  std::uint32_t adopted = 0;   // orders open at a venue that the journal lacked
  std::uint32_t closed = 0;    // journalled open orders the venue no longer holds
  std::uint32_t fills = 0;     // fills made while the engine was down
  std::uint32_t unlisted = 0;  // venues that could not list their open orders
  // Adopted orders whose fills the restart's poll did not read in full: the
  // order carries the venue's filled size, positions and the journal lack
  // `unread` of it. Kept over later recoveries of the same engine; the fills
  // of it read later go to positions and the journal alone, moving `booked`
  // up, and the entry goes once they hold the venue's filled size.
  struct Unread {
    std::string exchange;
    std::string order_id;
    std::string market_id;
    double venue_filled = 0.0;  // the venue's filled size at its listing
    double booked = 0.0;        // of it, the fills read and booked
    double unread = 0.0;        // venue_filled - booked
    // When the venue's listing came back (unix seconds): the fills it counts
    // were made before then, a fill stamped later is the order's own.
    double listed_at = 0.0;
  };
  std::vector<Unread> unread;
};

// What one venue's part of the last bulk cancel left: the engine's orders the
// venue confirmed cancelled (now closed) and those it did not (still open).
struct VenueCancelOutcome {
  std::uint64_t reported = 0;  // the venue's own count of orders it cancelled
  std::vector<std::string> confirmed;
  std::vector<std::string> still_live;
  // Of still_live, those the venue named as not cancelled (all of them when
  // it failed): the ones asking again may change. An order the venue did not
  // name (held under its client id, outcome unknown) is not among them.
  std::vector<std::string> refused;
  std::optional<std::string> error;  // the venue's failure, when it cancelled nothing
};

// The last cancel_all, cancel_market, kill switch (or its retry) or shutdown.
struct CancelOutcome {
  std::string operation;  // "cancel_all", "cancel_market", "kill_switch", "shutdown", ...
  std::map<std::string, VenueCancelOutcome> venues;
};

// Raised by submit_order when the venue left an order's outcome unknown: the
// order stays open in the order table under its client id.
class OrderOutcomeHeld : public OrderOutcomeUnknown {
 public:
  OrderOutcomeHeld(const SdkError& error, std::string client_id)
      : OrderOutcomeUnknown(error), client_id_(std::move(client_id)) {}
  const std::string& client_id() const { return client_id_; }

 private:
  std::string client_id_;
};

// What happened to an order, as a strategy hears of it (Engine::take_order_events).
struct OrderEvent {
  enum class Kind : std::uint8_t { Accepted, Refused, Cancelled, Expired };
  Kind kind = Kind::Accepted;
  std::string order_id;  // empty for a refusal
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double price = 0.0;
  // Accepted, refused: the order's size; cancelled, expired: what was left unfilled.
  double size = 0.0;
  // Refused: the refusal's text as raised; cancelled, expired: the venue's or
  // the engine's reason; accepted: empty.
  std::string reason;
  double timestamp = 0.0;  // the run's clock (Engine::run_now)
  std::string exchange;
  // Refused: who refused it, the engine's pre-trade checks (risk) or the
  // venue (its answer, or its rules and cash applied before sending).
  enum class RefusedBy : std::uint8_t { None, Risk, Venue };
  RefusedBy refused_by = RefusedBy::None;
};
// "accepted", "refused", "cancelled", "expired".
const char* order_event_kind_name(OrderEvent::Kind kind);
// "risk", "venue", or "" for an event that is no refusal.
const char* refused_by_name(OrderEvent::RefusedBy by);

// Whether a failed submission is the order's refusal (risk, the order's own
// terms, the venue answering no) rather than a failure to ask (transport,
// credentials, an unknown outcome, an internal fault).
bool is_order_refusal(const SdkError& error);

class Engine {
 public:
  // Fill ids remembered for de-duplication: above this many, the oldest
  // 10,000 are forgotten.
  static constexpr std::size_t kSeenFillCapacity = 50'000;

  explicit Engine(const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  BorrowFlag& borrow_flag() { return borrow_; }

  // ---- venue registry
  std::string add_exchange(const VenueSettings& settings);
  // Registers a ready client under its venue name (refused when taken).
  void add_client(std::unique_ptr<Exchange> client);
  const std::string& exchange_name() const { return primary_exchange_; }
  std::vector<std::string> exchange_names() const;
  std::size_t exchange_count() const { return exchanges_.size(); }
  // The registered name used and its client; ValueError "unknown exchange: {}".
  // The name is the engine's own copy (the primary's, or the registry's key),
  // living as long as the venue.
  std::pair<const std::string&, Exchange*> resolve_exchange(const std::optional<std::string>& name) const;
  // The same for a name given (no optional made of it; the primary's without a lookup).
  std::pair<const std::string&, Exchange*> venue_named(const std::string& name) const;

  // ---- live venues (engine_venues.cpp)
  // The shared venue runtime, built on first need; RuntimeError
  // "failed to create runtime: ..." when it cannot be.
  std::shared_ptr<net::Runtime> ensure_venue_runtime();
  // What a venue of that name is built with: the venue runtime on demand,
  // and the start of the client's fill history when the journal tells one:
  // its newest fill of that venue, or the creation of the oldest order it
  // holds open there when earlier (the journalled fills from that time on
  // are marked seen, so their second report is dropped).
  VenueContext venue_context(const std::string& venue_name);
  // Polymarket account queries on the named venue (none: the primary). The
  // scoring check answers false for another venue; the balance queries refuse
  // one with ValueError. Venue failures are RuntimeError with the method's prefix.
  bool check_order_scoring(const std::string& order_id, const std::optional<std::string>& exchange);
  std::pair<double, double> get_balance_allowance(const std::optional<std::string>& exchange);
  std::pair<double, double> get_token_balance_allowance(const std::string& token_id,
                                                        const std::optional<std::string>& exchange);
  // Limitless (engine_limitless.cpp): the exchange contract of a market slug
  // on the named venue (none: "limitless"). ValueError "exchange '{}' not
  // registered", "exchange '{}' is not a Limitless exchange", or "failed to
  // register exchange address: ..." for an address that is not 20 hex bytes.
  void register_limitless_exchange_address(const std::string& slug, const std::string& address_hex,
                                           const std::optional<std::string>& exchange);

  // ---- order entry
  // The road of one order: risk, event limit, order table, venue, journal.
  std::string submit_order(const OrderRequest& request, const std::optional<std::string>& exchange);
  // The same with a risk refusal put into `refused` (and an empty id
  // returned) instead of thrown: the binding raises it as the thrown one
  // would be. Anything else throws as above.
  std::string submit_order_refusable(const OrderRequest& request, const std::optional<std::string>& exchange,
                                     std::optional<SdkError>& refused);
  // Whether submit_order to that venue stays in memory from start to end: an
  // in-process venue and no journal, so neither the call nor any lock it
  // waits for is ever held across I/O. False for an unknown name.
  bool order_entry_in_memory(const std::optional<std::string>& exchange) const;

  // ---- order controls
  // One order on the venue that holds it; records the cancel on success.
  void cancel(const std::string& order_id);
  std::uint32_t cancel_all();
  std::uint32_t cancel_market(const std::string& market_id);

  struct QuotesOutcome {
    std::vector<std::string> order_ids;  // the orders placed, in order
    std::optional<SdkError> error;       // the failure that stopped the loop
    std::optional<ArgError> arg_error;
  };
  QuotesOutcome submit_quotes(const std::string& market_id, const std::vector<Quote>& quotes, Side side,
                              const std::optional<std::string>& token_id, bool neg_risk,
                              const std::optional<std::string>& exchange);
  std::string submit_market_order(const std::string& market_id, Side side, OrderSide order_side, double size,
                                  const std::optional<std::string>& token_id, bool neg_risk,
                                  const std::optional<std::string>& exchange);
  std::string submit_order_smart(const OrderRequest& request, const std::optional<std::string>& fallback);
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size);
  std::uint64_t evict_stale_orders(double max_age_secs);

  // ---- runtime parameters, kill switch, baselines, status
  void update_param(const std::string& key, double value);
  void update_params_batch(const std::vector<std::pair<std::string, double>>& params);
  std::optional<double> get_param(const std::string& key) const;
  std::map<std::string, double> get_all_params() const;
  bool remove_param(const std::string& key);
  // Turns the switch on, journals it and cancels every order everywhere.
  void activate_kill_switch(const std::string& reason);
  // Whether the kill switch's cancels left orders the venues refused or did
  // not answer for; retry_kill_cancels asks those venues again (tick,
  // poll_fills) until each such order is confirmed or no longer refused.
  bool kill_cancels_pending() const;
  void retry_kill_cancels();
  void deactivate_kill_switch();
  // The day's P&L the drawdown test reads is the engine's own (see day_pnl)
  // unless the strategy pushes its own figure here; that figure then rules
  // until the next reset_daily_pnl / reset_high_water_mark.
  void update_daily_pnl(double pnl) { risk_.update_daily_pnl(pnl); }
  // The capital the drawdown percentage is measured against (0: none; the
  // percentage limit is then not applied). ValueError when not finite or negative.
  void set_daily_baseline(double baseline);
  void reset_daily_pnl();
  void reset_high_water_mark();
  EngineStatus status() const;

  // ---- positions and persistence
  std::uint32_t sync_positions(const std::optional<std::string>& exchange);
  std::size_t snapshot_positions();
  // Rebuilds positions from the journal, then reconciles every live venue
  // with it (see reconcile_venue); returns the open positions.
  std::uint32_t recover_state();
  Reconciliation last_reconciliation() const;
  CancelOutcome last_cancel_outcome() const;
  void start_run(const std::string& strategy_name);
  void end_run();
  std::optional<std::string> db_run_id();
  std::vector<std::string> db_open_order_ids();

  // ---- fills
  // De-duplicates, journals and applies a batch; returns the number of new fills.
  std::uint64_t process_exchange_fills(std::vector<Fill> fills);
  // Matches a simulated venue at a mid (or its stored book) and processes the
  // venue's new fills.
  std::uint64_t tick(const std::string& market_id, double mid_price, const std::optional<std::string>& exchange);
  void update_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks, double timestamp,
                   const std::optional<std::string>& exchange);
  // Trade prints of a market for a simulated venue (the paper venue ignores
  // them); ValueError on any other venue and for an unusable print.
  void update_trades(const std::string& market_id, const std::vector<Print>& prints,
                     std::optional<double> timestamp, const std::optional<std::string>& exchange);
  // The lot size of one market on a simulated venue; ValueError on any other
  // venue and for a lot that is not finite and positive.
  void set_lot_size(const std::string& market_id, double lot, const std::optional<std::string>& exchange);
  // Runs a recorded stream as update_trades, update_book and tick would, event
  // by event, on a BookSim venue (ValueError on any other). After an event
  // whose tick delivered fills, or whose time reached the next multiple of
  // `timer` seconds, calls on_event(time, fills) with no engine lock held;
  // what it throws stops the run there. `check` runs between events (it may
  // throw to stop the run); it runs every few events. Returns every fill the
  // run processed.
  using ReplayCallback = std::function<void(double, const std::vector<Fill>&)>;
  std::vector<Fill> replay_book(const std::string& market_id, const BookEvents& events,
                                const std::optional<std::string>& exchange, const ReplayCallback& on_event,
                                std::optional<double> timer, const std::function<void()>& check);
  // Runs events [from, to) of a recorded stream of several markets in order
  // (event i is of market names[markets[i]]), each as replay_book runs it,
  // and stops before the first event at or after `stop_before` and after the
  // first event that delivered fills or closed orders (those fills are
  // processed and appended to `fills`). Returns the next event's index.
  // `tail` as the venue's replay_mixed takes it (left uncalled while a
  // quoter runs).
  std::size_t replay_markets(const std::vector<std::string>& names, std::span<const std::int32_t> markets,
                             const BookEvents& events, std::size_t from, std::size_t to, double stop_before,
                             std::vector<Fill>& fills, const std::optional<std::string>& exchange,
                             ReplayTail* tail = nullptr);
  // ---- re-quotes and the native quoter (engine_quote.cpp)
  struct RequoteOrder {
    OrderSide order_side = OrderSide::Buy;
    double price = 0.0;
    double size = 0.0;
    Side side = Side::Yes;
  };
  // Cancels the market's open orders on the venue and submits `orders` as
  // GTC limit orders through the order road (submit_order_refusable); with
  // `keep`, an open order of the same side, order side, price and remaining
  // size as one of `orders` stays (its place in the queue too) and stands
  // for it. The ids in the order of `orders` (empty: refused, told as an
  // event); a failure that stopped it in `error` / `arg_error`.
  QuotesOutcome requote(const std::string& market_id, const std::vector<RequoteOrder>& orders,
                        const std::optional<std::string>& exchange, bool keep);
  // A re-quote's ids, in the order of its orders: a few short venue ids, held
  // without an allocation.
  using QuoteIds = boost::container::small_vector<std::string, 4>;
  // requote on the primary venue, for a caller that holds its rows and the
  // market's text where they are: the ids go to `ids` (those placed before a
  // failure too), the failure to `error` / `arg_error`.
  void requote_primary(std::string_view market_id, std::span<const RequoteOrder> orders, bool keep, QuoteIds& ids,
                       std::optional<SdkError>& error, std::optional<ArgError>& arg_error);
  // Attaches the native quoter (none: detaches it). While attached, replays
  // run it after each book event of a market it quotes, event by event.
  void set_quoter(std::optional<QuoterSpec> spec);
  bool has_quoter() const { return quoter_ != nullptr; }
  // The quoter's turn at a book event whose fills stopped the replay: taken
  // by the caller once it has handled the fills (false: none waiting).
  bool run_pending_quote();
  // Whether order events wait to be taken (a runner's cheap look between callbacks).
  bool order_events_waiting();
  // Whether an in-process venue holds what orders sent since the last
  // settle_sent did (a walk, fills, closes) for its market's next event (a
  // runner's cheap look between callbacks).
  bool sent_waiting() const;
  // Settles it now, at the run's time: the venues' settle_sent, the fills
  // through the fill path (positions, journal) and the closes recorded, as a
  // tick would. The fills; none when nothing was waiting.
  std::optional<std::vector<Fill>> settle_sent();
  // What in-process venues with a response latency hold back: the earliest
  // time a fill or close is due to reach the engine (infinity: none).
  double response_due() const;
  // Hears the venues' fills and closes due by `until`: the fills through
  // the fill path (positions, journal), the closes recorded, a quoter told
  // of its fills (its turn then waits for run_pending_quote, at `until`).
  // The fills.
  std::vector<Fill> hear_responses(double until);
  // Whether replays stop before an event at or after a response's time, for
  // the caller to hear it then (else the event hands it over).
  void stop_at_responses(bool on);
  // Where resting orders join their level's queue on the book simulators:
  // "level" (as ever), "front" or "behind" (engine_coarse.cpp). ArgError on any other.
  void set_queue_join(std::string_view mode);
  // Asks every live venue for new fills (no engine state changes).
  std::vector<std::vector<Fill>> collect_live_fills();
  // Processes what collect_live_fills returned; the sum of new fills.
  std::uint32_t process_collected_fills(std::vector<std::vector<Fill>> batches);
  void process_fill(const Fill& fill);
  std::vector<Fill> recent_fills() const;

  // ---- venues' private streams (engine_push.cpp)
  // Waits at most `timeout` for a venue's stream to push something (a fill,
  // an order state, a reversal); true when something was pushed since the
  // last take_pushed (at once, without a lock, when it already was).
  bool wait_pushed(std::chrono::nanoseconds timeout);
  // What take_pushed took.
  struct PushedTake {
    std::uint32_t fills = 0;   // new fills applied
    std::uint32_t orders = 0;  // pushed order states that closed an order
    // Each reversal booked, as the strategy hears of it: the fill undone,
    // with its size and fee negated.
    std::vector<Fill> reversed;
  };
  // Takes what every venue's stream pushed: the fills of each venue that is
  // streaming through the fill path poll_fills uses (de-duplicated,
  // journalled, applied), then the reversals, then the order states.
  PushedTake take_pushed();
  // A venue's word on one of its orders: a cancel or expiry closes it as the
  // venue's close does (order table, journal, an order event with the
  // venue's reason), a rejection closes it as refused by the venue; an
  // acceptance changes nothing the engine told already. A state of an order
  // the engine does not know is logged and ignored. True when it closed one.
  bool apply_order_state(const std::string& venue, const PushedOrderState& state);
  // Books the exact reverse of a fill the venue undid (position, realized
  // P&L and fee as before it) and journals it (fill_reversals); the reversal
  // as the strategy hears of it, or nothing when the fill is not one this
  // engine applied in this process or was reversed already.
  std::optional<Fill> reverse_fill(const std::string& venue, const ReversedFill& reversal);

  // ---- queries
  std::vector<Order> open_orders() const { return orders_.open_orders(); }
  std::vector<Order> open_orders_for_market(const std::string& market_id) const {
    return orders_.open_orders_for_market(market_id);
  }
  std::vector<Position> positions() const { return positions_.open_positions(); }
  std::vector<Position> positions_for_market(const std::string& market_id) const {
    return positions_.positions_for_market(market_id);
  }
  // Journalled (position_marks) when it moved a position, so that a report
  // replays the engine's unrealized P&L.
  void update_mark_price(const std::string& market_id, Side side, double mark_price);

  // ---- the run's clock, settlement and order events (engine_run.cpp)
  // The run's clock in Unix seconds: once set, the risk checks (token bucket,
  // duplicate window) and the market-expiry lifecycle measure time on it
  // instead of the wall clock. The replays set it to each event's time.
  // ValueError when not finite. A store and, with the day rollover on, one
  // comparison: cheap enough for every replayed event.
  void set_run_time(double t);
  // The run's time, or none while it was never set.
  std::optional<double> run_time() const;
  // The run's time, or the wall clock while none was set.
  double run_now() const;
  // While on, a new day starts (as reset_daily_pnl) whenever the run's clock
  // passes a UTC midnight.
  void set_day_rollover(bool on);
  // The market resolved with `payout` per YES contract (NO: 1 - payout): its
  // open orders are cancelled (reason "market resolved"), each position of it
  // closes by a settlement fill at its side's payout through the fill path
  // (positions, realized P&L, journal), then its venue settles the holding.
  // `exchange`: only that venue's orders and positions (none: every venue's).
  // Returns the settlement fills; a second call finds nothing to settle.
  std::vector<Fill> settle_market(const std::string& market_id, double payout, double timestamp,
                                  const std::optional<std::string>& exchange);
  // What settle_market does first: each in-process venue that matches
  // stored books (every one, or only `exchange`) walks the market's last book
  // for its open orders, as the live venue fills a crossing order on arrival.
  // With `at` (the resolution's time) the market resolved then: orders that
  // reached those venues before it trade first, on the book of their time,
  // and from then on the market is closed (every venue settled refuses its
  // orders, the in-process ones cancel what is open or still on its way).
  // Returns the fills made (processed through the fill path).
  std::uint64_t trade_before_settlement(const std::string& market_id, const std::optional<std::string>& exchange,
                                        std::optional<double> at = std::nullopt);
  // The venue changed a market's result after it was settled here (Kalshi:
  // determined, disputed, then amended): each settlement fill of it at
  // another payout is undone (journalled in fill_reversals, reason "result
  // amended") and booked again at `payout` under a new settlement id, every
  // side and venue of the market in one journal transaction; a position
  // snapshot follows. Returns
  // (the fills undone, each with its size and fee negated; the new
  // settlement fills); both empty when nothing was settled at another payout.
  std::pair<std::vector<Fill>, std::vector<Fill>> resettle_market(const std::string& market_id, double payout,
                                                                  double timestamp,
                                                                  const std::optional<std::string>& exchange);
  // Whether the market was settled on the venue (registered name): the venue
  // then refuses every new order of it.
  bool market_resolved(const std::string& venue, const std::string& market_id) const;
  // Every venue (or only `only`) holds the market resolved from now on.
  void mark_resolved(const std::string& market_id, const std::optional<std::string>& only);
  // Order events are kept while on (turning off drops those not taken);
  // with refusals_only, only refusals are (a runner that only counts them).
  void set_order_events(bool on, bool refusals_only = false);
  bool order_events_on() const { return order_events_on_.load(std::memory_order_relaxed); }
  // The events kept since the last take, oldest first.
  std::vector<OrderEvent> take_order_events();
  // While on (and order events on), a refused order (see is_order_refusal)
  // is told as an event: the binding's submit_order returns None for it and
  // submit_quotes leaves an empty id in the leg's place and goes on.
  void set_refusals_as_events(bool on) { refusals_as_events_.store(on, std::memory_order_relaxed); }
  // Whether a refusal is now told as an event instead of raised: refusals
  // as events and order events both on (a refusal is never dropped unheard).
  bool refusals_told_as_events() const {
    return refusals_as_events_.load(std::memory_order_relaxed) && order_events_on();
  }

  // ---- components (for the other engine paths and tests)
  RiskManager& risk() { return risk_; }
  OrderManager& orders() { return orders_; }
  PositionManager& positions_manager() { return positions_; }
  bool has_database() const { return db_ != nullptr; }
  // The gate ordering a registered venue's placements against its bulk
  // cancels; InternalError for a name not registered.
  VenueGate& venue_gate(const std::string& venue_name) { return gate_of(venue_name); }

  // Runs `op` on the database under its mutex. Failures are logged with the
  // label and never raised. Without a database nothing happens.
  void with_database(const char* label, const std::function<void(Database&)>& op);
  // Journal group commit (see Database::set_group_commit): one commit per
  // `every` journal writes; 0 or 1 commits each write on its own. Without a
  // journal nothing happens. flush_journal commits the open group now and
  // raises the database's failure.
  void set_journal_group_commit(std::uint32_t every);
  void flush_journal();

  // Netting pairs and the event registry (writers under the exclusive borrow).
  void set_netting_pair(std::string market_a, std::string market_b);
  const std::vector<std::pair<std::string, std::string>>& netting_pairs() const { return netting_pairs_; }
  void register_event(const std::string& event_id, const std::vector<std::string>& market_ids);
  std::map<std::string, std::vector<std::string>> registered_events() const;
  std::optional<std::string> market_event_id(const std::string& market_id) const;
  double event_exposure(const std::string& event_id) const;
  std::vector<Position> event_positions(const std::string& event_id) const;

  // ---- contingent orders
  std::string add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                            double trigger_price, const std::optional<std::string>& exchange);
  std::string add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                              double trigger_price, std::optional<double> trigger_pnl,
                              const std::optional<std::string>& exchange);
  std::tuple<std::string, std::string, std::string> submit_bracket(const OrderRequest& request, double stop_trigger,
                                                                   double take_profit_trigger,
                                                                   std::optional<double> take_profit_pnl,
                                                                   const std::optional<std::string>& exchange);
  std::uint32_t check_contingent_triggers(const std::string& market_id, double current_price);
  bool cancel_contingent(const std::string& contingent_id) { return contingent_.cancel(contingent_id); }
  std::vector<ContingentOrder> pending_contingent_orders() const { return contingent_.pending(); }

  // ---- market-expiry lifecycle
  void set_market_expiry(const std::string& market_id, double expiry_ts);
  void set_lifecycle_lead_secs(double secs) { lifecycle_lead_secs_ = secs > 0.0 ? secs : 0.0; }
  std::vector<std::string> check_lifecycle();
  std::map<std::string, double> market_expiries() const { return {market_expiries_.begin(), market_expiries_.end()}; }
  bool is_market_expired(const std::string& market_id) const;

  // ---- feeds, tick store, scans and arbitrage executions (engine_feeds.cpp)
  // The feed manager, built by the first start_feed (or on demand here);
  // null before. RuntimeError "failed to start feed manager: ..." when its
  // runtime cannot be built.
  FeedManager* feed_manager() { return feeds_.get(); }
  FeedManager& ensure_feed_manager();
  // Gives the engine a ready manager (in-process producers, tests); refused
  // with ValueError once the engine has one.
  void install_feed_manager(std::unique_ptr<FeedManager> manager);
  // `blocking` wraps the steps of a start that may block (see FeedManager).
  void start_feed(const std::string& name, const std::string& feed_type, const std::string& symbol,
                  const std::string& url, double interval, const std::string& config_json,
                  const FeedManager::BlockingRunner& blocking = {});
  void stop_feeds();
  void stop_feed(const std::string& name);
  void restart_feed(const std::string& name, const FeedManager::BlockingRunner& blocking = {});
  bool is_feed_running(const std::string& name) const;
  std::optional<FeedSnapshot> feed_snapshot(const std::string& name) const;
  std::map<std::string, FeedSnapshot> all_feed_snapshots() const;
  std::optional<double> feed_age(const std::string& name) const;
  std::optional<OrderbookSnapshot> orderbook_snapshot(const std::string& name) const;
  std::map<std::string, OrderbookSnapshot> all_orderbook_snapshots() const;
  std::optional<FeedMetrics> feed_metrics(const std::string& name) const;
  std::map<std::string, FeedMetrics> all_feed_metrics() const;
  bool record_tick(const std::string& feed_name, const std::string& market_id);
  std::vector<TickRow> query_ticks(const std::string& feed_name, double start_ts, double end_ts, std::uint32_t limit);
  std::uint64_t tick_count(const std::string& feed_name);
  std::uint64_t purge_old_ticks(double max_age_secs);
  std::optional<ParityResult> parity_check(const std::string& market_id, double threshold,
                                           const std::optional<std::string>& feed_name) const;
  std::optional<ParityResult> event_parity_check(const std::string& event_id, double threshold) const;
  struct FeedVenue {
    std::string feed_name;
    std::string exchange;
    double fee_rate = 0.0;
  };
  std::vector<ArbitrageOpportunity> scan_arbitrage(const std::string& market_id,
                                                   const std::vector<FeedVenue>& market_feed_map,
                                                   double max_liquidity) const;
  std::optional<EventArbitrageOpportunity> scan_event_arb(const std::string& event_id, double fee_rate) const;
  std::optional<ParityArbitrageOpportunity> scan_parity_arb(const std::string& market_id,
                                                            const std::string& feed_name, double fee_rate,
                                                            double max_size) const;
  std::optional<LatencyArbOpportunity> scan_latency_arb(const std::string& market_id, const std::string& ref_feed,
                                                        const std::string& market_feed, double sensitivity,
                                                        double min_age_ms, double min_edge, double fee_rate) const;
  std::pair<std::string, std::string> execute_arbitrage(const std::string& market_id, const std::string& buy_exchange,
                                                        const std::string& sell_exchange, double buy_price,
                                                        double sell_price, double size, std::optional<Side> side,
                                                        const std::optional<std::string>& token_id, bool neg_risk);
  std::pair<std::string, std::string> execute_parity_arb(const std::string& market_id, const std::string& exchange,
                                                         double yes_price, double no_price, double size,
                                                         const std::optional<std::string>& token_id, bool neg_risk);
  std::vector<std::string> execute_event_arb(const std::string& event_id, const std::string& direction, double size,
                                             const std::optional<std::string>& exchange, bool proportional,
                                             const std::optional<std::string>& token_id, bool neg_risk);
  // Smart routing's choice from the feed snapshots: the venue with the best
  // ask (Buy) or bid (Sell) among snapshots keyed by a venue name prefix.
  std::optional<std::pair<std::string, double>> smart_route_best(OrderSide side) const;

 private:
  // The first registered venue whose name begins the feed key, else the primary.
  std::string venue_for_feed(const std::string& key) const;
  std::map<std::string, FeedSnapshot> snapshot_table() const;
  // Cancels accepted legs after a refused one; marks Canceled only what the
  // venue confirmed.
  void roll_back_legs(const std::string& exchange, const std::vector<std::string>& order_ids, const char* reason);
  std::unique_ptr<FeedManager> feeds_;

  // submit_order_refusable on a venue already resolved: the primary's gate
  // and in-flight count are at hand, another's are looked up.
  std::string submit_resolved(const OrderRequest& request, const std::string& venue_name, Exchange& venue,
                              bool primary, std::optional<SdkError>& refused);
  // cancel for an order the caller just read in the table as one of
  // `venue`'s: the venue asked straight, with no second look for it; an
  // order held under its client id still goes the whole way.
  void cancel_on(const std::string& order_id, Exchange& venue);
  // requote on a venue already resolved; the ids go to `ids` when given (the
  // native quoter reads none of them).
  void requote_resolved(std::string_view market_id, std::span<const RequoteOrder> orders,
                        const std::string& venue_name, Exchange& venue, bool keep, QuoteIds* ids,
                        std::optional<SdkError>& error, std::optional<ArgError>& arg_error);
  double netted_notional(double notional) const;
  // What a sell on (market, side) can take off without opening or flipping a
  // position: the holding less the sells open on that side (the order
  // `except_id` left out: an amendment replaces it).
  // With `netted` (a netting venue), what the side held can give up: the
  // holding less the open orders that close it there (its sells and the
  // other side's buys).
  double sell_reducible(const std::string& market_id, Side side, const std::string& except_id = {},
                        bool netted = false) const;
  // An order of `size` as the venue `venue` trades it against the engine's
  // holding, when that venue nets a market into one position; none else.
  std::optional<NettedOrder> netted_order(const Exchange& venue, const OrderRequest& request, double size) const;
  void check_event_limit(const OrderRequest& request, const NettedOrder* netted = nullptr) const;
  // Makes one change to an order and journals the order's resulting row. With
  // a journal both happen under the database mutex, so the rows of one order
  // land in the order of its changes whatever the threads do; `change` returns
  // the row to write, or nothing when it changed nothing worth a row.
  template <class Change>
  std::optional<Order> change_order(const char* label, Change&& change) {
    // A template, not a std::function: the order road's captures would
    // otherwise cost an allocation per change.
    if (!db_) return change();
    std::lock_guard lk(db_mu_);
    std::optional<Order> row = change();
    if (row) journal_order_row_locked(label, *row);
    return row;
  }
  void journal_order_row_locked(const char* label, const Order& row);  // db_mu_ held
  // Journals the reference the venue's client knows a new order by, when it
  // has one (see Exchange::order_reference).
  void journal_order_reference(const Exchange& venue, const std::string& venue_name, const std::string& order_id);
  // Runs op on the database with db_mu_ already held; failures are logged.
  // A template: the journal's per-fill step must not allocate a std::function.
  template <class Op>
  void run_database_locked(const char* label, Op&& op) {
    try {
      op(*db_);
    } catch (const SdkError& e) {
      log_database_failure(label, e.detail());  // the library's own message, without a kind prefix
    } catch (const std::exception& e) {
      log_database_failure(label, e.what());
    }
  }
  void log_database_failure(const char* label, std::string_view error);
  // Only orders that were accepted and are still live hold a duplicate-window
  // entry: one that was refused or has finished gives its entry back.
  void release_fingerprint(const OrderRequest& request);
  void release_fingerprint(const Order& order);
  // Marks ids seen; returns the fills not seen before, in order.
  std::vector<Fill> dedup(std::vector<Fill> fills, bool log_duplicates);
  void forget_oldest_seen();  // seen_mu_ held
  // A fill whose order is not in the table while a placement on its venue is
  // in flight: parked whole (nothing of it applied or journalled) until that
  // placement puts its order in, so the fill never comes before the order's
  // own row. False when the order is in the table by now or nothing is in
  // flight: the caller applies the fill.
  bool park_unplaced(const Fill& fill);
  // Applies fills no order came for (parked ones whose placement ended) to
  // positions and the journal; failures are logged.
  void apply_strays(std::vector<Fill>& fills) noexcept;
  // Applies a new fill to positions and its order (`to_order`) and journals
  // both rows; with `may_park`, a fill of an order still being placed waits
  // for it (park_unplaced).
  void apply_fill(const Fill& fill, bool journal_order_row, bool may_park, bool to_order = true);
  // Moves the fills into the history; `fills` keeps its storage (its
  // elements emptied) for the caller to reuse.
  void append_fill_history(std::vector<Fill>& fills);
  // Copies one fill into the history: the newest slot, or the oldest one's
  // once the ring is full (its texts' storage reused).
  void remember_fill(const Fill& fill);
  // process_exchange_fills on a batch in place: `fills` keeps its storage.
  std::uint64_t process_fills_in_place(std::vector<Fill>& fills);
  // process_exchange_fills for a caller that keeps the whole batch as it
  // was (duplicates and all): nothing is copied or moved.
  void process_fills_kept(std::span<const Fill> fills);
  // The restart's own poll of a venue while it adopts orders (reconcile_venue
  // holds one placement in flight for them).
  struct RestartPoll {
    const std::string& venue;
    const std::unordered_set<std::string>& adopting;           // ids of the orders to adopt
    std::unordered_map<std::string, std::vector<Fill>> taken;  // their fills, applied already
  };
  // A fill not seen before: applied (logged as processed), or, when unsound,
  // dropped with a warning (false). With `restart`, see take_at_restart.
  bool apply_fresh_fill(const Fill& f, RestartPoll* restart = nullptr);
  // In the restart's poll, a fill of an order to adopt, or of no order that a
  // placement in flight beside the restart's could still claim, goes to
  // positions and the journal where it stands, in the venue's order, rather
  // than waiting parked until the end of the poll: positions built from the
  // fills in another order than the venue's end with another average entry
  // and realized P&L. An order to adopt comes into the table with the
  // venue's filled size, which counts its fills: they go onto no order
  // (kept in `taken`). False when the fill is left to the usual way.
  bool take_at_restart(const Fill& f, RestartPoll& poll);
  // A fill of an adopted order whose filled size the venue gave already
  // counting fills the restart's poll could not read, made before that
  // listing: within that unread part it goes to positions and the journal
  // alone (its order's figure has it), past it onto the order too. False
  // when no such order is named or the fill was made since.
  bool book_unread(const Fill& f);
  // Lists an order whose fills were not all read (in the live list and in `out`); an entry the
  // engine holds for it already is replaced, or with `keep` kept (it knows what was booked since).
  void note_unread(Reconciliation::Unread u, bool keep, Reconciliation& out);
  // Closes an order a simulated venue let expire, or parks the expiry while
  // the order is still on its way into the table.
  // A simulated venue closed the order on its own (expiry, a post-only order
  // reaching the book), with its reason.
  void record_venue_close(const std::string& venue, const std::string& order_id, const std::string& reason);
  // Marks an order Canceled (only when open) and journals it once; the order
  // gives its duplicate-window entry back. The one call that closes it tells
  // the order events (expired for the venue's time-in-force close).
  void record_canceled(const std::string& order_id, const std::string& reason, const char* label);
  // Order events (engine_run.cpp); each does nothing while events are off.
  void note_order_event(OrderEvent::Kind kind, const Order& order, const std::string& reason) {
    if (order_events_on_.load(std::memory_order_relaxed) && !refusals_only_.load(std::memory_order_relaxed))
        [[unlikely]]
      keep_order_event(kind, order.id, order.market_id, order.side, order.order_side, order.price,
                       kind == OrderEvent::Kind::Accepted ? order.size : order.remaining_size, reason, order.exchange);
  }
  void note_accepted(const OrderRequest& request, const std::string& order_id, const std::string& venue) {
    if (order_events_on_.load(std::memory_order_relaxed) && !refusals_only_.load(std::memory_order_relaxed))
        [[unlikely]]
      keep_order_event(OrderEvent::Kind::Accepted, order_id, request.market_id, request.side, request.order_side,
                       request.price, request.size, {}, venue);
  }
  void note_refused(const OrderRequest& request, const std::string& venue, const SdkError& error,
                    OrderEvent::RefusedBy by) {
    if (order_events_on_.load(std::memory_order_relaxed)) [[unlikely]]
      keep_order_event(OrderEvent::Kind::Refused, {}, request.market_id, request.side, request.order_side,
                       request.price, request.size, error.message(), venue, by);
  }
  void keep_order_event(OrderEvent::Kind kind, const std::string& order_id, const std::string& market_id, Side side,
                        OrderSide order_side, double price, double size, const std::string& reason,
                        const std::string& venue, OrderEvent::RefusedBy by = OrderEvent::RefusedBy::None);
  // A refusal thrown on the order road: handed back in `refused` (and told
  // as an event) when it is one; false when the caller must throw it.
  bool hand_back_refusal(const OrderRequest& request, const std::string& venue, const SdkError& error,
                         std::optional<SdkError>& refused, OrderEvent::RefusedBy by);
  // The venue's refusal of an order of a market it settled (its text for a
  // closed market), or nothing while the market is open there.
  std::optional<SdkError> resolved_refusal(const std::string& venue_name, Exchange& venue,
                                           const OrderRequest& request) const;
  // The risk checks' clock: the run's time once set, else the monotonic clock.
  MonotonicInstant risk_instant() const;
  // set_run_time for a replayed event's time: a time that is not finite is passed over.
  void advance_run_time(double t);
  // Starts a new day when `t` is in a later UTC day than the one running.
  void roll_day(double t);

  // What a venue reported for an order id before the order was in the table
  // under that id.
  struct Parked {
    std::vector<Fill> fills;
    std::optional<std::string> closed_reason;  // the venue closed it before its re-key
  };
  // One placement (a venue call that places an order, and the table update
  // after its answer) from start to end; see parked_.
  class Flight {
   public:
    // `count`: the venue's in_flight_ entry when the caller has it already.
    // `venue` is held by reference: the caller's name outlives the flight.
    Flight(Engine& engine, const std::string& venue, std::atomic<std::uint32_t>* count = nullptr);
    ~Flight();
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    // Runs `put` (which puts the order into the table under order_id) and
    // takes what was parked for that id, in one step under parked_mu_.
    template <class Put>
    Parked land(const std::string& order_id, Put&& put) {
      std::lock_guard lk(engine_.parked_mu_);
      put();
      Parked out = engine_.take_parked_locked(venue_, order_id);
      end_locked();
      landed_ = true;
      return out;
    }

   private:
    // parked_mu_ held. The last placement on the venue to end takes what is
    // still parked there into strays_, applied when the flight is over.
    void end_locked();
    Engine& engine_;
    const std::string& venue_;
    std::atomic<std::uint32_t>* count_ = nullptr;  // the venue's in_flight_ entry
    bool landed_ = false;
    std::vector<Fill> strays_;
  };
  // Whether a placement on the venue is in flight (parked_mu_ held).
  bool placing_on(const std::string& venue) const {
    auto it = in_flight_.find(venue);
    return it != in_flight_.end() && it->second.load(std::memory_order_acquire) > 0;
  }
  // Takes what was parked for the venue's order id (parked_mu_ held).
  Parked take_parked_locked(const std::string& venue, const std::string& order_id);
  static std::string parked_key(const std::string& venue, const std::string& order_id);
  // The parked entry for that id, made when new (parked_mu_ held); the fills
  // of an entry dropped to make room go to `spilled`, for the caller to apply.
  Parked& parked_slot(const std::string& venue, const std::string& order_id, std::vector<Fill>& spilled);
  // Applies what was parked for an order that has just reached the table:
  // its fills after the order's own row.
  void settle_parked(const std::string& order_id, Parked parked);

  VenueGate& gate_of(const std::string& venue_name);
  // One venue's bulk cancel, alone with that venue's placements: asks the
  // venue, then closes those of the engine's open orders of that venue (and
  // market, when given) that the venue confirmed, with the reason. The others
  // stay open: each gets a journal row saying the cancel was not confirmed,
  // and one WARN names them all. A venue failure closes nothing (`error`).
  VenueCancelOutcome cancel_in_bulk(const std::string& venue_name, const std::function<CancelReport()>& ask_venue,
                                    const std::optional<std::string>& market_id, const std::string& reason,
                                    const char* label);
  // cancel_in_bulk's cancel-all on every venue, kept as the last outcome.
  CancelOutcome cancel_all_venues(const std::string& operation, const std::string& reason, const char* label);
  void keep_cancel_outcome(CancelOutcome outcome);
  void reset_baselines(const char* message);
  // The day's P&L as status reports it: total P&L minus the day's start.
  double day_pnl() const;
  // Hands the risk manager the day's P&L; called after every change of the
  // positions' P&L (fills, mark prices, recovery).
  void refresh_daily_pnl();
  // The venue left the order under client_id in an unknown state: it stays
  // open and keeps its duplicate-window entry, is journalled and logged, and
  // the caller gets OrderOutcomeHeld.
  [[noreturn]] void hold_unknown_outcome(const std::string& client_id, const std::string& venue_name,
                                         const OrderOutcomeUnknown& error);
  // The held orders of one venue (and market, when given) the venue can look
  // up, looked up again once it answers a bulk cancel: a found one takes the
  // venue's id (closed, and listed in `out.confirmed`, when the venue holds
  // it as finished); one the venue says it never placed is closed as
  // rejected; one it cannot tell about stays held.
  void settle_held_orders(const std::string& venue_name, const std::optional<std::string>& market_id,
                          VenueCancelOutcome& out);
  // One held order looked up again and settled as settle_held_orders says.
  struct HeldSettlement {
    enum class Outcome : std::uint8_t { Unknown, NeverPlaced, Found };
    Outcome outcome = Outcome::Unknown;
    std::string venue_id;  // Found: the venue's id
    bool closed = false;   // Found: finished at the venue, closed here
    std::string why;       // the venue's answer, or why it could not say
  };
  HeldSettlement settle_held(const std::string& client_id, const std::string& venue_name, const std::string& reference,
                             Exchange& venue);
  // The context a venue kind is built with: a live kind's from
  // venue_context, a simulated kind's without a fill-history start (it
  // starts empty at every run).
  VenueContext context_for(const VenueKind& kind);
  // Compares one live venue with the journal's open orders of it: restores
  // them, applies the fills the venue made meanwhile, adopts its orders the
  // journal lacks and closes those it no longer holds. An order the journal
  // closed that the venue still lists open is reopened under its own id
  // (`journalled`: every order the journal holds, as its newest row says).
  void reconcile_venue(const std::string& name, Exchange& venue, const std::vector<Order>& journal_open,
                       const std::vector<Order>& journalled, Reconciliation& out);
  void shutdown();
  // Keeps what the run configuration may show of a venue's settings: never
  // a credential (engine_persist.cpp).
  void note_venue(const std::string& name, const VenueKind& kind, const VenueSettings& settings);
  // The engine's configuration as the JSON text a strategy run records.
  std::string run_config_json() const;

  // replay_markets with a quoter attached (engine_quote.cpp).
  std::size_t replay_quoting(const std::string& venue, SimulatedExchange& sim, const std::vector<std::string>& names,
                             std::span<const std::int32_t> markets, const BookEvents& events, std::size_t from,
                             std::size_t to, double stop_before, std::vector<Fill>& fills);
  // The quoter's decision for the market's book as the venue holds it now.
  void quote_market(const std::string& venue, SimulatedExchange& sim, const std::string& market, double t);
  // The same inside a replay: the venue as resolved and the market's quoter
  // state given (the market's book already known to be due a look).
  void quote_market(const std::string& venue_name, Exchange& venue, const BookSim& book, const std::string& market,
                    double t, QuoteState& st);
  // Re-quotes the market to the quoter's targets (keep: orders that stand as wanted stay).
  void place_quotes(const std::string& venue_name, Exchange& venue, const std::string& market,
                    const QuoteTargets& want);

  BorrowFlag borrow_;
  // The native quoter (shared_ptr: the type stays incomplete here), which
  // market codes of the replay's names it quotes (-1 unknown, 0 no, 1 yes),
  // and a book event whose quote waits for its fills to be handled.
  std::shared_ptr<Quoter> quoter_;
  std::vector<std::int8_t> quoted_codes_;
  std::vector<QuoteState*> quoted_states_;  // by market code, beside quoted_codes_ (null: not quoted)
  const std::vector<std::string>* quoted_names_ = nullptr;
  std::optional<std::pair<std::string, double>> pending_quote_;
  // The touch scan of a replay quoting one market (replay_quoting): the
  // first event from `from` on whose changes may move the touch (bid, ask),
  // `until` (`to` when none), in the events seen through the fields kept
  // here. A run stops at each fill and at its stop time, short of `until`,
  // and the next scan starts where it stopped, `resume`: while the events,
  // the bound and the touch are the same, that scan finds `until` again
  // (only events the first scan passed lie between), so it is not made twice.
  struct TouchScan {
    bool valid = false;
    std::uint64_t serial = 0;  // the events' (BookEvents::serial); 0: not kept
    const std::vector<std::string>* names = nullptr;
    const std::int32_t* markets = nullptr;
    const double* times = nullptr;
    std::size_t events = 0;
    const LevelChange* changes = nullptr;
    std::size_t n_changes = 0;
    const std::size_t* change_ends = nullptr;
    std::size_t from = 0, resume = 0, until = 0, to = 0;
    double from_time = 0.0, until_time = 0.0;
    double bid = 0.0, ask = 0.0;
  };
  TouchScan touch_scan_;
  // The run's clock (NaN: not set), declared before risk_, which reads it.
  std::atomic<double> run_time_{std::numeric_limits<double>::quiet_NaN()};
  // Ends this engine's settlement fill ids: a journal keeps one row per fill
  // id, so a second run settling the same market into it needs ids of its own.
  const std::string settlement_token_ = instance_token();
  std::atomic<bool> day_rollover_{false};
  // The UTC day (Unix days) the day's P&L belongs to; kNoDay until known.
  static constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> current_day_{kNoDay};
  // A time before this one is still within current_day_ (a second short of
  // the next day's start, so the test agrees with the day's own rounding;
  // -inf: not known): an event then starts no day without working its day out.
  std::atomic<double> day_left_{-std::numeric_limits<double>::infinity()};
  // current_day_ set (the rollover's bound with it).
  void set_current_day(std::int64_t day);
  std::atomic<bool> order_events_on_{false};
  std::atomic<bool> refusals_only_{false};
  std::atomic<bool> refusals_as_events_{false};
  std::mutex order_events_mu_;
  std::vector<OrderEvent> order_events_;  // order_events_mu_
  // The markets settled, by venue ("<venue>\0<market>"): the venue takes no
  // new order of them. any_resolved_ spares every order the lock until one is.
  std::atomic<bool> any_resolved_{false};
  mutable std::mutex resolved_mu_;
  std::unordered_set<std::string> resolved_;  // resolved_mu_
  RiskManager risk_;
  OrderManager orders_;
  PositionManager positions_;
  // Shared by the live clients; declared first so it outlives them here.
  std::shared_ptr<net::Runtime> venue_runtime_;
  std::unordered_map<std::string, std::unique_ptr<Exchange>> exchanges_;
  // One gate per registered venue, under the venue's name (written with
  // exchanges_; a gate lives as long as its venue).
  std::unordered_map<std::string, std::unique_ptr<VenueGate>> gates_;
  std::string primary_exchange_;
  bool primary_simulated_ = false;  // the primary venue is an in-process one
  // The primary venue's client, gate and in-flight count, found once: the
  // primary is registered at construction and never removed.
  Exchange* primary_venue_ = nullptr;
  VenueGate* primary_gate_ = nullptr;
  std::atomic<std::uint32_t>* primary_in_flight_ = nullptr;
  std::map<std::string, std::string> venue_notes_;  // venue name -> JSON object text
  std::vector<std::pair<std::string, std::string>> netting_pairs_;
  std::unordered_map<std::string, std::vector<std::string>> event_markets_;
  std::unordered_map<std::string, std::string> market_events_;
  ContingentManager contingent_;
  std::unordered_map<std::string, double> market_expiries_;
  double lifecycle_lead_secs_ = 300.0;

  std::mutex seen_mu_;
  RecentIdSet seen_fill_ids_{kSeenFillCapacity};

  // The wake-up a venue's stream calls from its own thread: a count of
  // pushes, and a condition variable taken only while someone waits. Shared
  // with the listeners, so a late call never reaches a freed engine.
  struct PushSignal {
    std::atomic<std::uint64_t> pushes{0};
    std::atomic<std::uint32_t> waiters{0};
    std::mutex mu;
    std::condition_variable cv;
    void wake();
  };
  std::shared_ptr<PushSignal> push_signal_ = std::make_shared<PushSignal>();
  std::atomic<std::uint64_t> pushes_taken_{0};
  // The live venues' fills of this process, as a reversal needs them: the
  // fill, the size it closed and the entry price it closed at (a sell's).
  // Kept only once a live venue is registered: a backtest pays nothing.
  struct Reversible {
    Fill fill;
    double closed = 0.0;
    double avg_before = 0.0;
    bool reversed = false;
  };
  std::atomic<bool> any_live_venue_{false};
  std::unordered_set<std::string> live_venues_;  // written with exchanges_
  std::mutex reversible_mu_;
  std::unordered_map<std::string, Reversible> reversible_;  // reversible_mu_
  std::deque<std::string> reversible_order_;                // reversible_mu_, oldest first
  // Records a live venue's fill before it is applied (db_mu_ held when there is a journal).
  void note_reversible(const Fill& fill);
  // This process's settlement fills by market, for a re-settlement: each
  // with the entry price its position had, and whether it was undone.
  struct Settled {
    Fill fill;
    double avg_before = 0.0;
    bool undone = false;
  };
  std::mutex settled_mu_;
  std::unordered_map<std::string, std::vector<Settled>> settled_;  // settled_mu_
  void note_settlement(const Fill& fill, double avg_before);
  // The market's settlement fills still standing: this process's, else the
  // journal's (a restart since), without those undone.
  std::vector<Settled> standing_settlements(const std::string& market_id);

  // Storage for a simulated venue's fills at a tick: it goes to the venue in
  // exchange for the venue's batch and keeps that batch's storage for the
  // next tick, so no tick hands storage back under the venue's lock. Taken
  // by one tick at a time (tick_fills_taken_); a tick finding it taken uses
  // its own.
  std::vector<Fill> tick_fills_;
  std::atomic<bool> tick_fills_taken_{false};

  mutable std::mutex fills_mu_;
  // The newest fills, oldest first from fill_history_head_ once the ring is
  // full: a fill takes the oldest one's slot rather than a node of its own.
  std::vector<Fill> fill_history_;
  std::size_t fill_history_head_ = 0;

  // A venue can report a fill (or a simulated venue an expiry) for an order
  // it has just accepted before the placing thread has put the order into the
  // table under the venue's id. While a placement on a venue is in flight,
  // what arrives for an id of that venue the table does not hold is parked
  // here, and the placement takes it when it puts its order in. Putting the
  // order in and the decision to park both happen under parked_mu_, so an
  // arrival either finds the order or is parked for it. A parked fill is not
  // applied yet: neither positions nor the journal hold it before its order's
  // row. Lock order: parked_mu_ before db_mu_.
  std::mutex parked_mu_;
  // Venue -> placements in flight (kept at 0). A count rises without
  // parked_mu_ once its entry exists: a placement counts itself before it
  // calls the venue, so whatever the venue reports for its order comes
  // after, and nothing of it can be parked yet when another placement's end
  // sees the count at zero. It falls only under parked_mu_.
  std::unordered_map<std::string, std::atomic<std::uint32_t>> in_flight_;
  std::unordered_map<std::string, Parked> parked_;            // parked_key -> what arrived
  std::deque<std::string> parked_order_;                      // parked_ keys, oldest first

  mutable std::shared_mutex params_mu_;
  std::unordered_map<std::string, double> params_;
  // Total P&L at the day's start: one word, read on every fill, so an
  // atomic rather than a lock.
  std::atomic<double> pnl_baseline_{0.0};
  // Past the drawdown limit a sell passes only as far as it reduces what is
  // held less the sells open: taken by such a sell's check and held until the
  // order counts among the open sells, so two at once cannot both sell the
  // same holding. Taken on that path only, before any other engine lock.
  std::mutex reducing_mu_;
  std::chrono::steady_clock::time_point start_time_ = std::chrono::steady_clock::now();

  mutable std::mutex reconcile_mu_;
  Reconciliation last_reconciliation_;
  // Whether last_reconciliation_ lists an adopted order with unread fills
  // (set under reconcile_mu_), or a venue's orders are being adopted (one
  // may be listed before a fill of it that looked here finds it in the
  // table): only then does a fill look there.
  std::atomic<bool> unread_open_{false};
  std::atomic<int> adopting_{0};

  mutable std::mutex cancel_outcome_mu_;
  CancelOutcome last_cancel_outcome_;
  // Orders held open under their client id with their outcome unknown, by
  // client id: the venue's name and the reference it can look them up by.
  struct HeldAtVenue {
    std::string venue;
    std::string reference;
  };
  std::mutex held_mu_;
  std::unordered_map<std::string, HeldAtVenue> held_orders_;
  std::atomic<bool> any_held_{false};  // held_orders_ not empty: cancels skip the lock otherwise
  // When each venue's held orders were last looked up before a fill poll.
  std::mutex held_poll_mu_;
  std::unordered_map<std::string, double> held_polled_at_;
  // Each live venue's ledger of the account's own orders, made as the venue
  // is added (written with exchanges_) and handed to its client: every order
  // the journal holds there and what is booked of it, kept in step as orders
  // are journalled and fills applied, filled from the journal by
  // recover_state.
  std::unordered_map<std::string, std::shared_ptr<live::OwnOrders>> own_orders_;
  live::OwnOrders* own_orders_of(const std::string& venue_name) const {
    const auto it = own_orders_.find(venue_name);
    return it == own_orders_.end() ? nullptr : it->second.get();
  }
  // An order of the venue's placed now: the ledger learns it with the
  // reference the client sent it under.
  void note_own_order(const Exchange& venue, const std::string& venue_name, const std::string& order_id,
                      const std::string& market_id, Side side, OrderSide order_side, double size);
  // Every order the journal holds and its booked fills, into the ledgers;
  // returns those orders as their newest rows say.
  std::vector<Order> load_own_orders();
  // Held orders of the venue looked up again before its fills are read, so a
  // fill of one the venue now names by its client id is known as ours.
  void settle_held_before_poll(const std::string& venue_name);
  // Per venue, the orders its kill-switch cancel refused (kill_retry_mu_).
  std::mutex kill_retry_mu_;
  std::map<std::string, std::unordered_set<std::string>> kill_retry_orders_;
  std::atomic<bool> kill_retry_pending_{false};

  // Every journal write takes it, the trading thread's once per order event
  // and fill: a fair lock, so a thread writing now and then (a snapshot, a
  // mark) gets its turn however tight the trading loop is.
  FairMutex db_mu_;
  std::unique_ptr<Database> db_;
  // Marks not yet written (db_mu_): they go in batches, a commit per mark
  // would cost a strategy that marks every tick a sync each time. Each keeps
  // the time it was applied, so a late write still replays in order.
  std::vector<MarkRow> pending_marks_;
  double marks_waiting_since_ = 0.0;  // wall clock of the oldest pending mark
  void write_marks_locked(Database& db);
  // Writes the pending marks and a snapshot of the positions (none when
  // there are none and skip_empty), db_mu_ held: fills are applied and
  // journalled under the same lock, so the batch holds exactly the fills
  // journalled before it. `rows` gets the positions before anything is written.
  void write_snapshot_locked(Database& db, std::vector<Position>& rows, bool skip_empty);
};

}  // namespace zv
