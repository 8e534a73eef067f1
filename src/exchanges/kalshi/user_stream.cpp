// Kalshi's private channels on the account stream runner.
#include "exchanges/kalshi/user_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "net/endpoints.hpp"

namespace zv::kalshi {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::kalshi";
constexpr const char* kStreamName = "kalshi_user";
constexpr const char* kWsEndpoint = "kalshi_ws";
constexpr std::string_view kRestRoot = "/trade-api/v2";
// The venue pings every 10 seconds: a connection silent three times that
// long is reopened (and the fills reconciled).
constexpr std::chrono::milliseconds kIdle{30'000};
// The two channels and the ids of their subscribe commands.
constexpr std::int64_t kFillCommand = 1;
constexpr std::int64_t kOrdersCommand = 2;

namespace json = live::json;

std::optional<std::int64_t> integer_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

}  // namespace

// What one connection learnt: which subscription is which channel, and the
// last message number each delivered. Touched only on the stream's thread.
struct UserStream::Session {
  std::unordered_map<std::int64_t, std::int64_t> last_seq;  // sid -> seq
  std::unordered_set<std::int64_t> pending;                 // subscribe commands not yet answered

  void reset() {
    last_seq.clear();
    pending = {kFillCommand, kOrdersCommand};
  }
};

bool user_stream_enabled() { return live::stream_switched_on(kUserStreamVariable); }

std::string user_stream_url(const std::string& base) {
  const std::string ws_default(net::endpoint_default(kWsEndpoint));
  const std::string ws = net::endpoint(kWsEndpoint);
  if (ws != ws_default || base == net::endpoint_default("kalshi")) return ws + std::string(kUserStreamPath);
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (b.ends_with(kRestRoot)) b.remove_suffix(kRestRoot.size());
  return std::string(b) + std::string(kUserStreamPath);
}

std::string channel_subscription(std::int64_t id, std::string_view channel) {
  json::object params;
  params["channels"] = json::array{json::string(channel)};
  json::object o;
  o["id"] = id;
  o["cmd"] = "subscribe";
  o["params"] = std::move(params);
  return live::compact(o);
}

namespace {

// A channel's message: its type names the channel.
bool channel_message(std::string_view type) { return type == "fill" || type == "user_order" || type == "user_orders"; }

}  // namespace

void UserStream::on_message(const json::value& doc) {
  const std::string type = live::text_or_empty(live::member(doc, "type"));
  if (type == "error") {
    const json::value* body = live::member(doc, "msg");
    const auto id = integer_of(live::member(doc, "id"));
    const auto code = body ? integer_of(live::member(*body, "code")) : std::nullopt;
    ZV_LOG(log::Level::Warn, kTarget, "kalshi: user stream: the venue refused a command",
           log::num("command", id ? static_cast<double>(*id) : -1.0),
           log::num("code", code ? static_cast<double>(*code) : -1.0),
           log::text("message", body ? live::text_or_empty(live::member(*body, "msg")) : std::string()));
    return;
  }
  if (!channel_message(type)) return;
  const auto sid = integer_of(live::member(doc, "sid"));
  if (const auto seq = integer_of(live::member(doc, "seq")); seq && sid) {
    const auto it = session_->last_seq.try_emplace(*sid, 0).first;
    const std::int64_t expected = it->second + 1;
    if (*seq != expected && handlers_.on_gap)
      handlers_.on_gap("sequence gap on the " + type + " channel: expected " + std::to_string(expected) + ", got " +
                       std::to_string(*seq));
    it->second = std::max(it->second, *seq);
  }
  const json::value* body = live::member(doc, "msg");
  if (!body || !body->is_object()) return;
  if (type == "fill") {
    if (handlers_.on_fill) handlers_.on_fill(*body);
  } else if (handlers_.on_order) {
    handlers_.on_order(*body);
  }
}

UserStream::UserStream(std::string url, SignUpgrade sign, Handlers handlers)
    : sign_(std::move(sign)), handlers_(std::move(handlers)), session_(std::make_unique<Session>()) {
  using Step = live::AccountStream::Step;
  live::AccountStream::Settings s;
  s.name = kStreamName;
  s.venue = "kalshi user";
  s.log_target = kTarget;
  s.url = std::move(url);
  s.idle_timeout = kIdle;
  s.upgrade_headers = [this] {
    try {
      return sign_();
    } catch (const SdkError& e) {
      throw std::runtime_error("handshake signing failed: " + e.detail());
    }
  };
  s.on_open = [this] { session_->reset(); };
  s.opening = [] {
    return std::vector<std::string>{channel_subscription(kFillCommand, "fill"),
                                    channel_subscription(kOrdersCommand, "user_orders")};
  };
  // Both answered (a message may come first); a refused fill channel is no
  // stream: fills are then listed over REST, and the subscription is asked
  // for again after the back-off.
  s.confirm = [this](const json::value& doc) {
    live::AccountStream::Reply reply;
    const std::string type = live::text_or_empty(live::member(doc, "type"));
    if (type != "subscribed" && type != "error") return reply;
    const auto id = integer_of(live::member(doc, "id"));
    if (type == "error") {
      on_message(doc);  // logged as any complaint of the venue's
      const json::value* body = live::member(doc, "msg");
      const std::string what = body ? live::text_or_empty(live::member(*body, "msg")) : std::string();
      const auto code = body ? integer_of(live::member(*body, "code")) : std::nullopt;
      // Appended piece by piece: GCC 12 misreads a literal + temporary string (-Wrestrict).
      reply.why = "venue error";
      if (code) reply.why.append(" ").append(std::to_string(*code));
      if (!what.empty()) reply.why.append(": ").append(what);
      if (id && *id == kFillCommand) {
        reply.step = Step::Refused;
        return reply;
      }
    }
    if (id && session_->pending.erase(*id) > 0) reply.step = Step::Ready;
    return reply;
  };
  s.confirmations = 2;
  s.on_subscribed = [this] {
    if (handlers_.on_subscribed) handlers_.on_subscribed();
  };
  s.on_message = [this](const json::value& doc) { on_message(doc); };
  s.is_update = [](const json::value& doc) {
    const json::value* body = live::member(doc, "msg");
    return channel_message(live::text_or_empty(live::member(doc, "type"))) && body && body->is_object();
  };
  stream_ = std::make_unique<live::AccountStream>(std::move(s));
}

UserStream::~UserStream() { stream_.reset(); }

}  // namespace zv::kalshi
