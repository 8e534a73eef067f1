#include "engine/orders.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/huge_pages.hpp"
#include "core/ids.hpp"

namespace zv {

namespace {
constexpr double kEpsilon = kFillEpsilon;
}  // namespace

std::uint64_t OrderManager::IdHash::hash(std::string_view id) noexcept { return id_hash(id); }

Order* OrderManager::take_record() {
  if (!free_.empty()) {
    Order* r = free_.back();
    free_.pop_back();
    return r;
  }
  return &records_.emplace_back();  // throws with nothing changed
}

void OrderManager::give_back_replaced(Order* record) noexcept {
  if (record->is_open()) drop_open();  // the order that takes its place is counted instead
  give_back(record);
}

void OrderManager::give_back(Order* record) noexcept {
  *record = Order{};
  // The free list can hold every record handed out (reserved in insert), so
  // this push never allocates.
  free_.push_back(record);
}

// Entries moved from old_ per change: the doubled table takes as many new
// entries as old_ holds before it is full, and old_ is empty after a quarter
// of them.
constexpr std::size_t kMigrateStep = 4;
// Below this many entries the table grows in place, all at once.
constexpr std::size_t kGrowInPlaceBelow = 16'384;
// Entries young_ holds before they move to the main table.
constexpr std::size_t kYoungMax = 16;

OrderManager::Slot OrderManager::find_hot_locked(std::string_view id) {
  for (Order*& r : young_)
    if (r->id == id) return {nullptr, {}, &r, {}};
  if (auto it = orders_.find(id); it != orders_.end()) return {&orders_, it, nullptr, {}};
  if (!old_.empty())
    if (auto it = old_.find(id); it != old_.end()) return {&old_, it, nullptr, {}};
  return {};
}

OrderManager::Slot OrderManager::find_locked(std::string_view id) {
  if (Slot at = find_hot_locked(id)) return at;
  if (cold_.empty()) return {};
  Slot at;
  at.cold = find_cold_locked(id, IdHash::hash(id), cold_.size() - 1);
  return at;
}

namespace {
constexpr std::uint64_t kPosMask = 0xffff'ffffu;
// The low half of the hash: it holds where the entry's probe starts, so a
// grown index is rebuilt from the entries alone, with no id read or hashed.
std::uint64_t cold_tag(std::size_t hash) { return static_cast<std::uint64_t>(hash) & 0xffff'ffffu; }
}  // namespace

OrderManager::ColdSlot OrderManager::find_cold_locked(std::string_view id, std::size_t hash, std::size_t newest) {
  const std::uint64_t tag = cold_tag(hash);
  for (std::size_t s = newest + 1; s-- > 0;) {
    const ColdSegment& seg = cold_[s];
    if (seg.live == 0) continue;
    const std::size_t mask = seg.index.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t e = seg.index[i];
      if (e == 0) break;
      if ((e >> 32) != tag) continue;
      const std::size_t pos = (e & kPosMask) - 1;
      const Order* r = seg.records[pos];
      if (r && r->id == id) return {&cold_, s, pos};
    }
  }
  return {};
}

void OrderManager::erase_cold_locked(const ColdSlot& slot) noexcept {
  ColdSegment& seg = cold_[slot.seg];
  seg.records[slot.pos] = nullptr;
  // An emptied segment other than the newest gives its storage back.
  if (--seg.live == 0 && slot.seg + 1 != cold_.size()) seg = ColdSegment{};
}

void OrderManager::put_cold_locked(Order* r) {
  const std::size_t hash = IdHash::hash(r->id);
  const std::uint64_t tag = cold_tag(hash);
  if (cold_.empty() || cold_.back().records.size() >= kColdSegment) {
    if (cold_.size() == cold_.capacity())  // grown by doubling; may throw: nothing changed yet
      cold_.reserve(std::max<std::size_t>(8, 2 * cold_.size()));
    cold_.emplace_back();
  }
  ColdSegment& seg = cold_.back();
  // Where the look for the id ended: the new entry's place, unless the index grows first.
  std::size_t empty_at = 0;
  bool found_empty = false;
  if (!seg.index.empty()) {
    // The same id already finished in this segment: the newer order replaces it.
    const std::size_t mask = seg.index.size() - 1;
    std::size_t i = hash & mask;
    for (; seg.index[i] != 0; i = (i + 1) & mask) {
      const std::uint64_t e = seg.index[i];
      if ((e >> 32) != tag) continue;
      Order*& held = seg.records[(e & kPosMask) - 1];
      if (held && held->id == r->id) {
        give_back(std::exchange(held, r));
        return;
      }
    }
    empty_at = i;
    found_empty = true;
  }
  if (2 * (seg.records.size() + 1) > seg.index.size()) {
    // Kept at most half full: rebuilt twice as large (may throw: nothing changed yet).
    found_empty = false;
    std::vector<std::uint64_t> bigger(std::max<std::size_t>(64, 2 * seg.index.size()), 0);
    const std::size_t mask = bigger.size() - 1;
    for (const std::uint64_t e : seg.index) {
      if (e == 0 || !seg.records[(e & kPosMask) - 1]) continue;  // removed: its entry is not carried over
      std::size_t i = (e >> 32) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = e;
    }
    seg.index.swap(bigger);
  }
  if (seg.records.empty()) seg.records.reserve(kColdSegment);  // may throw: nothing changed yet
  seg.records.push_back(r);
  std::size_t i = empty_at;
  if (!found_empty) {
    const std::size_t mask = seg.index.size() - 1;
    for (i = hash & mask; seg.index[i] != 0;) i = (i + 1) & mask;
  }
  seg.index[i] = (tag << 32) | seg.records.size();
  ++seg.live;
}

void OrderManager::settle_locked(const Slot& slot) noexcept {
  if (!slot.hot() || slot.record()->is_open()) return;
  try {
    put_cold_locked(slot.record());
  } catch (...) {
    return;  // stays in the hot table, where it is found all the same
  }
  erase_locked(slot);
}

std::vector<Order*> OrderManager::visible_cold_locked(std::vector<Order*>* shadowed) const {
  boost::unordered_flat_set<std::string_view> seen;
  for_each_locked([&](const auto& entry) { seen.insert(entry.first); });
  std::vector<Order*> out;
  for (std::size_t s = cold_.size(); s-- > 0;) {
    const auto& records = cold_[s].records;
    for (std::size_t pos = records.size(); pos-- > 0;) {
      Order* r = records[pos];
      if (!r) continue;
      if (seen.insert(r->id).second)
        out.push_back(r);
      else if (shadowed)
        shadowed->push_back(r);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void OrderManager::rebuild_cold_locked(const std::vector<Order*>& keep) {
  std::vector<ColdSegment> before = std::move(cold_);
  cold_.clear();
  try {
    for (Order* r : keep) put_cold_locked(r);  // ids unique: nothing is replaced
  } catch (...) {
    cold_ = std::move(before);
    throw;
  }
}

void OrderManager::erase_locked(const Slot& slot) {
  if (slot.young) {
    *slot.young = young_.back();  // the last entry takes its place
    young_.pop_back();
    return;
  }
  if (!slot.map) {
    erase_cold_locked(slot.cold);
    return;
  }
  if (slot.map == &old_) {
    if (slot.it == old_next_) ++old_next_;  // the mover's place steps past it
    old_.erase(slot.it);
    if (old_.empty()) old_ = Map{};  // its storage given back once empty
  } else {
    slot.map->erase(slot.it);
  }
}

void OrderManager::spill_young_locked() {
  while (!young_.empty()) {
    Order* r = young_.back();
    place_main_locked(r->id, r);  // held nowhere else: replaces nothing
    young_.pop_back();
  }
}

void OrderManager::make_room_locked() {
  if (orders_.size() < orders_.max_load()) return;
  if (orders_.size() < kGrowInPlaceBelow && old_.empty()) {
    // Small: re-inserting everything at once is a pause of well under a
    // millisecond, and cheaper in all than moving entries one by one.
    orders_.reserve(2 * orders_.size() + 16);  // may throw: nothing changed
    return;
  }
  Map bigger;
  bigger.reserve(2 * (orders_.size() + old_.size()) + 16);  // may throw: nothing changed yet
  if (!old_.empty()) {
    // The mover fell behind (the step below keeps it well ahead; this only
    // keeps the table whole if it ever did): everything moves now.
    for (const auto& [id, r] : old_) bigger.emplace(id, r);
    for (const auto& [id, r] : orders_) bigger.emplace(id, r);
    orders_ = std::move(bigger);
    old_ = Map{};
    return;
  }
  old_ = std::move(orders_);
  orders_ = std::move(bigger);
  old_next_ = old_.begin();
}

void OrderManager::migrate_some_locked(std::size_t n) {
  for (; n > 0 && !old_.empty() && orders_.size() < orders_.max_load(); --n) {
    // Copied first: a failed allocation leaves the entry where it was.
    orders_.emplace(old_next_->first, old_next_->second);
    old_.erase(old_next_++);
  }
  if (old_.empty() && old_.bucket_count() != 0) old_ = Map{};
}

Order* OrderManager::place_locked(const std::string& id, Order* r) {
  for (Order*& held : young_)
    if (held->id == id) return std::exchange(held, r);
  return place_main_locked(id, r);
}

Order* OrderManager::place_main_locked(const std::string& id, Order* r) {
  make_room_locked();  // first: growing hands orders_ over to old_
  if (!old_.empty())
    if (auto it = old_.find(id); it != old_.end()) return std::exchange(it->second, r);
  auto [it, inserted] = orders_.try_emplace(id, r);
  return inserted ? nullptr : std::exchange(it->second, r);
}

void OrderManager::drop_cold_locked(std::string_view id) noexcept {
  if (cold_.empty()) return;
  const std::size_t hash = IdHash::hash(id);
  while (ColdSlot c = find_cold_locked(id, hash, cold_.size() - 1)) {
    Order* gone = c.record();
    erase_cold_locked(c);
    give_back(gone);
  }
}

void OrderManager::insert(const std::string& id, Order order) {
  insert_impl(id, [&](Order& r) { r = std::move(order); }, false);
}

void OrderManager::insert_new(std::string_view id, Order&& order) {
  insert_impl(id, [&](Order& r) { r = std::move(order); }, true);
}

void OrderManager::insert_new(std::string_view id, const OrderRequest& request, double created_at,
                              const std::string& exchange) {
  insert_impl(
      id,
      [&](Order& r) {
        assign_from_request(r, request);
        r.status = OrderStatus::New;
        r.created_at = created_at;
        r.exchange = exchange;
      },
      true);
}

template <class Build, class Place>
Order* OrderManager::add_locked(Build&& build, Place&& place) {
  // Room to give every record back without allocating (grown by doubling,
  // not by a chunk at a time).
  if (const std::size_t need = records_.size() + 1; free_.capacity() < need)
    free_.reserve(std::max(need, 2 * free_.capacity()));
  Order* r = take_record();
  Order* old = nullptr;
  try {
    build(*r);  // may throw: the record goes back below
    old = place(r);
  } catch (...) {
    give_back(r);
    throw;
  }
  if (old) give_back_replaced(old);
  add_open(1);
  migrate_locked(kMigrateStep);
  return r;
}

template <class Build>
void OrderManager::insert_impl(std::string_view id, Build&& build, bool fresh) {
  std::lock_guard lk(mu_);
  add_locked(
      [&](Order& r) {
        build(r);
        if (fresh) {
          r.id.swap(spare_id_);
          r.id.assign(id);  // may throw: the record goes back
        }
      },
      [&](Order* r) -> Order* {
        // A new id waits in the small table: its re-key moments later then
        // finds and drops it there, and only the venue's id is written into
        // the main table (at a million orders, one cache miss less).
        const bool keyed = r->id == id;  // young_ finds an order by its record's id
        // A freshly drawn id is held by no order: nothing to look for.
        const Slot at = fresh ? Slot{} : find_hot_locked(id);
        if (at && (keyed || !at.young)) return at.exchange(r);
        if (at) {
          place_main_locked(std::string(id), r);  // may throw: nothing changed yet
          Order* old = at.record();
          erase_locked(at);
          return old;
        }
        if (keyed) {
          if (young_.capacity() < kYoungMax) young_.reserve(kYoungMax);  // never grown past it
          if (young_.size() >= kYoungMax) spill_young_locked();
          young_.push_back(r);
        } else {
          place_main_locked(std::string(id), r);
        }
        return nullptr;
      });
  if (!fresh) drop_cold_locked(id);
}

void OrderManager::insert_placed(const std::string& id, const OrderRequest& request, double created_at,
                                 const std::string& exchange, OrderStatus status, std::optional<Order>* row) {
  std::lock_guard lk(mu_);
  const Order* r = add_locked(
      [&](Order& o) {
        assign_from_request(o, request);
        o.status = status;
        o.created_at = created_at;
        o.exchange = exchange;
        o.id = id;
      },
      [&](Order* o) {
        // The tables move as they did when the order came in under a client id
        // and was re-keyed: a step of the mover, room made, the entry put, a
        // step more. Their order is what a walk of the open orders follows.
        migrate_locked(kMigrateStep);
        return place_locked(id, o);  // makes room first
      });
  if (row) *row = *r;
}

std::optional<Order> OrderManager::rekey(std::string_view old_id, const std::string& new_id, OrderStatus status) {
  std::lock_guard lk(mu_);
  const Order* r = rekey_locked(old_id, new_id, status);
  if (!r) return std::nullopt;
  return *r;
}

bool OrderManager::rekey_quiet(std::string_view old_id, const std::string& new_id, OrderStatus status) {
  std::lock_guard lk(mu_);
  return rekey_locked(old_id, new_id, status) != nullptr;
}

const Order* OrderManager::rekey_locked(std::string_view old_id, const std::string& new_id, OrderStatus status) {
  if (old_id != new_id) make_room_locked();  // before any lookup: growing moves the entries
  Slot at = find_locked(old_id);
  if (!at) return nullptr;
  Order* r = at.record();
  if (!at.hot()) {
    // A finished order stays in the cold store under its new id.
    if (old_id != new_id) {
      std::string id = new_id;  // may throw: nothing changed yet
      r->id.swap(id);
      try {
        put_cold_locked(r);
      } catch (...) {
        r->id.swap(id);
        throw;
      }
      erase_cold_locked(at.cold);
      drop_cold_locked(old_id);
      if (Slot held = find_hot_locked(new_id)) {  // the order it lands on is replaced
        Order* replaced = held.record();
        erase_locked(held);
        give_back_replaced(replaced);
      }
    }
    if (r->status < status) r->status = status;
    return r;
  }
  if (old_id != new_id) {
    // A short venue id goes into the string's own inline buffer and the
    // client id's heap buffer is given back (a long history then holds no
    // buffer per order, and the next client id reuses it); a longer one
    // takes the buffer in place when it fits, else a copy made first, where
    // a failure changes nothing.
    const std::size_t inline_room = std::string().capacity();
    const bool fits = new_id.size() <= r->id.capacity() && new_id.size() >= inline_room + 1;
    const bool short_id = new_id.size() <= inline_room;
    std::string id;
    if (!fits && !short_id) id = new_id;  // may throw: nothing changed yet
    // Insert before erasing: if that fails, the order is still there under
    // its old id. With room made above, nothing is rehashed, so the slot
    // found stays valid and is erased without hashing its key again.
    if (Order* replaced = place_locked(new_id, r)) give_back_replaced(replaced);
    const bool young = at.young != nullptr;
    erase_locked(at);
    if (!young) drop_cold_locked(old_id);
    if (fits) {
      r->id.assign(new_id);
    } else if (short_id) {
      // Inline either way (no allocation); the old id's buffer is kept for
      // the next client id when it is the larger, else given back.
      if (r->id.capacity() > spare_id_.capacity()) {
        spare_id_ = std::move(r->id);
        r->id.assign(new_id);
      } else {
        std::string(new_id).swap(r->id);
      }
    } else {
      r->id.swap(id);
      if (id.capacity() > spare_id_.capacity()) spare_id_.swap(id);  // kept for the next client id
    }
    migrate_locked(kMigrateStep);
  }
  // A fill may already have moved the order on; never step it back.
  if (r->status < status) r->status = status;
  return r;
}

std::optional<Order> OrderManager::mark_rejected(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  Slot at = find_locked(id);
  // Terminal statuses are final: an order a cancel-all closed while the venue
  // was still answering keeps its one terminal row.
  if (!at || !at.record()->is_open()) return std::nullopt;
  Order* r = at.record();
  r->status = OrderStatus::Rejected;
  r->status_reason = reason;
  drop_open();
  std::optional<Order> out(*r);
  settle_locked(at);
  return out;
}

std::optional<Order> OrderManager::cancel_if_open(const std::string& id, const std::string& reason) {
  std::lock_guard lk(mu_);
  Slot at = find_locked(id);
  if (!at || !at.record()->is_open()) return std::nullopt;
  Order* r = at.record();
  r->status = OrderStatus::Canceled;
  r->status_reason = reason;
  drop_open();
  std::optional<Order> out(*r);
  settle_locked(at);
  return out;
}

std::optional<Order> OrderManager::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  Slot at = const_cast<OrderManager*>(this)->find_locked(id);
  if (!at) return std::nullopt;
  return *at.record();
}

bool OrderManager::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(const_cast<OrderManager*>(this)->find_locked(id));
}

std::optional<Order> OrderManager::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  Slot at = find_locked(id);
  if (!at) return std::nullopt;
  Order* r = at.record();
  Order o = std::move(*r);
  if (o.is_open()) drop_open();  // no longer in the table, so no longer counted
  erase_locked(at);
  give_back(r);
  drop_cold_locked(id);  // older finished orders under the same id were replaced by this one
  return o;
}

std::optional<Order> OrderManager::apply_fill(const std::string& id, double fill_size, bool* was_open) {
  std::lock_guard lk(mu_);
  const Order* o = apply_fill_locked(id, fill_size, was_open);
  if (!o) return std::nullopt;
  return *o;
}

std::optional<OrderStatus> OrderManager::apply_fill_status(const std::string& id, double fill_size, bool* was_open) {
  std::lock_guard lk(mu_);
  const Order* o = apply_fill_locked(id, fill_size, was_open);
  if (!o) return std::nullopt;
  return o->status;
}

const Order* OrderManager::apply_fill_locked(const std::string& id, double fill_size, bool* was_open) {
  Slot at = find_locked(id);
  if (!at) return nullptr;
  Order& o = *at.record();
  if (was_open) *was_open = o.is_open();
  o.filled_size += fill_size;
  o.remaining_size = std::max(o.size - o.filled_size, 0.0);
  if (o.status != OrderStatus::Canceled && o.status != OrderStatus::Rejected) {
    if (o.remaining_size <= kEpsilon) {
      if (o.is_open()) drop_open();
      o.status = OrderStatus::Filled;
    } else {
      o.status = OrderStatus::PartiallyFilled;
    }
  } else if (o.status == OrderStatus::Canceled && o.remaining_size <= kEpsilon) {
    // The venue filled all of it before the cancel reached it: it was filled.
    o.status = OrderStatus::Filled;
    o.status_reason.reset();
  }
  settle_locked(at);  // the record stays where it is: only the table's entry moves
  return &o;
}

bool OrderManager::update(const std::string& id, const std::function<int(Order&)>& fn) {
  std::lock_guard lk(mu_);
  Slot at = find_locked(id);
  if (!at) return false;
  Order* r = at.record();
  add_open(fn(*r));
  if (at.hot()) {
    settle_locked(at);
  } else if (r->is_open()) {
    // Open again: back among the open orders, where the open listings look.
    try {
      if (Order* replaced = place_locked(r->id, r)) give_back_replaced(replaced);
      erase_cold_locked(at.cold);
    } catch (...) {
      // Found by id all the same; only the open listings miss it.
    }
  }
  return true;
}

std::vector<Order> OrderManager::open_orders() const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for_each_locked([&](const auto& entry) {
    if (entry.second->is_open()) out.push_back(*entry.second);
  });
  return out;
}

