#include "exchanges/sim/simulated.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "core/enums.hpp"
#include "core/errors.hpp"
#include "core/clock.hpp"
#include "core/numfmt.hpp"
#include "exchanges/kalshi/netting.hpp"

namespace zv {

namespace {

// Sizes summed from many fills carry rounding: a sell of what the fills added
// up to must not be refused for the last bits of a double.
constexpr double kHoldingTolerance = 1e-9;

// Differences from a whole number of lots below this share of a lot are the
// rounding of sums of sizes.
constexpr double kLotTolerance = 1e-9;

}  // namespace

double whole_lots(double size, double lot) {
  if (!(lot > 0.0)) return size;
  if (!(size > 0.0)) return 0.0;
  const double lots = size / lot;
  const double nearest = std::round(lots);
  const double whole = std::fabs(lots - nearest) <= kLotTolerance * std::max(1.0, lots) ? nearest : std::floor(lots);
  return whole * lot;
}

void SimulatedExchange::set_lot_size(const std::string& market_id, double lot) {
  if (!std::isfinite(lot) || lot <= 0.0)
    throw SdkError::validation("lot size must be finite and positive, got " + fmt_float(lot));
  std::lock_guard lock(mu_);
  lots_[market_id] = lot;
}

double SimulatedExchange::lot_size(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  return lot_for(market_id);
}

double SimulatedExchange::lot_for(const std::string& market_id) const {
  if (lots_.empty()) return default_lot_;
  auto it = lots_.find(market_id);
  return it == lots_.end() ? default_lot_ : it->second;
}

double Holdings::held(const std::string& market_id, Side side) const {
  auto it = held_.find(View{market_id, side});
  return it == held_.end() ? 0.0 : it->second;
}

void Holdings::add(const std::string& market_id, Side side, double size) { held_[{market_id, side}] += size; }

void Holdings::remove(const std::string& market_id, Side side, double size) {
  auto it = held_.find(View{market_id, side});
  if (it != held_.end()) it->second = std::max(it->second - size, 0.0);
}

void Holdings::apply(const Fill& f) {
  auto it = held_.find(View{f.market_id, f.side});
  if (it == held_.end()) it = held_.try_emplace({f.market_id, f.side}, 0.0).first;
  double& h = it->second;
  // A sell was checked against the holding when it was placed; the floor only
  // absorbs rounding.
  h = f.order_side == OrderSide::Buy ? h + f.size : std::max(h - f.size, 0.0);
}

std::uint64_t next_events_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void throw_unknown_market() { throw SdkError::validation("the event names no known market"); }

std::size_t SimulatedExchange::replay_mixed(const std::vector<std::string>& names,
                                           std::span<const std::int32_t> markets, const BookEvents& ev,
                                           std::size_t from, std::size_t to, double stop_before,
                                           std::vector<Fill>& fills, std::vector<VenueClose>& closed,
                                           std::size_t& at, ReplayTail* /*tail*/) {
  std::vector<std::size_t> last(names.size(), kNoEvent);
  std::size_t i = from;
  while (i < to && !(ev.times[i] >= stop_before)) {
    at = i;
    const std::size_t m = event_market(markets, i, names.size());
    std::size_t end = i + 1;
    while (end < to && markets[end] == markets[i] && !(ev.times[end] >= stop_before)) ++end;
    const std::size_t before = fills.size() + closed.size();
    i = replay_events(names[m], ev, i, last[m], end, std::numeric_limits<double>::infinity(), fills, closed, at);
    last[m] = i - 1;
    if (fills.size() + closed.size() > before) break;
  }
  return i;
}

std::size_t SimulatedExchange::replay_events(const std::string& market_id, const BookEvents& ev, std::size_t from,
                                            std::size_t /*before*/, std::size_t to, double due_at, std::vector<Fill>& fills,
                                            std::vector<VenueClose>& closed, std::size_t& at) {
  auto levels = [](std::span<const double> row) {
    std::vector<Level> out;
    out.reserve(row.size() / 2);
    for (std::size_t k = 0; k + 1 < row.size(); k += 2) out.emplace_back(row[k], row[k + 1]);
    return out;
  };
  for (std::size_t i = from; i < to; ++i) {
    at = i;
    const double t = ev.times[i];
    const std::span<const Print> prints = ev.prints_of(i);
    if (!prints.empty()) set_trades(market_id, std::vector<Print>(prints.begin(), prints.end()), t);
    if (ev.book_of(i)) set_book(market_id, levels(ev.bids.row(i)), levels(ev.asks.row(i)), t);
    match(market_id, 0.0);
    const std::size_t before = fills.size() + closed.size();
    for (auto& f : poll_fills()) fills.push_back(std::move(f));
    for (auto& c : take_closed()) closed.push_back(std::move(c));
    if (fills.size() + closed.size() > before || t >= due_at) return i + 1;
  }
  return to;
}

std::uint64_t SimulatedExchange::match_and_take(const std::string& market_id, double mid, std::vector<Fill>& fills,
                                                std::vector<VenueClose>& closed) {
  const std::uint64_t created = match(market_id, mid);
  fills = poll_fills();
  closed = take_closed();
  return created;
}

std::vector<Fill> SimulatedExchange::poll_fills() {
  std::lock_guard lock(mu_);
  std::vector<Fill> out;
  out.swap(fill_buffer_);
  return out;
}

void SimulatedExchange::recycle_fill_storage(std::vector<Fill>&& spent) {
  spent.clear();
  std::lock_guard lock(mu_);
  if (fill_buffer_.empty() && fill_buffer_.capacity() < spent.capacity()) fill_buffer_.swap(spent);
}

std::vector<VenueClose> SimulatedExchange::take_closed() {
  std::lock_guard lock(mu_);
  std::vector<VenueClose> out;
  out.swap(closed_buffer_);
  return out;
}

void SimulatedExchange::restore_closed(std::vector<VenueClose>&& closed) {
  if (closed.empty()) return;
  std::lock_guard lock(mu_);
  closed_buffer_.insert(closed_buffer_.begin(), std::make_move_iterator(closed.begin()),
                        std::make_move_iterator(closed.end()));
}

void SimulatedExchange::deposit(const std::string& market_id, Side side, double size) {
  if (!std::isfinite(size) || size <= 0.0)
    throw SdkError::validation("deposit size must be finite and positive, got " + fmt_float(size));
  std::lock_guard lock(mu_);
  holdings_.add(market_id, side, size);
}

double SimulatedExchange::held(const std::string& market_id, Side side) const {
  std::lock_guard lock(mu_);
  return holdings_.held(market_id, side);
}

std::string SimulatedExchange::submit_throwing(const OrderRequest& request) {
  std::optional<SdkError> refused;
  std::string id = submit_order_refusable(request, refused);
  if (refused) throw std::move(*refused);
  return id;
}

namespace {

// Built out of line: a refusal's text stays off the order road.
[[gnu::cold]] [[gnu::noinline]] void refuse_uncovered_sell(std::optional<SdkError>& refused, std::string_view venue,
                                                           const std::string& market_id, Side side, double size,
                                                           double held, double reserved) {
  refused = SdkError::order(std::string(venue) + ": sell of " + fmt_float(size) + " exceeds the holding of " +
                            market_id + " " + std::string(enum_name(side)) + " (" + fmt_float(held) + " held, " +
                            fmt_float(reserved) + " offered by open sells)");
}

}  // namespace

bool SimulatedExchange::sell_refused_held(std::optional<SdkError>& refused, std::string_view venue,
                                          const std::string& market_id, Side side, double size, double reserved,
                                          double held) const {
  const double available = std::max(held - reserved, 0.0);
  if (size - available <= kHoldingTolerance * std::max(1.0, size)) [[likely]]
    return false;
  if (venue_rules_ == VenueRules::Polymarket) {
    // The venue refuses a sell of tokens the account lacks as it refuses a
    // buy the collateral lacks.
    refused = venue_cash_refusal(venue_rules_, venue, size, available);
    return true;
  }
  refuse_uncovered_sell(refused, venue, market_id, side, size, held, reserved);
  return true;
}

void SimulatedExchange::check_sell_covered(std::string_view venue, const std::string& market_id, Side side,
                                           double size, double reserved) const {
  std::optional<SdkError> refused;
  if (sell_refused(refused, venue, market_id, side, size, reserved)) throw std::move(*refused);
}

// ---------------------------------------------------------------------------
// The terms of the venue stood in for: rules, fees, cash.

void SimulatedExchange::set_venue_rules(std::optional<std::string_view> venue) {
  const VenueRules v = venue ? venue_rules_named(*venue) : VenueRules::None;
  std::lock_guard lock(mu_);
  venue_rules_ = v;
  nets_.store(v == VenueRules::Kalshi, std::memory_order_release);
}

void SimulatedExchange::set_market_terms(const std::string& market_id, MarketTerms terms, std::optional<double> from) {
  const double at = from.value_or(-std::numeric_limits<double>::infinity());
  if (std::isnan(at)) throw ArgError::value("from_time must be a number, got nan");
  std::lock_guard lock(mu_);
  auto& list = terms_[market_id];
  auto it = std::lower_bound(list.begin(), list.end(), at, [](const TermsFrom& e, double t) { return e.from < t; });
  if (it != list.end() && it->from == at)
    it->terms = std::move(terms);
  else
    list.insert(it, TermsFrom{at, std::move(terms)});
}

const MarketTerms* SimulatedExchange::terms_at(const std::string& market_id, double t) const {
  if (terms_.empty()) return nullptr;
  auto it = terms_.find(market_id);
  if (it == terms_.end()) return nullptr;
  const MarketTerms* in_force = nullptr;
  for (const TermsFrom& e : it->second) {
    if (e.from > t) break;
    in_force = &e.terms;
  }
  return in_force;
}

std::optional<MarketTerms> SimulatedExchange::market_terms(const std::string& market_id, double t) const {
  std::lock_guard lock(mu_);
  const MarketTerms* terms = terms_at(market_id, t);
  if (!terms) return std::nullopt;
  return *terms;
}

VenueRules SimulatedExchange::venue_rules() const {
  std::lock_guard lock(mu_);
  return venue_rules_;
}

double SimulatedExchange::min_order_size(const std::string& market_id, double t) const {
  std::lock_guard lock(mu_);
  if (venue_rules_ == VenueRules::None) return 0.0;
  const MarketTerms* terms = terms_at(market_id, t);
  return terms ? venue_min_size(venue_rules_, *terms) : 0.0;
}

FeeModel SimulatedExchange::fee_model(const std::string& market_id, double t) const {
  std::lock_guard lock(mu_);
  if (fees_) return fees_->at(market_id, t);
  FeeModel flat;
  flat.maker = flat_maker_rate_;
  flat.taker = flat_taker_rate_;
  return flat;
}

bool SimulatedExchange::rules_refused_slow(std::optional<SdkError>& refused, const OrderRequest& r, double t) const {
  static const MarketTerms kUnknown;
  const MarketTerms* terms = terms_at(r.market_id, t);
  if (!terms && venue_rules_ == VenueRules::Polymarket) {
    // Without the market's tick the venue's price range is all there is to
    // check (its other rules need the tick). The range runs from its finest
    // tick (0.0001) to 1 less that: a price well inside it needs no look,
    // any other is asked alone, without the general answer's moves.
    if (r.price >= 0.001 && r.price <= 0.999) [[likely]] {
      refused.reset();
      return false;
    }
    std::optional<SdkError> price = venue_price_refusal(venue_rules_, r, kUnknown);
    if (!price) [[likely]] {
      refused.reset();
      return false;
    }
    refused = std::move(price);
    return true;
  }
  refused = venue_rule_refusal(venue_rules_, r, terms ? *terms : kUnknown);
  return refused.has_value();
}

void SimulatedExchange::set_fee_schedule(std::optional<FeeSchedule> schedule) {
  if (schedule) schedule->finish();
  std::lock_guard lock(mu_);
  fees_ = std::move(schedule);
}

void SimulatedExchange::set_cash(std::optional<double> amount) {
  if (amount && !std::isfinite(*amount)) throw ArgError::value("cash must be finite, got " + fmt_float(*amount));
  std::lock_guard lock(mu_);
  cash_limited_ = amount.has_value();
  if (amount) cash_ = *amount;
}

std::pair<double, double> SimulatedExchange::cash() const {
  std::lock_guard lock(mu_);
  return {cash_, reserved_locked(run_time_or_now())};
}

bool SimulatedExchange::cash_limited() const {
  std::lock_guard lock(mu_);
  return cash_limited_;
}

void SimulatedExchange::set_run_time(double t) {
  std::lock_guard lock(mu_);
  run_time_ = t;
}

double SimulatedExchange::run_time_or_now() const { return run_time_ > 0.0 ? run_time_ : now_unix(); }

void SimulatedExchange::settle_position(const std::string& market_id, Side side, double size, double payout) {
  if (!std::isfinite(size) || !std::isfinite(payout) || size < 0.0)
    throw ArgError::value("settlement size and payout must be finite (size not negative), got " + fmt_float(size) +
                          " and " + fmt_float(payout));
  std::lock_guard lock(mu_);
  if (netting()) {
    // The engine's sides may both be held where the venue netted them away.
    settle_netted(market_id, side == Side::No ? 1.0 - payout : payout);
    return;
  }
  holdings_.remove(market_id, side, size);
  cash_ += size * payout;
}

void SimulatedExchange::resettle_position(const std::string& /*market_id*/, Side /*side*/, double size,
                                          double old_payout, double payout) {
  if (!std::isfinite(size) || !std::isfinite(old_payout) || !std::isfinite(payout) || size < 0.0)
    throw ArgError::value("settlement size and payouts must be finite (size not negative), got " + fmt_float(size) +
                          ", " + fmt_float(old_payout) + " and " + fmt_float(payout));
  // The holding is gone already: only the cash it was paid changes.
  std::lock_guard lock(mu_);
  cash_ += size * (payout - old_payout);
}

void SimulatedExchange::settle_market(const std::string& market_id, double yes_payout) {
  if (!std::isfinite(yes_payout))
    throw ArgError::value("settlement payout must be finite, got " + fmt_float(yes_payout));
  std::lock_guard lock(mu_);
  if (netting()) settle_netted(market_id, yes_payout);
}

void SimulatedExchange::settle_netted(const std::string& market_id, double yes_payout) {
  const double yes = holdings_.held(market_id, Side::Yes);
  const double no = holdings_.held(market_id, Side::No);
  holdings_.remove(market_id, Side::Yes, yes);
  holdings_.remove(market_id, Side::No, no);
  cash_ += yes * yes_payout + no * (1.0 - yes_payout);
}

std::optional<Fill> SimulatedExchange::book_fill(Fill& f) {
  if (!netting()) {
    holdings_.apply(f);
    settle_cash(f);
    return std::nullopt;
  }
  // Told as the venue's netting makes it: a sell of the side held for what
  // closes, a buy of the other side for what opens. Each part then settles
  // as any fill does.
  std::optional<Fill> opening =
      kalshi::net_fill(f, holdings_.held(f.market_id, Side::Yes), holdings_.held(f.market_id, Side::No));
  holdings_.apply(f);
  settle_cash(f);
  if (opening) {
    holdings_.apply(*opening);
    settle_cash(*opening);
  }
  return opening;
}

double SimulatedExchange::netted_reservation(const std::string& market_id, OrderType type, bool bid, double price,
                                             double remaining, const OrderFees& fees, double t,
                                             Offered& offered, bool resting) const {
  double& before = bid ? offered.no : offered.yes;
  const double held = holdings_.held(market_id, bid ? Side::No : Side::Yes);
  const double opening = std::max(remaining - std::max(held - before, 0.0), 0.0);
  before += remaining;
  if (!(opening > 0.0)) return 0.0;
  // A market order trades up to the end of the price range, whatever price
  // it carries: the venue sends it at the extreme.
  const double limit = type == OrderType::Market ? (bid ? 1.0 : 0.0) : price;
  return collateral(market_id, limit, !bid, opening, fees, t, resting && type != OrderType::Market);
}

double SimulatedExchange::reservation(const std::string& market_id, OrderType type, double price, double remaining,
                                      const OrderFees& fees, double t, bool resting) const {
  // A market buy walks the book whatever price it carries: it may pay up to
  // the top of a prediction market's prices, or its price when that is more.
  const double limit = type == OrderType::Market ? std::max(price, 1.0) : price;
  return collateral(market_id, limit, false, remaining, fees, t, resting && type != OrderType::Market);
}

double SimulatedExchange::collateral(const std::string& market_id, double limit, bool ask, double remaining,
                                     const OrderFees& fees, double t, bool resting) const {
  // An ask fills at its limit or above: the NO side it opens costs 1 - limit
  // at most, and a flat fee on the YES price is largest at 1. No price ever
  // gives a reserve below nothing (which would free cash for other orders).
  const double unit = std::max(ask ? 1.0 - limit : limit, 0.0);
  const double cost = unit * remaining;
  const double flat_at = ask ? 1.0 : limit;
  if (!fees_) {
    const double rate = resting ? std::max(flat_maker_rate_, 0.0) : std::max({flat_maker_rate_, flat_taker_rate_, 0.0});
    return cost + rate * (flat_at * remaining);
  }
  // An order may take liquidity only now, as it is placed; once resting it
  // fills only as a maker, under whichever rule is in force when it fills:
  // the most any of them (now or later) charges is held back.
  double fee = 0.0;
  bool now = true;
  fees_->each_from(market_id, t, [&](const FeeModel& m) {
    // The curve p (1 - p) is the same on both sides of the book.
    const double most = m.most(m.kind == FeeModel::Kind::Flat ? flat_at : unit, remaining, resting || !now);
    now = false;
    double one = most;
    if (m.round > 0.0 && most > 0.0) {
      if (m.per == FeeModel::Per::Order) {
        FeeModel up = m;
        up.rounding = FeeModel::Rounding::Up;
        one = std::max(up.rounded(fees.raw + most) - fees.charged, 0.0);
      } else if (m.rounding != FeeModel::Rounding::Down) {
        one = most + m.round;
      }
    }
    fee = std::max(fee, one);
  });
  return cost + fee;
}

namespace {

// A balance that covers an order up to rounding noise covers it.
constexpr double kCashTolerance = 1e-9;

// Whether `free` cash covers `needed`: never when either is not a number or
// the need overflowed (an infinite need would otherwise meet an infinite
// tolerance).
bool covers(double needed, double free) {
  if (!std::isfinite(needed) || !std::isfinite(free)) return false;
  return needed - free <= kCashTolerance * std::max(1.0, needed);
}

}  // namespace

bool SimulatedExchange::cash_refused_slow(std::optional<SdkError>& refused, std::string_view venue,
                                          const OrderRequest& r, double t) const {
  const double needed = reservation(r.market_id, r.order_type, r.price, r.size, OrderFees{}, t);
  const double free = cash_ - reserved_locked(t);
  if (covers(needed, free)) return false;
  refused = venue_cash_refusal(venue_rules_, venue, needed, free);
  return true;
}

bool SimulatedExchange::netted_cash_refused(std::optional<SdkError>& refused, std::string_view venue,
                                            const std::string& market_id, OrderType type, bool bid, double price,
                                            double size, double t, Offered offered) const {
  if (!cash_limited_) return false;
  const double needed = netted_reservation(market_id, type, bid, price, size, OrderFees{}, t, offered);
  const double free = cash_ - reserved_locked(t);
  if (covers(needed, free)) return false;
  refused = venue_cash_refusal(venue_rules_, venue, needed, free);
  return true;
}

void SimulatedExchange::check_amend_terms(std::string_view venue, const Order& o, const OrderFees& fees,
                                          std::optional<double> new_price, std::optional<double> new_size,
                                          double t) const {
  const OrderRequest r = OrderRequest::make(o.market_id, o.side, o.order_side, new_size.value_or(o.size),
                                            new_price.value_or(o.price), o.order_type, o.time_in_force, false,
                                            o.token_id, o.neg_risk);
  std::optional<SdkError> refused;
  if (rules_refused(refused, r, t)) throw std::move(*refused);
  if (!cash_limited_ || netting() || o.order_side != OrderSide::Buy) return;
  const double remaining = std::max(r.size - o.filled_size, 0.0);
  const double now = reservation(o.market_id, o.order_type, o.price, o.remaining_size, fees, t);
  const double then = reservation(o.market_id, o.order_type, r.price, remaining, fees, t);
  const double free = cash_ - reserved_locked(t);
  if (!covers(then - now, free)) throw venue_cash_refusal(venue_rules_, venue, then - now, free);
}

void SimulatedExchange::check_netted_amend_cash(std::string_view venue, const Order& o, const OrderFees& fees,
                                                std::optional<double> yes_price, std::optional<double> new_size,
                                                double t, Offered others) const {
  if (!cash_limited_) return;
  const bool bid = o.order_side == OrderSide::Buy;
  Offered after = others;
  const double now = netted_reservation(o.market_id, o.order_type, bid, o.price, o.remaining_size, fees, t, others);
  const double remaining = std::max(new_size.value_or(o.size) - o.filled_size, 0.0);
  const double then =
      netted_reservation(o.market_id, o.order_type, bid, yes_price.value_or(o.price), remaining, fees, t, after);
  const double free = cash_ - reserved_locked(t);
  if (!covers(then - now, free)) throw venue_cash_refusal(venue_rules_, venue, then - now, free);
}

void check_amend_values(std::string_view venue, std::optional<double> new_price, std::optional<double> new_size) {
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw SdkError::order(std::string(venue) + " amend: invalid price " + fmt_float(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw SdkError::order(std::string(venue) + " amend: invalid size " + fmt_float(*new_size));
}

void amend_in_place(std::string_view venue, Order& o, std::optional<double> new_price,
                    std::optional<double> new_size) {
  if (new_size && o.filled_size > *new_size)
    throw SdkError::order(std::string(venue) + " amend: new size " + fmt_float(*new_size) + " < filled_size " +
                          fmt_float(o.filled_size));
  if (new_price) o.price = *new_price;
  if (new_size) {
    o.size = *new_size;
    o.remaining_size = std::max(*new_size - o.filled_size, 0.0);
    if (o.remaining_size <= kFillEpsilon) o.status = OrderStatus::Filled;
  }
  ++o.amendment_count;
}

}  // namespace zv
