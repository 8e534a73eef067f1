#include "exchanges/sim/book_sim.hpp"

#include "exchanges/sim/simulated.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>


#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

constexpr double kEps = kFillEpsilon;

void require_finite(const char* what, double v) {
  if (!std::isfinite(v)) throw SdkError::validation(std::string(what) + " must be finite, got " + fmt_float(v));
}

bool usable_level(const Level& l) {
  return std::isfinite(l.first) && std::isfinite(l.second) && l.first >= 0.0 && l.second >= 0.0;
}

void set_fill_status(Order& o) {
  o.status = o.remaining_size <= kEps ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
}

}  // namespace

FillModel FillModel::from_name(std::optional<std::string_view> name, double lambda, double queue_position,
                               double intensity, double kappa) {
  if (name && *name == "probabilistic") return probabilistic(lambda, queue_position);
  if (name && *name == "glft") return glft(intensity, kappa);
  return deterministic();
}

BookSim::BookSim(double maker_fee_rate, double taker_fee_rate, FillModel fill_model, double impact_temporary_bps,
                 double impact_permanent_fraction, std::uint32_t latency_ticks, std::uint64_t seed)
    : maker_fee_rate_(maker_fee_rate),
      taker_fee_rate_(taker_fee_rate),
      fill_model_(fill_model),
      impact_temporary_bps_(impact_temporary_bps),
      impact_permanent_fraction_(impact_permanent_fraction),
      latency_ticks_(latency_ticks),
      fill_id_prefix_("bs_fill_" + instance_token() + "_"),
      rng_(seed) {
  require_finite("maker_fee_rate", maker_fee_rate);
  require_finite("taker_fee_rate", taker_fee_rate);
  require_finite("impact_temporary_bps", impact_temporary_bps);
  require_finite("impact_permanent_fraction", impact_permanent_fraction);
  if (const auto* p = std::get_if<FillModel::Probabilistic>(&fill_model.model)) {
    require_finite("fill_lambda", p->lambda);
    require_finite("fill_queue_position", p->queue_position);
  } else if (const auto* g = std::get_if<FillModel::Glft>(&fill_model.model)) {
    require_finite("fill_intensity", g->intensity);
    require_finite("fill_kappa", g->kappa);
  }
}

double BookSim::stamp() const { return sim_time_ > 0.0 ? sim_time_ : now_unix(); }

void BookSim::make_tradable(Order order) {
  const std::size_t pos = orders_.size();
  by_id_[order.id] = pos;
  open_by_market_[order.market_id].push_back(pos);
  orders_.push_back(std::move(order));
}

void BookSim::rebuild_index() {
  by_id_.clear();
  open_by_market_.clear();
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    by_id_[orders_[i].id] = i;
    if (orders_[i].is_open()) open_by_market_[orders_[i].market_id].push_back(i);
  }
}

std::string BookSim::next_fill_id() { return fill_id_prefix_ + std::to_string(next_fill_seq_++); }

std::string BookSim::submit_order(const OrderRequest& r) {
  if (!std::isfinite(r.price) || !std::isfinite(r.size) || r.size <= 0.0)
    throw SdkError::order("book_sim: invalid order price=" + fmt_float(r.price) + " size=" + fmt_float(r.size));
  std::string id = "bs" + std::to_string(next_order_id_.fetch_add(1));

  std::lock_guard lock(mu_);
  Order o = order_from_request(r);
  o.id = id;
  o.status = OrderStatus::Accepted;
  o.created_at = stamp();
  o.exchange = "book_sim";
  if (latency_ticks_ > 0)
    pending_.push_back({tick_count_ + latency_ticks_, std::move(o)});
  else
    make_tradable(std::move(o));
  return id;
}

void BookSim::cancel_order(const std::string& order_id) {
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(order_id); it != by_id_.end()) {
    Order& o = orders_[it->second];
    if (o.is_open()) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "canceled";
      return;
    }
  }
  auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& e) { return e.order.id == order_id; });
  if (p == pending_.end()) throw SdkError::order("order not found: " + order_id);
  pending_.erase(p);
}

std::uint64_t BookSim::cancel_all() {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (auto& [market, positions] : open_by_market_) n += cancel_open_at(orders_, positions, "cancel_all");
  open_by_market_.clear();
  n += pending_.size();
  pending_.clear();
  return n;
}

std::uint64_t BookSim::cancel_for_market(const std::string& market_id) {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  if (auto it = open_by_market_.find(market_id); it != open_by_market_.end()) {
    n = cancel_open_at(orders_, it->second, "cancel_market");
    open_by_market_.erase(it);
  }
  const auto before = pending_.size();
  std::erase_if(pending_, [&](const Pending& e) { return e.order.market_id == market_id; });
  return n + (before - pending_.size());
}

std::string BookSim::amend_order(const std::string& order_id, std::optional<double> new_price,
                                 std::optional<double> new_size, const OrderRequest& /*request*/) {
  check_amend_values("book_sim", new_price, new_size);

  std::lock_guard lock(mu_);
  auto it = by_id_.find(order_id);
  if (it == by_id_.end() || !orders_[it->second].is_open())
    throw SdkError::order("order not found for amendment: " + order_id);
  amend_in_place("book_sim", orders_[it->second], new_price, new_size);
  return order_id;
}

void BookSim::set_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                       double timestamp) {
  std::erase_if(bids, [](const Level& l) { return !usable_level(l); });
  std::erase_if(asks, [](const Level& l) { return !usable_level(l); });
  std::lock_guard lock(mu_);
  Book& b = books_[market_id];  // a new market starts with no permanent impact
  b.bids = std::move(bids);
  b.asks = std::move(asks);
  b.timestamp = timestamp;
  sim_time_ = timestamp;
}

