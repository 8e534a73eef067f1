#include "engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <boost/container/small_vector.hpp>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/kalshi/netting.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::engine";
constexpr std::size_t kSeenEvictAbove = Engine::kSeenFillCapacity;
constexpr std::size_t kSeenEvictCount = 10'000;
constexpr std::size_t kFillHistory = 1'000;
constexpr std::size_t kParkedOrders = 10'000;

bool fill_is_sound(const Fill& f) {
  return std::isfinite(f.price) && std::isfinite(f.size) && std::isfinite(f.fee) && f.size > 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the venue registry

Engine::Engine(const EngineOptions& o)
    : risk_(o.risk_config.value_or(RiskConfig{}), [this] { return risk_instant(); }) {
  check_partial_fill_ratio(o.paper_partial_fill_ratio);
  const VenueKind* kind = find_venue_kind(o.exchange_type);
  // A mistyped venue name must not silently trade on paper.
  if (!kind) throw ArgError::config(unknown_venue_kind_text(o.exchange_type));

  // The journal opens first: a live venue's fill history resumes from it.
  if (o.db_path && !o.db_path->empty()) {
    try {
      db_ = Database::open(*o.db_path);
      // A replayed run's journal is on the run's clock (the wall clock until one is set).
      db_->follow_run_clock(&run_time_);
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Error, kTarget, "failed to open database, running without persistence",
             log::text("path", *o.db_path), log::display("error", e.detail()));
    } catch (const std::exception& e) {
      ZV_LOG(log::Level::Error, kTarget, "failed to open database, running without persistence",
             log::text("path", *o.db_path), log::display("error", e.what()));
    }
  }
  std::unique_ptr<Exchange> primary = build_venue(*kind, o, context_for(*kind));
  primary_exchange_ = primary->name();
  primary_simulated_ = primary->simulated() != nullptr;
  primary_venue_ = primary.get();
  add_client(std::move(primary));
  primary_gate_ = &gate_of(primary_exchange_);
  primary_in_flight_ = &in_flight_[primary_exchange_];
  note_venue(primary_exchange_, *kind, o);
}

std::string Engine::add_exchange(const VenueSettings& o) {
  const std::string& t = o.exchange_type;
  const VenueKind* kind = find_venue_kind(t);
  if (!kind || !kind->addable) throw ArgError::config(unknown_venue_kind_text(t, true));
  if (kind->precheck) kind->precheck(o);
  if (exchanges_.count(t)) throw ArgError::config(t + " exchange already registered");
  add_client(build_venue(*kind, o, context_for(*kind)));
  note_venue(t, *kind, o);
  ZV_LOG(log::Level::Info, kTarget, "added secondary exchange: " + t);
  return t;
}

void Engine::add_client(std::unique_ptr<Exchange> client) {
  std::string name = client->name();
  if (exchanges_.count(name)) throw ArgError::config(name + " exchange already registered");
  // A netting venue tells its fills against the positions they will change.
  client->net_against([this](const std::string& market_id, Side side) { return positions_.size_of(market_id, side); });
  // A venue's stream wakes whoever waits for what it pushed.
  client->set_push_listener([signal = push_signal_] { signal->wake(); });
  if (!client->simulated()) {
    auto ledger = std::make_shared<live::OwnOrders>();
    client->share_own_orders(ledger);
    own_orders_[name] = std::move(ledger);
    live_venues_.insert(name);
    any_live_venue_.store(true, std::memory_order_release);
  }
  // The gate first: a venue is never registered without one.
  auto gate = gates_.emplace(name, std::make_unique<VenueGate>()).first;
  try {
    exchanges_.emplace(std::move(name), std::move(client));
  } catch (...) {
    gates_.erase(gate);
    throw;
  }
}

VenueGate& Engine::gate_of(const std::string& venue_name) {
  auto it = gates_.find(venue_name);
  if (it == gates_.end()) throw SdkError::internal("no gate for venue " + venue_name);
  return *it->second;
}

std::vector<std::string> Engine::exchange_names() const {
  std::vector<std::string> out;
  out.reserve(exchanges_.size());
  for (const auto& [name, _] : exchanges_) out.push_back(name);
  return out;
}

std::pair<const std::string&, Exchange*> Engine::resolve_exchange(const std::optional<std::string>& name) const {
  if (!name) return {primary_exchange_, primary_venue_};
  return venue_named(*name);
}

std::pair<const std::string&, Exchange*> Engine::venue_named(const std::string& name) const {
  if (name == primary_exchange_) return {primary_exchange_, primary_venue_};
  auto it = exchanges_.find(name);
  if (it == exchanges_.end()) throw ArgError::value("unknown exchange: " + name);
  return {it->first, it->second.get()};
}

void Engine::set_netting_pair(std::string market_a, std::string market_b) {
  // A market netted against itself would drop its whole notional from the check.
  if (market_a == market_b) throw ArgError::value("a netting pair needs two different markets, got " + market_a + " twice");
  for (const auto& [a, b] : netting_pairs_)
    if ((a == market_a && b == market_b) || (a == market_b && b == market_a)) return;
  ZV_LOG(log::Level::Info, kTarget, "netting pair registered", log::text("market_a", market_a),
         log::text("market_b", market_b));
  netting_pairs_.emplace_back(std::move(market_a), std::move(market_b));
}

