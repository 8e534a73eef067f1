// Alpaca trading API (v2) venue client: equities and crypto orders, bulk
// cancels, fill activities and positions, in the live or the paper
// environment. Requests run on the shared venue runtime; callers block.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hmac.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/venue_http.hpp"

namespace zv {

namespace net {
class Runtime;
}

class AlpacaClient final : public Exchange {
 public:
  static constexpr const char* kTarget = "_zorvane::exchanges::alpaca";
  // Fills older than the watermark by up to this much are asked for again, so
  // that executions sharing or trailing the newest time are not skipped (the
  // seen set drops the repeats).
  static constexpr double kWatermarkMargin = 5.0;
  static constexpr int kPageSize = 100;
  static constexpr int kMaxPagesPerPoll = 20;
  // Open orders one list request may return, and list requests per listing.
  static constexpr int kOpenOrderPage = 500;
  static constexpr int kMaxOpenOrderPages = 20;

  // ZORVANE_ENDPOINTS "alpaca_live" / "alpaca_paper".
  static std::string live_base();
  static std::string paper_base();
  // Paper unless api_url is given and is neither the paper base nor below it.
  static bool is_paper(const std::optional<std::string>& api_url);

  // The base is the override verbatim, else the environment's default; it
  // must be https or loopback http (the keys travel in headers). Fills
  // executed before `start_time` (Unix seconds) are history, never reported.
  // Every order carries a fresh client_order_id, by which an order whose
  // answer was lost is looked up.
  AlpacaClient(std::string key_id, std::string secret_key, std::optional<std::string> base, bool paper,
               std::shared_ptr<net::Runtime> runtime, double start_time);

  ExchangeKind kind() const override { return ExchangeKind::Alpaca; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  void resume_orders(const std::vector<Order>& orders) override;
  const char* name() const override { return "alpaca"; }
  std::vector<Position> fetch_positions() override;
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  live::OrderLookup look_up_held(const std::string& client_order_id) override;

  const std::string& base_url() const { return base_url_; }
  bool paper() const { return paper_; }

 private:
  net::Request make(net::Method method, const std::string& path, std::string body = {}) const;
  void request_cancel(const std::string& order_id) const;
  brokerage::OrderLookup lookup_by_client_id(const std::string& client_order_id) const;
  std::vector<Fill> request_fills();
  void note_filled(const std::vector<Fill>& fills, const std::vector<bool>& complete);

  std::string base_url_;
  crypto::SecretString key_id_;
  crypto::SecretString secret_key_;
  live::VenueHttp http_;
  live::Guarded<std::vector<Fill>> pending_fills_;
  live::Guarded<double> last_fill_time_;
  live::Guarded<live::OrderTracker> tracker_{live::OrderTracker("alpaca", live::kTrackedOrders)};
  live::Guarded<live::SeenIdSet> seen_fills_{live::kSeenFillIds};
  brokerage::OpenSizes open_size_;
  live::HeldOrders held_;
  double start_time_;
  bool paper_;
};

// Quantities and prices as sent: nine decimals at most, trailing zeros cut.
std::string alpaca_format_decimal(double x);

}  // namespace zv
