#include "feeds/manager.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "feeds/exit.hpp"
#include "net/runtime.hpp"

namespace zv {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "_zorvane::feeds";
// How long a start waits for the replaced task of the same name to end. Its
// waits end as soon as it is stopped, so this bounds only a task busy
// between two waits.
constexpr std::chrono::milliseconds kJoinTimeout{5000};
// How long dropping the manager waits, in all, for its tasks to end.
constexpr std::chrono::milliseconds kDropWait{2000};

// The managers alive, for the stop at process exit. Leaked on purpose: a
// manager may be dropped while the statics go.
struct ManagerRegistry {
  std::mutex mu;
  std::unordered_set<FeedManager*> live;
};

ManagerRegistry& managers() {
  static auto* r = new ManagerRegistry;
  return *r;
}

bool finite_levels(const std::vector<Level>& levels) {
  return std::all_of(levels.begin(), levels.end(),
                     [](const Level& l) { return std::isfinite(l.first) && std::isfinite(l.second); });
}

bool store_book(feeds::FeedState& state, const std::string& name, OrderbookSnapshot book,
                const std::atomic<bool>* retired) {
  if (!std::isfinite(book.timestamp) || !finite_levels(book.bids) || !finite_levels(book.asks)) return false;
  // Streaming readers hand their sides already in order: a linear check
  // spares them a second sort and its scratch buffer.
  const auto high_first = [](const Level& a, const Level& b) { return a.first > b.first; };
  const auto low_first = [](const Level& a, const Level& b) { return a.first < b.first; };
  if (!std::is_sorted(book.bids.begin(), book.bids.end(), high_first))
    std::stable_sort(book.bids.begin(), book.bids.end(), high_first);
  if (!std::is_sorted(book.asks.begin(), book.asks.end(), low_first))
    std::stable_sort(book.asks.begin(), book.asks.end(), low_first);
  bool stored = false;
  state.orderbooks.upsert(name, [&](OrderbookSnapshot& slot) {
    if (retired && retired->load(std::memory_order_acquire)) return;
    slot = std::move(book);
    stored = true;
  });
  return stored;
}
}  // namespace

// ---------------------------------------------------------------------------
// Signal and task context

