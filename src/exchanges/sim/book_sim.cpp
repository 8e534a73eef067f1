#include "exchanges/sim/book_sim.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>

#include "core/clock.hpp"
#include "core/enums.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/numfmt.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

namespace {

constexpr double kEps = kFillEpsilon;
// Level prices come from the strategy's own numbers; two that differ only in
// the last bits of a double are the same price level.
constexpr double kPriceTolerance = 1e-12;

void require_finite(const char* what, double v) {
  if (!std::isfinite(v)) throw SdkError::validation(std::string(what) + " must be finite, got " + fmt_float(v));
}

bool usable_level(const Level& l) {
  return std::isfinite(l.first) && std::isfinite(l.second) && l.first >= 0.0 && l.second >= 0.0;
}

void set_fill_status(Order& o) {
  o.status = o.remaining_size <= kEps ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
}

// Market, FOK and FAK orders take what they can at their first run and never rest.
bool immediate(const Order& o) {
  return o.order_type == OrderType::Market || o.time_in_force == TimeInForce::FOK ||
         o.time_in_force == TimeInForce::FAK;
}

bool same_price(double a, double b) { return std::fabs(a - b) <= kPriceTolerance * std::max(1.0, std::fabs(b)); }

double level_size(const std::vector<Level>& side, double price) {
  double size = 0.0;
  for (const auto& [p, q] : side)
    if (same_price(p, price)) size += q;
  return size;
}

// The share of a level's decrease taken from behind the order:
// f(back) / (f(back) + f(front)) with f(x) = x^n, written as a ratio so that
// large volumes or powers cannot overflow into inf / inf.
double behind_share(double front, double back, double n) {
  if (back > 0.0) return 1.0 / (1.0 + std::pow(front / back, n));
  return n == 0.0 ? 0.5 : 0.0;  // f(0) is 1 for n = 0, else 0; front > 0 here
}

}  // namespace

FillModel FillModel::from_name(std::optional<std::string_view> name, double lambda, double queue_position,
                               double intensity, double kappa) {
  if (!name || *name == "deterministic") return deterministic();
  if (*name == "probabilistic") return probabilistic(lambda, queue_position);
  if (*name == "glft") return glft(intensity, kappa);
  if (*name == "queue") return queue(lambda);
  throw ArgError::value("unknown fill_model: \"" + std::string(*name) + "\" (valid: " + std::string(kNames) + ")");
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
  } else if (const auto* q = std::get_if<FillModel::Queue>(&fill_model.model)) {
    // A negative power makes an empty side of the queue infinitely likely.
    if (!std::isfinite(q->power) || q->power < 0.0)
      throw SdkError::validation("fill_lambda (the queue model's power) must be finite and not negative, got " +
                                 fmt_float(q->power));
  }
}

double BookSim::stamp() const { return sim_time_ > 0.0 ? sim_time_ : now_unix(); }

void BookSim::make_tradable(Slot slot) {
  const std::size_t pos = orders_.size();
  by_id_[slot.order.id] = pos;
  open_by_market_[slot.order.market_id].push_back(pos);
  orders_.push_back(std::move(slot));
}

void BookSim::rebuild_index() {
  by_id_.clear();
  open_by_market_.clear();
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    by_id_[orders_[i].order.id] = i;
    if (orders_[i].order.is_open()) open_by_market_[orders_[i].order.market_id].push_back(i);
  }
}

BookSim::Slot* BookSim::find_slot(const std::string& order_id) {
  auto it = by_id_.find(order_id);
  return it == by_id_.end() ? nullptr : &orders_[it->second];
}

double BookSim::offered(const std::string& market_id, Side side, const Order* except) const {
  auto counts = [&](const Order& o) {
    return &o != except && o.is_open() && o.order_side == OrderSide::Sell && o.side == side &&
           o.market_id == market_id;
  };
  double sum = 0.0;
  if (auto it = open_by_market_.find(market_id); it != open_by_market_.end())
    for (std::size_t pos : it->second)
      if (counts(orders_[pos].order)) sum += orders_[pos].order.remaining_size;
  for (const auto& p : pending_)
    if (counts(p.slot.order)) sum += p.slot.order.remaining_size;
  return sum;
}

bool BookSim::crosses(const Order& o, const Book& b) {
  if (o.order_type == OrderType::Market) return true;
  if (o.order_side == OrderSide::Buy) return !b.asks.empty() && o.price >= b.asks.front().first + b.permanent_impact;
  return !b.bids.empty() && o.price <= b.bids.front().first - b.permanent_impact;
}

