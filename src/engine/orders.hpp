// The engine's order table: every order it created and has not evicted, keyed
// by its current id (the client id until the venue accepts it, then the
// venue's id), with a count of the orders still open.
//
// Open orders live in the hot tables, which therefore stay as small as what is
// open; an order that finishes moves to the cold store, where it can still be
// found by id. The cold store fills segment by segment, each with its own
// small index, so recording a finished order touches only the newest segment
// (in cache) however long the history: a long run costs what the first
// minutes cost. Looking up a finished order probes the segments newest
// first. An id placed again while a finished order still holds it (a venue
// that reuses ids) shadows the older order: lookups find the newest holder,
// and eviction, removal and counts treat the shadowed one as replaced.
//
// The table grows without a pause: when it is full, a table of twice the
// room takes over and the entries of the old one move across a few at each
// change, so no single call re-inserts the whole history (at a million
// orders that would stall one call for tens of milliseconds).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/chunked.hpp"
#include "core/huge_pages.hpp"
#include "core/records.hpp"

namespace zv {

class OrderManager {
 public:
  OrderManager() = default;
  ~OrderManager() = default;
  OrderManager(const OrderManager&) = delete;
  OrderManager& operator=(const OrderManager&) = delete;

  // Puts the order under id (dropping an order stored there) and counts it open.
  void insert(const std::string& id, Order order);
  // The same for an id just drawn at random (a client id), which no order can
  // hold: the finished orders are not looked through. The record's id is
  // written here (order.id is left empty), into the buffer an earlier re-key
  // gave up when there is one.
  void insert_new(std::string_view id, Order&& order);
  // The same for a new order of `request` (order_from_request's record, New,
  // created at created_at on venue `exchange`), built in the table's own record.
  void insert_new(std::string_view id, const OrderRequest& request, double created_at, const std::string& exchange);

  // A new order of `request` the venue took in the same call, put straight
  // under the venue's id with `status`: what insert_new under a client id
  // and rekey to `id` do together, with no client id. Like rekey, it
  // replaces an open order held under id and leaves finished ones shadowed.
  // With `row`, the order as it now stands is copied there.
  void insert_placed(const std::string& id, const OrderRequest& request, double created_at,
                     const std::string& exchange, OrderStatus status, std::optional<Order>* row = nullptr);

  // Moves the order from old_id to new_id with the new status in one step, so
  // a reader never finds it under neither id. Returns the order as it now
  // stands, or nothing when old_id is absent.
  std::optional<Order> rekey(std::string_view old_id, const std::string& new_id, OrderStatus status);
  // The same without the copy, for callers that keep no row: whether old_id was there.
  bool rekey_quiet(std::string_view old_id, const std::string& new_id, OrderStatus status);

  // Rejects an open order; returns it only when this call closed it, or
  // nothing when the table does not hold it open (a cancel that raced the
  // venue's refusal keeps its one terminal row).
  std::optional<Order> mark_rejected(const std::string& id, const std::string& reason);
  // Cancels an open order; returns it only when this call closed it, so that
  // of two racing cancels exactly one journals the change. Terminal statuses
  // are final: a cancel cannot overwrite Filled or Rejected.
  std::optional<Order> cancel_if_open(const std::string& id, const std::string& reason);

  // The same without the copy: runs `read` on the order, with the table's
  // lock held (so `read` must not call into the table), only when this call
  // closed it; whether it did.
  template <class Fn>
  bool cancel_open(const std::string& id, const std::string& reason, Fn&& read) {
    std::lock_guard lk(mu_);
    const Slot at = find_locked(id);
    if (!at || !at.record()->is_open()) return false;
    Order* r = at.record();
    r->status = OrderStatus::Canceled;
    r->status_reason = reason;
    drop_open();
    read(static_cast<const Order&>(*r));
    settle_locked(at);
    return true;
  }

  std::optional<Order> get(const std::string& id) const;
  // Runs `read` on the order under id with the table's lock held (so `read`
  // must not call into the table), without copying it; false when absent.
  template <class Fn>
  bool read(std::string_view id, Fn&& read) const {
    std::lock_guard lk(mu_);
    const Slot at = const_cast<OrderManager*>(this)->find_locked(id);
    if (!at) return false;
    read(static_cast<const Order&>(*at.record()));
    return true;
  }
  bool contains(const std::string& id) const;
  std::optional<Order> remove(const std::string& id);

  // Applies one fill's size to the order under id; returns the order as it now
  // stands, or nothing when the table does not hold it. was_open tells
  // whether the order was open before this fill. A cancelled order keeps its
  // status unless the fills complete it (the venue filled it before the
  // cancel reached it): it is Filled then.
  std::optional<Order> apply_fill(const std::string& id, double fill_size, bool* was_open = nullptr);
  // The same, returning only the order's resulting status (no copy).
  std::optional<OrderStatus> apply_fill_status(const std::string& id, double fill_size, bool* was_open = nullptr);

