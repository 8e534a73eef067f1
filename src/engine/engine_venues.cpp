// The engine's live-venue pieces: the shared venue runtime, what a venue
// client is built with, orders whose outcome a venue left unknown, and the
// account queries only the Polymarket venue offers.
#include <cmath>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/runtime.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::engine";
// How far before the creation of the oldest order the journal holds open a
// venue's fill history starts: the order's time is this machine's clock, the
// fill's the venue's, stamped in whole seconds.
constexpr double kOpenOrderLeadSecs = 60.0;

PolymarketClient* as_polymarket(Exchange* venue) {
  if (venue->kind() != ExchangeKind::Polymarket) return nullptr;
  return dynamic_cast<PolymarketClient*>(venue);
}

}  // namespace

std::shared_ptr<net::Runtime> Engine::ensure_venue_runtime() {
  if (!venue_runtime_) {
    try {
      venue_runtime_ = net::make_venue_runtime();
    } catch (const SdkError& e) {
      // Its detail already reads "failed to create runtime: <reason>".
      throw ArgError::runtime(e.detail());
    }
  }
  return venue_runtime_;
}

VenueContext Engine::venue_context(const std::string& venue_name) {
  std::optional<FillResume> resume;
  with_database("fill_resume", [&](Database& db) { resume = db.fill_resume(venue_name, now_unix(), kOpenOrderLeadSecs); });
  std::optional<double> since;
  if (resume && std::isfinite(resume->since)) {
    since = resume->since;
    // The client reports the fills at its start again; they are journalled
    // and counted already.
    std::lock_guard lk(seen_mu_);
    for (const std::string& id : resume->fill_ids) seen_fill_ids_.insert(id);
  }
  return VenueContext([this] { return ensure_venue_runtime(); }, since);
}

VenueContext Engine::context_for(const VenueKind& kind) {
  if (!kind.live) return VenueContext([this] { return ensure_venue_runtime(); });
  return venue_context(std::string(kind.name));
}

void Engine::hold_unknown_outcome(const std::string& client_id, const std::string& venue_name,
                                  const OrderOutcomeUnknown& error) {
  // Neither rejected nor accepted: the order may be live at the venue, so it
  // stays open under its client id (cancel-all and the kill switch still
  // sweep its venue, and its duplicate-window entry stops a blind resend)
  // until the venue's answer to a look-up of it, a restart's reconciliation
  // or a cancel settles it.
  if (!error.reference().empty()) {
    std::lock_guard lk(held_mu_);
    held_orders_[client_id] = HeldAtVenue{venue_name, error.reference()};
    any_held_.store(true, std::memory_order_release);
  }
  std::optional<Order> held = change_order("order_outcome_unknown", [&]() -> std::optional<Order> {
    std::optional<Order> row;
    orders_.update(client_id, [&](Order& o) {
      if (o.status == OrderStatus::New) o.status = OrderStatus::Submitted;
      o.status_reason = "outcome unknown: " + error.message();
      row = o;
      return 0;
    });
    return row;
  });
  // Sent under its reference: ours once the venue names it so. Journalled,
  // so that a restart asks the venue about it again before its first poll.
  if (!error.reference().empty()) {
    if (live::OwnOrders* ledger = own_orders_of(venue_name); ledger && held)
      ledger->hold(error.reference(), held->market_id, held->side, held->order_side, held->size);
    with_database("order_ref", [&](Database& db) { db.insert_order_ref(venue_name, client_id, error.reference()); });
  }
  ZV_LOG(log::Level::Error, kTarget, "order outcome unknown, it may be live at the venue",
         log::text("order_id", client_id), log::text("market", held ? held->market_id : std::string()),
         log::text("exchange", venue_name), log::text("error", error.message()));
  const std::string why = "order outcome unknown: it may be live at " + venue_name + " (kept open as order " +
                          client_id +
                          (error.reference().empty() ? "; a restart reconciles it): "
                                                     : "; settled once the venue can say, asked at the next bulk "
                                                       "cancel or cancel of it, or at a restart): ") +
                          error.detail();
  throw OrderOutcomeHeld(SdkError::exchange(why), client_id);
}

bool Engine::check_order_scoring(const std::string& order_id, const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  PolymarketClient* pm = as_polymarket(venue);
  if (!pm) return false;
  try {
    return pm->order_scoring(order_id);
  } catch (const SdkError& e) {
    throw ArgError::runtime("order scoring check failed: " + e.message());
  }
}

std::pair<double, double> Engine::get_balance_allowance(const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  PolymarketClient* pm = as_polymarket(venue);
  if (!pm) throw ArgError::value("get_balance_allowance is only supported for Polymarket");
  try {
    return pm->balance_allowance(std::nullopt);
  } catch (const SdkError& e) {
    throw ArgError::runtime("balance allowance check failed: " + e.message());
  }
}

std::pair<double, double> Engine::get_token_balance_allowance(const std::string& token_id,
                                                              const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  PolymarketClient* pm = as_polymarket(venue);
  if (!pm) throw ArgError::value("get_token_balance_allowance is only supported for Polymarket");
  try {
    return pm->balance_allowance(token_id);
  } catch (const SdkError& e) {
    throw ArgError::runtime("token balance allowance check failed: " + e.message());
  }
}

}  // namespace zv
