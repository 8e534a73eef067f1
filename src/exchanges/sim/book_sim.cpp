#include "exchanges/sim/book_sim.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstring>

#include "core/clock.hpp"
#include "core/enums.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/kalshi/netting.hpp"
#include "exchanges/sim/book_levels.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::book_sim";
constexpr double kEps = kFillEpsilon;
using book_levels::same_price;

void require_finite(const char* what, double v) {
  if (!std::isfinite(v)) throw SdkError::validation(std::string(what) + " must be finite, got " + fmt_float(v));
}

bool usable_level(const Level& l) { return book_levels::usable(l.first, l.second); }

void set_fill_status(Order& o) {
  o.status = o.remaining_size <= kEps ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
}

// Market, FOK and FAK orders take what they can at their first run and never rest.
bool immediate(const Order& o) {
  return o.order_type == OrderType::Market || o.time_in_force == TimeInForce::FOK ||
         o.time_in_force == TimeInForce::FAK;
}

// Sides arrive sorted best first with levels of one price summed: the level
// is found by a binary search (bids run high to low), so a book's depth
// costs its logarithm.
double level_size(const std::vector<Level>& side, double price) {
  if (side.empty()) return 0.0;
  const bool descending = side.front().first > side.back().first;
  const auto it = book_levels::level_place(side, descending, price);
  // The first level within the tolerance, best first: the one just before
  // the place of `price`, else the one at it.
  if (it != side.begin() && same_price(std::prev(it)->first, price)) return std::prev(it)->second;
  if (it != side.end() && same_price(it->first, price)) return it->second;
  return 0.0;
}

// Sorts a side best first and sums the levels of one price, so that one
// price is one level to queue at and to use up.
void normalize(std::vector<Level>& side, bool bids) {
  std::erase_if(side, [](const Level& l) { return !usable_level(l); });
  const auto better = [bids](const Level& a, const Level& b) {
    return bids ? std::is_gt(std::strong_order(a.first, b.first)) : std::is_lt(std::strong_order(a.first, b.first));
  };
  // Recorded books come sorted; only the others pay for a sort.
  if (!std::is_sorted(side.begin(), side.end(), better)) std::stable_sort(side.begin(), side.end(), better);
  std::size_t out = 0;
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (out > 0 && same_price(side[out - 1].first, side[i].first))
      side[out - 1].second += side[i].second;
    else
      side[out++] = side[i];
  }
  side.resize(out);
}

// normalize of a row of (price, size) pairs side by side in one pass, for
// the usual recorded row: its usable levels already sorted best first.
// Returns false (`side` then unspecified) for any other row, which then
// takes normalize's own path.
bool load_sorted(std::vector<Level>& side, std::span<const double> row, bool bids) {
  side.clear();
  side.reserve(row.size() / 2);  // kept from row to row: no allocation once warm
  double prev = 0.0;  // the price of the last usable level, merged or not
  for (std::size_t k = 0; k + 1 < row.size(); k += 2) {
    const double p = row[k];
    const double q = row[k + 1];
    if (!usable_level({p, q})) continue;
    if (!side.empty()) {
      // Better than the one before it, in the total order normalize sorts
      // by: on usable (finite, not negative) prices that is the plain order,
      // with -0.0 below 0.0.
      const bool better = bids ? p > prev || (p == prev && std::signbit(prev) && !std::signbit(p))
                               : p < prev || (p == prev && std::signbit(p) && !std::signbit(prev));
      if (better) return false;
      if (same_price(side.back().first, p)) {
        side.back().second += q;
        prev = p;
        continue;
      }
    }
    side.emplace_back(p, q);
    prev = p;
  }
  return true;
}

// The share of a level's decrease taken from behind the order:
// f(back) / (f(back) + f(front)), front > 0. The power form is written as a
// ratio so that large volumes or powers cannot overflow into inf / inf.
double behind_share(const FillModel::Queue& q, double front, double back) {
  if (q.func == FillModel::QueueFunc::Log) {
    const double fb = std::log1p(back);
    return fb / (fb + std::log1p(front));  // front > 0: the sum is above zero
  }
  if (back > 0.0) {
    const double r = front / back;
    // The usual powers as products: exactly rounded, and a call to pow per
    // order per event was a share of a quoting replay.
    const double f = q.power == 2.0 ? r * r : q.power == 1.0 ? r : std::pow(r, q.power);
    return 1.0 / (1.0 + f);
  }
  return q.power == 0.0 ? 0.5 : 0.0;  // f(0) is 1 for n = 0, else 0
}

bool is_buy(const Order& o) { return o.order_side == OrderSide::Buy; }

// The other side's price of a binary contract, on Kalshi's grid.
double mirror_price(double p) { return kalshi::other_side_price(p); }

// A request's limit in YES terms, as a netting venue matches it (a market
// order without a price keeps none, 0).
double yes_price_of(const OrderRequest& r) {
  if (r.side != Side::No) return r.price;
  if (r.order_type == OrderType::Market && !(r.price > 0.0)) return 0.0;
  return mirror_price(r.price);
}

}  // namespace

FillModel::QueueFunc FillModel::queue_func_from_name(std::optional<std::string_view> name) {
  if (!name || *name == "power") return QueueFunc::Power;
  if (*name == "log") return QueueFunc::Log;
  if (*name == "risk_averse") return QueueFunc::RiskAverse;
  if (*name == "optimistic") return QueueFunc::Optimistic;
  throw ArgError::config("unknown fill_queue_func: \"" + std::string(*name) + "\" (valid: " +
                        std::string(kQueueFuncNames) + ")");
}

FillModel FillModel::from_name(std::optional<std::string_view> name, double lambda, double queue_position,
                               double intensity, double kappa, std::optional<std::string_view> queue_func) {
  const QueueFunc func = queue_func_from_name(queue_func);  // checked whatever the model
  if (!name || *name == "deterministic") return deterministic();
  if (*name == "probabilistic") return probabilistic(lambda, queue_position);
  if (*name == "glft") return glft(intensity, kappa);
  if (*name == "queue") return queue(lambda, func);
  throw ArgError::config("unknown fill_model: \"" + std::string(*name) + "\" (valid: " + std::string(kNames) + ")");
}

BookSim::BookSim(double maker_fee_rate, double taker_fee_rate, FillModel fill_model, double impact_temporary_bps,
                 double impact_permanent_fraction, std::uint32_t latency_ticks, std::uint64_t seed,
                 BookSimSettings settings)
    : maker_fee_rate_(maker_fee_rate),
      taker_fee_rate_(taker_fee_rate),
      fill_model_(fill_model),
      impact_temporary_bps_(impact_temporary_bps),
      impact_permanent_fraction_(impact_permanent_fraction),
      latency_ticks_(latency_ticks),
      entry_latency_(std::move(settings.entry_latency)),
      cancel_latency_(std::move(settings.cancel_latency)),
      response_latency_(std::move(settings.response_latency)),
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
  if (!std::isfinite(settings.lot_size) || settings.lot_size <= 0.0)
    throw SdkError::validation("lot_size must be finite and positive, got " + fmt_float(settings.lot_size));
  if (latency_ticks > 0 && (!entry_latency_.none() || !cancel_latency_.none()))
    throw SdkError::validation("latency_ticks and a latency in time (entry_latency, cancel_latency) cannot be "
                               "combined");
  default_lot_ = settings.lot_size;
  flat_maker_rate_ = maker_fee_rate;
  flat_taker_rate_ = taker_fee_rate;
}

BookSim::Slot& BookSim::make_tradable(Slot&& slot) {
  const std::size_t pos = orders_.size();
  Slot& placed = orders_.emplace_back(std::move(slot));
  try {
    index_tradable(pos);
  } catch (...) {
    slot = std::move(placed);  // the caller's slot as it was
    orders_.pop_back();
    throw;
  }
  return placed;
}

void BookSim::index_tradable(std::size_t pos) {
  const Order& o = orders_[pos].order;
  // Every id the venue gives has its count; without one the order is
  // listed in its book but found by no id, as an unknown id finds none.
  const auto n = IdIndex::number(o.id);
  index_tradable(pos, book_of(o.market_id), n ? *n : kNoIdNumber);
}

