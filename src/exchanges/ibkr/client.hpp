// Interactive Brokers venue client over the Client Portal Web API: bearer
// token, one brokerage account, session re-initialisation on 401, order
// confirmation prompts answered only when known to be benign. Every order
// carries a customer order id (cOID) that the gateway accepts once, so a
// resent order is refused as a duplicate instead of placed twice, and an
// order whose answer was lost is looked up by it.
//
// The account's orders and trades are also pushed over the gateway's
// WebSocket (the base with "/ws"): the live orders (`sor`) and trades
// (`str`) topics. While that stream is up, poll_fills hands over what it
// pushed and reads the trades window only to reconcile: after each
// (re)subscription, after a pushed trade it could not take as it stands, and
// every 60 s. ZORVANE_IBKR_USER_STREAM=0 turns the stream off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/hmac.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/account_stream.hpp"
#include "exchanges/live/order_markets.hpp"
#include "exchanges/live/pushed_states.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/fill_history.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/held_at_restart.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/venue_http.hpp"

namespace zv {

namespace net {
class Runtime;
}

class IbkrClient final : public Exchange {
 public:
  static constexpr const char* kTarget = "_zorvane::exchanges::ibkr";
  static constexpr int kMaxAttempts = 5;
  static constexpr int kMaxSessionRefreshes = 3;
  static constexpr int kMaxConfirmations = 5;
  // Off (0/false/off/no) turns the account stream off (core/switches.hpp).
  static constexpr const char* kUserStreamVariable = "ZORVANE_IBKR_USER_STREAM";
  // With the stream up, the trades are still read over REST this often.
  static constexpr double kSafetyPollSecs = 60.0;

  // Prompt message ids that are informational only and may be confirmed
  // without a person: every other prompt is one of the broker's own price,
  // size or permission guards and refuses the order.
  static bool benign_message_id(std::string_view id);

  // The account id goes into request paths, the access token only into the
  // Authorization header. The base (the gateway's ".../v1/api" URL) must be
  // given: the Client Portal has no fixed host, and guessing one could put a
  // paper engine on a live account. https or loopback http only (the token is
  // a header). Trades executed before `start_time` (Unix seconds) are
  // history, never reported. `account_stream`: run the account stream (the
  // engine's venues do, unless ZORVANE_IBKR_USER_STREAM says off); a client
  // built alone polls.
  IbkrClient(std::string account_id, std::string access_token, std::string base, bool paper,
             std::shared_ptr<net::Runtime> runtime, double start_time, bool account_stream = false);
  ~IbkrClient() override;

  // Whether a text has the form of an IBKR account id (letters, then digits:
  // U1234567, DU1234567, F1234567): an access token given in its place would
  // otherwise travel in request paths.
  static bool account_id_form(std::string_view text);
  // The customer order id's prefix: a trade whose order_ref starts with it
  // belongs to an order of this client (or of an earlier run of it).
  static constexpr std::string_view kCoidPrefix = "zv-";

  ExchangeKind kind() const override { return ExchangeKind::Ibkr; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  void resume_orders(const std::vector<Order>& orders) override;
  void adopt_orders(const std::vector<Order>& orders) override;
  // An order whose outcome stayed unknown, looked up again by the cOID it was
  // sent under (the session's orders, then the trades, name it as order_ref).
  live::OrderLookup look_up_held(const std::string& coid) override;
  // The cOID of an order this client placed (or was given back at a restart).
  std::optional<std::string> order_reference(const std::string& order_id) const override;
  // Also holds again those of an earlier run's orders whose outcome stayed unknown.
  void resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) override;
  const char* name() const override { return "ibkr"; }
  std::vector<Position> fetch_positions() override;
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  void set_push_listener(std::function<void()> wake) override { pushed_.set_listener(std::move(wake)); }
  std::optional<FeedMetrics> stream_metrics() const override;
  bool streaming() const override;
  std::vector<PushedOrderState> take_order_states() override { return pushed_.take(); }

  const std::string& base_url() const { return base_url_; }
  bool paper() const { return paper_; }

 private:
  struct OrderAnswer;

