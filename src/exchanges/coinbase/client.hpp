// The live client of Coinbase Advanced Trade. Every request carries a fresh
// JSON Web Token (issuer "cdp", 120 s lifetime) made for that request alone:
// method, API host and path (without the query) in its "uri" claim. The key
// is a CDP API key: Ed25519 (the default; its base64, signed EdDSA) or EC
// P-256 (its PEM, signed ES256).
//
//   auto rt = zv::net::make_venue_runtime();
//   zv::CoinbaseClient cb("organizations/.../apiKeys/...", key, std::nullopt, rt);
//   std::string id = cb.submit_order(request);
//
// Every order carries a fresh client_order_id, kept by its retries and used
// to look the order up when its answer was lost. A cancel counts only when
// the venue reports that order's own success.
//
// Hosts: `base`, else the endpoint "coinbase" (ZORVANE_ENDPOINTS); the
// token always names the API host. Requests go only over https, or plain
// http to a loopback host, and follow no redirects.
//
// With credentials, the client also holds the WebSocket API's `user` channel
// (host: the endpoint "coinbase_user_ws"; ZORVANE_COINBASE_USER_STREAM=0
// turns it off). While it is subscribed, fills are read from its order
// updates (each the growth of an order's cumulative filled quantity) and the
// fill list is asked for only to reconcile: after each subscription, a
// sequence gap, and every 60 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hmac.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/held_at_restart.hpp"
#include "exchanges/live/account_stream.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/fill_history.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/order_markets.hpp"
#include "exchanges/live/placed_orders.hpp"
#include "exchanges/live/pushed_states.hpp"
#include "exchanges/live/venue_http.hpp"

