// A venue's private account stream on the feeds' WebSocket loop.
#include "exchanges/live/account_stream.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/switches.hpp"
#include "crypto/hmac.hpp"
#include "feeds/signal.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "feeds/task.hpp"

namespace zv::live {

namespace {

// Lets one write at a time onto a connection whose keep-alive runs beside
// the handshake (the WebSocket layer takes one write at a time); on the
// stream's one thread.
class SendGate {
 public:
  explicit SendGate(const boost::asio::any_io_executor& ex) : wake_(ex) {
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::awaitable<void> lock() {
    while (busy_) co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    busy_ = true;
  }
  // Wakes every waiter; the first to run takes the gate.
  void unlock() {
    busy_ = false;
    wake_.cancel();
  }

 private:
  boost::asio::steady_timer wake_;
  bool busy_ = false;
};

// The stream's settings are held here for as long as the loop runs.
boost::asio::awaitable<void> run(feeds::FeedTaskContext* ctx, std::shared_ptr<feeds::streaming::StreamSpec> spec) {
  co_await feeds::streaming::run_stream(*ctx, *spec);
}

}  // namespace

bool stream_switched_on(const char* variable) { return env_switch(variable, true); }

bool AccountStream::keeps_alive_from_opening() const {
  return settings_.keepalive_from_opening && !settings_.keepalive_text.empty() &&
         settings_.keepalive_interval.count() > 0;
}

bool AccountStream::keepalive_answer(std::string_view text) const {
  return settings_.is_keepalive_answer && settings_.is_keepalive_answer(text);
}

bool AccountStream::dispatch(std::string_view text) {
  // Only that the connection lives (its read restarted the idle time).
  if (keepalive_answer(text)) return false;
  if (text.size() > settings_.max_frame_bytes) {
    ZV_LOG(log::Level::Warn, settings_.log_target, settings_.venue + " stream: a frame too large to read, reconciling",
           log::num("bytes", static_cast<std::uint64_t>(text.size())),
           log::num("limit", static_cast<std::uint64_t>(settings_.max_frame_bytes)));
    if (settings_.on_unread) settings_.on_unread();
    return false;
  }
  std::string error;
  const auto doc = parse_json(text, &error);
  if (!doc) {
    ZV_LOG(log::Level::Warn, settings_.log_target, settings_.venue + " stream: a frame that does not read",
           log::display("error", error));
    if (settings_.on_unread) settings_.on_unread();
    return false;
  }
  if (settings_.on_message) settings_.on_message(*doc);
  if (settings_.is_update && !settings_.is_update(*doc)) return false;
  ctx_->record_update(now_unix());
  return true;
}

AccountStream::AccountStream(Settings settings) : settings_(std::move(settings)) {
  state_ = std::make_shared<feeds::FeedState>();
  state_->metrics.put(settings_.name, FeedMetrics{});
  auto ex = io_.get_executor();
  stop_ = std::make_shared<feeds::ShutdownSignal>(ex);
  ctx_ = std::make_unique<feeds::FeedTaskContext>(settings_.name, state_, stop_,
                                                  std::make_shared<feeds::ShutdownSignal>(ex),
                                                  std::make_shared<std::atomic<bool>>(false), false, ex);

  auto spec = std::make_shared<feeds::streaming::StreamSpec>();
  spec->url = settings_.url;
  spec->idle_timeout = settings_.idle_timeout;
  spec->backoff_start_ms = settings_.backoff_start_ms;
  spec->backoff_cap_ms = settings_.backoff_cap_ms;
  spec->reset_on_open = false;
  spec->log_target = settings_.log_target;
  spec->binary_as_text = settings_.binary_frames;
  feeds::streaming::set_stream_texts(*spec, settings_.venue, settings_.name);
  spec->upgrade_headers = settings_.upgrade_headers;
  spec->handshake = [this](feeds::streaming::WsChannel& ch) -> boost::asio::awaitable<feeds::streaming::Handshake> {
    using feeds::streaming::Handshake;
    SendGate gate(co_await boost::asio::this_coro::executor);
    const auto send = [&](const std::string& text, std::string& error) -> boost::asio::awaitable<bool> {
      co_await gate.lock();
      const bool ok = co_await ch.send_text(text, error);
      gate.unlock();
      co_return ok;
    };
    const auto failed_send = [&](const std::string& error) {
      ch.failed(settings_.venue + " stream: a send failed: " + error);
      ctx_->record_error(error);
      return ch.stopped() ? Handshake::Stopped : Handshake::Retry;
    };
    const bool answer_confirms = settings_.answer_confirms && keeps_alive_from_opening();
    // Reads frames until `judge` has said Ready `count` times; Wait frames go
    // to on_message (and what they ask is sent). Nothing read (a drop, the
    // idle time) retries. `confirming`: the opening's answers are awaited.
    auto await_ready = [&](const Judge& judge, std::size_t count,
                           bool confirming) -> boost::asio::awaitable<Handshake> {
      const char* phase = confirming ? "while subscribing" : "before subscribing";
      while (count > 0) {
        auto text = co_await ch.read_text();
        if (!text) {
          if (ch.stopped()) co_return Handshake::Stopped;
          const std::string why =
              settings_.venue + " stream: " +
              (confirming && !settings_.ended_while_subscribing.empty() ? settings_.ended_while_subscribing
                                                                         : "connection ended " + std::string(phase));
          // Told by the loop with the stream's other failures (bounded).
          ch.failed(why);
          ctx_->record_error(why);
          co_return Handshake::Retry;
        }
        if (keepalive_answer(*text)) {
          if (confirming && answer_confirms) --count;
          continue;
        }
        const auto doc = parse_json(*text);
        if (!doc) continue;
        const Reply reply = judge ? judge(*doc) : Reply{};
        if (reply.step == Step::Refused) {
          const std::string why = settings_.venue + " stream: refused " + phase + ": " +
                                  (reply.why.empty() ? std::string(text->substr(0, 300)) : reply.why);
          ch.failed(why);
          ctx_->record_error(why);
          co_return Handshake::Retry;
        }
        if (!reply.why.empty()) ctx_->record_error(settings_.venue + " stream: " + reply.why);
        if (reply.step == Step::Ready) {
          --count;
          continue;
        }
        if (settings_.on_message) settings_.on_message(*doc);
        std::string error;
        if (!reply.send.empty() && !co_await send(reply.send, error)) co_return failed_send(error);
      }
      co_return Handshake::Done;
    };
    // The keep-alive beside the wait for the opening's answers, until that
    // wait ends (`done`); a write it has begun is finished first. A failed
    // send ends it: the reads find the connection gone.
    bool done = false;
    boost::asio::steady_timer cadence(co_await boost::asio::this_coro::executor);
    auto keep_alive = [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        co_await gate.lock();
        bool ok = false;
        if (!done) {
          std::string error;
          ok = co_await ch.send_text(settings_.keepalive_text, error);
        }
        gate.unlock();
        if (done || !ok) co_return;
        cadence.expires_after(settings_.keepalive_interval);
        auto [ec] = co_await cadence.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || done) co_return;
      }
    };
    auto confirmed = [&]() -> boost::asio::awaitable<Handshake> {
      const std::size_t count =
          (settings_.confirm || answer_confirms) ? settings_.confirmations : std::size_t{0};
      Handshake h = Handshake::Done;
      if (count > 0) h = co_await await_ready(settings_.confirm, count, true);
      done = true;
      cadence.cancel();
      co_return h;
    };