void BookSim::index_tradable(std::size_t pos, Book& b, std::uint64_t id_number) {
  // A throw anywhere leaves neither the index nor the book listing it.
  const Slot& s = orders_[pos];
  if (id_number != kNoIdNumber) by_id_.set(id_number, pos);
  try {
    b.open.push_back(pos);
  } catch (...) {
    by_id_.erase(s.order.id);
    throw;
  }
  // Only an order still to arrive or to take leaves the market to settle:
  // one that arrived resting (a quote placed straight on the book) leaves
  // the market's next event the replay's short way.
  if (!s.arrived || s.takes) b.unsettled = true;
}

void BookSim::rebuild_index() {
  by_id_.clear();
  for (auto& [market, b] : books_) b.open.clear();
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    by_id_.set(orders_[i].order.id, i);
    if (orders_[i].order.is_open()) {
      Book& b = book_of(orders_[i].order.market_id);
      b.open.push_back(i);
      b.unsettled = true;
    }
  }
}

BookSim::Book& BookSim::book_of_other(const std::string& market_id) {
  // Books are never erased and their nodes never move: the last one looked
  // up is kept, since a run gives one market's events back to back.
  Book& b = books_[market_id];
  last_market_ = market_id;
  last_book_ = &b;
  return b;
}

const BookSim::Book* BookSim::find_other_book(const std::string& market_id) const {
  auto it = books_.find(market_id);
  return it == books_.end() ? nullptr : &it->second;
}

BookSim::Slot* BookSim::find_slot(const std::string& order_id) {
  const std::size_t* pos = by_id_.find(order_id);
  return pos ? &orders_[*pos] : nullptr;
}

double BookSim::offered(const std::string& market_id, Side side, const Order* except) const {
  auto counts = [&](const Order& o) {
    return &o != except && o.is_open() && o.order_side == OrderSide::Sell && o.side == side &&
           o.market_id == market_id;
  };
  double sum = 0.0;
  if (const Book* b = find_book(market_id))
    for (std::size_t pos : b->open)
      if (counts(orders_[pos].order)) sum += orders_[pos].order.remaining_size;
  for (const auto& p : pending_)
    if (counts(p.slot.order)) sum += p.slot.order.remaining_size;
  return sum;
}

namespace {

template <class UsedList>
double used_at(const UsedList& used, double price) {
  for (const auto& u : used)
    if (same_price(u.price, price)) return u.used;
  return 0.0;
}

// The best level of a side that taker walks have not used up, or null.
template <class UsedList>
const Level* best_open(const std::vector<Level>& side, const UsedList& used) {
  for (const auto& l : side)
    if (l.second - used_at(used, l.first) > kEps) return &l;
  return nullptr;
}

}  // namespace

bool BookSim::crosses(const Order& o, const Book& b) {
  if (o.order_type == OrderType::Market) return true;
  if (is_buy(o)) {
    const Level* ask = best_open(b.asks, b.used_asks);
    return ask && o.price >= ask->first + b.permanent_impact;
  }
  const Level* bid = best_open(b.bids, b.used_bids);
  return bid && o.price <= bid->first - b.permanent_impact;
}

std::optional<std::string> BookSim::post_only_refusal(const Slot& s, const Book& b) {
  const Order& o = s.order;
  if (!s.post_only || immediate(o) || !crosses(o, b)) return std::nullopt;
  const bool buy = is_buy(o);
  const double best = buy ? best_open(b.asks, b.used_asks)->first + b.permanent_impact
                          : best_open(b.bids, b.used_bids)->first - b.permanent_impact;
  return std::string("post-only ") + (buy ? "buy at " : "sell at ") + fmt_float(o.price) + " would cross the best " +
         (buy ? "ask " : "bid ") + fmt_float(best);
}

void BookSim::join_queue(Slot& s, const Book& b) const {
  s.queue_ahead = s.level_seen = level_size(is_buy(s.order) ? b.bids : b.asks, s.order.price);
  s.traded = 0.0;
  if (queue_join_ == QueueJoin::Front) s.queue_ahead = 0.0;
  if (queue_join_ == QueueJoin::Behind) s.queue_ahead = std::numeric_limits<double>::infinity();
}

void BookSim::set_queue_join(QueueJoin join) {
  std::lock_guard lock(mu_);
  queue_join_ = join;
}

void BookSim::arrive(Slot& s, const Book& b, double ts) const {
  s.arrived = true;
  s.arrived_at = ts;
  s.takes = immediate(s.order) || crosses(s.order, b);
  s.clear = !s.takes;
  if (s.takes)
    b.unsettled = true;
  else
    join_queue(s, b);
}

BookSim::Offered BookSim::offered_netted(const std::string& market_id, const Order* except) const {
  Offered off;
  const auto add = [&](const Order& o) {
    if (&o == except || !o.is_open() || o.market_id != market_id) return;
    (is_buy(o) ? off.no : off.yes) += o.remaining_size;
  };
  if (const Book* b = find_book(market_id))
    for (std::size_t pos : b->open) add(orders_[pos].order);
  for (const auto& p : pending_) add(p.slot.order);
  return off;
}

Order BookSim::as_sent(const Slot& s) {
  Order o = s.order;
  if (s.mirrored) {
    o.side = Side::No;
    o.order_side = is_buy(o) ? OrderSide::Sell : OrderSide::Buy;
    if (o.order_type != OrderType::Market || o.price > 0.0) o.price = mirror_price(o.price);
  }
  return o;
}

double BookSim::reserved_locked(double t) const {
  double sum = 0.0;
  if (netting()) {
    // Per market, in the order the orders came: each closes what the ones
    // before it left of the holding, and what it opens is collateral.
    for (const auto& [market, b] : books_) {
      Offered off;
      // On the book an order rests and fills only as a maker; one still on
      // its way may take liquidity when it arrives.
      const auto add = [&](const Slot& s, bool resting) {
        const Order& o = s.order;
        if (o.is_open() && o.market_id == market)
          sum += netted_reservation(market, o.order_type, is_buy(o), o.price, o.remaining_size, s.fees, t, off,
                                    resting);
      };
      for (std::size_t pos : b.open) add(orders_[pos], true);
      for (const auto& p : pending_) add(p.slot, false);
    }
    return sum;
  }
  const auto add = [&](const Slot& s, bool resting) {
    const Order& o = s.order;
    if (o.is_open() && o.order_side == OrderSide::Buy)
      sum += reservation(o.market_id, o.order_type, o.price, o.remaining_size, s.fees, t, resting);
  };
  for (const auto& [market, b] : books_)
    for (std::size_t pos : b.open) add(orders_[pos], true);
  for (const auto& p : pending_) add(p.slot, false);
  return sum;
}

std::string BookSim::next_fill_id() {
  // Written whole on the stack and made a string once: the prefix alone is
  // past a string's inline room, so that is its one allocation.
  char text[96];
  const std::size_t n = fill_id_prefix_.size();
  if (n + 20 > sizeof text) [[unlikely]]
    return fill_id_prefix_ + std::to_string(next_fill_seq_++);
  std::memcpy(text, fill_id_prefix_.data(), n);
  const char* end = std::to_chars(text + n, text + sizeof text, next_fill_seq_++).ptr;
  return std::string(text, static_cast<std::size_t>(end - text));
}

namespace {

// Built out of line: a refusal's text stays off the order road.
[[gnu::cold]] [[gnu::noinline]] void refuse_invalid(std::optional<SdkError>& refused, double price, double size) {
  refused = SdkError::order("book_sim: invalid order price=" + fmt_float(price) + " size=" + fmt_float(size));
}
// The request asked to rest only (OrderRequest's default): say how to take instead.
[[gnu::cold]] [[gnu::noinline]] void refuse_post_only(std::optional<SdkError>& refused, const std::string& why) {
  refused = SdkError::order("book_sim: " + why +
                            " (the order is post-only, OrderRequest's default; to take liquidity, build it with "
                            "post_only=False)");
}

}  // namespace

void BookSim::touch_held(const Book* b, const std::string& market_id, Side side) {
  const auto k = static_cast<std::size_t>(side);
  if (!b || k >= b->held.size()) [[unlikely]] {
    holdings_.touch(market_id, side);
    return;
  }
  if (!b->held[k]) b->held[k] = &holdings_.entry(market_id, side);
}