asio::awaitable<void> feeds::ShutdownSignal::wait() {
  if (raised()) co_return;
  boost::system::error_code ec;
  // Nothing is ever sent: the receive ends when raise() closes the channel.
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

template <class F>
bool feeds::FeedTaskContext::with_snapshot(const std::string& key, F&& fn) {
  bool stored = false;
  // An entry made here holds a value only once a write is kept.
  if (&key != &name_ && key != name_) {
    // Over shared locks the key's history is under the lock held here.
    const bool one_lock = &state_->snapshots.lock_of(key) == &state_->history.lock_of(key);
    state_->snapshots.upsert(key, [&](feeds::SnapshotEntry& entry) {
      if (retired() || !fn(entry.snapshot)) return;
      entry.has_value = stored = true;
      if (one_lock)
        state_->history.record_held(key, entry.snapshot);
      else
        state_->history.record(key, entry.snapshot);
    });
    return stored;
  }
  return with_own_snapshot(std::forward<F>(fn), false, 0.0);
}

bool feeds::FeedTaskContext::put_snapshot(const std::string& key, const FeedSnapshot& s) {
  if (!is_finite(s)) return false;
  return with_snapshot(key, [&](FeedSnapshot& slot) {
    slot = s;
    return true;
  });
}

bool feeds::FeedTaskContext::update_snapshot(const std::string& key,
                                             const std::function<void(FeedSnapshot&)>& change) {
  // Changed in place under the shard lock.
  return with_snapshot(key, [&](FeedSnapshot& slot) { return keep_finite_change(slot, change); });
}

bool feeds::FeedTaskContext::put_orderbook(OrderbookSnapshot book) {
  if (!writes_orderbooks_) return false;
  return store_book(*state_, name_, std::move(book), retired_.get());
}

bool feeds::FeedTaskContext::put_orderbook_levels(double timestamp, const std::string& source,
                                                  const std::vector<Level>& bids, const std::vector<Level>& asks) {
  if (!writes_orderbooks_) return false;
  const auto high_first = [](const Level& a, const Level& b) { return a.first > b.first; };
  const auto low_first = [](const Level& a, const Level& b) { return a.first < b.first; };
  if (!std::is_sorted(bids.begin(), bids.end(), high_first) || !std::is_sorted(asks.begin(), asks.end(), low_first))
    return put_orderbook(OrderbookSnapshot{timestamp, source, bids, asks});
  if (!std::isfinite(timestamp) || !finite_levels(bids) || !finite_levels(asks)) return false;
  return store_levels(timestamp, source, bids, asks);
}

bool feeds::FeedTaskContext::put_orderbook_levels_kept(double timestamp, const std::string& source,
                                                       const std::vector<Level>& bids,
                                                       const std::vector<Level>& asks) {
  if (!writes_orderbooks_ || !std::isfinite(timestamp)) return false;
  return store_levels(timestamp, source, bids, asks);
}

bool feeds::FeedTaskContext::store_levels(double timestamp, const std::string& source, const std::vector<Level>& bids,
                                          const std::vector<Level>& asks) {
  if (!own_book_) own_book_ = state_->orderbooks.ref(name_);
  bool stored = false;
  state_->orderbooks.update(own_book_, [&](OrderbookSnapshot& slot) {
    if (retired()) return;
    // Room first, so that a failed allocation leaves the stored book whole;
    // the copies then reuse the book's buffers.
    slot.source.reserve(source.size());
    slot.bids.reserve(bids.size());
    slot.asks.reserve(asks.size());
    slot.timestamp = timestamp;
    set_source(slot.source, source);
    slot.bids.assign(bids.begin(), bids.end());
    slot.asks.assign(asks.begin(), asks.end());
    stored = true;
  });
  return stored;
}

template <class F>
void feeds::FeedTaskContext::with_metrics(F&& fn) {
  // Absent until the manager puts it (never for a running task); looked up
  // again until then, as a write to an absent entry is dropped.
  if (!own_metrics_) own_metrics_ = state_->metrics.find_ref(name_);
  if (!own_metrics_) return;
  state_->metrics.update(own_metrics_, [&](FeedMetrics& m) {
    if (!retired()) fn(m);
  });
}

void feeds::FeedTaskContext::record_update(double when) {
  with_metrics([&](FeedMetrics& m) { count_update(m, when); });
}

void feeds::FeedTaskContext::record_error(const std::string& text) {
  with_metrics([&](FeedMetrics& m) {
    ++m.error_count;
    m.last_error = text;
  });
}

void feeds::FeedTaskContext::set_connected(bool connected) {
  // A stopped feed stays disconnected whatever its task last reported.
  with_metrics([&](FeedMetrics& m) { m.is_connected = connected && !stopping(); });
}

void feeds::FeedTaskContext::record_reconnect() {
  with_metrics([&](FeedMetrics& m) { ++m.reconnect_count; });
}

asio::awaitable<void> feeds::FeedTaskContext::wait_stop() const {
  using namespace asio::experimental::awaitable_operators;
  if (stopping()) co_return;
  co_await (all_->wait() || own_->wait());
}

asio::awaitable<bool> feeds::FeedTaskContext::sleep(std::chrono::steady_clock::duration d) const {
  using namespace asio::experimental::awaitable_operators;
  if (stopping()) co_return true;
  asio::steady_timer timer(ex_);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || all_->wait() || own_->wait());
  co_return stopping();
}

// ---------------------------------------------------------------------------
// Manager

namespace {
std::vector<feeds::SignalPtr> fresh_shutdowns(net::Runtime& rt) {
  std::vector<feeds::SignalPtr> v;
  v.reserve(rt.lane_count());
  for (std::size_t i = 0; i < rt.lane_count(); ++i)
    v.push_back(std::make_shared<feeds::ShutdownSignal>(rt.lane_executor(i)));
  return v;
}
}  // namespace

FeedManager::TaskTable FeedManager::default_tasks() {
  TaskTable t{};
  const auto& rows = feeds::dispatch_table();
  for (std::size_t i = 0; i < rows.size(); ++i) t[i] = rows[i].task;
  return t;
}

bool FeedManager::TaskHandle::wait_for(std::chrono::milliseconds t) {
  std::unique_lock l(mu);
  return cv.wait_for(l, t, [&] { return done; });
}

bool FeedManager::TaskHandle::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(mu);
  return cv.wait_until(l, deadline, [&] { return done; });
}

// Holds the start turn of one name for one start.
class FeedManager::TurnLock {
 public:
  TurnLock(FeedManager& m, const std::string& name, const BlockingRunner& blocking) : m_(m), name_(name) {
    {
      std::lock_guard l(m_.turns_mu_);
      auto& slot = m_.turns_[name_];
      if (!slot) slot = std::make_shared<StartTurn>();
      turn_ = slot;
      ++turn_->users;
    }
    try {
      if (blocking)
        blocking([this] { turn_->mu.lock(); });
      else
        turn_->mu.lock();
    } catch (...) {
      release();
      throw;
    }
  }
  ~TurnLock() {
    turn_->mu.unlock();
    release();
  }
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

