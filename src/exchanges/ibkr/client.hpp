// Interactive Brokers venue client over the Client Portal Web API: bearer
// token, one brokerage account, session re-initialisation on 401, order
// confirmation prompts answered only when known to be benign.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class IbkrClient final : public Exchange {
 public:
  static constexpr const char* kTarget = "_zorvane::exchanges::ibkr";
  static constexpr int kMaxAttempts = 5;
  static constexpr int kMaxSessionRefreshes = 3;
  static constexpr int kMaxConfirmations = 5;

  // Prompt message ids that are informational only and may be confirmed
  // without a person: every other prompt is one of the broker's own price,
  // size or permission guards and refuses the order.
  static bool benign_message_id(std::string_view id);

  // The base (the gateway's ".../v1/api" URL) must be given: the Client
  // Portal has no fixed host, and guessing one could put a paper engine on a
  // live account. https or loopback http only (the token is a header).
  IbkrClient(std::string access_token, std::string account_id, std::string base, bool paper,
             std::shared_ptr<net::Runtime> runtime, double start_time);

  ExchangeKind kind() const override { return ExchangeKind::Ibkr; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  std::uint64_t cancel_all() override;
  std::uint64_t cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "ibkr"; }
  std::vector<Position> fetch_positions() override;

  const std::string& base_url() const { return base_url_; }
  bool paper() const { return paper_; }

 private:
  net::Request make(net::Method method, const std::string& path, std::string body = {}) const;
  live::json::value send_order_request(const std::string& url, const std::string& body,
                                       const std::string& market_id) const;
  void reinit_session() const;
  void request_cancel(const std::string& order_id) const;
  std::vector<Fill> request_fills();

  std::string base_url_;
  crypto::SecretString access_token_;
  std::string account_id_;
  live::VenueHttp http_;
  live::Guarded<std::vector<Fill>> pending_fills_;
  live::Guarded<std::uint64_t> fill_seq_{std::uint64_t{1}};
  live::Guarded<live::OrderTracker> tracker_{live::OrderTracker("ibkr", live::kTrackedOrders)};
  live::Guarded<live::SeenIdSet> seen_fills_{live::kSeenFillIds};
  brokerage::OpenSizes open_size_;
  double start_time_;
  bool paper_;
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
}  // namespace ibkr

}  // namespace zv