std::optional<std::string> BookSim::post_only_refusal(const Slot& s, const Book& b) {
  const Order& o = s.order;
  if (!s.post_only || immediate(o) || !crosses(o, b)) return std::nullopt;
  const bool buy = o.order_side == OrderSide::Buy;
  const double best = buy ? b.asks.front().first + b.permanent_impact : b.bids.front().first - b.permanent_impact;
  return std::string("post-only ") + (buy ? "buy at " : "sell at ") + fmt_float(o.price) + " would cross the best " +
         (buy ? "ask " : "bid ") + fmt_float(best);
}

void BookSim::join_queue(Slot& s, const Book& b) {
  const auto& own = s.order.order_side == OrderSide::Buy ? b.bids : b.asks;
  s.queue_ahead = s.level_seen = level_size(own, s.order.price);
}

void BookSim::arrive(Slot& s, const Book& b) const {
  s.arrived = true;
  s.takes = immediate(s.order) || crosses(s.order, b);
  if (!s.takes) join_queue(s, b);
}

std::string BookSim::next_fill_id() { return fill_id_prefix_ + std::to_string(next_fill_seq_++); }

std::string BookSim::submit_order(const OrderRequest& r) {
  if (!std::isfinite(r.price) || !std::isfinite(r.size) || r.size <= 0.0)
    throw SdkError::order("book_sim: invalid order price=" + fmt_float(r.price) + " size=" + fmt_float(r.size));

  std::lock_guard lock(mu_);
  Slot s;
  s.order = order_from_request(r);
  s.post_only = r.post_only;
  Order& o = s.order;
  if (o.order_side == OrderSide::Sell) check_sell_covered("book_sim", o.market_id, o.side, o.size, offered(o.market_id, o.side, nullptr));
  if (latency_ticks_ == 0) {
    if (auto b = books_.find(o.market_id); b != books_.end()) {
      if (auto refusal = post_only_refusal(s, b->second)) throw SdkError::order("book_sim: " + *refusal);
      arrive(s, b->second);
    }
  }
  holdings_.touch(o.market_id, o.side);  // so that its fills cannot fail to count
  std::string id = "bs" + std::to_string(next_order_id_.fetch_add(1));
  o.id = id;
  o.status = OrderStatus::Accepted;
  o.created_at = stamp();
  o.exchange = "book_sim";
  if (latency_ticks_ > 0)
    pending_.push_back({tick_count_ + latency_ticks_, std::move(s)});
  else
    make_tradable(std::move(s));
  return id;
}

void BookSim::cancel_order(const std::string& order_id) {
  std::lock_guard lock(mu_);
  if (Slot* s = find_slot(order_id); s && s->order.is_open()) {
    s->order.status = OrderStatus::Canceled;
    s->order.status_reason = "canceled";
    return;
  }
  auto p = std::find_if(pending_.begin(), pending_.end(),
                        [&](const Pending& e) { return e.slot.order.id == order_id; });
  if (p == pending_.end()) throw SdkError::order("order not found: " + order_id);
  pending_.erase(p);
}

namespace {
constexpr auto order_of = [](auto& slot) -> Order& { return slot.order; };
}  // namespace

std::uint64_t BookSim::cancel_all() {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (auto& [market, positions] : open_by_market_) n += cancel_open_at(orders_, positions, "cancel_all", order_of);
  open_by_market_.clear();
  n += pending_.size();
  pending_.clear();
  return n;
}

std::uint64_t BookSim::cancel_for_market(const std::string& market_id) {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  if (auto it = open_by_market_.find(market_id); it != open_by_market_.end()) {
    n = cancel_open_at(orders_, it->second, "cancel_market", order_of);
    open_by_market_.erase(it);
  }
  const auto before = pending_.size();
  std::erase_if(pending_, [&](const Pending& e) { return e.slot.order.market_id == market_id; });
  return n + (before - pending_.size());
}