 private:
  void release() {
    std::lock_guard l(m_.turns_mu_);
    if (--turn_->users == 0) m_.turns_.erase(name_);
  }
  FeedManager& m_;
  const std::string& name_;
  std::shared_ptr<StartTurn> turn_;
};

FeedManager::FeedManager(TaskTable tasks) : tasks_(tasks), state_(std::make_shared<feeds::FeedState>()) {
  try {
    runtime_ = net::Runtime::create(net::kVenueRuntimeThreads, net::Runtime::Layout::PerWorker);
  } catch (const SdkError& e) {
    throw SdkError::internal("failed to create feed runtime: " + e.detail());
  }
  shutdown_ = fresh_shutdowns(*runtime_);
  blocking_ = std::make_shared<feeds::BlockingPool>(runtime_);
  ManagerRegistry& r = managers();
  std::lock_guard l(r.mu);
  r.live.insert(this);
}

FeedManager::~FeedManager() {
  {
    ManagerRegistry& r = managers();
    std::lock_guard l(r.mu);
    r.live.erase(this);
  }
  // Every running task ends at its next wait, and its waits (a request or a
  // connection in flight included) end at once. Give them a moment so that
  // they finish the ordinary way; a task still running when the runtime
  // goes is destroyed at its suspension point with the runtime.
  stop_all();
  std::vector<std::shared_ptr<TaskHandle>> hs;
  {
    std::lock_guard l(handles_mu_);
    for (auto& [n, h] : handles_) hs.push_back(h);
  }
  if (!runtime_->in_worker_thread()) {
    const auto deadline = std::chrono::steady_clock::now() + kDropWait;
    for (auto& h : hs) h->wait_until(deadline);
  }
  {
    std::lock_guard l(signals_mu_);
    feed_shutdowns_.clear();
    shutdown_.clear();
  }
  runtime_.reset();
}

void feeds::stop_every_feed_manager() {
  ManagerRegistry& r = managers();
  // Held throughout, so that no manager is destroyed meanwhile.
  std::lock_guard l(r.mu);
  for (FeedManager* m : r.live) m->stop_all();
  const auto deadline = std::chrono::steady_clock::now() + kDropWait;
  for (FeedManager* m : r.live) {
    for (const auto& feed : m->all_metrics()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      m->join(feed.first, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                   std::chrono::milliseconds(0)));
    }
  }
}