void Engine::register_event(const std::string& event_id, const std::vector<std::string>& market_ids) {
  std::string listed;
  for (const auto& m : market_ids) listed += (listed.empty() ? "" : ", ") + m;
  ZV_LOG(log::Level::Info, kTarget, "event registered", log::text("event", event_id),
         log::display("markets", "[" + listed + "]"));
  for (const auto& m : market_ids) market_events_[m] = event_id;
  event_markets_[event_id] = market_ids;
}

// ---------------------------------------------------------------------------
// The database step

void Engine::with_database(const char* label, const std::function<void(Database&)>& op) {
  if (!db_) return;
  std::lock_guard lk(db_mu_);
  run_database_locked(label, op);
}

void Engine::log_database_failure(const char* label, std::string_view error) {
  ZV_LOG(log::Level::Error, kTarget, "database operation failed", log::text("op", label),
         log::display("error", error));
}

void Engine::set_journal_group_commit(std::uint32_t every) {
  if (!db_) return;
  std::lock_guard lk(db_mu_);
  db_->set_group_commit(every);
}

void Engine::flush_journal() {
  if (!db_) return;
  std::lock_guard lk(db_mu_);
  db_->flush();
}

void Engine::journal_order_row_locked(const char* label, const Order& row) {
  run_database_locked(label, [&](Database& db) { db.insert_order_event(row); });
  // Whatever the journal holds of a venue is that venue's own order.
  if (live::OwnOrders* ledger = own_orders_of(row.exchange))
    ledger->note(row.id, row.market_id, row.side, row.order_side, row.size);
}

void Engine::note_own_order(const Exchange& venue, const std::string& venue_name, const std::string& order_id,
                            const std::string& market_id, Side side, OrderSide order_side, double size) {
  live::OwnOrders* ledger = own_orders_of(venue_name);
  if (!ledger) return;
  const std::optional<std::string> ref = venue.order_reference(order_id);
  ledger->note(order_id, market_id, side, order_side, size, ref ? *ref : std::string());
}

void Engine::journal_order_reference(const Exchange& venue, const std::string& venue_name,
                                     const std::string& order_id) {
  if (!db_) return;
  const std::optional<std::string> ref = venue.order_reference(order_id);
  if (!ref) return;
  // Written before the order's own row: a crash between leaves a reference
  // to no order, never a journalled order without its reference.
  with_database("order_ref", [&](Database& db) { db.insert_order_ref(venue_name, order_id, *ref); });
}

void Engine::release_fingerprint(const OrderRequest& r) {
  // Market orders never enter the window; forgetting their key could drop a
  // live limit order's entry. Without a window nothing can be refused.
  if (r.order_type == OrderType::Limit && risk_.dedup_active()) risk_.forget_fingerprint(fingerprint(r));
}

void Engine::release_fingerprint(const Order& o) {
  if (o.order_type == OrderType::Limit && risk_.dedup_active())
    risk_.forget_fingerprint(order_fingerprint(o.market_id, o.side, o.order_side, o.size, o.price));
}

// ---------------------------------------------------------------------------
// Placements in flight

Engine::Flight::Flight(Engine& engine, const std::string& venue, std::atomic<std::uint32_t>* count)
    : engine_(engine), venue_(venue), count_(count) {
  if (!count_) {
    std::lock_guard lk(engine_.parked_mu_);
    // The venue's entry is never erased and map nodes stay put: keep its address.
    count_ = &engine_.in_flight_[venue_];
  }
  count_->fetch_add(1, std::memory_order_acq_rel);
}

Engine::Flight::~Flight() {
  if (!landed_) {
    std::lock_guard lk(engine_.parked_mu_);
    end_locked();
  }
  if (!strays_.empty()) engine_.apply_strays(strays_);
}

Engine::Parked Engine::take_parked_locked(const std::string& venue, const std::string& order_id) {
  Parked out;
  // Nearly always nothing is parked: no key is built then.
  if (parked_.empty()) return out;
  auto it = parked_.find(parked_key(venue, order_id));
  if (it != parked_.end()) {
    out = std::move(it->second);
    auto pos = std::find(parked_order_.begin(), parked_order_.end(), it->first);
    if (pos != parked_order_.end()) parked_order_.erase(pos);
    parked_.erase(it);
  }
  return out;
}