std::string BookSim::submit_order_refusable(const OrderRequest& r, std::optional<SdkError>& refused) {
  if (!std::isfinite(r.price) || !std::isfinite(r.size) || r.size <= 0.0) [[unlikely]] {
    refuse_invalid(refused, r.price, r.size);
    return {};
  }

  std::lock_guard lock(mu_);
  drop_finished();  // before the new slot: it takes the room the dropped ones leave
  // Sent at the run's time now; it meets the venue's terms when it arrives.
  Book* const known = find_book(r.market_id);
  if (known && known->closed) [[unlikely]] {
    refused = venue_closed_market_refusal(venue_rules_, "book_sim", r.market_id);
    return {};
  }
  const double sent = send_time(known);
  const double delay = entry_delay(sent);
  const bool direct = latency_ticks_ == 0 && delay == 0.0;  // a latency of zero, whatever its form, is none
  const double t = terms_apply() ? stamp_run(sent) + delay : 0.0;
  if (rules_refused(refused, r, t)) [[unlikely]]
    return {};
  const bool nets = netting();
  if (nets) [[unlikely]] {
    // Any sell is taken: beyond the holding it opens the other side, for
    // which the cash gives collateral.
    const bool bid = (r.side == Side::No) == (r.order_side == OrderSide::Sell);
    if (netted_cash_refused(refused, "book_sim", r.market_id, r.order_type, bid, yes_price_of(r), r.size, t,
                            offered_netted(r.market_id, nullptr)))
      return {};
  } else {
    if (r.order_side == OrderSide::Sell &&
        sell_refused_held(refused, "book_sim", r.market_id, r.side, r.size, offered(r.market_id, r.side, nullptr),
                          held_of(known, r.market_id, r.side))) [[unlikely]]
      return {};
    if (cash_refused(refused, "book_sim", r, t)) [[unlikely]]
      return {};
  }
  // Without a latency the order is built where it trades, at the end of
  // orders_ (no slot moved or copied); it leaves again on a refusal or a
  // failure before it is indexed. What was sent before it and is due by now
  // reaches the book first.
  if (direct && known) release(r.market_id, *known, sent, false, false);
  // The new order in slot `s`: false when the book it reaches at once
  // refuses it (post-only). Where the slot is depends on the road.
  std::uint64_t id_number = 0;  // the count in the order's id
  const auto fill_slot = [&](Slot& s) {
    assign_from_request(s.order, r);
    s.post_only = r.post_only;
    Order& o = s.order;
    if (nets && o.side == Side::No) [[unlikely]] {
      // Matched on the YES book as the venue matches it: a NO buy at p is a
      // YES sell at 1 - p.
      s.mirrored = true;
      o.side = Side::Yes;
      o.order_side = o.order_side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
      o.price = yes_price_of(r);
    }
    // The market's book as given (`known`: no book is made before here).
    if (const Book* book = direct && known && known->stored ? known : nullptr) {
      if (auto refusal = post_only_refusal(s, *book)) [[unlikely]] {
        refuse_post_only(refused, *refusal);
        return false;
      }
      arrive(s, *book, stamp_run(sent));
    }
    // So that its fills cannot fail to count.
    touch_held(known, o.market_id, o.side);
    if (nets) touch_held(known, o.market_id, Side::No);
    char text[24] = {'b', 's'};
    id_number = next_order_id_.fetch_add(1);
    const char* end = std::to_chars(text + 2, text + sizeof text, id_number).ptr;
    o.id.assign(text, static_cast<std::size_t>(end - text));  // short: in the string's own buffer
    o.status = OrderStatus::Accepted;
    o.created_at = stamp_run(sent);
    o.exchange = std::string("book_sim");  // built in place, then moved: no call
    return true;
  };
  if (!direct) {
    // Built aside (only here: the record is large) and sent on its way.
    Pending p;
    if (!fill_slot(p.slot)) return {};
    Book& b = book_of(p.slot.order.market_id);
    p.seq = next_seq_++;
    schedule(p, b, entry_latency_);
    std::string id = p.slot.order.id;
    pending_.push_back(std::move(p));
    return id;
  }
  const std::size_t pos = orders_.size();
  Slot& s = orders_.emplace_back();
  try {
    if (!fill_slot(s)) {
      orders_.pop_back();
      return {};
    }
    index_tradable(pos, known ? *known : book_of(s.order.market_id), id_number);
    note_sent(s.order.market_id, s.takes);
  } catch (...) {
    orders_.pop_back();
    throw;
  }
  return s.order.id;
}

void BookSim::cancel_now(Slot& s, const char* reason) {
  s.order.status = OrderStatus::Canceled;
  s.order.status_reason = reason;
  ++finished_;
}

bool BookSim::send_cancel(const std::string& order_id, const std::string& market_id, const char* reason) {
  // One cancel on its way per order: a second would count it twice.
  if (std::any_of(cancels_.begin(), cancels_.end(), [&](const PendingCancel& c) { return c.order_id == order_id; }))
    return false;
  Book& b = book_of(market_id);
  PendingCancel c;
  c.seq = next_seq_++;
  schedule(c, b, cancel_latency_);
  c.order_id = order_id;
  c.market_id = market_id;
  c.reason = reason;
  cancels_.push_back(std::move(c));
  return true;
}

bool BookSim::cancels_now(const std::string& market_id, Book& b) {
  // A resolved market's orders are closed by the venue itself, at once; what
  // was due before the resolution reached the book then (close_market).
  if (b.closed) [[unlikely]]
    return true;
  if (latency_ticks_ > 0) return false;
  const double sent = send_time(&b);
  if (!cancel_latency_.none() && cancel_latency_.at(sent) > 0.0) return false;
  // What was sent before the cancel and is due by now reaches the book first.
  release(market_id, b, sent, false, false);
  return true;
}

void BookSim::cancel_order(const std::string& order_id) {
  std::lock_guard lock(mu_);
  const auto pending_of = [&] {
    return std::find_if(pending_.begin(), pending_.end(), [&](const Pending& e) { return e.slot.order.id == order_id; });
  };
  Slot* s = find_slot(order_id);
  if (s && !s->order.is_open()) s = nullptr;
  if (pending_.empty() && cancels_.empty()) {
    // Nothing on its way (no latency, the usual case): the order is open
    // among the tradable ones or unknown, and no release can move it, so
    // the slot found is the one to cancel.
    if (!s) throw SdkError::order("order not found: " + order_id);
    const std::string& market_id = s->order.market_id;
    Book& b = book_of(market_id);
    if (!cancels_now(market_id, b)) {
      send_cancel(order_id, market_id, "canceled");
      return;
    }
    cancel_now(*s, "canceled");
    note_sent(market_id, false);
    return;
  }
  auto p = pending_of();
  if (!s && p == pending_.end()) throw SdkError::order("order not found: " + order_id);
  const std::string market_id = s ? s->order.market_id : p->slot.order.market_id;
  Book& b = book_of(market_id);
  if (!cancels_now(market_id, b)) {
    send_cancel(order_id, market_id, "canceled");
    return;
  }
  // The release may have made the order tradable, or filled it on arrival.
  s = find_slot(order_id);
  if (s && s->order.is_open())
    cancel_now(*s, "canceled");
  else if (p = pending_of(); p != pending_.end())
    pending_.erase(p);
  note_sent(market_id, false);
}

namespace {
constexpr auto order_of = [](auto& slot) -> Order& { return slot.order; };
}  // namespace

void BookSim::cancel_market_orders(const std::string& market_id, Book& b, const char* reason, CancelReport& report,
                                   std::vector<const std::string*>& now) {
  if (cancels_now(market_id, b)) {
    now.push_back(&market_id);
    cancel_open_at(orders_, b.open, reason, order_of, report);
    b.open.clear();
    note_sent(market_id, false);
    return;
  }
  // On its way is as good as done here: the venue always takes a cancel.
  for (std::size_t pos : b.open)
    if (orders_[pos].order.is_open())
      report.confirm(orders_[pos].order.id, send_cancel(orders_[pos].order.id, market_id, reason));
}

void BookSim::cancel_pending(const std::function<bool(const std::string&)>& of, const char* reason,
                             CancelReport& report, const std::vector<const std::string*>& now) {
  const auto acts_now = [&](const std::string& m) {
    return std::any_of(now.begin(), now.end(), [&](const std::string* x) { return *x == m; });
  };
  std::erase_if(pending_, [&](const Pending& e) {
    const std::string& m = e.slot.order.market_id;
    if (!of(m)) return false;
    if (acts_now(m)) {
      report.confirm(e.slot.order.id);
      return true;
    }
    report.confirm(e.slot.order.id, send_cancel(e.slot.order.id, m, reason));
    return false;
  });
}

