#include "feeds/streaming/ws_loop.hpp"

#include <algorithm>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "net/endpoints.hpp"

namespace zv::feeds::streaming {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxMessageBytes = 16u << 20;

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<WsUrl> parse_ws_url(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = lower_ascii(url.substr(0, sep));
  WsUrl out;
  if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else {
    return std::nullopt;
  }
  const std::string rest = url.substr(sep + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
  if (out.target.find('#') != std::string::npos) return std::nullopt;
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string port;
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    const std::string tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (port.empty()) port = out.tls ? "443" : "80";
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) == 0 || std::stoul(port) > 65535)
    return std::nullopt;
  out.port = port;
  // Plain WebSocket carries market data unprotected: loopback test set-ups only.
  if (!out.tls && !net::is_loopback_host(out.host)) return std::nullopt;
  return out;
}

std::string stream_base(const char* name, const char* default_base) { return net::endpoint(name, default_base); }

std::uint64_t next_backoff(std::uint64_t current, std::uint64_t cap) {
  if (current > cap / 2) return cap;
  return std::min(current * 2, cap);
}

namespace {

void log_with_identity(const StreamSpec& spec, const std::string& message, std::vector<log::Field> fields) {
  if (!spec.identity_name.empty()) fields.insert(fields.begin(), log::text(spec.identity_name, spec.identity_value));
  if (log::enabled(log::Level::Warn, spec.log_target))
    log::emit(log::Level::Warn, spec.log_target, message, std::move(fields));
}

// Completes when a shutdown signal comes, then runs `abort` so that the
// operation it raced ends too (whatever that operation's cancellation does).
asio::awaitable<void> stop_then(FeedTaskContext& ctx, std::function<void()> abort) {
  co_await ctx.wait_stop();
  // The wait also ends when the raced operation won and cancelled it: only a
  // real stop may abort.
  if (ctx.stopping()) abort();
}

enum class Wake { Stop, Idle };

// Waits out the idle time, measured from the latest activity (control frames
// count), or a shutdown signal; then aborts the raced read.
asio::awaitable<Wake> idle_guard(FeedTaskContext& ctx, std::chrono::milliseconds idle,
                                 std::shared_ptr<Clock::time_point> activity, std::function<void()> abort) {
  asio::steady_timer timer(ctx.executor());
  for (;;) {
    timer.expires_at(*activity + idle);
    auto r = co_await (ctx.wait_stop() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0 || ctx.stopping()) {
      // A wait cancelled by the winning read also lands here: only a real
      // stop may abort.
      if (ctx.stopping()) abort();
      co_return Wake::Stop;
    }
    if (Clock::now() >= *activity + idle) {
      abort();
      co_return Wake::Idle;
    }
  }
}

struct Frame {
  enum Kind { Text, Other, Closed, Eof, Error, Idle, Stop } kind = Other;
  std::string text;
  std::string error;
};

template <class Ws>
class Connection final : public WsChannel {
 public:
  Connection(FeedTaskContext& ctx, const StreamSpec& spec, Ws& ws)
      : ctx_(ctx), spec_(spec), ws_(ws), activity_(std::make_shared<Clock::time_point>(Clock::now())) {
    auto activity = activity_;
    ws_.control_callback([activity](websocket::frame_type, beast::string_view) { *activity = Clock::now(); });
  }

  asio::awaitable<Frame> next() {
    *activity_ = Clock::now();
    auto abort = [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    };
    auto r = co_await (read_once() || idle_guard(ctx_, spec_.idle_timeout, activity_, abort));
    // The aborted read may finish first: a stop is a stop whichever branch won.
    if (ctx_.stopping()) {
      stopped_ = true;
      co_return Frame{Frame::Stop, {}, {}};
    }
    if (r.index() == 1) {
      stopped_ = std::get<1>(r) == Wake::Stop;
      co_return Frame{stopped_ ? Frame::Stop : Frame::Idle, {}, {}};
    }
    co_return std::get<0>(std::move(r));
  }