BookSim::Walk BookSim::walk(const Order& o, const std::vector<Level>& levels, double impact) {
  Walk w;
  const double r0 = o.remaining_size;
  if (levels.empty() || r0 <= kEps) return w;
  const bool buy = o.order_side == OrderSide::Buy;
  const bool limit = o.order_type == OrderType::Limit;
  const double p_lim = o.price;
  double rem = r0;

  for (const auto& [p, q] : levels) {
    const double e = buy ? p + impact : p - impact;
    if (limit && (buy ? p_lim < e : e < p_lim)) break;
    double t = std::min(rem, q);  // set_book keeps only finite, non-negative levels

    if (!fill_model_.is_deterministic()) {
      const double d = std::fabs(e - p_lim);
      double c = 0.0;
      if (const auto* pm = std::get_if<FillModel::Probabilistic>(&fill_model_.model))
        c = (1.0 - pm->queue_position) * std::exp(-pm->lambda * d);
      else if (const auto* g = std::get_if<FillModel::Glft>(&fill_model_.model))
        c = std::min(g->intensity * std::exp(-g->kappa * d), 1.0);
      c = std::clamp(c, 0.0, 1.0);
      const double u = rng_.uniform();
      if (!(c > u)) t = 0.0;  // strict: a chance equal to the draw does not trade; NaN never does
    }
    if (t <= kEps) continue;

    const double s = impact_temporary_bps_ > 0.0 ? impact_temporary_bps_ * w.filled / 10000.0 : 0.0;
    const double x = buy ? e + s : std::max(e - s, 0.0);
    if (limit && (buy ? p_lim < x : x < p_lim)) break;

    w.filled += t;
    w.notional += x * t;
    rem -= t;
    if (rem <= kEps) break;
  }
  if (w.filled <= kEps || (o.time_in_force == TimeInForce::FOK && r0 - w.filled > kEps)) return {};
  return w;
}

std::uint64_t BookSim::tick(const std::string& market_id) {
  std::lock_guard lock(mu_);
  const double ts = stamp();

  ++tick_count_;
  while (!pending_.empty() && pending_.front().release_tick <= tick_count_) {
    make_tradable(std::move(pending_.front().order));
    pending_.pop_front();
  }

  auto book_it = books_.find(market_id);
  if (book_it == books_.end()) return 0;
  Book& book = book_it->second;
  auto idx_it = open_by_market_.find(market_id);
  if (idx_it == open_by_market_.end()) return 0;
  std::vector<std::size_t>& positions = idx_it->second;

  const double impact = book.permanent_impact;
  const double best_bid = book.bids.empty() ? 0.0 : book.bids.front().first;
  const double best_ask = book.asks.empty() ? 1.0 : book.asks.front().first;
  const double mid = (best_bid + best_ask) / 2.0;

  // Every order walks the same book: what one takes is still there for the
  // next. Applying each fill straight away is therefore equivalent to
  // applying them all after the walks.
  const std::size_t first_new = fill_buffer_.size();
  double traded_notional = 0.0;
  for (std::size_t pos : positions) {
    Order& o = orders_[pos];
    if (!o.is_open()) continue;
    const bool buy = o.order_side == OrderSide::Buy;
    const Walk w = walk(o, buy ? book.asks : book.bids, impact);
    if (w.filled <= 0.0) continue;

    const double price = w.notional / w.filled;
    const bool is_maker = o.order_type == OrderType::Limit && (buy ? o.price < mid : o.price > mid);
    Fill f;
    f.fill_id = next_fill_id();
    f.order_id = o.id;
    f.market_id = o.market_id;
    f.side = o.side;
    f.order_side = o.order_side;
    f.price = price;
    f.size = w.filled;
    f.fee = (is_maker ? maker_fee_rate_ : taker_fee_rate_) * (w.filled * price);
    f.timestamp = ts;
    f.exchange = "book_sim";
    f.is_maker = is_maker;
    f.multiplier = 1.0;
    traded_notional += w.filled * price;
    fill_buffer_.push_back(std::move(f));

    o.filled_size += w.filled;
    o.remaining_size = std::max(o.size - o.filled_size, 0.0);
    set_fill_status(o);
  }

  // Immediate-or-nothing orders and market orders never rest past their tick.
  for (std::size_t pos : positions) {
    Order& o = orders_[pos];
    if (o.is_open() && (o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK ||
                        o.order_type == OrderType::Market)) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "tif_expired";
      expired_buffer_.push_back(o.id);
    }
  }
  std::erase_if(positions, [&](std::size_t pos) { return !orders_[pos].is_open(); });
  if (positions.empty()) open_by_market_.erase(idx_it);

  if (impact_temporary_bps_ > 0.0 && impact_permanent_fraction_ > 0.0)
    book.permanent_impact += impact_temporary_bps_ * (traded_notional * impact_permanent_fraction_) / 10000.0;

  return fill_buffer_.size() - first_new;
}

std::size_t BookSim::prune_finished() {
  std::lock_guard lock(mu_);
  const std::size_t before = orders_.size();
  std::erase_if(orders_, [](const Order& o) { return !o.is_open(); });
  rebuild_index();
  return before - orders_.size();
}

std::vector<Order> BookSim::orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::vector<Order> BookSim::pending_orders() const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  out.reserve(pending_.size());
  for (const auto& p : pending_) out.push_back(p.order);
  return out;
}

std::optional<Order> BookSim::find_order(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(order_id); it != by_id_.end()) return orders_[it->second];
  for (const auto& p : pending_)
    if (p.order.id == order_id) return p.order;
  return std::nullopt;
}

double BookSim::permanent_impact(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  auto it = books_.find(market_id);
  return it == books_.end() ? 0.0 : it->second.permanent_impact;
}

}  // namespace zv
