#include "feeds/streaming/coinbase.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "crypto/hmac.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/json_fields.hpp"
#include "feeds/streaming/ws_loop.hpp"

namespace zv::feeds::streaming {

namespace json = boost::json;
using detail::JsonDoc;

namespace {

constexpr const char* kTarget = "_zorvane::feeds::coinbase";
constexpr std::chrono::milliseconds kIdle{60000};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

constexpr std::array<std::string_view, 2> kMessage{"channel", "events"};
constexpr std::array<std::string_view, 2> kEvent{"type", "tickers"};
constexpr std::array<std::string_view, 5> kTicker{"product_id", "price", "best_bid", "best_ask", "volume_24_h"};

// The listed members of one record of the message, read from its text: a
// listed member given twice makes the whole message invalid.
template <class Node, std::size_t N>
bool fields(Node v, const std::array<std::string_view, N>& names, const char* what,
            std::array<std::optional<Node>, N>& out, std::string& error) {
  std::string_view repeated;
  if (detail::record_fields(v, names, detail::Repeats::Invalid, out, &repeated)) return true;
  if (!repeated.empty()) {
    error = "duplicate member '" + std::string(repeated) + "'";
  } else {
    error = std::string("invalid ") + what + ": expected an object";
  }
  return false;
}

// A member that may be absent or null; when given it must be a string.
template <class Node>
bool optional_string(const std::optional<Node>& v, std::string_view name, std::optional<std::string>& out,
                     std::string& error) {
  if (detail::absent_or_null(v)) return true;
  const auto text = v->text();
  if (!text) {
    error = "invalid type for '" + std::string(name) + "': expected a string";
    return false;
  }
  out.emplace(*text);
  return true;
}

// A member that may be absent or null; when given it must be an array whose
// every element decodes.
template <class T, class Node, class Decode>
bool optional_list(const std::optional<Node>& v, std::string_view name, std::optional<std::vector<T>>& out,
                   std::string& error, Decode decode) {
  if (detail::absent_or_null(v)) return true;
  if (!v->is_array()) {
    error = "invalid type for '" + std::string(name) + "': expected an array";
    return false;
  }
  std::vector<T> items;
  items.reserve(v->size());
  bool ok = true;
  v->each([&](Node el) {
    auto item = decode(el, error);
    if (!item) {
      ok = false;
      return false;
    }
    items.push_back(std::move(*item));
    return true;
  });
  if (!ok) return false;
  out = std::move(items);
  return true;
}

template <class Node>
std::optional<CoinbaseTicker> decode_ticker_entry(Node v, std::string& error) {
  std::array<std::optional<Node>, 5> f;
  if (!fields(v, kTicker, "ticker entry", f, error)) return std::nullopt;
  CoinbaseTicker t;
  if (!optional_string(f[0], kTicker[0], t.product_id, error) || !optional_string(f[1], kTicker[1], t.price, error) ||
      !optional_string(f[2], kTicker[2], t.best_bid, error) || !optional_string(f[3], kTicker[3], t.best_ask, error) ||
      !optional_string(f[4], kTicker[4], t.volume_24_h, error))
    return std::nullopt;
  return t;
}

template <class Node>
std::optional<CoinbaseEvent> decode_event(Node v, std::string& error) {
  std::array<std::optional<Node>, 2> f;
  if (!fields(v, kEvent, "event", f, error)) return std::nullopt;
  CoinbaseEvent e;
  if (!optional_string(f[0], kEvent[0], e.type, error) ||
      !optional_list<CoinbaseTicker>(f[1], kEvent[1], e.tickers, error, decode_ticker_entry<Node>))
    return std::nullopt;
  return e;
}

// A decimal text, 0.0 when absent or unparsable.
double decimal_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0.0;
  return parse_decimal(*text).value_or(0.0);
}

}  // namespace

std::string coinbase_signature(const std::string& secret, const std::string& timestamp,
                               const std::vector<std::string>& product_ids) {
  const std::string message = timestamp + "ticker" + joined(product_ids);
  const auto* key = reinterpret_cast<const std::uint8_t*>(secret.data());
  const auto mac = crypto::hmac_sha256(std::span<const std::uint8_t>(key, secret.size()), message);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac.size() * 2);
  for (std::uint8_t b : mac) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

std::string coinbase_subscription(const std::vector<std::string>& product_ids, const std::string& api_key,
                                  const std::string& api_secret, std::uint64_t seconds) {
  const std::string ts = std::to_string(seconds);
  json::object o;
  o["type"] = "subscribe";
  json::array ids;
  for (const auto& p : product_ids) ids.emplace_back(json::string(p));
  o["product_ids"] = std::move(ids);
  o["channel"] = "ticker";
  o["api_key"] = api_key;
  o["timestamp"] = ts;
  o["signature"] = coinbase_signature(api_secret, ts, product_ids);
  return json::serialize(o);
}

