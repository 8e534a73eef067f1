// The run's clock (risk and the day boundary on replayed time), settlement at
// a market's resolution, and the order events a strategy hears of.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "engine/engine.hpp"
#include "engine/quoter.hpp"
#include "exchanges/kalshi/rules.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::engine";
constexpr double kSecondsPerDay = 86'400.0;
// Beyond this many seconds from the epoch a time no longer fits the monotonic
// clock's nanosecond count (about year 2262): such times are held at it.
constexpr double kClockReach = 9.0e9;

std::int64_t utc_day(double t) {
  return static_cast<std::int64_t>(std::floor(std::clamp(t, -kClockReach, kClockReach) / kSecondsPerDay));
}

}  // namespace

const char* order_event_kind_name(OrderEvent::Kind kind) {
  switch (kind) {
    case OrderEvent::Kind::Accepted: return "accepted";
    case OrderEvent::Kind::Refused: return "refused";
    case OrderEvent::Kind::Cancelled: return "cancelled";
    case OrderEvent::Kind::Expired: return "expired";
  }
  return "";
}

const char* refused_by_name(OrderEvent::RefusedBy by) {
  switch (by) {
    case OrderEvent::RefusedBy::Risk: return "risk";
    case OrderEvent::RefusedBy::Venue: return "venue";
    case OrderEvent::RefusedBy::None: break;
  }
  return "";
}

