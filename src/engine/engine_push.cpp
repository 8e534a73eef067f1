// What the venues' private streams push: the wake-up of a waiting runner,
// pushed fills taken through the fill path, the venue's word on an order's
// state, and fills the venue undid.
#include <cmath>

#include "core/enums.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::engine";
// Live fills remembered for a reversal: a venue undoes a fill within minutes
// (Polymarket's failed settlement on chain), never thousands of fills later.
constexpr std::size_t kReversibleFills = 10'000;

const char* state_name(PushedOrderState::Kind kind) {
  switch (kind) {
    case PushedOrderState::Kind::Accepted: return "accepted";
    case PushedOrderState::Kind::Cancelled: return "cancelled";
    case PushedOrderState::Kind::Expired: return "expired";
    case PushedOrderState::Kind::Rejected: return "rejected";
  }
  return "";
}

}  // namespace

void Engine::PushSignal::wake() {
  pushes.fetch_add(1, std::memory_order_acq_rel);
  // The lock only while someone waits: a push nobody waits for costs one
  // atomic add. A waiter counts itself before it looks at `pushes`, under
  // the lock, so this either finds it counted or it finds the push.
  if (waiters.load(std::memory_order_acquire) == 0) return;
  { std::lock_guard lk(mu); }
  cv.notify_all();
}

bool Engine::wait_pushed(std::chrono::nanoseconds timeout) {
  PushSignal& s = *push_signal_;
  const std::uint64_t taken = pushes_taken_.load(std::memory_order_acquire);
  if (s.pushes.load(std::memory_order_acquire) != taken) return true;
  if (timeout <= std::chrono::nanoseconds::zero()) return false;
  std::unique_lock lk(s.mu);
  s.waiters.fetch_add(1, std::memory_order_acq_rel);
  const bool pushed = s.cv.wait_for(lk, timeout, [&] { return s.pushes.load(std::memory_order_acquire) != taken; });
  s.waiters.fetch_sub(1, std::memory_order_acq_rel);
  return pushed;
}

Engine::PushedTake Engine::take_pushed() {
  PushedTake out;
  // Pushes from here on wake the next wait.
  pushes_taken_.store(push_signal_->pushes.load(std::memory_order_acquire), std::memory_order_release);
  for (auto& [name, venue] : exchanges_) {
    if (!live_venues_.contains(name)) continue;
    std::vector<ReversedFill> reversals = venue->take_reversed_fills();
    std::vector<PushedOrderState> states = venue->take_order_states();
    // Only a venue with a stream is asked: its client hands over what was
    // pushed, and asks over REST only to reconcile (a resubscription wakes
    // the engine for that before the stream counts as connected). A
    // reversal takes its venue's fills first: the fill it undoes may still
    // wait there.
    if (!reversals.empty() || venue->streaming() || venue->stream_metrics()) {
      std::vector<Fill> fills = venue->poll_fills();
      if (!fills.empty()) out.fills += static_cast<std::uint32_t>(process_fills_in_place(fills));
    }
    for (const ReversedFill& r : reversals)
      if (std::optional<Fill> undone = reverse_fill(name, r)) out.reversed.push_back(std::move(*undone));
    for (const PushedOrderState& s : states)
      if (apply_order_state(name, s)) ++out.orders;
  }
  return out;
}

