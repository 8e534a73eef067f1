// Polymarket's user channel on the venues' account stream runner.
#include "exchanges/polymarket/user_stream.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/ascii.hpp"
#include "core/switches.hpp"
#include "crypto/hmac.hpp"
#include "net/endpoints.hpp"

namespace zv::polymarket {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";
constexpr const char* kStreamName = "polymarket_user";
// The venue answers a text "PING" with "PONG".
constexpr std::string_view kPing = "PING";
constexpr std::string_view kPong = "PONG";
// Each PING is answered: a connection silent this long is reopened (and the
// fills reconciled).
constexpr std::chrono::milliseconds kIdle{50'000};
// The venue asks for a PING every 10 seconds.
constexpr std::chrono::milliseconds kPingEvery{10'000};

namespace json = live::json;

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

void UserStream::on_message(const json::value& doc) const {
  if (!handlers_.on_event) return;
  // One event, or a list of them.
  if (doc.is_array()) {
    for (const json::value& e : doc.get_array())
      if (e.is_object()) handlers_.on_event(e);
  } else if (doc.is_object()) {
    handlers_.on_event(doc);
  }
}

UserStream::UserStream(std::string url, std::string subscription, Handlers handlers)
    : subscription_(std::move(subscription)), handlers_(std::move(handlers)) {
  live::AccountStream::Settings s;
  s.name = kStreamName;
  s.venue = "polymarket user";
  s.log_target = kTarget;
  s.url = std::move(url);
  s.idle_timeout = kIdle;
  s.backoff_cap_ms = 30'000;
  s.opening = [this] { return std::vector<std::string>{subscription_}; };
  // The PING goes right after the subscription and every 10 s after; the
  // first PONG shows the subscription taken (events pushed before it are
  // the account's news all the same).
  s.keepalive_text = std::string(kPing);
  s.keepalive_interval = kPingEvery;
  s.keepalive_from_opening = true;
  s.is_keepalive_answer = [](std::string_view text) { return text == kPong; };
  s.answer_confirms = true;
  s.ended_while_subscribing =
      "connection dropped after subscribing (the venue refuses the API credentials this way; fills are polled "
      "over REST until it subscribes)";
  s.on_subscribed = [this] {
    if (handlers_.on_subscribed) handlers_.on_subscribed();
  };
  s.on_message = [this](const json::value& doc) { on_message(doc); };
  s.on_unread = [this] {
    if (handlers_.on_unread) handlers_.on_unread();
  };
  stream_ = std::make_unique<live::AccountStream>(std::move(s));
}

UserStream::~UserStream() {
  stream_.reset();
  crypto::wipe_string(subscription_);
}

}  // namespace zv::polymarket
