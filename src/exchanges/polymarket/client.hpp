// The live client of Polymarket's order-book venue (CLOB) and its data API.
//
//   auto rt = zv::net::make_venue_runtime();
//   zv::PolymarketClient pm(key, secret, passphrase, private_key, std::nullopt, rt, std::nullopt, 0);
//   std::string id = pm.submit_order(request);   // signed, sent, retried on 429/502-504
//   std::vector<zv::Fill> fills = pm.poll_fills();
//
// Orders are signed in the order version the venue names (GET /version, asked
// before the first order and again after an HTTP 400
// {"error":"order_version_mismatch"}, as py-clob-client-v2 1.2.1 client.py
// does): 1, 2, or 3 (its own exchange). A refused order is resent once when
// the venue now names another version; a version this client cannot build
// (any other, or 1 for a deposit wallet) is refused naming it, nothing sent.
//
// Signature types (py-clob-client-v2 1.2.1 signature_type_v2.py): 0 EOA, 1
// POLY_PROXY, 2 POLY_GNOSIS_SAFE, 3 POLY_1271, the deposit wallet of new API
// users (https://docs.polymarket.com/trading/deposit-wallets): maker and
// signer are the wallet (`funder`), the key is its owner's, and the
// signature is the wallet's ERC-1271 envelope (signing.hpp).
//
// Before an order leaves, it is checked against its market's rules (tick
// size, minimum size, decimals, neg-risk exchange, GTD threshold: rules.hpp),
// fetched once per token and kept. An order sent without a readable answer
// (no reply, a 5xx, a 200 that does not read) is looked up by its hash, which
// is the venue's order id: found is accepted, absent after a complete reply
// of the venue is rejected, anything else throws OrderOutcomeUnknown. A
// resend of the same signed order is refused by the venue as "Duplicated",
// which says the first one landed.
//
// Hosts: the CLOB base is `clob_url`, else the endpoint "polymarket_clob";
// positions come from the endpoint "polymarket_data" (see net/endpoints.hpp
// for overriding both through ZORVANE_ENDPOINTS). Credentials travel only
// over https, or plain http to a loopback host.
//
// Every operation blocks its calling thread while the exchange runs on the
// shared venue runtime; no lock of the client is held during a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hmac.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/fill_history.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/held_at_restart.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/lost_orders.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/venue_http.hpp"
#include "exchanges/polymarket/rules.hpp"
#include "exchanges/polymarket/signing.hpp"
#include "exchanges/polymarket/user_stream.hpp"