std::string BookSim::amend_order(const std::string& order_id, std::optional<double> new_price,
                                 std::optional<double> new_size, const OrderRequest& /*request*/) {
  check_amend_values("book_sim", new_price, new_size);

  std::lock_guard lock(mu_);
  Slot* s = find_slot(order_id);
  if (!s || !s->order.is_open()) throw SdkError::order("order not found for amendment: " + order_id);
  Order& o = s->order;
  const bool grows = new_size && *new_size - o.filled_size > o.remaining_size;
  if (o.order_side == OrderSide::Sell && grows)
    check_sell_covered("book_sim", o.market_id, o.side, *new_size - o.filled_size, offered(o.market_id, o.side, &o));
  const auto book = books_.find(o.market_id);
  const bool rearrives = new_price && s->arrived && book != books_.end();
  if (rearrives) {
    Slot moved = *s;
    moved.order.price = *new_price;
    if (auto refusal = post_only_refusal(moved, book->second))
      throw SdkError::order("book_sim amend: " + *refusal);
  }
  amend_in_place("book_sim", o, new_price, new_size);
  if (!o.is_open()) return order_id;
  if (rearrives)
    arrive(*s, book->second);
  else if (grows && s->arrived && !s->takes && book != books_.end())
    join_queue(*s, book->second);  // more size waits behind those who came first
  return order_id;
}

