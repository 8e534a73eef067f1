#include "feeds/streaming/alpaca.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "feeds/streaming/json_fields.hpp"
#include "feeds/streaming/ws_loop.hpp"

namespace zv::feeds::streaming {

namespace json = boost::json;
using detail::JsonDoc;

namespace {

constexpr const char* kTarget = "_zorvane::feeds::alpaca";
constexpr std::chrono::milliseconds kIdle{60000};

json::array string_array(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(json::string(s));
  return a;
}

constexpr std::array<std::string_view, 6> kQuote{"T", "S", "bp", "ap", "bs", "as"};
constexpr std::array<std::string_view, 5> kTrade{"T", "S", "p", "s", "t"};

// Optional members must still have their type: absent or null, or a number
// (`want_string` false) or a string.
template <class Node>
bool optional_of_type(const std::optional<Node>& v, bool want_string) {
  if (detail::absent_or_null(v)) return true;
  return want_string ? v->is_string() : v->is_number();
}

// The item's one-letter type: "q", "t" or nothing. Looked up as in a parsed
// value (of repeated members the last); the record's own decoding then
// refuses the repeat.
template <class Node>
char item_type(Node v) {
  std::optional<Node> t;
  if (v.is_object()) {
    t = v.find("T");
  } else if (v.is_array()) {
    v.each([&](Node e) {
      t = e;
      return false;
    });
  }
  const auto text = detail::json_text(t);
  if (!text || text->size() != 1) return 0;
  return (*text)[0];
}

// Items are read from the message text: a listed member given twice, like
// a missing or mistyped one, makes the item invalid.
template <class Node>
std::optional<AlpacaQuote> read_quote(Node v) {
  std::array<std::optional<Node>, 6> f;
  if (!detail::record_fields(v, kQuote, detail::Repeats::Invalid, f)) return std::nullopt;
  const auto type = detail::json_text(f[0]);
  const auto sym = detail::json_text(f[1]);
  const auto bp = detail::json_number(f[2]);
  const auto ap = detail::json_number(f[3]);
  if (!type || !sym || !bp || !ap) return std::nullopt;
  if (!optional_of_type(f[4], false) || !optional_of_type(f[5], false)) return std::nullopt;
  return AlpacaQuote{std::string(*sym), *bp, *ap};
}

template <class Node>
std::optional<AlpacaTrade> read_trade(Node v) {
  std::array<std::optional<Node>, 5> f;
  if (!detail::record_fields(v, kTrade, detail::Repeats::Invalid, f)) return std::nullopt;
  const auto type = detail::json_text(f[0]);
  const auto sym = detail::json_text(f[1]);
  const auto p = detail::json_number(f[2]);
  const auto s = detail::json_number(f[3]);
  if (!type || !sym || !p || !s) return std::nullopt;
  if (!optional_of_type(f[4], true)) return std::nullopt;
  return AlpacaTrade{std::string(*sym), *p, *s};
}

// The Boost.JSON views of a reply's members (handshake replies only).
std::optional<std::string> json_string(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

std::optional<std::string> alpaca_data_source(const std::string& configured) {
  std::string source = configured.empty() ? std::string("iex") : configured;
  if (!std::all_of(source.begin(), source.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return source;
}

std::string alpaca_auth_message(const std::string& key, const std::string& secret) {
  json::object o;
  o["action"] = "auth";
  o["key"] = key;
  o["secret"] = secret;
  return json::serialize(o);
}

std::string alpaca_subscription(const std::vector<std::string>& symbols) {
  json::object o;
  o["action"] = "subscribe";
  o["trades"] = string_array(symbols);
  o["quotes"] = string_array(symbols);
  return json::serialize(o);
}

AlpacaReply judge_alpaca_reply(const std::string& text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return AlpacaReply::Unexpected;
  json::array items;
  if (v.is_array()) {
    items = v.get_array();
  } else {
    items.push_back(v);
  }
  if (items.empty()) return AlpacaReply::Unexpected;
  bool authenticated = false;
  bool all_welcome = true;
  for (const auto& item : items) {
    const json::object* o = item.if_object();
    const auto type = o ? json_string(o->if_contains("T")) : std::nullopt;
    const auto msg = o ? json_string(o->if_contains("msg")) : std::nullopt;
    if (type == "error") return AlpacaReply::Refused;
    if (type == "success" && msg == "authenticated") authenticated = true;
    if (!(type == "success" && msg == "connected")) all_welcome = false;
  }
  if (authenticated) return AlpacaReply::Authenticated;
  return all_welcome ? AlpacaReply::Welcome : AlpacaReply::Unexpected;
}

std::optional<AlpacaQuote> decode_alpaca_quote(const json::value& v) {
  const JsonDoc doc(detail::boost_text(v));
  if (!doc.ok()) return std::nullopt;
  return doc.visit([](auto root) { return read_quote(root); });
}

std::optional<AlpacaTrade> decode_alpaca_trade(const json::value& v) {
  const JsonDoc doc(detail::boost_text(v));
  if (!doc.ok()) return std::nullopt;
  return doc.visit([](auto root) { return read_trade(root); });
}

bool apply_alpaca_quote(FeedTaskContext& ctx, const AlpacaQuote& q, double now) {
  if (!std::isfinite(q.bp) || !std::isfinite(q.ap) || q.bp < 0.0 || q.ap < 0.0) return false;
  const double mid = (q.bp + q.ap) * 0.5;
  const auto change = [&](FeedSnapshot& s) {
    s.bid = q.bp;
    s.ask = q.ap;
    if (!(s.price > 0.0)) s.price = mid;
    s.timestamp = now;
  };
  const bool stored = ctx.update_snapshot(ctx.instrument_key(q.S), change);
  ctx.update_snapshot(ctx.name(), change);
  if (stored) ctx.record_update(now);
  return stored;
}

bool apply_alpaca_trade(FeedTaskContext& ctx, const AlpacaTrade& t, double now) {
  if (!std::isfinite(t.p) || !(t.p > 0.0) || !std::isfinite(t.s)) return false;
  const std::string source = "alpaca:" + t.S;
  // The stream gives no side: last_trade_is_buy keeps its value.
  const bool stored = ctx.update_snapshot(ctx.instrument_key(t.S), [&](FeedSnapshot& s) {
    s.price = t.p;
    s.source = source;
    s.last_trade_size = t.s;
    if (!(s.bid > 0.0)) s.bid = t.p;
    if (!(s.ask > 0.0)) s.ask = t.p;
    s.timestamp = now;
  });
  ctx.update_snapshot(ctx.name(), [&](FeedSnapshot& s) {
    s.price = t.p;
    s.last_trade_size = t.s;
    s.timestamp = now;
  });
  if (stored) ctx.record_update(now);
  return stored;
}

namespace {

// ---- the recorder's view of stored items

// The item's time ("t", RFC 3339) when it is an object; NaN otherwise.
template <class Node>
double item_time(Node item) {
  if (!item.is_object()) return std::nan("");
  const auto t = detail::json_text(item.find("t"));
  return t ? tap_rfc3339_seconds(*t) : std::nan("");
}

// A quote: the best bid and ask with their sizes ("bs", "as"), a snapshot
// of the top of the book.
template <class Node>
void record_quote(TapHub& tap, const AlpacaQuote& q, Node item) {
  std::array<std::optional<Node>, 6> f;
  detail::record_fields(item, kQuote, detail::Repeats::Invalid, f);
  const TapLevel bid{q.bp, detail::json_number(f[4]).value_or(std::nan(""))};
  const TapLevel ask{q.ap, detail::json_number(f[5]).value_or(std::nan(""))};
  TapMessage m;
  m.market = q.S;
  m.ts_venue = item_time(item);
  m.ts_recv = tap_now();
  m.has_book = true;
  m.kind = BookKind::Snapshot;
  m.bids = std::span<const TapLevel>(&bid, 1);
  m.asks = std::span<const TapLevel>(&ask, 1);
  tap.take(m);
}

// A trade print: its id ("i") and, where the stream gives it, the taker's
// side ("tks": "B" or "S").
template <class Node>
void record_trade(TapHub& tap, const AlpacaTrade& t, Node item) {
  TapMessage m;
  m.market = t.S;
  m.ts_venue = item_time(item);
  m.ts_recv = tap_now();
  m.has_trade = true;
  m.price = t.p;
  m.size = t.s;
  char id[24];
  if (item.is_object()) {
    if (const auto n = item.find("i")) {
      if (const auto text = n->text()) {
        m.trade_id = *text;
      } else if (const auto i = n->int64()) {
        const auto r = std::to_chars(id, id + sizeof id, *i);
        m.trade_id = std::string_view(id, static_cast<std::size_t>(r.ptr - id));
      }
    }
    if (const auto side = detail::json_text(item.find("tks"))) {
      if (*side == "B") m.aggressor = Aggressor::Buy;
      if (*side == "S") m.aggressor = Aggressor::Sell;
    }
  }
  tap.take(m);
}

template <class Node>
bool handle_root(FeedTaskContext& ctx, Node root, double now) {
  if (!root.is_array()) return false;
  bool data = false;
  root.each([&](Node item) {
    switch (item_type(item)) {
      case 'q':
        if (auto q = read_quote(item)) {
          data = true;
          if (apply_alpaca_quote(ctx, *q, now))
            if (TapHub* tap = ctx.tap()) [[unlikely]]
              record_quote(*tap, *q, item);
        }
        break;
      case 't':
        if (auto t = read_trade(item)) {
          data = true;
          if (apply_alpaca_trade(ctx, *t, now))
            if (TapHub* tap = ctx.tap()) [[unlikely]]
              record_trade(*tap, *t, item);
        }
        break;
      default:
        break;
    }
    return true;
  });
  return data;
}

bool handle_doc(FeedTaskContext& ctx, const JsonDoc& doc, double now) {
  return doc.ok() && doc.visit([&](auto root) { return handle_root(ctx, root, now); });
}

}  // namespace

bool handle_alpaca_text(FeedTaskContext& ctx, const std::string& text, double now) {
  return handle_doc(ctx, JsonDoc(text), now);
}

boost::asio::awaitable<void> run_alpaca_feed(FeedTaskContext ctx, FeedConfig config) {
  const auto* cfg = config.get<feedcfg::Alpaca>();
  if (!cfg) co_return;
  const auto source = alpaca_data_source(cfg->data_source);
  if (!source) {
    // The data source names the URL path: refuse anything but a-z.
    ZV_LOG(log::Level::Warn, kTarget, "Alpaca feed: invalid data_source, must match [a-z]+",
           log::text("feed", ctx.name()), log::text("data_source", cfg->data_source));
    co_return;
  }
  StreamSpec spec;
  try {
    spec.url = stream_base(kAlpacaEndpointName) + "/v2/" + *source;
  } catch (const std::exception& e) {
    // A malformed ZORVANE_ENDPOINTS: nothing to connect to until it is fixed.
    ZV_LOG(log::Level::Warn, kTarget, "alpaca feed: connection failed", log::text("error", e.what()));
    ctx.record_error(e.what());
    co_return;
  }
  spec.idle_timeout = kIdle;
  spec.backoff_cap_ms = 60000;
  spec.log_target = kTarget;
  set_stream_texts(spec, "alpaca", ctx.name(), "idle timeout (60s)");
  const std::string symbols = joined(cfg->symbols);
  spec.handshake = [&ctx, cfg, &source, &symbols](WsChannel& ch) -> boost::asio::awaitable<Handshake> {
    std::string error;
    if (!co_await ch.send_text(alpaca_auth_message(cfg->api_key, cfg->api_secret), error)) {
      // Told by the loop with the stream's other failures, bounded.
      ch.failed("alpaca feed: auth send failed: " + error);
      co_return Handshake::Retry;
    }
    // The server greets every connection before it answers the
    // authentication: only a reply that says authenticated is success.
    for (bool authenticated = false; !authenticated;) {
      WsFrame f = co_await ch.read_frame();
      switch (f.kind) {
        case WsFrame::Stopped:
          co_return Handshake::Stopped;
        case WsFrame::Idle:
          ch.failed("alpaca feed: auth response error: no reply within 60s");
          co_return Handshake::Retry;
        case WsFrame::Error:
          ch.failed("alpaca feed: auth response error: " + f.error);
          co_return Handshake::Retry;
        case WsFrame::Closed:
        case WsFrame::Eof:
          co_return Handshake::Retry;
        case WsFrame::Binary:
          break;
        case WsFrame::Text:
          switch (judge_alpaca_reply(f.text)) {
            case AlpacaReply::Welcome:
              break;
            case AlpacaReply::Authenticated:
              ZV_LOG(log::Level::Debug, kTarget, "alpaca feed: auth successful");
              authenticated = true;
              break;
            case AlpacaReply::Refused:
              ZV_LOG(log::Level::Warn, kTarget, "alpaca feed: auth failed", log::text("response", f.text));
              co_return Handshake::Refused;
            case AlpacaReply::Unexpected:
              ch.failed("alpaca feed: unexpected auth response: " + f.text.substr(0, 300));
              co_return Handshake::Retry;
          }
          break;
      }
    }
    if (!co_await ch.send_text(alpaca_subscription(cfg->symbols), error)) {
      ch.failed("alpaca feed: subscribe send failed: " + error);
      co_return Handshake::Retry;
    }
    ZV_LOG(log::Level::Info, kTarget, "alpaca feed: connected and subscribed", log::text("symbols", symbols),
           log::text("source", *source));
    co_return Handshake::Done;
  };
  spec.on_text = [&ctx](std::string_view text) {
    return handle_doc(ctx, JsonDoc(text, true), std::max(0.0, now_unix()));
  };
  co_await run_stream(ctx, spec);
}

}  // namespace zv::feeds::streaming
