// The live client of Kalshi's trade API. Every request carries the key id, a
// millisecond timestamp and an RSA-PSS signature over timestamp, method and
// path (the path under /trade-api/v2, without its query).
//
//   auto rt = zv::net::make_venue_runtime();
//   zv::KalshiClient k(std::nullopt, pem, key_id, std::nullopt, rt);
//   std::string id = k.submit_order(request);
//
// Orders go to the venue's current order endpoint (/portfolio/events/orders:
// bid/ask on the YES leg, count and price as fixed-point texts) and are
// cancelled there (DELETE /portfolio/events/orders/{id}, routed by the
// market's ticker); a venue that answers 404 to an order there makes the
// client use the older /portfolio/orders for that and every later order and
// cancel. A cancel answered 404 is "gone" only when the order's own status
// (GET /portfolio/orders/{id}) says it is finished. Fills and orders are
// read by their outcome_side / book_side (kalshi::read_direction), the
// deprecated action/side only without them; their prices from the
// fixed-point dollars, the older integer cents only without them.
//
// Hosts: `base`, else the endpoint "kalshi" (ZORVANE_ENDPOINTS). Requests go
// only over https, or plain http to a loopback host, and follow no redirects.
//
// Every order carries a client_order_id. When its reply is lost (a time-out
// after sending, a 5xx, a 2xx body that cannot be read, a "duplicate" answer
// to a retry) the client lists the market's recent orders and looks for that
// id before it answers: found is success, anything else OrderOutcomeUnknown.
// Bulk cancels reach the orders the venue lists as resting as well as those
// the client tracks. Before an order (or an amendment's replacement) leaves,
// its size and limit price are held to the venue's rules (rules.hpp) and the
// market's own (GET markets/{ticker}, once per market): nothing is rounded,
// so the venue holds exactly the order the caller placed.
//
// With credentials the client also runs the venue's private stream
// (kalshi/user_stream.hpp; ZORVANE_KALSHI_USER_STREAM=0 switches it off):
// pushed fills are queued for poll_fills, read exactly as the REST listing's
// (the same fill id, NO mirroring and netting), and REST is then asked only
// to reconcile: on each subscription, after a message number was skipped,
// and once a minute. Pushed order changes of this client's orders become
// order states (take_order_states).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/hmac.hpp"
#include "crypto/rsa.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/held_at_restart.hpp"
#include "exchanges/kalshi/rules.hpp"
#include "exchanges/kalshi/user_stream.hpp"
#include "exchanges/live/fill_history.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/order_markets.hpp"
#include "exchanges/live/placed_orders.hpp"
#include "exchanges/live/pushed_states.hpp"
#include "exchanges/live/venue_http.hpp"
#include "net/endpoints.hpp"