  asio::awaitable<bool> send_text(const std::string& text, std::string& error) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) error = ec.message();
    co_return !ec;
  }

  asio::awaitable<WsFrame> read_frame() override {
    Frame f = co_await next();
    WsFrame out;
    switch (f.kind) {
      case Frame::Text: out.kind = WsFrame::Text; break;
      case Frame::Other: out.kind = WsFrame::Binary; break;
      case Frame::Closed: out.kind = WsFrame::Closed; break;
      case Frame::Eof: out.kind = WsFrame::Eof; break;
      case Frame::Error: out.kind = WsFrame::Error; break;
      case Frame::Idle: out.kind = WsFrame::Idle; break;
      case Frame::Stop: out.kind = WsFrame::Stopped; break;
    }
    out.text = std::move(f.text);
    out.error = std::move(f.error);
    co_return out;
  }

  asio::awaitable<std::optional<std::string>> read_text() override {
    for (;;) {
      Frame f = co_await next();
      if (f.kind == Frame::Text) co_return std::move(f.text);
      if (f.kind != Frame::Other) co_return std::nullopt;
    }
  }

  bool stopped() const override { return stopped_ || ctx_.stopping(); }

  // Reads and handles frames until the connection ends; returns how it
  // ended. One watchdog runs beside the reads for the whole connection, so a
  // busy stream pays for a read and its handler only, not for a fresh race
  // per frame.
  asio::awaitable<Frame> stream(const std::function<bool(const std::string&)>& on_text, bool& data) {
    *activity_ = Clock::now();
    auto abort = [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    };
    auto r = co_await (read_all(on_text, data) || idle_guard(ctx_, spec_.idle_timeout, activity_, abort));
    if (ctx_.stopping()) co_return Frame{Frame::Stop, {}, {}};
    if (r.index() == 1)
      co_return Frame{std::get<1>(r) == Wake::Stop ? Frame::Stop : Frame::Idle, {}, {}};
    co_return std::get<0>(std::move(r));
  }

 private:
  asio::awaitable<Frame> read_all(const std::function<bool(const std::string&)>& on_text, bool& data) {
    beast::flat_buffer buf;
    std::string text;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      (void)n;
      *activity_ = Clock::now();
      if (ec == websocket::error::closed) co_return Frame{Frame::Closed, {}, {}};
      if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return Frame{Frame::Eof, {}, {}};
      if (ec) co_return Frame{Frame::Error, {}, ec.message()};
      if (ctx_.stopping()) co_return Frame{Frame::Stop, {}, {}};
      if (!ws_.got_text()) continue;
      text.assign(static_cast<const char*>(buf.cdata().data()), buf.cdata().size());
      if (on_text(text)) data = true;
    }
  }

  asio::awaitable<Frame> read_once() {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    *activity_ = Clock::now();
    if (!ec) {
      if (ws_.got_text()) co_return Frame{Frame::Text, beast::buffers_to_string(buf.data()), {}};
      co_return Frame{Frame::Other, {}, {}};
    }
    if (ec == websocket::error::closed) co_return Frame{Frame::Closed, {}, {}};
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return Frame{Frame::Eof, {}, {}};
    co_return Frame{Frame::Error, {}, ec.message()};
  }

  FeedTaskContext& ctx_;
  const StreamSpec& spec_;
  Ws& ws_;
  std::shared_ptr<Clock::time_point> activity_;
  bool stopped_ = false;
};

enum class Outcome { Ended, Stop, Refused };