    if (settings_.on_open) settings_.on_open();
    if (settings_.greeting) {
      const Handshake h = co_await await_ready(settings_.greeting, 1, false);
      if (h != Handshake::Done) co_return h;
    }
    if (settings_.opening) {
      std::vector<std::string> texts = settings_.opening();
      bool sent = true;
      std::string error;
      for (const std::string& text : texts)
        if (sent) sent = co_await send(text, error);
      // What the opening carried (credentials, tokens) is kept no longer.
      for (std::string& text : texts) crypto::wipe_string(text);
      if (!sent) co_return failed_send(error);
    }
    Handshake h = Handshake::Done;
    if (keeps_alive_from_opening()) {
      using namespace boost::asio::experimental::awaitable_operators;
      h = co_await (confirmed() && keep_alive());
    } else {
      h = co_await confirmed();
    }
    if (h != Handshake::Done) co_return h;
    ZV_LOG(log::Level::Info, settings_.log_target, settings_.venue + " stream: subscribed");
    if (settings_.on_subscribed) settings_.on_subscribed();
    co_return Handshake::Done;
  };
  spec->keepalive_text = settings_.keepalive_text;
  spec->keepalive_interval = settings_.keepalive_interval;
  spec->on_text = [this](std::string_view text) { return dispatch(text); };

  boost::asio::co_spawn(io_, run(ctx_.get(), std::move(spec)), boost::asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

AccountStream::~AccountStream() {
  stop_->raise();
  if (thread_.joinable()) thread_.join();
}

FeedMetrics AccountStream::metrics() const { return state_->metrics.get(settings_.name).value_or(FeedMetrics{}); }

}  // namespace zv::live
