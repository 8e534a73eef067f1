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
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/orderbook.hpp"
#include "feeds/config.hpp"
#include "feeds/history.hpp"
#include "feeds/record_tap.hpp"
#include "feeds/records.hpp"
#include "feeds/sharded_map.hpp"
#include "feeds/signal.hpp"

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

// The maps a manager shares with its tasks.
struct FeedState {
  ShardedMap<SnapshotEntry> snapshots;      // by feed key
  ShardedMap<OrderbookSnapshot> orderbooks; // by feed name (book feeds only)
  ShardedMap<FeedMetrics> metrics;          // by feed name
  SnapshotHistory history;                  // recent prices by feed key, for the scans
  RecordTaps taps;                          // recorders' taps by feed name
};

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
        tap_(state_ ? state_->taps.find(name_) : nullptr) {}

  const std::string& name() const { return name_; }
  // "name:instrument", the key of a per-instrument entry.
  std::string instrument_key(const std::string& instrument) const { return name_ + ":" + instrument; }
  // The task's own strand: everything the task starts completes through it.
  const boost::asio::any_io_executor& executor() const { return ex_; }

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
  // to put back and no function object is made. False when the task is
  // retired.
  template <class F>
  bool change_own_snapshot(F&& change) {
    return with_own_snapshot([&](FeedSnapshot& slot) {
      change(slot);
      return true;
    });
  }
  // Book feeds only: stores the book from levels already in order (bids
  // high to low, asks low to high), copied into the stored book's own
  // buffers; books with non-finite levels are skipped.
  bool put_orderbook_levels(double timestamp, const std::string& source, const std::vector<Level>& bids,
                            const std::vector<Level>& asks);
  // Book feeds only: sorts the levels (bids high to low, asks low to high)
  // and stores the whole book; books with non-finite levels are skipped.
  bool put_orderbook(OrderbookSnapshot book);

  // Metrics of the feed (under the feed name).
  void record_update(double when);
  void record_error(const std::string& text);
  void set_connected(bool connected);
  void record_reconnect();

  // The recorder's tap on this feed, fixed when the task starts; null when
  // nothing records it (the decoders test this once per message).
  RecordTap* tap() const { return tap_.get(); }

  bool stopping() const { return all_->raised() || own_->raised(); }
  // Completes when either signal is raised.
  boost::asio::awaitable<void> wait_stop() const;
  // Sleeps for `d` unless a signal comes first; true when stopped.
  boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d) const;

 private:
  bool retired() const { return retired_->load(std::memory_order_acquire); }
  template <class F>
  void with_metrics(F&& fn);
  // Runs fn on the key's entry under its lock unless the task is retired;
  // when fn keeps its change (true) the entry goes into the history too.
  template <class F>
  bool with_snapshot(const std::string& key, F&& fn);
  // The same for the entry under the feed name, resolved once.
  template <class F>
  bool with_own_snapshot(F&& fn) {
    if (!own_snapshot_) own_snapshot_ = state_->snapshots.ref(name_);
    if (!own_history_) own_history_ = state_->history.slot(name_);
    bool stored = false;
    state_->snapshots.update(own_snapshot_, [&](SnapshotEntry& entry) {
      if (retired() || !fn(entry.snapshot)) return;
      entry.has_value = stored = true;
      if (own_history_)
        state_->history.record(own_history_, entry.snapshot);
      else
        state_->history.record(name_, entry.snapshot);
    });
    return stored;
  }

  std::string name_;
  std::shared_ptr<FeedState> state_;
  SignalPtr all_;
  SignalPtr own_;
  std::shared_ptr<std::atomic<bool>> retired_;
  bool writes_orderbooks_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<RecordTap> tap_;
  // The entries under the feed name, the busiest ones, each resolved at its
  // first write and kept: the maps never drop an entry, and a later start of
  // the name writes into the same ones only after retiring this task.
  ShardedMap<SnapshotEntry>::Ref own_snapshot_;
  SnapshotHistory::Slot own_history_;
  ShardedMap<FeedMetrics>::Ref own_metrics_;
  ShardedMap<OrderbookSnapshot>::Ref own_book_;
};

using FeedTask = boost::asio::awaitable<void> (*)(FeedTaskContext ctx, FeedConfig config);

}  // namespace zv::feeds
