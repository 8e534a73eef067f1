#include "exchanges/sim/paper.hpp"

#include "exchanges/sim/simulated.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

constexpr double kEps = kFillEpsilon;
constexpr auto order_of = [](auto& entry) -> Order& { return entry.order; };
// The smallest share a partial fill takes, so that a tiny ratio still makes progress.
constexpr double kMinPartial = 0.01;

double checked_rate(double rate, const char* what) {
  if (!std::isfinite(rate) || rate < 0.0)
    throw SdkError::validation(std::string(what) + " must be non-negative and finite, got " + fmt_float(rate));
  return rate;
}

double clamp_ratio(double ratio) {
  // NaN is no share at all; treat it like the default of whole fills.
  if (std::isnan(ratio)) return 1.0;
  if (ratio < 0.0) return 0.0;
  if (ratio > 1.0) return 1.0;
  return ratio;
}

}  // namespace

PaperExchange::PaperExchange(double maker_fee_rate, double taker_fee_rate, double partial_fill_ratio,
                             double lot_size)
    : maker_fee_rate_(checked_rate(maker_fee_rate, "maker_fee_rate")),
      taker_fee_rate_(checked_rate(taker_fee_rate, "taker_fee_rate")),
      partial_fill_ratio_(clamp_ratio(partial_fill_ratio)),
      fill_id_prefix_("paper_fill_" + instance_token() + "_") {
  default_lot_ = checked_rate(lot_size, "lot_size");
  flat_maker_rate_ = maker_fee_rate_;
  flat_taker_rate_ = taker_fee_rate_;
}

namespace {
// The number in a "p<n>" id (0 when it holds none).
std::uint64_t number_of(const std::string& id) {
  std::uint64_t n = 0;
  if (id.size() >= 2) std::from_chars(id.data() + 1, id.data() + id.size(), n);
  return n;
}
}  // namespace

PaperExchange::Entry* PaperExchange::find_locked(const std::string& order_id, std::size_t* pos) {
  // Ids are "p<n>": look the number up instead of walking the history.
  if (order_id.size() < 2 || order_id[0] != 'p') return nullptr;
  std::uint64_t n = 0;
  const char* first = order_id.data() + 1;
  const char* last = order_id.data() + order_id.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return nullptr;
  std::size_t at = 0;
  if (auto it = position_by_number_.find(n); it != position_by_number_.end()) {
    at = it->second;
  } else {
    // Not open: the history is in submission order, so numbers only rise along it.
    const auto hit = std::partition_point(orders_.begin(), orders_.end(),
                                          [&](const Entry& e) { return number_of(e.order.id) < n; });
    if (hit == orders_.end()) return nullptr;
    at = static_cast<std::size_t>(hit - orders_.begin());
  }
  Entry& e = orders_[at];
  if (e.order.id != order_id) return nullptr;  // "p01" is not "p1"
  if (pos) *pos = at;
  return &e;
}

void PaperExchange::forget_number_locked(const Order& o) noexcept { position_by_number_.erase(number_of(o.id)); }

void PaperExchange::unlist_locked(const Order& o, std::size_t pos) {
  auto it = live_.find(o.market_id);
  if (it == live_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), pos), list.end());
}

double PaperExchange::offered_locked(const std::string& market_id, Side side, const Order* except) const {
  auto it = live_.find(market_id);
  if (it == live_.end()) return 0.0;
  double offered = 0.0;
  for (std::size_t pos : it->second) {
    const Order& o = orders_[pos].order;
    if (&o != except && o.is_open() && o.order_side == OrderSide::Sell && o.side == side)
      offered += o.remaining_size;
  }
  return offered;
}

namespace {

// Built out of line: a refusal's text stays off the order road.
[[gnu::cold]] [[gnu::noinline]] void refuse_invalid(std::optional<SdkError>& refused, const char* what, double value) {
  refused = SdkError::order(std::string("paper: invalid order ") + what + " " + fmt_float(value));
}

}  // namespace

std::string PaperExchange::submit_order_refusable(const OrderRequest& request, std::optional<SdkError>& refused) {
  if (!std::isfinite(request.size) || request.size <= 0.0) [[unlikely]] {
    refuse_invalid(refused, "size", request.size);
    return {};
  }
  if (!std::isfinite(request.price)) [[unlikely]] {
    refuse_invalid(refused, "price", request.price);
    return {};
  }

  const double created_at = now_unix();
  std::lock_guard lock(mu_);
  const double t = terms_apply() ? run_time_or_now() : 0.0;
  if (rules_refused(refused, request, t)) [[unlikely]]
    return {};
  if (request.order_side == OrderSide::Sell &&
      sell_refused(refused, "paper", request.market_id, request.side, request.size,
                   offered_locked(request.market_id, request.side, nullptr))) [[unlikely]]
    return {};
  if (cash_refused(refused, "paper", request, t)) [[unlikely]]
    return {};
  return accept_locked(request, created_at);
}

