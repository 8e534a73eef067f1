#include "feeds/streaming/ws_loop.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "feeds/streaming/utf8.hpp"
#include "net/endpoints.hpp"
#include "net/trust.hpp"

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

std::string stream_base(const char* name) { return net::endpoint(name); }

std::uint64_t next_backoff(std::uint64_t current, std::uint64_t cap) {
  if (current > cap / 2) return cap;
  return std::min(current * 2, cap);
}

RetryReport::Line RetryReport::failed(const StreamSpec& spec, const std::string& text, const std::string& error,
                                      std::uint64_t next_ms, double now) {
  ++failures_;
  Line l;
  if (!error.empty()) l.fields.push_back(log::text("error", error));
  const bool step = next_ms > told_wait_ms_;
  if (failures_ > 1 && !step && now - told_at_ < kQuietSecs) {
    // The same wait as the line already said: only the detail, quietly.
    l.level = log::Level::Debug;
    l.message = text;
    l.fields.push_back(log::num("retry_in_ms", next_ms));
    return l;
  }
  told_wait_ms_ = next_ms;
  told_at_ = now;
  l.level = log::Level::Warn;
  if (failures_ == 1) {
    l.message = text;
    l.fields.push_back(log::num("retry_in_ms", next_ms));
  } else {
    const std::string& lead = spec.still_failing_text.empty() ? spec.reconnect_text : spec.still_failing_text;
    l.message = lead + " after " + std::to_string(failures_) + " attempts, next in " +
                fmt_float(static_cast<double>(next_ms) / 1000.0) + "s";
  }
  return l;
}

namespace {

void tell(const StreamSpec& spec, RetryReport::Line line) {
  if (!spec.identity_name.empty())
    line.fields.insert(line.fields.begin(), log::text(spec.identity_name, spec.identity_value));
  if (spec.report) {
    spec.report(line.level, line.message, std::move(line.fields));
  } else if (log::enabled(line.level, spec.log_target)) {
    log::emit(line.level, spec.log_target, line.message, std::move(line.fields));
  }
}

// How one connection ended: which of the stream's texts says it, how, and
// how long it streamed first (seconds; 0 for one that never did).
struct Ending {
  const std::string* text = nullptr;
  std::string error;
  double streamed = 0.0;
};

// Completes when a shutdown signal comes, then runs `abort` so that the
// operation it raced ends too (whatever that operation's cancellation does).
asio::awaitable<void> stop_then(FeedTaskContext& ctx, std::function<void()> abort) {
  co_await ctx.wait_stop();
  // The wait also ends when the raced operation won and cancelled it: only a
  // real stop may abort.
  if (ctx.stopping()) abort();
}

// Waits out the time an opening may take (connect, TLS and WebSocket
// handshakes), then aborts it; `fired` tells the abort from the opening's
// own failure. Ends quietly when the opening finished first.
asio::awaitable<void> open_deadline(std::chrono::milliseconds limit, std::function<void()> abort, bool& fired) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  fired = true;
  abort();
}

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

enum class Wake { Stop, Idle };