CancelReport BookSim::cancel_all() {
  std::lock_guard lock(mu_);
  CancelReport report;
  std::vector<const std::string*> now;  // markets whose cancels act at once
  for (auto& [market, b] : books_) cancel_market_orders(market, b, "cancel_all", report, now);
  cancel_pending([](const std::string&) { return true; }, "cancel_all", report, now);
  return report;
}

CancelReport BookSim::cancel_for_market(const std::string& market_id) {
  std::lock_guard lock(mu_);
  CancelReport report;
  auto it = books_.find(market_id);
  if (it == books_.end()) return report;  // no order of it was ever placed
  std::vector<const std::string*> now;
  cancel_market_orders(it->first, it->second, "cancel_market", report, now);
  cancel_pending([&](const std::string& m) { return m == market_id; }, "cancel_market", report, now);
  return report;
}

std::string BookSim::amend_order(const std::string& order_id, std::optional<double> new_price,
                                 std::optional<double> new_size, const OrderRequest& /*request*/) {
  check_amend_values("book_sim", new_price, new_size);

  std::lock_guard lock(mu_);
  Slot* s = find_slot(order_id);
  if (!s || !s->order.is_open()) throw SdkError::order("order not found for amendment: " + order_id);
  Order& o = s->order;
  const bool grows = new_size && *new_size - o.filled_size > o.remaining_size;
  const bool nets = netting();
  if (o.order_side == OrderSide::Sell && grows && !nets)
    check_sell_covered("book_sim", o.market_id, o.side, *new_size - o.filled_size, offered(o.market_id, o.side, &o));
  // An amend acts at once, at the run's time now.
  const double now = stamp_run(send_time(find_book(o.market_id)));
  if (terms_apply()) {
    // The venue's rules hold the order as it was sent; a mirrored one is
    // matched, and so priced, in YES terms.
    check_amend_terms("book_sim", s->mirrored ? as_sent(*s) : o, s->fees, new_price, new_size, now);
    if (s->mirrored && new_price) new_price = mirror_price(*new_price);
    if (nets) check_netted_amend_cash("book_sim", o, s->fees, new_price, new_size, now, offered_netted(o.market_id, &o));
  } else if (s->mirrored && new_price) {
    new_price = mirror_price(*new_price);
  }
  const Book* book = stored_book(o.market_id);
  const bool rearrives = new_price && s->arrived && book;
  if (rearrives) {
    Slot moved = *s;
    moved.order.price = *new_price;
    if (auto refusal = post_only_refusal(moved, *book))
      throw SdkError::order("book_sim amend: " + *refusal);
  }
  amend_in_place("book_sim", o, new_price, new_size);
  if (!o.is_open()) {
    ++finished_;
    return order_id;
  }
  if (rearrives)
    arrive(*s, *book, now);
  else if (grows && s->arrived && !s->takes && book)
    join_queue(*s, *book);  // more size waits behind those who came first
  note_sent(o.market_id, rearrives && s->takes);
  return order_id;
}

BookSim::Walk BookSim::walk(const Order& o, const std::vector<Level>& levels, std::vector<Used>& used,
                            double impact, double lot) {
  Walk w;
  const double r0 = whole_lots(o.remaining_size, lot);
  if (levels.empty() || r0 <= kEps) return w;
  const bool buy = is_buy(o);
  const bool limit = o.order_type == OrderType::Limit;
  const double p_lim = o.price;
  auto price_at = [&](double e, double filled_before) {
    const double s = impact_temporary_bps_ > 0.0 ? impact_temporary_bps_ * filled_before / 10000.0 : 0.0;
    return buy ? e + s : std::max(e - s, 0.0);
  };

  // First what each level would give, then the whole lots of it taken from
  // the levels in order: a fill is never a fraction of a lot.
  struct Take {
    std::size_t level;
    double size;
  };
  std::vector<Take> takes;
  double rem = r0;
  double total = 0.0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& [p, q] = levels[i];
    const double e = buy ? p + impact : p - impact;
    if (limit && (buy ? p_lim < e : e < p_lim)) break;
    const double open = q - used_at(used, p);  // set_book keeps only finite, non-negative levels
    if (open <= kEps) continue;  // used up: nothing there to draw for
    double t = std::min(rem, open);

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
    if (limit && (buy ? p_lim < price_at(e, total) : price_at(e, total) < p_lim)) break;
    takes.push_back({i, t});
    total += t;
    rem -= t;
    if (rem <= kEps) break;
  }
  double target = whole_lots(total, lot);
  // A FOK order fills whole or not at all (so only when its size is whole lots).
  if (target <= kEps || (o.time_in_force == TimeInForce::FOK && o.remaining_size - target > kEps)) return {};
  const double whole = target;
  // Taking less than the first pass found only lowers the impact steps, so
  // every price stays within the limit. The venues fill a walk level by
  // level: each level's take is its own part at its own price, in whole
  // lots, a lot counting at the level that completes it (levels holding
  // fractions of a lot are rare; their parts carry over to the next level).
  w.parts = &walk_parts_;
  walk_parts_.clear();
  double taken = 0.0;      // physically taken so far
  double lots_done = 0.0;  // whole lots already given to parts
  for (const Take& t : takes) {
    if (target <= kEps) break;
    const double size = std::min(t.size, target);
    const auto& [p, q] = levels[t.level];
    const double e = buy ? p + impact : p - impact;
    const double x = price_at(e, taken);
    taken += size;
    target -= size;
    const double lots = target <= kEps ? whole : std::min(whole_lots(taken, lot), whole);
    if (lots - lots_done > kEps) {
      walk_parts_.push_back({lots - lots_done, x});
      w.notional += x * (lots - lots_done);
      lots_done = lots;
    }
    auto u = std::find_if(used.begin(), used.end(), [&](const Used& y) { return same_price(y.price, p); });
    if (u == used.end())
      used.push_back({p, q, size});
    else
      u->used += size;
  }
  // The fill is the whole lots themselves, not the sum of the parts taken,
  // whose last bits may fall short of them.
  w.filled = lots_done > 0.0 ? whole : 0.0;
  return w;
}

void BookSim::add_fill(Slot& s, double size, double price, bool maker, double ts) {
  Order& o = s.order;
  // Built where it waits for its market's tick: no fill is moved on the way.
  Fill& f = made_.emplace_back();
  try {
    f.fill_id = next_fill_id();
    // A mirrored NO order's fill in its own terms, as the venue reports it:
    // the NO price, its own side.
    fill_from_order(f, o, s.mirrored ? mirror_price(price) : price, size, maker, maker_fee_rate_, taker_fee_rate_,
                    ts, "book_sim");
    if (s.mirrored) {
      f.side = Side::No;
      f.order_side = is_buy(o) ? OrderSide::Sell : OrderSide::Buy;
    }
    if (has_fee_schedule()) f.fee = schedule_fee(f, s.fees, ts);
    // A netted fill that closes and opens is told as its two parts, in that order.
    if (std::optional<Fill> opening = book_fill(f)) made_.push_back(std::move(*opening));
  } catch (...) {
    made_.pop_back();
    throw;
  }
  book_of(o.market_id).traded_notional += size * price;

  o.filled_size += size;
  o.remaining_size = std::max(o.size - o.filled_size, 0.0);
  set_fill_status(o);
  if (!o.is_open()) ++finished_;
}

void BookSim::take(Slot& s, Book& book, double ts) {
  // The part that crossed on arrival takes liquidity.
  s.takes = false;
  Order& o = s.order;
  const bool buy = is_buy(o);
  const double lot = lot_for(o.market_id);
  const Walk w = walk(o, buy ? book.asks : book.bids, buy ? book.used_asks : book.used_bids, book.permanent_impact,
                      lot);
  // One taker fill per level, as the venue reports them, each charged its own fee.
  if (w.filled > 0.0)
    for (const WalkPart& part : *w.parts) add_fill(s, part.size, part.price, false, ts);
  if (!o.is_open()) return;
  if (immediate(o)) {
    // Immediate-or-nothing orders and market orders never rest: a later book
    // must not reach what is left of them.
    o.status = OrderStatus::Canceled;
    o.status_reason = "tif_expired";
    ++finished_;
    closing_.push_back({o.market_id, {o.id, "tif_expired"}, ts});
    return;
  }
  join_queue(s, book);
}

