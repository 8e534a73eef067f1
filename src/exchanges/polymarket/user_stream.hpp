// Polymarket's authenticated user channel (/ws/user), run by the venues'
// account stream runner: each frame's events are handed to the client, and
// every subscription is reported so the client can reconcile over REST what
// it may have missed while the stream was down.
//
// The channel acknowledges a subscription with nothing and drops a
// connection whose credentials it refuses; it answers a text "PING" with a
// text "PONG". The answer to the PING sent after the subscription is what
// tells a subscription taken.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exchanges/live/account_stream.hpp"
#include "exchanges/live/json.hpp"
#include "feeds/records.hpp"

namespace zv::polymarket {

// The environment variable that switches the user channel off ("0", "false",
// "off", "no"); unset or empty leaves it on for a client with API
// credentials (off, fills are listed over REST at every poll), and any other
// value is refused by name, as every switch is (core/switches.hpp).
inline constexpr const char* kUserStreamVariable = "ZORVANE_POLYMARKET_USER_STREAM";
bool user_stream_enabled();
// The fixed host of the user channel (ZORVANE_ENDPOINTS name); the path
// /ws/user is added to it.
inline constexpr const char* kUserEndpoint = "polymarket_user";

// Where the user channel of a client whose CLOB base is `clob_base` is
// dialled: the endpoint kUserEndpoint when it is set, or when the base is the
// venue's own; otherwise the base's host (ws:// for http://, wss:// for
// https://), so a client pointed at a test server never reaches the venue.
std::string user_stream_url(std::string_view clob_base);

// The subscription message of the user channel.
std::string user_subscription(std::string_view api_key, std::string_view secret, std::string_view passphrase);

class UserStream {
 public:
  struct Handlers {
    // One event object ("event_type": "trade" or "order"); on the stream's thread.
    std::function<void(const live::json::value&)> on_event;
    // A connection opened and subscribed; on the stream's thread.
    std::function<void()> on_subscribed;
    // A frame that could not be read (it may have carried a trade); on the
    // stream's thread.
    std::function<void()> on_unread;
  };

  // Starts at once; `subscription` is sent on every connection.
  UserStream(std::string url, std::string subscription, Handlers handlers);
  ~UserStream();
  UserStream(const UserStream&) = delete;
  UserStream& operator=(const UserStream&) = delete;

  // The connection's state as the feeds report theirs; connected only once
  // the subscription is taken.
  FeedMetrics metrics() const { return stream_->metrics(); }
  bool connected() const { return stream_->connected(); }

 private:
  // One frame past the handshake (or one the handshake waits through).
  void on_message(const live::json::value& doc) const;

  std::string subscription_;
  Handlers handlers_;
  // Last: its thread uses the members above and is stopped first.
  std::unique_ptr<live::AccountStream> stream_;
};

}  // namespace zv::polymarket
