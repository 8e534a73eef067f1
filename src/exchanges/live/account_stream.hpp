// A venue's private stream of the account's orders and fills, run on the
// feeds' reconnecting WebSocket loop on a thread of its own. The client gives
// the URL, the upgrade's headers and what to send on each connection (made
// afresh each time: credentials that expire), and how to read the venue's
// answers until the subscription holds; every frame after goes to the
// client, and every completed subscription is reported so the client can
// reconcile over REST what it may have missed while the stream was down.
// A venue whose keep-alive is answered in plain text rather than JSON says
// how to know that answer, which is then taken at any point, the handshake
// included (and may be what confirms its subscription).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "exchanges/live/json.hpp"
#include "feeds/records.hpp"

namespace zv::feeds {
struct FeedState;
class FeedTaskContext;
class ShutdownSignal;
}  // namespace zv::feeds

namespace zv::live {

// A venue stream's switch (ZORVANE_<VENUE>_USER_STREAM): on unless the
// variable says off; a value that says neither is refused by name (ArgError),
// as every switch is read (core/switches.hpp).
bool stream_switched_on(const char* variable);

class AccountStream {
 public:
  // An account's news comes a few orders or fills a frame; a snapshot lists
  // a few thousand fills at most.
  static constexpr std::size_t kMaxFrameBytes = std::size_t{4} << 20;
  // What one frame of the handshake says.
  enum class Step { Wait, Ready, Refused };
  struct Reply {
    Reply(Step s = Step::Wait) : step(s) {}  // NOLINT(google-explicit-constructor): a bare Step reads as a Reply
    Step step;
    std::string send;  // Wait: sent next, when not empty (a reply the venue expects)
    // Refused: the venue's words (empty: the frame itself); otherwise, when
    // not empty, a complaint that is recorded while the handshake goes on.
    std::string why;
  };
  using Judge = std::function<Reply(const json::value&)>;

  struct Settings {
    std::string name;   // the stream's name in its metrics ("hyperliquid_user")
    std::string venue;  // starts its log texts ("hyperliquid user")
    const char* log_target = "";
    std::string url;
    // Headers of each upgrade request (credentials, a signature of the
    // moment); null: none. What it throws fails that opening.
    std::function<std::vector<std::pair<std::string, std::string>>()> upgrade_headers;
    // Frames the venue sends before it takes subscriptions, each read until
    // one is Ready (null: subscribe at once).
    Judge greeting;
    // Sent in order on every connection, made for each (null: nothing).
    std::function<std::vector<std::string>()> opening;
    // The venue's answers to the opening: frames are read until
    // `confirmations` of them were Ready (null or 0: none awaited).
    Judge confirm;
    std::size_t confirmations = 1;
    // A Refused frame of either phase drops the connection, which is opened
    // again after the back-off.
    //
    // What a connection that ends while the opening's answers are awaited
    // means at this venue (empty: "connection ended while subscribing"); it
    // names the failure in the log and the stream's last error.
    std::string ended_while_subscribing;
    //
    // Sent while the connection streams, for venues that drop a silent client.
    std::string keepalive_text;
    std::chrono::milliseconds keepalive_interval{0};
    // The keep-alive also runs from the opening on, through the rest of the
    // handshake: sent at once, then at its interval (a venue that wants it
    // from the subscription on).
    bool keepalive_from_opening = false;
    // Whether a frame is the venue's answer to the keep-alive when that
    // answer is plain text, not JSON (null: none is). Read at any point, the
    // handshake included, such a frame only shows that the connection lives:
    // it is handed to no one, is no update and is no unread frame.
    std::function<bool(std::string_view)> is_keepalive_answer;
    // The answer to a keep-alive sent from the opening on confirms the
    // subscription (one of `confirmations`), for a venue that acknowledges
    // a subscription with nothing and drops a connection whose subscription
    // it refuses. Without `confirm`, every JSON frame before it is Wait.
    bool answer_confirms = false;
    // A connection that brings nothing for this long is opened again.
    std::chrono::milliseconds idle_timeout{60'000};
    std::uint64_t backoff_start_ms = 1'000;
    std::uint64_t backoff_cap_ms = 30'000;
    // Frames longer than this are not read: told at WARN and handed to
    // `on_unread`, as a frame that does not read as JSON is.
    std::size_t max_frame_bytes = kMaxFrameBytes;
    // Binary frames read as text (a venue that sends its JSON that way).
    bool binary_frames = false;
    // On the stream's thread: a connection opened (before its handshake);
    // the subscriptions are in place; every JSON frame but the handshake's
    // Ready and Refused ones.
    std::function<void()> on_open;
    std::function<void()> on_subscribed;
    std::function<void(const json::value&)> on_message;
    // A frame past the handshake that could not be read (too large, not
    // JSON): it may have carried the account's news (null: nothing).
    std::function<void()> on_unread;
    // Whether a frame past the handshake carried the account's news (it
    // counts as the stream's last update); null: every frame that reads.
    std::function<bool(const json::value&)> is_update;
  };

  // Starts connecting at once.
  explicit AccountStream(Settings settings);
  ~AccountStream();
  AccountStream(const AccountStream&) = delete;
  AccountStream& operator=(const AccountStream&) = delete;

  // The connection's state as the feeds report theirs.
  FeedMetrics metrics() const;
  // Connected and subscribed.
  bool connected() const { return metrics().is_connected; }

 private:
  // Hands a frame that reads as JSON to `on_message`; false otherwise.
  bool dispatch(std::string_view text);
  // The keep-alive runs from the opening on (set, with a text and interval).
  bool keeps_alive_from_opening() const;
  // The frame is the venue's plain-text answer to the keep-alive.
  bool keepalive_answer(std::string_view text) const;

  Settings settings_;
  boost::asio::io_context io_;
  std::shared_ptr<feeds::FeedState> state_;
  std::shared_ptr<feeds::ShutdownSignal> stop_;
  std::unique_ptr<feeds::FeedTaskContext> ctx_;
  std::thread thread_;
};

}  // namespace zv::live