namespace zv {

// Settings that deployments keep at their defaults (tests shorten them).
struct PolymarketOptions {
  net::RetryPolicy submit_retry = net::RetryPolicy::rate_limited_or_gateway();
  net::Duration request_timeout{30'000};
  net::Duration connect_timeout{10'000};
  // Format an order is signed in while the venue's GET /version cannot be
  // read (py-clob-client-v2 1.2.1 client.py `get_version` takes 2 then).
  crypto::PolymarketOrderFormat first_format = crypto::PolymarketOrderFormat::V2;
  // Whether orders are checked against their market's rules before they leave.
  bool market_rules = true;
  // Pages of open orders read at most by one listing.
  std::uint32_t max_open_order_pages = 100;
  // Whether the user channel runs (with API credentials, and unless
  // polymarket::kUserStreamVariable turns it off); off, every fill poll
  // asks the venue.
  bool user_stream = true;
};

class PolymarketClient final : public Exchange {
 public:
  // Endpoint names of the fixed hosts (ZORVANE_ENDPOINTS).
  static constexpr const char* kClobEndpoint = "polymarket_clob";
  static constexpr const char* kDataEndpoint = "polymarket_data";
  // Where a possible phantom order must be checked by hand.
  static constexpr const char* kWebDomain = "polymarket.com";
  // Polymarket cancels an account's open orders 10 s after its last heartbeat.
  static constexpr std::uint64_t kHeartbeatWindowMs = 10'000;

  // Checks, in this order, the signature type, the private key, the funder
  // and the CLOB base; refusals are exchange errors (RuntimeError), a base
  // that breaks the credential rule a validation error (ValueError). The
  // credential texts are taken over and wiped from the arguments.
  // `fills_since` (unix seconds) is where fill history starts; without it,
  // the client's construction (live/fill_history.hpp).
  PolymarketClient(std::string api_key, std::string api_secret, std::string api_passphrase,
                   std::optional<std::string> private_key, std::optional<std::string> clob_url,
                   std::shared_ptr<net::Runtime> runtime, std::optional<std::string> funder,
                   std::uint8_t signature_type, std::optional<double> fills_since = std::nullopt,
                   PolymarketOptions options = {});
  ~PolymarketClient() override = default;

  // ---- Exchange
  ExchangeKind kind() const override { return ExchangeKind::Polymarket; }
  std::string submit_order(const OrderRequest& request) override;
  // An order the venue says is already cancelled or matched is ended (its
  // fills, if any, still come from the venue's trades).
  void cancel_order(const std::string& order_id) override;
  // Cancel, then place the replacement; an order the venue says is already
  // cancelled or matched is not replaced (it may have filled): refused.
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& request) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "polymarket"; }
  std::vector<Position> fetch_positions() override;
  // GET /data/orders, every page; SdkError when a page cannot be read.
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  void resume_orders(const std::vector<Order>& orders) override;
  void adopt_orders(const std::vector<Order>& orders) override;
  // An order whose outcome stayed unknown, looked up again by its hash (the
  // id it was sent under, GET /data/order/{hash}); its fills are then read
  // from the engine's ledger, which links it.
  live::OrderLookup look_up_held(const std::string& hash) override;
  void resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) override {
    held_at_restart_.hold(held_, refs);
  }
  // The venue's heartbeats (POST /heartbeats): once one is sent, every open
  // order of the account is cancelled unless the next comes within the
  // venue's own window (kHeartbeatWindowMs, whatever `window_ms` asks). Each
  // heartbeat names the id the venue gave the last; a heartbeat session
  // cannot be ended, only left to lapse (disarm_guard returns false).
  std::optional<std::uint64_t> arm_guard(std::uint64_t window_ms) override;
  bool disarm_guard() override;

  // ---- market rules
  // The rules kept for a token (canonical decimal), if fetched.
  std::optional<polymarket::MarketRules> market_rules(const std::string& token_id) const;
  // The venue says the token's tick size changed (a book stream's
  // tick_size_change, say): later orders are checked against it.
  void note_tick_size(const std::string& token_id, double tick_size);

  // ---- account queries
  // Whether the resting order earns liquidity rewards now.
  bool order_scoring(const std::string& order_id);
  // (balance, allowance) in whole units of the collateral, or of the
  // conditional token when one is named.
  std::pair<double, double> balance_allowance(const std::optional<std::string>& token_id);

  // ---- the signing path without the network (tests, benchmarks)
  // `fee_rate_bps`: what a version-1 order signs as feeRateBps (the
  // market's base fee); other versions sign none.
  polymarket::SignedOrder sign_order(const OrderRequest& request, crypto::PolymarketOrderFormat format,
                                     std::uint64_t fee_rate_bps = 0) const;
  std::string order_body(const polymarket::SignedOrder& order, const OrderRequest& request) const;
  // The L2 headers for a request now.
  net::Headers l2_headers(std::string_view method, std::string_view path, std::string_view body) const;