bool BookSim::covered_on_arrival(Slot& s, double ts) {
  // Accepted against the fee in force when it was sent, an order may meet a
  // higher one when it arrives: the venue checks the balance then.
  if (!cash_limited_) return true;
  Order& o = s.order;
  const double own = netting() ? [&] {
    Offered off = offered_netted(o.market_id, &o);
    return netted_reservation(o.market_id, o.order_type, is_buy(o), o.price, o.remaining_size, s.fees, ts, off);
  }() : (is_buy(o) ? reservation(o.market_id, o.order_type, o.price, o.remaining_size, s.fees, ts) : 0.0);
  if (!(own > 0.0)) return true;
  const double free = cash_ - reserved_locked(ts);  // its own reservation at ts included
  if (free >= -1e-9 * std::max(1.0, own)) return true;
  const SdkError refusal = venue_cash_refusal(venue_rules_, "book_sim", own, free + own);
  o.status = OrderStatus::Canceled;
  o.status_reason = refusal.message();
  ++finished_;
  closing_.push_back({o.market_id, {o.id, refusal.message()}, ts});
  return false;
}

void BookSim::reach(Slot& s, Book& book, double ts) {
  Order& o = s.order;
  if (post_only_refusal(s, book)) {
    o.status = OrderStatus::Canceled;
    o.status_reason = kPostOnlyReason;
    ++finished_;
    closing_.push_back({o.market_id, {o.id, kPostOnlyReason}, ts});
    return;
  }
  arrive(s, book, ts);
  if (s.takes) take(s, book, ts);
}

void BookSim::release_due(const std::string& market_id, Book& book, double until, bool strict, bool by_tick) {
  auto due = [&](std::uint64_t release_tick, double at) {
    if (release_tick > 0) return by_tick && release_tick <= book.ticks;
    return strict ? at < until : at <= until;
  };
  struct Due {
    double at;
    std::uint64_t seq;
    bool cancel;
  };
  std::vector<Due> order;
  for (const auto& p : pending_)
    if (p.slot.order.market_id == market_id && due(p.release_tick, p.arrive_at))
      order.push_back({p.release_tick > 0 ? 0.0 : p.arrive_at, p.seq, false});
  for (const auto& c : cancels_)
    if (c.market_id == market_id && due(c.release_tick, c.arrive_at))
      order.push_back({c.release_tick > 0 ? 0.0 : c.arrive_at, c.seq, true});
  if (order.empty()) return;
  // In the order they reach the venue; what was sent first, first.
  std::sort(order.begin(), order.end(), [](const Due& a, const Due& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.seq < b.seq;
  });
  for (const Due& d : order) {
    if (d.cancel) {
      auto c = std::find_if(cancels_.begin(), cancels_.end(), [&](const PendingCancel& x) { return x.seq == d.seq; });
      if (Slot* s = find_slot(c->order_id); s && s->order.is_open()) {
        cancel_now(*s, c->reason);
      } else {
        // A cancel that overtook its order drops it before it arrives.
        std::erase_if(pending_, [&](const Pending& p) { return p.slot.order.id == c->order_id; });
      }
      cancels_.erase(c);
      continue;
    }
    auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& x) { return x.seq == d.seq; });
    if (p == pending_.end()) continue;  // dropped by a cancel that overtook it
    Slot slot = std::move(p->slot);
    pending_.erase(p);
    Slot& placed = make_tradable(std::move(slot));
    const double ts = stamp_at(d.at > 0.0 ? d.at : book.clock);
    if (!covered_on_arrival(placed, ts)) continue;
    if (book.stored) reach(placed, book, ts);
  }
}

void BookSim::settle_unsettled(Book& book, double ts) {
  // reach() may append to orders_ only through make_tradable, which is not
  // called here, so positions stay valid.
  bool left = false;
  for (std::size_t pos : book.open) {
    Slot& s = orders_[pos];
    if (!s.order.is_open()) continue;
    if (!s.arrived)
      reach(s, book, ts);  // no book when it was placed
    else if (s.takes)
      take(s, book, s.arrived_at);  // it walks the book it arrived at, when it arrived
    left = left || (s.order.is_open() && (!s.arrived || s.takes));
  }
  book.unsettled = left;
}

void BookSim::depth_change(Slot& s, double now) const {
  const double prev = s.level_seen;
  const double traded = s.traded;
  s.level_seen = now;
  s.traded = 0.0;
  const double front = s.queue_ahead;
  if (front <= 0.0) return;  // nothing ahead: the level changes behind it
  if (std::isinf(front)) return;  // behind everything (QueueJoin::Behind): no change of the level reaches it
  const auto* q = std::get_if<FillModel::Queue>(&fill_model_.model);
  // The level-walking models keep the queue by the prints alone.
  if (!q || q->func == FillModel::QueueFunc::RiskAverse) {
    s.queue_ahead = std::min(front, now);
    return;
  }
  // The prints already moved the queue: only the rest of a decrease is cancels.
  const double chg = prev - now - traded;
  if (chg <= 0.0) {
    s.queue_ahead = std::min(front, now);  // newcomers queue behind it
    return;
  }
  if (q->func == FillModel::QueueFunc::Optimistic) {
    // Every cancel stood ahead of the order: the most it can have moved up.
    s.queue_ahead = std::clamp(front - chg, 0.0, now);
    return;
  }
  const double back = std::max(prev - front, 0.0);
  const double p = behind_share(*q, front, back);
  const double ahead = front - (1.0 - p) * chg + std::min(back - p * chg, 0.0);
  s.queue_ahead = std::clamp(ahead, 0.0, now);  // a cancel never fills the order
}

void BookSim::rest_on_book(Slot& s, Book& book, double ts) {
  Order& o = s.order;
  const bool buy = is_buy(o);
  const bool crossed = crosses(o, book);
  s.clear = !crossed;
  if (crossed) {
    // The opposite side reached its price: everything ahead of it traded,
    // and the order trades with the volume resting at or through its price,
    // used up as a taker's walk uses it (a one-lot offer fills one lot of it,
    // once).
    const double lot = lot_for(o.market_id);
    s.queue_ahead = 0.0;
    const double filled =
        walk(o, buy ? book.asks : book.bids, buy ? book.used_asks : book.used_bids, book.permanent_impact, lot)
            .filled;
    if (filled > 0.0) add_fill(s, filled, o.price, true, ts);
  }
  if (o.is_open()) depth_change(s, level_size(buy ? book.bids : book.asks, o.price));
}

void BookSim::rest_on_print(Slot& s, const Print& p, double lot, double ts) {
  Order& o = s.order;
  const bool buy = is_buy(o);
  // A print's aggressor takes from the other side's resting orders.
  if (buy == (p.aggressor == OrderSide::Buy)) return;
  double filled = 0.0;
  // Volume passing the queue takes from its front; what goes beyond those
  // ahead fills the order, in whole lots.
  const auto pass = [&](double volume) {
    s.queue_ahead -= volume;
    if (s.queue_ahead < 0.0) {
      filled = std::min(whole_lots(-s.queue_ahead, lot), whole_lots(o.remaining_size, lot));
      if (filled > 0.0) s.queue_ahead = 0.0;
    }
  };
  if (same_price(p.price, o.price)) {
    pass(p.size);
    s.traded += p.size;
  } else if (buy ? p.price < o.price : p.price > o.price) {
    if (fill_model_.is_queue() && !std::isinf(s.queue_ahead)) {
      // A trade through its price went past its level: all of it passed the queue.
      pass(p.size);
    } else {
      // The level-walking models: it went past everything at the price.
      s.queue_ahead = 0.0;
      filled = whole_lots(o.remaining_size, lot);
    }
  }
  if (filled > 0.0) add_fill(s, filled, o.price, true, ts);
}

void BookSim::set_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                       double timestamp) {
  normalize(bids, true);
  normalize(asks, false);
  bool note = false;
  {
    std::lock_guard lock(mu_);
    note = apply_book(market_id, book_of(market_id), &bids, &asks, timestamp);  // a new market: no impact
  }
  if (note) note_lower_bound();
}

void BookSim::saw_late(double t) {
  // Time 0 and below is an event without a time: the wall clock stamps it.
  if (late_warned_ || !(t > 0.0)) return;
  late_warned_ = true;
  ZV_LOG(log::Level::Warn, kTarget,
         "book_sim: an event is stamped before the run's time (another market's event or the run's clock got "
         "there first); it is applied as given, but orders sent since count their latency from the run's time and "
         "its fills are stamped before them: give every market's events in time order (warned once)",
         log::num("event_time", t), log::num("run_time", std::max(event_clock_, run_time_)));
}