std::vector<Order> OrderManager::open_orders_for_market(const std::string& market_id) const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for_each_locked([&](const auto& entry) {
    if (entry.second->is_open() && entry.second->market_id == market_id) out.push_back(*entry.second);
  });
  return out;
}

std::vector<Order> OrderManager::open_orders_if(const std::function<bool(const Order&)>& keep) const {
  std::lock_guard lk(mu_);
  std::vector<Order> out;
  for_each_locked([&](const auto& entry) {
    if (entry.second->is_open() && keep(*entry.second)) out.push_back(*entry.second);
  });
  return out;
}

std::vector<std::string> OrderManager::stale_terminal_ids(double cutoff) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for_each_locked([&](const auto& entry) {
    if (!entry.second->is_open() && entry.second->created_at < cutoff) out.push_back(entry.first);
  });
  for (const Order* r : visible_cold_locked(nullptr))
    if (r->created_at < cutoff) out.push_back(r->id);
  return out;
}

std::size_t OrderManager::evict_terminal(double cutoff) {
  std::lock_guard lk(mu_);
  std::vector<Order*> shadowed, keep, gone;
  for (Order* r : visible_cold_locked(&shadowed)) (r->created_at < cutoff ? gone : keep).push_back(r);
  if (!gone.empty() || !shadowed.empty()) rebuild_cold_locked(keep);  // may throw: nothing changed
  for (Order* r : gone) give_back(r);
  for (Order* r : shadowed) give_back(r);
  // Finished orders a failed move left among the open ones.
  std::vector<std::string> hot;
  for_each_locked([&](const auto& entry) {
    if (!entry.second->is_open() && entry.second->created_at < cutoff) hot.push_back(entry.first);
  });
  for (const std::string& id : hot) {
    const Slot at = find_hot_locked(id);
    Order* r = at.record();
    erase_locked(at);
    give_back(r);
  }
  return gone.size() + hot.size();
}

std::size_t OrderManager::size() const {
  std::lock_guard lk(mu_);
  return young_.size() + orders_.size() + old_.size() + visible_cold_locked(nullptr).size();
}

}  // namespace zv
