// What the Kalshi client's private stream pushes: fills queued for
// poll_fills, order changes of this client's orders as order states.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/kalshi/netting.hpp"
#include "exchanges/kalshi/signing.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::kalshi";
// The slow safety reconciliation while the stream is up.
constexpr double kSafetyPollSecs = 60.0;
// Fills pushed without a fee awaiting the listing, at most (a venue that
// stopped sending fees must not grow this without bound).
constexpr std::size_t kFeePendingMax = 10'000;

namespace json = live::json;

std::optional<PushedOrderState::Kind> state_kind(const json::value& msg, std::string_view status) {
  using Kind = PushedOrderState::Kind;
  if (status == "resting") return Kind::Accepted;
  if (status == "rejected") return Kind::Rejected;
  if (status == "canceled" || status == "cancelled") {
    // The venue cancels an order whose expiration time passed: that is its
    // time in force running out, not a cancel.
    const double expires = kalshi::fill_time(live::member(msg, "expiration_time"));
    const double changed = kalshi::fill_time(live::first_member(msg, {"last_update_time", "updated_time", "ts"}));
    if (expires > 0.0 && changed > 0.0 && changed >= expires) return Kind::Expired;
    return Kind::Cancelled;
  }
  // executed: its fills tell it; pending and the like: nothing yet.
  return std::nullopt;
}

}  // namespace

void KalshiClient::start_user_stream() {
  std::string url;
  try {
    url = kalshi::user_stream_url(base_);
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, "kalshi: user stream not started, fills are listed over REST",
           log::text("error", e.message()));
    return;
  }
  kalshi::UserStream::Handlers h;
  h.on_fill = [this](const json::value& m) { on_pushed_fill(m); };
  h.on_order = [this](const json::value& m) { on_pushed_order(m); };
  h.on_subscribed = [this] {
    reconcile_due_.store(true);
    wake();
  };
  h.on_gap = [this](const std::string& why) {
    ZV_LOG(log::Level::Warn, kTarget, "kalshi: user stream lost a message, reconciling over REST",
           log::text("reason", why));
    reconcile_due_.store(true);
    wake();
  };
  user_stream_ = std::make_unique<kalshi::UserStream>(
      std::move(url),
      [this] { return kalshi::access_headers(*key_, api_key_id_->str(), "GET", kalshi::kUserStreamPath); },
      std::move(h));
}

void KalshiClient::on_pushed_fill(const json::value& msg) {
  // Restated in the listing's words, so that one reader makes both.
  json::value fill = msg;
  json::object& o = fill.as_object();
  if (!o.contains("ticker"))
    if (const json::value* t = o.if_contains("market_ticker")) {
      // Copied first: inserting "ticker" may move the object's members, `t` with them.
      json::value ticker = *t;
      o["ticker"] = std::move(ticker);
    }
  if (!o.contains("created_time"))
    if (const json::value* ms = o.if_contains("ts_ms"); ms && ms->is_number())
      o["created_time"] = live::number_or_zero(ms) / 1000.0;
  if (live::text_or_empty(live::first_member(fill, {"fill_id", "trade_id"})).empty()) {
    // Without the venue's id it cannot be told from the listing's copy:
    // the listing reports it.
    ZV_LOG(log::Level::Warn, kTarget, "kalshi: pushed fill without a trade_id, reconciling over REST");
    reconcile_due_.store(true);
    wake();
    return;
  }
  if (!kalshi::names_fee(fill)) {
    // The stream may leave the fee out; the listing says it. Booked from
    // there, under the same id, so the fee is the one charged, never a 0.
    std::string id = live::text_or_empty(live::first_member(fill, {"fill_id", "trade_id"}));
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: pushed fill without its fee, taken from the listing",
           log::text("trade_id", id));
    const double now = now_unix();
    fee_pending_.with([&](auto& m) {
      if (m.size() < kFeePendingMax) m.try_emplace(std::move(id), now);
    });
    reconcile_due_.store(true);
    wake();
    return;
  }
  std::vector<Fill> out;
  if (!read_fill(fill, out, false) || out.empty()) return;
  ZV_LOG(log::Level::Debug, kTarget, "kalshi: fill pushed by the user stream", log::text("fill_id", out.front().fill_id));
  pushed_fills_.with([&](std::vector<Fill>& v) {
    for (Fill& f : out) v.push_back(std::move(f));
  });
  wake();
}

void KalshiClient::on_pushed_order(const json::value& msg) {
  const std::string id = live::text_or_empty(live::member(msg, "order_id"));
  const std::string status = live::text_or_empty(live::member(msg, "status"));
  if (id.empty()) return;
  const auto kind = state_kind(msg, status);
  if (!kind) return;
  PushedOrderState s;
  s.kind = *kind;
  s.order_id = id;
  s.reason = status;
  s.timestamp = kalshi::fill_time(live::first_member(msg, {"last_update_time", "updated_time", "ts", "created_time"}));
  if (states_.push(std::move(s))) states_.wake();
}

void KalshiClient::record_ours(const std::string& order_id) {
  // The states pushed for it while it was on its way in are now reported.
  if (!states_.placed(order_id).empty()) states_.wake();
}

void KalshiClient::release_unplaced() {
  if (!user_stream_) return;
  // The fills held while an order was on its way in may be its own now.
  if (pushed_fills_.with([](const std::vector<Fill>& v) { return !v.empty(); })) states_.wake();
}

std::vector<Fill> KalshiClient::take_pushed_fills() {
  if (submitting_.load() == 0)
    return pushed_fills_.with([](std::vector<Fill>& v) { return std::exchange(v, {}); });
  std::vector<Fill> out;
  std::vector<Fill> pushed = pushed_fills_.with([](std::vector<Fill>& v) { return std::exchange(v, {}); });
  std::vector<Fill> kept;
  for (Fill& f : pushed) (states_.knows(f.order_id) ? out : kept).push_back(std::move(f));
  if (!kept.empty())
    pushed_fills_.with([&](std::vector<Fill>& v) {
      v.insert(v.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    });
  return out;
}

void KalshiClient::listing_seen(const std::vector<std::string>& listed) {
  const double now = now_unix();
  bool wanted = false;
  fee_pending_.with([&](auto& m) {
    if (m.empty()) return;
    for (const std::string& id : listed) m.erase(id);
    for (auto it = m.begin(); it != m.end();) {
      if (now - it->second < kSafetyPollSecs) {
        wanted = true;
        ++it;
        continue;
      }
      ZV_LOG(log::Level::Warn, kTarget, "kalshi: a pushed fill is still not listed; left to the safety reconciliation",
             log::text("trade_id", it->first));
      it = m.erase(it);
    }
  });
  // The listing may lag the stream: asked again at the next poll.
  if (wanted) reconcile_due_.store(true);
}

bool KalshiClient::rest_poll_due() {
  if (!user_stream_ || !user_stream_->connected()) return true;
  if (reconcile_due_.exchange(false)) return true;
  const double now = now_unix();
  return last_rest_poll_.with([&](const double& last) { return now - last >= kSafetyPollSecs; });
}

void KalshiClient::wake() const { states_.wake(); }

void KalshiClient::set_push_listener(std::function<void()> wake) { states_.set_listener(std::move(wake)); }

std::optional<FeedMetrics> KalshiClient::stream_metrics() const {
  if (!user_stream_) return std::nullopt;
  return user_stream_->metrics();
}

bool KalshiClient::streaming() const { return user_stream_ && user_stream_->connected(); }

std::vector<PushedOrderState> KalshiClient::take_order_states() { return states_.take(); }

}  // namespace zv