void Engine::Flight::end_locked() {
  // The venue's entry stays at zero rather than being erased, so a
  // placement costs no map node of its own.
  if (count_->load(std::memory_order_acquire) == 0 || count_->fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  // With nothing of this venue in flight, no order can come for what is
  // still parked under its ids: its fills are another's (or of an order
  // whose placement failed) and count in positions all the same.
  auto& order = engine_.parked_order_;
  if (order.empty()) return;
  const std::string prefix = parked_key(venue_, "");
  std::erase_if(order, [&](const std::string& key) {
    if (!key.starts_with(prefix)) return false;
    if (auto it = engine_.parked_.find(key); it != engine_.parked_.end()) {
      for (Fill& f : it->second.fills) strays_.push_back(std::move(f));
      engine_.parked_.erase(it);
    }
    return true;
  });
}

std::string Engine::parked_key(const std::string& venue, const std::string& order_id) {
  // Venue names never hold a NUL; ids are compared whole after it.
  std::string key = venue;
  key.push_back('\0');
  key += order_id;
  return key;
}

// ---------------------------------------------------------------------------
// Order entry

double Engine::netted_notional(double notional) const {
  if (netting_pairs_.empty()) return notional;
  double reduction = 0.0;
  for (const auto& [a, b] : netting_pairs_) {
    const double sa = positions_.market_size(a);
    const double sb = positions_.market_size(b);
    const double matched = std::isnan(sa) ? sb : std::min(sa, sb);
    if (!(matched > 0.0)) continue;
    const double pa = positions_.market_avg_entry(a).first;
    const double pb = positions_.market_avg_entry(b).first;
    double price;
    if (pa > 0.0 && pb > 0.0)
      price = (pa + pb) * 0.5;
    else if (pa > 0.0)
      price = pa;
    else if (pb > 0.0)
      price = pb;
    else
      price = 0.5;
    reduction += matched * price;
  }
  return std::max(notional - reduction, 0.0);
}

double Engine::sell_reducible(const std::string& market_id, Side side, const std::string& except_id,
                              bool netted) const {
  const std::optional<Position> held = positions_.get(market_id, side);
  if (!held || !(held->size > 0.0)) return 0.0;
  double open_sells = 0.0;
  // Summed in the visit: no order is copied.
  orders_.for_each_open([&](const Order& o) {
    if (o.market_id != market_id || o.id == except_id) return;
    const bool closes = o.side == side ? o.order_side == OrderSide::Sell
                                       : netted && o.side != Side::Long && o.order_side == OrderSide::Buy;
    if (closes) open_sells += o.remaining_size;
  });
  return std::max(held->size - open_sells, 0.0);
}

std::optional<NettedOrder> Engine::netted_order(const Exchange& venue, const OrderRequest& r, double size) const {
  if (!venue.nets_positions() || r.side == Side::Long) return std::nullopt;
  // In YES terms a YES buy or a NO sell is a bid: it closes the NO held first.
  const bool bid = (r.side == Side::Yes) == (r.order_side == OrderSide::Buy);
  const Side held_side = bid ? Side::No : Side::Yes;
  const double held = positions_.size_of(r.market_id, held_side);
  const auto price_on = [&](Side s) { return s == r.side ? r.price : 1.0 - r.price; };
  NettedOrder n;
  n.closes = std::clamp(held, 0.0, std::max(size, 0.0));
  n.opens = std::max(size - n.closes, 0.0);
  n.close_price = price_on(held_side);
  n.open_price = price_on(bid ? Side::Yes : Side::No);
  return n;
}

void Engine::check_event_limit(const OrderRequest& r, const NettedOrder* netted) const {
  const auto limit = risk_.config().max_position_per_event;
  if (!limit) return;
  auto me = market_events_.find(r.market_id);
  if (me == market_events_.end()) return;
  auto em = event_markets_.find(me->second);
  if (em == event_markets_.end()) return;
  double total = 0.0;
  for (const auto& m : em->second) total += positions_.market_size(m);
  if (netted)
    total = std::max(total - netted->closes, 0.0) + netted->opens;
  else
    total = r.order_side == OrderSide::Sell ? std::max(total - r.size, 0.0) : total + r.size;
  if (total > *limit) {
    RiskError err = RiskError::event_position_limit_exceeded(total, *limit);
    ZV_LOG(log::Level::Debug, kTarget, "event risk rejection", log::text("market", r.market_id),
           log::text("event", me->second), log::text("reason", err.message()));
    throw SdkError(std::move(err));
  }
}

bool Engine::order_entry_in_memory(const std::optional<std::string>& exchange) const {
  if (db_) return false;
  if (!exchange) return primary_simulated_;
  auto it = exchanges_.find(*exchange);
  return it != exchanges_.end() && it->second->simulated() != nullptr;
}

std::string Engine::submit_order(const OrderRequest& request, const std::optional<std::string>& exchange) {
  std::optional<SdkError> refused;
  std::string id = submit_order_refusable(request, exchange, refused);
  if (refused) throw std::move(*refused);
  return id;
}

std::string Engine::submit_order_refusable(const OrderRequest& request, const std::optional<std::string>& exchange,
                                           std::optional<SdkError>& refused) {
  auto [venue_name, venue] = resolve_exchange(exchange);
  return submit_resolved(request, venue_name, *venue, !exchange, refused);
}

std::string Engine::submit_resolved(const OrderRequest& request, const std::string& venue_name, Exchange& venue,
                                    bool primary, std::optional<SdkError>& refused) {
  // The one string every road returns (empty: no order placed), built where
  // the caller takes it.
  std::string venue_id;
  // The drawdown test reads the day's P&L: a day the clock has passed into
  // starts first (a time before the running day's bound needs no look).
  if (day_rollover_.load(std::memory_order_relaxed)) [[unlikely]] {
    const double now = run_now();
    if (!(now < day_left_.load(std::memory_order_relaxed))) roll_day(now);
  }

  auto [position, notional] = positions_.exposure_for(request.market_id);
  if (!netting_pairs_.empty()) notional = netted_notional(notional);
  // At a netting venue the order closes the other side held, then opens.
  const std::optional<NettedOrder> netted = netted_order(venue, request, request.size);
  std::unique_lock<std::mutex> reducing(reducing_mu_, std::defer_lock);
  // The test's inputs behind one pointer: a capture that small is held in
  // the std::function itself, so no order allocates for it.
  struct Reducing {
    Engine* engine;
    std::unique_lock<std::mutex>* lock;
    const OrderRequest* request;
    bool netted;
  } held{this, &reducing, &request, netted.has_value()};
  const auto log_refusal = [&](const SdkError& e) {
    ZV_LOG(log::Level::Debug, kTarget, "risk rejection", log::text("market", request.market_id),
           log::text("exchange", venue_name), log::display("side", enum_name(request.order_side)),
           log::text("reason", e.detail()));
  };
  try {
    refused = risk_.order_refusal(
        request, position, notional, std::nullopt,
        [h = &held] {
          h->lock->lock();
          const OrderRequest& r = *h->request;
          if (!h->netted) return h->engine->sell_reducible(r.market_id, r.side);
          // What it closes: an ask the YES held, a bid the NO held.
          const bool bid = (r.side == Side::Yes) == (r.order_side == OrderSide::Buy);
          return h->engine->sell_reducible(r.market_id, bid ? Side::No : Side::Yes, {}, true);
        },
        netted ? &*netted : nullptr);
  } catch (const SdkError& e) {
    log_refusal(e);
    throw;
  }
  if (refused) {
    log_refusal(*refused);
    note_refused(request, venue_name, *refused, OrderEvent::RefusedBy::Risk);
    return venue_id;
  }
  try {
    if (risk_.config().max_position_per_event) check_event_limit(request, netted ? &*netted : nullptr);
  } catch (const SdkError& e) {
    release_fingerprint(request);
    if (hand_back_refusal(request, venue_name, e, refused, OrderEvent::RefusedBy::Risk)) return venue_id;
    throw;
  }

  // Alone with no bulk cancel of this venue from before the order enters the
  // table until it stands there under the venue's id: a cancel-all then finds
  // it either not yet placed or in the table, never in between.
  VenueGate::Placement placing(primary ? *primary_gate_ : gate_of(venue_name));
  Flight flight(*this, venue_name, primary ? primary_in_flight_ : nullptr);

  // A simulated venue answers in the call (its id, or a refusal) and never
  // leaves an outcome unknown: the order goes into the table once, under the
  // venue's id, with no client id. Until then the reducing test's lock stays
  // held, so a sell placed meanwhile still counts this one among the open
  // sells. Any other venue's order stands under a client id while it is sent.
  const bool answers_in_call = venue.simulated() != nullptr;
  const double created_at = run_now();
  // The client id on the stack: the record's copy is the one string made of it.
  char client_text[kUuidLength];
  std::string_view client_id;
  const auto enter_under_client_id = [&] {
    uuid_v4_into(client_text);
    client_id = std::string_view(client_text, sizeof client_text);
    orders_.insert_new(client_id, request, created_at, venue_name);  // built in the table's record
    if (reducing.owns_lock()) reducing.unlock();  // now counted among the open sells
  };
  if (!answers_in_call) enter_under_client_id();

  // A market the venue settled is closed there: refused as the venue refuses
  // it, logged at debug only (a strategy quoting on past a resolution would
  // fill the log; each refusal still reaches it as an order event).
  bool closed_market = false;
  const auto venue_refused = [&](const SdkError& e) {
    change_order("order_rejected", [&] { return orders_.mark_rejected(std::string(client_id), e.message()); });
    release_fingerprint(request);
    ZV_LOG(closed_market ? log::Level::Debug : log::Level::Warn, kTarget, "order rejected by exchange",
           log::text("market", request.market_id), log::text("exchange", venue_name), log::text("error", e.message()));
  };
  try {
    // No market settled anywhere: nothing to look up.
    std::optional<SdkError> closed;
    if (any_resolved_.load(std::memory_order_acquire)) [[unlikely]]
      closed = resolved_refusal(venue_name, venue, request);
    if (closed) [[unlikely]] {
      refused = std::move(closed);
      closed_market = true;
    } else
      venue_id = venue.submit_order_refusable(request, refused);
  } catch (const OrderOutcomeUnknown& e) {
    if (client_id.empty()) enter_under_client_id();
    hold_unknown_outcome(std::string(client_id), venue_name, e);
  } catch (const SdkError& e) {
    if (client_id.empty()) enter_under_client_id();
    venue_refused(e);
    if (hand_back_refusal(request, venue_name, e, refused, OrderEvent::RefusedBy::Venue)) return venue_id;
    throw;
  } catch (const std::exception& e) {
    // A venue must report failures as SdkError; anything else still must not
    // leave the order counted open.
    if (client_id.empty()) enter_under_client_id();
    change_order("order_rejected", [&] { return orders_.mark_rejected(std::string(client_id), e.what()); });
    release_fingerprint(request);
    throw;
  }
  if (refused) [[unlikely]] {
    // Handed back, not thrown: the caller raises it once.
    if (client_id.empty()) enter_under_client_id();
    venue_refused(*refused);
    note_refused(request, venue_name, *refused, OrderEvent::RefusedBy::Venue);
    venue_id.clear();
    return venue_id;
  }
  note_own_order(venue, venue_name, venue_id, request.market_id, request.side, request.order_side, request.size);
  journal_order_reference(venue, venue_name, venue_id);
  Parked parked = flight.land(venue_id, [&] {
    if (answers_in_call) {
      try {
        if (!db_) {
          orders_.insert_placed(venue_id, request, created_at, venue_name, OrderStatus::Submitted);
          return;
        }
        change_order("order_submitted", [&] {
          std::optional<Order> row;
          orders_.insert_placed(venue_id, request, created_at, venue_name, OrderStatus::Submitted, &row);
          return row;
        });
      } catch (...) {
        // Not in the table under the venue's id: held under a client id as
        // any venue's order would be, never lost.
        if (client_id.empty() && !orders_.read(venue_id, [](const Order&) {})) enter_under_client_id();
        throw;
      }
      return;
    }
    if (!db_) {
      orders_.rekey_quiet(client_id, venue_id, OrderStatus::Submitted);  // no row to write: no copy
      return;
    }
    change_order("order_submitted", [&] { return orders_.rekey(client_id, venue_id, OrderStatus::Submitted); });
  });
  if (reducing.owns_lock()) reducing.unlock();  // counted among the open sells now
  ZV_LOG(log::Level::Info, kTarget, "order submitted", log::text("order_id", venue_id),
         log::text("market", request.market_id), log::text("exchange", venue_name),
         log::display("side", enum_name(request.order_side)), log::num("price", request.price),
         log::num("size", request.size));
  // Told before anything parked for it (a close) is applied.
  note_accepted(request, venue_id, venue_name);
  if (!parked.fills.empty() || parked.closed_reason) [[unlikely]]
    settle_parked(venue_id, std::move(parked));
  return venue_id;
}

void Engine::settle_parked(const std::string& order_id, Parked parked) {
  if (parked.fills.empty() && !parked.closed_reason) return;
  std::optional<Order> order = orders_.get(order_id);
  for (const auto& f : parked.fills) {
    // Only what is plainly this order's own execution counts in it; every
    // parked fill counts in positions and is journalled, now after the
    // order's row.
    const bool own = order && f.market_id == order->market_id && f.side == order->side &&
                     f.order_side == order->order_side;
    apply_fill(f, true, false, own);
  }
  if (order && parked.closed_reason) record_canceled(order_id, *parked.closed_reason, "order_tif_expired");
}

// ---------------------------------------------------------------------------
// Fills

void Engine::forget_oldest_seen() {
  if (seen_fill_ids_.size() > kSeenEvictAbove) seen_fill_ids_.forget_oldest(kSeenEvictCount);
}

std::vector<Fill> Engine::dedup(std::vector<Fill> fills, bool log_duplicates) {
  // Compacted in place: the batch's own storage carries the new fills on.
  std::size_t kept = 0;
  {
    std::lock_guard lk(seen_mu_);
    const std::string* dropped = nullptr;  // the id of the fill just skipped
    for (std::size_t i = 0; i < fills.size(); ++i) {
      Fill& f = fills[i];
      // A netted fill's opening part goes with its first part: a venue fill
      // met again (a restart reads its newest journalled second again) is
      // dropped whole, even where the holding now splits it otherwise.
      const bool part_of_dropped = dropped && f.fill_id.size() == dropped->size() + kalshi::kOpeningSuffix.size() &&
                                   f.fill_id.starts_with(*dropped) && f.fill_id.ends_with(kalshi::kOpeningSuffix);
      if (!seen_fill_ids_.insert(f.fill_id) || part_of_dropped) {
        if (log_duplicates)
          ZV_LOG(log::Level::Debug, kTarget, "duplicate fill skipped in engine", log::text("fill_id", f.fill_id));
        dropped = &f.fill_id;
        continue;
      }
      dropped = nullptr;
      if (kept != i) fills[kept] = std::move(f);
      ++kept;
    }
    forget_oldest_seen();
  }
  fills.erase(fills.begin() + static_cast<std::ptrdiff_t>(kept), fills.end());
  return fills;
}

Engine::Parked& Engine::parked_slot(const std::string& venue, const std::string& order_id,
                                    std::vector<Fill>& spilled) {
  std::string key = parked_key(venue, order_id);
  auto [slot, inserted] = parked_.try_emplace(key);
  if (inserted) {
    try {
      parked_order_.push_back(std::move(key));
    } catch (...) {
      parked_.erase(slot);
      throw;
    }
    if (parked_order_.size() > kParkedOrders) {
      if (auto oldest = parked_.find(parked_order_.front()); oldest != parked_.end()) {
        for (Fill& f : oldest->second.fills) spilled.push_back(std::move(f));
        parked_.erase(oldest);
      }
      parked_order_.pop_front();
    }
  }
  return slot->second;
}

bool Engine::park_unplaced(const Fill& fill) {
  std::vector<Fill> spilled;
  {
    std::lock_guard lk(parked_mu_);
    // Only an order being placed on the fill's venue can still come under
    // this id; fills of other unknown orders (another session's, evicted
    // ones) must never land on a later order.
    if (orders_.contains(fill.order_id) || !placing_on(fill.exchange)) return false;
    parked_slot(fill.exchange, fill.order_id, spilled).fills.push_back(fill);
  }
  apply_strays(spilled);
  return true;
}

void Engine::apply_strays(std::vector<Fill>& fills) noexcept {
  for (const Fill& f : fills) {
    try {
      apply_fill(f, true, false);
    } catch (const std::exception& e) {
      ZV_LOG(log::Level::Error, kTarget, "could not apply a fill whose order never arrived",
             log::text("fill_id", f.fill_id), log::display("error", e.what()));
    } catch (...) {
    }
  }
  fills.clear();
}

void Engine::record_venue_close(const std::string& venue, const std::string& order_id, const std::string& reason) {
  std::vector<Fill> spilled;
  bool held = false;
  {
    std::lock_guard lk(parked_mu_);
    held = orders_.contains(order_id);
    if (!held && placing_on(venue)) parked_slot(venue, order_id, spilled).closed_reason = reason;
  }
  apply_strays(spilled);
  if (held) record_canceled(order_id, reason, "order_tif_expired");
}

void Engine::append_fill_history(std::vector<Fill>& fills) {
  std::lock_guard lk(fills_mu_);
  for (auto& f : fills) {
    if (fill_history_.size() < kFillHistory) {
      fill_history_.push_back(std::move(f));
    } else {
      fill_history_[fill_history_head_] = std::move(f);
      fill_history_head_ = (fill_history_head_ + 1) % kFillHistory;
    }
  }
}

void Engine::remember_fill(const Fill& fill) {
  std::lock_guard lk(fills_mu_);
  // The ring's room at once: growing it would copy every fill it holds.
  if (fill_history_.capacity() < kFillHistory) fill_history_.reserve(kFillHistory);
  if (fill_history_.size() < kFillHistory) {
    fill_history_.push_back(fill);
  } else {
    fill_history_[fill_history_head_] = fill;
    fill_history_head_ = (fill_history_head_ + 1) % kFillHistory;
  }
}

void Engine::apply_fill(const Fill& f, bool journal_order_row, bool may_park, bool to_order) {
  // The fill's row and its order's row go to the journal in one transaction
  // (one commit, not two), written under the same lock as the changes they
  // record so the order's rows keep the order of its changes, and the
  // history lists the fills in the journal's order.
  std::unique_lock<FairMutex> lk;
  if (db_) lk = std::unique_lock<FairMutex>(db_mu_);
  bool was_open = false;
  // The order's row is copied out only for the journal or the duplicate
  // window; otherwise its status is all that is needed.
  // Built in place: no second copy of the row on its way to the journal.
  const bool keep_row = db_ || risk_.dedup_active();
  std::optional<Order> now;
  std::optional<OrderStatus> status;
  const auto fill_order = [&] {
    if (!to_order) return;
    if (keep_row) {
      now = orders_.apply_fill(f.order_id, f.size, &was_open);
      if (now) status = now->status;
    } else {
      status = orders_.apply_fill_status(f.order_id, f.size, &was_open);
    }
  };
  fill_order();
  if (!status && may_park) [[unlikely]] {
    // Not in the table: the order may still be on its way in, and then the
    // fill waits for it whole. Parking takes parked_mu_, which comes before
    // db_mu_.
    if (lk.owns_lock()) lk.unlock();
    if (park_unplaced(f)) return;
    if (db_) lk.lock();
    fill_order();  // put into the table meanwhile, or not an order of this engine's
  }
  if (any_live_venue_.load(std::memory_order_relaxed)) [[unlikely]] {
    note_reversible(f);
    // Booked once by fill id: what the order has left is its size less these.
    if (live::OwnOrders* ledger = own_orders_of(f.exchange)) ledger->book(f.order_id, f.fill_id, f.size);
  }
  positions_.apply_fill(f);
  // Every fill of an order in the table goes with the order's row, also one
  // reaching an order already closed: a cancel that lost the race to the
  // fill at the venue, whose row then shows what was really filled.
  const bool order_row = now && journal_order_row;
  if (db_)
    run_database_locked("insert_fill", [&](Database& db) {
      db.transaction([&] {
        db.insert_fill(f);
        if (order_row) db.insert_order_event(*now);
      });
    });
  remember_fill(f);
  if (lk.owns_lock()) lk.unlock();
  refresh_daily_pnl();
  if (!status) return;
  if (was_open && *status == OrderStatus::Filled && now) release_fingerprint(*now);
}

std::uint64_t Engine::process_exchange_fills(std::vector<Fill> fills) { return process_fills_in_place(fills); }

std::uint64_t Engine::process_fills_in_place(std::vector<Fill>& fills) {
  if (fills.empty()) return 0;
  std::vector<Fill> fresh = dedup(std::move(fills), true);
  std::size_t applied = 0;  // the applied fills, compacted to the front of fresh
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    Fill& f = fresh[i];
    if (!apply_fresh_fill(f)) continue;
    if (applied != i) fresh[applied] = std::move(f);
    ++applied;
  }
  fresh.erase(fresh.begin() + static_cast<std::ptrdiff_t>(applied), fresh.end());
  fills = std::move(fresh);  // the storage back to the caller
  return applied;
}