void BookSim::note_lower_bound() {
  ZV_LOG(log::Level::Info, kTarget,
         "book_sim: no trade prints given so far; resting orders fill only when the book crosses their price, a "
         "lower bound of their fills (give prints with update_trades before each book)");
}

bool BookSim::apply_book(const std::string& market_id, Book& b, std::vector<Level>* bids, std::vector<Level>* asks,
                         double timestamp) {
  // What reached the venue before this book met the one before it.
  release(market_id, b, timestamp, true, false);
  settle(b, [&] { return stamp_at(b.clock); });

  detach_stream(b);
  // Swapped, not moved: the caller's vectors keep the old sides' storage for
  // the next book (a replay then allocates nothing per event).
  if (bids) b.bids.swap(*bids);
  if (asks) b.asks.swap(*asks);
  return book_given(b, timestamp);
}

namespace {

// What a book that differs from the last one an order met only by
// `changes` does to the order, when that look found it not crossing and no
// print has reached its level since:
//  - None: no change is at its level or on the other side at or through its
//    price (the book's impact only grows, so it only narrows what crosses):
//    it stands as it was;
//  - Level: only its own level changed, at its very price and kept: the
//    queue moves with the level's new size, and it still does not cross;
//  - Book: anything else, the whole look.
// The margin is far wider than a level's price tolerance.
struct Reach {
  enum Kind : std::uint8_t { None, Level, Book } kind = None;
  double size = 0.0;
};

// Inline: asked of every resting order at every event of its market.
[[gnu::always_inline]] inline Reach reach_of(const Order& o, std::span<const LevelChange> changes) {
  const bool buy = is_buy(o);
  const double margin = 1e-9 * std::max(1.0, std::fabs(o.price));
  Reach r;
  for (const LevelChange& c : changes) {
    if ((c.side == 0) == buy) {  // its own side, as the sides are changed
      if (std::fabs(c.price - o.price) > margin) continue;
      // The level the book then has at its price is the one this change set
      // (the book finds a price's level as the change did); a level gone may
      // leave another within the tolerance.
      if (c.price != o.price || !(std::isfinite(c.size) && c.size > 0.0)) return {Reach::Book};
      r = {Reach::Level, c.size};
    } else if (!(buy ? c.price > o.price + margin : c.price < o.price - margin)) {
      return {Reach::Book};
    }
  }
  return r;
}

}  // namespace

// Inline: a change stream's replay meets its orders at every event.
[[gnu::always_inline]] inline void BookSim::meet_open(Book& b, const std::span<const LevelChange>* changes) {
  // The stamp is read when an order needs the whole look (most events
  // leave every order as it stands).
  double ts = 0.0;
  bool stamped = false;
  for (std::size_t pos : b.open) {
    Slot& s = orders_[pos];
    if (!s.order.is_open() || !s.arrived || s.takes) continue;
    // A used-up level comes back only with a change at its price.
    if (changes && s.clear && s.traded == 0.0) {
      const Reach r = reach_of(s.order, *changes);
      if (r.kind == Reach::None) continue;
      if (r.kind == Reach::Level) {
        depth_change(s, r.size);  // what rest_on_book does to an order that does not cross
        continue;
      }
    }
    if (!stamped) {
      ts = stamp();
      stamped = true;
    }
    rest_on_book(s, b, ts);
  }
}

bool BookSim::book_given(Book& b, double timestamp, const std::span<const LevelChange>* changes) {
  // A level that changed since a walk used it shows new liquidity.
  auto renew = [](std::vector<Used>& used, const std::vector<Level>& side) {
    std::erase_if(used, [&](const Used& u) { return level_size(side, u.price) != u.seen; });
  };
  if (!b.used_bids.empty()) renew(b.used_bids, b.bids);
  if (!b.used_asks.empty()) renew(b.used_asks, b.asks);
  b.stored = true;
  given_at(b, timestamp);

  if (!b.open.empty()) meet_open(b, changes);
  return lower_bound_due();
}

void BookSim::check_prints(const Print* prints, std::size_t n, std::optional<double> timestamp) {
  for (std::size_t i = 0; i < n; ++i) {
    const Print& p = prints[i];
    if (!std::isfinite(p.price) || !std::isfinite(p.size) || p.price < 0.0 || p.size < 0.0)
      throw SdkError::validation("trade " + std::to_string(i) + ": price and size must be finite and not negative, "
                                 "got (" + fmt_float(p.price) + ", " + fmt_float(p.size) + ")");
  }
  if (timestamp && !std::isfinite(*timestamp))
    throw SdkError::validation("timestamp must be finite, got " + fmt_float(*timestamp));
}

void BookSim::set_trades(const std::string& market_id, const std::vector<Print>& prints,
                         std::optional<double> timestamp) {
  check_prints(prints.data(), prints.size(), timestamp);
  std::lock_guard lock(mu_);
  apply_trades(market_id, book_of(market_id), prints.data(), prints.size(), timestamp);
}

void BookSim::apply_trades(const std::string& market_id, Book& b, const Print* prints, std::size_t n,
                           std::optional<double> timestamp) {
  prints_seen_ = true;
  const double t = timestamp.value_or(b.clock);
  release(market_id, b, t, true, false);
  settle(b, [&] { return stamp_at(b.clock); });
  if (timestamp) printed_at(b, t);
  if (!b.open.empty()) meet_prints(market_id, b, prints, n, t);
}

void BookSim::meet_prints(const std::string& market_id, Book& b, const Print* prints, std::size_t n, double t) {
  const double ts = stamp_at(t);  // without a time: the market's own, not another market's
  const double lot = lot_for(market_id);
  for (std::size_t k = 0; k < n; ++k) {
    const bool buys = prints[k].aggressor == OrderSide::Buy;
    for (std::size_t pos : b.open) {
      Slot& s = orders_[pos];
      // A print's aggressor takes from the other side's resting orders only
      // (rest_on_print's first test, made here for the orders it skips).
      if (is_buy(s.order) != buys && s.order.is_open() && s.arrived && !s.takes)
        rest_on_print(s, prints[k], lot, ts);
    }
  }
}

std::uint64_t BookSim::tick(const std::string& market_id) {
  std::lock_guard lock(mu_);
  return tick_locked(market_id, book_of(market_id));
}

std::uint64_t BookSim::deliver_made(const std::string& market_id) {
  if (!response_latency_.none()) [[unlikely]] {
    hold_made(market_id);
    return 0;
  }
  const std::size_t first_new = fill_buffer_.size();
  if (!made_.empty()) {
    if (fill_buffer_.empty() &&
        std::all_of(made_.begin(), made_.end(), [&](const Fill& f) { return f.market_id == market_id; })) {
      // All of them this market's (a run of one market): handed over whole.
      fill_buffer_.swap(made_);  // made_ takes the empty buffer's room
    } else {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < made_.size(); ++i) {
        if (made_[i].market_id == market_id)
          fill_buffer_.push_back(std::move(made_[i]));
        else if (kept++ != i)
          made_[kept - 1] = std::move(made_[i]);
      }
      made_.resize(kept);
    }
  }
  // Closes after the fills, as they happened.
  if (!closing_.empty()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < closing_.size(); ++i) {
      if (closing_[i].market_id == market_id)
        closed_buffer_.push_back(std::move(closing_[i].close));
      else if (kept++ != i)
        closing_[kept - 1] = std::move(closing_[i]);
    }
    closing_.resize(kept);
  }
  return fill_buffer_.size() - first_new;
}

void BookSim::settle_sent(std::vector<Fill>& fills, std::vector<VenueClose>& closed) {
  std::lock_guard lock(mu_);
  sent_waiting_.store(false, std::memory_order_relaxed);
  for (const std::string& market_id : sent_) {
    Book& b = book_of(market_id);
    const double now = send_time(&b);
    // What reached the venue before now meets the book it met then (the
    // market's next event would release it against this same book), then
    // the orders that crossed on arrival walk it, stamped at their arrival.
    release(market_id, b, now, true, false);
    settle(b, [&] { return stamp_run(now); });
    if (!made_.empty() || !closing_.empty()) deliver_made(market_id);
  }
  sent_.clear();
  hear_due(stamp_run(std::max(run_time_, event_clock_)));
  hand_over(fills, closed);
}

void BookSim::hold(Response&& r) {
  // One stream to the sender: a response sent later is heard no earlier,
  // whatever the latency did meanwhile.
  if (!responses_.empty()) r.due = std::max(r.due, responses_.back().due);
  responses_.push_back(std::move(r));
}

