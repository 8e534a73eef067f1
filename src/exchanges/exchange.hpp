// The venue interface every client implements, simulated or live. Operations
// are synchronous for the caller and may be called from several threads at
// once; each client guards its own state. Failures are thrown as SdkError,
// except poll_fills, which never fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "exchanges/live/lost_orders.hpp"
#include "exchanges/live/own_orders.hpp"
#include "feeds/records.hpp"

namespace zv {

// The closed set of venue clients. Code that must treat a kind specially asks
// the kind, never the name.
enum class ExchangeKind : std::uint8_t {
  Paper,
  Polymarket,
  Kalshi,
  BookSim,
  Alpaca,
  Coinbase,
  Robinhood,
  Hyperliquid,
  Ibkr,
  Limitless,
};

// The default amend cancelled the order at the venue but could not place its
// replacement: the original is gone. Any other amend failure left it as it was.
class AmendReplaceFailed : public SdkError {
 public:
  explicit AmendReplaceFailed(const SdkError& cause) : SdkError(cause) {}
};

// The request reached the venue (or may have) but no readable answer came
// back, and looking the order up by its client id or signature could not
// tell whether the venue holds it. Never to be taken as a rejection: the
// order may be live.
class OrderOutcomeUnknown : public SdkError {
 public:
  explicit OrderOutcomeUnknown(const SdkError& cause, std::string reference = {})
      : SdkError(cause), reference_(std::move(reference)) {}
  // What the venue can look the order up by once it answers again
  // (Exchange::look_up_held); empty where it cannot.
  const std::string& reference() const { return reference_; }

 private:
  std::string reference_;
};

// What a venue's private stream pushed about one of the account's orders.
struct PushedOrderState {
  // Accepted: the venue holds it (a placement the stream confirms);
  // Cancelled, Expired: nothing of it rests any more (by the venue, another
  // session of the account, its time in force, a guard); Rejected: refused
  // after the venue first took it.
  enum class Kind : std::uint8_t { Accepted, Cancelled, Expired, Rejected };
  Kind kind = Kind::Accepted;
  std::string order_id;  // the venue's id, as submit_order returned it
  std::string reason;    // the venue's words, where it gives any
  double timestamp = 0.0;  // the venue's time of the change (unix seconds), 0 when it gives none
};

// A fill the venue reported and later undid (Polymarket's FAILED trade: the
// match never settled on chain). The engine books its reverse.
struct ReversedFill {
  std::string fill_id;  // as the Fill carried it
  std::string reason;
};

class SimulatedExchange;

// An order the venue holds open for the account, as a restart reconciles it.
struct VenueOpenOrder {
  std::string order_id;  // the venue's id
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;         // the order's full size
  double filled_size = 0.0;  // what the venue reports filled so far
  double created_at = 0.0;   // when the venue took it (unix seconds), 0 when it does not say
};

// What a bulk cancel did, order by order (venue ids). An order the report
// does not name may still be live: the caller keeps it open.
struct CancelReport {
  std::uint64_t canceled = 0;            // orders this call cancelled
  std::vector<std::string> confirmed;    // cancelled now, or reported gone by the venue itself
  std::vector<std::string> not_canceled; // refused, or the answer was lost: may be live

  void confirm(std::string id, bool counted = true) {
    if (counted) ++canceled;
    confirmed.push_back(std::move(id));
  }
  void merge(CancelReport&& other) {
    canceled += other.canceled;
    for (auto& id : other.confirmed) confirmed.push_back(std::move(id));
    for (auto& id : other.not_canceled) not_canceled.push_back(std::move(id));
  }
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual ExchangeKind kind() const = 0;
  // The in-process venues' own face (matching at a tick, a stored book);
  // null for live venues.
  virtual SimulatedExchange* simulated() { return nullptr; }
  // The market resolved: the account's `size` of its `side` is paid `payout`
  // per contract by the venue. The in-process venues clear the holding and
  // credit their cash; a live venue settles on its own side.
  virtual void settle_position(const std::string& /*market_id*/, Side /*side*/, double /*size*/, double /*payout*/) {}
  // A holding settled at `old_payout` is paid at `payout` instead (the
  // market's result was amended); a live venue pays on its own side.
  virtual void resettle_position(const std::string& /*market_id*/, Side /*side*/, double /*size*/,
                                 double /*old_payout*/, double /*payout*/) {}