void Engine::process_fills_kept(std::span<const Fill> fills) {
  // Every id is marked seen before any fill is applied, as dedup does.
  boost::container::small_vector<bool, 16> fresh(fills.size(), false);
  {
    std::lock_guard lk(seen_mu_);
    for (std::size_t i = 0; i < fills.size(); ++i) {
      fresh[i] = seen_fill_ids_.insert(fills[i].fill_id);
      if (!fresh[i])
        ZV_LOG(log::Level::Debug, kTarget, "duplicate fill skipped in engine", log::text("fill_id", fills[i].fill_id));
    }
    forget_oldest_seen();
  }
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (!fresh[i]) continue;
    apply_fresh_fill(fills[i]);
  }
}

bool Engine::apply_fresh_fill(const Fill& f, RestartPoll* restart) {
  // A fill with nothing in it, or with a non-finite number, would corrupt
  // positions and the journal; it is dropped whole.
  if (!fill_is_sound(f)) {
    ZV_LOG(log::Level::Warn, kTarget, "skipping unusable fill", log::text("fill_id", f.fill_id),
           log::num("price", f.price), log::num("size", f.size), log::num("fee", f.fee));
    return false;
  }
  ZV_LOG(log::Level::Info, kTarget, "fill processed", log::text("fill_id", f.fill_id),
         log::text("order_id", f.order_id), log::text("market", f.market_id), log::text("exchange", f.exchange),
         log::display("side", enum_name(f.order_side)), log::num("price", f.price), log::num("size", f.size));
  if (unread_open_.load(std::memory_order_acquire) || adopting_.load(std::memory_order_acquire)) [[unlikely]]
    if (book_unread(f)) return true;
  if (restart && take_at_restart(f, *restart)) [[unlikely]]
    return true;
  apply_fill(f, true, true);
  return true;
}