// One connection's life after it opened: handshake, then frames until it ends.
template <class Ws>
asio::awaitable<Outcome> stream_on(FeedTaskContext& ctx, const StreamSpec& spec, Ws& ws, std::uint64_t& backoff) {
  if (spec.reset_on_open) backoff = 1000;
  bool data = false;
  Connection<Ws> conn(ctx, spec, ws);
  if (spec.handshake) {
    const Handshake h = co_await spec.handshake(conn);
    if (h == Handshake::Stopped || ctx.stopping()) co_return Outcome::Stop;
    if (h == Handshake::Refused) co_return Outcome::Refused;
    if (h == Handshake::Retry) {
      ctx.set_connected(false);
      co_return Outcome::Ended;
    }
  }
  ctx.set_connected(true);
  const Frame f = co_await conn.stream(spec.on_text, data);
  if (f.kind == Frame::Stop) co_return Outcome::Stop;
  if (f.kind == Frame::Error) {
    log_with_identity(spec, spec.read_error_text, {log::text("error", f.error)});
    ctx.record_error(f.error);
  } else if (f.kind == Frame::Idle) {
    if (log::enabled(log::Level::Warn, spec.log_target))
      log::emit(log::Level::Warn, spec.log_target, spec.idle_text, {});
  }
  ctx.set_connected(false);
  if (data) backoff = 1000;
  co_return Outcome::Ended;
}

// Opens one connection and streams on it. Connection failures come back as
// an error text.
template <bool Tls>
asio::awaitable<Outcome> attempt(FeedTaskContext& ctx, const StreamSpec& spec, const WsUrl& url,
                                 std::uint64_t& backoff, std::string& error) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  using Lowest = tcp::socket;
  using Layer = std::conditional_t<Tls, asio::ssl::stream<Lowest>, Lowest>;
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<websocket::stream<Layer>> ws;
  if constexpr (Tls) {
    tls.emplace(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    ws = std::make_unique<websocket::stream<Layer>>(ex, *tls);
  } else {
    ws = std::make_unique<websocket::stream<Layer>>(ex);
  }
  ws->read_message_max(kMaxMessageBytes);
  auto& sock = beast::get_lowest_layer(*ws);

  auto open = [&]() -> asio::awaitable<std::string> {
    auto [rec, endpoints] =
        co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec.message();
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return cec.message();
    std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if constexpr (Tls) {
      auto& ssl = ws->next_layer();
      if (!SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) co_return std::string("TLS set-up failed");
      ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return hec.message();
    }
    if (url.port != (Tls ? "443" : "80")) host_header += ":" + url.port;
    auto [wec] = co_await ws->async_handshake(host_header, url.target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec.message();
    co_return std::string();
  };
  auto abort = [&] {
    resolver.cancel();
    beast::error_code ignored;
    sock.close(ignored);
  };
  auto r = co_await (open() || stop_then(ctx, abort));
  if (r.index() == 1 || ctx.stopping()) co_return Outcome::Stop;
  error = std::get<0>(r);
  if (!error.empty()) co_return Outcome::Ended;
  Outcome out = co_await stream_on(ctx, spec, *ws, backoff);
  beast::error_code ignored;
  sock.close(ignored);
  co_return out;
}

}  // namespace

asio::awaitable<void> run_stream(FeedTaskContext& ctx, const StreamSpec& spec) {
  std::uint64_t backoff = 1000;
  const auto url = parse_ws_url(spec.url);
  for (;;) {
    if (ctx.stopping()) co_return;
    std::string error;
    Outcome out = Outcome::Ended;
    if (!url) {
      error = "invalid or unsafe stream URL";
    } else if (url->tls) {
      out = co_await attempt<true>(ctx, spec, *url, backoff, error);
    } else {
      out = co_await attempt<false>(ctx, spec, *url, backoff, error);
    }
    if (out != Outcome::Ended || ctx.stopping()) co_return;
    if (!error.empty()) {
      log_with_identity(spec, spec.connect_failed_text, {log::text("error", error)});
      ctx.record_error(error);
    }
    ctx.record_reconnect();
    log_with_identity(spec, spec.reconnect_text, {log::num("delay_ms", backoff)});
    bool stopped = co_await ctx.sleep(std::chrono::milliseconds(backoff));
    if (stopped) co_return;
    backoff = next_backoff(backoff, spec.backoff_cap_ms);
  }
}

}  // namespace zv::feeds::streaming