  // ---- state, read-only
  crypto::PolymarketOrderFormat order_format() const { return format_.load(); }
  const std::string& base_url() const { return base_url_; }
  const std::string& data_url() const { return data_url_; }
  const crypto::Address& signer_address() const { return signer_; }
  const std::optional<crypto::Address>& funder() const { return funder_; }
  bool has_signing_key() const { return key_.has_value(); }
  std::vector<std::string> tracked_orders(const std::string& market_id) const;
  std::optional<Side> known_order_side(const std::string& order_id) const;
  std::optional<Side> known_token_side(const std::string& token_id) const;
  double fill_watermark() const;
  // The user channel's connection state; nothing when the stream is off
  // (polymarket::kUserStreamVariable).
  std::optional<FeedMetrics> user_stream_metrics() const;
  std::optional<FeedMetrics> stream_metrics() const override { return user_stream_metrics(); }
  // The user channel: on by default with API credentials
  // (polymarket::kUserStreamVariable=0 turns it off). Its fills go to
  // poll_fills, its order events (PLACEMENT, CANCELLATION) to
  // take_order_states, a trade FAILED after its fill was handed out to
  // take_reversed_fills; `wake` is called after each.
  void set_push_listener(std::function<void()> wake) override;
  bool streaming() const override;
  std::vector<PushedOrderState> take_order_states() override;
  std::vector<ReversedFill> take_reversed_fills() override;
  // Ids of trades the venue reported FAILED after they had been handed out
  // as fills, oldest first.
  std::vector<std::string> failed_trades() const;

 private:
  // An order this client placed, as fill polling needs it: a fill is booked
  // on its side, its token, and never past what is left of it.
  struct PlacedOrder {
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    double size = 0.0;
    double filled = 0.0;
    std::string token;  // canonical decimal; empty when not known
  };
  // One fill booked from a trade: what a FAILED status of the trade undoes.
  struct BookedFill {
    std::string fill_id;
    std::string order_id;
    double size = 0.0;
  };
  // A fill not yet handed out, with the trade it came from (its key) and
  // its place among the trades of its second: fills are handed out by
  // their trades' time, then by `seq`.
  struct PendingFill {
    Fill fill;
    std::string trade;
    std::uint64_t seq = 0;
  };
  struct PendingQueue {
    std::vector<PendingFill> fills;
    std::uint64_t next_seq = 0;
  };
  struct PollOutcome;
  struct TradeContext;
  struct Candidate;
  // One order on its way out: what the unknown-outcome road needs.
  struct Sent {
    const OrderRequest& request;
    std::string hash;   // the venue's id of this signed order
    std::string token;  // canonical decimal
  };

