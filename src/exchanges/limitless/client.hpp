// The live client of Limitless, a prediction market on Base. Every request
// carries the account's API key (X-API-Key), or is signed with a scoped API
// token (HMAC-SHA256 over timestamp, method, path and body in the lmts-*
// headers, as limitless-sdk 1.3.0 api/hmac.py signs it); orders are also EIP-712 signed
// (the Polymarket first-format Order type) for the exchange contract of their
// market, which must be registered first:
//
//   zv::LimitlessClient lm(api_key, owner_id, private_key, std::nullopt, rt);
//   lm.register_exchange_address("btc-100k", contract);
//   std::string id = lm.submit_order(request);   // request.market_id is the slug
//
// Host: `api_url` when given, else the endpoint "limitless" (see
// net/endpoints.hpp). The key travels only over https, or plain http to a
// loopback host. Only the order POST is retried, on HTTP 429.
//
// Each order carries a fresh client order id, the venue's idempotency key:
// an order sent without a readable answer (no reply, a 5xx, a 2xx that does
// not read) is looked up by it (POST /orders/status/batch): found is
// accepted, absent after a complete reply of the venue is rejected, anything
// else throws OrderOutcomeUnknown. A resend refused with 409 says the first
// one landed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/hmac.hpp"
#include "crypto/secp256k1.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/lost_orders.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/venue_http.hpp"
#include "exchanges/limitless/signing.hpp"
#include "net/retry.hpp"

