// The trade_updates stream of the Alpaca client: its authentication and
// listen messages, the fill events read into fills and the order events
// into order states.
#include <cmath>
#include <utility>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/alpaca/client.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/json.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* T = AlpacaClient::kTarget;

namespace json = live::json;
constexpr const char* kStreamName = "trade_updates";
// With the stream up, the fill activities are still read this often, in case
// the stream missed an event.
constexpr double kSafetyPollSecs = 60.0;
// The stream says nothing while the account trades nothing: the listen
// message, sent again at this interval, is answered, and a connection that
// stops answering is reopened (and the fills reconciled).
constexpr std::chrono::milliseconds kListenEvery{30'000};
constexpr std::chrono::milliseconds kIdle{90'000};

std::string listen_message() {
  json::object listen;
  listen["action"] = "listen";
  json::array streams;
  streams.emplace_back(kStreamName);
  json::object d;
  d["streams"] = std::move(streams);
  listen["data"] = std::move(d);
  return live::compact(listen);
}

using Kind = PushedOrderState::Kind;

std::optional<Kind> state_of(std::string_view event) {
  if (event == "new") return Kind::Accepted;
  if (event == "canceled") return Kind::Cancelled;
  // Replaced by another session: nothing of this order rests any more.
  if (event == "replaced") return Kind::Cancelled;
  if (event == "expired") return Kind::Expired;
  if (event == "rejected") return Kind::Rejected;
  return std::nullopt;
}

bool lists(const json::value* streams, std::string_view name) {
  if (!streams || !streams->is_array()) return false;
  for (const json::value& s : streams->get_array())
    if (live::text_or_empty(&s) == name) return true;
  return false;
}

}  // namespace

namespace alpaca {
std::string cumulative_key(std::string_view order_id, double cumulative) {
  return std::string(order_id) + "@" + fmt_float(cumulative);
}
}  // namespace alpaca

AlpacaClient::~AlpacaClient() { stream_.reset(); }

void AlpacaClient::start_trade_stream() {
  using Step = live::AccountStream::Step;
  live::AccountStream::Settings spec;
  spec.name = "alpaca_trade_updates";
  spec.venue = "alpaca trade_updates";
  spec.log_target = T;
  // The stream lives on the trading API's host.
  const std::string base = net::endpoint(kTradeStreamEndpoint, "");
  spec.url = net::join_url(base.empty() ? base_url_ : base, "/stream");
  spec.idle_timeout = kIdle;
  // The paper environment sends its JSON in binary frames.
  spec.binary_frames = true;
  spec.keepalive_text = listen_message();
  spec.keepalive_interval = kListenEvery;
  spec.opening = [this] {
    json::object auth;
    auth["action"] = "auth";
    auth["key"] = key_id_.view();
    auth["secret"] = secret_key_.view();
    return std::vector<std::string>{live::compact(auth)};
  };
  spec.confirm = [](const json::value& msg) {
    live::AccountStream::Reply reply;
    const std::string stream = live::text_or_empty(live::member(msg, "stream"));
    const json::value* data = live::member(msg, "data");
    if (stream == "authorization") {
      const std::string status = data ? live::text_or_empty(live::member(*data, "status")) : std::string();
      if (status == "authorized") {
        reply.send = listen_message();
      } else {
        reply.step = Step::Refused;
        reply.why = status;
      }
    } else if (stream == "listening") {
      if (lists(data ? live::member(*data, "streams") : nullptr, kStreamName)) {
        reply.step = Step::Ready;
      } else {
        reply.step = Step::Refused;
        reply.why = "the venue does not grant the trade_updates stream";
      }
    }
    return reply;
  };
  spec.on_subscribed = [this] { reconcile_due_.store(true); };
  spec.on_message = [this](const json::value& msg) { on_trade_update(msg); };
  // A frame that could not be read may have carried fills: the activities tell.
  spec.on_unread = [this] {
    reconcile_due_.store(true);
    states_.wake();
  };
  stream_ = std::make_unique<live::AccountStream>(std::move(spec));
}

void AlpacaClient::on_trade_update(const json::value& msg) {
  if (live::text_or_empty(live::member(msg, "stream")) != kStreamName) return;
  const json::value* data = live::member(msg, "data");
  const json::value* order = data ? live::member(*data, "order") : nullptr;
  if (!order) return;
  const std::string event = live::text_or_empty(live::member(*data, "event"));
  const std::string id = live::text_or_empty(live::member(*order, "id"));
  if (id.empty()) return;
  double when = brokerage::parse_iso_time(live::member(*data, "timestamp"));
  if (!(when > 0)) when = now_unix();
  bool woke = false;

  if (event == "fill" || event == "partial_fill") woke = take_pushed_fill(*data, *order, id, when, event == "fill");

  if (const auto kind = state_of(event)) {
    PushedOrderState s;
    s.kind = *kind;
    s.order_id = id;
    if (event == "replaced") s.reason = "replaced";
    s.timestamp = when;
    if (states_.push(std::move(s))) {
      if (*kind != Kind::Accepted) order_ended(id);
      woke = true;
    }
  }
  if (woke) states_.wake();
}

bool AlpacaClient::take_pushed_fill(const json::value& data, const json::value& order, const std::string& id,
                                    double when, bool completes) {
  const double qty = live::number_or_zero(live::member(data, "qty"));
  const double price = live::number_or_zero(live::member(data, "price"));
  const double cumulative = live::number_or_zero(live::member(order, "filled_qty"));
  if (!(std::isfinite(qty) && qty > 0 && std::isfinite(price) && price > 0 && std::isfinite(cumulative) &&
        cumulative > 0)) {
    // Without its figures the fill is left to the activities.
    ZV_LOG(log::Level::Warn, T, "alpaca: a fill event that does not read, reconciling fills",
           log::text("order_id", id));
    reconcile_due_.store(true);
    return false;
  }
  const std::string key = alpaca::cumulative_key(id, cumulative);
  std::string fill_id = live::text_or_empty(live::member(data, "execution_id"));
  if (fill_id.empty()) fill_id = key;
  std::string symbol = live::text_or_empty(live::member(order, "symbol"));
  bool ours = false;
  // An order not known (yet: the push may beat its placement's answer) is
  // left to the activities, which tell it when it is another's.
  if (!markets_.admits_ours("alpaca", T, fill_id, id, symbol, &ours, true)) {
    reconcile_due_.store(true);
    return false;
  }
  // The orders this run placed are known by id: their fills are news whatever
  // the stamp (whole seconds, or a venue clock a little behind); any other
  // order's fills are held to the client's start.
  if (!ours && !(when >= start_time_)) return false;
  // Past what the ledger says the order has left: left to the activities,
  // which tell it.
  if (!seen_cumulative_.with([&](const live::SeenIdSet& s) { return s.contains(key); }) &&
      !markets_.within_left("alpaca", T, fill_id, id, qty, true)) {
    reconcile_due_.store(true);
    return false;
  }
  if (!seen_cumulative_.with([&](live::SeenIdSet& s) { return s.insert(key); })) return false;
  note_counted(id, fill_id, qty, cumulative);
  Fill f;
  f.fill_id = std::move(fill_id);
  f.order_id = id;
  f.market_id = std::move(symbol);
  f.side = Side::Long;
  const std::string side = live::text_or_empty(live::member(order, "side"));
  f.order_side = ascii_iequals(side, "sell") ? OrderSide::Sell : OrderSide::Buy;
  f.price = price;
  f.size = qty;
  f.fee = 0.0;
  f.timestamp = when;
  f.exchange = "alpaca";
  f.multiplier = 1.0;
  std::vector<Fill> one{f};
  note_filled(one, {completes});
  pending_fills_.with([&](std::vector<Fill>& p) { p.push_back(std::move(f)); });
  ZV_LOG(log::Level::Debug, T, "alpaca: fill pushed by the trade stream", log::text("order_id", id),
         log::num("qty", qty));
  return true;
}

void AlpacaClient::order_ended(const std::string& order_id) {
  // Nothing of it rests: cancels by market no longer reach for it.
  tracker_.with([&](live::OrderTracker& t) { t.untrack(order_id); });
  open_size_.forget(order_id);
}

void AlpacaClient::note_placed(const std::string& order_id) {
  const auto queued = states_.placed(order_id);
  for (const PushedOrderState& s : queued)
    if (s.kind != Kind::Accepted) order_ended(order_id);
  if (!queued.empty()) states_.wake();
}

bool AlpacaClient::rest_poll_due() {
  if (!stream_ || !stream_->connected()) return true;
  const double now = now_unix();
  return reconcile_due_.exchange(false) ||
         last_rest_poll_.with([&](const double& last) { return now - last >= kSafetyPollSecs; });
}

void AlpacaClient::set_push_listener(std::function<void()> wake) { states_.set_listener(std::move(wake)); }

std::optional<FeedMetrics> AlpacaClient::stream_metrics() const {
  if (!stream_) return std::nullopt;
  return stream_->metrics();
}

bool AlpacaClient::streaming() const { return stream_ && stream_->connected(); }

std::vector<PushedOrderState> AlpacaClient::take_order_states() { return states_.take(); }

}  // namespace zv
