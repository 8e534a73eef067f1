/*
 * Keeps stop-loss and take-profit orders in sharded tables and turns those whose condition holds
 * into market orders. A check first collects due ids under shared locks, then claims each one
 * under exclusive locks, and only then sends, with no lock held. The triggered flag on a record is
 * what ties these steps together: claiming sets it, a failed send clears it, and a linked partner
 * is held back for as long as it is set. Collected ids are therefore only candidates, and the
 * claim makes the binding decision. Links live in their own map beside the records, and that map,
 * not a record's linked_order_id, decides who the partner is.
 */
#include "engine/contingent.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::contingent";
// The trigger check's lines belong to the engine method that runs it.
constexpr const char* kEngineTarget = "_zorvane::engine";

// NaN, both infinities, zero and negative numbers all fail this test.
bool usable(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

void check_contingent_inputs(TriggerType type, double size, double trigger_price) {
  const std::string kind = type == TriggerType::StopLoss ? "stop-loss" : "take-profit";
  if (!usable(size)) throw ArgError::value("invalid " + kind + " size: " + fmt_float(size));
  if (!usable(trigger_price)) throw ArgError::value("invalid " + kind + " trigger_price: " + fmt_float(trigger_price));
}

// Reaching the level exactly counts. A selling stop-loss at 0.40 fires at 0.40 or lower, and a
// selling take-profit at 0.60 fires at 0.60 or higher; buying orders mirror both. Without a known
// profit only the price can fire a take-profit.
bool trigger_condition_holds(const ContingentOrder& order, double price, std::optional<double> profit) {
  const double t = order.trigger_price;
  const bool sells = order.order_side == OrderSide::Sell;
  if (order.trigger_type == TriggerType::StopLoss) return sells ? price <= t : price >= t;
  // A take-profit also fires on the market's profit, whatever its side.
  const bool by_price = sells ? price >= t : price <= t;
  // A profit trigger needs a position to exit: a flat market has no profit.
  return by_price || (order.trigger_pnl && profit && *profit >= *order.trigger_pnl);
}

OrderRequest trigger_request(const ContingentOrder& order, double price) {
  OrderRequest r;
  r.market_id = order.market_id;
  r.token_id = order.token_id;
  r.size = order.size;
  // This is the price seen by the check, not the order's trigger_price: a stop at 0.40 that fires
  // at 0.37 is sent with 0.37.
  r.price = price;
  r.order_side = order.order_side;
  r.side = order.side;
  r.neg_risk = order.neg_risk;
  r.order_type = OrderType::Market;
  // Fill-or-kill means the whole size trades at once or nothing does, so no remainder is left
  // resting in the book.
  r.time_in_force = TimeInForce::FOK;
  r.post_only = false;
  return r;
}

// Exclusive locks on the shards of an id and of its partner, taken in index
// order so that two pair operations can never wait on each other in a cycle.
class ContingentManager::PairLock {
 public:
  // With shards 9 and 2, shard 2 is locked first whichever way round they are passed.
  PairLock(ContingentManager& m, std::size_t a, std::size_t b)
      : first_(m.shards_[std::min(a, b)].mu, std::defer_lock), second_() {
    first_.lock();
    // When both ids fall in one shard, second_ stays empty, because locking a std::shared_mutex
    // twice from the same thread is undefined behaviour.
    if (a != b) second_ = std::unique_lock<std::shared_mutex>(m.shards_[std::max(a, b)].mu);
  }

 private:
  std::unique_lock<std::shared_mutex> first_;
  std::unique_lock<std::shared_mutex> second_;
};

std::size_t ContingentManager::shard_index(const std::string& id) const {
  // High bits pick the shard; the map inside uses the low bits.
  const std::uint64_t h = std::hash<std::string>{}(id);
  // With 16 shards this uses bits 29 to 32 of the hash and gives an index from 0 to 15.
  return static_cast<std::size_t>((h >> 29) % kShards);
}

// The pointer leads into the shard's map, so it must not be used after the lock is released:
// another thread could then erase the entry.
ContingentManager::Entry* ContingentManager::find(const std::string& id) {
  Shard& s = shard_of(id);
  auto it = s.orders.find(id);
  return it == s.orders.end() ? nullptr : &it->second;
}

template <class Fn>
auto ContingentManager::with_partner_locked(const std::string& id, Fn&& fn) {
  // The partner has to be known before its shard can be locked, yet the link may change until the
  // locks are held. So the link is read first, both shards are locked, and the link is read again;
  // a mismatch starts over. fn runs with the locks held and must not call methods that lock a
  // shard themselves, such as partner_of or get, since these mutexes are not recursive.
  for (;;) {
    const std::optional<std::string> partner = partner_of(id);
    const std::size_t a = shard_index(id);
    const PairLock lock(*this, a, partner ? shard_index(*partner) : a);
    // The link may have changed between the look-up and the locks.
    const Shard& s = shards_[a];
    const auto link = s.links.find(id);
    // Having had no partner must also still be true: a link added in the meantime would name a
    // shard that may not be locked.
    const bool unchanged = partner ? (link != s.links.end() && link->second == *partner) : link == s.links.end();
    // Leaving the iteration destroys lock, so the next attempt starts with nothing held.
    if (!unchanged) continue;
    Entry* self = find(id);
    // A link may name an id that has no record, in which case other is null although a partner
    // exists.
    Entry* other = partner && *partner != id ? find(*partner) : nullptr;
    return fn(self, other);
  }
}

ContingentOrder ContingentManager::make_order(std::uint64_t n, TriggerType type, const std::string& market_id,
                                              Side side, OrderSide order_side, double size, double trigger_price,
                                              std::optional<double> trigger_pnl,
                                              const std::string& exchange) const {
  ContingentOrder c;
  c.id = "contingent_" + std::to_string(n);
  c.trigger_type = type;
  c.market_id = market_id;
  c.side = side;
  c.order_side = order_side;
  c.size = size;
  c.trigger_price = trigger_price;
  // A profit level is kept only for a take-profit; a stop-loss is judged on price alone.
  c.trigger_pnl = type == TriggerType::TakeProfit ? trigger_pnl : std::nullopt;
  c.exchange = exchange;
  return c;
}

std::string ContingentManager::insert(ContingentOrder order, std::uint64_t seq) {
  // Copied before the move below empties the order, since the id serves as both key and return
  // value.
  std::string id = order.id;
  Shard& s = shard_of(id);
  const std::unique_lock lock(s.mu);
  s.orders.insert_or_assign(id, Entry{std::move(order), seq});
  return id;
}

namespace {

void log_added(const ContingentOrder& c) {
  ZV_LOG(log::Level::Debug, kTarget, c.trigger_type == TriggerType::StopLoss ? "stop-loss added" : "take-profit added",
         log::text("id", c.id), log::text("market", c.market_id), log::num("trigger", c.trigger_price));
}

void log_linked(const std::string& a, const std::string& b) {
  ZV_LOG(log::Level::Debug, kTarget, "OCO link created", log::text("id_a", a), log::text("id_b", b));
}

}  // namespace

std::string ContingentManager::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side,
                                             double size, double trigger_price, const std::string& exchange) {
  // The atomic increment gives each order its own number without a table lock. The number forms
  // the id and also serves as seq, the creation order used for sorting.
  const std::uint64_t n = next_id_.fetch_add(1);
  ContingentOrder c =
      make_order(n, TriggerType::StopLoss, market_id, side, order_side, size, trigger_price, std::nullopt, exchange);
  // Logged before the insert because the record is moved away there.
  log_added(c);
  return insert(std::move(c), n);
}