bool Engine::take_at_restart(const Fill& f, RestartPoll& poll) {
  if (f.exchange != poll.venue || orders_.contains(f.order_id)) return false;
  if (poll.adopting.contains(f.order_id)) {
    apply_fill(f, true, false, false);
    poll.taken[f.order_id].push_back(f);
    return true;
  }
  {
    std::lock_guard lk(parked_mu_);
    // The restart's own placement is one; another still in flight may yet
    // put this fill's order in, and the fill then waits for it.
    auto it = in_flight_.find(poll.venue);
    if (it != in_flight_.end() && it->second.load(std::memory_order_acquire) > 1) return false;
  }
  // An order of no placement of this engine's: positions and the journal alone.
  apply_fill(f, true, false);
  return true;
}

void Engine::process_fill(const Fill& fill) {
  std::vector<Fill> fresh = dedup({fill}, false);
  if (fresh.empty()) return;
  const Fill& f = fresh.front();
  if (!fill_is_sound(f)) return;
  if (!orders_.get(f.order_id))
    ZV_LOG(log::Level::Warn, kTarget, "Processing fill for order not in OrderManager - may be from exchange",
           log::text("order_id", f.order_id));
  apply_fill(f, false, false);
}

std::vector<Fill> Engine::recent_fills() const {
  std::lock_guard lk(fills_mu_);
  std::vector<Fill> out;
  out.reserve(fill_history_.size());
  for (std::size_t i = 0; i < fill_history_.size(); ++i)
    out.push_back(fill_history_[(fill_history_head_ + i) % fill_history_.size()]);
  return out;
}