std::string PaperExchange::accept_locked(const OrderRequest& request, double created_at) {
  holdings_.touch(request.market_id, request.side);  // so that its fills cannot fail to count
  const std::uint64_t number = next_order_id_;
  char digits[24];
  digits[0] = 'p';
  const auto [end, ec] = std::to_chars(digits + 1, digits + sizeof digits, number);
  (void)ec;  // 23 places hold any 64-bit number
  std::string id(digits, end);
  const std::size_t pos = orders_.size();
  auto& list = live_[request.market_id];
  // Made in place; a failed allocation must leave no half-indexed order behind.
  orders_.emplace_back();
  try {
    Order& o = orders_.back().order;
    o.id = id;
    o.market_id = request.market_id;
    o.side = request.side;
    o.order_side = request.order_side;
    o.price = request.price;
    o.size = request.size;
    o.remaining_size = request.size;
    o.order_type = request.order_type;
    o.time_in_force = request.time_in_force;
    o.token_id = request.token_id;
    o.neg_risk = request.neg_risk;
    o.created_at = created_at;
    o.status = OrderStatus::Accepted;
    o.exchange = "paper";
    list.push_back(pos);
    try {
      position_by_number_.emplace(number, pos);
    } catch (...) {
      list.pop_back();
      throw;
    }
  } catch (...) {
    orders_.pop_back();
    throw;
  }
  ++next_order_id_;
  return id;
}

void PaperExchange::cancel_order(const std::string& order_id) {
  std::lock_guard lock(mu_);
  std::size_t pos = 0;
  Entry* e = find_locked(order_id, &pos);
  if (!e || !e->order.is_open()) throw SdkError::order("order not found: " + order_id);
  e->order.status = OrderStatus::Canceled;
  e->order.status_reason = "canceled";
  unlist_locked(e->order, pos);
  forget_number_locked(e->order);
}

CancelReport PaperExchange::cancel_all() {
  std::lock_guard lock(mu_);
  CancelReport report;
  for (auto& [market, list] : live_) {
    cancel_open_at(orders_, list, "cancel_all", order_of, report);
    for (std::size_t pos : list) forget_number_locked(orders_[pos].order);
  }
  live_.clear();
  return report;
}

CancelReport PaperExchange::cancel_for_market(const std::string& market_id) {
  std::lock_guard lock(mu_);
  CancelReport report;
  auto it = live_.find(market_id);
  if (it == live_.end()) return report;
  cancel_open_at(orders_, it->second, "cancel_market", order_of, report);
  for (std::size_t pos : it->second) forget_number_locked(orders_[pos].order);
  live_.erase(it);
  return report;
}

std::string PaperExchange::amend_order(const std::string& order_id, std::optional<double> new_price,
                                       std::optional<double> new_size, const OrderRequest& /*request*/) {
  check_amend_values("paper", new_price, new_size);

  std::lock_guard lock(mu_);
  std::size_t pos = 0;
  Entry* e = find_locked(order_id, &pos);
  if (!e || !e->order.is_open()) throw SdkError::order("order not found for amendment: " + order_id);
  Order& o = e->order;
  if (o.order_side == OrderSide::Sell && new_size && *new_size - o.filled_size > o.remaining_size)
    check_sell_covered("paper", o.market_id, o.side, *new_size - o.filled_size,
                       offered_locked(o.market_id, o.side, &o));
  if (terms_apply()) check_amend_terms("paper", o, e->fees, new_price, new_size, run_time_or_now());
  amend_in_place("paper", o, new_price, new_size);
  // A new price is a new arrival: what it crosses at the next tick it takes.
  if (new_price) e->rested = false;
  if (!o.is_open()) {
    unlist_locked(o, pos);
    forget_number_locked(o);
  }
  return o.id;
}

std::uint64_t PaperExchange::tick(const std::string& market_id, double mid) {
  std::lock_guard lock(mu_);
  return match_locked(market_id, mid);
}

std::uint64_t PaperExchange::match_and_take(const std::string& market_id, double mid, std::vector<Fill>& fills,
                                            std::vector<VenueClose>& closed) {
  std::lock_guard lock(mu_);
  const std::uint64_t created = match_locked(market_id, mid);
  hand_over_locked(fills, closed);
  return created;
}

