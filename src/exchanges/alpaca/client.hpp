// Alpaca trading API (v2) venue client: equities and crypto orders, bulk
// cancels, fill activities and positions, in the live or the paper
// environment. Requests run on the shared venue runtime; callers block.
//
// With credentials, the client also listens to the account's trade_updates
// stream (at the base's host, path /stream, unless the endpoint
// "alpaca_trade_stream" names another base; ZORVANE_ALPACA_USER_STREAM=0
// turns it off). While it listens, fills are taken from its fill events and
// the fill activities are asked for only to reconcile: after each
// subscription and every 60 s.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hmac.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/held_at_restart.hpp"
#include "exchanges/live/account_stream.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/fill_history.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/order_markets.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/pushed_states.hpp"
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
  // Pages the poll after a restart's adoption may read while an adopted
  // order's fills from before its listing are not all read.
  static constexpr int kMaxCatchUpPages = 1000;
  // Open orders one list request may return, and list requests per listing.
  static constexpr int kOpenOrderPage = 500;
  static constexpr int kMaxOpenOrderPages = 20;
  // The trade stream's base override (ZORVANE_ENDPOINTS name) and switch.
  static constexpr const char* kTradeStreamEndpoint = "alpaca_trade_stream";
  static constexpr const char* kUserStreamVariable = "ZORVANE_ALPACA_USER_STREAM";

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
  ~AlpacaClient() override;

  ExchangeKind kind() const override { return ExchangeKind::Alpaca; }
  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  CancelReport cancel_all() override;
  CancelReport cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  void resume_orders(const std::vector<Order>& orders) override;
  void adopt_orders(const std::vector<Order>& orders) override;
  const char* name() const override { return "alpaca"; }
  std::vector<Position> fetch_positions() override;
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override;
  live::OrderLookup look_up_held(const std::string& client_order_id) override;
  void set_push_listener(std::function<void()> wake) override;
  std::optional<FeedMetrics> stream_metrics() const override;
  bool streaming() const override;
  std::vector<PushedOrderState> take_order_states() override;

  const std::string& base_url() const { return base_url_; }
  bool paper() const { return paper_; }

 private:
  net::Request make(net::Method method, const std::string& path, std::string body = {}) const;
  void request_cancel(const std::string& order_id) const;
  brokerage::OrderLookup lookup_by_client_id(const std::string& client_order_id) const;
  std::vector<Fill> request_fills();
  void note_filled(const std::vector<Fill>& fills, const std::vector<bool>& complete);
  void note_placed(const std::string& order_id);
  void order_ended(const std::string& order_id);
  void start_trade_stream();
  void on_trade_update(const live::json::value& msg);
  // One fill event of an order (`id`): queued for poll_fills when it is news
  // (true).
  bool take_pushed_fill(const live::json::value& data, const live::json::value& order, const std::string& id,
                        double when, bool completes);
  bool rest_poll_due();
  // A fill (`qty`, the order's filled quantity `cumulative` after it, 0 when
  // not given) of an adopted order whose history the restart could not read
  // through: told when the order's filled size already counts it (the
  // engine then books it to positions and the journal alone).
  void note_counted(const std::string& order_id, const std::string& fill_id, double qty, double cumulative);
  // After the restart's poll: an adopted order whose listed filled quantity
  // it did not hand out in full is told and marked short. `read_through`:
  // the listing ran out (rather than stopped).
  void settle_catch_up(bool read_through);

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
  // An earlier run's orders of unknown outcome, held again at a restart.
  live::HeldAtRestart held_at_restart_;
  void resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) override {
    held_at_restart_.hold(held_, refs);
  }
  double start_time_;
  bool paper_;

  // Fills by order and cumulative quantity after them ("<order>@<cum>"):
  // the stream's fill events and the activities name each fill so.
  live::Guarded<live::SeenIdSet> seen_cumulative_{live::kSeenFillIds};
  // This client's orders and their markets: fills only in that market, and
  // those of orders this run placed by id whatever their stamp.
  live::OrderMarkets markets_;
  void own_orders_shared(const live::OwnOrders& ledger) override { markets_.read_ledger(&ledger); }
  // Orders taken over at a restart whose own fills count from before start_time_.
  live::TakenOverStarts taken_over_;
  // Adopted orders the venue listed with a filled quantity: the engine takes
  // that as the order's filled size and books the fills the next poll hands
  // out beside it, so that poll reads on until all of it is handed out.
  struct CatchUp {
    double listed = 0.0;   // the venue's filled quantity at its listing
    double handed = 0.0;   // of it, what this client handed out
    bool short_read = false;  // the restart's poll could not read it all
  };
  live::Guarded<live::BoundedMap<std::string, CatchUp>> catch_up_{live::kTrackedOrders};
  std::atomic<bool> catching_up_{false};
  live::PushedStates states_;
  std::atomic<bool> reconcile_due_{true};
  live::Guarded<double> last_rest_poll_{0.0};
  // Last: its thread calls into the members above and is stopped first.
  std::unique_ptr<live::AccountStream> stream_;
};

namespace alpaca {
// The name both roads give one fill: its order and the order's filled
// quantity after it.
std::string cumulative_key(std::string_view order_id, double cumulative);
}  // namespace alpaca

// Quantities and prices as sent: nine decimals at most, trailing zeros cut.
std::string alpaca_format_decimal(double x);

}  // namespace zv
