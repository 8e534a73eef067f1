// The live client of Hyperliquid (perpetuals and spot). Reads go as POST
// /info; trading actions as POST /exchange, each action hashed in its
// MessagePack form with a nonce (and the vault, when one is set) and signed
// as an EIP-712 "Agent" message.
//
//   auto rt = zv::net::make_venue_runtime();
//   zv::HyperliquidClient hl(private_key, /*testnet=*/false, std::nullopt, std::nullopt, rt);
//   std::string oid = hl.submit_order(request);   // request.market_id is the coin ("BTC")
//
// Hosts: `api_url` when given, else the endpoint "hyperliquid" (mainnet) or
// "hyperliquid_testnet" (see net/endpoints.hpp). Signed actions travel only
// over https, or plain http to a loopback host. Nothing is ever retried.
//
// Every order carries a client order id (cloid). When an order's reply is
// lost (a time-out after sending, a 5xx, a body that cannot be read, an
// error-shaped 200 that does not name the order's own fate) the
// client asks the venue for the order by that cloid before it answers: found
// is success, a venue refusal is a rejection, and anything it cannot settle
// is thrown as OrderOutcomeUnknown.
//
// The account's orders and fills are also pushed over the venue's WebSocket
// (the API base with "/ws"): the `orderUpdates` and `userFills`
// subscriptions. While that stream is up, poll_fills hands over what it
// pushed and reads userFillsByTime only to reconcile: after each
// (re)subscription, after a pushed fill it could not take as it stands, and
// every 60 s. ZORVANE_HYPERLIQUID_USER_STREAM=0 turns the stream off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/hyperliquid/signing.hpp"
#include "exchanges/live/account_stream.hpp"
#include "exchanges/live/pushed_states.hpp"
#include "exchanges/live/fill_history.hpp"
#include "exchanges/live/fill_ids.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/held_at_restart.hpp"
#include "exchanges/live/lost_orders.hpp"
#include "exchanges/live/order_markets.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/venue_http.hpp"

