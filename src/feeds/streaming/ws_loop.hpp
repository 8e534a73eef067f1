// The reconnecting WebSocket loop every streaming feed runs: connect (with a
// time-out), an optional handshake, read with an idle time-out, then a doubling back-off
// before the next connection, until one of the feed's shutdown signals ends
// it. A stream supplies its URL, values, handshake and text handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "feeds/task.hpp"

namespace zv::feeds::streaming {

// A WebSocket URL split into what the connection needs.
struct WsUrl {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};

// Parses "wss://host[:port]/path?query" or "ws://..." (plain ws only to a
// loopback host). http(s) bases, as fixed-host overrides give them, count as
// ws(s). Nothing on a bad or unsafe URL.
std::optional<WsUrl> parse_ws_url(const std::string& url);

// The base for a fixed stream host: the ZORVANE_ENDPOINTS override of `name`,
// else its known default (net::known_endpoints()).
std::string stream_base(const char* name);

// The wait after `current` has been waited: doubled, at most `cap`.
std::uint64_t next_backoff(std::uint64_t current, std::uint64_t cap);

// The handshake's outcome.
enum class Handshake { Done, Retry, Refused, Stopped };

// One read from a connection. Control frames (ping, pong) are answered by
// the WebSocket layer and only restart the idle time.
struct WsFrame {
  enum Kind { Text, Binary, Closed, Eof, Error, Idle, Stopped } kind = Binary;
  std::string text;   // Text
  std::string error;  // Error
};

// Writing and reading sides a handshake gets. Each read races the shutdown
// signals and the idle time-out, so a peer that never answers cannot hold a
// handshake forever.
class WsChannel {
 public:
  virtual ~WsChannel() = default;
  virtual boost::asio::awaitable<bool> send_text(const std::string& text, std::string& error) = 0;
  virtual boost::asio::awaitable<WsFrame> read_frame() = 0;
  // The next text frame; nullopt when the connection failed, timed out or was
  // stopped (see stopped()).
  virtual boost::asio::awaitable<std::optional<std::string>> read_text() = 0;
  virtual bool stopped() const = 0;
  // Why the handshake gives this connection up (before it returns Retry):
  // the loop tells it with the stream's other failures, bounded, rather than
  // the handshake at every attempt.
  void failed(std::string why) { failure_ = std::move(why); }
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
};

// The time an opening of a stream connection may take (connect, TLS and
// WebSocket handshakes).
inline constexpr std::chrono::milliseconds kOpenTimeout{10000};

// Bytes that may be read past the end of every text handed to a stream.
inline constexpr std::size_t kTextSlack = 64;

struct StreamSpec {
  std::string url;
  std::chrono::milliseconds idle_timeout{30000};
  // The first wait after a failure; doubled after each failure up to the cap.
  std::uint64_t backoff_start_ms = 1000;
  // How long opening a connection may take, from the connect to the end of
  // the WebSocket handshake (TLS included): a server that accepts and then
  // stalls counts an error and is retried after the back-off.
  std::chrono::milliseconds open_timeout{kOpenTimeout};
  std::uint64_t backoff_cap_ms = 60000;
  // PolymarketBook resets the back-off as soon as a connection opens; the
  // others when a connection that delivered data ends.
  bool reset_on_open = false;
  const char* log_target = "";
  std::string identity_name;  // empty: none
  std::string identity_value;
  std::string connect_failed_text;
  std::string read_error_text;
  std::string idle_text;
  std::string reconnect_text;
  // Starts the line said while failures go on ("... still failing"); empty:
  // the reconnect text.
  std::string still_failing_text;
  // Where the loop's failure lines go (tests); null: the log, at `log_target`.
  std::function<void(log::Level, const std::string& message, std::vector<log::Field> fields)> report;
  // Headers the upgrade request carries, made afresh for each opening (a
  // signature over the time); null: none. A throw fails that opening with
  // its text, retried after the back-off.
  std::function<std::vector<std::pair<std::string, std::string>>()> upgrade_headers;
  // Runs after the connection opens; null: none.
  std::function<boost::asio::awaitable<Handshake>(WsChannel&)> handshake;
  // Texts on_text leaves here are sent on the connection once the frames
  // already read are handled (a stream that must resubscribe); null: none.
  std::vector<std::string>* outbox = nullptr;
  // Handles one text frame; returns true when it delivered data (the flag
  // that resets the back-off). The text may be read kTextSlack bytes past
  // its end (the JSON reader scans in blocks) and lives for the call only.
  std::function<bool(std::string_view)> on_text;
  // on_text acts on a text only once a JsonDoc has parsed it whole, and that
  // parse refuses any text that is not UTF-8: a frame read in place then
  // reaches on_text before its UTF-8 check, which is made only when the
  // parse did not make it (a text that is not UTF-8 still fails the
  // connection, on_text having done nothing with it).
  bool text_parsed_first = false;
  // Binary frames are handed over as texts too (a venue that sends its JSON
  // in binary frames); otherwise they are skipped.
  bool binary_as_text = false;
  // A text sent every `keepalive_interval` while the connection streams, for
  // venues that drop a client that says nothing (0: none).
  std::string keepalive_text;
  std::chrono::milliseconds keepalive_interval{0};
};

// The connection log texts every stream writes, named by its venue
// ("alpaca feed: connection failed"); `idle` names the time-out in the idle text.
inline void set_stream_texts(StreamSpec& spec, std::string_view venue, const std::string& feed_name,
                             std::string_view idle = "idle timeout") {
  const std::string v(venue);
  spec.connect_failed_text = v + " feed: connection failed";
  spec.read_error_text = v + " feed: connection error";
  spec.idle_text = v + " feed '" + feed_name + "': " + std::string(idle) + ", reconnecting";
  spec.reconnect_text = v + " feed: reconnecting";
  spec.still_failing_text = v + " feed: still failing";
}

// What the loop says of failed connections: the first failure in full, then
// one line per back-off step ("still failing after N attempts, next in Xs",
// with the last error), and at the back-off's cap (or a wait that stays the
// same) one such line every `kQuietSecs`; the rest at DEBUG. A connection
// that held for `kSteadySecs` starts it over; one the venue drops soon after
// it opens (and so at the first wait again) still counts as failing.
class RetryReport {
 public:
  static constexpr double kQuietSecs = 600.0;
  static constexpr double kSteadySecs = 60.0;
  struct Line {
    log::Level level = log::Level::Warn;
    std::string message;
    std::vector<log::Field> fields;
  };
  // One failed attempt: `text` names what failed ("... connection failed"),
  // `error` how; `next_ms` the wait before the next attempt; `now` in seconds.
  Line failed(const StreamSpec& spec, const std::string& text, const std::string& error, std::uint64_t next_ms,
              double now);
  // A connection streamed for `seconds` before it ended: long enough, and the
  // next failure is a first one again.
  void streamed_for(double seconds) {
    if (seconds >= kSteadySecs) failures_ = 0;
  }
  std::uint64_t failures() const { return failures_; }

 private:
  std::uint64_t failures_ = 0;
  std::uint64_t told_wait_ms_ = 0;
  double told_at_ = 0.0;
};

// Runs until a shutdown signal or a refused handshake.
boost::asio::awaitable<void> run_stream(FeedTaskContext& ctx, const StreamSpec& spec);

}  // namespace zv::feeds::streaming