std::string ContingentManager::add_take_profit(const std::string& market_id, Side side, OrderSide order_side,
                                               double size, double trigger_price, std::optional<double> trigger_pnl,
                                               const std::string& exchange) {
  const std::uint64_t n = next_id_.fetch_add(1);
  ContingentOrder c =
      make_order(n, TriggerType::TakeProfit, market_id, side, order_side, size, trigger_price, trigger_pnl, exchange);
  log_added(c);
  return insert(std::move(c), n);
}

ContingentManager::BracketIds ContingentManager::add_bracket(const std::string& market_id, Side side,
                                                             OrderSide exit_side, double size, double stop_trigger,
                                                             double take_profit_trigger,
                                                             std::optional<double> take_profit_pnl,
                                                             const std::string& exchange) {
  // Taken one after the other, so the stop-loss has the lower number and sorts first. Other
  // threads may draw numbers in between, so the two need not be adjacent.
  const std::uint64_t n_sl = next_id_.fetch_add(1);
  const std::uint64_t n_tp = next_id_.fetch_add(1);
  ContingentOrder sl =
      make_order(n_sl, TriggerType::StopLoss, market_id, side, exit_side, size, stop_trigger, std::nullopt, exchange);
  ContingentOrder tp = make_order(n_tp, TriggerType::TakeProfit, market_id, side, exit_side, size,
                                  take_profit_trigger, take_profit_pnl, exchange);
  sl.linked_order_id = tp.id;
  tp.linked_order_id = sl.id;
  // The ids are copied out here because both records are moved into the table below, while the ids
  // are still needed as keys, links and result.
  BracketIds ids{sl.id, tp.id};
  log_added(sl);
  log_added(tp);
  {
    // Both records and both link directions appear together.
    const std::size_t a = shard_index(ids.stop_loss);
    const std::size_t b = shard_index(ids.take_profit);
    // Holding both shards until the fourth insert keeps a concurrent claim from seeing one exit
    // without its link, which would let it ignore the partner.
    const PairLock lock(*this, a, b);
    shards_[a].orders.insert_or_assign(ids.stop_loss, Entry{std::move(sl), n_sl});
    shards_[a].links.insert_or_assign(ids.stop_loss, ids.take_profit);
    shards_[b].orders.insert_or_assign(ids.take_profit, Entry{std::move(tp), n_tp});
    shards_[b].links.insert_or_assign(ids.take_profit, ids.stop_loss);
  }
  log_linked(ids.stop_loss, ids.take_profit);
  return ids;
}

