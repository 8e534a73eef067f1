// Engine contingent orders, the event registry and the market-expiry lifecycle.
#include <unordered_set>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"

namespace zv {

namespace {
constexpr const char* kTarget = "_zorvane::engine";
}

// ---------------------------------------------------------------------------
// Event registry

std::map<std::string, std::vector<std::string>> Engine::registered_events() const {
  return {event_markets_.begin(), event_markets_.end()};
}

std::optional<std::string> Engine::market_event_id(const std::string& market_id) const {
  auto it = market_events_.find(market_id);
  if (it == market_events_.end()) return std::nullopt;
  return it->second;
}

double Engine::event_exposure(const std::string& event_id) const {
  auto it = event_markets_.find(event_id);
  if (it == event_markets_.end()) return 0.0;
  double total = 0.0;
  for (const auto& m : it->second) total += positions_.market_size(m);
  return total;
}

std::vector<Position> Engine::event_positions(const std::string& event_id) const {
  auto it = event_markets_.find(event_id);
  if (it == event_markets_.end()) return {};
  // Membership is by exact id: "m1" does not take in "m10".
  const std::unordered_set<std::string> members(it->second.begin(), it->second.end());
  std::vector<Position> out;
  for (Position& p : positions_.open_positions())
    if (members.count(p.market_id)) out.push_back(std::move(p));
  return out;
}

// ---------------------------------------------------------------------------
// Contingent orders

std::string Engine::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                                  double trigger_price, const std::optional<std::string>& exchange) {
  check_contingent_inputs(TriggerType::StopLoss, size, trigger_price);
  return contingent_.add_stop_loss(market_id, side, order_side, size, trigger_price,
                                   exchange.value_or(primary_exchange_));
}

std::string Engine::add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                                    double trigger_price, std::optional<double> trigger_pnl,
                                    const std::optional<std::string>& exchange) {
  check_contingent_inputs(TriggerType::TakeProfit, size, trigger_price);
  return contingent_.add_take_profit(market_id, side, order_side, size, trigger_price, trigger_pnl,
                                     exchange.value_or(primary_exchange_));
}

std::tuple<std::string, std::string, std::string> Engine::submit_bracket(const OrderRequest& request,
                                                                         double stop_trigger,
                                                                         double take_profit_trigger,
                                                                         std::optional<double> take_profit_pnl,
                                                                         const std::optional<std::string>& exchange) {
  const std::string venue = exchange.value_or(primary_exchange_);
  const std::string entry = submit_order(request, venue);
  auto ids = contingent_.add_bracket(request.market_id, request.side, opposite(request.order_side), request.size,
                                     stop_trigger, take_profit_trigger, take_profit_pnl, venue);
  ZV_LOG(log::Level::Info, kTarget, "bracket order submitted", log::text("entry", entry),
         log::text("sl", ids.stop_loss), log::text("tp", ids.take_profit), log::text("market", request.market_id));
  return {entry, ids.stop_loss, ids.take_profit};
}

std::uint32_t Engine::check_contingent_triggers(const std::string& market_id, double current_price) {
  return contingent_.fire_due(
      market_id, current_price,
      [&]() -> std::optional<double> {
        if (!(positions_.market_size(market_id) > kFillEpsilon)) return std::nullopt;
        return positions_.market_unrealized_pnl(market_id);
      },
      [this](const OrderRequest& r, const std::string& venue) {
        try {
          return submit_order(r, venue);
        } catch (const OrderOutcomeHeld& e) {
          // Fired, though the venue left the outcome unknown: re-arming
          // could send it a second time. The order stays open under its
          // client id (logged at ERROR by the order road).
          return e.client_id();
        }
      });
}

// ---------------------------------------------------------------------------
// Market-expiry lifecycle

void Engine::set_market_expiry(const std::string& market_id, double expiry_ts) {
  ZV_LOG(log::Level::Info, kTarget, "market expiry registered", log::text("market", market_id),
         log::num("expiry", expiry_ts));
  market_expiries_[market_id] = expiry_ts;
}

bool Engine::is_market_expired(const std::string& market_id) const {
  auto it = market_expiries_.find(market_id);
  return it != market_expiries_.end() && it->second <= run_now();
}

std::vector<std::string> Engine::check_lifecycle() {
  std::vector<std::string> acted;
  if (market_expiries_.empty()) return acted;
  const double now = run_now();
  for (const auto& [market, expiry] : market_expiries_) {
    const double t = expiry - now;
    if (!(t > 0.0 && t <= lifecycle_lead_secs_)) continue;
    if (orders_.open_orders_for_market(market).empty()) continue;
    // An order counts as cancelled only when its venue confirmed it.
    std::uint64_t canceled = 0;
    for (auto& [name, venue] : exchanges_) {
      Exchange& v = *venue;
      const VenueCancelOutcome one = cancel_in_bulk(name, [&] { return v.cancel_for_market(market); }, market,
                                                    "lifecycle_expiry", "lifecycle_expiry");
      canceled += one.confirmed.size();
      if (one.error)
        ZV_LOG(log::Level::Warn, kTarget, "lifecycle: cancel failed on exchange", log::text("exchange", name),
               log::text("market", market), log::text("error", *one.error));
    }
    ZV_LOG(log::Level::Info, kTarget, "lifecycle: auto-canceled orders near expiry", log::text("market", market),
           log::num("orders_canceled", canceled), log::num("time_to_expiry", t));
    acted.push_back(market);
  }
  return acted;
}

}  // namespace zv
