// A venue's private account stream on the feeds' WebSocket loop.
#include "exchanges/live/account_stream.hpp"

#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/switches.hpp"
#include "feeds/signal.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "feeds/task.hpp"

namespace zv::live {

namespace {

// The stream's settings are held here for as long as the loop runs.
boost::asio::awaitable<void> run(feeds::FeedTaskContext* ctx, std::shared_ptr<feeds::streaming::StreamSpec> spec) {
  co_await feeds::streaming::run_stream(*ctx, *spec);
}

}  // namespace

bool stream_switched_on(const char* variable) { return env_switch(variable, true); }

bool AccountStream::dispatch(std::string_view text) {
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
    const auto failed_send = [&](const std::string& error) {
      ch.failed(settings_.venue + " stream: a send failed: " + error);
      ctx_->record_error(error);
      return ch.stopped() ? Handshake::Stopped : Handshake::Retry;
    };
    // Reads frames until `judge` has said Ready `count` times; Wait frames go
    // to on_message (and what they ask is sent). Nothing read (a drop, the
    // idle time) retries.
    auto await_ready = [&](const Judge& judge, std::size_t count, const char* phase) -> boost::asio::awaitable<Handshake> {
      while (count > 0) {
        auto text = co_await ch.read_text();
        if (!text) {
          if (ch.stopped()) co_return Handshake::Stopped;
          const std::string why = settings_.venue + " stream: connection ended " + phase;
          // Told by the loop with the stream's other failures (bounded).
          ch.failed(why);
          ctx_->record_error(why);
          co_return Handshake::Retry;
        }
        const auto doc = parse_json(*text);
        if (!doc) continue;
        const Reply reply = judge(*doc);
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
        if (!reply.send.empty() && !co_await ch.send_text(reply.send, error)) co_return failed_send(error);
      }
      co_return Handshake::Done;
    };
    if (settings_.on_open) settings_.on_open();
    if (settings_.greeting) {
      const Handshake h = co_await await_ready(settings_.greeting, 1, "before subscribing");
      if (h != Handshake::Done) co_return h;
    }
    if (settings_.opening)
      for (const std::string& text : settings_.opening()) {
        std::string error;
        if (!co_await ch.send_text(text, error)) co_return failed_send(error);
      }
    if (settings_.confirm && settings_.confirmations > 0) {
      const Handshake h = co_await await_ready(settings_.confirm, settings_.confirmations, "while subscribing");
      if (h != Handshake::Done) co_return h;
    }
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
