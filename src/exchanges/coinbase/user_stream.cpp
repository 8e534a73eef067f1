// The user channel of the Coinbase client: its subscription, the order
// updates read into fills and order states, and the fill poll that asks the
// fill list only to reconcile while the channel is up.
#include <cmath>
#include <utility>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/coinbase/signing.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::coinbase";
// Quantities closer than this are the same (sizes carry at most 8 decimals).
constexpr double kQuantityTolerance = 1e-9;
// With the channel up, the fill list is still read this often, in case the
// channel missed an update.
constexpr double kSafetyPollSecs = 60.0;
// The channel sends a heartbeat every second once subscribed to them.
constexpr std::chrono::milliseconds kIdle{30'000};

namespace json = live::json;

using Kind = PushedOrderState::Kind;

std::string subscription(std::string_view channel, const std::string& token) {
  json::object o;
  o["type"] = "subscribe";
  o["channel"] = channel;
  o["jwt"] = token;
  return live::compact(o);
}

// The channel's state of an order as a pushed state, if it is one.
std::optional<Kind> state_of(std::string_view status) {
  if (status == "OPEN") return Kind::Accepted;
  if (status == "CANCELLED") return Kind::Cancelled;
  if (status == "EXPIRED") return Kind::Expired;
  if (status == "FAILED") return Kind::Rejected;
  return std::nullopt;
}

}  // namespace

CoinbaseClient::~CoinbaseClient() { stream_.reset(); }

void CoinbaseClient::start_user_stream() {
  using Step = live::AccountStream::Step;
  live::AccountStream::Settings spec;
  spec.name = "coinbase_user";
  spec.venue = "coinbase user";
  spec.log_target = kTarget;
  spec.url = net::endpoint(kUserStreamEndpoint, kUserStreamDefault);
  spec.idle_timeout = kIdle;
  // Each subscription carries a token of its own (they live two minutes).
  spec.opening = [this] {
    return std::vector<std::string>{
        subscription("user", coinbase::stream_token(api_key_name_.view(), private_key_pem_.view())),
        subscription("heartbeats", coinbase::stream_token(api_key_name_.view(), private_key_pem_.view()))};
  };
  spec.confirm = [](const json::value& msg) {
    live::AccountStream::Reply reply;
    const std::string type = live::text_or_empty(live::member(msg, "type"));
    if (type == "error") {
      reply.step = Step::Refused;
      reply.why = live::text_or_empty(live::member(msg, "message"));
      return reply;
    }
    if (live::text_or_empty(live::member(msg, "channel")) != "subscriptions") return reply;
    // The venue lists every channel the connection holds.
    if (const json::value* events = live::member(msg, "events"); events && events->is_array())
      for (const json::value& e : events->get_array())
        if (const json::value* subs = live::member(e, "subscriptions"); subs && live::member(*subs, "user"))
          reply.step = Step::Ready;
    return reply;
  };
  spec.on_open = [this] { last_sequence_.store(-1); };
  spec.on_subscribed = [this] { reconcile_due_.store(true); };
  spec.on_message = [this](const json::value& msg) { on_stream_message(msg); };
  stream_ = std::make_unique<live::AccountStream>(std::move(spec));
}

void CoinbaseClient::on_stream_message(const json::value& msg) {
  // One sequence runs through every message of a connection: a number
  // skipped is a message missed, which the fill list then makes good.
  if (const json::value* seq = live::member(msg, "sequence_num"); seq && (seq->is_int64() || seq->is_uint64())) {
    const std::int64_t n = seq->is_int64() ? seq->get_int64() : static_cast<std::int64_t>(seq->get_uint64());
    const std::int64_t last = last_sequence_.exchange(n);
    if (last >= 0 && n != last + 1) {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: user stream sequence gap, reconciling fills",
             log::num("expected", last + 1), log::num("got", n));
      reconcile_due_.store(true);
    }
  }
  const std::string type = live::text_or_empty(live::member(msg, "type"));
  if (type == "error") {
    ZV_LOG(log::Level::Warn, kTarget, "coinbase: user stream error",
           log::text("message", live::text_or_empty(live::member(msg, "message"))));
    return;
  }
  if (live::text_or_empty(live::member(msg, "channel")) != "user") return;
  const auto stamp = live::as_text(live::member(msg, "timestamp"));
  double when = stamp ? coinbase::parse_trade_time(*stamp) : 0.0;
  if (!(when > 0.0)) when = now_unix();
  bool woke = false;
  if (const json::value* events = live::member(msg, "events"); events && events->is_array())
    for (const json::value& e : events->get_array())
      if (const json::value* orders = live::member(e, "orders"); orders && orders->is_array())
        for (const json::value& o : orders->get_array()) on_stream_order(o, when, woke);
  if (woke) states_.wake();
}