CoinbaseReply judge_coinbase_reply(const std::string& text, std::string& parse_error) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) {
    parse_error = ec.message();
    return CoinbaseReply::NotJson;
  }
  if (const json::object* o = v.if_object()) {
    if (o->contains("error")) return CoinbaseReply::Refused;
    const json::value* type = o->if_contains("type");
    if (type && type->is_string() &&
        (type->get_string() == "error" || type->get_string() == "unauthorized"))
      return CoinbaseReply::Refused;
  }
  return CoinbaseReply::Accepted;
}

namespace {

template <class Node>
std::optional<CoinbaseMessage> decode_root(Node root, std::string& error) {
  std::array<std::optional<Node>, 2> f;
  if (!fields(root, kMessage, "message", f, error)) return std::nullopt;
  CoinbaseMessage m;
  if (!optional_string(f[0], kMessage[0], m.channel, error) ||
      !optional_list<CoinbaseEvent>(f[1], kMessage[1], m.events, error, decode_event<Node>))
    return std::nullopt;
  return m;
}

std::optional<CoinbaseMessage> decode_doc(const JsonDoc& doc, std::string& error) {
  if (!doc.ok()) {
    error = doc.error();
    return std::nullopt;
  }
  return doc.visit([&](auto root) { return decode_root(root, error); });
}

}  // namespace

std::optional<CoinbaseMessage> decode_coinbase_message(const std::string& text, std::string& error) {
  return decode_doc(JsonDoc(text), error);
}

bool apply_coinbase_ticker(FeedTaskContext& ctx, const CoinbaseTicker& t, double now) {
  if (!t.product_id) return false;
  const double p = decimal_or_zero(t.price);
  const double b = decimal_or_zero(t.best_bid);
  const double a = decimal_or_zero(t.best_ask);
  const double v = decimal_or_zero(t.volume_24_h);
  if (!std::isfinite(p) || !(p > 0.0) || !std::isfinite(b) || !std::isfinite(a) || !std::isfinite(v)) return false;
  const std::string source = "coinbase:" + *t.product_id;
  // Values at or below zero mean "not given" and keep what is stored.
  const auto existing = [&](FeedSnapshot& s) {
    s.price = p;
    if (b > 0.0) s.bid = b;
    if (a > 0.0) s.ask = a;
    if (v > 0.0) s.volume_24h = v;
    s.timestamp = now;
  };
  const bool stored = ctx.update_snapshot(ctx.instrument_key(*t.product_id), [&](FeedSnapshot& s) {
    // Every entry this task writes carries its source: an empty one is new.
    if (s.source.empty()) {
      s = FeedSnapshot{};
      s.price = p;
      s.bid = b > 0.0 ? b : p;
      s.ask = a > 0.0 ? a : p;
      s.volume_24h = v;
      s.timestamp = now;
    } else {
      existing(s);
    }
    s.source = source;
  });
  ctx.update_snapshot(ctx.name(), existing);
  if (stored) ctx.record_update(now);
  return stored;
}

namespace {

// ---- the recorder's view: each stored ticker entry as a quote (the best
// bid and ask with their quantities, a snapshot of the top of the book) and
// its last price as a trade whose size the channel does not give.

struct TickerExtras {
  double bid_qty = std::nan(""), ask_qty = std::nan("");
};

double decimal_or_nan(const std::optional<std::string_view>& text) {
  double x = 0.0;
  return text && read_decimal(*text, x) ? x : std::nan("");
}

// The quantities of every ticker entry, in the order the decoded message
// lists them, and the message's time.
template <class Node>
void ticker_extras(Node root, std::vector<TickerExtras>& out, double& venue) {
  if (!root.is_object()) return;
  if (const auto ts = detail::json_text(root.find("timestamp"))) venue = tap_rfc3339_seconds(*ts);
  const auto events = root.find("events");
  if (!events || !events->is_array()) return;
  events->each([&](Node e) {
    const auto tickers = e.is_object() ? e.find("tickers") : std::optional<Node>{};
    if (!tickers || !tickers->is_array()) return true;
    tickers->each([&](Node t) {
      TickerExtras x;
      if (t.is_object()) {
        x.bid_qty = decimal_or_nan(detail::json_text(t.find("best_bid_quantity")));
        x.ask_qty = decimal_or_nan(detail::json_text(t.find("best_ask_quantity")));
      }
      out.push_back(x);
      return true;
    });
    return true;
  });
}

void record_ticker(TapHub& tap, const CoinbaseTicker& t, const TickerExtras& x, double venue) {
  TapMessage m;
  m.market = *t.product_id;
  m.ts_venue = venue;
  m.ts_recv = tap_now();
  const double b = decimal_or_zero(t.best_bid), a = decimal_or_zero(t.best_ask);
  const TapLevel bid{b, x.bid_qty}, ask{a, x.ask_qty};
  m.has_book = true;
  m.kind = BookKind::Snapshot;
  if (b > 0.0) m.bids = std::span<const TapLevel>(&bid, 1);
  if (a > 0.0) m.asks = std::span<const TapLevel>(&ask, 1);
  m.has_trade = true;
  m.price = decimal_or_zero(t.price);
  tap.take(m);
}

bool handle_doc(FeedTaskContext& ctx, const JsonDoc& doc, double now) {
  std::string error;
  const auto m = decode_doc(doc, error);
  if (!m) {
    ZV_LOG(log::Level::Debug, kTarget, "coinbase feed: failed to parse message, skipping", log::text("error", error));
    return false;
  }
  if (!m->channel || *m->channel != "ticker" || !m->events) return false;
  TapHub* tap = ctx.tap();
  std::vector<TickerExtras> extras;
  double venue = std::nan("");
  if (tap) [[unlikely]]
    doc.visit([&](auto root) { ticker_extras(root, extras, venue); });
  bool data = false;
  std::size_t i = 0;
  for (const auto& e : *m->events) {
    if (!e.tickers) continue;
    for (const auto& t : *e.tickers) {
      data = true;
      if (apply_coinbase_ticker(ctx, t, now) && tap) [[unlikely]]
        record_ticker(*tap, t, i < extras.size() ? extras[i] : TickerExtras{}, venue);
      ++i;
    }
  }
  return data;
}

}  // namespace

