// Engine order controls: cancellation, quotes, market orders, smart routing,
// amendment, eviction, runtime parameters, the kill switch and status.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <unordered_set>

#include <boost/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "engine/engine.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

namespace {
constexpr const char* kTarget = "_zorvane::engine";
constexpr const char* kOrdersTarget = "_zorvane::orders";
constexpr double kEpsilon = kFillEpsilon;
// The simulated venues' reason for an order their time in force ended.
const std::string kTifExpired = "tif_expired";
// A cancel's reason, made once rather than at every cancel.
const std::string kUserRequested = "user requested";

bool is_simulated(Exchange& venue) { return venue.simulated() != nullptr; }
}  // namespace

// ---------------------------------------------------------------------------
// Cancellation

void Engine::record_canceled(const std::string& order_id, const std::string& reason, const char* label) {
  // Terminal statuses are final: only an open order becomes Canceled, and
  // only the call that closes it writes its row (two racing cancel-alls
  // journal one "canceled" row, not two).
  if (!db_ && !(order_events_on() && !refusals_only_.load(std::memory_order_relaxed))) {
    // No row to write and no event to tell (note_order_event would tell
    // none): the order is not copied; only
    // the key the dedup window holds for it is made, when there is a window.
    const bool dedup = risk_.dedup_active();
    std::optional<std::uint64_t> key;
    const auto key_of = [&](const Order& o) {
      if (dedup && o.order_type == OrderType::Limit)
        key = order_fingerprint(o.market_id, o.side, o.order_side, o.size, o.price);
    };
    if (!orders_.cancel_open(order_id, reason, key_of)) orders_.read(order_id, key_of);
    if (key) risk_.forget_fingerprint(*key);
    return;
  }
  std::optional<Order> o = change_order(label, [&] { return orders_.cancel_if_open(order_id, reason); });
  if (!o)
    o = orders_.get(order_id);
  else if (order_events_on()) [[unlikely]]
    note_order_event(reason == kTifExpired ? OrderEvent::Kind::Expired : OrderEvent::Kind::Cancelled, *o, reason);
  if (o) release_fingerprint(*o);
}

void Engine::cancel(const std::string& order_id) {
  // An order held under its client id is known to the venue by another id
  // (if at all): the venue is asked what became of it first, never told to
  // cancel an id it may not know and the order taken for gone.
  std::optional<HeldAtVenue> held;
  if (any_held_.load(std::memory_order_acquire)) [[unlikely]] {
    std::lock_guard lk(held_mu_);
    if (auto h = held_orders_.find(order_id); h != held_orders_.end()) held = h->second;
  }
  if (held) {
    if (auto v = exchanges_.find(held->venue); v != exchanges_.end()) {
      const HeldSettlement s = settle_held(order_id, held->venue, held->reference, *v->second);
      switch (s.outcome) {
        case HeldSettlement::Outcome::Unknown:
          throw SdkError::exchange("order outcome unknown: " + held->venue + " cannot say yet what became of order " +
                                   order_id + ", so it was not cancelled: " + s.why);
        case HeldSettlement::Outcome::NeverPlaced:
          return;  // closed: nothing was ever live
        case HeldSettlement::Outcome::Found:
          if (s.closed || !orders_.read(s.venue_id, [](const Order&) {})) return;
          cancel(s.venue_id);
          return;
      }
    }
  }
  // The order's venue read in place: a copy of the whole order cost more
  // than the cancel. The primary venue is known without a lookup, as
  // resolve_exchange knows it.
  const auto named = [&](const std::string& name) -> Exchange* {
    if (name == primary_exchange_) return primary_venue_;
    auto it = exchanges_.find(name);
    return it == exchanges_.end() ? nullptr : it->second.get();
  };
  Exchange* venue = nullptr;
  if (!orders_.read(order_id, [&](const Order& o) { venue = named(o.exchange); })) venue = named(primary_exchange_);
  if (venue != nullptr) {
    venue->cancel_order(order_id);  // its refusal is the caller's answer
  } else {
    bool done = false;
    for (auto& [name, venue] : exchanges_) {
      try {
        venue->cancel_order(order_id);
        done = true;
        break;
      } catch (const SdkError&) {
        // try the next venue
      }
    }
    if (!done) throw SdkError::order("order not found on any exchange: " + order_id);
  }
  record_canceled(order_id, kUserRequested, "order_canceled");
  ZV_LOG(log::Level::Debug, kTarget, "order canceled", log::text("order_id", order_id));
}

