// What a feed task is given and how it reports: the write face over the
// manager's shared maps, its two shutdown signals and the waits that watch
// them. Streaming and polling tasks are coroutines of the form
//
//   boost::asio::awaitable<void> run_x_feed(FeedTaskContext ctx, FeedConfig config);
//
// and are listed in the dispatch table (dispatch.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/orderbook.hpp"
#include "feeds/blocking_pool.hpp"
#include "feeds/config.hpp"
#include "feeds/history.hpp"
#include "feeds/record_tap.hpp"
#include "feeds/records.hpp"
#include "feeds/same_bytes.hpp"
#include "feeds/sharded_map.hpp"
#include "feeds/signal.hpp"
#include "feeds/url_guard.hpp"

namespace zv::feeds {

// A snapshot entry. Entries exist before their feed has delivered anything
// (a task resolves its own once, a start resets its name's), so readers see
// only the entries holding a value: a feed that has received nothing has no
// snapshot.
struct SnapshotEntry {
  FeedSnapshot snapshot;
  bool has_value = false;

  const FeedSnapshot* value() const { return has_value ? &snapshot : nullptr; }
};

// Sets a snapshot's source. A stream writes the same source with every
// message: the stored text is then left as it is rather than copied again.
inline void set_source(std::string& stored, const std::string& source) {
  if (!same_bytes(stored, source)) stored.assign(source);
}

// The maps a manager shares with its tasks.
// All over one set of shard locks: a feed's entries under its name sit
// under one lock in every map, so a message's snapshot, history entry and
// counters are published in one take of it, and seen together (a book
// feed's book goes in the next take).
struct FeedState {
  ShardLocks locks;
  ShardedMap<SnapshotEntry> snapshots{&locks};       // by feed key
  ShardedMap<OrderbookSnapshot> orderbooks{&locks};  // by feed name (book feeds only)
  ShardedMap<FeedMetrics> metrics{&locks};           // by feed name
  SnapshotHistory history{&locks};                   // recent prices by feed key, for the scans
  RecordTaps taps;                                   // taps (recorders', live runs') by feed name
};

// One update counted in a feed's metrics, at `when` when finite.
inline void count_update(FeedMetrics& m, double when) {
  ++m.update_count;
  if (std::isfinite(when)) m.last_update_time = when;
}

class FeedTaskContext {
 public:
  FeedTaskContext(std::string name, std::shared_ptr<FeedState> state, SignalPtr all, SignalPtr own,
                  std::shared_ptr<std::atomic<bool>> retired, bool writes_orderbooks, boost::asio::any_io_executor ex)
      : name_(std::move(name)),
        state_(std::move(state)),
        all_(std::move(all)),
        own_(std::move(own)),
        retired_(std::move(retired)),
        writes_orderbooks_(writes_orderbooks),
        ex_(std::move(ex)),
        tap_(state_ ? state_->taps.hub(name_) : nullptr) {}

  const std::string& name() const { return name_; }
  // "name:instrument", the key of a per-instrument entry.
  std::string instrument_key(const std::string& instrument) const { return name_ + ":" + instrument; }
  // The task's executor (its worker's context, served by that worker alone):
  // everything the task starts completes through it.
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Where the task's blocking calls run (null: inline, on the task's own
  // thread) and the URL guard's policy for its checks before each request
  // (null: the environment's, read at each check).
  void use_blocking(std::shared_ptr<BlockingPool> pool, std::shared_ptr<const UrlGuardPolicy> url_policy) {
    blocking_ = std::move(pool);
    url_policy_ = std::move(url_policy);
  }
  BlockingPool* blocking() const { return blocking_.get(); }
  const std::shared_ptr<const UrlGuardPolicy>& url_policy() const { return url_policy_; }

  // Writes a snapshot under the feed name or one of its instrument keys.
  // A snapshot with a non-finite number is skipped (false), as is any write
  // of a task that a newer start of its name has replaced.
  bool put_snapshot(const FeedSnapshot& s) { return put_snapshot(name_, s); }
  bool put_snapshot(const std::string& key, const FeedSnapshot& s);
  // Changes the stored entry (zeroed when absent) in place; the change is
  // dropped when it leaves a non-finite number.
  bool update_snapshot(const std::string& key, const std::function<void(FeedSnapshot&)>& change);
  // Changes the feed's own entry in place with `change`, for a change that
  // writes only finite numbers (its caller checked them): nothing is saved
  // to put back and no function object is made; and counts one update at
  // `when` (as record_update(when)) in the same take of the lock. False
  // when the task is retired.
  template <class F>
  bool change_own_snapshot_counted(F&& change, double when) {
    return with_own_snapshot(
        [&](FeedSnapshot& slot) {
          change(slot);
          return true;
        },
        true, when);
  }
  // As update_snapshot(name(), change) and, when the change is kept, one
  // update counted at `when`, in one take of the lock.
  template <class F>
  bool update_own_snapshot_counted(F&& change, double when) {
    return with_own_snapshot([&](FeedSnapshot& slot) { return keep_finite_change(slot, change); }, true, when);
  }
  // Changes `slot` in place; its numbers and source are put back (false)
  // when the change leaves a non-finite number.
  template <class F>
  static bool keep_finite_change(FeedSnapshot& slot, F&& change) {
    const std::string saved_source = slot.source;
    const double price = slot.price, timestamp = slot.timestamp, bid = slot.bid, ask = slot.ask,
                 volume = slot.volume_24h, trade_size = slot.last_trade_size;
    const bool trade_is_buy = slot.last_trade_is_buy;
    change(slot);
    if (is_finite(slot)) return true;
    slot.price = price;
    slot.timestamp = timestamp;
    slot.bid = bid;
    slot.ask = ask;
    slot.volume_24h = volume;
    slot.last_trade_size = trade_size;
    slot.last_trade_is_buy = trade_is_buy;
    slot.source.assign(saved_source);
    return false;
  }
  // Book feeds only: stores the book from levels already in order (bids
  // high to low, asks low to high), copied into the stored book's own
  // buffers; books with non-finite levels are skipped.
  bool put_orderbook_levels(double timestamp, const std::string& source, const std::vector<Level>& bids,
                            const std::vector<Level>& asks);
  // The same for levels the caller keeps in that order and has found
  // finite (a stream's own book, checked when it was read whole): stored
  // without looking at them again.
  bool put_orderbook_levels_kept(double timestamp, const std::string& source, const std::vector<Level>& bids,
                                 const std::vector<Level>& asks);
  // Book feeds only: sorts the levels (bids high to low, asks low to high)
  // and stores the whole book; books with non-finite levels are skipped.
  bool put_orderbook(OrderbookSnapshot book);