void BookSim::hold_made(const std::string& market_id) {
  const auto due = [&](double at) { return at + response_latency_.at(at); };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].market_id == market_id) {
      Response r;
      r.due = due(made_[i].timestamp);
      r.fill = std::move(made_[i]);
      hold(std::move(r));
    } else if (kept++ != i) {
      made_[kept - 1] = std::move(made_[i]);
    }
  }
  made_.resize(kept);
  kept = 0;
  for (std::size_t i = 0; i < closing_.size(); ++i) {
    if (closing_[i].market_id == market_id) {
      Response r;
      r.due = due(closing_[i].at);
      r.is_close = true;
      r.close = std::move(closing_[i].close);
      r.close_market = market_id;
      hold(std::move(r));
    } else if (kept++ != i) {
      closing_[kept - 1] = std::move(closing_[i]);
    }
  }
  closing_.resize(kept);
  responses_changed();
}

std::uint64_t BookSim::hear_until(double now) {
  std::uint64_t fills = 0;
  while (!responses_.empty() && responses_.front().due <= now) {
    Response& r = responses_.front();
    if (r.is_close) {
      closed_buffer_.push_back(std::move(r.close));
    } else {
      fill_buffer_.push_back(std::move(r.fill));
      ++fills;
    }
    responses_.pop_front();
  }
  responses_changed();
  return fills;
}

double BookSim::response_due() const {
  std::lock_guard lock(mu_);
  return responses_.empty() ? std::numeric_limits<double>::infinity() : responses_.front().due;
}

void BookSim::take_responses(double until, std::vector<Fill>& fills, std::vector<VenueClose>& closed) {
  std::lock_guard lock(mu_);
  hear_due(until);
  hand_over(fills, closed);
}

void BookSim::deliver_responses(const std::string& market_id) {
  std::lock_guard lock(mu_);
  if (responses_.empty()) return;
  std::deque<Response> rest;
  for (Response& r : responses_) {
    if (r.market_id() != market_id) {
      rest.push_back(std::move(r));
    } else if (r.is_close) {
      closed_buffer_.push_back(std::move(r.close));
    } else {
      fill_buffer_.push_back(std::move(r.fill));
    }
  }
  responses_.swap(rest);
  responses_changed();
}

void BookSim::close_market(const std::string& market_id, double t) {
  std::lock_guard lock(mu_);
  Book& b = book_of(market_id);
  if (b.closed) return;
  // The orders and cancels that reached the venue before the resolution act
  // on the book of their time (the market's next event, which would have
  // released them, never comes for them), crossing ones walk it, and their
  // fills are made ready now: they precede the settlement.
  release(market_id, b, t, true, false);
  settle(b, [&] { return stamp_run(t); });
  if (!made_.empty() || !closing_.empty()) deliver_made(market_id);
  b.closed = true;
}

void BookSim::stop_at_responses(bool on) {
  std::lock_guard lock(mu_);
  stop_at_responses_ = on;
  responses_changed();
}

void BookSim::forget_sent(const std::string& market_id) {
  // The market's tick settles and hands over what was sent to it.
  std::erase(sent_, market_id);
  if (sent_.empty()) sent_waiting_.store(false, std::memory_order_relaxed);
}

void BookSim::drop_finished_entries(Book& book) {
  std::erase_if(book.open, [&](std::size_t pos) { return !orders_[pos].order.is_open(); });
  book.finished_seen = finished_;
  book.open_seen = book.open.size();
}

// Inline: a change stream's replay ticks at every event.
[[gnu::always_inline]] inline void BookSim::tick_given(Book& book) {
  settle(book, [&] { return stamp(); });

  drop_finished_open(book);
  carry_impact(book);
}

std::uint64_t BookSim::tick_locked(const std::string& market_id, Book& book) {
  ++book.ticks;
  if (!sent_.empty()) [[unlikely]]
    forget_sent(market_id);
  release(market_id, book, book.clock, false, true);
  if (book.stored) tick_given(book);
  // The market's fills and closes made since its last tick are delivered
  // now, so that a tick hands over its own market's only (nothing made: a
  // test, not a call, at the usual event).
  std::uint64_t n = made_.empty() && closing_.empty() ? 0 : deliver_made(market_id);
  // Responses of any market whose time the run reached are heard with it.
  if (!responses_.empty()) [[unlikely]]
    n += hear_due(stamp_run(std::max(run_time_, event_clock_)));
  return n;
}

namespace {

// Pairs side by side, NaN pairs being padding: normalize drops them with
// every other unusable level.
void load_row(std::vector<Level>& side, std::span<const double> row, bool is_bids) {
  if (!load_sorted(side, row, is_bids)) {
    side.clear();
    for (std::size_t k = 0; k + 1 < row.size(); k += 2) side.emplace_back(row[k], row[k + 1]);
    normalize(side, is_bids);
  }
}

bool same_row(std::span<const double> last, std::span<const double> row) {
  return last.size() == row.size() &&
         (row.empty() || std::memcmp(last.data(), row.data(), row.size() * sizeof(double)) == 0);
}

}  // namespace

bool BookSim::replay_one(const std::string& market_id, Book& b, const BookEvents& ev, std::size_t i,
                         std::size_t prev) {
  const double t = ev.times[i];
  const std::span<const Print> prints = ev.prints_of(i);
  // The prints are checked before anything of their event changes, as
  // set_trades does.
  if (!prints.empty()) check_prints(prints.data(), prints.size(), t);
  if (!ev.book_of(i)) {
    // Prints alone, at their own time: what update_trades and tick do. The
    // book is not given again, so the queues keep what the prints traded
    // for the next book's change to be told from cancels.
    if (prints.empty()) return false;
    apply_trades(market_id, b, prints.data(), prints.size(), t);
    tick_locked(market_id, b);
    return false;
  }
  if (ev.by_changes()) {
    if (!prints.empty()) apply_trades(market_id, b, prints.data(), prints.size(), t);
    const bool note = apply_changes(market_id, b, ev.changes_of(i), ev.reset_of(i), t);
    tick_locked(market_id, b);
    return note;
  }
  // Nothing but the stream gave the market's book since its event `prev`:
  // the book holds that event's, so what changed since is enough.
  const bool known = prev != kNoEvent && prev < i;
  if (bool note = false; known && replay_row_changes(market_id, b, ev, i, prev, note)) return note;
  const std::span<const double> bid_row = ev.bids.row(i);
  const std::span<const double> ask_row = ev.asks.row(i);
  // A row equal to that event's would give the side the book holds, so it
  // stays.
  const bool keep_bids = known && same_row(ev.bids.row(prev), bid_row);
  const bool keep_asks = known && same_row(ev.asks.row(prev), ask_row);
  if (!keep_bids) load_row(replay_bids_, bid_row, true);
  if (!keep_asks) load_row(replay_asks_, ask_row, false);
  if (!prints.empty()) apply_trades(market_id, b, prints.data(), prints.size(), t);
  const bool note =
      apply_book(market_id, b, keep_bids ? nullptr : &replay_bids_, keep_asks ? nullptr : &replay_asks_, t);
  tick_locked(market_id, b);
  return note;
}

