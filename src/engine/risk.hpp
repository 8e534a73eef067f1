// The engine's pre-trade risk manager.
//
// Every order the engine sends to a venue first passes RiskManager::check_order,
// which either returns or throws SdkError(RiskError) with the first refusal:
//   1 kill switch, 2 price range (limit orders), 3 size, 4 projected position,
//   5 projected portfolio notional, 6 daily drawdown, 7 duplicate window
//   (limit orders), 8 token-bucket rate limit.
//
// Thread safety: check_order runs on several threads at once with the Python
// lock released. The kill-switch flag and the two P&L cells are atomics read
// without a lock; the writers of the day's P&L share one mutex so that the
// strategy's pushed value and the engine's own never overwrite each other out
// of order. The kill-switch reason sits behind a read-write lock, the
// duplicate map and the token bucket each behind their own mutex. No method
// holds two of these locks at once, and no lock is held across a whole check.
//
// Daily drawdown: `daily_baseline` is the capital the percentage is measured
// against (none set: the percentage limit is not applied), `daily_pnl` the
// day's P&L; a loss L is a drawdown of L / capital * 100 percent. Past the
// limit the book is "reducing only": a sell that only takes off part of what
// is held still passes (otherwise a breach would lock the trader into the
// losing position, stop-losses included); anything that adds risk is refused.
//
// Time comes from an injected monotonic clock (default std::chrono::steady_clock)
// so that tests can move it; the engine's is the run's clock (replayed time in
// a backtest).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/enums.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"

namespace zv {

using MonotonicInstant = std::chrono::steady_clock::time_point;
// Reads the monotonic clock. An empty function means std::chrono::steady_clock::now.
using MonotonicClock = std::function<MonotonicInstant()>;

// The f64 machine epsilon used by steps 4 and 6 of the check.
inline constexpr double kRiskEpsilon = std::numeric_limits<double>::epsilon();

// The 64-bit duplicate-order key: SipHash-1-3 with zero keys over the UTF-8
// bytes of market_id, a 0xFF byte, the side's and the order side's variant
// index as 8-byte little-endian integers, and the IEEE-754 bits of size and
// price as 8-byte little-endian integers. Stable across processes and runs.
std::uint64_t order_fingerprint(std::string_view market_id, Side side, OrderSide order_side, double size,
                                double price);

// OrderRequest::fingerprint: order_fingerprint of the request's market_id,
// side, order_side, size and price (no other field enters it).
std::uint64_t fingerprint(const OrderRequest& request);

// Step 4's naked-short test: a Sell of sell_size exceeds the tracked position
// when sell_size > position + epsilon (it is then logged at WARN and projected
// to zero).
inline bool sell_exceeds_position(double sell_size, double position) {
  return sell_size > position + kRiskEpsilon;
}

// What a sell can take off without opening or flipping a position: the
// holding on the request's market and side less the sells already open on
// that side. Asked only when the drawdown limit would refuse a sell.
using ReducibleFn = std::function<double()>;

// Whether a sell of sell_size only reduces a holding that can give up
// `reducible` (a sell of nothing held never does).
inline bool sell_only_reduces(double sell_size, double reducible) {
  return reducible > 0.0 && sell_size <= reducible + kRiskEpsilon;
}

// An order at a venue that nets a market into one position (Kalshi), as that
// venue trades it: first what it closes of the other side held (a sell of
// that side), then what it opens (a buy of its own), each at its side's
// price. A sell beyond what is held is no naked short there: it opens the
// other side.
struct NettedOrder {
  double closes = 0.0;
  double opens = 0.0;
  double close_price = 0.0;
  double open_price = 0.0;
};

// Order-rate limiter: `burst` tokens of capacity, refilled at `sustained`
// tokens per minute. Internally synchronised by one mutex.
class TokenBucket {
 public:
  // Starts full (tokens = burst), last refill = clock() now.
  TokenBucket(std::uint32_t sustained, std::uint32_t burst, MonotonicClock clock = {});

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Refills by the time elapsed since the last call (capped at burst), moves
  // the last refill to now (refused or not), then takes one token if at least
  // one is there.
  bool try_acquire();

  // The token count as of the last call (no refill is applied). For tests and
  // diagnostics.
  double tokens() const;
  std::uint32_t sustained() const { return sustained_; }
  std::uint32_t burst() const { return burst_; }

 private:
  MonotonicClock clock_;
  const std::uint32_t sustained_;
  const std::uint32_t burst_;
  mutable std::mutex mu_;
  double tokens_;                // guarded by mu_
  MonotonicInstant last_refill_; // guarded by mu_
};

class RiskManager {
 public:
  // Copies the configuration (already validated by RiskConfig::make); the
  // token bucket starts full at this moment.
  explicit RiskManager(RiskConfig config = {}, MonotonicClock clock = {});

  RiskManager(const RiskManager&) = delete;
  RiskManager& operator=(const RiskManager&) = delete;

  const RiskConfig& config() const { return config_; }