void CoinbaseClient::on_stream_order(const json::value& o, double when, bool& woke) {
  const std::string id = live::text_or_empty(live::member(o, "order_id"));
  if (id.empty()) return;
  const std::string status = live::text_or_empty(live::member(o, "status"));
  const bool ours = states_.knows(id);

  const json::value* cumulative_v = live::member(o, "cumulative_quantity");
  const double cumulative = live::number_or_zero(cumulative_v);
  // A filled figure that is not a finite non-negative number (or not a
  // number at all) says nothing of the order's fills: refused and told, and
  // the fill list asked instead; the order's state still counts.
  const bool bad_cumulative =
      cumulative_v && !cumulative_v->is_null() &&
      (!(std::isfinite(cumulative) && cumulative >= 0.0) ||
       (cumulative_v->is_string() && !live::parse_decimal(std::string_view(cumulative_v->get_string()))) ||
       !(cumulative_v->is_number() || cumulative_v->is_string()));
  if (bad_cumulative) {
    const std::string shown = cumulative_v->is_string() ? std::string(cumulative_v->get_string())
                                                        : live::compact(*cumulative_v);
    ZV_LOG(log::Level::Warn, kTarget,
           "coinbase: order update's fill refused, its cumulative_quantity is not a number of 0 or more",
           log::text("order_id", std::string_view(id).substr(0, 100)),
           log::text("cumulative_quantity", std::string_view(shown).substr(0, 40)));
    reconcile_due_.store(true);
  }
  const double avg = live::number_or_zero(live::member(o, "avg_price"));
  const double fees = live::number_or_zero(live::member(o, "total_fees"));
  // The venue's filled size of an order of ours, for its audit; one named
  // on another product is not taken.
  if (!bad_cumulative && (ours || markets_.knows(id)) && std::isfinite(cumulative) && cumulative >= 0.0 &&
      live::text_or_empty(live::member(o, "product_id")) == markets_.market_of(id).value_or(""))
    note_venue_order(id, cumulative,
                     status == "FILLED" || status == "CANCELLED" || status == "EXPIRED" || status == "FAILED");
  if (!bad_cumulative && cumulative > kQuantityTolerance) {
    // Another session's or program's order is theirs to book; one whose
    // placement this client has not heard back from yet is left to the fill
    // list, which books it once the order is known.
    const bool known = ours || markets_.knows(id);
    std::optional<Fill> fill;
    bool unreadable = !known || !(std::isfinite(avg) && avg > 0.0) || !std::isfinite(fees);
    // A fill's direction is never assumed: an update without a readable
    // order_side is left to the fill list.
    const std::string side = live::text_or_empty(live::member(o, "order_side"));
    const bool sell = ascii_iequals(side, "sell");
    if (!sell && !ascii_iequals(side, "buy")) unreadable = true;
    // Our order's id on another product: told, and left to the fill list.
    if (!unreadable && !markets_.admits("coinbase", kTarget, id + ":" + fmt_float(cumulative), id,
                                        live::text_or_empty(live::member(o, "product_id"))))
      unreadable = true;
    if (!unreadable)
      handed_.with([&](live::BoundedMap<std::string, Handed>& m) {
        Handed* h = m.find(id);
        if (!h) {
          m.put(id, Handed{});
          h = m.find(id);
        }
        const double size = cumulative - h->booked;
        if (size <= kQuantityTolerance) return;
        // What was handed out before at prices this client does not know
        // (an order taken over at a restart): the fill list tells this one.
        if (!std::isfinite(h->notional) || !std::isfinite(h->fees)) {
          unreadable = true;
          return;
        }
        // The update gives the order's average price and total fees: this
        // fill's are what they add to what was handed out before.
        double price = h->booked > kQuantityTolerance ? (cumulative * avg - h->notional) / size : avg;
        if (!(std::isfinite(price) && price > 0.0) || std::fabs(price - avg) <= 1e-9 * avg) price = avg;
        const double fee = std::max(fees - h->fees, 0.0);
        Fill f;
        f.fill_id = id + ":" + fmt_float(cumulative);
        f.order_id = id;
        f.market_id = live::text_or_empty(live::member(o, "product_id"));
        f.side = Side::Long;
        f.order_side = sell ? OrderSide::Sell : OrderSide::Buy;
        f.price = price;
        f.size = size;
        f.fee = fee;
        f.timestamp = when;
        f.is_maker = false;
        f.exchange = "coinbase";
        f.multiplier = 1.0;
        h->booked = cumulative;
        h->notional = cumulative * avg;
        h->fees = std::max(fees, h->fees);
        fill = std::move(f);
      });
    if (unreadable) {
      reconcile_due_.store(true);
    } else if (fill) {
      ZV_LOG(log::Level::Debug, kTarget, "coinbase: fill pushed by the user stream", log::text("order_id", id),
             log::num("size", fill->size));
      pushed_fills_.with([&](std::vector<Fill>& v) { v.push_back(std::move(*fill)); });
      woke = true;
    }
  }

  const auto kind = state_of(status);
  if (!kind) return;
  PushedOrderState s;
  s.kind = *kind;
  s.order_id = id;
  s.reason = live::text_or_empty(live::member(o, *kind == Kind::Rejected ? "reject_reason" : "cancel_reason"));
  s.timestamp = when;
  if (!states_.push(std::move(s))) return;
  // Nothing of it rests: cancels by market no longer reach for it.
  if (*kind != Kind::Accepted) book_.forget({id});
  woke = true;
}