std::uint64_t Engine::tick(const std::string& market_id, double mid_price,
                           const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  SimulatedExchange* sim = venue->simulated();
  if (!sim) {
    settle_held_before_poll(name);
    return process_exchange_fills(venue->poll_fills());
  }
  // The match, its fills and the venue's closes are taken in one step of
  // the venue's lock.
  struct Storage {
    std::atomic<bool>& taken;
    const bool mine = !taken.exchange(true, std::memory_order_acquire);
    ~Storage() {
      if (mine) taken.store(false, std::memory_order_release);
    }
  } storage{tick_fills_taken_};
  std::vector<Fill> own;
  std::vector<Fill>& fills = storage.mine ? tick_fills_ : own;
  fills.clear();  // the last batch's fills
  std::vector<VenueClose> closed;
  std::uint64_t created = 0;
  try {
    created = sim->match_and_take(market_id, mid_price, fills, closed);
  } catch (const SdkError& e) {
    throw ArgError::value(e.message());
  }
  std::uint64_t n = 0;
  try {
    n = process_fills_in_place(fills);
  } catch (...) {
    // The closes wait in the venue for the next tick, as when they were
    // taken only after the fills.
    sim->restore_closed(std::move(closed));
    throw;
  }
  // Without the shared storage, the batch's goes back to the venue for its
  // next fills, so a tick allocates no vector of its own.
  if (!storage.mine) sim->recycle_fill_storage(std::move(fills));
  // Orders the simulated venue closed on its own at this tick (expired, or
  // refused on reaching the book) are closed here too, with its reason, or
  // the engine would count them open for ever.
  for (const auto& c : closed) record_venue_close(name, c.order_id, c.reason);
  if (created > 0)
    ZV_LOG(log::Level::Debug, kTarget, "tick", log::text("exchange", name), log::text("market", market_id),
           log::num("fills", created));
  return n;
}