// Waits out the idle time, measured from the latest activity (control frames
// count), or a shutdown signal; then aborts the raced read. `fired` is set
// before an idle abort, so the aborted read reads as the time-out it is
// whichever of the two completes first.
asio::awaitable<Wake> idle_guard(FeedTaskContext& ctx, std::chrono::milliseconds idle,
                                 std::shared_ptr<Clock::time_point> activity, std::function<void()> abort,
                                 bool& fired) {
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
      fired = true;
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
  using Layer = typename Ws::next_layer_type;

 public:
  Connection(FeedTaskContext& ctx, const StreamSpec& spec, Ws& ws)
      : ctx_(ctx), spec_(spec), ws_(ws), activity_(std::make_shared<Clock::time_point>(Clock::now())) {
    auto activity = activity_;
    ws_.control_callback([activity](websocket::frame_type, beast::string_view) { *activity = Clock::now(); });
  }

  asio::awaitable<Frame> next() {
    *activity_ = Clock::now();
    idle_ = false;
    auto abort = [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    };
    auto r = co_await (read_once() || idle_guard(ctx_, spec_.idle_timeout, activity_, abort, idle_));
    // The aborted read may finish first: a stop is a stop and a time-out a
    // time-out whichever branch won.
    if (ctx_.stopping()) {
      stopped_ = true;
      co_return Frame{Frame::Stop, {}, {}};
    }
    if (idle_) co_return Frame{Frame::Idle, {}, {}};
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
  asio::awaitable<Frame> stream(const std::function<bool(std::string_view)>& on_text, bool& data) {
    *activity_ = Clock::now();
    idle_ = false;
    auto abort = [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    };
    std::variant<Frame, Wake> r;
    if (spec_.keepalive_interval.count() > 0) {
      // The keep-alive's writes end with the reads: the group waits for it.
      auto r3 = co_await (read_all(on_text, data) ||
                          idle_guard(ctx_, spec_.idle_timeout, activity_, abort, idle_) || keepalive());
      if (r3.index() == 2) {
        if (ctx_.stopping()) co_return Frame{Frame::Stop, {}, {}};
        abort();
        co_return Frame{Frame::Error, {}, "keep-alive not sent: " + std::get<2>(r3)};
      }
      if (r3.index() == 0)
        r.emplace<0>(std::get<0>(std::move(r3)));
      else
        r.emplace<1>(std::get<1>(r3));
    } else {
      r = co_await (read_all(on_text, data) || idle_guard(ctx_, spec_.idle_timeout, activity_, abort, idle_));
    }
    if (ctx_.stopping()) co_return Frame{Frame::Stop, {}, {}};
    // A read cut by the idle abort ends with an error of its own ("Operation
    // canceled"): it is the time-out, never a read error, on every connection.
    if (idle_) co_return Frame{Frame::Idle, {}, {}};
    if (r.index() == 1)
      co_return Frame{std::get<1>(r) == Wake::Stop ? Frame::Stop : Frame::Idle, {}, {}};
    co_return std::get<0>(std::move(r));
  }

 private:
  // Sends the stream's keep-alive text at its interval until a send fails
  // (its error) or the group it runs in cancels the wait (empty).
  asio::awaitable<std::string> keepalive() {
    asio::steady_timer timer(ctx_.executor());
    for (;;) {
      timer.expires_after(spec_.keepalive_interval);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::string();
      std::string error;
      if (!co_await send_text(spec_.keepalive_text, error)) co_return error.empty() ? "write failed" : error;
    }
  }

  enum class Drained { Stop, More, Other };
  // Hands over the whole text frames at the read position, where they lie,
  // and tells what stands after them. Out of the coroutine: its locals stay
  // in registers, where a coroutine's would live in its frame (a view stored
  // there as two words and read back as one stalls every frame).
  Drained hand_over(const std::function<bool(std::string_view)>& on_text, detail::ParsedText* parsed, bool& recheck,
                    bool& data) {
    auto& layer = ws_.next_layer();
    for (;;) {
      std::string_view in_place;
      const bool check = !spec_.text_parsed_first || recheck;
      recheck = false;
      switch (layer.peek_text(in_place, check)) {
        case Layer::Peek::Text:
          break;
        case Layer::Peek::More:
          return Drained::More;
        case Layer::Peek::Other:
          return Drained::Other;
      }
      if (ctx_.stopping()) return Drained::Stop;
      // Handled where it lies, then dropped.
      if (!check && parsed) *parsed = {};
      const bool delivered = on_text(in_place);
      if (!check && !(parsed && parsed->is(in_place)) && !detail::valid_utf8(in_place)) {
        // Handed over unchecked and found not to be UTF-8: peeked again
        // with the check, which leaves it to the WebSocket layer.
        recheck = true;
        continue;
      }
      layer.consume_text();
      if (delivered) data = true;
    }
  }

  // Sends what the handlers left in the outbox, in order.
  asio::awaitable<bool> send_outbox(std::string& error) {
    std::vector<std::string> texts;
    texts.swap(*spec_.outbox);
    for (const std::string& t : texts)
      if (!co_await send_text(t, error)) co_return false;
    co_return true;
  }

  asio::awaitable<Frame> read_all(const std::function<bool(std::string_view)>& on_text, bool& data) {
    auto& layer = ws_.next_layer();
    beast::flat_buffer buf;
    std::string text;
    bool recheck = false;
    detail::ParsedText* parsed = detail::parsed_text_record();
    for (;;) {
      beast::error_code ec;
      const Drained drained = hand_over(on_text, parsed, recheck, data);
      if (drained != Drained::Stop && spec_.outbox && !spec_.outbox->empty()) {
        std::string error;
        if (!co_await send_outbox(error)) co_return Frame{Frame::Error, {}, error};
      }
      switch (drained) {
        case Drained::Stop:
          co_return Frame{Frame::Stop, {}, {}};
        case Drained::More:
          std::tie(ec, std::ignore) = co_await layer.async_fill(asio::as_tuple(asio::use_awaitable));
          parsed = detail::parsed_text_record();  // the read may resume on another worker
          *activity_ = Clock::now();
          if (!ec) continue;
          break;
        case Drained::Other:
          buf.clear();
          std::tie(ec, std::ignore) = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
          parsed = detail::parsed_text_record();
          *activity_ = Clock::now();
          if (ec) break;
          if (ctx_.stopping()) co_return Frame{Frame::Stop, {}, {}};
          if (ws_.got_text() || spec_.binary_as_text) {
            text.reserve(buf.size() + kTextSlack);
            text.assign(static_cast<const char*>(buf.cdata().data()), buf.cdata().size());
            if (on_text(text)) data = true;
          }
          continue;
      }
      if (ec == websocket::error::closed) co_return Frame{Frame::Closed, {}, {}};
      if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return Frame{Frame::Eof, {}, {}};
      co_return Frame{Frame::Error, {}, ec.message()};
    }
  }

  asio::awaitable<Frame> read_once() {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    *activity_ = Clock::now();
    if (!ec) {
      if (ws_.got_text() || spec_.binary_as_text)
        co_return Frame{Frame::Text, beast::buffers_to_string(buf.data()), {}};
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
  // This connection's idle time-out fired (set afresh for every wait).
  bool idle_ = false;
};

// A read buffer under the WebSocket layer, which also reads whole text
// frames in place. One socket read takes whatever the kernel holds (up to
// kReadChunk), so a burst of frames costs one system call and one wake-up
// instead of one per frame.
//
// After the upgrade response, a complete text frame at the read position
// that is final, unmasked, without reserved bits, minimally sized, small
// enough for the buffer and valid UTF-8 (every data frame of the venues'
// streams) is handed to the stream straight from here: no copy and no trip
// through the WebSocket layer. Everything else (control frames, fragments,
// binary or large frames, anything malformed) is read by the WebSocket
// layer as before, with the same checks and the same errors. That layer's
// reads are cut at the end of the upgrade response and of the current
// frame, so it never holds bytes past the frame it reads: whenever it has
// returned a message, the read position is at a frame start.
template <class Next>
class BufferedLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BufferedLayer(Args&&... args) : next_(std::forward<Args>(args)...), st_(std::make_shared<State>()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  enum class Peek { Text, More, Other };
  // What stands at the read position: a whole text frame read in place (its
  // payload in `text`, readable kTextSlack bytes past its end, valid until
  // the next call), the start of one whose bytes are not all here yet, or an
  // empty buffer (More), or anything else (Other: the WebSocket layer's).
  // `check_utf8` false: a text frame is handed over without its UTF-8 check
  // (the caller makes it).
  // Inline in the stream's loop, as the bare frame walk it stands for.
  [[gnu::always_inline]] Peek peek_text(std::string_view& text, bool check_utf8 = true) {
    return st_->peek_text(text, check_utf8);
  }
  // Drops the frame peek_text() returned as Text.
  void consume_text() { st_->consume_text(); }
  // Reads more bytes from the connection into the buffer.
  template <class Token>
  auto async_fill(Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(FillOp{&next_, st_}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(ReadOp<Buffers>{&next_, st_, buffers},
                                                                            token, next_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket layer reads synchronously only what is here already; an
  // empty buffer is then a fault, never a wait.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (st_->avail() == 0 && asio::buffer_size(buffers) > 0) {
      ec = asio::error::would_block;
      return 0;
    }
    return st_->take(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }

 private:
  static constexpr std::size_t kReadChunk = 64u << 10;
  // The largest frame read in place: header and payload fit the buffer.
  static constexpr std::size_t kMaxInPlace = kReadChunk - 14;

  struct State {
    // Received bytes in [rpos, wpos) of a block of kReadChunk bytes plus the
    // slack a text may be read past.
    std::unique_ptr<char[]> block{new char[kReadChunk + kTextSlack]()};
    std::size_t rpos = 0, wpos = 0;
    // Where the read position stands: in the upgrade response (matching its
    // closing blank line), or in a frame's header or payload.
    bool in_frames = false;
    int http_match = 0;  // bytes of "\r\n\r\n" matched so far
    unsigned char head[14] = {};
    std::size_t head_len = 0;
    std::uint64_t payload_left = 0;
    bool in_payload = false;
    std::size_t peeked = 0;  // bytes of the frame peek_text() found

    std::size_t avail() const { return wpos - rpos; }
    const unsigned char* at(std::size_t i) const { return reinterpret_cast<const unsigned char*>(block.get()) + i; }

    static int match(int m, char c) {
      static constexpr char kEnd[] = "\r\n\r\n";
      return c == kEnd[m] ? m + 1 : (c == '\r' ? 1 : 0);
    }

    // How many buffered bytes the WebSocket layer may take now: no further
    // than the end of the upgrade response or of the current frame.
    std::size_t servable() const {
      const std::size_t n = avail();
      if (n == 0) return 0;
      if (!in_frames) {
        int m = http_match;
        for (std::size_t i = 0; i < n; ++i) {
          m = match(m, static_cast<char>(*at(rpos + i)));
          if (m == 4) return i + 1;
        }
        return n;
      }
      if (in_payload) return static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, n));
      // In a header: the whole frame once its header is here, else the
      // header bytes that are.
      unsigned char h[14];
      std::size_t len = head_len;
      std::copy(head, head + head_len, h);
      for (std::size_t i = 0; i < n && len < sizeof h; ++i) h[len++] = *at(rpos + i);
      if (len < 2) return n;
      const unsigned len7 = h[1] & 0x7f;
      const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((h[1] & 0x80) ? 4 : 0);
      if (len < need) return n;
      std::uint64_t payload = len7;
      if (len7 == 126) payload = (std::uint64_t{h[2]} << 8) | h[3];
      if (len7 == 127) {
        payload = 0;
        for (int i = 2; i < 10; ++i) payload = (payload << 8) | h[i];
      }
      const std::uint64_t frame_rest = need - head_len + payload;
      return static_cast<std::size_t>(std::min<std::uint64_t>(frame_rest, n));
    }

    // Moves the read position over n bytes the WebSocket layer took.
    void advance(std::size_t n) {
      const unsigned char* p = at(rpos);
      const unsigned char* end = p + n;
      rpos += n;
      while (p < end && !in_frames) {
        http_match = match(http_match, static_cast<char>(*p++));
        if (http_match == 4) in_frames = true;
      }
      while (p < end) {
        if (in_payload) {
          const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, end - p));
          p += k;
          payload_left -= k;
          if (payload_left == 0) in_payload = false;
          continue;
        }
        head[head_len++] = *p++;
        if (head_len < 2) continue;
        const unsigned len7 = head[1] & 0x7f;
        const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0);
        if (head_len < need) continue;
        std::uint64_t len = len7;
        if (len7 == 126) len = (std::uint64_t{head[2]} << 8) | head[3];
        if (len7 == 127) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | head[i];
        }
        head_len = 0;
        payload_left = len;
        in_payload = len > 0;
      }
    }

    std::size_t take(const auto& buffers) {
      const std::size_t n = asio::buffer_copy(buffers, asio::buffer(block.get() + rpos, servable()));
      advance(n);
      return n;
    }

    [[gnu::always_inline]] Peek peek_text(std::string_view& text, bool check_utf8) {
      if (!in_frames || head_len != 0 || in_payload) return Peek::Other;
      const std::size_t n = avail();
      if (n == 0) return Peek::More;
      const unsigned char* h = at(rpos);
      if (h[0] != 0x81) return Peek::Other;  // FIN, no reserved bits, text
      if (n < 2) return Peek::More;
      if (h[1] & 0x80) return Peek::Other;  // masked: not from a server
      const unsigned len7 = h[1] & 0x7f;
      const std::size_t hdr = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (n < hdr) return Peek::More;
      std::uint64_t len = len7;
      if (len7 == 126) {
        len = (std::uint64_t{h[2]} << 8) | h[3];
        if (len < 126) return Peek::Other;
      } else if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | h[i];
        if (len <= 0xffff || (len >> 63)) return Peek::Other;
      }
      if (len > kMaxInPlace) return Peek::Other;
      if (n < hdr + len) return Peek::More;
      const std::string_view payload(block.get() + rpos + hdr, static_cast<std::size_t>(len));
      // Text that is not UTF-8 is the WebSocket layer's to refuse.
      if (check_utf8 && !detail::valid_utf8(payload)) return Peek::Other;
      text = payload;
      peeked = hdr + static_cast<std::size_t>(len);
      return Peek::Text;
    }
    void consume_text() {
      rpos += peeked;
      peeked = 0;
    }

    // Room for the next socket read, the unread bytes moved to the front.
    asio::mutable_buffer room() {
      if (rpos == wpos) {
        rpos = wpos = 0;
      } else if (rpos > 0) {
        std::memmove(block.get(), block.get() + rpos, wpos - rpos);
        wpos -= rpos;
        rpos = 0;
      }
      return asio::buffer(block.get() + wpos, kReadChunk - wpos);
    }
  };

  template <class Buffers>
  struct ReadOp {
    Next* next;
    // Shared with the operation so a late completion never touches a freed
    // buffer.
    std::shared_ptr<State> st;
    Buffers buffers;
    enum { Start, Buffered, Fetched } state = Start;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case Start:
          if (st->avail() > 0 || asio::buffer_size(buffers) == 0) {
            // Already here: complete through the executor, never inline.
            state = Buffered;
            asio::post(std::move(self));
            return;
          }
          state = Fetched;
          next->async_read_some(st->room(), std::move(self));
          return;
        case Buffered:
          self.complete({}, st->take(buffers));
          return;
        case Fetched:
          st->wpos += n;
          if (st->avail() > 0) {
            self.complete({}, st->take(buffers));
          } else {
            self.complete(ec, 0);
          }
          return;
      }
    }
  };

  struct FillOp {
    Next* next;
    std::shared_ptr<State> st;
    enum { Start, Posted, Reading } state = Start;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (state == Start) {
        // One turn through the connection's executor first: the read is then
        // a continuation of this operation, and a read that finds bytes
        // already waiting completes on this worker rather than waking the
        // other one (a busy stream would otherwise hop between workers, and
        // its buffers between caches, at every read).
        state = Posted;
        asio::post(std::move(self));
        return;
      }
      if (state == Posted) {
        state = Reading;
        const asio::mutable_buffer room = st->room();
        if (room.size() == 0) {
          // Only a frame too large to read in place fills the buffer, and
          // such a frame is never waited for here.
          state_fault(self);
          return;
        }
        next->async_read_some(room, std::move(self));
        return;
      }
      st->wpos += n;
      self.complete(n > 0 ? beast::error_code() : ec, n);
    }
    template <class Self>
    static void state_fault(Self& self) {
      self.complete(asio::error::no_buffer_space, 0);
    }
  };

  Next next_;
  std::shared_ptr<State> st_;
};