bool Engine::apply_order_state(const std::string& venue, const PushedOrderState& state) {
  using Kind = PushedOrderState::Kind;
  const std::string& id = state.order_id;
  if (state.kind == Kind::Accepted) {
    // The engine told the acceptance when the venue answered the placement.
    if (!orders_.contains(id))
      ZV_LOG(log::Level::Debug, kTarget, "venue pushed a state of an order the engine does not know; ignored",
             log::text("exchange", venue), log::text("order_id", id), log::text("state", state_name(state.kind)));
    return false;
  }
  const std::string reason =
      !state.reason.empty() ? state.reason : state.kind == Kind::Rejected ? "rejected by the venue" : "venue cancelled";
  std::vector<Fill> spilled;
  bool held = false, parked = false;
  {
    std::lock_guard lk(parked_mu_);
    held = orders_.contains(id);
    // An order still being placed: its close waits for it, as a simulated venue's does.
    if (!held && placing_on(venue)) {
      parked_slot(venue, id, spilled).closed_reason = reason;
      parked = true;
    }
  }
  apply_strays(spilled);
  if (!held) {
    if (!parked)
      ZV_LOG(log::Level::Info, kTarget, "venue pushed a state of an order the engine does not know; ignored",
             log::text("exchange", venue), log::text("order_id", id), log::text("state", state_name(state.kind)),
             log::text("reason", reason));
    return false;
  }
  if (state.kind == Kind::Rejected) {
    std::optional<Order> o = change_order("order_venue_rejected", [&] { return orders_.mark_rejected(id, reason); });
    if (!o) return false;
    release_fingerprint(*o);
    if (order_events_on_.load(std::memory_order_relaxed)) [[unlikely]]
      keep_order_event(OrderEvent::Kind::Refused, o->id, o->market_id, o->side, o->order_side, o->price,
                       o->remaining_size, reason, venue, OrderEvent::RefusedBy::Venue);
    ZV_LOG(log::Level::Warn, kTarget, "order rejected by the venue after it was accepted", log::text("order_id", id),
           log::text("exchange", venue), log::text("reason", reason));
    return true;
  }
  const bool expired = state.kind == Kind::Expired;
  std::optional<Order> o = change_order(expired ? "order_venue_expired" : "order_venue_cancelled",
                                        [&] { return orders_.cancel_if_open(id, reason); });
  if (!o) return false;  // closed already (its own cancel, a fill, an earlier push)
  note_order_event(expired ? OrderEvent::Kind::Expired : OrderEvent::Kind::Cancelled, *o, reason);
  release_fingerprint(*o);
  ZV_LOG(log::Level::Info, kTarget, expired ? "order expired at the venue" : "order cancelled by the venue",
         log::text("order_id", id), log::text("exchange", venue), log::text("reason", reason));
  return true;
}

void Engine::note_reversible(const Fill& f) {
  if (!live_venues_.contains(f.exchange)) return;
  Reversible r{f, 0.0, 0.0, false};
  if (f.order_side == OrderSide::Sell)
    if (const std::optional<Position> held = positions_.get(f.market_id, f.side)) {
      r.closed = std::min(held->size, f.size);
      r.avg_before = held->avg_entry_price;
    }
  std::lock_guard lk(reversible_mu_);
  auto [it, fresh] = reversible_.try_emplace(f.fill_id, std::move(r));
  if (!fresh) return;
  reversible_order_.push_back(f.fill_id);
  if (reversible_order_.size() > kReversibleFills) {
    reversible_.erase(reversible_order_.front());
    reversible_order_.pop_front();
  }
}

std::optional<Fill> Engine::reverse_fill(const std::string& venue, const ReversedFill& reversal) {
  Reversible rec;
  {
    std::lock_guard lk(reversible_mu_);
    auto it = reversible_.find(reversal.fill_id);
    if (it == reversible_.end() || it->second.reversed) {
      ZV_LOG(log::Level::Error, kTarget,
             it == reversible_.end()
                 ? "venue reversed a fill this engine did not apply in this process; check positions and cash"
                 : "venue reversed a fill already reversed; ignored",
             log::text("exchange", venue), log::text("fill_id", reversal.fill_id),
             log::text("reason", reversal.reason));
      return std::nullopt;
    }
    it->second.reversed = true;
    rec = it->second;
  }
  const Fill& f = rec.fill;
  const double at = run_now();
  double short_by = 0.0;
  {
    std::unique_lock<FairMutex> lk;
    if (db_) lk = std::unique_lock<FairMutex>(db_mu_);
    short_by = positions_.reverse_fill(f, rec.closed, rec.avg_before);
    if (db_)
      run_database_locked("insert_fill_reversal", [&](Database& db) {
        db.insert_fill_reversal(f, reversal.reason, at, rec.closed, rec.avg_before);
      });
  }
  refresh_daily_pnl();
  ZV_LOG(log::Level::Warn, kTarget, "fill reversed by the venue; its position and P&L are booked back",
         log::text("exchange", venue), log::text("fill_id", f.fill_id), log::text("order_id", f.order_id),
         log::text("market", f.market_id), log::display("side", enum_name(f.order_side)), log::num("price", f.price),
         log::num("size", f.size), log::num("fee", f.fee), log::text("reason", reversal.reason));
  if (short_by > 0.0)
    ZV_LOG(log::Level::Error, kTarget,
           "reversed buy was partly sold since; the position could not give all of it back, check the venue",
           log::text("fill_id", f.fill_id), log::num("not_held", short_by));
  Fill undone = f;
  undone.size = -f.size;
  undone.fee = -f.fee;
  undone.timestamp = at;
  return undone;
}

}  // namespace zv