void BookSim::set_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                       double timestamp) {
  std::erase_if(bids, [](const Level& l) { return !usable_level(l); });
  std::erase_if(asks, [](const Level& l) { return !usable_level(l); });
  // Matching takes the first level of a side as its best.
  std::stable_sort(bids.begin(), bids.end(),
                   [](const Level& a, const Level& b) { return std::is_gt(std::strong_order(a.first, b.first)); });
  std::stable_sort(asks.begin(), asks.end(),
                   [](const Level& a, const Level& b) { return std::is_lt(std::strong_order(a.first, b.first)); });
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

    if (const auto* pm = std::get_if<FillModel::Probabilistic>(&fill_model_.model)) {
      const double d = std::fabs(e - p_lim);
      const double c = std::clamp((1.0 - pm->queue_position) * std::exp(-pm->lambda * d), 0.0, 1.0);
      if (!(c > rng_.uniform())) t = 0.0;  // strict: a chance equal to the draw does not trade; NaN never does
    } else if (const auto* g = std::get_if<FillModel::Glft>(&fill_model_.model)) {
      const double d = std::fabs(e - p_lim);
      const double c = std::clamp(std::min(g->intensity * std::exp(-g->kappa * d), 1.0), 0.0, 1.0);
      if (!(c > rng_.uniform())) t = 0.0;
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

double BookSim::queue_fill(Slot& s, const Book& b) const {
  const Order& o = s.order;
  // The opposite side reached its price: everything ahead of it, and it, traded.
  if (crosses(o, b)) {
    s.queue_ahead = 0.0;
    return o.remaining_size;
  }
  const double power = std::get<FillModel::Queue>(fill_model_.model).power;
  const double now = level_size(o.order_side == OrderSide::Buy ? b.bids : b.asks, o.price);
  const double chg = s.level_seen - now;
  const double front = s.queue_ahead;
  // Differences below this are rounding of the level sizes, not volume.
  const double tolerance = 1e-9 * std::max(1.0, s.level_seen);
  double filled = 0.0;
  if (chg <= 0.0) {
    s.queue_ahead = std::min(front, now);  // newcomers queue behind it
  } else if (front <= tolerance) {
    // Nothing is ahead any more: the level's decrease trades with it first.
    filled = std::min(chg, o.remaining_size);
    s.queue_ahead = 0.0;
  } else {
    const double back = std::max(s.level_seen - front, 0.0);
    const double p = behind_share(front, back, power);
    const double ahead = front - (1.0 - p) * chg + std::min(back - p * chg, 0.0);
    // Below zero, the decrease reached past the volume ahead, into the order.
    if (-ahead > tolerance) filled = std::min(-ahead, o.remaining_size);
    s.queue_ahead = std::clamp(ahead, 0.0, now);
  }
  s.level_seen = now;
  return filled;
}

void BookSim::add_fill(Order& o, double size, double price, bool maker, double ts) {
  Fill f;
  f.fill_id = next_fill_id();
  f.order_id = o.id;
  f.market_id = o.market_id;
  f.side = o.side;
  f.order_side = o.order_side;
  f.price = price;
  f.size = size;
  f.fee = (maker ? maker_fee_rate_ : taker_fee_rate_) * (size * price);
  f.timestamp = ts;
  f.exchange = "book_sim";
  f.is_maker = maker;
  f.multiplier = 1.0;
  fill_buffer_.push_back(f);
  holdings_.apply(f);
  traded_notional_ += size * price;

  o.filled_size += size;
  o.remaining_size = std::max(o.size - o.filled_size, 0.0);
  set_fill_status(o);
}

std::uint64_t BookSim::tick(const std::string& market_id) {
  std::lock_guard lock(mu_);
  const double ts = stamp();

  ++tick_count_;
  while (!pending_.empty() && pending_.front().release_tick <= tick_count_) {
    make_tradable(std::move(pending_.front().slot));
    pending_.pop_front();
  }

  auto book_it = books_.find(market_id);
  if (book_it == books_.end()) return 0;
  const Book& book = book_it->second;
  auto idx_it = open_by_market_.find(market_id);
  if (idx_it == open_by_market_.end()) return 0;
  std::vector<std::size_t>& positions = idx_it->second;
  const double impact = book.permanent_impact;

  // Every order meets the same book: what one takes is still there for the
  // next. Applying each fill straight away is therefore equivalent to
  // applying them all after the walks.
  const std::size_t first_new = fill_buffer_.size();
  traded_notional_ = 0.0;
  for (std::size_t pos : positions) {
    Slot& s = orders_[pos];
    Order& o = s.order;
    if (!o.is_open()) continue;
    const bool buy = o.order_side == OrderSide::Buy;

    if (!s.arrived) {  // released from latency, or no book when it was placed
      if (post_only_refusal(s, book)) {
        o.status = OrderStatus::Canceled;
        o.status_reason = kPostOnlyReason;
        closed_buffer_.push_back({o.id, kPostOnlyReason});
        continue;
      }
      arrive(s, book);
      if (!s.takes) continue;  // it has just joined the book it would be matched against
    }

    if (s.takes) {
      // The part that crossed on arrival takes liquidity.
      s.takes = false;
      const Walk w = walk(o, buy ? book.asks : book.bids, impact);
      if (w.filled > 0.0) add_fill(o, w.filled, w.notional / w.filled, false, ts);
      if (o.is_open() && !immediate(o)) join_queue(s, book);
      continue;
    }

    // Resting: the market comes to it, at its own price.
    double filled = 0.0;
    if (fill_model_.is_queue()) {
      filled = queue_fill(s, book);
    } else {
      filled = walk(o, buy ? book.asks : book.bids, impact).filled;
    }
    if (filled > 0.0) add_fill(o, filled, o.price, true, ts);
  }

  // Immediate-or-nothing orders and market orders never rest past their tick.
  for (std::size_t pos : positions) {
    Order& o = orders_[pos].order;
    if (o.is_open() && immediate(o)) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "tif_expired";
      closed_buffer_.push_back({o.id, "tif_expired"});
    }
  }
  std::erase_if(positions, [&](std::size_t pos) { return !orders_[pos].order.is_open(); });
  if (positions.empty()) open_by_market_.erase(idx_it);

  if (impact_temporary_bps_ > 0.0 && impact_permanent_fraction_ > 0.0)
    book_it->second.permanent_impact +=
        impact_temporary_bps_ * (traded_notional_ * impact_permanent_fraction_) / 10000.0;

  return fill_buffer_.size() - first_new;
}

std::size_t BookSim::prune_finished() {
  std::lock_guard lock(mu_);
  const std::size_t before = orders_.size();
  std::erase_if(orders_, [](const Slot& s) { return !s.order.is_open(); });
  rebuild_index();
  return before - orders_.size();
}

std::vector<Order> BookSim::orders() const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  out.reserve(orders_.size());
  for (const auto& s : orders_) out.push_back(s.order);
  return out;
}

std::vector<Order> BookSim::pending_orders() const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  out.reserve(pending_.size());
  for (const auto& p : pending_) out.push_back(p.slot.order);
  return out;
}

std::optional<Order> BookSim::find_order(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(order_id); it != by_id_.end()) return orders_[it->second].order;
  for (const auto& p : pending_)
    if (p.slot.order.id == order_id) return p.slot.order;
  return std::nullopt;
}

std::optional<double> BookSim::queue_ahead(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(order_id);
  if (it == by_id_.end()) return std::nullopt;
  const Slot& s = orders_[it->second];
  if (!fill_model_.is_queue() || !s.order.is_open() || !s.arrived || s.takes) return std::nullopt;
  return s.queue_ahead;
}

double BookSim::permanent_impact(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  auto it = books_.find(market_id);
  return it == books_.end() ? 0.0 : it->second.permanent_impact;
}

}  // namespace zv