bool ContingentManager::cancel(const std::string& id) {
  const bool removed = with_partner_locked(id, [&](Entry* self, Entry*) {
    // A claimed order may be in the middle of being sent, so it can no longer be withdrawn.
    if (self == nullptr || self->order.triggered) return false;
    Shard& s = shard_of(id);
    s.orders.erase(id);
    if (auto link = s.links.find(id); link != s.links.end()) {
      // A copy, because erasing the link destroys the string it holds and the partner's id is
      // needed right after.
      const std::string partner = link->second;
      s.links.erase(link);
      // The partner's shard is already locked, since with_partner_locked confirmed this link under
      // both locks. If the id is linked to itself, this second erase finds nothing.
      shard_of(partner).links.erase(partner);
    }
    return true;
  });
  // Logged after the lambda has returned and the shard locks are gone, so log output does not hold
  // up other threads.
  if (removed) ZV_LOG(log::Level::Debug, kTarget, "contingent order canceled", log::text("id", id));
  return removed;
}

void ContingentManager::link_oco(const std::string& a, const std::string& b) {
  {
    const std::size_t ia = shard_index(a);
    const std::size_t ib = shard_index(b);
    const PairLock lock(*this, ia, ib);
    // Only the record update depends on the record existing; the link entries below are stored
    // even for ids without one.
    if (Entry* e = find(a)) e->order.linked_order_id = b;
    if (Entry* e = find(b)) e->order.linked_order_id = a;
    // Replaces whatever partner the id named before, as an id has one outgoing link at a time.
    shards_[ia].links.insert_or_assign(a, b);
    shards_[ib].links.insert_or_assign(b, a);
  }
  log_linked(a, b);
}

