// The feed manager: runs up to fifty named feeds on a runtime of its own
// (two workers, a context each), keeps each feed's latest snapshot, order
// book and metrics in sharded maps shared with the tasks, one latched stop
// signal per feed plus one for all, the task handles and a copy of each
// feed's configuration.
//
// Each task is placed on the worker holding fewer tasks and stays there: its
// timers, requests, sockets and the two signals its waits race complete one
// at a time on that worker, whichever thread raised the signal. A busy
// stream's packets then wake only its own worker. Tasks on the two workers
// run at the same time, so the maps they share are locked as before.
//
// Starting a name whose task still runs stops that task (its request or
// connection in flight is abandoned at once) and waits for it to end first,
// and the replaced task can no longer write: one name, one writer. Starts of
// one name take turns; the manager's calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "feeds/config.hpp"
#include "feeds/dispatch.hpp"
#include "feeds/task.hpp"
#include "feeds/url_guard.hpp"

namespace zv::net {
class Runtime;
}

namespace zv {

// A start of a kind whose task this build does not have.
class FeedUnavailable : public std::runtime_error {
 public:
  explicit FeedUnavailable(FeedKind kind)
      : std::runtime_error(std::string(feed_type_text(kind))), kind_(kind) {}
  FeedKind kind() const { return kind_; }

 private:
  FeedKind kind_;
};

class FeedManager {
 public:
  static constexpr std::size_t kMaxFeeds = 50;
  using TaskTable = std::array<feeds::FeedTask, kFeedKindCount>;
  // Runs one step of a start that may block (the URL guard's look-up, the
  // turn of a name, the wait for a replaced task); it must call `step`
  // exactly once. Empty: the step runs as it is. The Python binding lets go
  // of the interpreter lock around it.
  using BlockingRunner = std::function<void(const std::function<void()>& step)>;

  // The dispatch table's tasks.
  static TaskTable default_tasks();

  // Throws SdkError internal "failed to create feed runtime: ..." when the
  // runtime cannot be built.
  explicit FeedManager(TaskTable tasks = default_tasks());
  ~FeedManager();
  FeedManager(const FeedManager&) = delete;
  FeedManager& operator=(const FeedManager&) = delete;

  // Guard policy used for starts and, for the tasks started after it is
  // set, for their checks before each request (default: the environment's).
  void set_url_policy(UrlGuardPolicy policy) { url_policy_ = std::move(policy); }

  // Checks the feed limit (a name's own stored entry does not count against
  // it), the URL and the kind's availability, then replaces any feed of that
  // name and spawns the task. Throws SdkError validation for the limit and
  // the guard, FeedUnavailable for a kind this build cannot run; nothing
  // changes on a refusal.
  void start_feed(const std::string& name, FeedConfig config, const BlockingRunner& blocking = {});
  // Raises the feed's signal and marks it disconnected; unknown names do nothing.
  void stop_feed(const std::string& name);
  // Raises the manager-wide signal and every feed's. Latched per task: every
  // task running now ends at its next wait; later starts run normally.
  void stop_all();

  // Only entries holding a value: a feed has no snapshot before its first update.
  std::optional<FeedSnapshot> snapshot(const std::string& key) const {
    return state_->snapshots.get_picked<FeedSnapshot>(key, [](const feeds::SnapshotEntry& e) { return e.value(); });
  }
  std::map<std::string, FeedSnapshot> all_snapshots() const {
    return state_->snapshots.copy_picked<FeedSnapshot>([](const feeds::SnapshotEntry& e) { return e.value(); });
  }
  std::optional<OrderbookSnapshot> orderbook(const std::string& name) const { return state_->orderbooks.get(name); }
  std::map<std::string, OrderbookSnapshot> all_orderbooks() const { return state_->orderbooks.copy(); }
  std::optional<FeedMetrics> metrics(const std::string& name) const { return state_->metrics.get(name); }
  // Recent prices by feed key (what a key stood at a given moment).
  const feeds::SnapshotHistory& history() const { return state_->history; }
  std::map<std::string, FeedMetrics> all_metrics() const { return state_->metrics.copy(); }
  // A handle whose task has not finished.
  bool is_running(const std::string& name) const;
  std::optional<FeedConfig> config(const std::string& name) const;
  std::size_t config_count() const;

  // In-process producers (replay, tests) write snapshots through the same
  // rule as tasks: non-finite values are skipped (false).
  bool put_snapshot(const std::string& key, const FeedSnapshot& s);
  bool put_orderbook(const std::string& name, OrderbookSnapshot book);

  // A tap on the feed `name`: from now on (a running task included) it is
  // handed every message the feed decodes.
  void attach_record_tap(const std::string& name, std::shared_ptr<feeds::RecordTap> tap) {
    state_->taps.attach(name, std::move(tap));
  }
  // Detaches `tap` (null: every tap of the feed).
  void detach_record_tap(const std::string& name, const feeds::RecordTap* tap = nullptr) {
    state_->taps.detach(name, tap);
  }

  // Waits (bounded) for a feed's task to end; true when it has.
  bool join(const std::string& name, std::chrono::milliseconds timeout);

 private:
  struct TaskHandle {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
    bool wait_for(std::chrono::milliseconds t);
    bool wait_until(std::chrono::steady_clock::time_point deadline);
  };
  // Serialises the starts of one name; dropped when no start holds it.
  struct StartTurn {
    std::mutex mu;
    std::size_t users = 0;
  };
  class TurnLock;
  std::shared_ptr<TaskHandle> handle(const std::string& name) const;

  // Declared first: destroyed last, after every signal and map it serves.
  std::shared_ptr<net::Runtime> runtime_;
  // The tasks' blocking calls (host look-ups), off the runtime's workers.
  std::shared_ptr<feeds::BlockingPool> blocking_;
  TaskTable tasks_;
  std::shared_ptr<feeds::FeedState> state_;
  // The manager-wide signal, one per worker context (a task waits on its own
  // worker's), all raised together.
  std::vector<feeds::SignalPtr> shutdown_;
  std::optional<UrlGuardPolicy> url_policy_;
  // Guards shutdown_ (replaced by stop_all) and feed_shutdowns_.
  mutable std::mutex signals_mu_;
  std::unordered_map<std::string, feeds::SignalPtr> feed_shutdowns_;
  mutable std::mutex handles_mu_;
  std::unordered_map<std::string, std::shared_ptr<TaskHandle>> handles_;
  mutable std::mutex configs_mu_;
  std::unordered_map<std::string, FeedConfig> configs_;
  std::mutex turns_mu_;
  std::unordered_map<std::string, std::shared_ptr<StartTurn>> turns_;
};

}  // namespace zv