// The WebSocket layer tears a connection down after a close handshake and
// when it fails the connection (text that is not UTF-8, a message past the
// size limit, a protocol error), having sent its close frame. The socket is
// closed at once: waiting for the peer to close its side, or to answer a TLS
// close, would hand the feed to a peer that never does, and the failure would
// go unreported until the idle time-out.
template <class Next, class Handler>
void async_teardown(beast::role_type, BufferedLayer<Next>& layer, Handler&& handler) {
  beast::error_code ignored;
  beast::get_lowest_layer(layer.next_layer()).close(ignored);
  asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code()));
}

template <class Next>
void teardown(beast::role_type, BufferedLayer<Next>& layer, beast::error_code& ec) {
  beast::get_lowest_layer(layer.next_layer()).close(ec);
}

enum class Outcome { Ended, Stop, Refused };

// One connection's life after it opened: handshake, then frames until it ends.
template <class Ws>
asio::awaitable<Outcome> stream_on(FeedTaskContext& ctx, const StreamSpec& spec, Ws& ws, std::uint64_t& backoff,
                                   Ending& ending) {
  if (spec.reset_on_open) backoff = std::max<std::uint64_t>(spec.backoff_start_ms, 1);
  bool data = false;
  Connection<Ws> conn(ctx, spec, ws);
  if (spec.handshake) {
    const Handshake h = co_await spec.handshake(conn);
    if (h == Handshake::Stopped || ctx.stopping()) co_return Outcome::Stop;
    if (h == Handshake::Refused) co_return Outcome::Refused;
    if (h == Handshake::Retry) {
      ctx.set_connected(false);
      ending.text = &spec.connect_failed_text;
      ending.error = conn.failure().empty() ? std::string("the subscription did not complete") : conn.failure();
      co_return Outcome::Ended;
    }
  }
  ctx.set_connected(true);
  const auto opened = std::chrono::steady_clock::now();
  const Frame f = co_await conn.stream(spec.on_text, data);
  if (f.kind == Frame::Stop) co_return Outcome::Stop;
  ending.streamed = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  ending.text = &spec.reconnect_text;
  if (f.kind == Frame::Error) {
    ending.text = &spec.read_error_text;
    ending.error = f.error;
    ctx.record_error(f.error);
  } else if (f.kind == Frame::Idle) {
    ending.text = &spec.idle_text;
  }
  ctx.set_connected(false);
  if (data) backoff = std::max<std::uint64_t>(spec.backoff_start_ms, 1);
  co_return Outcome::Ended;
}