bool is_order_refusal(const SdkError& error) {
  // The order may be live at the venue: never a refusal.
  if (dynamic_cast<const OrderOutcomeUnknown*>(&error)) return false;
  switch (error.kind()) {
    case SdkError::Kind::RiskViolation:
    case SdkError::Kind::OrderError:
    case SdkError::Kind::ValidationError:
      return true;
    case SdkError::Kind::ExchangeError: {
      // The venue answered no (a 4xx, or a 2xx whose body refuses the
      // order); credentials it refused and a market it does not know are the
      // caller's to fix, not the order's. A 5xx or no answer is a failure.
      const long status = error.http_status();
      return status >= 200 && status < 500 && !error.credentials_refused() && !error.market_unknown();
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// The run's clock

void Engine::set_run_time(double t) {
  if (!std::isfinite(t)) throw ArgError::value("_set_run_time: the time must be finite, got " + fmt_float(t));
  advance_run_time(t);
  // A venue without a replayed clock of its own (paper) takes its terms and
  // fees at the run's time; book_sim at the later of it and the market's
  // replayed time.
  for (auto& [name, venue] : exchanges_)
    if (SimulatedExchange* sim = venue->simulated()) sim->set_run_time(t);
}

void Engine::advance_run_time(double t) {
  if (!std::isfinite(t)) [[unlikely]]
    return;
  if (std::isnan(run_time_.load(std::memory_order_relaxed))) [[unlikely]]
    set_current_day(kNoDay);  // the run's first day replaces the wall clock's
  run_time_.store(t, std::memory_order_relaxed);
  if (day_rollover_.load(std::memory_order_relaxed) && !(t < day_left_.load(std::memory_order_relaxed))) roll_day(t);
}

void Engine::set_current_day(std::int64_t day) {
  // The bound goes first: meanwhile a time is only worked out, never passed over.
  day_left_.store(-std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
  current_day_.store(day, std::memory_order_relaxed);
}

std::optional<double> Engine::run_time() const {
  const double t = run_time_.load(std::memory_order_relaxed);
  if (std::isnan(t)) return std::nullopt;
  return t;
}

double Engine::run_now() const {
  const double t = run_time_.load(std::memory_order_relaxed);
  return std::isnan(t) ? now_unix() : t;
}

MonotonicInstant Engine::risk_instant() const {
  const double t = run_time_.load(std::memory_order_relaxed);
  if (std::isnan(t)) return std::chrono::steady_clock::now();
  const std::chrono::duration<double> since(std::clamp(t, -kClockReach, kClockReach));
  return MonotonicInstant(std::chrono::duration_cast<MonotonicInstant::duration>(since));
}

void Engine::set_day_rollover(bool on) {
  // The day running now is the first one: turning the rollover on starts none.
  set_current_day(on ? utc_day(run_now()) : kNoDay);
  day_rollover_.store(on, std::memory_order_relaxed);
}

void Engine::roll_day(double t) {
  const std::int64_t day = utc_day(t);
  std::int64_t current = current_day_.load(std::memory_order_relaxed);
  // The day running now: the times before its bound need no look.
  const auto bound = [&] {
    day_left_.store(static_cast<double>(day + 1) * kSecondsPerDay - 1.0, std::memory_order_relaxed);
    // Set again meanwhile: the bound is left unknown.
    if (current_day_.load(std::memory_order_relaxed) != day)
      day_left_.store(-std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
  };
  // Only forwards: a clock stepping back into an earlier day starts nothing,
  // and its return does not start the same day twice.
  while (day > current) {
    if (!current_day_.compare_exchange_weak(current, day, std::memory_order_relaxed)) continue;
    bound();
    if (current != kNoDay) reset_baselines("new UTC day: daily PnL baseline reset");
    return;
  }
  if (day == current) bound();
}

// ---------------------------------------------------------------------------
// Order events

void Engine::set_order_events(bool on, bool refusals_only) {
  refusals_only_.store(refusals_only, std::memory_order_relaxed);
  order_events_on_.store(on, std::memory_order_relaxed);
  if (on) return;
  std::lock_guard lk(order_events_mu_);
  order_events_.clear();
}

std::vector<OrderEvent> Engine::take_order_events() {
  std::vector<OrderEvent> out;
  std::lock_guard lk(order_events_mu_);
  out.swap(order_events_);
  return out;
}

void Engine::keep_order_event(OrderEvent::Kind kind, const std::string& order_id, const std::string& market_id,
                              Side side, OrderSide order_side, double price, double size, const std::string& reason,
                              const std::string& venue, OrderEvent::RefusedBy by) {
  OrderEvent ev{kind, order_id, market_id, side, order_side, price, size, reason, run_now(), venue, by};
  std::lock_guard lk(order_events_mu_);
  order_events_.push_back(std::move(ev));
}

bool Engine::hand_back_refusal(const OrderRequest& request, const std::string& venue, const SdkError& error,
                               std::optional<SdkError>& refused, OrderEvent::RefusedBy by) {
  if (!is_order_refusal(error)) return false;
  refused = error;
  note_refused(request, venue, error, by);
  return true;
}

// ---------------------------------------------------------------------------
// What orders sent between a market's events did

bool Engine::sent_waiting() const {
  for (const auto& [name, venue] : exchanges_)
    if (const SimulatedExchange* sim = venue->simulated(); sim && sim->sent_waiting()) return true;
  return false;
}

std::optional<std::vector<Fill>> Engine::settle_sent() {
  std::optional<std::vector<Fill>> out;
  for (auto& [name, venue] : exchanges_) {
    SimulatedExchange* sim = venue->simulated();
    if (!sim || !sim->sent_waiting()) continue;
    std::vector<Fill> fills;
    std::vector<VenueClose> closed;
    sim->settle_sent(fills, closed);
    if (!out) out.emplace();
    if (!fills.empty()) process_fills_kept(fills);
    for (const auto& c : closed) record_venue_close(name, c.order_id, c.reason);
    out->insert(out->end(), std::make_move_iterator(fills.begin()), std::make_move_iterator(fills.end()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Responses heard late

double Engine::response_due() const {
  double due = std::numeric_limits<double>::infinity();
  for (const auto& [name, venue] : exchanges_)
    if (const SimulatedExchange* sim = venue->simulated()) due = std::min(due, sim->response_due());
  return due;
}

std::vector<Fill> Engine::hear_responses(double until) {
  std::vector<Fill> out;
  for (auto& [name, venue] : exchanges_) {
    SimulatedExchange* sim = venue->simulated();
    if (!sim || !(sim->response_due() <= until)) continue;
    std::vector<Fill> fills;
    std::vector<VenueClose> closed;
    sim->take_responses(until, fills, closed);
    if (!fills.empty()) process_fills_kept(fills);
    for (const auto& c : closed) record_venue_close(name, c.order_id, c.reason);
    if (quoter_ && name == primary_exchange_) {
      // The quoter re-quotes when it hears of its fills, as at an event with fills.
      for (const Fill& f : fills) {
        if (!quoter_->quotes(f.market_id)) continue;
        quoter_->filled(f.market_id);
        pending_quote_.emplace(f.market_id, until);
      }
    }
    out.insert(out.end(), std::make_move_iterator(fills.begin()), std::make_move_iterator(fills.end()));
  }
  return out;
}

void Engine::stop_at_responses(bool on) {
  for (auto& [name, venue] : exchanges_)
    if (SimulatedExchange* sim = venue->simulated()) sim->stop_at_responses(on);
}

// ---------------------------------------------------------------------------
// Settlement

std::vector<Fill> Engine::settle_market(const std::string& market_id, double payout, double timestamp,
                                        const std::optional<std::string>& exchange) {
  if (!(payout >= 0.0 && payout <= 1.0))
    throw ArgError::value("_settle_market: payout must be between 0 and 1 per YES contract, got " +
                          fmt_float(payout));
  if (!std::isfinite(timestamp))
    throw ArgError::value("_settle_market: timestamp must be finite, got " + fmt_float(timestamp));
  std::optional<std::string> only;
  if (exchange) only = resolve_exchange(exchange).first;  // ValueError for a name not registered

  // What reached the venue before the resolution trades first; then the
  // venue takes no more orders of the market: it refuses them, and what is
  // open goes.
  trade_before_settlement(market_id, only, timestamp);
  CancelOutcome outcome{"settle_market", {}};
  for (auto& [name, venue] : exchanges_) {
    if (only && name != *only) continue;
    Exchange& v = *venue;
    VenueCancelOutcome one = cancel_in_bulk(name, [&] { return v.cancel_for_market(market_id); }, market_id,
                                            "market resolved", "order_cancel_market");
    if (one.error)
      ZV_LOG(log::Level::Warn, kTarget, "settlement: cancel failed on exchange", log::text("exchange", name),
             log::text("market", market_id), log::text("error", *one.error));
    outcome.venues.emplace(name, std::move(one));
  }
  keep_cancel_outcome(std::move(outcome));

  std::vector<Fill> settled;
  for (const Position& p : positions_.positions_for_market(market_id)) {
    // Every side holds long under its own key; only a binary market's two
    // sides have a payout.
    if (p.side == Side::Long || (only && p.exchange != *only)) continue;
    const bool yes = p.side == Side::Yes;
    Fill f = Fill::make(std::string("settlement:") + market_id + (yes ? ":yes:" : ":no:") + settlement_token_,
                        "settlement", market_id,
                        p.side, OrderSide::Sell, yes ? payout : 1.0 - payout, p.size, 0.0, timestamp, p.token_id,
                        p.exchange, false, p.multiplier);
    std::vector<Fill> fresh = dedup({std::move(f)}, false);
    if (fresh.empty()) {
      // Settled once already: the holding came back after the resolution.
      ZV_LOG(log::Level::Warn, kTarget, "settlement: market already settled, position left as it is",
             log::text("market", market_id), log::display("side", enum_name(p.side)), log::num("size", p.size));
      continue;
    }
    apply_fill(fresh.front(), false, false);
    note_settlement(fresh.front(), p.avg_entry_price);
    ZV_LOG(log::Level::Info, kTarget, "position settled", log::text("market", market_id),
           log::text("exchange", p.exchange), log::display("side", enum_name(p.side)),
           log::num("size", p.size), log::num("payout", fresh.front().price),
           log::num("avg_entry", p.avg_entry_price));
    settled.push_back(std::move(fresh.front()));
  }
  // The venue pays the holding out (the in-process venues clear it and credit
  // their cash; a live venue settles on its own side).
  for (const Fill& f : settled) {
    auto it = exchanges_.find(f.exchange);
    if (it != exchanges_.end()) it->second->settle_position(market_id, f.side, f.size, f.price);
  }
  // A netting venue pays out whatever its own count still holds after the
  // positions above were settled (nothing, when every fill was booked).
  for (auto& [name, venue] : exchanges_)
    if (SimulatedExchange* sim = venue->simulated(); sim && (!only || name == *only))
      sim->settle_market(market_id, payout);
  return settled;
}

void Engine::mark_resolved(const std::string& market_id, const std::optional<std::string>& only) {
  std::lock_guard lk(resolved_mu_);
  for (const auto& [name, venue] : exchanges_) {
    if (only && name != *only) continue;
    std::string key = name;
    key.push_back('\0');
    key += market_id;
    resolved_.insert(std::move(key));
  }
  any_resolved_.store(true, std::memory_order_release);
}

std::uint64_t Engine::trade_before_settlement(const std::string& market_id,
                                              const std::optional<std::string>& exchange, std::optional<double> at) {
  if (at && !std::isfinite(*at))
    throw ArgError::value("_trade_before_settlement: timestamp must be finite, got " + fmt_float(*at));
  std::optional<std::string> only;
  if (exchange) only = resolve_exchange(exchange).first;
  // An order that crossed the book before the resolution traded then (live,
  // the venue fills it on arrival): the book simulator walks its book for
  // such orders only at the market's next tick, so that tick comes first.
  std::uint64_t n = 0;
  for (auto& [name, venue] : exchanges_) {
    if (only && name != *only) continue;
    SimulatedExchange* sim = venue->simulated();
    if (!sim || !sim->takes_books()) continue;
    // Orders that reached the venue between the market's last event and the
    // resolution arrive now, before it (no later event of the market would
    // release them in time); the market is closed after them.
    if (at) sim->close_market(market_id, *at);
    // The venue tells its fills of the market before it settles it.
    sim->deliver_responses(market_id);
    n += tick(market_id, 0.0, name);
  }
  // From the resolution on every venue settled refuses the market's orders:
  // also one sent while the fills above are told.
  if (at) mark_resolved(market_id, only);
  return n;
}

bool Engine::market_resolved(const std::string& venue, const std::string& market_id) const {
  if (!any_resolved_.load(std::memory_order_acquire)) [[likely]]
    return false;
  std::string key = venue;
  key.push_back('\0');
  key += market_id;
  std::lock_guard lk(resolved_mu_);
  return resolved_.contains(key);
}

std::optional<SdkError> Engine::resolved_refusal(const std::string& venue_name, Exchange& venue,
                                                 const OrderRequest& request) const {
  if (!market_resolved(venue_name, request.market_id)) [[likely]]
    return std::nullopt;
  // The text of the venue stood in for (an in-process venue), or of the live
  // venue itself: what it answers for a closed market.
  VenueRules rules = VenueRules::None;
  if (const SimulatedExchange* sim = venue.simulated())
    rules = sim->venue_rules();
  else if (venue.kind() == ExchangeKind::Kalshi)
    return kalshi::settled_market_refusal(request.market_id);  // nothing was sent: no venue answer to quote
  else if (const std::string_view name = venue.name(); name == "polymarket" || name == "kalshi")
    rules = venue_rules_named(name);
  return venue_closed_market_refusal(rules, venue.name(), request.market_id);
}

}  // namespace zv