namespace zv {

// Settings deployments keep at their defaults (tests shorten them).
struct KalshiOptions {
  net::RetryPolicy submit_retry = net::RetryPolicy::rate_limited();
  net::Duration request_timeout{30'000};
  net::Duration connect_timeout{10'000};
  // Pages one fill poll may read while it has not met a known fill.
  std::uint32_t max_fill_pages = 20;
  // Pages an order listing (open orders, a look-up) may read.
  std::uint32_t max_order_pages = 100;
  // Whether limit prices are checked against the market's price grid.
  bool check_market_rules = true;
  // Whether the private stream runs (with credentials, and unless
  // ZORVANE_KALSHI_USER_STREAM=0); off, every fill poll asks the venue.
  bool user_stream = true;
};

class KalshiClient final : public Exchange {
 public:
  static constexpr const char* kDefaultBase = net::endpoint_default("kalshi").data();
  static constexpr const char* kEndpoint = "kalshi";
  static constexpr const char* kSignedRoot = "/trade-api/v2";

  // `fills_since` (unix seconds): where the fill history starts; without it
  // the client's construction time.
  // Never fails for credentials: a key that does not parse is reported once
  // (WARN) and requests that need it fail. A base that breaks the credential
  // rule is refused (SdkError validation). Credential texts are taken over.
  KalshiClient(std::optional<std::string> email, std::optional<std::string> password,
               std::optional<std::string> api_key_id, std::optional<std::string> base,
               std::shared_ptr<net::Runtime> runtime, KalshiOptions options = {},
               std::optional<double> fills_since = std::nullopt);
  ~KalshiClient() override = default;

  ExchangeKind kind() const override { return ExchangeKind::Kalshi; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "kalshi"; }
  std::vector<Position> fetch_positions() override;
  // GET portfolio/orders?status=resting, every page.
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  // Checks the replacement as submit_order would before cancelling the order.
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& request) override;
  void resume_orders(const std::vector<Order>& orders) override;
  // Their own fills read from their placing on (live/fill_history.hpp).
  void adopt_orders(const std::vector<Order>& orders) override;
  // Fills are then told against the engine's holding as the venue nets
  // them (kalshi/netting.hpp); without it, as the venue lists them.
  void net_against(HeldLookup held) override { holding_ = std::move(held); }
  bool nets_positions() const override { return true; }
  live::OrderLookup look_up_held(const std::string& client_order_id) override;

  // The private stream (nothing of it without credentials or when it is off).
  void set_push_listener(std::function<void()> wake) override;
  std::optional<FeedMetrics> stream_metrics() const override;
  bool streaming() const override;
  std::vector<PushedOrderState> take_order_states() override;

  // The four signed headers for a request now (key, timestamp, signature,
  // Content-Type); exchange errors without a key id or key.
  net::Headers sign_request(std::string_view method, std::string_view path) const;

  const std::string& base_url() const { return base_; }
  bool has_key() const { return key_ != nullptr; }
  bool uses_legacy_orders() const { return legacy_orders_.load(); }
  std::vector<std::string> tracked_orders(const std::string& market_id) const { return book_.tracked_orders(market_id); }
  // Where the fill history starts, in unix seconds.
  double history_start() const { return history_start_; }
  // The market's price grid: fetched once and kept; nothing when it cannot be read.
  std::optional<kalshi::MarketRules> market_rules(const std::string& ticker);

 private:
  struct Placed {
    std::string market;
    double size = 0.0;
    double filled = 0.0;
    Side side = Side::Yes;  // as the request asked; the current endpoint trades the YES leg only
  };

  net::Request signed_request(net::Method method, const std::string& url_path, std::string_view sign_path,
                              std::string body) const;
  // The contract count in hundredths, once the request passes the venue's
  // and the market's rules; SdkError validation naming the rule otherwise.
  std::int64_t check_order(const OrderRequest& request);
  std::string post_order(const OrderRequest& request, std::int64_t hundredths, bool& closed);
  // Settles an order whose reply was lost by its client order id: the venue
  // id when the venue lists it, else OrderOutcomeUnknown.
  std::string settle_lost_reply(const OrderRequest& request, const std::string& client_order_id,
                                std::uint64_t sent_ms, const std::string& failure, bool& closed,
                                bool venue_answered);
  // The market's order placed with this client order id since shortly
  // before `sent_ms`, found (`closed` when the venue finished it) or absent.
  live::OrderLookup lookup_by_client_id(const std::string& ticker, const std::string& client_order_id,
                                        std::uint64_t sent_ms) const;
  // The venue's orders, newest first, every page: `query` holds the filters.
  std::vector<live::json::value> list_orders(const std::vector<std::pair<std::string, std::string>>& query) const;
  // The ids of the resting orders (of one market when given), for the bulk cancels.
  // `markets`, when given, gets each listed order's market.
  std::vector<std::string> venue_resting_ids(const std::optional<std::string>& market, const char* failed_message,
                                             std::unordered_map<std::string, std::string>* markets = nullptr) const;
  // `markets`: the venue's market of listed orders (a tracked order's is known).
  CancelReport cancel_ids(const std::vector<std::string>& ids,
                          const std::unordered_map<std::string, std::string>& markets, const char* failed_message);
  // `market`: the order's ticker, to route the cancel ("" when unknown).
  // `not_found` is set only when the venue answers 404 and the order's own
  // status says it is finished.
  void cancel_request(const std::string& order_id, const std::string& market, bool* not_found = nullptr) const;
  // The order's status as the venue reports it by id (GET portfolio/orders/{id}).
  std::string order_status(const std::string& order_id) const;
  // `listed`, when given, gets the id of every fill the listing showed,
  // new or not, oldest first: the venue's order of them.
  std::vector<Fill> fetch_fills(std::vector<std::string>* listed = nullptr);
  // Appends the fill when it is new; false when it was met before or (when
  // `from_history`, a listed fill) is older than the history's start.
  bool read_fill(const live::json::value& f, std::vector<Fill>& out, bool from_history = true);

  // The private stream: started by the constructor; its handlers run on the
  // stream's thread.
  void start_user_stream();
  void on_pushed_fill(const live::json::value& msg);
  void on_pushed_order(const live::json::value& msg);
  // Whether poll_fills asks the venue: always without a connected stream;
  // with one, after it (re)subscribed or skipped a message, and once a minute.
  bool rest_poll_due();
  // A listing read whole: the fills pushed without a fee that it showed are
  // booked; those it did not are asked for again at the next poll.
  void listing_seen(const std::vector<std::string>& listed);
  // The fills pushed since the last poll; while an order is on its way in,
  // those of orders not yet known stay queued (they may be its fills, told
  // in its terms only once it is recorded).
  std::vector<Fill> take_pushed_fills();
  // An order this client placed (or resumed) is recorded: the states pushed
  // for it while it was on its way in are now reported.
  void record_ours(const std::string& order_id);
  // A submission ended: the fills it held back may go out.
  void release_unplaced();
  void wake() const;

  KalshiOptions options_;
  std::string base_;
  std::optional<crypto::SecretString> api_key_id_;
  std::optional<crypto::SecretString> email_;
  std::optional<crypto::SecretString> password_;
  std::shared_ptr<const crypto::RsaPrivateKey> key_;
  std::unique_ptr<live::VenueHttp> http_;
  std::atomic<bool> legacy_orders_{false};
  double history_start_ = 0.0;

  live::PlacedOrders<Placed> book_{"kalshi"};
  // The NO orders placed as their YES mirror, to list them in their own terms.
  live::Guarded<live::BoundedMap<std::string, bool>> no_orders_{live::kTrackedOrders};
  // The market of each order the venue finished on arrival (never tracked),
  // to hold its fills to it.
  live::Guarded<live::BoundedMap<std::string, std::string>> closed_markets_{live::kTrackedOrders};
  // The engine's orders beyond those above (an earlier run's, closed or
  // not): a fill of none of them is another program's, refused.
  live::OrderMarkets owned_;
  void own_orders_shared(const live::OwnOrders& ledger) override { owned_.read_ledger(&ledger); }
  // Orders adopted at a restart whose own fills count from before history_start_.
  live::TakenOverStarts taken_over_;
  live::Guarded<std::unordered_map<std::string, kalshi::MarketRules>> rules_;
  HeldLookup holding_;  // set once, before the first poll
  live::HeldOrders held_;
  // An earlier run's orders of unknown outcome, held again at a restart.
  live::HeldAtRestart held_at_restart_;
  void resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) override {
    held_at_restart_.hold(held_, refs);
  }