  // The venue's order id.
  virtual std::string submit_order(const OrderRequest& request) = 0;
  // The same with a refusal of the order (an order error) handed back in
  // `refused` rather than thrown, for callers that raise it once themselves;
  // the id is then empty. Venues that refuse by throwing still throw here.
  virtual std::string submit_order_refusable(const OrderRequest& request, std::optional<SdkError>& /*refused*/) {
    return submit_order(request);
  }
  virtual void cancel_order(const std::string& order_id) = 0;
  // Every order the venue holds for the account (within the market for
  // cancel_for_market), each reported confirmed or not cancelled. Throws
  // SdkError when nothing could be cancelled (nothing is then confirmed).
  virtual CancelReport cancel_all() = 0;
  virtual CancelReport cancel_for_market(const std::string& market_id) = 0;
  // Fills not handed over before; never throws.
  virtual std::vector<Fill> poll_fills() = 0;
  // The venue's fixed name ("paper", "polymarket", ...).
  virtual const char* name() const = 0;
  // Default: the venue reports no positions.
  virtual std::vector<Position> fetch_positions() { return {}; }
  // Every order the venue holds open for the account; empty optional when
  // this venue cannot list them (reconciliation then trusts the journal).
  // Throws SdkError when the venue cannot be asked.
  virtual std::optional<std::vector<VenueOpenOrder>> list_open_orders() { return std::nullopt; }
  // At a restart, before the first fill poll: the orders of an earlier run
  // the engine holds open on this venue (the journal's, and those adopted
  // from the venue's own list), so a client that reads fills in
  // its own orders' terms (which maker order matched, a NO order traded as
  // its YES mirror, the filled total already reported) knows them as if it
  // had placed them. Orders it already knows are left as they are.
  virtual void resume_orders(const std::vector<Order>& orders) { (void)orders; }
  // At a restart, before the first fill poll: orders the venue lists open
  // that no journal holds (another session's on the account, or one placed
  // just before a crash), each with the venue's time of placing it as
  // `created_at`. What they filled while the engine was down is in no
  // journal: a client that reads fills from a start reads their own fills
  // from their placing (live/fill_history.hpp). Then taken as resume_orders
  // takes the journal's. Default: resume_orders.
  virtual void adopt_orders(const std::vector<Order>& orders) { resume_orders(orders); }
  // The reference this client gave the venue for one of its orders, where the
  // venue names the order by it (in its fills) and only this process's memory
  // maps it back; the engine journals it. Default: none.
  virtual std::optional<std::string> order_reference(const std::string& order_id) const {
    (void)order_id;
    return std::nullopt;
  }
  // Whether the venue nets each market into one position (Kalshi): there a
  // sell beyond what is held opens the other side, and a buy of one side
  // first closes the other side held.
  virtual bool nets_positions() const { return false; }
  // What the engine holds of a market's side, as its positions say.
  using HeldLookup = std::function<double(const std::string& market_id, Side side)>;
  // Given once, when the engine takes the client: a venue that nets a
  // market into one position (Kalshi) tells each fill against what is held
  // then, as the part that closes and the part that opens. Default: unused.
  virtual void net_against(HeldLookup held) { (void)held; }
  // At a restart, with resume_orders: the journalled references of those
  // orders, as (order id, reference) pairs.
  virtual void resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) { (void)refs; }
  // An order whose outcome stayed unknown, looked up again by the reference
  // its OrderOutcomeUnknown carried: found (the venue's id; `closed` when
  // nothing of it rests), absent (never placed, where the venue can say so)
  // or unknown. A found open order is tracked by the client from then on.
  // Never throws. Default: the venue cannot look orders up.
  virtual live::OrderLookup look_up_held(const std::string& reference) {
    (void)reference;
    return live::OrderLookup::unknown("the venue cannot look orders up by a client id");
  }
  // A guard against a lost client, where the venue offers one (a dead-man's
  // switch): the venue itself cancels every open order of the account unless
  // the guard is armed again within the window. Arming again refreshes it.
  // The window the venue applies, in milliseconds (it may differ from the one
  // asked when the venue's is fixed); nullopt for a venue without a guard.
  // Throws SdkError when the venue refuses or cannot be reached.
  virtual std::optional<std::uint64_t> arm_guard(std::uint64_t window_ms) {
    (void)window_ms;
    return std::nullopt;
  }
  // Removes the guard so that a client that stopped on purpose leaves its
  // orders alone: true when removed; false when the venue's guard cannot be
  // removed (it lapses: the venue cancels what is open when its window runs
  // out) or there is none. Throws SdkError as arm_guard.
  virtual bool disarm_guard() { return false; }
  // A private stream of the account's order states and fills, where the venue
  // has one and it is on. The engine that takes the client hands it `wake`
  // once; the client calls it from its stream's thread after anything was
  // pushed (a fill poll_fills now returns, an order state, a reversal), so
  // the engine takes it at once instead of at its next fill poll. Default:
  // no stream; `wake` is never called.
  virtual void set_push_listener(std::function<void()> wake) { (void)wake; }
  // The stream's connection as the feeds report theirs; nullopt when the
  // venue has no stream or it is off.
  virtual std::optional<FeedMetrics> stream_metrics() const { return std::nullopt; }
  // True while the stream is connected and subscribed: poll_fills then hands
  // over what was pushed and asks the venue only to reconcile (after a
  // (re)connection, a sequence gap, or at a slow safety interval). False:
  // poll_fills asks the venue every time, as without a stream.
  virtual bool streaming() const { return false; }
  // Order states pushed since the last call, oldest first; never throws.
  virtual std::vector<PushedOrderState> take_order_states() { return {}; }
  // Fills reversed by the venue since the last call; never throws.
  virtual std::vector<ReversedFill> take_reversed_fills() { return {}; }
  // Default: validate, cancel, then submit `request`, which already carries the
  // new price and the size still to fill; returns the new order's id.
  virtual std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                                  std::optional<double> new_size, const OrderRequest& request);

  // The engine's ledger of this venue's own orders (live/own_orders.hpp),
  // handed once when the engine takes the client: which orders are the
  // account's own and how much of each is booked. A client used without an
  // engine has none and knows only its own placements.
  void share_own_orders(std::shared_ptr<const live::OwnOrders> ledger) {
    own_orders_holder_ = std::move(ledger);
    own_orders_.store(own_orders_holder_.get(), std::memory_order_release);
    own_orders_shared(*own_orders_holder_);
  }

 protected:
  // The ledger, or null; set once, read lock-free on the fill path.
  const live::OwnOrders* own_orders() const { return own_orders_.load(std::memory_order_acquire); }

 private:
  // Where a client hands the ledger on to the pieces that admit its fills.
  virtual void own_orders_shared(const live::OwnOrders& ledger) { (void)ledger; }

  std::shared_ptr<const live::OwnOrders> own_orders_holder_;
  std::atomic<const live::OwnOrders*> own_orders_{nullptr};
};

}  // namespace zv