namespace zv {

namespace limitless {

// A path segment the venue sees as one identifier: ASCII letters, digits,
// "-", "." and "_", and never "." or ".." (which would climb the path).
// Exchange errors "limitless: {what} is empty" / "limitless: invalid
// characters in {what}".
void check_identifier(std::string_view id, std::string_view what);

// A string member's text, also when empty; nothing for other values.
std::optional<std::string> text_member(const live::json::value* v);

// An ISO-8601 UTC time with milliseconds ("2026-12-18T13:20:53.123Z"), as
// a scoped token's lmts-timestamp.
std::string iso_millis(double unix_seconds);

}  // namespace limitless

// Settings that deployments keep at their defaults (tests shorten them).
struct LimitlessOptions {
  net::RetryPolicy submit_retry = net::RetryPolicy::rate_limited();
  net::Duration request_timeout{10'000};
  net::Duration connect_timeout{5'000};
  // Open orders read at most from one market (the venue's listing has no
  // pages: a market that fills it could hide orders, which is an error).
  std::uint32_t open_orders_limit = 500;
};

class LimitlessClient final : public Exchange {
 public:
  static constexpr const char* kEndpoint = "limitless";

  // Never refuses its credentials: a key that does not parse only disables
  // order signing (WARN). A base breaking the https rule is a validation
  // error. The credential texts are taken over and wiped from the arguments.
  // `fills_since` (unix seconds) is where fill history starts; without it,
  // the client's construction (live/fill_history.hpp).
  //
  // With `token_secret` (a scoped API token's base64 secret), `api_key` is
  // the token's id and every request is signed with it instead of carrying
  // X-API-Key; a secret that is not base64 is refused (SdkError validation
  // naming exchange_secret, never its text).
  LimitlessClient(std::string api_key, std::string owner_id, std::optional<std::string> private_key,
                  std::optional<std::string> api_url, std::shared_ptr<net::Runtime> runtime,
                  std::optional<double> fills_since = std::nullopt, LimitlessOptions options = {},
                  std::optional<std::string> token_secret = std::nullopt);
  ~LimitlessClient() override = default;

  // ---- Exchange
  ExchangeKind kind() const override { return ExchangeKind::Limitless; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "limitless"; }
  std::vector<Position> fetch_positions() override;
  // GET /markets/{slug}/user-orders for every market this client knows (the
  // registered exchange contracts and the markets of its orders): Limitless
  // lists open orders by market only. SdkError when one cannot be read.
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;

  // The exchange contract of a market slug (replacing an earlier one); its
  // domain separator is computed once per contract.
  void register_exchange_address(const std::string& slug, const crypto::Address& address);

  // ---- the signing path without the network (tests, benchmarks)
  struct SignedOrder {
    limitless::Order order;
    std::string token_text;  // the canonical decimal that was signed
    crypto::Signature65 signature{};
    // The venue's idempotency key ("clientOrderId"): a resend of the order
    // is refused (409) and the order can be looked up by it.
    std::string client_order_id;
  };
  // What refuses an order before anything is signed or sent (no key, a price,
  // size or token id that cannot be signed, an unregistered market); the
  // market's exchange contract.
  crypto::Address check_signable(const OrderRequest& request) const;
  // `fee_rate_bps`: the fee rate signed into the order (see fee_rate_bps()).
  SignedOrder sign_order(const OrderRequest& request, std::uint64_t fee_rate_bps = 0) const;
  std::string order_body(const SignedOrder& order, const OrderRequest& request) const;

  // ---- state, read-only
  const std::string& base_url() const { return base_url_; }
  bool has_signing_key() const { return key_.has_value(); }
  const crypto::Address& address() const { return address_; }
  std::optional<crypto::Address> exchange_address(const std::string& slug) const;
  std::vector<std::string> tracked_orders(const std::string& market_id) const;
  std::optional<Side> known_order_side(const std::string& order_id) const;
  double fill_watermark() const;

 private:
  // The tracker and the markets it may hold (the tracker lists no keys).
  struct Tracked {
    live::OrderTracker tracker{"limitless", live::kTrackedOrders};
    std::unordered_set<std::string> markets;
  };
  // An order this client placed, as fill polling needs it: it stays tracked
  // (and cancellable in bulk) until its fills add up to its size.
  struct Placed {
    Side side = Side::Yes;
    double size = 0.0;
    double filled = 0.0;
  };

  std::string post_order(const OrderRequest& request);
  std::string read_accepted_order(const net::Response& response, int attempts, const OrderRequest& request,
                                  const std::string& client_order_id);
  std::string settle_unknown(const OrderRequest& request, const std::string& client_order_id, bool venue_replied,
                             const std::string& what, const SdkError& if_absent);
  live::OrderLookup lookup_order(const std::string& client_order_id);
  void cancel_by_id(const std::string& order_id);
  std::uint64_t cancel_orders_for_slug(const std::string& slug);
  // The slug's orders cancelled in one request: `ids` (tracked, and listed
  // live before) are confirmed once the venue no longer lists them live.
  // Throws when the bulk request failed.
  CancelReport cancel_slug_orders(const std::string& slug, const std::vector<std::string>& ids);
  // The slug's LIVE orders at the venue (throws when it cannot list them).
  live::json::array live_orders_of(const std::string& slug) const;
  // tracked ∪ the venue's live ids of the slug (listing failure tolerated).
  std::vector<std::string> slug_order_ids(const std::string& slug, const char* list_failed);
  static std::string listed_order_id(const live::json::value& order);
  // Orders of the market that are gone at the venue (cancelled).
  void forget_orders(const std::string& market_id, const std::vector<std::string>& ids);
  std::vector<Fill> query_trades();
  void settle_filled_orders(const std::vector<Fill>& fills);
  net::Request request(net::Method method, std::string path, std::string body = {}) const;
  // The fee rate an order of the market is signed with, as limitless-sdk
  // 1.3.0 signs it (orders/builder.py apply_venue_fee_rate; orders/client.py
  // _ensure_user_data): 0 on a venue that takes its fee in collateral (the
  // market's venue.feeModuleType "COLLATERAL", GET /markets/{slug}), else
  // the profile's rank.feeRateBps (GET /profiles/{address}; 300 when the
  // profile names none). Each is read once. Exchange error when either
  // cannot be read: an order is never signed with a guessed fee.
  std::uint64_t fee_rate_bps(const std::string& slug);
  // One JSON document by GET; failures as fetch_list's.
  live::json::value fetch_document(net::Request req, const std::string& action, const std::string& noun) const;
  // A portfolio list: the reply when it is an array, else its `key` member
  // when that is one, else empty. A failed or refused request and an
  // unreadable reply are exchange errors "limitless: {action} failed..." /
  // "limitless: {noun} parse error: ...", never an empty list.
  live::json::array fetch_list(net::Request req, const std::string& action, const std::string& noun,
                               std::string_view key) const;

  LimitlessOptions options_;
  crypto::SecretString api_key_;
  // A scoped API token's secret, decoded (empty: X-API-Key).
  crypto::SecretBytes token_secret_;
  crypto::SecretString owner_id_;
  std::optional<crypto::EthSigningKey> key_;
  crypto::Address address_{};
  std::string base_url_;
  std::unique_ptr<live::VenueHttp> http_;

  live::Guarded<Tracked> tracked_;
  live::Guarded<live::BoundedMap<std::string, Placed>> placed_{live::kTrackedOrders};
  live::Guarded<std::unordered_map<std::string, crypto::Address>> exchange_addresses_;
  // The profile's fee rate once read, and per market whether its venue takes
  // the fee in collateral.
  live::Guarded<std::optional<std::uint64_t>> profile_fee_bps_;
  live::Guarded<std::unordered_map<std::string, bool>> collateral_fee_;
  live::Guarded<std::unordered_map<std::string, crypto::Bytes32>> domain_separators_;  // by address bytes
  live::Guarded<live::SeenIdSet> seen_fills_{live::kSeenFillIds};
  live::Guarded<std::vector<Fill>> pending_fills_;
  live::Guarded<double> last_fill_time_{0.0};
};

}  // namespace zv