bool handle_coinbase_text(FeedTaskContext& ctx, const std::string& text, double now) {
  return handle_doc(ctx, JsonDoc(text), now);
}

boost::asio::awaitable<void> run_coinbase_feed(FeedTaskContext ctx, FeedConfig config) {
  const auto* cfg = config.get<feedcfg::Coinbase>();
  if (!cfg) co_return;
  StreamSpec spec;
  try {
    spec.url = stream_base(kCoinbaseEndpointName);
  } catch (const std::exception& e) {
    // A malformed ZORVANE_ENDPOINTS: nothing to connect to until it is fixed.
    ZV_LOG(log::Level::Warn, kTarget, "coinbase feed: connection failed", log::text("error", e.what()));
    ctx.record_error(e.what());
    co_return;
  }
  spec.idle_timeout = kIdle;
  spec.backoff_cap_ms = 60000;
  spec.log_target = kTarget;
  set_stream_texts(spec, "coinbase", ctx.name(), "idle timeout (60s)");
  const std::string products = joined(cfg->product_ids);
  spec.handshake = [cfg, &products](WsChannel& ch) -> boost::asio::awaitable<Handshake> {
    const auto seconds = unix_seconds(std::chrono::system_clock::now());
    if (!seconds) {
      // Told by the loop with the stream's other failures, bounded.
      ch.failed("coinbase feed: system clock error: the system clock is set before 1970");
      co_return Handshake::Retry;
    }
    std::string error;
    if (!co_await ch.send_text(coinbase_subscription(cfg->product_ids, cfg->api_key, cfg->api_secret, *seconds),
                               error)) {
      ch.failed("coinbase feed: subscribe send failed: " + error);
      co_return Handshake::Retry;
    }
    const WsFrame f = co_await ch.read_frame();
    switch (f.kind) {
      case WsFrame::Stopped:
        co_return Handshake::Stopped;
      case WsFrame::Idle:
        ch.failed("coinbase feed: subscription response error: no reply within 60s");
        co_return Handshake::Retry;
      case WsFrame::Error:
        ch.failed("coinbase feed: subscription response error: " + f.error);
        co_return Handshake::Retry;
      case WsFrame::Closed:  // the server hung up: not an acceptance
      case WsFrame::Eof:
        co_return Handshake::Retry;
      case WsFrame::Binary:
        break;
      case WsFrame::Text: {
        std::string parse_error;
        switch (judge_coinbase_reply(f.text, parse_error)) {
          case CoinbaseReply::NotJson:
            ch.failed("coinbase feed: failed to parse subscription response: " + parse_error + ": " +
                      f.text.substr(0, 300));
            co_return Handshake::Retry;
          case CoinbaseReply::Refused:
            ZV_LOG(log::Level::Warn, kTarget, "coinbase feed: subscription/auth failed", log::text("response", f.text));
            co_return Handshake::Refused;
          case CoinbaseReply::Accepted:
            ZV_LOG(log::Level::Debug, kTarget, "coinbase feed: subscription confirmed");
            break;
        }
        break;
      }
    }
    ZV_LOG(log::Level::Info, kTarget, "coinbase feed: connected and subscribed", log::text("product_ids", products));
    co_return Handshake::Done;
  };
  spec.on_text = [&ctx](std::string_view text) {
    return handle_doc(ctx, JsonDoc(text, true), std::max(0.0, now_unix()));
  };
  co_await run_stream(ctx, spec);
}

}  // namespace zv::feeds::streaming