  // Metrics of the feed (under the feed name).
  void record_update(double when);
  void record_error(const std::string& text);
  void set_connected(bool connected);
  void record_reconnect();

  // The taps on this feed; null while none is attached (the decoders test
  // this once per message).
  TapHub* tap() const { return tap_ && tap_->active() ? tap_.get() : nullptr; }

  bool stopping() const { return all_->raised() || own_->raised(); }
  // Completes when either signal is raised.
  boost::asio::awaitable<void> wait_stop() const;
  // Sleeps for `d` unless a signal comes first; true when stopped.
  boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d) const;

 private:
  bool retired() const { return retired_->load(std::memory_order_acquire); }
  template <class F>
  void with_metrics(F&& fn);
  // Copies the levels into the feed's stored book (unless retired).
  bool store_levels(double timestamp, const std::string& source, const std::vector<Level>& bids,
                    const std::vector<Level>& asks);
  // Runs fn on the key's entry under its lock unless the task is retired;
  // when fn keeps its change (true) the entry goes into the history too.
  template <class F>
  bool with_snapshot(const std::string& key, F&& fn);
  // The same for the entry under the feed name, resolved once; with
  // `count`, a kept change also counts an update at `when`. The history and
  // the counters share the entry's lock (FeedState), so all three are
  // written in one take of it; under locks of their own they would be taken
  // after it, one by one.
  template <class F>
  bool with_own_snapshot(F&& fn, bool count, double when) {
    if (own_lock_) [[likely]] {
      // All three entries resolved and under this one lock: what the general
      // path below does then, without telling the cases apart again.
      std::lock_guard l(*own_lock_);
      SnapshotEntry& entry = state_->snapshots.held(own_snapshot_);
      if (retired() || !fn(entry.snapshot)) return false;
      entry.has_value = true;
      state_->history.record_held(own_history_, entry.snapshot);
      if (count) count_update(state_->metrics.held(own_metrics_), when);
      return true;
    }
    if (!own_snapshot_) own_snapshot_ = state_->snapshots.ref(name_);
    if (!own_history_) own_history_ = state_->history.slot(name_);
    if (count && !own_metrics_) own_metrics_ = state_->metrics.find_ref(name_);
    SnapshotHistory& history = state_->history;
    ShardLock& mu = state_->snapshots.lock_of(own_snapshot_);
    bool count_apart = false;
    {
      std::unique_lock l(mu);
      SnapshotEntry& entry = state_->snapshots.held(own_snapshot_);
      if (retired() || !fn(entry.snapshot)) return false;
      entry.has_value = true;
      ShardLock& history_mu = own_history_ ? history.lock_of(own_history_) : history.lock_of(name_);
      if (&history_mu != &mu)
        own_history_ ? history.record(own_history_, entry.snapshot) : history.record(name_, entry.snapshot);
      else
        own_history_ ? history.record_held(own_history_, entry.snapshot) : history.record_held(name_, entry.snapshot);
      if (count && own_metrics_) {
        if (&state_->metrics.lock_of(own_metrics_) == &mu)
          count_update(state_->metrics.held(own_metrics_), when);
        else
          count_apart = true;
      }
    }
    if (count_apart) record_update(when);
    if (own_history_ && own_metrics_ && &history.lock_of(own_history_) == &mu &&
        &state_->metrics.lock_of(own_metrics_) == &mu)
      own_lock_ = &mu;
    return true;
  }

  std::string name_;
  std::shared_ptr<FeedState> state_;
  SignalPtr all_;
  SignalPtr own_;
  std::shared_ptr<std::atomic<bool>> retired_;
  bool writes_orderbooks_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<TapHub> tap_;
  std::shared_ptr<BlockingPool> blocking_;
  std::shared_ptr<const UrlGuardPolicy> url_policy_;
  // The entries under the feed name, the busiest ones, each resolved at its
  // first write and kept: the maps never drop an entry, and a later start of
  // the name writes into the same ones only after retiring this task.
  ShardedMap<SnapshotEntry>::Ref own_snapshot_;
  SnapshotHistory::Slot own_history_;
  ShardedMap<FeedMetrics>::Ref own_metrics_;
  ShardedMap<OrderbookSnapshot>::Ref own_book_;
  // The one lock of the three entries above once all are resolved and share
  // it (as in a FeedState); null until then.
  ShardLock* own_lock_ = nullptr;
};

using FeedTask = boost::asio::awaitable<void> (*)(FeedTaskContext ctx, FeedConfig config);

}  // namespace zv::feeds