std::uint64_t PaperExchange::match_locked(const std::string& market_id, double mid) {
  if (!std::isfinite(mid) || mid <= 0.0)
    throw SdkError::validation("mid_price must be finite and positive, got " + fmt_float(mid));

  const double now = now_unix();
  auto idx = live_.find(market_id);
  if (idx == live_.end()) return 0;
  std::vector<std::size_t>& positions = idx->second;

  std::vector<Match>& matches = tick_matches_;
  matches.clear();
  // The fills are made in place at the end of the buffer; a failure takes
  // them back out, so a tick that throws leaves the venue as it was.
  const std::size_t base = fill_buffer_.size();
  std::size_t may_close = 0;  // open orders that do not rest past the tick
  try {
    for (std::size_t pos : positions) {
      const Entry& e = orders_[pos];
      const Order& o = e.order;
      if (!o.is_open()) continue;
      const bool market = o.order_type == OrderType::Market;
      if (market || o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK) ++may_close;
      const bool crosses = market || (o.order_side == OrderSide::Buy && o.price >= mid) ||
                           (o.order_side == OrderSide::Sell && o.price <= mid);
      if (!crosses) continue;

      double quantity = o.remaining_size;
      if (partial_fill_ratio_ < 1.0 && o.time_in_force != TimeInForce::FOK)
        quantity = std::min(o.remaining_size, std::max(partial_fill_ratio_ * o.remaining_size, kMinPartial));
      quantity = whole_lots(quantity, lot_for(market_id));
      if (quantity <= kEps || (o.time_in_force == TimeInForce::FOK && o.remaining_size - quantity > kEps)) continue;
      const double price = market ? mid : o.price;
      // Crossing at its first tick, the order took liquidity; resting since an
      // earlier one, it was reached by the market.
      const bool maker = e.rested && !market;

      const std::size_t made = fill_buffer_.size() - base;
      Fill& f = fill_buffer_.emplace_back();
      // Built in one allocation: the prefix, then the number's digits.
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, next_fill_id_ + made);
      (void)ec;  // 24 places hold any 64-bit number
      f.fill_id.reserve(fill_id_prefix_.size() + static_cast<std::size_t>(end - digits));
      f.fill_id.append(fill_id_prefix_).append(digits, end);
      fill_from_order(f, o, price, quantity, maker, maker_fee_rate_, taker_fee_rate_, now, "paper");
      f.token_id = o.token_id;
      OrderFees fees = e.fees;
      if (has_fee_schedule()) f.fee = schedule_fee(f, fees, run_time_or_now());
      matches.push_back({pos, quantity, fees});
    }
    if (may_close > 0) closed_buffer_.reserve(closed_buffer_.size() + may_close);
  } catch (...) {
    fill_buffer_.erase(fill_buffer_.begin() + static_cast<std::ptrdiff_t>(base), fill_buffer_.end());
    throw;
  }
  // Everything that can fail (allocation) is done; from here on nothing throws.
  const std::uint64_t created = fill_buffer_.size() - base;
  next_fill_id_ += created;

  for (const Match& m : matches) {
    orders_[m.pos].fees = m.fees;
    Order& o = orders_[m.pos].order;
    o.filled_size += m.quantity;
    o.remaining_size = std::max(o.size - o.filled_size, 0.0);
    o.status = o.remaining_size <= kEps ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
  }

  // Immediate-or-cancel orders and market orders do not rest past their tick;
  // what stays open has now rested.
  for (std::size_t pos : positions) {
    Entry& e = orders_[pos];
    Order& o = e.order;
    if (!o.is_open()) continue;
    if (o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK ||
        o.order_type == OrderType::Market) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "tif_expired";
      closed_buffer_.push_back({o.id, "tif_expired"});
    } else {
      e.rested = true;
    }
  }
  // Finished orders leave the market's live list, so a tick costs what the
  // market has open, not what it ever had.
  positions.erase(std::remove_if(positions.begin(), positions.end(),
                                 [&](std::size_t pos) {
                                   const Order& o = orders_[pos].order;
                                   if (o.is_open()) return false;
                                   forget_number_locked(o);
                                   return true;
                                 }),
                  positions.end());
  // An emptied list stays (one per market traded), keeping its storage for
  // the market's next order instead of a fresh allocation per order.

  for (std::size_t i = base; i < fill_buffer_.size(); ++i) {
    holdings_.apply(fill_buffer_[i]);
    settle_cash(fill_buffer_[i]);
  }
  return created;
}

double PaperExchange::reserved_locked(double t) const {
  double sum = 0.0;
  for (const auto& [market, list] : live_)
    for (std::size_t pos : list) {
      const Entry& e = orders_[pos];
      const Order& o = e.order;
      if (o.is_open() && o.order_side == OrderSide::Buy)
        sum += reservation(o.market_id, o.order_type, o.price, o.remaining_size, e.fees, t, e.rested);
    }
  return sum;
}

std::size_t PaperExchange::prune_finished() {
  std::lock_guard lock(mu_);
  // Build the new indexes first: if that fails, the order list is still whole.
  decltype(live_) live;
  decltype(position_by_number_) by_number;
  std::size_t kept = 0;
  for (const Entry& e : orders_) {
    const Order& o = e.order;
    if (!o.is_open()) continue;
    live[o.market_id].push_back(kept);
    std::uint64_t n = 0;
    std::from_chars(o.id.data() + 1, o.id.data() + o.id.size(), n);
    by_number.emplace(n, kept);
    ++kept;
  }
  const auto end =
      std::remove_if(orders_.begin(), orders_.end(), [](const Entry& e) { return !e.order.is_open(); });
  const auto dropped = static_cast<std::size_t>(orders_.end() - end);
  orders_.erase(end, orders_.end());
  live_ = std::move(live);
  position_by_number_ = std::move(by_number);
  return dropped;
}

std::vector<Order> PaperExchange::orders() const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  out.reserve(orders_.size());
  for (const Entry& e : orders_) out.push_back(e.order);
  return out;
}

std::optional<Order> PaperExchange::order(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  const Entry* e = const_cast<PaperExchange*>(this)->find_locked(order_id);
  if (!e) return std::nullopt;
  return e->order;
}

}  // namespace zv