  // The pre-trade check. position: the request's market summed over all its
  // sides; portfolio_notional: after the netting reduction (both computed by
  // the caller). Returns when the order passes; otherwise throws
  // SdkError(RiskError) with the first refusal. Logs nothing on a refusal.
  // exposure_size: what the order can still add to the position and the
  // notional when that differs from its size (an amended order that has
  // partly filled); absent means the request's size.
  // A refusal after the duplicate test takes the order back out of the
  // duplicate window: only orders that go on hold a fingerprint.
  // reducible: see ReducibleFn; empty means nothing is held (every sell past
  // the drawdown limit is refused).
  // netted: the order as a netting venue trades it (its closes and opens
  // summing to the exposure): the position and notional move by those parts,
  // and only an order that opens nothing reduces; `reducible` then says
  // what the side it closes can still give up.
  void check_order(const OrderRequest& request, double position, double portfolio_notional,
                   std::optional<double> exposure_size = std::nullopt, const ReducibleFn& reducible = {},
                   const NettedOrder* netted = nullptr);
  // The same, the refusal returned rather than thrown (none: the order passes).
  std::optional<SdkError> order_refusal(const OrderRequest& request, double position, double portfolio_notional,
                                        std::optional<double> exposure_size = std::nullopt,
                                        const ReducibleFn& reducible = {}, const NettedOrder* netted = nullptr);

  // Kill switch. The flag is written first, then the reason under the write
  // lock. These do not log (the engine logs the switch itself). The engine always
  // passes a reason; while the flag is on and no reason is stored (an absent
  // reason here, or a check racing an activation) the refusal says "unknown".
  void activate_kill_switch(std::optional<std::string> reason);
  void deactivate_kill_switch();
  bool kill_switch_active() const { return kill_switch_active_.load(); }
  // A copy of the stored reason (none when off or never set).
  std::optional<std::string> kill_switch_reason() const;

  // Store a finite value; a non-finite one is ignored with a WARN event
  // ("ignoring non-finite daily PnL update" / "ignoring non-finite daily baseline").
  // update_daily_pnl is the strategy's own figure for the day: from then on it
  // rules over the engine's (feed_daily_pnl) until the next start_new_day.
  // set_daily_baseline sets the capital; zero or less means none.
  void update_daily_pnl(double pnl);
  void set_daily_baseline(double baseline);
  double daily_pnl() const { return daily_pnl_.load(std::memory_order_relaxed); }
  double daily_baseline() const { return daily_baseline_.load(std::memory_order_relaxed); }
  // Whether the strategy's pushed figure currently rules.
  bool daily_pnl_pushed() const;

  // The engine's own day P&L, computed by `day_pnl` under the writers' mutex
  // (so the last store is always the freshest figure); ignored while a pushed
  // figure rules, and when not finite.
  template <class F>
  void feed_daily_pnl(F&& day_pnl) {
    const std::lock_guard<std::mutex> lock(pnl_mu_);
    if (pnl_pushed_) return;
    store_engine_pnl(day_pnl());
  }
  // A new day: the pushed figure (if any) stops ruling and the engine's own
  // figure, computed by `day_pnl`, is stored.
  template <class F>
  void start_new_day(F&& day_pnl) {
    const std::lock_guard<std::mutex> lock(pnl_mu_);
    pnl_pushed_ = false;
    store_engine_pnl(day_pnl());
  }

  // Removes that fingerprint from the duplicate window, if present.
  void forget_fingerprint(std::uint64_t fingerprint);
  // Whether the duplicate test can refuse anything (a window above zero).
  bool dedup_active() const { return dedup_window_.count() > 0; }

  // Number of fingerprints held in the duplicate window (diagnostics, tests).
  std::size_t recent_orders_size() const;

  TokenBucket& rate_limiter() { return rate_limiter_; }
  const TokenBucket& rate_limiter() const { return rate_limiter_; }

 private:
  // Per-process randomly keyed hash of a fingerprint.
  struct FingerprintHash {
    std::size_t operator()(std::uint64_t fp) const noexcept;
  };

  // Step 7: records the fingerprint or reports a duplicate (true).
  bool is_duplicate(std::uint64_t fp);
  // Step 6: throws when the day's loss exceeds the limit, unless the order
  // is a sell that only reduces (reducible is asked only then).
  std::optional<SdkError> drawdown_refusal(bool is_sell, double sell_size, const ReducibleFn& reducible);
  void store_engine_pnl(double pnl);  // pnl_mu_ held

  const RiskConfig config_;
  MonotonicClock clock_;
  const MonotonicInstant::duration dedup_window_;
  std::atomic<double> daily_pnl_{0.0};
  std::atomic<double> daily_baseline_{0.0};
  mutable std::mutex pnl_mu_;
  bool pnl_pushed_ = false;  // guarded by pnl_mu_
  std::atomic<bool> warned_no_capital_{false};
  TokenBucket rate_limiter_;
  mutable std::shared_mutex reason_mu_;
  std::optional<std::string> kill_switch_reason_;  // guarded by reason_mu_
  mutable std::mutex recent_mu_;
  std::unordered_map<std::uint64_t, MonotonicInstant, FingerprintHash> recent_orders_;  // guarded by recent_mu_
  std::atomic<bool> kill_switch_active_{false};
};

}  // namespace zv