using Resolved = std::pair<boost::system::error_code, tcp::resolver::results_type>;

// The host's addresses. With a blocking pool the look-up runs there: Asio's
// own runs on one thread per worker context, shared by every feed on that
// worker, and a cancelled look-up still ends only when the system's does,
// so a stop would wait on it. A cancellation ends this wait at once.
asio::awaitable<Resolved> resolve_host(FeedTaskContext& ctx, tcp::resolver& resolver, const WsUrl& url) {
  BlockingPool* pool = ctx.blocking();
  if (!pool) {
    auto [ec, results] = co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
    co_return Resolved{ec, std::move(results)};
  }
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  std::function<Resolved()> look_up = [host = url.host, port = url.port] {
    // The same look-up Asio makes, with the same error texts.
    asio::io_context scratch;
    tcp::resolver blocking(scratch);
    boost::system::error_code ec;
    auto results = blocking.resolve(host, port, ec);
    return Resolved{ec, std::move(results)};
  };
  auto done = co_await pool->run<Resolved>(ctx.executor(), std::move(look_up));
  if (!done) co_return Resolved{asio::error::operation_aborted, {}};
  co_return std::move(*done);
}

// A TLS client context with the trusted CA certificates loaded (or why
// they could not be).
struct TlsSetup {
  std::shared_ptr<asio::ssl::context> context;
  std::optional<std::string> trust_error;
};