void Engine::cancel_on(const std::string& order_id, Exchange& venue) {
  if (any_held_.load(std::memory_order_acquire)) [[unlikely]] {
    cancel(order_id);
    return;
  }
  venue.cancel_order(order_id);  // its refusal is the caller's answer
  record_canceled(order_id, kUserRequested, "order_canceled");
  ZV_LOG(log::Level::Debug, kTarget, "order canceled", log::text("order_id", order_id));
}

VenueCancelOutcome Engine::cancel_in_bulk(const std::string& venue_name, const std::function<CancelReport()>& ask_venue,
                                          const std::optional<std::string>& market_id, const std::string& reason,
                                          const char* label) {
  VenueCancelOutcome out;
  // Alone with the venue's placements: every order of this venue the table
  // lists as open now was held by the venue when it cancelled, and no order
  // placed from here on reaches the venue before its answer.
  VenueGate::BulkCancel alone(gate_of(venue_name));
  CancelReport report;
  try {
    report = ask_venue();
  } catch (const SdkError& e) {
    out.error = e.message();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.reported = report.canceled;
  // Orders held under their client id are named by the venue only under
  // its own ids: they are looked up again first, so that the venue's answer
  // reaches them too.
  settle_held_orders(venue_name, market_id, out);
  const std::unordered_set<std::string> confirmed(report.confirmed.begin(), report.confirmed.end());
  const std::unordered_set<std::string> refused(report.not_canceled.begin(), report.not_canceled.end());
  const std::vector<Order> open = orders_.open_orders_if(
      [&](const Order& o) { return o.exchange == venue_name && (!market_id || o.market_id == *market_id); });
  for (const Order& o : open) {
    if (confirmed.count(o.id)) {
      record_canceled(o.id, reason, label);
      out.confirmed.push_back(o.id);
      continue;
    }
    // Refused, unanswered or not named by the venue: the order may still
    // fill, so it stays open; the journal says the cancel did not take.
    const std::string why = reason + ": cancel not confirmed by the venue";
    change_order("order_cancel_unconfirmed", [&]() -> std::optional<Order> {
      std::optional<Order> row = orders_.get(o.id);
      if (!row || !row->is_open()) return std::nullopt;
      row->status_reason = why;
      return row;
    });
    out.still_live.push_back(o.id);
    if (out.error || refused.count(o.id)) out.refused.push_back(o.id);
  }
  if (!out.still_live.empty()) {
    std::string ids;
    for (const auto& id : out.still_live) ids += (ids.empty() ? "" : ",") + id;
    ZV_LOG(log::Level::Warn, kTarget, "cancel not confirmed by the venue, orders still live",
           log::text("exchange", venue_name), log::text("operation", reason), log::text("orders", ids),
           log::text("error", out.error.value_or("")));
  }
  return out;
}

void Engine::settle_held_orders(const std::string& venue_name, const std::optional<std::string>& market_id,
                                VenueCancelOutcome& out) {
  if (!any_held_.load(std::memory_order_acquire)) return;
  std::vector<std::pair<std::string, std::string>> held;  // client id, reference
  {
    std::lock_guard lk(held_mu_);
    for (auto it = held_orders_.begin(); it != held_orders_.end();) {
      if (it->second.venue != venue_name) {
        ++it;
        continue;
      }
      std::optional<std::string> market;
      const bool open = orders_.read(it->first, [&](const Order& o) {
        if (o.is_open()) market = o.market_id;
      }) && market;
      if (!open) {
        it = held_orders_.erase(it);  // settled otherwise (cancelled by its id, say)
        continue;
      }
      if (!market_id || *market == *market_id) held.emplace_back(it->first, it->second.reference);
      ++it;
    }
    any_held_.store(!held_orders_.empty(), std::memory_order_release);
  }
  if (held.empty()) return;
  const auto vit = exchanges_.find(venue_name);
  if (vit == exchanges_.end()) return;
  for (const auto& [client_id, reference] : held) {
    const HeldSettlement s = settle_held(client_id, venue_name, reference, *vit->second);
    // Finished at the venue already: nothing of it is left to cancel.
    if (s.outcome == HeldSettlement::Outcome::Found && s.closed) out.confirmed.push_back(s.venue_id);
  }
}

void Engine::settle_held_before_poll(const std::string& venue_name) {
  if (!any_held_.load(std::memory_order_acquire)) [[likely]]
    return;
  // At most once a second a venue: one that still cannot say keeps its
  // orders held, and is not asked again at every poll.
  const double now = now_unix();
  {
    std::lock_guard lk(held_poll_mu_);
    double& last = held_polled_at_[venue_name];
    if (now - last < 1.0) return;
    last = now;
  }
  VenueCancelOutcome unused;
  settle_held_orders(venue_name, std::nullopt, unused);
}

Engine::HeldSettlement Engine::settle_held(const std::string& client_id, const std::string& venue_name,
                                           const std::string& reference, Exchange& venue) {
  live::OrderLookup found;
  try {
    found = venue.look_up_held(reference);
  } catch (const std::exception& e) {
    found = live::OrderLookup::unknown(e.what());
  }
  if (found.outcome == live::OrderLookup::Outcome::Unknown) {
    ZV_LOG(log::Level::Debug, kTarget, "held order: the venue still cannot say what became of it",
           log::text("order_id", client_id), log::text("exchange", venue_name), log::text("reason", found.detail));
    return {HeldSettlement::Outcome::Unknown, {}, false, found.detail};
  }
  {
    std::lock_guard lk(held_mu_);
    held_orders_.erase(client_id);
    any_held_.store(!held_orders_.empty(), std::memory_order_release);
  }
  if (found.outcome == live::OrderLookup::Outcome::Absent || found.order_id.empty()) {
    const std::string why = found.outcome == live::OrderLookup::Outcome::Absent
                                ? "never placed: " + venue_name + " does not know its client order id " + reference
                                : "never placed: " + venue_name + " refused it (" + found.status + ")";
    std::optional<Order> closed =
        change_order("order_never_placed", [&] { return orders_.mark_rejected(client_id, why); });
    if (closed) {
      release_fingerprint(*closed);
      if (order_events_on()) [[unlikely]]
        note_order_event(OrderEvent::Kind::Cancelled, *closed, why);
      ZV_LOG(log::Level::Warn, kTarget, "held order was never placed, closed", log::text("order_id", client_id),
             log::text("market", closed->market_id), log::text("exchange", venue_name), log::text("reason", why));
    }
    return {HeldSettlement::Outcome::NeverPlaced, {}, true, why};
  }
  // Found: from here on it is the venue's order, under the venue's id. The
  // client id's last row closes it, as a restart's reconciliation would.
  const std::string& venue_id = found.order_id;
  // Named by the venue under the client id it was sent with: ours.
  if (live::OwnOrders* ledger = own_orders_of(venue_name)) ledger->link(reference, venue_id);
  const std::string how = "settled: " + venue_name + " holds it as order " + venue_id +
                          (found.status.empty() ? std::string() : " (" + found.status + ")");
  bool moved = false;
  {
    std::unique_lock<FairMutex> lk;
    if (db_) lk = std::unique_lock<FairMutex>(db_mu_);
    std::optional<Order> before = orders_.get(client_id);
    if (before && before->is_open() && !orders_.contains(venue_id) &&
        orders_.rekey(client_id, venue_id, OrderStatus::Submitted)) {
      moved = true;
      std::optional<Order> now;
      orders_.update(venue_id, [&](Order& o) {
        o.status_reason = how;
        now = o;
        return 0;
      });
      if (db_) {
        Order gone = *before;
        gone.status = OrderStatus::Canceled;
        gone.status_reason = how;
        journal_order_row_locked("order_settled", gone);
        if (now) journal_order_row_locked("order_settled", *now);
      }
    }
  }
  if (!moved) {
    // Already in the table under the venue's id (adopted at a restart): the
    // client id's copy is that same order.
    std::optional<Order> closed = change_order("order_settled", [&] { return orders_.cancel_if_open(client_id, how); });
    if (closed) release_fingerprint(*closed);
    return {HeldSettlement::Outcome::Found, venue_id, false, how};
  }
  journal_order_reference(venue, venue_name, venue_id);
  ZV_LOG(log::Level::Warn, kTarget, "held order found at the venue, settled under its id",
         log::text("order_id", venue_id), log::text("held_as", client_id), log::text("exchange", venue_name),
         log::text("status", found.status), log::flag("closed", found.closed));
  if (found.closed)
    record_canceled(venue_id, "closed at the venue" + (found.status.empty() ? std::string() : " (" + found.status + ")"),
                    "order_settled");
  return {HeldSettlement::Outcome::Found, venue_id, found.closed, how};
}

void Engine::keep_cancel_outcome(CancelOutcome outcome) {
  std::lock_guard lk(cancel_outcome_mu_);
  last_cancel_outcome_ = std::move(outcome);
}

CancelOutcome Engine::last_cancel_outcome() const {
  std::lock_guard lk(cancel_outcome_mu_);
  return last_cancel_outcome_;
}

CancelOutcome Engine::cancel_all_venues(const std::string& operation, const std::string& reason, const char* label) {
  CancelOutcome outcome{operation, {}};
  for (auto& [name, venue] : exchanges_) {
    Exchange& v = *venue;
    VenueCancelOutcome one = cancel_in_bulk(name, [&] { return v.cancel_all(); }, std::nullopt, reason, label);
    if (one.error) {
      // That venue's orders stay as they are.
      ZV_LOG(log::Level::Warn, kTarget, "cancel_all failed on exchange", log::text("exchange", name),
             log::text("error", *one.error));
    } else if (one.reported > 0 && operation == "shutdown") {
      ZV_LOG(log::Level::Info, kTarget, "canceled orders on engine drop", log::text("exchange", name),
             log::num("count", one.reported));
    } else if (one.reported > 0) {
      ZV_LOG(log::Level::Debug, kTarget, "canceled orders", log::text("exchange", name),
             log::num("count", one.reported));
    }
    outcome.venues.emplace(name, std::move(one));
  }
  return outcome;
}

namespace {
std::uint32_t reported_total(const CancelOutcome& outcome) {
  std::uint64_t total = 0;
  for (const auto& [name, v] : outcome.venues) total += v.reported;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}
}  // namespace

std::uint32_t Engine::cancel_all() {
  CancelOutcome outcome = cancel_all_venues("cancel_all", "cancel_all", "order_cancel_all");
  const std::uint32_t total = reported_total(outcome);
  keep_cancel_outcome(std::move(outcome));
  ZV_LOG(log::Level::Info, kTarget, "canceled all orders across all exchanges", log::num("count", total));
  return total;
}

std::uint32_t Engine::cancel_market(const std::string& market_id) {
  CancelOutcome outcome{"cancel_market", {}};
  for (auto& [name, venue] : exchanges_) {
    Exchange& v = *venue;
    VenueCancelOutcome one = cancel_in_bulk(name, [&] { return v.cancel_for_market(market_id); }, market_id,
                                            "cancel_market", "order_cancel_market");
    if (one.error) {
      ZV_LOG(log::Level::Debug, kTarget, "cancel_market on exchange", log::text("exchange", name),
             log::text("market", market_id), log::text("error", *one.error));
    } else if (one.reported > 0) {
      ZV_LOG(log::Level::Debug, kTarget, "canceled market orders", log::text("exchange", name),
             log::text("market", market_id), log::num("count", one.reported));
    }
    outcome.venues.emplace(name, std::move(one));
  }
  const std::uint32_t total = reported_total(outcome);
  keep_cancel_outcome(std::move(outcome));
  ZV_LOG(log::Level::Debug, kTarget, "canceled orders for market", log::text("market_id", market_id),
         log::num("count", total));
  return total;
}

// ---------------------------------------------------------------------------
// Quotes, market orders, smart routing

Engine::QuotesOutcome Engine::submit_quotes(const std::string& market_id, const std::vector<Quote>& quotes,
                                            Side side, const std::optional<std::string>& token_id, bool neg_risk,
                                            const std::optional<std::string>& exchange) {
  QuotesOutcome out;
  auto leg = [&](OrderSide os, double price, double size) {
    OrderRequest r;
    r.market_id = market_id;
    r.side = side;
    r.order_side = os;
    r.size = size;
    r.price = price;
    r.order_type = OrderType::Limit;
    r.time_in_force = TimeInForce::GTC;
    r.post_only = true;
    r.token_id = token_id;
    r.neg_risk = neg_risk;
    std::optional<SdkError> refused;
    std::string id = submit_order_refusable(r, exchange, refused);
    // Told as an event, a refused leg leaves an empty id in its place.
    if (refused && !refusals_told_as_events()) throw std::move(*refused);
    out.order_ids.push_back(std::move(id));
  };
  try {
    for (const Quote& q : quotes) {
      leg(OrderSide::Buy, q.bid, q.size);
      leg(OrderSide::Sell, q.ask, q.size);
    }
  } catch (const SdkError& e) {
    out.error = e;
  } catch (const ArgError& e) {
    out.arg_error = e;
  }
  return out;
}

std::string Engine::submit_market_order(const std::string& market_id, Side side, OrderSide order_side, double size,
                                        const std::optional<std::string>& token_id, bool neg_risk,
                                        const std::optional<std::string>& exchange) {
  // Built without the request constructor's checks: the risk check owns the
  // size test here (and the kill switch comes before it).
  OrderRequest r;
  r.market_id = market_id;
  r.side = side;
  r.order_side = order_side;
  r.size = size;
  r.price = 0.0;
  r.order_type = OrderType::Market;
  r.time_in_force = TimeInForce::FOK;
  r.post_only = false;
  r.token_id = token_id;
  r.neg_risk = neg_risk;
  return submit_order(r, exchange);
}

std::string Engine::submit_order_smart(const OrderRequest& request, const std::optional<std::string>& fallback_arg) {
  const std::string fallback = fallback_arg.value_or(primary_exchange_);
  // Feed snapshots choose the venue once market data is flowing; without
  // them the fallback venue is the target.
  const std::optional<std::pair<std::string, double>> best = smart_route_best(request.order_side);
  const std::string target = best ? best->first : fallback;
  ZV_LOG(log::Level::Info, kTarget, "smart routing", log::text("target", target),
         log::display("best_price", best ? fmt_float(best->second) : std::string("None")),
         log::display("side", enum_name(request.order_side)));
  try {
    return submit_order(request, target);
  } catch (const OrderOutcomeUnknown&) {
    throw;  // it may be live at the target: sending it again could fill twice
  } catch (const SdkError& e) {
    if (target == fallback) throw;
    ZV_LOG(log::Level::Warn, kTarget, "smart routing failed, falling back", log::text("target", target),
           log::text("fallback", fallback), log::text("error", e.message()));
    // The first attempt recorded this order in the duplicate window; the
    // fallback is the same order, not a duplicate of it.
    risk_.forget_fingerprint(fingerprint(request));
    return submit_order(request, fallback);
  }
}

// ---------------------------------------------------------------------------
// Amendment and eviction

std::string Engine::amend_order(const std::string& order_id, std::optional<double> new_price,
                                std::optional<double> new_size) {
  if (!new_price && !new_size) throw ArgError::value("must specify new_price, new_size, or both");
  std::optional<Order> stored = orders_.get(order_id);
  if (!stored) throw ArgError::value("order not found: " + order_id);
  // A finished order cannot be amended; refusing here keeps it as it is and
  // sends nothing to the venue.
  if (!stored->is_open()) throw SdkError::order("order not found for amendment: " + order_id);
  auto vit = exchanges_.find(stored->exchange);
  if (vit == exchanges_.end()) throw ArgError::value("unknown exchange: " + stored->exchange);
  Exchange& venue = *vit->second;

  // The request carries what can still fill: a replacement order must not be
  // able to fill more than the amended order's size in total.
  OrderRequest request;
  request.market_id = stored->market_id;
  request.side = stored->side;
  request.order_side = stored->order_side;
  request.order_type = stored->order_type;
  request.time_in_force = stored->time_in_force;
  request.token_id = stored->token_id;
  request.neg_risk = stored->neg_risk;
  request.post_only = true;
  request.price = new_price.value_or(stored->price);
  const double target_size = new_size.value_or(stored->size);
  request.size = new_size ? std::max(target_size - stored->filled_size, 0.0) : stored->remaining_size;
  const bool completes = new_size && std::isfinite(*new_size) && *new_size > 0.0 &&
                         request.size <= kEpsilon && new_size >= stored->filled_size;

  // Below what has already filled: the simulated venues refuse it with their
  // own text; a live venue must not even be asked to cancel.
  const bool below_filled = new_size && *new_size < stored->filled_size;
  if (below_filled && !is_simulated(venue))
    throw SdkError::order("amend_order: new size " + fmt_float(*new_size) + " < filled_size " +
                          fmt_float(stored->filled_size));

  risk_.forget_fingerprint(
      order_fingerprint(stored->market_id, stored->side, stored->order_side, stored->size, stored->price));
  // The amended size is checked like a fresh order's, but the position
  // already holds this order's fills: it can only add what is left of the
  // amended size beyond them.
  OrderRequest checked = request;
  checked.size = target_size;
  // Held to the end when taken: the table shows the amended size only once
  // the venue has answered.
  std::unique_lock<std::mutex> reducing(reducing_mu_, std::defer_lock);
  {
    auto [position, notional] = positions_.exposure_for(request.market_id);
    const double can_add = std::max(target_size - stored->filled_size, 0.0);
    // At a netting venue what is left closes the other side held, then opens.
    const std::optional<NettedOrder> netted = netted_order(venue, checked, can_add);
    const bool bid = (stored->side == Side::Yes) == (stored->order_side == OrderSide::Buy);
    risk_.check_order(
        checked, position, netted_notional(notional), can_add,
        [&] {
          reducing.lock();
          if (netted) return sell_reducible(stored->market_id, bid ? Side::No : Side::Yes, order_id, true);
          return sell_reducible(stored->market_id, stored->side, order_id);
        },
        netted ? &*netted : nullptr);
  }

  // A replacement is placed like a new order: alone with no bulk cancel of
  // this venue until it stands in the table, and with what the venue reports
  // for its id meanwhile kept for it.
  VenueGate::Placement placing(gate_of(stored->exchange));
  Flight flight(*this, stored->exchange);
  std::string new_id;
  try {
    if (completes && !is_simulated(venue)) {
      // Nothing is left to place: withdraw the rest instead of resubmitting.
      venue.cancel_order(order_id);
      new_id = order_id;
    } else {
      new_id = venue.amend_order(order_id, new_price, new_size, request);
    }
  } catch (const AmendReplaceFailed& e) {
    // The venue cancelled the original but could not place the replacement.
    risk_.forget_fingerprint(fingerprint(checked));  // so the caller can retry at once
    if (auto closed = change_order("order_amend_failed", [&] { return orders_.cancel_if_open(order_id, "amend_failed"); }))
      note_order_event(OrderEvent::Kind::Cancelled, *closed, "amend_failed");
    ZV_LOG(log::Level::Warn, kTarget, "amend failed", log::text("order_id", order_id),
           log::text("exchange", stored->exchange), log::text("error", e.message()));
    throw SdkError(e);
  } catch (const SdkError& e) {
    // The original stands unchanged at the venue; so does our record of it.
    risk_.forget_fingerprint(fingerprint(checked));
    ZV_LOG(log::Level::Warn, kTarget, "amend failed", log::text("order_id", order_id),
           log::text("exchange", stored->exchange), log::text("error", e.message()));
    throw;
  }

  if (new_id == order_id) {
    change_order("order_amended", [&]() -> std::optional<Order> {
      std::optional<Order> row;
      orders_.update(order_id, [&](Order& o) {
        if (new_price) o.price = *new_price;
        if (new_size) {
          o.size = *new_size;
          o.remaining_size = std::max(*new_size - o.filled_size, 0.0);
        }
        o.amendment_count += 1;
        if (o.is_open() && o.remaining_size <= kEpsilon && new_size) {
          o.status = OrderStatus::Filled;  // amended down to what already filled
          row = o;                         // its terminal row
          return -1;
        }
        return 0;
      });
      return row;
    });
    ZV_LOG(log::Level::Debug, kOrdersTarget, "order amended in-place", log::text("order_id", order_id));
  } else {
    Order copy = orders_.get(order_id).value_or(*stored);
    copy.id = new_id;
    copy.amendment_count += 1;
    copy.price = request.price;
    copy.size = request.size;
    copy.filled_size = 0.0;
    copy.remaining_size = request.size;
    copy.status = OrderStatus::Submitted;
    copy.status_reason.reset();
    // Both orders' rows follow their new statuses, so a restart does not
    // list the replaced order as open and does list its replacement.
    note_own_order(venue, stored->exchange, new_id, copy.market_id, copy.side, copy.order_side, copy.size);
    journal_order_reference(venue, stored->exchange, new_id);
    Parked parked = flight.land(new_id, [&] {
      change_order("order_amend_replacement", [&]() -> std::optional<Order> {
        Order row = copy;
        orders_.insert(new_id, std::move(copy));
        return row;
      });
    });
    note_accepted(request, new_id, stored->exchange);
    if (auto closed = change_order("order_amended", [&] { return orders_.cancel_if_open(order_id, "amended"); }))
      note_order_event(OrderEvent::Kind::Cancelled, *closed, "amended");
    ZV_LOG(log::Level::Debug, kOrdersTarget, "order amended via cancel+resubmit", log::text("old_id", order_id),
           log::text("new_id", new_id));
    settle_parked(new_id, std::move(parked));
  }
  ZV_LOG(log::Level::Info, kTarget, "order amended", log::text("old_id", order_id), log::text("new_id", new_id),
         log::text("exchange", stored->exchange));
  return new_id;
}

std::uint64_t Engine::evict_stale_orders(double max_age_secs) {
  const double cutoff = run_now() - max_age_secs;  // orders are stamped on the run's clock
  const std::size_t evicted = orders_.evict_terminal(cutoff);
  if (evicted > 0)
    ZV_LOG(log::Level::Debug, kTarget, "evicted terminal orders", log::num("count", static_cast<std::uint64_t>(evicted)));
  for (auto& [name, venue] : exchanges_)
    if (SimulatedExchange* sim = venue->simulated()) sim->prune_finished();
  return evicted;
}

// ---------------------------------------------------------------------------
// Runtime parameters

void Engine::update_param(const std::string& key, double value) {
  std::unique_lock lk(params_mu_);
  params_[key] = value;
}

void Engine::update_params_batch(const std::vector<std::pair<std::string, double>>& params) {
  std::unique_lock lk(params_mu_);
  for (const auto& [k, v] : params) params_[k] = v;
}

std::optional<double> Engine::get_param(const std::string& key) const {
  std::shared_lock lk(params_mu_);
  auto it = params_.find(key);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, double> Engine::get_all_params() const {
  std::shared_lock lk(params_mu_);
  return {params_.begin(), params_.end()};
}

bool Engine::remove_param(const std::string& key) {
  std::unique_lock lk(params_mu_);
  return params_.erase(key) > 0;
}

// ---------------------------------------------------------------------------
// Kill switch, baselines, status

void Engine::activate_kill_switch(const std::string& reason) {
  ZV_LOG(log::Level::Warn, kTarget, "KILL SWITCH ACTIVATED", log::text("reason", reason));
  risk_.activate_kill_switch(reason);
  const std::string details = boost::json::serialize(boost::json::object{{"reason", reason}});
  with_database("risk_kill_switch",
                [&](Database& db) { db.insert_risk_event("kill_switch_activated", details); });
  CancelOutcome outcome = cancel_all_venues("kill_switch", "cancel_all", "order_cancel_all");
  const std::uint32_t total = reported_total(outcome);
  {
    std::lock_guard lk(kill_retry_mu_);
    for (const auto& [name, v] : outcome.venues)
      if (!v.refused.empty()) kill_retry_orders_[name].insert(v.refused.begin(), v.refused.end());
    kill_retry_pending_.store(!kill_retry_orders_.empty(), std::memory_order_release);
  }
  keep_cancel_outcome(std::move(outcome));
  ZV_LOG(log::Level::Info, kTarget, "canceled all orders across all exchanges", log::num("count", total));
}

bool Engine::kill_cancels_pending() const { return kill_retry_pending_.load(std::memory_order_acquire); }

void Engine::retry_kill_cancels() {
  if (!kill_cancels_pending()) return;
  // One retry at a time; a call that finds one running leaves it to finish.
  std::unique_lock lk(kill_retry_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  if (!risk_.kill_switch_active()) {
    kill_retry_orders_.clear();
    kill_retry_pending_.store(false, std::memory_order_release);
    return;
  }
  CancelOutcome outcome{"kill_switch_retry", {}};
  for (auto it = kill_retry_orders_.begin(); it != kill_retry_orders_.end();) {
    auto venue = exchanges_.find(it->first);
    if (venue == exchanges_.end()) {
      it = kill_retry_orders_.erase(it);
      continue;
    }
    Exchange& v = *venue->second;
    VenueCancelOutcome one = cancel_in_bulk(it->first, [&] { return v.cancel_all(); }, std::nullopt, "cancel_all",
                                            "order_cancel_all");
    // Only an order the venue refuses again keeps the retry going: one it
    // confirmed, one closed meanwhile, and one it cannot name end it.
    const std::unordered_set<std::string> again(one.refused.begin(), one.refused.end());
    std::erase_if(it->second, [&](const std::string& id) { return !again.count(id); });
    outcome.venues.emplace(it->first, std::move(one));
    it = it->second.empty() ? kill_retry_orders_.erase(it) : std::next(it);
  }
  kill_retry_pending_.store(!kill_retry_orders_.empty(), std::memory_order_release);
  lk.unlock();
  keep_cancel_outcome(std::move(outcome));
}

void Engine::deactivate_kill_switch() {
  ZV_LOG(log::Level::Info, kTarget, "kill switch deactivated");
  risk_.deactivate_kill_switch();
  with_database("risk_kill_switch_off",
                [&](Database& db) { db.insert_risk_event("kill_switch_deactivated", std::nullopt); });
}

void Engine::set_daily_baseline(double baseline) {
  // The capital the drawdown percentage is measured against; the day's P&L
  // is not touched. A non-finite or negative capital measures nothing.
  if (!std::isfinite(baseline)) throw ArgError::value("baseline must be finite, got " + fmt_float(baseline));
  if (baseline < 0.0) throw ArgError::value("baseline must not be negative, got " + fmt_float(baseline));
  risk_.set_daily_baseline(baseline);
}

double Engine::day_pnl() const {
  const double total = positions_.total_realized_pnl() + positions_.total_unrealized_pnl();
  return total - pnl_baseline_.load(std::memory_order_acquire);
}

void Engine::refresh_daily_pnl() {
  risk_.feed_daily_pnl([this] { return day_pnl(); });
}

void Engine::reset_baselines(const char* message) {
  const double total = positions_.total_realized_pnl() + positions_.total_unrealized_pnl();
  pnl_baseline_.store(total, std::memory_order_release);
  // A new day starts at the current total; a figure the strategy pushed for
  // the old day no longer rules.
  risk_.start_new_day([this] { return day_pnl(); });
  ZV_LOG(log::Level::Info, kTarget, message, log::num("baseline", total));
}

void Engine::reset_daily_pnl() { reset_baselines("daily PnL baseline reset"); }

void Engine::reset_high_water_mark() { reset_baselines("high-water mark reset to current P&L"); }

EngineStatus Engine::status() const {
  EngineStatus s;
  const double realized = positions_.total_realized_pnl();
  const double unrealized = positions_.total_unrealized_pnl();
  const double baseline = pnl_baseline_.load(std::memory_order_acquire);
  s.running = true;
  s.kill_switch_active = risk_.kill_switch_active();
  s.kill_switch_reason = risk_.kill_switch_reason();
  s.open_orders = orders_.open_count();
  s.active_positions = positions_.active_count();
  s.total_realized_pnl = positions_.total_realized_pnl();
  s.total_unrealized_pnl = positions_.total_unrealized_pnl();
  s.daily_pnl = realized + unrealized - baseline;
  const auto elapsed = std::chrono::steady_clock::now() - start_time_;
  s.uptime_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  return s;
}

}  // namespace zv
