// Polymarket's user channel on the feeds' WebSocket loop.
#include "exchanges/polymarket/user_stream.hpp"

#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/switches.hpp"
#include "crypto/hmac.hpp"
#include "feeds/signal.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "feeds/task.hpp"
#include "net/endpoints.hpp"

namespace zv::polymarket {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";
constexpr const char* kStreamName = "polymarket_user";
// The venue answers a text "PING" with "PONG". The first one after the
// subscription tells an accepted subscription from refused credentials,
// which the venue answers by dropping the connection.
constexpr std::string_view kPing = "PING";
constexpr std::string_view kPong = "PONG";
// Each PING is answered: a connection silent this long is reopened (and the
// fills reconciled).
constexpr std::chrono::milliseconds kIdle{50'000};
// The venue asks for a PING every 10 seconds.
constexpr std::chrono::milliseconds kPingEvery{10'000};

namespace json = live::json;

// Hands each event of a frame (one object, or a list of them) to `on_event`.
bool dispatch(std::string_view text, const UserStream::Handlers& h) {
  if (text == kPong) return false;
  std::string error;
  const auto doc = live::parse_json(text, &error);
  if (!doc) {
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: user stream frame that does not read",
           log::display("error", error));
    return false;
  }
  if (doc->is_array()) {
    for (const json::value& e : doc->get_array())
      if (e.is_object()) h.on_event(e);
  } else if (doc->is_object()) {
    h.on_event(*doc);
  }
  return true;
}

// The stream's settings are held here for as long as the loop runs.
boost::asio::awaitable<void> run(feeds::FeedTaskContext* ctx, std::shared_ptr<feeds::streaming::StreamSpec> spec) {
  co_await feeds::streaming::run_stream(*ctx, *spec);
}

}  // namespace

bool user_stream_enabled() { return env_switch(kUserStreamVariable, true); }

std::string user_stream_url(std::string_view clob_base) {
  constexpr std::string_view kPath = "/ws/user";
  const std::string ws = net::endpoint(kUserEndpoint);
  const auto trimmed = [](std::string_view b) {
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    return b;
  };
  std::string_view base = trimmed(clob_base);
  if (ws != net::endpoint_default(kUserEndpoint) || base == trimmed(net::endpoint_default("polymarket_clob")))
    return ws + std::string(kPath);
  std::string url;
  if (base.size() >= 8 && ascii_iequals(base.substr(0, 8), "https://"))
    url = "wss://" + std::string(base.substr(8));
  else if (base.size() >= 7 && ascii_iequals(base.substr(0, 7), "http://"))
    url = "ws://" + std::string(base.substr(7));
  else
    url = std::string(base);
  return url + std::string(kPath);
}

std::string user_subscription(std::string_view api_key, std::string_view secret, std::string_view passphrase) {
  json::object auth;
  auth["apiKey"] = api_key;
  auth["secret"] = secret;
  auth["passphrase"] = passphrase;
  json::object msg;
  msg["auth"] = std::move(auth);
  msg["type"] = "user";
  // No market named: the events of every market the key trades.
  msg["markets"] = json::array();
  return json::serialize(msg);
}

UserStream::UserStream(std::string url, std::string subscription, Handlers handlers)
    : subscription_(std::move(subscription)), handlers_(std::move(handlers)) {
  state_ = std::make_shared<feeds::FeedState>();
  state_->metrics.put(kStreamName, FeedMetrics{});
  auto ex = io_.get_executor();
  stop_ = std::make_shared<feeds::ShutdownSignal>(ex);
  ctx_ = std::make_unique<feeds::FeedTaskContext>(kStreamName, state_, stop_, std::make_shared<feeds::ShutdownSignal>(ex),
                                                  std::make_shared<std::atomic<bool>>(false), false, ex);

  auto spec = std::make_shared<feeds::streaming::StreamSpec>();
  spec->url = std::move(url);
  spec->idle_timeout = kIdle;
  spec->backoff_cap_ms = 30'000;
  spec->reset_on_open = false;
  spec->log_target = kTarget;
  feeds::streaming::set_stream_texts(*spec, "polymarket user", kStreamName);
  spec->handshake = [this](feeds::streaming::WsChannel& ch) -> boost::asio::awaitable<feeds::streaming::Handshake> {
    using feeds::streaming::Handshake;
    std::string error;
    if (!co_await ch.send_text(subscription_, error) || !co_await ch.send_text(std::string(kPing), error)) {
      ctx_->record_error(error);
      co_return ch.stopped() ? Handshake::Stopped : Handshake::Retry;
    }
    for (;;) {
      auto text = co_await ch.read_text();
      if (!text) {
        if (ch.stopped()) co_return Handshake::Stopped;
        const std::string why =
            "polymarket user stream: connection dropped after subscribing (the venue refuses the API credentials "
            "this way)";
        // Fills are listed over REST meanwhile: said once, not at every retry.
        if (!refusal_told_.exchange(true))
          ZV_LOG(log::Level::Warn, kTarget, why + "; fills are polled over REST until it subscribes");
        else
          ZV_LOG(log::Level::Debug, kTarget, why);
        ctx_->record_error(why);
        co_return Handshake::Retry;
      }
      if (*text == kPong) break;
      dispatch(*text, handlers_);
    }
    ZV_LOG(log::Level::Info, kTarget, "polymarket: user stream subscribed");
    refusal_told_.store(false);
    if (handlers_.on_subscribed) handlers_.on_subscribed();
    co_return Handshake::Done;
  };
  spec->keepalive_text = std::string(kPing);
  spec->keepalive_interval = kPingEvery;
  spec->on_text = [this](std::string_view text) { return dispatch(text, handlers_); };

  boost::asio::co_spawn(io_, run(ctx_.get(), std::move(spec)), boost::asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

UserStream::~UserStream() {
  stop_->raise();
  if (thread_.joinable()) thread_.join();
  crypto::wipe_string(subscription_);
}

FeedMetrics UserStream::metrics() const { return state_->metrics.get(kStreamName).value_or(FeedMetrics{}); }

}  // namespace zv::polymarket
