// Engine positions and persistence: reconciliation, strategy runs, position
// snapshots, recovery after a restart, and shutdown.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/reversal_replay.hpp"
#include "exchanges/sim/book_sim.hpp"
#include "store/journal_reversals.hpp"

namespace zv {

namespace {
constexpr const char* kTarget = "_zorvane::engine";

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// How far back an adopted order's own fills are read when its venue gives no
// time of placing it: a week, the reach of the IBKR trades window (the one
// venue here whose order list carries no time), which also bounds how far
// another venue's fill listing is paged back for such an order.
constexpr double kUntimedAdoptedSecs = 7.0 * 86'400.0;

// The order table's record of an order the venue holds open and the journal
// does not know: the venue's own account of it.
Order adopted_order(const VenueOpenOrder& v, const std::string& venue_name) {
  Order o;
  o.id = v.order_id;
  o.market_id = v.market_id;
  o.side = v.side;
  o.order_side = v.order_side;
  o.price = finite_or_zero(v.price);
  o.size = std::max(finite_or_zero(v.size), 0.0);
  o.filled_size = std::clamp(finite_or_zero(v.filled_size), 0.0, o.size);
  o.remaining_size = o.size - o.filled_size;
  o.status = o.filled_size > kFillEpsilon ? OrderStatus::PartiallyFilled : OrderStatus::Submitted;
  o.status_reason = "adopted at restart: open at the venue, not in the journal";
  o.exchange = venue_name;
  o.created_at = now_unix();
  return o;
}
namespace json = boost::json;

// JSON has no NaN or infinity: such a number is recorded as null.
json::value number(double v) { return std::isfinite(v) ? json::value(v) : json::value(nullptr); }

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What a run may record of an endpoint: scheme, host and port only. User
// information, paths and queries can carry keys; a URL that does not parse
// is recorded as null.
json::value url_origin(const std::optional<std::string>& url) {
  if (!url) return nullptr;
  std::unique_ptr<CURLU, CurlUrlDeleter> h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(h.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return nullptr;
  std::string origin = *scheme + "://" + *host;
  if (const auto port = part(CURLUPART_PORT)) origin += ":" + *port;
  return json::value(origin);
}

json::object risk_limits(const RiskConfig& c) {
  json::object o;
  o["max_position_per_market"] = number(c.max_position_per_market);
  o["max_portfolio_notional"] = number(c.max_portfolio_notional);
  o["max_daily_drawdown_pct"] = number(c.max_daily_drawdown_pct);
  o["max_order_size"] = number(c.max_order_size);
  o["rate_limit_sustained"] = c.rate_limit_sustained;
  o["rate_limit_burst"] = c.rate_limit_burst;
  o["dedup_window_ms"] = c.dedup_window_ms;
  o["max_position_per_event"] = c.max_position_per_event ? number(*c.max_position_per_event) : json::value(nullptr);
  o["price_min"] = number(c.price_min);
  o["price_max"] = number(c.price_max);
  return o;
}
}  // namespace

void Engine::note_venue(const std::string& name, const VenueKind& kind, const VenueSettings& s) {
  json::object v;
  v["kind"] = std::string(kind.name);
  v["live"] = kind.live;
  json::object settings;
  if (kind.name == "paper" || kind.name == "book_sim") {
    settings["maker_fee_rate"] = number(s.maker_fee());
    settings["taker_fee_rate"] = number(s.taker_fee());
  }
  if (kind.name == "paper") {
    settings["partial_fill_ratio"] = number(s.paper_partial_fill_ratio);
    if (s.lot_size) settings["lot_size"] = number(*s.lot_size);
  }
  if (kind.name == "book_sim") {
    settings["fill_model"] = s.fill_model ? json::value(*s.fill_model) : json::value("deterministic");
    settings["fill_lambda"] = number(s.fill_lambda);
    settings["fill_kappa"] = number(s.fill_kappa);
    settings["fill_queue_position"] = number(s.fill_queue_position);
    settings["fill_intensity"] = number(s.fill_intensity);
    settings["impact_temporary_bps"] = number(s.impact_temporary_bps);
    settings["impact_permanent_fraction"] = number(s.impact_permanent_fraction);
    settings["latency_ticks"] = s.latency_ticks;
    settings["rng_seed"] = s.rng_seed.value_or(BookSim::kDefaultSeed);
    settings["fill_queue_func"] = s.fill_queue_func ? json::value(*s.fill_queue_func) : json::value("power");
    settings["lot_size"] = number(s.lot_size.value_or(1.0));
    // A latency as given: seconds, or its (time, latency) rows.
    auto latency = [](const OrderLatency& l) {
      if (l.rows().empty()) return number(l.constant_seconds());
      json::array rows;
      for (const auto& [t, d] : l.rows()) rows.push_back(json::array{number(t), number(d)});
      return json::value(std::move(rows));
    };
    settings["entry_latency"] = latency(s.entry_latency);
    settings["cancel_latency"] = latency(s.cancel_latency);
    settings["response_latency"] = latency(s.response_latency);
  }
  if (kind.live) {
    if (s.api_url) settings["api_url"] = url_origin(s.api_url);
    if (s.clob_url) settings["clob_url"] = url_origin(s.clob_url);
    if (kind.name == "polymarket") settings["signature_type"] = s.signature_type;
    // Which credentials were given, never what they are.
    json::array given;
    const std::pair<const char*, const std::optional<std::string>*> credentials[] = {
        {"exchange_key", &s.exchange_key}, {"exchange_secret", &s.exchange_secret},
        {"exchange_passphrase", &s.exchange_passphrase}, {"private_key", &s.private_key},
        {"email", &s.email}, {"password", &s.password}, {"funder", &s.funder}};
    for (const auto& [field, value] : credentials)
      if (value->has_value()) given.emplace_back(field);
    settings["credentials_given"] = std::move(given);
  }
  v["settings"] = std::move(settings);
  venue_notes_[name] = json::serialize(v);
}

std::string Engine::run_config_json() const {
  json::object config;
  config["risk"] = risk_limits(risk_.config());
  const double capital = risk_.daily_baseline();
  config["daily_drawdown_capital"] = capital > 0.0 ? number(capital) : json::value(nullptr);
  config["primary_exchange"] = primary_exchange_;
  json::array venues;  // in name order, so equal engines record equal texts
  std::vector<std::string> names = exchange_names();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    json::object v;
    v["name"] = name;
    if (auto it = venue_notes_.find(name); it != venue_notes_.end()) {
      const json::value note = json::parse(it->second);
      for (const auto& [k, val] : note.as_object()) v[k] = val;
    } else {
      // A client handed in ready-made: only what it says of itself.
      v["live"] = exchanges_.at(name)->simulated() == nullptr;
    }
    // The cash the run starts with, so a report read from the journal
    // alone draws the account's balance.
    if (SimulatedExchange* sim = exchanges_.at(name)->simulated(); sim && sim->cash_limited())
      v["cash"] = number(sim->cash().first);
    venues.push_back(std::move(v));
  }
  config["venues"] = std::move(venues);
  json::array pairs;
  for (const auto& [a, b] : netting_pairs_) pairs.push_back(json::array{json::value(a), json::value(b)});
  config["netting_pairs"] = std::move(pairs);
  json::object events;
  for (const auto& [event, markets] : registered_events()) {
    json::array list;
    for (const auto& m : markets) list.emplace_back(m);
    events[event] = std::move(list);
  }
  config["events"] = std::move(events);
  config["lifecycle_lead_secs"] = number(lifecycle_lead_secs_);
  json::object params;
  for (const auto& [key, value] : get_all_params()) params[key] = number(value);
  config["params"] = std::move(params);
  return json::serialize(config);
}

void Engine::update_mark_price(const std::string& market_id, Side side, double mark_price) {
  if (!db_) {
    positions_.update_mark_price(market_id, side, mark_price);
  } else {
    // Under the journal's lock, as fills are: the journal keeps the order in
    // which marks and fills changed the positions.
    std::lock_guard lk(db_mu_);
    if (positions_.update_mark_price(market_id, side, mark_price)) {
      // Stamped on the journal's clock, in turn with the fills; the wait
      // before the batch is written is on the wall clock.
      const double wall = now_unix();
      if (pending_marks_.empty()) marks_waiting_since_ = wall;
      pending_marks_.push_back(MarkRow{market_id, side, mark_price, db_->mark_stamp()});
      constexpr std::size_t kBatch = 512;
      constexpr double kMaxWaitSecs = 1.0;
      if (pending_marks_.size() >= kBatch || wall - marks_waiting_since_ >= kMaxWaitSecs)
        run_database_locked("insert_marks", [&](Database& db) { write_marks_locked(db); });
    }
  }
  refresh_daily_pnl();
}

void Engine::write_marks_locked(Database& db) {
  if (pending_marks_.empty()) return;
  // Dropped even when the write fails: marks only draw the report's curve,
  // and a journal that refuses writes must not grow this without bound.
  std::vector<MarkRow> marks;
  marks.swap(pending_marks_);
  db.insert_marks(marks);
}

std::uint32_t Engine::sync_positions(const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  std::vector<Position> reported = venue->fetch_positions();
  if (reported.empty()) return 0;
  const auto count = static_cast<std::uint32_t>(reported.size());
  ZV_LOG(log::Level::Info, kTarget, "syncing positions from exchange", log::num("count", count),
         log::text("exchange", name));
  if (!db_) {
    // Only this venue's stale positions go: it says nothing of other venues.
    positions_.reconcile(std::move(reported), name);
  } else {
    // The venue's account replaced ours: the journal keeps it, so a replay
    // of the run holds what the engine holds. Under the journal's lock, so
    // no fill falls between the two.
    std::lock_guard lk(db_mu_);
    positions_.reconcile(std::move(reported), name);
    std::vector<Position> rows;
    run_database_locked("snapshot_positions", [&](Database& db) { write_snapshot_locked(db, rows, false); });
  }
  refresh_daily_pnl();
  return count;
}

void Engine::write_snapshot_locked(Database& db, std::vector<Position>& rows, bool skip_empty) {
  rows = positions_.snapshot_rows();
  write_marks_locked(db);
  if (!(skip_empty && rows.empty())) db.save_position_snapshot(rows);
}

std::size_t Engine::snapshot_positions() {
  if (!db_) return positions_.snapshot_rows().size();
  std::vector<Position> rows;
  with_database("snapshot_positions", [&](Database& db) { write_snapshot_locked(db, rows, false); });
  return rows.size();
}

std::uint32_t Engine::recover_state() {
  if (!db_) return positions_.active_count();
  bool rebuilt = false;
  {
    // Read and rebuilt under the journal's lock, as fills are applied and
    // journalled: none lands between what is read and what is then held.
    std::lock_guard lk(db_mu_);
    // A read that fails is logged and recovery goes on with what it has; a
    // figure that is not finite is refused by name: rebuilt on, it would
    // carry the damage into every P&L without a word.
    const auto read = [&](const char* label, const auto& op) {
      try {
        op(*db_);
        return true;
      } catch (const JournalFigureError&) {
        throw;
      } catch (const SdkError& e) {
        log_database_failure(label, e.detail());
      } catch (const std::exception& e) {
        log_database_failure(label, e.what());
      }
      return false;
    };
    PositionSnapshot snapshot;
    read("latest_position_snapshot", [&](Database& db) { snapshot = db.latest_position_snapshot(); });
    const double since = snapshot.batch;
    // A snapshot holds every fill and reversal up to the ones it marks, so
    // what to replay is exactly what was journalled after those, in the
    // journal's own order (a venue's timestamps may be simulated or skewed).
    // A batch written before the marks were kept falls back to the journal's
    // clock. A reversal undoes its fill where it stands, also one the
    // snapshot holds: the reading a report makes of the same journal.
    std::vector<Fill> fills;
    std::vector<std::int64_t> rows;
    std::vector<StoredReversal> reversals;
    const bool fills_read = read("fills_since", [&](Database& db) {
      fills = db.fills_after(snapshot, &rows);
      reversals = db.reversals_after(snapshot, rows.empty() ? std::numeric_limits<std::int64_t>::max() : rows.front());
    });
    if (fills_read || !snapshot.positions.empty()) {
      rebuilt = true;
      // Recovery rebuilds positions from the journal rather than adding to
      // what is held, so running it again gives the same positions.
      positions_.clear();
      if (!snapshot.positions.empty()) {
        ZV_LOG(log::Level::Info, kTarget, "restoring positions from snapshot",
               log::num("count", static_cast<std::uint64_t>(snapshot.positions.size())),
               log::num("snapshot_ts", since));
        positions_.restore_snapshot(snapshot.positions);
      }
      if (!fills.empty() || !reversals.empty()) {
        ZV_LOG(log::Level::Info, kTarget, "replaying fills for recovery",
               log::num("count", static_cast<std::uint64_t>(fills.size())), log::num("since", since),
               log::num("reversals", static_cast<std::uint64_t>(reversals.size())));
        std::vector<Fill> first_seen;
        {
          std::lock_guard seen(seen_mu_);
          for (const Fill& f : fills) {
            if (seen_fill_ids_.insert(f.fill_id)) first_seen.push_back(f);
          }
        }
        ReversalReplay undo(reversals);
        std::size_t next = 0;
        const auto undo_before = [&](std::int64_t row) {
          for (; next < reversals.size() && reversals[next].after < row; ++next) undo.undo(positions_, reversals[next]);
        };
        for (std::size_t i = 0; i < fills.size(); ++i) {
          const Fill& f = fills[i];
          undo_before(rows[i]);
          undo.before_fill(positions_, rows[i], f.market_id, f.side, f.order_side, f.size);
          positions_.apply_fill(f);
        }
        undo_before(std::numeric_limits<std::int64_t>::max());
        append_fill_history(first_seen);
        // The totals as a recovery from the snapshot written below would sum them.
        positions_.recalculate_totals();
      }
      // What this run starts from, stamped with its id: a replay of the run
      // begins where the engine did.
      std::vector<Position> written;
      run_database_locked("snapshot_positions", [&](Database& db) { write_snapshot_locked(db, written, true); });
    }
  }
  if (rebuilt) refresh_daily_pnl();

  // The journal says what this engine knew when it stopped; a live venue says
  // what became of it meanwhile. The simulated venues start empty and have
  // nothing to tell.
  Reconciliation result;
  bool any_live = false;
  for (const auto& [name, venue] : exchanges_) any_live = any_live || !venue->simulated();
  if (any_live) {
    const std::vector<Order> journalled = load_own_orders();
    std::vector<Order> journal_open;
    with_database("latest_open_orders", [&](Database& db) { journal_open = db.latest_open_orders(); });
    for (auto& [name, venue] : exchanges_)
      if (!venue->simulated()) reconcile_venue(name, *venue, journal_open, journalled, result);
  }
  {
    std::lock_guard lk(reconcile_mu_);
    // The unread list is the live one, kept over recoveries: an earlier
    // recovery's orders are in the table and would not be named again, and
    // each entry, put there as its order was adopted, has lost what later
    // fills booked of it.
    result.unread = std::move(last_reconciliation_.unread);
    last_reconciliation_ = std::move(result);
  }
  return positions_.active_count();
}

Reconciliation Engine::last_reconciliation() const {
  std::lock_guard lk(reconcile_mu_);
  return last_reconciliation_;
}

// Sizes summed from a venue's decimals closer than this, relative, are the
// same: what is left of an order's unread part after its fills is then none.
constexpr double kUnreadTolerance = 1e-9;

void Engine::note_unread(Reconciliation::Unread u, bool keep, Reconciliation& out) {
  std::lock_guard rk(reconcile_mu_);
  std::vector<Reconciliation::Unread>& live = last_reconciliation_.unread;
  const auto same = [&](const Reconciliation::Unread& x) { return x.exchange == u.exchange && x.order_id == u.order_id; };
  if (keep && std::find_if(live.begin(), live.end(), same) != live.end()) return;
  std::erase_if(live, same);
  live.push_back(u);
  unread_open_.store(true, std::memory_order_release);
  out.unread.push_back(std::move(u));
}

bool Engine::book_unread(const Fill& f) {
  double counted = 0.0;  // of the fill, what the order's filled size already has
  double left = 0.0;
  {
    std::lock_guard lk(reconcile_mu_);
    std::vector<Reconciliation::Unread>& live = last_reconciliation_.unread;
    const auto it = std::find_if(live.begin(), live.end(), [&](const Reconciliation::Unread& u) {
      return u.exchange == f.exchange && u.order_id == f.order_id && u.market_id == f.market_id;
    });
    if (it == live.end()) return false;
    // Made since the listing: the venue's figure lacked it. One without a
    // time counts against the unread part while it lasts.
    if (f.timestamp > it->listed_at) return false;
    counted = std::min(f.size, it->unread);
    it->booked += counted;
    it->unread -= counted;
    left = it->unread;
    // Booked in full: positions and the journal agree with the order again.
    if (left <= kUnreadTolerance * std::max(1.0, it->venue_filled)) live.erase(it);
    if (live.empty()) unread_open_.store(false, std::memory_order_release);
  }
  ZV_LOG(log::Level::Warn, kTarget,
         "fill of an adopted order from before the restart read late: booked to positions and the journal, not "
         "onto the order, whose filled size already counts it",
         log::text("fill_id", f.fill_id), log::text("order_id", f.order_id), log::text("exchange", f.exchange),
         log::num("size", f.size), log::num("counted", counted), log::num("unread", std::max(left, 0.0)));
  apply_fill(f, true, false, false);
  // What goes past the unread part was made since the venue's listing.
  const double rest = f.size - counted;
  if (rest > kUnreadTolerance * std::max(1.0, f.size)) {
    bool was_open = false;
    std::optional<Order> now =
        change_order("order_fill", [&] { return orders_.apply_fill(f.order_id, rest, &was_open); });
    if (now && was_open && now->status == OrderStatus::Filled) release_fingerprint(*now);
  }
  return true;
}

std::vector<Order> Engine::load_own_orders() {
  Database::JournalledOrders journalled;
  bool read = false;
  with_database("journalled_orders", [&](Database& db) {
    journalled = db.journalled_orders();
    read = true;
  });
  if (!read) return {};
  std::unordered_map<std::string, std::string> refs;  // venue + '\n' + order id -> reference
  for (auto& r : journalled.refs) refs.emplace(r.exchange + '\n' + r.order_id, std::move(r.order_ref));
  for (const Order& o : journalled.orders) {
    live::OwnOrders* ledger = own_orders_of(o.exchange);
    if (!ledger) continue;
    const auto ref = refs.find(o.exchange + '\n' + o.id);
    ledger->note(o.id, o.market_id, o.side, o.order_side, o.size, ref == refs.end() ? std::string() : ref->second);
  }
  for (const Database::JournalledOrders::FillRow& f : journalled.fills)
    if (live::OwnOrders* ledger = own_orders_of(f.exchange)) ledger->book(f.order_id, f.fill_id, f.size);
  return std::move(journalled.orders);
}

void Engine::reconcile_venue(const std::string& name, Exchange& venue, const std::vector<Order>& journal_open,
                             const std::vector<Order>& journalled, Reconciliation& out) {
  // The venue's open orders are listed before its fills are taken: an order
  // that finished after the listing then has its fills applied before it is
  // judged, so a filled order is never closed as unfilled.
  std::optional<std::vector<VenueOpenOrder>> listed;
  std::string list_error;
  try {
    listed = venue.list_open_orders();
  } catch (const SdkError& e) {
    list_error = e.message();
  } catch (const std::exception& e) {
    list_error = e.what();
  }
  // Read once the listing is in: every fill its filled sizes count was
  // stamped before it (a venue clock running ahead aside).
  const double listed_at = now_unix();
  if (!listed) {
    ++out.unlisted;
    ZV_LOG(log::Level::Warn, kTarget, "venue could not list its open orders; trusting the journal for them",
           log::text("exchange", name), log::text("error", list_error.empty() ? "not supported" : list_error));
  }

  // The journal's open orders of this venue come back into the order table,
  // so their fills find them and cancel-all and the kill switch reach them.
  std::vector<std::string> candidates;
  std::uint32_t restored = 0;
  std::vector<const Order*> restored_orders;
  for (const Order& o : journal_open) {
    if (o.exchange != name) continue;
    candidates.push_back(o.id);
    if (orders_.get(o.id)) continue;  // already in the table (recovered before, or placed in this run)
    orders_.insert(o.id, o);
    restored_orders.push_back(&o);
    ++restored;
  }
  out.restored += restored;
  // An order adopted by an earlier engine whose fills from before that
  // restart were not all read carries the venue's filled size; the journal
  // holds only the fills read. The difference is its unread part still, so
  // those fills, read now, go to positions and the journal alone and not
  // onto the order again. Listed before this venue's first poll.
  if (!restored_orders.empty()) {
    std::vector<Reconciliation::Unread> unread;
    with_database("order_fill_basis", [&](Database& db) {
      for (const Order* o : restored_orders) {
        if (!(o->filled_size > 0.0)) continue;
        const Database::OrderFillBasis basis = db.order_fill_basis(name, o->id);
        if (o->filled_size - basis.fills_size > kUnreadTolerance * std::max(1.0, o->filled_size))
          unread.push_back({name, o->id, o->market_id, o->filled_size, basis.fills_size,
                            o->filled_size - basis.fills_size, basis.first_recorded_at});
      }
    });
    for (Reconciliation::Unread& u : unread) note_unread(std::move(u), true, out);
  }
  // The client learns every order the engine holds open there, so that its
  // fills read in the orders' terms and its cancels by market reach them.
  const auto resume = [&](const std::vector<Order>& orders,
                          const std::vector<std::pair<std::string, std::string>>& refs, bool adopting = false) {
    try {
      if (adopting)
        venue.adopt_orders(orders);
      else
        venue.resume_orders(orders);
      if (!refs.empty()) venue.resume_order_references(refs);
    } catch (const std::exception& e) {
      // Its fills still come; only their reading in the orders' terms may fall short.
      ZV_LOG(log::Level::Warn, kTarget, "venue could not take back the journal's open orders",
             log::text("exchange", name), log::text("error", e.what()));
    }
  };
  std::vector<Order> resumed;
  for (const Order& o : journal_open)
    if (o.exchange == name) resumed.push_back(o);
  // What the client knew those orders by at the venue: its fills may name
  // them only so, and the venue may no longer list them.
  std::vector<std::pair<std::string, std::string>> refs;
  with_database("order_refs", [&](Database& db) {
    for (const Order& o : resumed)
      if (std::optional<std::string> ref = db.order_ref(name, o.id)) refs.emplace_back(o.id, std::move(*ref));
  });
  resume(resumed, refs);
  // An order an earlier run left with its outcome unknown is asked about
  // again, before the venue's orders are adopted and its fills read: found,
  // it stands under the venue's id and its fills are ours.
  bool any_held_here = false;
  for (const auto& [id, ref] : refs) {
    std::optional<std::string> reason;
    orders_.read(id, [&](const Order& o) { reason = o.status_reason; });
    if (!reason || !reason->starts_with("outcome unknown")) continue;
    std::lock_guard lk(held_mu_);
    held_orders_[id] = HeldAtVenue{name, ref};
    any_held_.store(true, std::memory_order_release);
    any_held_here = true;
  }
  if (any_held_here) {
    VenueCancelOutcome unused;
    settle_held_orders(name, std::nullopt, unused);
  }
  if (restored > 0)
    ZV_LOG(log::Level::Info, kTarget, "restored open orders from the journal", log::text("exchange", name),
           log::num("count", restored));

  // An order the journal closed that the venue still lists open (its cancel
  // was taken as done and did not take, or the venue reopened it) is ours,
  // never another program's: it comes back into the table under its own id
  // and history, the journal records it open again, so that the kill switch
  // and cancel-all reach it and its fills are held to what it has left.
  std::vector<Order> reopened;
  if (live::OwnOrders* ledger = own_orders_of(name); listed && ledger) {
    std::unordered_map<std::string, const Order*> closed_here;
    for (const Order& o : journalled)
      if (o.exchange == name && !o.is_open()) closed_here.emplace(o.id, &o);
    std::unordered_set<std::string> seen;
    for (const VenueOpenOrder& v : *listed) {
      if (v.order_id.empty() || !seen.insert(v.order_id).second || orders_.get(v.order_id)) continue;
      if (!ledger->knows(v.order_id)) continue;
      const auto it = closed_here.find(v.order_id);
      if (it == closed_here.end()) continue;
      Order o = *it->second;
      o.filled_size = std::clamp(finite_or_zero(o.filled_size), 0.0, o.size);
      o.remaining_size = o.size - o.filled_size;
      if (o.remaining_size <= kFillEpsilon) {
        // Filled in full by our journal: nothing of it is left to reopen.
        // Still ours; its further fills are refused as past what it has left.
        ZV_LOG(log::Level::Warn, kTarget, "venue lists open an order the journal holds filled in full; kept closed",
               log::text("order_id", o.id), log::text("market", o.market_id), log::text("exchange", name));
        continue;
      }
      o.status = o.filled_size > kFillEpsilon ? OrderStatus::PartiallyFilled : OrderStatus::Submitted;
      o.status_reason = "reopened at restart: closed in the journal, open at the venue";
      change_order("order_reopened", [&]() -> std::optional<Order> {
        orders_.insert(o.id, o);
        return o;
      });
      ZV_LOG(log::Level::Warn, kTarget, "journal-closed order still open at the venue, reopened under its own id",
             log::text("order_id", o.id), log::text("market", o.market_id), log::text("exchange", name),
             log::num("size", o.size), log::num("filled_size", o.filled_size));
      reopened.push_back(std::move(o));
    }
  }
  if (!reopened.empty()) {
    std::vector<std::pair<std::string, std::string>> reopened_refs;
    with_database("order_refs", [&](Database& db) {
      for (const Order& o : reopened)
        if (std::optional<std::string> ref = db.order_ref(name, o.id))
          reopened_refs.emplace_back(o.id, std::move(*ref));
    });
    resume(reopened, reopened_refs);
  }

  // Listed orders neither in the table nor the journal are adopted. The
  // client learns them before its first fill poll, with the venue's time of
  // placing them (a week back when it gives none): what they filled while the
  // engine was down is in no journal, so their own fills are read from then
  // on (the others' from the client's history start).
  std::vector<const VenueOpenOrder*> to_adopt;
  if (listed) {
    std::unordered_set<std::string> listed_ids;
    for (const VenueOpenOrder& v : *listed)
      if (!v.order_id.empty() && listed_ids.insert(v.order_id).second && !orders_.get(v.order_id))
        to_adopt.push_back(&v);
  }
  if (!to_adopt.empty()) {
    const double now = now_unix();
    std::vector<Order> taken_over;
    taken_over.reserve(to_adopt.size());
    for (const VenueOpenOrder* v : to_adopt) {
      Order o = adopted_order(*v, name);
      // A time ahead of ours says nothing of when it was placed (a skewed or
      // wrong venue clock): taken as none, so its early fills are still read.
      o.created_at = std::isfinite(v->created_at) && v->created_at > 0.0 && v->created_at <= now
                         ? v->created_at
                         : now - kUntimedAdoptedSecs;
      taken_over.push_back(std::move(o));
    }
    resume(taken_over, {}, true);
  }

  // The client's fill history starts at the journal's newest fill of this
  // venue or the creation of the oldest order open there, whichever is
  // earlier (an adopted order's own fills at its placing), so its first poll
  // holds what was made while the engine was down. Fills of the orders to
  // adopt count in positions alone: those of this poll where they stand,
  // those another poll meets meanwhile parked (as for an order being placed)
  // until each is in the table.
  std::optional<Flight> adopting;
  if (!to_adopt.empty()) adopting.emplace(*this, name);
  // Until the adopted orders are in the table with their unread parts
  // listed, every fill looks for one (book_unread).
  struct Window {
    std::atomic<int>& n;
    bool on;
    Window(std::atomic<int>& count, bool open) : n(count), on(open) {
      if (on) n.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Window() {
      if (on) n.fetch_sub(1, std::memory_order_acq_rel);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
  } window(adopting_, !to_adopt.empty());
  std::unordered_set<std::string> adopt_ids;
  for (const VenueOpenOrder* v : to_adopt) adopt_ids.insert(v->order_id);
  RestartPoll poll{name, adopt_ids, {}};
  std::uint64_t fills = 0;
  if (to_adopt.empty()) {
    fills = process_exchange_fills(venue.poll_fills());
  } else {
    // In the venue's order, each where it stands: what the orders to adopt
    // filled while the engine was down is mixed in time with the others'
    // fills in the same markets.
    for (const Fill& f : dedup(venue.poll_fills(), true))
      if (apply_fresh_fill(f, &poll)) ++fills;
  }
  if (fills > 0) {
    out.fills += static_cast<std::uint32_t>(fills);
    ZV_LOG(log::Level::Warn, kTarget, "fills made at the venue while the engine was down", log::text("exchange", name),
           log::num("count", fills));
  }
  if (!listed) return;

  std::unordered_set<std::string> held;
  for (const VenueOpenOrder& v : *listed)
    if (!v.order_id.empty()) held.insert(v.order_id);
  for (const VenueOpenOrder* v : to_adopt) {
    Order o = adopted_order(*v, name);
    Parked parked;
    {
      // Under parked_mu_, as a placement lands: a fill of it comes either
      // parked here or, once it is in the table, onto it.
      std::lock_guard lk(parked_mu_);
      if (orders_.get(o.id)) continue;  // put in meanwhile (a placement answered late)
      parked = take_parked_locked(name, o.id);
      // The venue's filled size counts the fills taken above when they were
      // made before its listing; one made after it counts too.
      double parked_size = 0.0;
      const auto count_own = [&](const std::vector<Fill>& of) {
        for (const Fill& f : of)
          if (f.market_id == o.market_id && f.side == o.side && f.order_side == o.order_side) parked_size += f.size;
      };
      if (auto it = poll.taken.find(o.id); it != poll.taken.end()) count_own(it->second);
      count_own(parked.fills);
      // Fills the venue counts in its filled size that the poll did not
      // hand out (a page failed, the listing stopped or lacks them): the
      // order carries them, positions and the journal do not.
      // Listed before the order is in the table, so that any later fill of
      // it finds the entry (book_unread) and is not added onto it again.
      if (parked_size < o.filled_size - kFillEpsilon) {
        note_unread({name, o.id, o.market_id, o.filled_size, parked_size, o.filled_size - parked_size, listed_at},
                    false, out);
      }
      if (parked_size > o.filled_size + kFillEpsilon) {
        o.filled_size = std::min(parked_size, o.size);
        o.remaining_size = o.size - o.filled_size;
        o.status = o.filled_size > kFillEpsilon ? OrderStatus::PartiallyFilled : OrderStatus::Submitted;
      }
      change_order("order_adopted", [&]() -> std::optional<Order> {
        orders_.insert(o.id, o);
        return o;
      });
    }
    // Its fills the poll took applied where they stood; those parked by
    // another poll meanwhile come now. The order's filled size already
    // counts them all, so they go to positions (and the journal) alone.
    for (const Fill& f : parked.fills) apply_fill(f, true, false, false);
    ++out.adopted;
    ZV_LOG(log::Level::Warn, kTarget, "open order at the venue missing from the journal, adopted",
           log::text("order_id", o.id), log::text("market", o.market_id), log::text("exchange", name),
           log::num("size", o.size), log::num("filled_size", o.filled_size));
    if (parked.closed_reason) record_canceled(o.id, *parked.closed_reason, "order_tif_expired");
  }
  for (const Reconciliation::Unread& u : out.unread)
    if (u.exchange == name)
      ZV_LOG(log::Level::Error, kTarget,
             "adopted order's fills from before the restart not all read: positions and the journal lack the "
             "unread part until later polls read it (not onto the order again) or positions are synced from "
             "the venue",
             log::text("order_id", u.order_id), log::text("market", u.market_id), log::text("exchange", name),
             log::num("venue_filled", u.venue_filled), log::num("booked", u.booked), log::num("unread", u.unread));
  // What is still parked there names no order of the engine's: it counts in
  // positions, as any such fill does.
  adopting.reset();

  for (const std::string& id : candidates) {
    if (held.count(id)) continue;
    std::optional<Order> closed =
        change_order("order_reconciled", [&] { return orders_.cancel_if_open(id, "not open at the venue at restart"); });
    if (!closed) continue;
    release_fingerprint(*closed);
    note_order_event(OrderEvent::Kind::Cancelled, *closed, "not open at the venue at restart");
    ++out.closed;
    ZV_LOG(log::Level::Warn, kTarget, "journalled open order no longer open at the venue, closed",
           log::text("order_id", id), log::text("market", closed->market_id), log::text("exchange", name),
           log::num("filled_size", closed->filled_size));
  }
}

void Engine::start_run(const std::string& strategy_name) {
  std::string venues;
  for (const auto& [name, _] : exchanges_) {
    if (!venues.empty()) venues += ",";
    venues += name;
  }
  const std::string config = run_config_json();
  with_database("start_run", [&](Database& db) { db.start_strategy_run(strategy_name, venues, config); });
}

void Engine::end_run() {
  with_database("end_run", [&](Database& db) {
    write_marks_locked(db);
    db.end_strategy_run();
  });
}

std::optional<std::string> Engine::db_run_id() {
  if (!db_) return std::nullopt;
  std::lock_guard lk(db_mu_);
  return db_->run_id();
}

std::vector<std::string> Engine::db_open_order_ids() {
  std::vector<std::string> ids;
  with_database("latest_open_order_ids", [&](Database& db) { ids = db.latest_open_order_ids(); });
  return ids;
}

void Engine::shutdown() {
  std::vector<Position> rows;
  with_database("shutdown_snapshot", [&](Database& db) { write_snapshot_locked(db, rows, true); });
  with_database("shutdown_end_run", [&](Database& db) { db.end_strategy_run(); });
  // A clean end is routine: info, so that every finished run does not warn.
  ZV_LOG(log::Level::Info, kTarget, "engine shutting down, attempting to cancel all orders");
  // Only what the venues confirmed is recorded cancelled, so that the journal
  // does not list those orders as open after a restart; cancel_in_bulk warns
  // of every order still live.
  keep_cancel_outcome(cancel_all_venues("shutdown", "shutdown", "shutdown_cancel"));
}

Engine::~Engine() {
  try {
    shutdown();
  } catch (...) {
    // Shutdown never fails; whatever it could not do is lost with the engine.
  }
}

}  // namespace zv
