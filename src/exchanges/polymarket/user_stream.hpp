// Polymarket's authenticated user channel (/ws/user), run on the feeds'
// reconnecting WebSocket loop on a thread of its own: each text frame's
// events are handed to the client, and every opened connection is reported
// so the client can reconcile over REST what it may have missed while the
// stream was down.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "exchanges/live/json.hpp"
#include "feeds/records.hpp"

namespace zv::feeds {
struct FeedState;
class FeedTaskContext;
class ShutdownSignal;
}  // namespace zv::feeds

namespace zv::polymarket {

// The environment variable that switches the user channel off ("0", "false",
// "off", "no"); unset or any other value leaves it on for a client with API
// credentials (off, fills are listed over REST at every poll).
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
  };

  // Starts at once; `subscription` is sent on every connection.
  UserStream(std::string url, std::string subscription, Handlers handlers);
  ~UserStream();
  UserStream(const UserStream&) = delete;
  UserStream& operator=(const UserStream&) = delete;

  // The connection's state as the feeds report theirs.
  FeedMetrics metrics() const;
  bool connected() const { return metrics().is_connected; }

 private:
  std::string subscription_;
  Handlers handlers_;
  std::atomic<bool> refusal_told_{false};  // a refusal was logged since the last subscription
  boost::asio::io_context io_;
  std::shared_ptr<feeds::FeedState> state_;
  std::shared_ptr<feeds::ShutdownSignal> stop_;
  std::unique_ptr<feeds::FeedTaskContext> ctx_;
  std::thread thread_;
};

}  // namespace zv::polymarket