std::optional<std::string> ContingentManager::partner_of(const std::string& id) const {
  const Shard& s = shard_of(id);
  // The partner's id is copied out under this lock. It may be out of date once the lock is gone,
  // which is why with_partner_locked reads the link again.
  const std::shared_lock lock(s.mu);
  auto it = s.links.find(id);
  if (it == s.links.end()) return std::nullopt;
  return it->second;
}

// Takes two shared locks in turn, so the answer is a snapshot that can change at once. That is
// enough for listing; claim repeats the check under exclusive locks. An order linked to itself is
// not withheld, or claiming it would look like a partner's claim.
bool ContingentManager::withheld(const std::string& id) const {
  const std::optional<std::string> partner = partner_of(id);
  if (!partner || *partner == id) return false;
  const Shard& s = shard_of(*partner);
  const std::shared_lock lock(s.mu);
  auto it = s.orders.find(*partner);
  return it != s.orders.end() && it->second.order.triggered;
}

template <class Keep>
std::vector<ContingentManager::Entry> ContingentManager::collect(Keep&& keep) const {
  // Entries are copied so that they can be sorted and used without locks. Shards are read one
  // after another, so the result is not a picture of the whole table at a single instant. keep
  // runs under a shard's lock and must not call back into the manager.
  std::vector<Entry> out;
  for (const Shard& s : shards_) {
    const std::shared_lock lock(s.mu);
    for (const auto& [id, e] : s.orders) {
      if (!e.order.triggered && keep(e.order)) out.push_back(e);
    }
  }
  // Partners are looked up after the walk, so that no two shard locks are held at once.
  std::erase_if(out, [&](const Entry& e) { return withheld(e.order.id); });
  return out;
}

std::vector<std::string> ContingentManager::due_ids(const std::string& market_id, double price,
                                                    std::optional<double> profit) const {
  std::vector<Entry> due = collect([&](const ContingentOrder& c) {
    return c.market_id == market_id && trigger_condition_holds(c, price, profit);
  });
  // Collected entries come in shard and hash order, so sorting is needed for a fixed result. A
  // take-profit numbered 1 and stop-losses numbered 4 and 2 come out as 2, 4, 1. Comparing seq
  // rather than the id text matters, since "contingent_10" would sort before "contingent_2".
  std::sort(due.begin(), due.end(), [](const Entry& x, const Entry& y) {
    const bool x_sl = x.order.trigger_type == TriggerType::StopLoss;
    const bool y_sl = y.order.trigger_type == TriggerType::StopLoss;
    if (x_sl != y_sl) return x_sl;
    return x.seq < y.seq;
  });
  std::vector<std::string> ids;
  ids.reserve(due.size());
  for (auto& e : due) ids.push_back(std::move(e.order.id));
  return ids;
}

std::optional<ContingentOrder> ContingentManager::claim(const std::string& id) {
  return with_partner_locked(id, [&](Entry* self, Entry* partner) -> std::optional<ContingentOrder> {
    if (self == nullptr || self->order.triggered) return std::nullopt;
    // One-cancels-other: a partner that is claimed or sent has taken this order's place.
    if (partner != nullptr && partner->order.triggered) return std::nullopt;
    // Set while both shards are locked, so a competing claim on the partner either finished
    // earlier and was seen above, or will find this flag. The returned copy carries the flag too.
    self->order.triggered = true;
    return self->order;
  });
}

std::vector<ContingentOrder> ContingentManager::claim_due(const std::string& market_id, double price,
                                                          std::optional<double> profit) {
  std::vector<ContingentOrder> claimed;
  // An id can be taken or canceled between the listing and its claim; claim then returns nothing
  // and the id is skipped. If both exits of a bracket are due, the stop-loss is claimed first and
  // the take-profit's claim then fails on its partner. The condition itself is not tested again.
  for (const std::string& id : due_ids(market_id, price, profit)) {
    if (auto c = claim(id)) claimed.push_back(std::move(*c));
  }
  return claimed;
}