  std::string post_order(const OrderRequest& request);
  std::string read_accepted_order(const net::Response& response, int attempts, const Sent& sent);
  std::string settle_unknown(const Sent& sent, bool venue_replied, const std::string& what, const SdkError& if_absent);
  std::string settle_duplicate(const Sent& sent);
  live::OrderLookup lookup_order(const std::string& hash, const std::string& token);
  std::vector<VenueOpenOrder> open_orders(const std::optional<std::string>& token);
  void enforce_market_rules(const OrderRequest& request, const std::string& token);
  std::optional<polymarket::MarketRules> fetch_market_rules(const std::string& token);
  // The market's published fee curve, fetched once per token (GET
  // /markets-by-token/{token}, then /clob-markets/{condition}, as
  // py-clob-client-v2 1.2.1 client.py `__ensure_market_info_cached` does);
  // false when it could not be read.
  bool learn_fee_curve(const std::string& token);
  // The exponent of the token's fee curve, when known.
  std::optional<double> fee_exponent(const std::string& token) const;
  std::optional<double> fetch_tick_size(const std::string& token);
  // The venue refused an order over its tick size: the kept tick is
  // refreshed and the refusal says what it is now (nothing is resent).
  SdkError tick_refusal(const SdkError& rejected, const std::string& token);
  // The venue refused the order over its tick size: the tick is read again
  // and, when the order is off the new grid, refused as the check before
  // sending refuses it (the same rule, the same text), else as tick_refusal.
  [[noreturn]] void refuse_over_tick(const SdkError& rejected, const Sent& sent);
  std::optional<live::json::value> public_get(const std::string& path, std::string* problem) const;
  // Throws unless the venue lists the order cancelled; `gone` (when given)
  // is set when the venue says nothing of the order is left to cancel.
  void cancel_order_request(const std::string& order_id, bool* gone = nullptr);
  // `named` is set when the reply lists the cancelled orders by id.
  CancelReport cancel_all_request(bool* named = nullptr);
  // Orders no longer to be cancelled (a fill of one matched before still finds it).
  void forget_orders(const std::vector<std::string>& ids);
  // One listing of the account's trades (every page, then each trade in the
  // order they happened); its new fills are queued by queue_listed.
  void run_poll();
  // A complete listing's new fills join those not yet handed out, in the
  // order the listing shows the trades happened: a pushed fill whose trade
  // the listing shows takes its trade's place, one it does not show came
  // after it.
  void queue_listed(PollOutcome&& listed);
  // The fills not yet handed out, taken in the order they happened.
  std::vector<Fill> take_pending();
  void read_trade(const live::json::value& trade, TradeContext& ctx);
  // Our executions a trade names: the taker order when it is ours, and every
  // maker entry of ours (each its own fill).
  std::vector<Candidate> our_executions(const live::json::value& trade, const std::string& trade_id);
  // Whether a candidate may be booked: its order's token, a price in (0, 1),
  // a finite size within what is left of the order (reserved when it is).
  bool admit(const Candidate& c, const std::string& trade_id);
  void release(const Candidate& c);
  // Orders left with nothing to fill stop being tracked for cancels.
  void settle_filled_orders(const std::vector<Fill>& fills);
  // An order about to leave (its id is its hash) or accepted: known from now on, so a fill pushed before
  // the reply is ours. An order known already keeps what it has filled.
  void remember_order(const std::string& order_id, const OrderRequest& request, const std::string& token);
  // One event of the user channel (on the stream's thread).
  void on_user_event(const live::json::value& event);
  // The venue says trade `id` FAILED (pushed or listed): a fill booked for it is reversed, once.
  void trade_failed(const std::string& id);
  // A booked trade's status as the venue now gives it: FAILED books it
  // back, CONFIRMED ends the wait for its final word.
  void settle_trade(const std::string& id, const live::json::value& trade);
  // A trade just booked whose status is not yet final is followed until it is.
  void follow_unsettled(const std::string& id, double match_time);
  // Where a fill listing starts: the watermark, or earlier to reach every
  // booked trade still awaiting its final status (stale ones are dropped).
  double listing_start(double watermark);
  // One `order` event of the user channel: its state, where it is one.
  void on_user_order(const live::json::value& event);
  // Calls the push listener, if one was given.
  void notify_push();
  // Whether poll_fills asks the venue: always without a stream; with one,
  // when it is down, after it (re)subscribed, and at a slow safety interval.
  bool rest_poll_due();
  const crypto::Bytes32& domain(crypto::PolymarketOrderFormat format, bool neg_risk) const;
  // The format the venue's GET /version names (asked once, or again when
  // `again`); a version this client cannot build is refused, naming it; an
  // unreadable answer keeps the format in use.
  crypto::PolymarketOrderFormat venue_format(bool again);
  // A version-1 order's feeRateBps: the market's base fee (GET /fee-rate),
  // as py-clob-client-v2 1.2.1 client.py `__resolve_fee_rate_bps` resolves it.
  std::uint64_t v1_fee_rate_bps(const std::string& token);
  net::Request authed(net::Method method, std::string path, std::string body, bool json_body) const;

  PolymarketOptions options_;
  crypto::SecretString api_key_;
  crypto::SecretString api_secret_;
  crypto::SecretString api_passphrase_;
  std::optional<crypto::EthSigningKey> key_;
  crypto::Address signer_{};
  std::optional<crypto::Address> funder_;
  std::uint8_t signature_type_ = 0;
  // [format][neg_risk]
  crypto::Bytes32 domains_[3][2]{};
  std::string base_url_;
  std::string data_url_;
  std::unique_ptr<live::VenueHttp> http_;
  std::atomic<crypto::PolymarketOrderFormat> format_;
  // Whether format_ is what the venue's GET /version last named.
  std::atomic<bool> version_asked_{false};