void FeedManager::start_feed(const std::string& name, FeedConfig config, const BlockingRunner& blocking) {
  const auto run_blocking = [&](const std::function<void()>& step) {
    if (blocking)
      blocking(step);
    else
      step();
  };
  const auto limit_error = [] {
    return SdkError::validation("Maximum feed count (" + std::to_string(kMaxFeeds) + ") reached");
  };
  {
    std::lock_guard l(configs_mu_);
    // Replacing a name reuses its own slot.
    if (!configs_.count(name) && configs_.size() >= kMaxFeeds) throw limit_error();
  }
  if (auto url = config.guarded_url()) {
    const UrlGuardPolicy policy = url_policy_ ? *url_policy_ : UrlGuardPolicy::from_environment();
    run_blocking([&] { validate_feed_url(*url, policy); });
  }

  const auto kind_index = static_cast<std::size_t>(config.kind());
  const feeds::FeedTask task = tasks_[kind_index];
  if (!task) throw FeedUnavailable(config.kind());
  const feeds::DispatchRow& row = feeds::dispatch_table()[kind_index];

  // One start of a name at a time: two starts racing could each replace the
  // same earlier task and leave two live writers behind.
  TurnLock turn(*this, name, blocking);
  {
    // Checked again with the slot taken in the same step, so concurrent
    // starts of new names cannot pass the limit together.
    std::lock_guard l(configs_mu_);
    if (!configs_.count(name) && configs_.size() >= kMaxFeeds) throw limit_error();
    configs_.insert_or_assign(name, config);
  }

  // One writer per name: cut off the writes of the task started before
  // under this name, stop it (which abandons its request or connection in
  // flight) and wait for it to end, so its connection is gone before the
  // new task opens one.
  if (std::shared_ptr<TaskHandle> old = handle(name)) {
    old->retired->store(true, std::memory_order_release);
    stop_feed(name);
    bool ended = runtime_->in_worker_thread();
    if (!ended) run_blocking([&] { ended = old->wait_for(kJoinTimeout); });
    if (!ended)
      ZV_LOG(log::Level::Warn, kTarget, "replaced feed task still running", log::text("feed", name));
  }

  // The task's worker, held until the task ends (the least-loaded one).
  net::Runtime::Placement lane = runtime_->place();
  const net::Runtime::Executor lane_ex = lane.executor();
  auto own = std::make_shared<feeds::ShutdownSignal>(lane_ex);
  feeds::SignalPtr all;
  {
    // Taken together with the registration: a concurrent stop_all either
    // comes first (and this task gets the fresh manager-wide signal) or
    // raises both signals this task holds.
    std::lock_guard l(signals_mu_);
    feed_shutdowns_[name] = own;
    all = shutdown_.at(lane.lane());
  }
  auto handle_ptr = std::make_shared<TaskHandle>();
  state_->snapshots.put(name, feeds::SnapshotEntry{});
  state_->metrics.put(name, FeedMetrics{});
  ZV_LOG(log::Level::Debug, kTarget, "starting feed", log::text("feed", name), log::display("config", config.debug()));

  // The task's worker serves its context alone: the branches of every race
  // in the task (a timer, two signals, a request, a socket) complete one at
  // a time, never on both workers at once.
  feeds::FeedTaskContext ctx(name, state_, std::move(all), std::move(own), handle_ptr->retired,
                             row.writes_orderbooks, asio::any_io_executor(lane_ex));
  ctx.use_blocking(blocking_, url_policy_ ? std::make_shared<const UrlGuardPolicy>(*url_policy_) : nullptr);
  asio::co_spawn(lane_ex, task(std::move(ctx), std::move(config)),
                 [h = handle_ptr, name, held = std::make_shared<net::Runtime::Placement>(std::move(lane))](
                     std::exception_ptr e) {
                   // The worker counts one task fewer once this one ends.
                   *held = net::Runtime::Placement();
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       ZV_LOG(log::Level::Error, kTarget, "feed task failed", log::text("feed", name),
                              log::text("error", ex.what()));
                     } catch (...) {
                     }
                   }
                   {
                     std::lock_guard l(h->mu);
                     h->done = true;
                   }
                   h->cv.notify_all();
                 });
  std::lock_guard l(handles_mu_);
  handles_[name] = std::move(handle_ptr);
}

void FeedManager::stop_feed(const std::string& name) {
  feeds::SignalPtr sig;
  {
    std::lock_guard l(signals_mu_);
    auto it = feed_shutdowns_.find(name);
    if (it != feed_shutdowns_.end()) sig = it->second;
  }
  if (sig) sig->raise();
  state_->metrics.update(name, [](FeedMetrics& m) { m.is_connected = false; });
}

void FeedManager::stop_all() {
  // The manager-wide signal is raised for the tasks running now; feeds
  // started later get a fresh one so they are not stopped at birth.
  std::lock_guard l(signals_mu_);
  for (auto& s : shutdown_) s->raise();
  for (auto& [n, s] : feed_shutdowns_) s->raise();
  if (runtime_) shutdown_ = fresh_shutdowns(*runtime_);
}

std::shared_ptr<FeedManager::TaskHandle> FeedManager::handle(const std::string& name) const {
  std::lock_guard l(handles_mu_);
  auto it = handles_.find(name);
  return it == handles_.end() ? nullptr : it->second;
}

bool FeedManager::is_running(const std::string& name) const {
  auto h = handle(name);
  if (!h) return false;
  std::lock_guard l(h->mu);
  return !h->done;
}

bool FeedManager::join(const std::string& name, std::chrono::milliseconds timeout) {
  auto h = handle(name);
  return !h || h->wait_for(timeout);
}

std::optional<FeedConfig> FeedManager::config(const std::string& name) const {
  std::lock_guard l(configs_mu_);
  auto it = configs_.find(name);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

std::size_t FeedManager::config_count() const {
  std::lock_guard l(configs_mu_);
  return configs_.size();
}

bool FeedManager::put_snapshot(const std::string& key, const FeedSnapshot& s) {
  if (!is_finite(s)) return false;
  state_->snapshots.put(key, feeds::SnapshotEntry{s, true});
  state_->history.record(key, s);
  return true;
}

bool FeedManager::put_orderbook(const std::string& name, OrderbookSnapshot book) {
  return store_book(*state_, name, std::move(book), nullptr);
}

}  // namespace zv