// Inlined into replay_mixed, its one caller: a replay calls once an event,
// and the call's own cost was a good part of the event's.
[[gnu::always_inline]] inline std::size_t BookSim::replay_changes(const std::vector<std::string>& names,
                                                                 std::span<const std::int32_t> markets,
                                                                 const BookEvents& ev, std::size_t from,
                                                                 std::size_t to, double stop_before, std::size_t& at,
                                                                 bool& note, const Book*& last) {
  const std::uint64_t call = replay_call_;
  const bool all_books = ev.has_book.empty();
  const bool no_prints = ev.print_ends.empty();
  const bool no_resets = ev.resets.empty();
  std::size_t i = from;
  while (i < to && !(ev.times[i] >= stop_before) && !(ev.times[i] >= response_stop_)) {
    at = i;
    Seen& seen = seen_of(names, markets, i, call);
    const std::string& market_id = *seen.market;
    Book& b = *seen.book;
    last = &b;
    const bool has_book = all_books || ev.has_book[i] != 0;
    const bool prints = !no_prints && ev.print_ends[i] != (i == 0 ? 0 : ev.print_ends[i - 1]);
    // Nothing on its way to the venue or back, nothing left to arrive or
    // take, nothing waiting for a settle of what was sent: neither a release
    // nor a settle has anything to do.
    const bool quiet = b.stored && !b.unsettled && pending_.empty() && cancels_.empty() && responses_.empty() &&
                       sent_.empty();
    if (has_book && !prints && quiet && (no_resets || ev.resets[i] == 0) && !b.stream_kept) {
      // What replay_one, apply_changes and tick_locked do here: nothing is
      // due, nothing to settle, the changes made to the book the stream left.
      const double t = ev.times[i];
      const std::span<const LevelChange> changes = ev.changes_of(i);
      change_sides(b.bids, b.asks, changes);
      b.stream_synced = true;
      if (b.used_bids.empty() && b.used_asks.empty()) {
        // book_given with no used level to renew, then tick_locked. Meeting
        // the book neither sends nor starts a walk (the venue stays quiet),
        // so the tick neither releases nor settles.
        given_at(b, t);
        const bool resting = !b.open.empty();
        if (resting) meet_open(b, &changes);
        note = lower_bound_due() || note;
        ++b.ticks;
        if (resting) drop_finished_open(b);
        carry_impact(b);
        if (!made_.empty() || !closing_.empty()) deliver_made(market_id);
      } else {
        note = book_given(b, t, &changes) || note;
        tick_locked(market_id, b);
      }
    } else if (!has_book && prints && quiet) {
      // Prints alone: what replay_one's apply_trades and tick_locked do
      // when nothing waits (nothing due to release, nothing to settle or
      // forget as sent; the prints' fills neither send nor start a walk).
      const double t = ev.times[i];
      const std::span<const Print> p = ev.prints_of(i);
      if (!prints_usable(p.data(), p.size(), t)) [[unlikely]]
        check_prints(p.data(), p.size(), t);  // throws, naming the print
      prints_seen_ = true;
      printed_at(b, t);
      if (!b.open.empty()) meet_prints(market_id, b, p.data(), p.size(), t);
      ++b.ticks;
      drop_finished_open(b);
      carry_impact(b);
      if (!made_.empty() || !closing_.empty()) deliver_made(market_id);
      if (!responses_.empty()) [[unlikely]]
        hear_due(stamp_run(std::max(run_time_, event_clock_)));
    } else {
      note = replay_one(market_id, b, ev, i, seen.prev) || note;
    }
    if (has_book) seen.prev = i;
    ++i;
    if (!fill_buffer_.empty() || !closed_buffer_.empty()) break;
  }
  return i;
}

void BookSim::hand_over_made(std::vector<Fill>& fills, std::vector<VenueClose>& closed) {
  // What poll_fills and take_closed would hand over now.
  if (fills.empty())
    fills.swap(fill_buffer_);
  else
    std::move(fill_buffer_.begin(), fill_buffer_.end(), std::back_inserter(fills));
  fill_buffer_.clear();
  if (closed.empty())
    closed.swap(closed_buffer_);
  else
    std::move(closed_buffer_.begin(), closed_buffer_.end(), std::back_inserter(closed));
  closed_buffer_.clear();
}

template <class Step, class After>
std::size_t BookSim::replay_locked(std::vector<Fill>& fills, std::vector<VenueClose>& closed, Step&& step,
                                   After&& after) {
  bool note = false;
  std::size_t i = 0;
  try {
    std::lock_guard lock(mu_);
    ++replay_call_;  // rows known plain are known so within one call only
    i = step(note);
    hand_over(fills, closed);
    after(i);
  } catch (...) {
    if (note) note_lower_bound();  // logged with the lock released
    throw;
  }
  if (note) note_lower_bound();
  return i;
}

std::size_t BookSim::replay_events(const std::string& market_id, const BookEvents& ev, std::size_t from,
                                  std::size_t before, std::size_t to, double due_at, std::vector<Fill>& fills,
                                  std::vector<VenueClose>& closed, std::size_t& at) {
  return replay_locked(fills, closed, [&](bool& note) {
    Book& b = book_of(market_id);
    std::size_t i = from;
    std::size_t prev = before;  // the last event that gave the book
    while (i < to) {
      at = i;
      note = replay_one(market_id, b, ev, i, prev) || note;
      if (ev.book_of(i)) prev = i;
      const double t = ev.times[i];
      ++i;
      if (!fill_buffer_.empty() || !closed_buffer_.empty() || t >= due_at) break;
    }
    return i;
  }, [](std::size_t) {});
}

std::size_t BookSim::replay_mixed(const std::vector<std::string>& names, std::span<const std::int32_t> markets,
                                 const BookEvents& ev, std::size_t from, std::size_t to, double stop_before,
                                 std::vector<Fill>& fills, std::vector<VenueClose>& closed, std::size_t& at,
                                 ReplayTail* tail) {
  // The last event's market's book handed to `tail` where it lies, as read_book finds it.
  const Book* last = nullptr;  // the book of the last event run
  const auto read_last = [&](std::size_t i) {
    if (tail == nullptr || i <= from) return;
    const Book* b = last;
    if (b == nullptr || !b->stored) {
      tail->read(i - 1, nullptr, 0, nullptr, 0);
      return;
    }
    tail->read(i - 1, b->bids.data(), b->bids.size(), b->asks.data(), b->asks.size());
  };
  return replay_locked(fills, closed, [&](bool& note) {
    // Per market of `names`: its book, and its event given to the book last.
    if (replay_seen_.size() < names.size()) replay_seen_.resize(names.size());
    const std::uint64_t call = replay_call_;  // this call's number
    if (ev.by_changes()) return replay_changes(names, markets, ev, from, to, stop_before, at, note, last);
    std::size_t i = from;
    while (i < to && !(ev.times[i] >= stop_before) && !(ev.times[i] >= response_stop_)) {
      at = i;
      Seen& seen = seen_of(names, markets, i, call);
      last = seen.book;
      note = replay_one(*seen.market, *seen.book, ev, i, seen.prev) || note;
      if (ev.book_of(i)) seen.prev = i;
      ++i;
      if (!fill_buffer_.empty() || !closed_buffer_.empty()) break;
    }
    return i;
  }, read_last);
}

std::size_t BookSim::compact_open() {
  const std::size_t before = orders_.size();
  kept_at_.assign(before, kGone);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < before; ++i) {
    if (!orders_[i].order.is_open()) continue;
    if (kept != i) orders_[kept] = std::move(orders_[i]);
    kept_at_[i] = kept++;
  }
  orders_.truncate(kept);  // the room stays for the orders to come
  return before - kept;
}

std::size_t BookSim::prune_finished() {
  std::lock_guard lock(mu_);
  const std::size_t dropped = compact_open();
  rebuild_index();
  return dropped;
}

void BookSim::drop_finished_now() {
  finished_dropped_at_ = finished_;
  if (compact_open() == 0) return;
  const std::size_t kept = orders_.size();
  by_id_.clear();  // its buckets stay
  for (std::size_t i = 0; i < kept; ++i) by_id_.set(orders_[i].order.id, i);
  // Each market's open list in its own order (the order its orders meet a
  // book in), the finished ones left out as its next tick would.
  for (auto& [market, b] : books_) {
    std::size_t w = 0;
    for (const std::size_t pos : b.open)
      if (kept_at_[pos] != kGone) b.open[w++] = kept_at_[pos];
    b.open.resize(w);
    b.finished_seen = finished_;
    b.open_seen = w;
  }
}

std::vector<Order> BookSim::orders() const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  out.reserve(orders_.size());
  for (std::size_t i = 0; i < orders_.size(); ++i) out.push_back(as_sent(orders_[i]));
  return out;
}

std::vector<Order> BookSim::pending_orders() const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  out.reserve(pending_.size());
  for (const auto& p : pending_) out.push_back(as_sent(p.slot));
  return out;
}

std::optional<Order> BookSim::find_order(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  if (const std::size_t* pos = by_id_.find(order_id)) return as_sent(orders_[*pos]);
  for (const auto& p : pending_)
    if (p.slot.order.id == order_id) return as_sent(p.slot);
  return std::nullopt;
}

std::optional<double> BookSim::queue_ahead(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  const std::size_t* pos = by_id_.find(order_id);
  if (!pos) return std::nullopt;
  const Slot& s = orders_[*pos];
  if (!s.order.is_open() || !s.arrived || s.takes) return std::nullopt;
  return s.queue_ahead;
}

double BookSim::permanent_impact(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  auto it = books_.find(market_id);
  return it == books_.end() ? 0.0 : it->second.permanent_impact;
}

}  // namespace zv
