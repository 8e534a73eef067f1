// Robinhood crypto trading API venue client. Every request is signed the way
// the venue requires: headers x-api-key, x-timestamp and x-signature, the
// last an Ed25519 signature (base64) over api key + timestamp + path (with
// query) + method + body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/venue_http.hpp"

namespace zv {

namespace net {
class Runtime;
}

class RobinhoodClient final : public Exchange {
 public:
  static constexpr const char* kTarget = "_zorvane::exchanges::robinhood";
  // Filled orders updated up to this long before the watermark are asked for
  // again (the seen set drops the repeats).
  static constexpr double kWatermarkMargin = 5.0;
  // Pages of orders one listing may read.
  static constexpr int kMaxPages = 20;
  // The states in which the venue still holds an order live.
  static constexpr const char* kLiveStates[] = {"open", "partially_filled"};
  // How long before a submission its look-up by client order id starts.
  static constexpr double kLookupMargin = 60.0;

  // ZORVANE_ENDPOINTS "robinhood".
  static std::string default_base();

  // api_key: the venue's API key; private_key_b64: the base64 Ed25519 key
  // (its 32-byte seed, or seed and public key, 64 bytes); SdkError
  // validation when the key cannot be read. Executions before `start_time`
  // are history, never reported as fills. Every order carries a fresh
  // client_order_id, by which an order whose answer was lost is looked up.
  RobinhoodClient(std::string api_key, std::string private_key_b64, std::optional<std::string> base,
                  std::shared_ptr<net::Runtime> runtime, double start_time);

  ExchangeKind kind() const override { return ExchangeKind::Robinhood; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "robinhood"; }
  std::vector<Position> fetch_positions() override;
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  void resume_orders(const std::vector<Order>& orders) override;

  const std::string& base_url() const { return base_url_; }

 private:
  net::Request make(net::Method method, const std::string& path, std::string body = {}) const;
  void request_cancel(const std::string& order_id) const;
  // The orders of `query` (a query text without "?"), every page; throws
  // SdkError "robinhood: <what> failed..." when a page cannot be read. With
  // `refusal_is_empty` a non-2xx answer ends the listing quietly (DEBUG).
  std::vector<live::json::value> list_orders(const std::string& query, std::string_view what,
                                             bool refusal_is_empty = false) const;
  // Every order the venue holds as live, in each of its live states (a
  // partly filled order is listed under a state of its own), every page;
  // throws as list_orders does, so that nothing is taken as "none open".
  std::vector<live::json::value> live_orders(std::string_view what) const;
  brokerage::OrderLookup lookup_by_client_id(const std::string& client_order_id, double sent_at) const;
  // The fills an order's executions (or, without them, its filled quantity)
  // add to what was reported before.
  void read_order_fills(const live::json::value& order, std::uint64_t& seq, std::vector<Fill>& out);
  std::vector<Fill> request_fills();

  std::string base_url_;
  std::string base_path_;  // the base's own path, part of what is signed
  crypto::SecretString api_key_;
  std::unique_ptr<crypto::Ed25519Key> signing_key_;
  live::VenueHttp http_;
  live::Guarded<std::vector<Fill>> pending_fills_;
  live::Guarded<std::uint64_t> fill_seq_{std::uint64_t{1}};
  live::Guarded<live::OrderTracker> tracker_{live::OrderTracker("robinhood", live::kTrackedOrders)};
  live::Guarded<live::SeenIdSet> seen_fills_{live::kSeenFillIds};
  live::Guarded<double> last_fill_time_;
  // Quantity and average price reported so far per order read without
  // executions.
  live::Guarded<live::BoundedMap<std::string, std::pair<double, double>>> reported_{live::kTrackedOrders};
  double start_time_;
};

// Shortest decimal text that reads back to the same double (2 -> "2").
std::string robinhood_quantity(double size);

}  // namespace zv