  net::Request make(net::Method method, const std::string& path, std::string body = {}) const;
  // account_id as a path segment, and of an account id's form.
  void check_account() const;
  OrderAnswer send_order_request(const std::string& url, const std::string& body, const std::string& market_id) const;
  OrderAnswer send_confirmation(const std::string& reply_id) const;
  void reinit_session() const;
  void request_cancel(const std::string& order_id) const;
  // The session's orders as the gateway lists them (every status).
  live::json::value request_order_list() const;
  brokerage::OrderLookup lookup_by_coid(const std::string& coid) const;
  // The venue order id of a trade's order_ref: this client's cOIDs map to
  // their orders (those of an earlier run through the order list).
  void map_order_refs(std::vector<Fill>& fills);
  std::vector<Fill> request_fills();
  // One trade of the account as a fill, not yet checked against the fills
  // taken before; nothing for another account's, an unreadable one, or one
  // from before the client. `named`: the trade carries its execution id.
  std::optional<Fill> read_trade(const live::json::value& el, bool& named, bool& has_commission) const;
  // Whether a trade read (its order mapped) is news: made since the client's
  // start, or one of an order taken over at a restart since that order's.
  bool after_start(const Fill& f) const;
  bool rest_poll_due();
  // The stream starts with the first operation that reaches the venue
  // (building the client sends nothing), when it is on.
  void ensure_stream();
  void start_stream();
  // One frame of the account stream (on the stream's thread).
  void on_stream_message(const live::json::value& msg);
  void on_pushed_trades(const live::json::value& list);
  void on_pushed_orders(const live::json::value& list);
  // Queues a pushed state of one of this client's orders for the engine
  // (true); a state of an order it does not know yet is held until it is.
  bool tell_order_state(PushedOrderState s);
  // What follows a state queued for the engine.
  void order_state_told(const std::string& order_id, PushedOrderState::Kind kind, const std::string& status);
  void release_held_states(const std::string& order_id);

  std::string base_url_;
  crypto::SecretString access_token_;
  std::string account_id_;
  live::VenueHttp http_;
  live::Guarded<std::vector<Fill>> pending_fills_;
  live::Guarded<live::OrderTracker> tracker_{live::OrderTracker("ibkr", live::kTrackedOrders)};
  live::Guarded<live::SeenIdSet> seen_fills_{live::kSeenFillIds};
  brokerage::OpenSizes open_size_;
  // The cOIDs of this client's orders and their venue order ids, both ways:
  // placed or found by it, or journalled by an earlier run.
  struct CoidIndex {
    live::BoundedMap<std::string, std::string> order_of{live::kTrackedOrders};  // cOID -> order id
    live::BoundedMap<std::string, std::string> coid_of{live::kTrackedOrders};   // order id -> cOID
    void put(const std::string& coid, const std::string& order_id) {
      order_of.put(coid, order_id);
      coid_of.put(order_id, coid);
    }
  };
  live::Guarded<CoidIndex> coids_;
  // The markets (conids) of this client's orders: their fills only there.
  live::OrderMarkets markets_;
  // Orders whose outcome stayed unknown, by cOID; and an earlier run's, held
  // again at a restart.
  live::HeldOrders held_;
  live::HeldAtRestart held_at_restart_;
  void own_orders_shared(const live::OwnOrders& ledger) override { markets_.read_ledger(&ledger); }
  // Orders taken over at a restart whose own fills count from before start_time_.
  live::TakenOverStarts taken_over_;
  double start_time_;
  bool paper_;
  live::PushedStates pushed_;
  std::atomic<bool> reconcile_due_{true};
  // The gateway said the session behind the stream is not logged in.
  std::atomic<bool> stream_unauthenticated_{false};
  live::Guarded<double> last_rest_poll_{0.0};
  bool stream_wanted_ = false;
  std::once_flag stream_once_;
  // Set once the stream runs; read without a lock.
  std::atomic<live::AccountStream*> stream_live_{nullptr};
  // Last: its thread calls into the members above and is stopped first.
  std::unique_ptr<live::AccountStream> stream_;
};

// "YYYYMMDD-HH:MM:SS" (UTC) to Unix seconds; nothing when unreadable.
std::optional<double> ibkr_parse_trade_time(std::string_view text);

// Readers of the venue's order, trade and position records.
namespace ibkr {
// A string id unchanged, an integer in decimal; nothing else (empty included).
std::optional<std::string> id_text(const live::json::value* v);
// The first key present that yields an id.
std::optional<std::string> first_id(const live::json::value& v, std::initializer_list<std::string_view> keys);
// A text conid as it stands, a non-negative integer in decimal; empty otherwise.
std::string conid_text(const live::json::value* v);
// "multiplier" when positive, else 100 for options (by the class keys), else 1.
double multiplier_of(const live::json::value& row, std::initializer_list<std::string_view> class_keys);
// Whether the record names, under the first of `keys` present, another account.
bool other_account(const live::json::value& v, std::initializer_list<std::string_view> keys,
                   const std::string& account);
// Whether a listed order is over (filled, cancelled, or inactive at the venue).
bool order_done(const live::json::value& order);
// The orders of an order-list reply: its "orders" member, else the reply itself.
const live::json::value* listed_orders(const live::json::value& doc);
// The trades window of one account: the week the gateway keeps (days=7) of
// that account alone. Without accountId the gateway lists the session's
// selected account, which need not be this client's (Web API reference,
// GET /iserver/account/trades: days, accountId).
std::string trades_path(const std::string& account);
}  // namespace ibkr

}  // namespace zv