  // Runs `fn` on the stored order under the table's write lock; returns false
  // when absent. `fn` returns the change to the open count (-1, 0 or +1).
  bool update(const std::string& id, const std::function<int(Order&)>& fn);

  std::vector<Order> open_orders() const;
  std::vector<Order> open_orders_for_market(const std::string& market_id) const;
  // Copies of the open orders `keep` accepts.
  std::vector<Order> open_orders_if(const std::function<bool(const Order&)>& keep) const;
  // Runs `fn` on every open order with the table's lock held (so `fn` must
  // not call into the table), copying none: for callers that only read a
  // few fields of each.
  template <class Fn>
  void for_each_open(Fn&& fn) const {
    std::lock_guard lk(mu_);
    for_each_locked([&](const auto& entry) {
      if (entry.second->is_open()) fn(static_cast<const Order&>(*entry.second));
    });
  }
  std::vector<std::string> stale_terminal_ids(double cutoff) const;
  // Removes every finished order created strictly before cutoff; returns how many.
  std::size_t evict_terminal(double cutoff);

  std::uint32_t open_count() const { return open_count_.load(std::memory_order_relaxed); }
  std::size_t size() const;

 private:
  // The open count changes only under mu_, so a plain load and store do
  // (no locked instruction); readers load it without the lock.
  void add_open(int delta) {
    if (delta != 0)
      open_count_.store(open_count_.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(delta),
                        std::memory_order_relaxed);
  }
  void drop_open() { add_open(-1); }
  // The stored order after the change, or null when id is absent (mu_ held).
  const Order* rekey_locked(std::string_view old_id, const std::string& new_id, OrderStatus status);
  const Order* apply_fill_locked(const std::string& id, double fill_size, bool* was_open);
  // Ids are short (a venue's number, a 36-character uuid): hashed a word at a
  // time, keyed per process so ids sent from outside cannot be chosen to
  // collide. The one hash of the hot tables and the cold index.
  // Looked up by a view too (a client id that lives on the caller's stack).
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return hash(id); }
    static std::uint64_t hash(std::string_view id) noexcept;
  };
  using Map = boost::unordered_flat_map<std::string, Order*, IdHash, std::equal_to<>,
                                        HugePageAllocator<std::pair<const std::string, Order*>>>;
  // A segment of the cold store: its records in the order they finished (null
  // once removed) and an open-addressing index over them, each entry the low
  // half of the id's hash and the record's position + 1 (0: empty). Removed
  // records keep their entry, so probes pass over them.
  struct ColdSegment {
    std::vector<Order*> records;
    std::vector<std::uint64_t> index;  // a power of two, at most half full
    std::size_t live = 0;
  };
  static constexpr std::size_t kColdSegment = 65'536;  // records per segment (a 1 MiB index)
  // An index position fits in the half of the hash an entry keeps.
  static_assert(4 * kColdSegment <= (std::uint64_t{1} << 32));
  // Where a cold id stands: its segment and position there.
  struct ColdSlot {
    std::vector<ColdSegment>* store = nullptr;
    std::size_t seg = 0, pos = 0;
    explicit operator bool() const { return store != nullptr; }
    Order* record() const { return (*store)[seg].records[pos]; }
  };
  // Where an id stands: in young_, orders_ or old_, or else in the cold store (mu_ held).
  struct Slot {
    Map* map = nullptr;
    Map::iterator it;
    Order** young = nullptr;  // its entry in young_
    ColdSlot cold;
    explicit operator bool() const { return map != nullptr || young != nullptr || cold; }
    bool hot() const { return map != nullptr || young != nullptr; }
    Order* record() const { return young ? *young : map ? it->second : cold.record(); }
    // Puts `r` in a hot entry's place; returns the record it held.
    Order* exchange(Order* r) const { return young ? std::exchange(*young, r) : std::exchange(it->second, r); }
  };
  Slot find_locked(std::string_view id);
  // The same in the hot tables only.
  Slot find_hot_locked(std::string_view id);
  // The newest cold record under id, looking in segments up to `newest` (mu_ held).
  ColdSlot find_cold_locked(std::string_view id, std::size_t hash, std::size_t newest);
  // Removes the cold record at slot (its entry stays, passed over; mu_ held).
  void erase_cold_locked(const ColdSlot& slot) noexcept;
  // Drops every cold record under id: an id that was placed again replaced
  // them, so once its holder leaves it they must not come back into view.
  // An id in young_ never has any (placed by insert, which drops them, or
  // freshly drawn), so the road of a new order never looks (mu_ held).
  void drop_cold_locked(std::string_view id) noexcept;
  // `build(record)` writes the order into an emptied record from the pool
  // (a move from the caller's order happens only once the table takes it).
  template <class Build>
  void insert_impl(std::string_view id, Build&& build, bool fresh);
  // The steps every new order takes (mu_ held): a record from the pool,
  // written by `build(record)` and put in the table by `place(record)`,
  // which returns the record it replaced there (or null); counted open,
  // with a step of the mover. On a throw the record goes back to the pool
  // and nothing is changed. Returns the record.
  template <class Build, class Place>
  Order* add_locked(Build&& build, Place&& place);
  void erase_locked(const Slot& slot);
  // Puts a finished record into the newest segment (replacing a record of the
  // same id there). Throws std::bad_alloc with nothing changed.
  void put_cold_locked(Order* r);
  // Moves the order at slot to the cold store when it is no longer open; on a
  // failed allocation it stays where it is (mu_ held; never throws).
  void settle_locked(const Slot& slot) noexcept;
  // The cold records no newer holder of the same id shadows, oldest first
  // (mu_ held); the shadowed ones go into `shadowed` when given.
  std::vector<Order*> visible_cold_locked(std::vector<Order*>* shadowed) const;
  // Rebuilds the cold store from `keep`, oldest first (mu_ held).
  void rebuild_cold_locked(const std::vector<Order*>& keep);
  // Makes room for one more entry in orders_ without a rehash: finishes
  // moving old_ when orders_ is full, then hands orders_ over to old_ and
  // starts a table of twice the room. Throws std::bad_alloc with nothing changed.
  void make_room_locked();
  // Runs fn on every hot entry, as (id, record) (mu_ held).
  template <class Fn>
  void for_each_locked(Fn&& fn) const {
    for (Order* r : young_) fn(std::pair<const std::string&, Order*>(r->id, r));
    for (const auto& entry : orders_) fn(entry);
    for (const auto& entry : old_) fn(entry);
  }
  // Moves up to `n` entries of old_ into orders_ (never growing it).
  // Nearly always nothing is moving: no step to take, no storage to give back.
  void migrate_locked(std::size_t n) {
    if (old_.bucket_count() != 0) [[unlikely]]
      migrate_some_locked(n);
  }
  void migrate_some_locked(std::size_t n);
  // Moves every entry of young_ into the main table.
  void spill_young_locked();
  // Puts `r` under id, in the table already holding id or else in orders_
  // (room made first); returns the record it replaced, or null.
  Order* place_locked(const std::string& id, Order* r);
  // The same in orders_ or old_ only (young_ not looked at).
  Order* place_main_locked(const std::string& id, Order* r);
  // A record from the pool (mu_ held); throws std::bad_alloc with the pool unchanged.
  Order* take_record();
  // Returns a record to the pool, emptied (mu_ held; never throws).
  void give_back(Order* record) noexcept;
  // The same for a record another order has replaced under its id: an open
  // one leaves the open count with it (mu_ held; never throws).
  void give_back_replaced(Order* record) noexcept;

  // A plain mutex: every call holds it only for a probe and a copy, far too
  // briefly for shared readers to gain over a reader-writer lock's cost.
  mutable std::mutex mu_;
  // The heap buffer of the last client id a short venue id replaced, for the
  // next new order's id. Handed straight from one order to the next, it never
  // goes back to malloc: with a journal, SQLite's own allocations take a
  // freed buffer of that size before the next order comes, and the fresh
  // allocation then pays for sorting the allocator's free lists.
  std::string spare_id_;
  // Open addressing over pointers to pooled records: growing the table moves
  // pointers, not orders, a re-key moves no order at all, and an order costs
  // no allocation of its own once the pool has records to hand out.
  // Orders put in and not re-keyed since: placements under way, a few. Each
  // is found by its record's own id (which is its key while it is here), so
  // a new order's client id is neither copied into a key nor hashed.
  std::vector<Order*> young_;
  Map orders_;
  Map old_;                  // the table before the last growth, being emptied into orders_
  Map::iterator old_next_;   // the next entry of old_ to move
  // The records' storage: they never move, and a released one is emptied
  // and reused through free_, so the store only grows. A long table's
  // storage is huge blocks, which go to the process's cache when it closes
  // for the next table to take: a sweep's next backtest then writes into
  // pages already in, where fresh ones (each faulted in and zeroed by the
  // kernel) cost more than the orders' own work. The records are destroyed
  // with the table rather than kept built in the cached blocks: the cache
  // then holds raw memory any store can take, and building an empty Order
  // costs the same stores as the emptying a kept one would need.
  ChunkedDeque<Order, 256> records_;
  std::vector<Order*> free_;                               // emptied records for reuse
  std::vector<ColdSegment> cold_;                          // finished orders, oldest segment first
  std::atomic<std::uint32_t> open_count_{0};
};

}  // namespace zv