void Engine::update_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                         double timestamp, const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  SimulatedExchange* sim = venue->simulated();
  if (!sim || !sim->takes_books()) throw ArgError::value("update_book is only supported on BookSim exchanges");
  sim->set_book(market_id, std::move(bids), std::move(asks), timestamp);
}

void Engine::update_trades(const std::string& market_id, const std::vector<Print>& prints,
                           std::optional<double> timestamp, const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  SimulatedExchange* sim = venue->simulated();
  if (!sim) throw ArgError::value("update_trades is only supported on simulated exchanges");
  try {
    sim->set_trades(market_id, prints, timestamp);
  } catch (const SdkError& e) {
    throw ArgError::value(e.message());
  }
}

std::vector<Fill> Engine::replay_book(const std::string& market_id, const BookEvents& ev,
                                     const std::optional<std::string>& exchange, const ReplayCallback& on_event,
                                     std::optional<double> timer, const std::function<void()>& check) {
  auto [name, venue] = resolve_exchange(exchange);
  SimulatedExchange* sim = venue->simulated();
  if (!sim || !sim->takes_books()) throw ArgError::value("replay_book is only supported on BookSim exchanges");
  const std::size_t n = ev.times.size();
  if (!ev.print_ends.empty() && ev.print_ends.size() != n)
    throw ArgError::value("replay_book: times, bids, asks and prints must describe the same events");
  if (timer && !(std::isfinite(*timer) && *timer > 0.0))
    throw ArgError::value("replay_book: timer must be finite and positive, got " + fmt_float(*timer));
  std::vector<Fill> all;
  std::vector<Fill> fills;  // of one run of events; the storage is kept from run to run
  std::vector<VenueClose> closed;
  // The first multiple of the timer after t. Rounding can put floor(t / timer)
  // one below t's own multiple, which would make that multiple due twice.
  const auto after = [&](double t) {
    const double next = std::floor(t / *timer) * *timer + *timer;
    return next > t ? next : next + *timer;
  };
  double next_timer = timer && n > 0 ? after(ev.times[0]) : 0.0;
  // The venue runs events until one hands over fills or closes or reaches
  // the timer, and at most up to the next multiple of kCheckEvery, where
  // `check` runs.
  constexpr std::size_t kCheckEvery = 256;
  std::size_t i = 0;
  while (i < n) {
    if (check && i % kCheckEvery == 0) check();
    const std::size_t to = std::min(n, (i / kCheckEvery + 1) * kCheckEvery);
    fills.clear();
    closed.clear();
    std::size_t at = i;
    try {
      i = sim->replay_events(market_id, ev, i, SimulatedExchange::kNoEvent, to,
                             timer ? next_timer : std::numeric_limits<double>::infinity(), fills, closed, at);
    } catch (const SdkError& e) {
      throw ArgError::value("replay_book: event " + std::to_string(at) + ": " + e.message());
    }
    const double t = ev.times[i - 1];  // the last event run
    // Nothing between the events of a run reads the clock: the run's time
    // moves to its last event before the fills and the strategy see it.
    advance_run_time(t);
    if (!fills.empty()) process_fills_kept(fills);
    for (const auto& c : closed) record_venue_close(name, c.order_id, c.reason);
    bool due = !fills.empty();
    if (timer && t >= next_timer) {
      due = true;
      next_timer = after(t);
    }
    if (!due) continue;
    all.insert(all.end(), fills.begin(), fills.end());
    if (!on_event) continue;
    on_event(t, fills);
    // What on_event's orders did (a walk of the book, a close) is handed
    // over now, as a run of events would, not at the market's next event.
    while (std::optional<std::vector<Fill>> sent = settle_sent()) {
      if (sent->empty()) break;
      all.insert(all.end(), sent->begin(), sent->end());
      on_event(t, *sent);
    }
  }
  return all;
}