  live::Guarded<live::OrderTracker> tracker_{"polymarket", live::kTrackedOrders};
  // Orders filled whole by fills this client read, by market, not yet named
  // to a cancel: a cancel of their market (or of all) reports them ended.
  live::Guarded<live::OrderTracker> filled_{"polymarket", live::kTrackedOrders};
  live::Guarded<live::BoundedMap<std::string, PlacedOrder>> order_sides_{live::kTrackedOrders};
  live::Guarded<live::BoundedMap<std::string, Side>> token_sides_{live::kTrackedOrders};
  live::Guarded<live::SeenIdSet> seen_fills_{live::kSeenFillIds};
  live::Guarded<PendingQueue> pending_fills_;
  // Held while trades are read and their fills queued, by a listing (never
  // during its requests) and by the channel.
  std::mutex booking_mu_;
  live::Guarded<double> last_fill_ts_{0.0};
  // Orders taken over at a restart whose own fills count from before the
  // watermark the client started at.
  live::TakenOverStarts taken_over_;
  // Orders whose outcome stayed unknown, by hash; and an earlier run's, held
  // again at a restart.
  live::HeldOrders held_;
  live::HeldAtRestart held_at_restart_;
  live::Guarded<std::uint64_t> fill_counter_{std::uint64_t{1}};
  live::Guarded<live::BoundedMap<std::string, polymarket::MarketRules>> rules_{live::kTrackedOrders};
  live::Guarded<live::BoundedMap<std::string, polymarket::FeeCurve>> fee_curves_{live::kTrackedOrders};
  std::atomic<bool> reconcile_due_{true};
  live::Guarded<double> last_rest_poll_{0.0};
  live::Guarded<std::vector<std::string>> failed_trades_;
  // Trades booked as fills the venue has not yet called CONFIRMED or FAILED
  // (MATCHED, MINED, RETRYING): a listing reaches back to the oldest, so a
  // failure missed on the channel is still heard.
  struct Unsettled {
    double match_time = 0.0;
    double booked_at = 0.0;
  };
  live::Guarded<live::BoundedMap<std::string, Unsettled>> unsettled_{live::kSeenFillIds};
  // When to list once more after a (re)subscription (0: none due).
  live::Guarded<double> followup_reconcile_at_{0.0};
  // Trades that FAILED before they were applied: remembered as seen, never booked, so never reversed.
  live::Guarded<live::SeenIdSet> never_applied_{live::kSeenFillIds};
  // The fills booked from each trade (by trade id), for a later FAILED to book back.
  live::Guarded<live::BoundedMap<std::string, std::vector<BookedFill>>> trade_fills_{live::kSeenFillIds};
  // Refused executions already logged at WARN (trade id and order), so a listing that shows them again
  // does not repeat the line.
  live::Guarded<live::SeenIdSet> refused_told_{live::kSeenFillIds};
  live::Guarded<std::vector<PushedOrderState>> pushed_states_;
  live::Guarded<std::vector<ReversedFill>> reversed_fills_;
  live::Guarded<std::function<void()>> push_listener_;
  // Last: its thread calls into the members above and is stopped first.
  std::unique_ptr<polymarket::UserStream> user_stream_;
  // The id the venue gave the last heartbeat; empty before the first.
  live::Guarded<std::string> heartbeat_id_;
};

namespace polymarket {
// What the venue charges a taker for `size` shares filled at `price` on a
// market whose fee rate is `rate` (a fraction: a trade's fee_rate_bps /
// 10 000) and whose curve's exponent is `exponent` (the market's published
// "fd.e", rules.hpp FeeCurve): the venue's fee schedule (sim/fees.hpp's
// table: size * rate * (p (1 - p))^exponent, rounded down to 0.00001) at
// that rate and exponent. Makers pay nothing; 0 for a rate, size or price
// that charges nothing.
double taker_fee(double size, double price, double rate, double exponent);
// The exponent of the venue's fee table (sim/fees.hpp), for a market whose
// own is not known.
double default_fee_exponent();
// A token id as the client keys it: canonical decimal, or the text as given
// when it is not one.
std::string canonical_token(std::string_view text);
}  // namespace polymarket

}  // namespace zv