void ContingentManager::mark_triggered(const std::string& id, const std::string& child_order_id) {
  {
    Shard& s = shard_of(id);
    const std::unique_lock lock(s.mu);
    auto it = s.orders.find(id);
    // An unknown id is ignored and leaves no log line.
    if (it == s.orders.end()) return;
    // claim has normally set this already; setting it again makes the call complete for an order
    // that was not claimed first.
    it->second.order.triggered = true;
    it->second.order.child_order_id = child_order_id;
  }
  ZV_LOG(log::Level::Debug, kTarget, "contingent order triggered", log::text("id", id),
         log::text("child", child_order_id));
}

void ContingentManager::rearm(const std::string& id) {
  Shard& s = shard_of(id);
  const std::unique_lock lock(s.mu);
  auto it = s.orders.find(id);
  if (it == s.orders.end()) return;
  // Clearing the flag is all it takes to release the partner, because withheld and claim derive
  // that state from it. The reset is unconditional, so call this only for an order whose send
  // failed.
  it->second.order.triggered = false;
  it->second.order.child_order_id.reset();
}

std::vector<ContingentOrder> ContingentManager::pending() const {
  std::vector<Entry> entries = collect([](const ContingentOrder&) { return true; });
  // Creation order has to be restored, since the walk follows shards and hash maps.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.seq < y.seq; });
  std::vector<ContingentOrder> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.order));
  return out;
}

std::optional<ContingentOrder> ContingentManager::get(const std::string& id) const {
  const Shard& s = shard_of(id);
  const std::shared_lock lock(s.mu);
  auto it = s.orders.find(id);
  if (it == s.orders.end()) return std::nullopt;
  return it->second.order;
}

std::uint32_t ContingentManager::fire_due(const std::string& market_id, double price,
                                          const std::function<std::optional<double>()>& profit, const SubmitFn& submit) {
  // An infinite price would satisfy some of the price comparisons, and with NaN a take-profit
  // could still fire on its profit, so both are stopped before anything is claimed.
  if (!std::isfinite(price)) {
    ZV_LOG(log::Level::Warn, kEngineTarget, "ignoring non-finite price in contingent trigger check",
           log::text("market_id", market_id));
    return 0;
  }
  // Asked once per check, with no lock held, and before any claim: if it throws, no order is left
  // marked as triggered. An empty function means the profit is unknown.
  const std::optional<double> pnl = profit ? profit() : std::nullopt;
  // Everything due is claimed before the first send, so that a send that
  // moves the market (or a concurrent check) cannot fire an order twice.
  const std::vector<ContingentOrder> claimed = claim_due(market_id, price, pnl);

  std::uint32_t sent = 0;
  for (const ContingentOrder& c : claimed) {
    std::string child;
    try {
      // Runs without any shard lock, so a slow send does not block the table and submit may call
      // the manager.
      child = submit(trigger_request(c, price), c.exchange);
    } catch (const std::exception& e) {
      // Makes the order due again at a later check and lets the loop go on with the others. A
      // bracket partner that lost its claim to this order is not tried in this round, as the
      // claimed list is already fixed.
      rearm(c.id);
      ZV_LOG(log::Level::Warn, kEngineTarget, "contingent order trigger failed, will retry",
             log::text("contingent", c.id), log::text("market", market_id), log::text("error", e.what()));
      continue;
    }
    mark_triggered(c.id, child);
    // The sent order stays marked throughout, so its partner remains withheld until cancel removes
    // it and there is no gap in which it could fire. cancel returns false when the partner has no
    // pending record, and then nothing is logged.
    if (const auto partner = partner_of(c.id); partner && cancel(*partner)) {
      ZV_LOG(log::Level::Debug, kEngineTarget, "OCO partner canceled", log::text("contingent", c.id),
             log::text("partner", *partner));
    }
    ZV_LOG(log::Level::Info, kEngineTarget, "contingent order triggered", log::text("contingent", c.id),
           log::text("child", child), log::text("market", market_id));
    // Failed sends skip this line through continue, so only orders that submit accepted are
    // counted.
    ++sent;
  }
  return sent;
}

}  // namespace zv
