// The live client of Coinbase Advanced Trade. Every request carries a fresh
// ES256 JSON Web Token (issuer "cdp", 120 s lifetime) made for that request
// alone: method, API host and path (without the query) in its "uri" claim.
//
//   auto rt = zv::net::make_venue_runtime();
//   zv::CoinbaseClient cb("organizations/.../apiKeys/...", pem, std::nullopt, rt);
//   std::string id = cb.submit_order(request);
//
// Every order carries a fresh client_order_id, kept by its retries and used
// to look the order up when its answer was lost. A cancel counts only when
// the venue reports that order's own success.
//
// Hosts: `base`, else the endpoint "coinbase" (ZORVANE_ENDPOINTS); the
// token always names the API host. Requests go only over https, or plain
// http to a loopback host, and follow no redirects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hmac.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/placed_orders.hpp"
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
  // The order-list queries that together name every live order status.
  static constexpr std::string_view kLiveStatusQueries[] = {
      "order_status=OPEN",
      "order_status=PENDING&order_status=QUEUED&order_status=EDIT_QUEUED&order_status=CANCEL_QUEUED"};

  // Credentials are taken over and not checked here: a key that does not
  // parse fails each request. A base that breaks the credential rule is
  // refused (SdkError validation).
  CoinbaseClient(std::string api_key_name, std::string private_key_pem, std::optional<std::string> base,
                 std::shared_ptr<net::Runtime> runtime, CoinbaseOptions options = {});
  ~CoinbaseClient() override = default;

  ExchangeKind kind() const override { return ExchangeKind::Coinbase; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  void resume_orders(const std::vector<Order>& orders) override;
  const char* name() const override { return "coinbase"; }
  std::vector<Position> fetch_positions() override;
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  live::OrderLookup look_up_held(const std::string& client_order_id) override;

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
  bool read_fill(const live::json::value& f, std::vector<Fill>& out);

  CoinbaseOptions options_;
  double fills_since_;
  std::string base_;
  crypto::SecretString api_key_name_;
  crypto::SecretString private_key_pem_;
  std::unique_ptr<live::VenueHttp> http_;

  live::PlacedOrders<Placed> book_{"coinbase"};
  live::HeldOrders held_;
};

namespace coinbase {
// Unix seconds of a trade_time text (a number, or an ISO date-time with "Z"
// or a +hh:mm/-hh:mm offset); 0 when it does not read.
double parse_trade_time(std::string_view text);
// The submission body (client order id given).
std::string order_body(const OrderRequest& request, const std::string& client_order_id);
}  // namespace coinbase

}  // namespace zv
