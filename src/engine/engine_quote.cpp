// Re-quotes in one call (cancel a market's orders, place new ones) and the
// native quoter a backtest runs inside its replay.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "engine/engine.hpp"
#include "engine/quoter.hpp"
#include "exchanges/sim/book_sim.hpp"
#include "core/log.hpp"

namespace zv {

namespace {
constexpr const char* kTarget = "_zorvane::engine";
constexpr std::size_t kNoScan = static_cast<std::size_t>(-1);  // TouchScan::resume: no run to resume
}  // namespace

Engine::QuotesOutcome Engine::requote(const std::string& market_id, const std::vector<RequoteOrder>& orders,
                                      const std::optional<std::string>& exchange, bool keep) {
  QuotesOutcome out;
  auto [venue_name, venue] = resolve_exchange(exchange);
  QuoteIds ids;
  requote_resolved(market_id, orders, venue_name, *venue, keep, &ids, out.error, out.arg_error);
  out.order_ids.assign(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  return out;
}

void Engine::requote_primary(std::string_view market_id, std::span<const RequoteOrder> orders, bool keep,
                             QuoteIds& ids, std::optional<SdkError>& error, std::optional<ArgError>& arg_error) {
  auto [venue_name, venue] = resolve_exchange(std::nullopt);
  requote_resolved(market_id, orders, venue_name, *venue, keep, &ids, error, arg_error);
}

void Engine::requote_resolved(std::string_view market_id, std::span<const RequoteOrder> orders,
                              const std::string& venue_name, Exchange& venue, bool keep, QuoteIds* ids,
                              std::optional<SdkError>& error, std::optional<ArgError>& arg_error) {
  // A re-quote that changes nothing is the common one: it must cost a look
  // at the market's open orders and no allocation. Venue ids are short, so
  // the few ids held here stay in the strings' own buffers.
  constexpr std::size_t kFew = 4;
  const std::size_t n = orders.size();
  // With keep, each wanted order is met by at most one open order of the
  // same terms: the first, in the table's order, not yet met. A few orders'
  // marks are the bits of a word.
  constexpr std::size_t kBits = 64;
  std::uint64_t met_bits = 0;
  boost::container::small_vector<bool, kFew> met_many;
  if (n > kBits) met_many.assign(n, false);
  const auto is_met = [&](std::size_t k) { return n > kBits ? bool(met_many[k]) : ((met_bits >> k) & 1u) != 0; };
  const auto set_met = [&](std::size_t k, bool v) {
    if (n > kBits)
      met_many[k] = v;
    else
      met_bits = v ? (met_bits | (std::uint64_t{1} << k)) : (met_bits & ~(std::uint64_t{1} << k));
  };
  // The ids go straight into their places: a kept order's while the table
  // is read, a placed one's as it is placed; a failure cuts them back to
  // those before it.
  if (ids != nullptr) ids->resize(n);
  boost::container::small_vector<std::string, kFew> doomed;  // to cancel, in the table's order
  orders_.for_each_open([&](const Order& o) {
    if (o.market_id != market_id || o.exchange != venue_name) return;
    if (keep) {
      for (std::size_t k = 0; k < n; ++k) {
        const RequoteOrder& r = orders[k];
        if (!is_met(k) && r.side == o.side && r.order_side == o.order_side && r.price == o.price &&
            r.size == o.remaining_size) {
          // An empty id marks nothing met: the next such order may meet it again.
          set_met(k, !o.id.empty());
          if (ids != nullptr) (*ids)[k] = o.id;
          return;
        }
      }
    }
    doomed.push_back(o.id);
  });
  for (const std::string& id : doomed) {
    try {
      cancel_on(id, venue);  // read above as the venue's order
    } catch (const SdkError& e) {
      // Filled or closed at the venue meanwhile: nothing left to cancel.
      ZV_LOG(log::Level::Debug, kTarget, "requote: cancel not taken", log::text("order_id", id),
             log::text("error", e.message()));
    }
  }
  // Every order kept: nothing to place, no request to build.
  std::size_t k = 0;
  while (k < n && is_met(k)) ++k;
  if (k == n) return;
  OrderRequest req;
  req.market_id = market_id;
  req.order_type = OrderType::Limit;
  req.time_in_force = TimeInForce::GTC;
  req.post_only = false;
  std::optional<SdkError> refused;  // one for every order, emptied before each
  try {
    const bool primary = &venue == primary_venue_;
    for (; k < n; ++k) {
      if (is_met(k)) continue;
      const RequoteOrder& r = orders[k];
      req.side = r.side;
      req.order_side = r.order_side;
      req.size = r.size;
      req.price = r.price;
      refused.reset();
      std::string id = submit_resolved(req, venue_name, venue, primary, refused);
      // Told as an event, a refused order leaves an empty id in its place.
      if (refused && !refusals_told_as_events()) throw std::move(*refused);
      if (ids != nullptr) (*ids)[k] = std::move(id);
    }
  } catch (const SdkError& e) {
    error = e;
    if (ids != nullptr) ids->resize(k);
  } catch (const ArgError& e) {
    arg_error = e;
    if (ids != nullptr) ids->resize(k);
  }
}

void Engine::set_quoter(std::optional<QuoterSpec> spec) {
  if (!spec) {
    quoter_.reset();
  } else {
    quoter_ = std::make_shared<Quoter>(std::move(*spec));
  }
  quoted_codes_.clear();
  quoted_states_.clear();
  quoted_names_ = nullptr;
  pending_quote_.reset();
  touch_scan_ = {};
}

void Engine::quote_market(const std::string& venue, SimulatedExchange& sim, const std::string& market, double t) {
  const auto* book = sim.kind() == ExchangeKind::BookSim ? static_cast<const BookSim*>(&sim) : nullptr;
  if (book == nullptr || !quoter_->may_be_due(market, t)) return;
  const auto [venue_name, exchange] = venue_named(venue);
  quote_market(venue_name, *exchange, *book, market, t, quoter_->state_of(market));
}

void Engine::quote_market(const std::string& venue_name, Exchange& venue, const BookSim& book,
                          const std::string& market, double t, QuoteState& st) {
  if (!quoter_->may_be_due(st, t)) return;
  if (quoter_->spec().mode == QuoterSpec::Mode::Compiled) {
    const double held = positions_.size_of(market, Side::Yes);
    QuoteTargets want;
    bool due = false;
    book.read_book(market, [&](const Level* b, std::size_t nb, const Level* a, std::size_t na) {
      due = quoter_->decide_book(st, t, b, nb, a, na, held, want);
    });
    if (due) place_quotes(venue_name, venue, market, want);
    return;
  }
  const BookSim::Touch touch = book.touch(market);
  QuoteTargets want;
  struct Ask {
    const BookSim& book;
    const std::string& market;
    double t;
  } ask{book, market, t};
  const MinSizeOf min_size{[](const void* c) {
                             const auto& a = *static_cast<const Ask*>(c);
                             return a.book.min_order_size(a.market, a.t);
                           },
                           &ask};
  if (!quoter_->decide(st, t, touch.bid, touch.ask, positions_.size_of(market, Side::Yes), want, min_size)) return;
  place_quotes(venue_name, venue, market, want);
}

void Engine::place_quotes(const std::string& venue_name, Exchange& venue, const std::string& market,
                          const QuoteTargets& want) {
  RequoteOrder orders[2];
  std::size_t n = 0;
  if (!std::isnan(want.bid)) orders[n++] = {OrderSide::Buy, want.bid, want.bid_size, Side::Yes};
  if (!std::isnan(want.ask)) orders[n++] = {OrderSide::Sell, want.ask, want.ask_size, Side::Yes};
  std::optional<SdkError> error;
  std::optional<ArgError> arg_error;
  requote_resolved(market, std::span<const RequoteOrder>(orders, n), venue_name, venue, true, nullptr, error,
                   arg_error);
  // A refusal not told as an event, or a failure: the replay goes on, the quotes as they stand.
  if (error)
    ZV_LOG(log::Level::Warn, kTarget, "quoter: re-quote failed", log::text("market", market),
           log::text("error", error->message()));
  if (arg_error)
    ZV_LOG(log::Level::Warn, kTarget, "quoter: re-quote failed", log::text("market", market),
           log::text("error", arg_error->what()));
}

bool Engine::order_events_waiting() {
  if (!order_events_on()) return false;
  std::lock_guard lk(order_events_mu_);
  return !order_events_.empty();
}

bool Engine::run_pending_quote() {
  if (!quoter_ || !pending_quote_) return false;
  auto [market, t] = std::move(*pending_quote_);
  pending_quote_.reset();
  auto [name, venue] = resolve_exchange(std::nullopt);
  SimulatedExchange* sim = venue->simulated();
  if (sim == nullptr) return false;
  quote_market(name, *sim, market, t);
  return true;
}

std::size_t Engine::replay_quoting(const std::string& venue, SimulatedExchange& sim,
                                   const std::vector<std::string>& names, std::span<const std::int32_t> markets,
                                   const BookEvents& ev, std::size_t from, std::size_t to, double stop_before,
                                   std::vector<Fill>& fills) {
  if (quoted_names_ != &names) {
    quoted_names_ = &names;
    quoted_codes_.clear();
    quoted_states_.clear();
  }
  if (quoted_codes_.size() < names.size()) {
    quoted_codes_.resize(names.size(), -1);
    quoted_states_.resize(names.size(), nullptr);
  }
  const auto quoted = [&](std::size_t i) {
    const auto code = static_cast<std::size_t>(markets[i]);
    if (code >= quoted_codes_.size()) return false;  // replay_mixed refuses it
    std::int8_t& q = quoted_codes_[code];
    if (q < 0) {
      q = quoter_->quotes(names[code]) ? 1 : 0;
      // Looked up by name once: a name compared at every event was a share of the replay.
      if (q == 1) quoted_states_[code] = &quoter_->state_of(names[code]);
    }
    return q == 1;
  };
  // The state of a market quoted(i) said yes to.
  const auto state_at = [&](std::size_t i) -> Quoter::State& {
    return *quoted_states_[static_cast<std::size_t>(markets[i])];
  };
  const auto* book_sim = sim.kind() == ExchangeKind::BookSim ? static_cast<const BookSim*>(&sim) : nullptr;
  // Under the touch rule a quoted market's quotes change only with its best
  // prices: the touch each market had when a call began, and whether its
  // events since may have moved it.
  struct Seen {
    double bid, ask;
    std::size_t scan;  // the scan that read them (0: none)
  };
  std::vector<Seen> seen;
  std::size_t scan = 0;  // numbered per scan: nothing is cleared per market
  const auto touch_may_move = [&](std::size_t k) {
    if (book_sim == nullptr || !ev.by_changes() || ev.reset_of(k)) return true;
    const auto code = static_cast<std::size_t>(markets[k]);
    const std::string& market = names[code];
    if (!quoter_->waits_for_touch(state_at(k))) return true;
    if (seen.size() < names.size()) seen.resize(names.size(), Seen{0.0, 0.0, 0});
    Seen& s = seen[code];
    if (s.scan != scan) {
      const BookSim::Touch t = book_sim->touch(market);
      if (!t.follows_changes || !(t.bid < t.ask)) return true;
      s = {t.bid, t.ask, scan};
    }
    for (const LevelChange& c : ev.changes_of(k)) {
      // A better level, or the best one gone; a size at the best moves no price.
      const bool moves = c.side == 0 ? (c.price > s.bid || (c.price == s.bid && !(c.size > 0.0)))
                                     : (c.price < s.ask || (c.price == s.ask && !(c.size > 0.0)));
      if (moves) return true;
    }
    return false;
  };
  const Quoter::State* timer_state =
      names.size() == 1 && quoter_->spec().rule == QuoterSpec::Rule::Every && quoter_->quotes(names[0])
          ? &quoter_->state_of(names[0])
          : nullptr;
  // One market quoted under the touch rule, its events given as changes: the
  // scan below asks the same of every event, the answers that hold for the
  // whole scan asked once (nothing the scan passes changes the state or the
  // book it reads).
  Quoter::State* touch_state = nullptr;
  if (names.size() == 1 && book_sim != nullptr && ev.by_changes() &&
      quoter_->spec().rule == QuoterSpec::Rule::Touch && quoter_->quotes(names[0])) {
    if (quoted_codes_[0] < 0) {
      quoted_codes_[0] = 1;
      quoted_states_[0] = &quoter_->state_of(names[0]);
    }
    touch_state = quoted_states_[0];
  }
  // The first event from `until` on that a quoted market's book may re-quote
  // at: what the general scan finds, for touch_state's market.
  const auto same_events = [&](const TouchScan& k) {
    // The serial first: the same buffers hold later batches (or a caller's
    // refilled arrays) at the same addresses.
    return ev.serial != 0 && k.serial == ev.serial && k.names == &names && k.markets == markets.data() &&
           k.times == ev.times.data() &&
           k.events == ev.times.size() && k.changes == ev.changes.data() && k.n_changes == ev.changes.size() &&
           k.change_ends == ev.change_ends.data();
  };
  const auto scan_touch = [&](std::size_t until) {
    const std::int32_t* mk = markets.data();
    TouchScan& k = touch_scan_;
    if (!quoter_->waits_for_touch(*touch_state)) {
      // The next book event (a fill's re-quote): the scan kept, if any,
      // still holds past it.
      while (until < to && !(mk[until] == 0 && ev.book_of(until))) ++until;
      return until;
    }
    const std::size_t start = until;
    std::size_t from_here = until;  // from where the scan's finding holds
    bool read = false;
    double bid = 0.0;
    double ask = 0.0;
    // Where the last run stopped short of what its scan found: the same
    // answer while the book's touch is the one that scan compared with (the
    // caller's bound moves with each call: an event found below it stands,
    // a scan that ran out at its bound goes on from there).
    if (k.valid && until == k.resume && same_events(k) && ev.times[k.from] == k.from_time &&
        ev.times[k.until - 1] == k.until_time) {
      const BookSim::Touch t = book_sim->touch(names[0]);
      if (t.follows_changes && t.bid == k.bid && t.ask == k.ask) {
        if (k.until < k.to || to <= k.to) return std::min(k.until, to);
        from_here = k.from;
        until = k.to;
        bid = k.bid;
        ask = k.ask;
        read = true;
      }
    }
    k.valid = false;
    k.resume = kNoScan;
    for (; until < to; ++until) {
      if (mk[until] != 0 || !ev.book_of(until)) continue;
      if (ev.reset_of(until)) return until;
      if (!read) {
        const BookSim::Touch t = book_sim->touch(names[0]);
        if (!t.follows_changes || !(t.bid < t.ask)) return until;
        bid = t.bid;
        ask = t.ask;
        read = true;
      }
      bool moves = false;
      for (const LevelChange& c : ev.changes_of(until)) {
        moves = c.side == 0 ? (c.price > bid || (c.price == bid && !(c.size > 0.0)))
                            : (c.price < ask || (c.price == ask && !(c.size > 0.0)));
        if (moves) break;
      }
      if (moves) break;
    }
    // Kept when it passed events with the touch read (none of them moving
    // it); the run that then stops short of `until` makes it valid.
    if (read && until > from_here) {
      k.serial = ev.serial;
      k.names = &names;
      k.markets = markets.data();
      k.times = ev.times.data();
      k.events = ev.times.size();
      k.changes = ev.changes.data();
      k.n_changes = ev.changes.size();
      k.change_ends = ev.change_ends.data();
      k.from = from_here;
      k.until = until;
      k.to = to;
      k.from_time = ev.times[from_here];
      k.until_time = ev.times[until - 1];
      k.bid = bid;
      k.ask = ask;
      k.resume = start;
    }
    return until;
  };
  std::vector<Fill> got;
  std::vector<VenueClose> closed;
  // The venue as a quote resolves it, looked up at the call's first quote.
  const std::string* quote_venue = nullptr;
  Exchange* quote_exchange = nullptr;
  std::size_t i = from;
  while (i < to) {
    // The events up to the next one the quoter may act on run in one call:
    // a book of a quoted market whose re-quote rule may be due and, under
    // the touch rule, whose changes may move its best prices (a fill stops
    // the call at its event anyway).
    ++scan;  // the touches read by the last scan may have moved since
    std::size_t until = i;
    // One market re-quoting on a timer: events before its re-quote falls
    // due are passed on their times alone.
    if (timer_state != nullptr)
      while (until < to && !quoter_->may_be_due(*timer_state, ev.times[until])) ++until;
    if (touch_state != nullptr)
      until = scan_touch(until);
    else
      while (until < to && !(quoted(until) && ev.book_of(until) &&
                             quoter_->may_be_due(state_at(until), ev.times[until]) && touch_may_move(until)))
        ++until;
    const std::size_t end = std::min(to, until + 1);
    got.clear();
    closed.clear();
    std::size_t at = i;
    std::size_t j = i;
    try {
      j = sim.replay_mixed(names, markets, ev, i, end, stop_before, got, closed, at);
    } catch (const SdkError& e) {
      throw ArgError::value("replay_book: event " + std::to_string(at) + ": " + e.message());
    }
    if (touch_state != nullptr) {
      // Stopped short of the event the kept scan found (at a fill, the stop
      // time, a re-quote's book), having moved on: the next scan starts at j
      // and, the touch unchanged, finds the same event.
      TouchScan& k = touch_scan_;
      k.valid = k.resume == i && j > i && j <= k.until && same_events(k);
      k.resume = k.valid ? j : kNoScan;
    }
    if (j == i) break;  // the next event is at or after stop_before
    const double t = ev.times[j - 1];
    advance_run_time(t);
    if (!got.empty()) process_fills_kept(got);
    for (const auto& c : closed) record_venue_close(venue, c.order_id, c.reason);
    for (const Fill& f : got) quoter_->filled(f.market_id);
    // Moved: got's count still tells below whether the event filled.
    fills.insert(fills.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    const std::size_t last = j - 1;
    if (quoted(last) && ev.book_of(last)) {
      const std::string& market = names[static_cast<std::size_t>(markets[last])];
      if (got.empty()) {
        if (book_sim != nullptr) {
          if (quote_exchange == nullptr) {
            const auto [name, exchange] = venue_named(venue);
            quote_venue = &name;
            quote_exchange = exchange;
          }
          quote_market(*quote_venue, *quote_exchange, *book_sim, market, t, state_at(last));
        }
      } else {
        // The runner handles the fills (marks, equity, on_fill) first, as
        // it would before a Python strategy's on_book.
        pending_quote_.emplace(market, t);
      }
    }
    i = j;
    if (!got.empty() || !closed.empty()) break;
  }
  return i;
}

}  // namespace zv
