#include "engine/risk.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "core/log.hpp"
#include "core/siphash.hpp"

namespace zv {

namespace {

constexpr std::string_view kTarget = "_zorvane::risk";

static_assert(std::atomic<double>::is_always_lock_free, "daily P&L cells must be single 64-bit atomics");

MonotonicClock or_steady(MonotonicClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

// now - then, or zero when the clock reads earlier.
MonotonicInstant::duration saturating_since(MonotonicInstant now, MonotonicInstant then) {
  return now > then ? now - then : MonotonicInstant::duration::zero();
}

// dedup_window_ms as a clock duration (whole seconds = ms / 1000, nanoseconds =
// (ms mod 1000) * 1e6). A window too long for the clock's representation
// saturates, which no age can reach.
MonotonicInstant::duration window_of(std::uint64_t ms) {
  using D = MonotonicInstant::duration;
  const std::uint64_t whole_secs = ms / 1000;
  const std::uint64_t nanos = (ms % 1000) * 1'000'000ULL;
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count()) - 1;
  if (whole_secs >= kMaxSecs) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(whole_secs)) +
                                       std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ static_cast<std::uint64_t>(rd());
  }();
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fingerprint

std::uint64_t order_fingerprint(std::string_view market_id, Side side, OrderSide order_side, double size,
                                double price) {
  SipHasher13 h(0, 0);
  h.write_str(market_id);  // the bytes, then 0xff
  h.write_u64(static_cast<std::uint64_t>(side));
  h.write_u64(static_cast<std::uint64_t>(order_side));
  h.write_f64(size);
  h.write_f64(price);
  return h.finish();
}

std::uint64_t fingerprint(const OrderRequest& r) {
  return order_fingerprint(r.market_id, r.side, r.order_side, r.size, r.price);
}

// ---------------------------------------------------------------------------
// TokenBucket

TokenBucket::TokenBucket(std::uint32_t sustained, std::uint32_t burst, MonotonicClock clock)
    : clock_(or_steady(std::move(clock))),
      sustained_(sustained),
      burst_(burst),
      tokens_(static_cast<double>(burst)),
      last_refill_(clock_()) {}

bool TokenBucket::try_acquire() {
  const std::lock_guard<std::mutex> lock(mu_);
  const MonotonicInstant now = clock_();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(saturating_since(now, last_refill_)).count();
  const double elapsed =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  tokens_ = std::fmin(tokens_ + elapsed * (static_cast<double>(sustained_) / 60.0), static_cast<double>(burst_));
  last_refill_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

double TokenBucket::tokens() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}

// ---------------------------------------------------------------------------
// RiskManager

std::size_t RiskManager::FingerprintHash::operator()(std::uint64_t fp) const noexcept {
  // splitmix64 finaliser over the fingerprint under the process key.
  std::uint64_t z = fp ^ process_hash_key();
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

RiskManager::RiskManager(RiskConfig config, MonotonicClock clock)
    : config_(std::move(config)),
      clock_(or_steady(std::move(clock))),
      dedup_window_(window_of(config_.dedup_window_ms)),
      rate_limiter_(config_.rate_limit_sustained, config_.rate_limit_burst, clock_) {}

void RiskManager::check_order(const OrderRequest& req, double position, double portfolio_notional,
                              std::optional<double> exposure_size, const ReducibleFn& reducible,
                              const NettedOrder* netted) {
  if (std::optional<SdkError> refused =
          order_refusal(req, position, portfolio_notional, exposure_size, reducible, netted))
    throw std::move(*refused);
}

std::optional<SdkError> RiskManager::order_refusal(const OrderRequest& req, double position,
                                                   double portfolio_notional, std::optional<double> exposure_size,
                                                   const ReducibleFn& reducible, const NettedOrder* netted) {
  const bool is_limit = req.order_type == OrderType::Limit;
  // At a netting venue an order reduces only when it opens nothing.
  const bool is_sell = netted ? !(netted->opens > kRiskEpsilon) : req.order_side == OrderSide::Sell;
  const double exposure = exposure_size.value_or(req.size);

  // 1. Kill switch.
  if (kill_switch_active_.load()) {
    std::string reason;
    {
      const std::shared_lock<std::shared_mutex> lock(reason_mu_);
      reason = kill_switch_reason_.value_or("unknown");
    }
    return SdkError(RiskError::kill_switch_active(std::move(reason)));
  }

  // 2. Price range (limit orders only); the bounds themselves are allowed.
  if (is_limit && (std::isnan(req.price) || req.price < config_.price_min || req.price > config_.price_max)) {
    return SdkError(RiskError::invalid_price(req.price, config_.price_min, config_.price_max));
  }

  // 3. Size: > 0 (NaN refused) and <= max_order_size.
  if (!(req.size > 0.0) || req.size > config_.max_order_size) {
    return SdkError(RiskError::invalid_size(req.size, config_.max_order_size));
  }

  // 4. Projected position.
  double projected_position;
  if (netted) {
    projected_position = std::fmax(position - netted->closes, 0.0) + netted->opens;
  } else if (is_sell) {
    if (sell_exceeds_position(exposure, position)) {
      ZV_LOG(log::Level::Warn, kTarget, "sell exceeds tracked position \u2014 potential naked short",
             log::text("market", req.market_id), log::num("sell_size", exposure), log::num("position", position));
    }
    projected_position = std::fmax(position - exposure, 0.0);
  } else {
    projected_position = position + exposure;
  }
  if (projected_position > config_.max_position_per_market) {
    return SdkError(
        RiskError::position_limit_exceeded(req.market_id, projected_position, config_.max_position_per_market));
  }

  // 5. Projected notional; market orders are valued at price_max.
  const double valuation = is_limit ? req.price : config_.price_max;
  const double order_notional = exposure * valuation;
  const double projected_notional =
      netted ? std::fmax(portfolio_notional - netted->closes * (is_limit ? netted->close_price : valuation), 0.0) +
                   netted->opens * (is_limit ? netted->open_price : valuation)
      : is_sell ? std::fmax(portfolio_notional - order_notional, 0.0)
                : portfolio_notional + order_notional;
  if (projected_notional > config_.max_portfolio_notional) {
    return SdkError(RiskError::portfolio_notional_exceeded(projected_notional, config_.max_portfolio_notional));
  }

  // 6. Daily drawdown: the day's loss as a share of the capital.
  if (std::optional<SdkError> refused = drawdown_refusal(is_sell, netted ? netted->closes : exposure, reducible))
    return refused;

  // 7. Duplicate window (limit orders only). A zero window can refuse
  // nothing, so it keeps no fingerprints either.
  const bool windowed = is_limit && dedup_active();
  const std::uint64_t fp = windowed ? fingerprint(req) : 0;
  if (windowed && is_duplicate(fp)) {
    // The window goes in the text, with the setting that changes it.
    return SdkError(RiskError{RiskError::Kind::DuplicateOrder, {}, static_cast<double>(config_.dedup_window_ms)});
  }

  // 8. Rate limit. A refused order never went on, so it must not block an
  // identical retry as a duplicate.
  if (!rate_limiter_.try_acquire()) {
    if (windowed) forget_fingerprint(fp);
    // The bucket's refill and capacity go in the text, with the settings that change them.
    return SdkError(RiskError{RiskError::Kind::RateLimitExceeded, {}, static_cast<double>(config_.rate_limit_sustained),
                              static_cast<double>(config_.rate_limit_burst)});
  }
  return std::nullopt;
}

std::optional<SdkError> RiskManager::drawdown_refusal(bool is_sell, double sell_size, const ReducibleFn& reducible) {
  const double pnl = daily_pnl_.load(std::memory_order_relaxed);
  if (!(pnl < 0.0)) return std::nullopt;  // a gain or a flat day is no drawdown
  const double capital = daily_baseline_.load(std::memory_order_relaxed);
  if (!(capital > kRiskEpsilon)) {
    // Without a capital no percentage can be measured; guessing one (or
    // calling every loss 100 %) would refuse or pass orders for no reason.
    // A limit at the largest double could refuse nothing whatever the capital
    // (zorvane.backtest's own limits): its absence is no news.
    const bool limit_could_act = config_.max_daily_drawdown_pct < std::numeric_limits<double>::max();
    if (limit_could_act && pnl < -kRiskEpsilon && !warned_no_capital_.exchange(true, std::memory_order_relaxed)) {
      ZV_LOG(log::Level::Warn, kTarget,
             "daily drawdown limit not applied: no capital set (call set_daily_baseline with the capital)",
             log::num("daily_pnl", pnl), log::num("max_daily_drawdown_pct", config_.max_daily_drawdown_pct));
    }
    return std::nullopt;
  }
  const double drawdown = -pnl / capital * 100.0;
  if (drawdown > config_.max_daily_drawdown_pct) {
    if (is_sell && reducible && sell_only_reduces(sell_size, reducible())) return std::nullopt;
    // The capital goes in the text, with the settings that change the limit.
    return SdkError(RiskError{RiskError::Kind::DailyDrawdownExceeded, {}, drawdown, config_.max_daily_drawdown_pct,
                              capital});
  }
  return std::nullopt;
}

bool RiskManager::is_duplicate(std::uint64_t fp) {
  const MonotonicInstant now = clock_();
  const std::lock_guard<std::mutex> lock(recent_mu_);
  if (recent_orders_.size() > 128) {
    std::erase_if(recent_orders_,
                  [&](const auto& entry) { return saturating_since(now, entry.second) >= dedup_window_; });
  }
  const auto it = recent_orders_.find(fp);
  if (it != recent_orders_.end()) {
    if (saturating_since(now, it->second) < dedup_window_) return true;  // not refreshed
    it->second = now;
  } else {
    recent_orders_.emplace(fp, now);
  }
  return false;
}

void RiskManager::activate_kill_switch(std::optional<std::string> reason) {
  kill_switch_active_.store(true);
  const std::unique_lock<std::shared_mutex> lock(reason_mu_);
  kill_switch_reason_ = std::move(reason);
}

void RiskManager::deactivate_kill_switch() {
  kill_switch_active_.store(false);
  const std::unique_lock<std::shared_mutex> lock(reason_mu_);
  kill_switch_reason_.reset();
}

std::optional<std::string> RiskManager::kill_switch_reason() const {
  const std::shared_lock<std::shared_mutex> lock(reason_mu_);
  return kill_switch_reason_;
}

void RiskManager::update_daily_pnl(double pnl) {
  if (!std::isfinite(pnl)) {
    ZV_LOG(log::Level::Warn, kTarget, "ignoring non-finite daily PnL update", log::num("pnl", pnl));
    return;
  }
  const std::lock_guard<std::mutex> lock(pnl_mu_);
  pnl_pushed_ = true;
  daily_pnl_.store(pnl, std::memory_order_relaxed);
}

bool RiskManager::daily_pnl_pushed() const {
  const std::lock_guard<std::mutex> lock(pnl_mu_);
  return pnl_pushed_;
}

void RiskManager::store_engine_pnl(double pnl) {
  if (std::isfinite(pnl)) daily_pnl_.store(pnl, std::memory_order_relaxed);
}

void RiskManager::set_daily_baseline(double baseline) {
  if (!std::isfinite(baseline)) {
    ZV_LOG(log::Level::Warn, kTarget, "ignoring non-finite daily baseline", log::num("baseline", baseline));
    return;
  }
  daily_baseline_.store(baseline, std::memory_order_relaxed);
}

void RiskManager::forget_fingerprint(std::uint64_t fp) {
  const std::lock_guard<std::mutex> lock(recent_mu_);
  recent_orders_.erase(fp);
}

std::size_t RiskManager::recent_orders_size() const {
  const std::lock_guard<std::mutex> lock(recent_mu_);
  return recent_orders_.size();
}

}  // namespace zv