TlsSetup make_tls_setup() {
  TlsSetup out{std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client), std::nullopt};
  out.trust_error = zv::net::apply_trust(out.context->native_handle());
  return out;
}

// The first context of a store reads and parses the certificates (later
// ones share it): with a blocking pool it is made there, raced by the
// feed's stop (nothing when the stop came first).
asio::awaitable<std::optional<TlsSetup>> tls_setup(FeedTaskContext& ctx) {
  BlockingPool* pool = ctx.blocking();
  if (!pool) co_return make_tls_setup();
  if (ctx.stopping()) co_return std::nullopt;
  std::function<TlsSetup()> job = make_tls_setup;
  auto call = pool->run<TlsSetup>(ctx.executor(), std::move(job));
  auto raced = co_await (std::move(call) || ctx.wait_stop());
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

// Opens one connection and streams on it. Connection failures come back as
// an error text.
template <bool Tls>
asio::awaitable<Outcome> attempt(FeedTaskContext& ctx, const StreamSpec& spec, const WsUrl& url,
                                 std::uint64_t& backoff, std::string& error, Ending& ending) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  using Lowest = tcp::socket;
  using Layer = BufferedLayer<std::conditional_t<Tls, asio::ssl::stream<Lowest>, Lowest>>;
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<std::string> trust_error;
  std::unique_ptr<websocket::stream<Layer>> ws;
  if constexpr (Tls) {
    std::optional<TlsSetup> made = co_await tls_setup(ctx);
    if (!made) co_return Outcome::Stop;
    tls = std::move(made->context);
    trust_error = std::move(made->trust_error);
    tls->set_verify_mode(asio::ssl::verify_peer);
    ws = std::make_unique<websocket::stream<Layer>>(ex, *tls);
  } else {
    ws = std::make_unique<websocket::stream<Layer>>(ex);
  }
  ws->read_message_max(kMaxMessageBytes);
  auto& sock = beast::get_lowest_layer(*ws);

  // The step the opening is at, named in a time-out's error.
  const char* step = "connect";
  auto open = [&]() -> asio::awaitable<std::string> {
    auto [rec, endpoints] = co_await resolve_host(ctx, resolver, url);
    if (rec) co_return rec.message();
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return cec.message();
    std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if constexpr (Tls) {
      if (trust_error) co_return *trust_error;
      step = "TLS handshake";
      auto& ssl = ws->next_layer().next_layer();
      if (!SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) co_return std::string("TLS set-up failed");
      ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return hec.message();
    }
    if (url.port != (Tls ? "443" : "80")) host_header += ":" + url.port;
    if (spec.upgrade_headers) {
      std::vector<std::pair<std::string, std::string>> headers;
      try {
        headers = spec.upgrade_headers();
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
      ws->set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
    }
    step = "WebSocket handshake";
    websocket::response_type answer;
    auto [wec] = co_await ws->async_handshake(answer, host_header, url.target, asio::as_tuple(asio::use_awaitable));
    // A refused upgrade names the status the server gave (a 401 for a bad signature).
    if (wec == websocket::error::upgrade_declined)
      co_return wec.message() + " (HTTP " + std::to_string(answer.result_int()) + ")";
    if (wec) co_return wec.message();
    co_return std::string();
  };
  auto abort = [&] {
    resolver.cancel();
    beast::error_code ignored;
    sock.close(ignored);
  };
  bool timed_out = false;
  auto r = co_await (open() || stop_then(ctx, abort) || open_deadline(spec.open_timeout, abort, timed_out));
  if (r.index() == 1 || ctx.stopping()) co_return Outcome::Stop;
  if (timed_out) {
    error = std::string(step) + " timed out after " + duration_text(spec.open_timeout);
    co_return Outcome::Ended;
  }
  error = std::get<0>(r);
  if (!error.empty()) co_return Outcome::Ended;
  Outcome out = co_await stream_on(ctx, spec, *ws, backoff, ending);
  beast::error_code ignored;
  sock.close(ignored);
  co_return out;
}

// An executor that queues what a connection posts to itself (a read whose
// frame is already buffered, a finished timer) on the posting worker, so a
// busy stream does not wake the runtime's other worker for every message.
// Work reaches the shared queue as soon as the running handler returns, so
// nothing waits longer than it would have.
template <class Inner>
class SameThreadExecutor {
 public:
  explicit SameThreadExecutor(const Inner& inner) : inner_(inner) {}

  // Every property but the relationship one (kept "continuation") is the
  // inner executor's.
  template <class P>
    requires(!std::is_same_v<P, asio::execution::relationship_t::fork_t> &&
             !std::is_same_v<P, asio::execution::relationship_t::continuation_t> &&
             asio::can_require<const Inner&, const P&>::value)
  auto require(const P& p) const {
    using Next = std::decay_t<decltype(asio::require(inner_, p))>;
    return SameThreadExecutor<Next>(asio::require(inner_, p));
  }
  template <class P>
    requires asio::can_query<const Inner&, const P&>::value
  decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const SameThreadExecutor& a, const SameThreadExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const SameThreadExecutor& a, const SameThreadExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// The executor a connection runs on: `base` with its self-posts kept on the
// posting worker. A strand stays the same strand (one queue shared with the
// task's other waits), only its turns are queued on the current worker; a
// plain io_context executor (the feed runtime's worker contexts) is wrapped
// the same way; any other executor is used as it is.
asio::any_io_executor connection_executor(const asio::any_io_executor& base) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = base.target<asio::strand<IoExecutor>>()) {
    auto kept = asio::require(*strand, asio::execution::relationship.continuation);
    using Inner = typename decltype(kept)::inner_executor_type;
    return asio::any_io_executor(asio::strand<SameThreadExecutor<Inner>>(kept));
  }
  if (const auto* io = base.target<IoExecutor>()) {
    auto inner = asio::require(*io, asio::execution::relationship.continuation);
    return asio::any_io_executor(SameThreadExecutor<decltype(inner)>(inner));
  }
  return base;
}

}  // namespace