void CoinbaseClient::note_placed(const std::string& order_id) {
  const auto queued = states_.placed(order_id);
  for (const PushedOrderState& s : queued)
    if (s.kind != Kind::Accepted) book_.forget({order_id});
  if (!queued.empty()) states_.wake();
}

std::vector<Fill> CoinbaseClient::beyond_handed(std::vector<Fill> listed) {
  std::vector<Fill> out;
  out.reserve(listed.size());
  for (Fill& f : listed) {
    if (f.order_id.empty()) {
      out.push_back(std::move(f));
      continue;
    }
    double take = 0.0;
    handed_.with([&](live::BoundedMap<std::string, Handed>& m) {
      Handed* h = m.find(f.order_id);
      if (!h) {
        m.put(f.order_id, Handed{});
        h = m.find(f.order_id);
      }
      // The trade covers the order's quantity from `listed` before it to
      // `listed` after; what of that the stream already handed out is left.
      h->listed += f.size;
      const double fresh = h->listed - std::max(h->booked, h->listed - f.size);
      if (fresh <= kQuantityTolerance) return;
      take = std::min(f.size, fresh);
      h->booked = std::max(h->booked, h->listed);
      h->notional += f.price * take;
      h->fees += f.fee * (take / f.size);
    });
    if (take <= kQuantityTolerance) {
      ZV_LOG(log::Level::Debug, kTarget, "coinbase: listed fill already handed out by the user stream",
             log::text("fill_id", f.fill_id), log::text("order_id", f.order_id));
      continue;
    }
    if (take < f.size - kQuantityTolerance) {
      f.fee *= take / f.size;
      f.size = take;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool CoinbaseClient::rest_poll_due() {
  if (!stream_ || !stream_->connected()) return true;
  const double now = now_unix();
  return reconcile_due_.exchange(false) ||
         last_rest_poll_.with([&](const double& last) { return now - last >= kSafetyPollSecs; });
}

std::vector<Fill> CoinbaseClient::poll_fills() {
  // Only a fully filled order leaves the tracker; a partly filled one is live.
  return book_.poll(
      kTarget,
      [&] {
        std::vector<Fill> out = pushed_fills_.with([](std::vector<Fill>& v) { return std::exchange(v, {}); });
        if (rest_poll_due()) {
          last_rest_poll_.with([](double& t) { t = now_unix(); });
          try {
            for (Fill& f : beyond_handed(fetch_fills())) out.push_back(std::move(f));
          } catch (const SdkError& e) {
            // Asked again at the next poll rather than at the safety interval.
            if (stream_) reconcile_due_.store(true);
            ZV_LOG(log::Level::Warn, kTarget, "coinbase: fill polling error", log::text("error", e.message()));
          }
        }
        note_booked(out);
        // After the walk: what it read is booked before orders are held to the venue's figures.
        try {
          std::vector<Fill> late = audit_orders();
          note_booked(late);
          for (Fill& f : late) out.push_back(std::move(f));
        } catch (const SdkError& e) {
          ZV_LOG(log::Level::Warn, kTarget, "coinbase: order audit error", log::text("error", e.message()));
        }
        return out;
      },
      [](Placed& p, const Fill& f) {
        p.filled += f.size;
        return p.filled >= p.size * (1.0 - kQuantityTolerance);
      });
}

void CoinbaseClient::set_push_listener(std::function<void()> wake) { states_.set_listener(std::move(wake)); }

std::optional<FeedMetrics> CoinbaseClient::stream_metrics() const {
  if (!stream_) return std::nullopt;
  return stream_->metrics();
}

bool CoinbaseClient::streaming() const { return stream_ && stream_->connected(); }

std::vector<PushedOrderState> CoinbaseClient::take_order_states() { return states_.take(); }

}  // namespace zv
