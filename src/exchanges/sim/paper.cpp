#include "exchanges/sim/paper.hpp"

#include "exchanges/sim/simulated.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

constexpr double kEps = kFillEpsilon;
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

PaperExchange::PaperExchange(double maker_fee_rate, double taker_fee_rate, double partial_fill_ratio)
    : maker_fee_rate_(checked_rate(maker_fee_rate, "maker_fee_rate")),
      taker_fee_rate_(checked_rate(taker_fee_rate, "taker_fee_rate")),
      partial_fill_ratio_(clamp_ratio(partial_fill_ratio)),
      fill_id_prefix_("paper_fill_" + instance_token() + "_") {}

std::string PaperExchange::submit_order(const OrderRequest& request) {
  if (!std::isfinite(request.size) || request.size <= 0.0)
    throw SdkError::order("paper: invalid order size " + fmt_float(request.size));
  if (!std::isfinite(request.price)) throw SdkError::order("paper: invalid order price " + fmt_float(request.price));

  Order o = order_from_request(request);
  o.created_at = now_unix();
  o.status = OrderStatus::Accepted;
  o.exchange = "paper";

  std::lock_guard lock(mu_);
  o.id = std::to_string(next_order_id_.fetch_add(1, std::memory_order_relaxed));
  o.id.insert(o.id.begin(), 'p');
  std::string id = o.id;
  auto& positions = market_index_[o.market_id];
  positions.push_back(orders_.size());
  try {
    orders_.push_back(std::move(o));
  } catch (...) {
    positions.pop_back();  // keep the index pointing only at real orders
    throw;
  }
  return id;
}

void PaperExchange::cancel_order(const std::string& order_id) {
  std::lock_guard lock(mu_);
  for (Order& o : orders_) {
    if (o.id == order_id && o.is_open()) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "canceled";
      return;
    }
  }
  throw SdkError::order("order not found: " + order_id);
}

std::uint64_t PaperExchange::cancel_all() {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (Order& o : orders_) {
    if (!o.is_open()) continue;
    o.status = OrderStatus::Canceled;
    o.status_reason = "cancel_all";
    ++n;
  }
  return n;
}

std::uint64_t PaperExchange::cancel_for_market(const std::string& market_id) {
  std::lock_guard lock(mu_);
  auto it = market_index_.find(market_id);
  if (it == market_index_.end()) return 0;
  std::uint64_t n = 0;
  for (std::size_t pos : it->second) {
    Order& o = orders_[pos];
    if (!o.is_open()) continue;
    o.status = OrderStatus::Canceled;
    o.status_reason = "cancel_market";
    ++n;
  }
  return n;
}

std::string PaperExchange::amend_order(const std::string& order_id, std::optional<double> new_price,
                                       std::optional<double> new_size, const OrderRequest& /*request*/) {
  check_amend_values("paper", new_price, new_size);

  std::lock_guard lock(mu_);
  auto it = std::find_if(orders_.begin(), orders_.end(),
                         [&](const Order& o) { return o.id == order_id && o.is_open(); });
  if (it == orders_.end()) throw SdkError::order("order not found for amendment: " + order_id);
  Order& o = *it;
  amend_in_place("paper", o, new_price, new_size);
  return o.id;
}

std::uint64_t PaperExchange::tick(const std::string& market_id, double mid) {
  if (!std::isfinite(mid) || mid <= 0.0)
    throw SdkError::validation("mid_price must be finite and positive, got " + fmt_float(mid));

  std::lock_guard lock(mu_);
  const double now = now_unix();
  auto idx = market_index_.find(market_id);
  if (idx == market_index_.end()) return 0;
  const std::vector<std::size_t>& positions = idx->second;

  struct Match {
    std::size_t pos;
    double quantity;
  };
  std::vector<Match> matches;
  std::vector<Fill> fills;
  for (std::size_t pos : positions) {
    const Order& o = orders_[pos];
    if (!o.is_open()) continue;
    const bool market = o.order_type == OrderType::Market;
    const bool crosses = market || (o.order_side == OrderSide::Buy && o.price >= mid) ||
                         (o.order_side == OrderSide::Sell && o.price <= mid);
    if (!crosses) continue;

    double quantity = o.remaining_size;
    if (partial_fill_ratio_ < 1.0 && o.time_in_force != TimeInForce::FOK)
      quantity = std::min(o.remaining_size, std::max(partial_fill_ratio_ * o.remaining_size, kMinPartial));
    const double price = market ? mid : o.price;

    Fill f;
    f.fill_id = fill_id_prefix_ + std::to_string(next_fill_id_ + fills.size());
    f.order_id = o.id;
    f.market_id = o.market_id;
    f.side = o.side;
    f.order_side = o.order_side;
    f.price = price;
    f.size = quantity;
    f.fee = taker_fee_rate_ * (quantity * price);
    f.timestamp = now;
    f.token_id = o.token_id;
    f.exchange = "paper";
    f.is_maker = false;
    f.multiplier = 1.0;
    fills.push_back(std::move(f));
    matches.push_back({pos, quantity});
  }
  // Everything that can fail (allocation) is done; from here on nothing throws.
  fill_buffer_.reserve(fill_buffer_.size() + fills.size());
  next_fill_id_ += fills.size();

  for (const Match& m : matches) {
    Order& o = orders_[m.pos];
    o.filled_size += m.quantity;
    o.remaining_size = std::max(o.size - o.filled_size, 0.0);
    o.status = o.remaining_size <= kEps ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
  }

  // Immediate-or-cancel orders and market orders do not rest past their tick.
  for (std::size_t pos : positions) {
    Order& o = orders_[pos];
    if (!o.is_open()) continue;
    if (o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK ||
        o.order_type == OrderType::Market) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "tif_expired";
      expired_buffer_.push_back(o.id);
    }
  }

  const std::uint64_t created = fills.size();
  for (Fill& f : fills) fill_buffer_.push_back(std::move(f));
  return created;
}

std::size_t PaperExchange::prune_finished() {
  std::lock_guard lock(mu_);
  // Build the new index first: if that fails, the order list is still whole.
  std::unordered_map<std::string, std::vector<std::size_t>> index;
  std::size_t kept = 0;
  for (const Order& o : orders_) {
    if (o.is_open()) index[o.market_id].push_back(kept++);
  }
  const auto end = std::remove_if(orders_.begin(), orders_.end(), [](const Order& o) { return !o.is_open(); });
  const auto dropped = static_cast<std::size_t>(orders_.end() - end);
  orders_.erase(end, orders_.end());
  market_index_ = std::move(index);
  return dropped;
}

std::vector<Order> PaperExchange::orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::optional<Order> PaperExchange::order(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  for (const Order& o : orders_) {
    if (o.id == order_id) return o;
  }
  return std::nullopt;
}

}  // namespace zv