std::size_t Engine::replay_markets(const std::vector<std::string>& names, std::span<const std::int32_t> markets,
                                   const BookEvents& ev, std::size_t from, std::size_t to, double stop_before,
                                   std::vector<Fill>& fills, const std::optional<std::string>& exchange,
                                   ReplayTail* tail) {
  // The primary venue without a call: a replay of one event at a time comes here at every event.
  const auto [name, venue] = exchange ? venue_named(*exchange)
                                      : std::pair<const std::string&, Exchange*>{primary_exchange_, primary_venue_};
  SimulatedExchange* sim = venue->simulated();
  if (!sim || !sim->takes_books()) throw ArgError::value("replay_book is only supported on BookSim exchanges");
  to = std::min({to, ev.times.size(), markets.size()});
  if (from >= to) return from;
  if (quoter_) return replay_quoting(name, *sim, names, markets, ev, from, to, stop_before, fills);
  // The venue hands its fills over straight after the caller's (most calls,
  // a replay of one event at a time, have none).
  const std::size_t before = fills.size();
  std::vector<VenueClose> closed;
  std::size_t at = from;
  std::size_t i = from;
  try {
    i = sim->replay_mixed(names, markets, ev, from, to, stop_before, fills, closed, at, tail);
  } catch (const SdkError& e) {
    throw ArgError::value("replay_book: event " + std::to_string(at) + ": " + e.message());
  }
  // As in replay_book: the run's time is its last event's.
  if (i > from) advance_run_time(ev.times[i - 1]);
  if (fills.size() > before) process_fills_kept(std::span<const Fill>(fills).subspan(before));
  for (const auto& c : closed) record_venue_close(name, c.order_id, c.reason);
  return i;
}

void Engine::set_lot_size(const std::string& market_id, double lot, const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  SimulatedExchange* sim = venue->simulated();
  if (!sim) throw ArgError::value("set_lot_size is only supported on simulated exchanges");
  try {
    sim->set_lot_size(market_id, lot);
  } catch (const SdkError& e) {
    throw ArgError::value(e.message());
  }
}

std::vector<std::vector<Fill>> Engine::collect_live_fills() {
  std::vector<std::vector<Fill>> out;
  for (auto& [name, venue] : exchanges_) {
    if (venue->simulated()) continue;
    settle_held_before_poll(name);
    out.push_back(venue->poll_fills());
  }
  return out;
}

std::uint32_t Engine::process_collected_fills(std::vector<std::vector<Fill>> batches) {
  std::uint64_t total = 0;
  for (auto& b : batches)
    if (!b.empty()) total += process_exchange_fills(std::move(b));
  return static_cast<std::uint32_t>(total);
}

}  // namespace zv