  // The orders this client placed or resumed, the states pushed for them and
  // the engine's wake-up.
  live::PushedStates states_;
  live::Guarded<std::vector<Fill>> pushed_fills_;
  // Fills pushed without their fee, by trade id with when they came: asked
  // of the listing until it shows them.
  live::Guarded<std::unordered_map<std::string, double>> fee_pending_;
  std::atomic<int> submitting_{0};
  std::atomic<bool> reconcile_due_{true};
  live::Guarded<double> last_rest_poll_{0.0};
  // Last: its thread calls into the members above and is stopped first.
  std::unique_ptr<kalshi::UserStream> user_stream_;
};

// Helpers with no client state (tests).
namespace kalshi {
// Unix time in whole milliseconds; 0 before 1970.
std::uint64_t unix_millis_now();
// Seconds of a fill's created_time/ts value (number, numeric text or an ISO
// date-time in UTC); 0 when it does not read.
double fill_time(const live::json::value* v);
// The direction a fill or an order (listed or pushed) states: its
// outcome_side or book_side as a bid (buy) or an ask (sell) on the YES leg,
// else the deprecated (action, side) in its own terms, else the stream's
// purchased_side. Nothing, with `why` told, when none of them reads.
struct Direction {
  Side side;
  OrderSide order_side;
};
std::optional<Direction> read_direction(const live::json::value& o, std::string* why = nullptr);
// The price on `side` in dollars: its *_dollars text, the other side's
// as 1 - it, else the older whole cents. NaN, with `why` told, when a
// dollars text is there and does not read, or no price is.
double price_on(const live::json::value& o, Side side, std::string* why = nullptr);
// Whether a fill (listed or pushed) says what it was charged: a readable
// "fee_cost" (or the older "fee", "taker_fee").
bool names_fee(const live::json::value& fill);
// The order body for the current endpoint and for the older one, for a
// request that passed the rules; the count in hundredths of a contract.
std::string order_body_v2(const OrderRequest& request, std::int64_t hundredths, const std::string& client_order_id);
// An empty client order id leaves the member out.
std::string order_body_legacy(const OrderRequest& request, std::int64_t hundredths,
                              const std::string& client_order_id = "");
}  // namespace kalshi

}  // namespace zv