namespace zv {

struct CoinbaseOptions {
  net::RetryPolicy submit_retry = net::RetryPolicy::rate_limited();
  net::Duration request_timeout{10'000};
  net::Duration connect_timeout{5'000};
  // Pages one fill poll may read while it has not met a known fill, and
  // pages of open orders one cancel_all may list.
  std::uint32_t max_pages = 20;
  // Where fill history starts (Unix seconds): fills traded before it are
  // never reported. Empty: the client's construction.
  std::optional<double> fills_since;
};

class CoinbaseClient final : public Exchange {
 public:
  static constexpr const char* kApiHost = "api.coinbase.com";
  static constexpr const char* kEndpoint = "coinbase";
  static constexpr const char* kRoot = "/api/v3/brokerage";
  static constexpr const char* kKeyPage = "portal.cdp.coinbase.com/access/api";
  // The user channel's host (ZORVANE_ENDPOINTS name and default) and switch.
  static constexpr const char* kUserStreamEndpoint = "coinbase_user_ws";
  static constexpr const char* kUserStreamDefault = "wss://advanced-trade-ws-user.coinbase.com";
  static constexpr const char* kUserStreamVariable = "ZORVANE_COINBASE_USER_STREAM";
  // How long before the newest listed fill a fill read before still does
  // not end a walk through the fill list: one listed late, below fills
  // already read, is still met.
  static constexpr double kLateListingSecs = 30.0;
  // How far past the venue's time (the Date of its latest reply, or this
  // host's clock when later) a fill may be stamped and still steer where the
  // walks end.
  static constexpr double kClockSkewSecs = 15.0;
  // The venue's filled sizes of this client's orders are read this long
  // after an order's placing or last fill booked, then at doubling waits up
  // to the longest: a fill listed too late for the walks shows as an order
  // filled beyond what was booked, and that order's own fills are then read.
  static constexpr double kAuditFirstSecs = 5.0;
  static constexpr double kAuditLongestSecs = 60.0;
  // A finished order is watched this long for fills the venue counts but has
  // not listed yet.
  static constexpr double kFinishedWatchSecs = 600.0;
  // Orders named in one order-status read, such reads in one check (more
  // orders are taken in turn at the next checks), and orders whose fills one
  // poll reads.
  static constexpr std::size_t kAuditBatch = 50;
  static constexpr std::size_t kStatusReadsPerAudit = 4;
  static constexpr std::size_t kShortReadsPerPoll = 10;
  // Listed fills of unknown orders parked at most (the oldest orders' go first).
  static constexpr std::size_t kParkedFills = 10'000;
  // The order-list queries that together name every live order status.
  static constexpr std::string_view kLiveStatusQueries[] = {
      "order_status=OPEN",
      "order_status=PENDING&order_status=QUEUED&order_status=EDIT_QUEUED&order_status=CANCEL_QUEUED"};

  // Credentials are taken over and not checked here: a key that does not
  // parse fails each request. A base that breaks the credential rule is
  // refused (SdkError validation).
  CoinbaseClient(std::string api_key_name, std::string private_key_pem, std::optional<std::string> base,
                 std::shared_ptr<net::Runtime> runtime, CoinbaseOptions options = {});
  ~CoinbaseClient() override;

  ExchangeKind kind() const override { return ExchangeKind::Coinbase; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  void resume_orders(const std::vector<Order>& orders) override;
  void adopt_orders(const std::vector<Order>& orders) override;
  const char* name() const override { return "coinbase"; }
  std::vector<Position> fetch_positions() override;
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  live::OrderLookup look_up_held(const std::string& client_order_id) override;
  void set_push_listener(std::function<void()> wake) override;
  std::optional<FeedMetrics> stream_metrics() const override;
  bool streaming() const override;
  std::vector<PushedOrderState> take_order_states() override;

  // A token for one request (`path` from the host root; its query is left
  // out of the "uri" claim). Exchange error when the key does not parse.
  std::string make_token(std::string_view method, std::string_view path) const;

  const std::string& base_url() const { return base_; }
  std::vector<std::string> tracked_orders(const std::string& market_id) const { return book_.tracked_orders(market_id); }

 private:
  struct Placed {
    std::string market;
    double size = 0.0;
    double filled = 0.0;
  };
  net::Request authed(net::Method method, const std::string& url_path, std::string body) const;
  // Succeeds only on the venue's own per-order success for this id; sets
  // `gone` before throwing when the venue says the order is not live (not
  // known, or fully filled).
  void cancel_request(const std::string& order_id, bool& gone) const;
  // Every open order, page by page; failures are "coinbase <what> failed...".
  std::vector<VenueOpenOrder> open_orders(std::string_view what) const;
  brokerage::OrderLookup lookup_by_client_id(const std::string& client_order_id, const std::string& product_id,
                                             double sent_at) const;
  std::vector<Fill> fetch_fills();
  // One listed fill: news when it is one of ours not handed out before;
  // `ts` its trade time.
  live::Listed read_fill(const live::json::value& f, std::vector<Fill>& out, double reach, double& ts);
  // An order of this client's, placed by this run (or found after a lost
  // reply) or an earlier run's (`this_run` false): fills parked under its
  // id go out at the next poll.
  void own_order(const std::string& order_id, const std::string& market, bool this_run = true);
  // A listed fill of an order this client does not know, read for the first
  // time when `first`: parked while an order of this client's is being
  // placed or held with its outcome unknown (it may be that order's), else
  // another's; or the order became this client's meanwhile.
  enum class Unknown : std::uint8_t { Ours, Parked, Theirs };
  Unknown refuse_unknown(const Fill& fill, bool first);
  // Parked fills whose order became this client's, checked as a listed one.
  std::vector<Fill> released_fills();

  // An order of this client's whose fills are checked against the venue's
  // filled size: from its placing (or taking over) until all of it is
  // booked, or the venue reports it finished with no more filled than was
  // booked, or it was finished for kFinishedWatchSecs.
  struct Watched {
    std::string market;
    std::optional<OrderSide> side;  // empty: not known
    double size = 0.0;          // 0: not known
    double booked = 0.0;        // handed out (by any road) or counted before
    double venue_filled = 0.0;  // the venue's latest figure
    bool reported = false;      // the venue gave a figure
    // The venue gave a figure together with a finished status: nothing of it
    // fills after that figure, so it alone can show the order complete.
    bool settled = false;
    double finished_at = 0.0;   // when it was seen finished (0: live)
  };
  void watch(const std::string& order_id, const std::string& market, std::optional<OrderSide> side, double size,
             double booked);
  // The side of a watched order, when known: a fill naming the other side is not its.
  std::optional<OrderSide> watched_side(const std::string& order_id) const;
  // The venue's word on an order of this client's: its filled size (NaN:
  // none given) and whether it is finished; `product`, when given, the one
  // the venue names it on (another than it was placed on: not taken).
  void note_venue_order(const std::string& order_id, double filled, bool finished, std::string_view product = {});
  // Fills handed out: what of their orders is booked.
  void note_booked(const std::vector<Fill>& fills);
  // When due, the venue's filled sizes of the watched orders, and for each
  // order filled beyond what was booked, its own fills not yet booked
  // (within what it lacks); the rest is logged and left.
  std::vector<Fill> audit_orders();
  // Reads the orders' statuses (false: the read failed or was refused).
  bool read_order_statuses(const std::vector<std::string>& ids, bool& rate_limited);
  // One order's listed fills that make up what it lacks, oldest first.
  std::vector<Fill> read_order_fills(const std::string& order_id, double lacking, bool& rate_limited);
  // The latest time a listed fill can credibly carry.
  double latest_credible() const;
  void note_venue_time(const net::HttpResult& res);

  // What of an order's filled quantity this client has handed out, by
  // either road: the stream's cumulative figures and the fill list's trades
  // are both measured against it, so neither repeats the other.
  struct Handed {
    double booked = 0.0;    // handed out, from the order's start (or its resumption)
    double listed = 0.0;    // the fill list's trades of the order, summed
    double notional = 0.0;  // price times size of what was handed out
    double fees = 0.0;
  };
  // Listed fills (oldest first) less what the stream already handed out.
  std::vector<Fill> beyond_handed(std::vector<Fill> listed);
  // An order this client placed (or took over), for the states pushed about it.
  void note_placed(const std::string& order_id);
  // An order of an earlier run, `filled` of it handed out then.
  void take_over(const std::string& order_id, double filled);
  void start_user_stream();
  void on_stream_message(const live::json::value& msg);
  void on_stream_order(const live::json::value& order, double when, bool& woke);
  bool rest_poll_due();

  CoinbaseOptions options_;
  double fills_since_;
  std::string base_;
  crypto::SecretString api_key_name_;
  crypto::SecretString private_key_pem_;
  std::unique_ptr<live::VenueHttp> http_;

  live::PlacedOrders<Placed> book_{"coinbase"};
  // The markets of this client's orders: their fills only there.
  live::OrderMarkets markets_;
  void own_orders_shared(const live::OwnOrders& ledger) override { markets_.read_ledger(&ledger); }
  // Orders taken over at a restart whose own fills count from before fills_since_.
  live::TakenOverStarts taken_over_;
  live::HeldOrders held_;
  // An earlier run's orders of unknown outcome, held again at a restart.
  live::HeldAtRestart held_at_restart_;
  void resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) override {
    held_at_restart_.hold(held_, refs);
  }

  // The fill listing's walks, and the refused fills they read (another
  // session's or program's, or ours named on another product): met again,
  // they end a walk as a fill handed out does. Keyed by fill, order and
  // product, so a later listing that gives one right is read anew.
  live::FillWalks walks_{kLateListingSecs};
  live::Guarded<live::SeenIdSet> read_refused_{live::kSeenFillIds};
  // Fills of orders unknown when listed, kept while a placement of ours is
  // unanswered or held: placed orders' ids come with their answers.
  struct Parked {
    live::BoundedMap<std::string, std::vector<Fill>> by_order{kParkedFills};
    std::size_t count = 0;  // fills in by_order
    std::vector<Fill> released;  // their order became ours: out at the next poll
  };
  live::Guarded<Parked> parked_;
  std::atomic<int> placing_{0};

  live::Guarded<live::BoundedMap<std::string, Handed>> handed_{live::kTrackedOrders};
  live::Guarded<live::BoundedMap<std::string, Watched>> watched_{live::kTrackedOrders};
  struct AuditClock {
    double due = 0.0;  // 0: nothing watched yet
    double wait = kAuditFirstSecs;
    std::size_t turn = 0;  // where the next check's status reads start among the watched orders
    std::size_t short_turn = 0;  // where the next check's fill reads start among the orders lacking fills
  };
  live::Guarded<AuditClock> audit_clock_;
  // Audits run one at a time (a poll's, not two polls' at once).
  std::mutex auditing_;
  // The Date of the venue's latest reply (unix seconds; 0: none yet).
  std::atomic<double> venue_time_{0.0};
  live::PushedStates states_;
  live::Guarded<std::vector<Fill>> pushed_fills_;
  std::atomic<bool> reconcile_due_{true};
  live::Guarded<double> last_rest_poll_{0.0};
  // The last sequence number of this connection's messages (-1: none yet).
  std::atomic<std::int64_t> last_sequence_{-1};
  // Last: its thread calls into the members above and is stopped first.
  std::unique_ptr<live::AccountStream> stream_;
};

namespace coinbase {
// Unix seconds of a trade_time text (a number, or an ISO date-time with "Z"
// or a +hh:mm/-hh:mm offset); 0 when it does not read.
double parse_trade_time(std::string_view text);
// The submission body (client order id given).
std::string order_body(const OrderRequest& request, const std::string& client_order_id);
}  // namespace coinbase

}  // namespace zv