asio::awaitable<void> run_stream(FeedTaskContext& ctx, const StreamSpec& spec) {
  const std::uint64_t first_wait = std::max<std::uint64_t>(spec.backoff_start_ms, 1);
  std::uint64_t backoff = first_wait;
  RetryReport report;
  const auto url = parse_ws_url(spec.url);
  const auto ex = connection_executor(co_await asio::this_coro::executor);
  for (;;) {
    if (ctx.stopping()) co_return;
    std::string error;
    Ending ending;
    Outcome out = Outcome::Ended;
    if (!url) {
      error = "invalid or unsafe stream URL";
    } else if (url->tls) {
      out = co_await asio::co_spawn(ex, attempt<true>(ctx, spec, *url, backoff, error, ending), asio::use_awaitable);
    } else {
      out = co_await asio::co_spawn(ex, attempt<false>(ctx, spec, *url, backoff, error, ending), asio::use_awaitable);
    }
    if (out != Outcome::Ended || ctx.stopping()) co_return;
    if (!error.empty()) {
      ending.text = &spec.connect_failed_text;
      ending.error = error;
      ctx.record_error(error);
    }
    ctx.record_reconnect();
    report.streamed_for(ending.streamed);
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    tell(spec, report.failed(spec, ending.text ? *ending.text : spec.reconnect_text, ending.error, backoff, now));
    bool stopped = co_await ctx.sleep(std::chrono::milliseconds(backoff));
    if (stopped) co_return;
    backoff = next_backoff(backoff, spec.backoff_cap_ms);
  }
}

}  // namespace zv::feeds::streaming