namespace zv {

namespace hyperliquid {

// Readers of the venue's replies shared by the client's files.
// Unix time in whole milliseconds; 0 before 1970.
std::uint64_t unix_millis_now();
// A JSON integer that is not negative (written without fraction or exponent).
std::optional<std::uint64_t> non_negative_integer(const live::json::value* v);
// A decimal text member as a number; any other value 0.
double text_number(const live::json::value* v);
// A fill or order id member: a non-negative integer's decimal text, or text.
std::optional<std::string> id_text(const live::json::value* v);

// Fill ids for trades without one (shared with other venues).
using live::content_fill_id;

}  // namespace hyperliquid

// Settings that deployments keep at their defaults (tests shorten them).
struct HyperliquidOptions {
  net::Duration request_timeout{10'000};
  net::Duration connect_timeout{5'000};
  // The account stream: the engine's venues run it (unless
  // ZORVANE_HYPERLIQUID_USER_STREAM says off); a client built alone polls.
  bool account_stream = false;
};

class HyperliquidClient final : public Exchange {
 public:
  static constexpr const char* kMainnetEndpoint = "hyperliquid";
  static constexpr const char* kTestnetEndpoint = "hyperliquid_testnet";
  static constexpr std::uint64_t kMinGuardMs = 5'000;
  // Off (0/false/off/no) turns the account stream off (core/switches.hpp).
  static constexpr const char* kUserStreamVariable = "ZORVANE_HYPERLIQUID_USER_STREAM";
  // With the stream up, the fills are still read over REST this often.
  static constexpr double kSafetyPollSecs = 60.0;

  // Refusals are exchange errors: the key's own ("invalid private key ..."),
  // "hyperliquid: invalid vault address hex: {}", "hyperliquid: vault address
  // must be 20 bytes, got {}"; a base breaking the https rule a validation
  // error. The key text is wiped from the argument.
  // `fills_since` (unix seconds): where the fill history starts; without it
  // the client's construction time.
  HyperliquidClient(std::string private_key, bool testnet, std::optional<std::string> api_url,
                    std::optional<std::string> vault_address, std::shared_ptr<net::Runtime> runtime,
                    HyperliquidOptions options = {}, std::optional<double> fills_since = std::nullopt);
  ~HyperliquidClient() override;

  // ---- Exchange
  ExchangeKind kind() const override { return ExchangeKind::Hyperliquid; }
  std::string submit_order(const OrderRequest& request) override;
  // Succeeds only when the venue confirms the cancel.
  void cancel_order(const std::string& order_id) override;
  // Every order the client tracks as open and every order the venue lists as
  // open for the account (within the market for cancel_for_market), each
  // once; the number the venue confirmed. Failures stay known.
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "hyperliquid"; }
  std::vector<Position> fetch_positions() override;
  // The venue's openOrders for the account (the vault when one is set).
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  live::OrderLookup look_up_held(const std::string& cloid) override;
  // The venue's scheduleCancel: every open order of the account is cancelled
  // `window_ms` from now unless scheduled again; disarm removes the schedule.
  // The venue wants the time at least kMinGuardMs ahead and counts each
  // firing (a few a day), never a refresh.
  std::optional<std::uint64_t> arm_guard(std::uint64_t window_ms) override;
  bool disarm_guard() override;
  void set_push_listener(std::function<void()> wake) override { pushed_.set_listener(std::move(wake)); }
  std::optional<FeedMetrics> stream_metrics() const override;
  bool streaming() const override;
  std::vector<PushedOrderState> take_order_states() override { return pushed_.take(); }
  // The journal's open orders after a restart: their fills are this client's.
  void resume_orders(const std::vector<Order>& orders) override;
  void adopt_orders(const std::vector<Order>& orders) override;

  // ---- lower level (tests, benchmarks)
  // Signs and posts an action; the venue's JSON reply.
  live::json::value sign_and_post(const hyperliquid::L1Action& action, std::uint64_t nonce) const;
  // The /exchange body of a signed action.
  std::string signed_body(const hyperliquid::L1Action& action, std::uint64_t nonce) const;
  live::json::value post_info(const live::json::value& query) const;
  void load_metadata();
  std::uint32_t asset_for_coin(const std::string& coin) const;
  // Strictly increasing per client: the clock in milliseconds, or one past
  // the last nonce when the clock has not moved on.
  std::uint64_t next_nonce();

  // ---- state, read-only
  const std::string& base_url() const { return base_url_; }
  const crypto::Address& address() const { return key_.address(); }
  bool mainnet() const { return mainnet_; }
  const std::optional<crypto::Address>& vault() const { return vault_; }
  std::vector<std::string> tracked_orders(const std::string& market_id) const;
  std::optional<std::string> market_of(const std::string& order_id) const;
  double fill_watermark() const;
  // Where the fill history starts, in unix milliseconds.
  double history_start_ms() const { return history_start_ms_; }

 private:
  struct AssetInfo {
    std::uint32_t asset = 0;
    std::optional<unsigned> sz_decimals;
    bool spot = false;
    // A spot pair's tokens by name (empty: not known); perpetuals settle in USDC.
    std::string base_token;
    std::string quote_token;
  };
  // Accepted orders under both their ids; an order is one entry. The sizes
  // tell when fills have used an order up.
  struct OrderIndex {
    struct Entry {
      std::string market;
      std::string cloid;
      double size = 0.0;
      double filled = 0.0;
    };
    std::unordered_map<std::string, Entry> by_oid;
    std::unordered_map<std::string, std::string> oid_by_cloid;
    // Orders whose outcome stayed unknown, by cloid: their market, so they
    // can still be cancelled by that cloid.
    std::unordered_map<std::string, std::string> unknown_by_cloid;
  };
  // One (order id, coin) pair per order to cancel.
  using CancelList = std::vector<std::pair<std::string, std::string>>;

  // `gone` (when given) is set when the venue says nothing is left to cancel.
  void cancel_by_id(const std::string& order_id, const std::string& coin, bool* gone = nullptr);
  // Cancels each (order id, coin) in turn; the number the venue confirmed.
  // Failures are logged with `failed_message` and stay known.
  CancelReport cancel_each(const CancelList& orders, const char* failed_message);
  // Adds the venue's open orders (of `coin` only, when given) not yet in
  // `orders`; a venue that cannot be asked is logged and adds nothing.
  void add_venue_orders(CancelList& orders, const std::optional<std::string>& coin, const char* failed_message);
  CancelList tracked_open_orders() const;
  void forget_order(const std::string& id);
  // `open`: the venue still holds (part of) the order.
  void record_order(const std::string& oid, const std::string& cloid, const std::string& market, double size,
                    bool open);
  // Settles an order whose reply was lost, by asking the venue for its cloid:
  // the oid when found, else an SdkError (rejected) or OrderOutcomeUnknown.
  // `venue_answered`: the venue finished the request (its answer could not
  // be read), so an order it does not know was not placed.
  std::string settle_lost_reply(const std::string& cloid, const OrderRequest& request, const std::string& failure,
                                bool venue_answered);
  // The venue's orderStatus for a cloid (its state as the status of a found order).
  live::OrderLookup lookup_by_cloid(const std::string& cloid) const;
  std::optional<AssetInfo> asset_info(const std::string& coin) const;
  double market_price(const OrderRequest& request, const AssetInfo& info);
  // The venue refused an order for a rule: read the metadata again next time.
  void mark_metadata_stale();
  net::HttpResult post_raw(std::string_view path, std::string body) const;
  live::json::value query_open_orders() const;
  std::vector<Fill> query_user_fills();
  // How one venue fill reads. Taken: `out` is a fill not handed out before;
  // Skipped: seen before or before the history; NoId: it has no trade id and
  // no `content_ids` to name it by; Refused: no order of ours could have made
  // it (logged at WARN).
  enum class FillRead { Taken, Skipped, NoId, Refused };
  // Why a fill cannot be booked (empty: it can): a size or price that is not
  // a positive number, no market, or for an order this client knows another
  // market than the order's or more than is left of it.
  // An order this client never placed nor took over (another session's or
  // program's on the account) is refused too. An order no longer open here
  // (cancelled or filled) is held to what the engine's ledger says it has
  // left, `fill_id` aside (a booked fill listed again is not counted twice).
  std::string fill_problem(const std::string& oid, const std::string& coin, double sz, double px,
                           const std::string& fill_id) const;
  // Told at WARN once per fill id, whichever road brings it first.
  void refuse_fill(const std::string& fill_id, const std::string& oid, const std::string& coin,
                   const std::string& why, const live::json::value& e);
  // A fill's fee in the quote currency the fill's price is in.
  double fee_in_quote(const std::string& coin, const live::json::value& e, double px, const std::string& fill_id);
  // One fill, read alike whether the account stream pushed it or the listing
  // read it.
  FillRead read_fill(const live::json::value& e, live::ContentFillIds* content_ids, Fill& out, double& time_ms);
  // Whether poll_fills reads the fills over REST now.
  bool rest_poll_due();
  // The stream starts with the first operation that reaches the venue
  // (building the client sends nothing), when it is on.
  void ensure_stream();
  void start_stream();
  // One frame of the account stream (on the stream's thread).
  void on_stream_message(const live::json::value& msg);
  void on_pushed_fills(const live::json::value& data);
  void on_order_updates(const live::json::value& data);
  // Queues a pushed state of one of this client's orders for the engine
  // (true); a state of an order it does not know yet is held until
  // record_order knows it.
  bool tell_order_state(PushedOrderState s);
  // What follows a state queued for the engine.
  void order_state_told(const std::string& oid, PushedOrderState::Kind kind, const std::string& status);
  void release_held_states(const std::string& oid);
  // Books fills against their orders; an order used up leaves the tracker.
  void settle_fills(const std::vector<Fill>& fills);
  std::string user_hex() const;
  // The account that holds the orders: the vault when one is set.
  std::string account_hex() const;

  HyperliquidOptions options_;
  crypto::EthSigningKey key_;
  bool mainnet_ = true;
  std::optional<crypto::Address> vault_;
  std::string base_url_;
  std::unique_ptr<live::VenueHttp> http_;
  double history_start_ms_ = 0.0;

  live::Guarded<std::unordered_map<std::string, AssetInfo>> coin_to_asset_;
  live::Guarded<bool> metadata_loaded_{false};
  live::Guarded<OrderIndex> orders_;
  // Every order of this client's, kept after it is cancelled or filled (a
  // fill listed late is still its own): what tells its fills from another's.
  live::OrderMarkets known_;
  void own_orders_shared(const live::OwnOrders& ledger) override { known_.read_ledger(&ledger); }
  // Orders taken over at a restart whose own fills count from before history_start_ms_.
  live::TakenOverStarts taken_over_;
  live::HeldOrders held_;
  // An earlier run's orders of unknown outcome, held again at a restart.
  live::HeldAtRestart held_at_restart_;
  void resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) override {
    held_at_restart_.hold(held_, refs);
  }
  live::Guarded<live::OrderTracker> tracker_{"hyperliquid", live::kTrackedOrders};
  live::Guarded<live::SeenIdSet> seen_fills_{live::kSeenFillIds};
  // Fills refused so far (each is told at WARN once).
  live::Guarded<live::SeenIdSet> refused_fills_{live::kSeenFillIds};
  live::Guarded<std::vector<Fill>> pending_fills_;
  live::Guarded<double> last_fill_time_ms_{0.0};
  live::Guarded<std::uint64_t> last_nonce_{std::uint64_t{0}};
  live::PushedStates pushed_;
  std::atomic<bool> reconcile_due_{true};
  live::Guarded<double> last_rest_poll_{0.0};
  bool stream_wanted_ = false;
  std::once_flag stream_once_;
  // Set once the stream runs; read without a lock.
  std::atomic<live::AccountStream*> stream_live_{nullptr};
  // Last: its thread calls into the members above and is stopped first.
  std::unique_ptr<live::AccountStream> stream_;
};

}  // namespace zv
