#include "feeds/streaming/kalshi_book.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "crypto/rsa.hpp"
#include "exchanges/kalshi/signing.hpp"
#include "feeds/market_events.hpp"
#include "feeds/polling/frame.hpp"
#include "feeds/record_tap.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "net/endpoints.hpp"

namespace zv::feeds::streaming {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_zorvane::feeds::kalshi_ws";

const json::value* member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

std::string_view text_of(const json::value* v) {
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::optional<std::int64_t> integer_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// An amount in whole units of the book: a decimal text (dollars, contracts)
// times `per_text`, or a number (the venue's older cents and whole
// contracts) times `per_number`.
std::optional<std::int64_t> units_of(const json::value* v, std::int64_t per_text, std::int64_t per_number) {
  if (!v) return std::nullopt;
  double x = 0.0;
  if (v->is_string()) {
    const auto d = parse_decimal(std::string_view(v->get_string()));
    if (!d) return std::nullopt;
    x = *d * static_cast<double>(per_text);
  } else if (v->is_number()) {
    x = v->to_number<double>() * static_cast<double>(per_number);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(x) || std::fabs(x) > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(x));
}

constexpr std::int64_t kPerCent = kKalshiPriceUnits / 100;

// One side of a snapshot: "<side>_dollars_fp" (dollar and contract texts),
// else "<side>_dollars", else "<side>" (cents). A side left out is empty;
// a level that cannot be read refuses the whole snapshot, since a book
// missing a level is not the venue's.
bool read_side(const json::value& msg, const std::string& side, std::map<std::int64_t, std::int64_t>& out) {
  out.clear();
  const json::value* arr = member(msg, side + "_dollars_fp");
  if (!arr) arr = member(msg, side + "_dollars");
  if (!arr) arr = member(msg, side);
  if (!arr || arr->is_null()) return true;
  if (!arr->is_array()) return false;
  for (const json::value& el : arr->get_array()) {
    const auto* level = el.if_array();
    if (!level || level->size() < 2) return false;
    const auto price = units_of(&(*level)[0], kKalshiPriceUnits, kPerCent);
    const auto size = units_of(&(*level)[1], kKalshiSizeUnits, kKalshiSizeUnits);
    if (!price || !size || *price <= 0 || *price >= kKalshiPriceUnits || *size < 0) return false;
    if (*size > 0) out[*price] = *size;
  }
  return true;
}

double dollars(std::int64_t units) { return static_cast<double>(units) / static_cast<double>(kKalshiPriceUnits); }
double contracts(std::int64_t units) { return static_cast<double>(units) / static_cast<double>(kKalshiSizeUnits); }

// The venue's time of a message: "ts_ms" (milliseconds) or "ts" (seconds); NaN without one.
double venue_seconds(const json::value& msg) {
  if (const auto ms = integer_of(member(msg, "ts_ms")); ms && *ms > 0) return static_cast<double>(*ms) / 1000.0;
  if (const auto s = integer_of(member(msg, "ts")); s && *s > 0) return static_cast<double>(*s);
  return std::nan("");
}

std::string command(std::int64_t id, const char* cmd, json::object params) {
  json::object o;
  o["id"] = id;
  o["cmd"] = cmd;
  o["params"] = std::move(params);
  return json::serialize(o);
}

// A running feed's state between messages.
class KalshiStream {
 public:
  KalshiStream(FeedTaskContext& ctx, std::string ticker, std::vector<std::string>& outbox)
      : ctx_(ctx), ticker_(std::move(ticker)), source_("kalshi:" + ticker_), outbox_(outbox) {}

  KalshiMarketSeen& seen() { return seen_; }
  const std::string& ticker() const { return ticker_; }

  // A new connection subscribes afresh: its first snapshot is the book.
  std::vector<std::string> subscriptions() {
    book_ = KalshiWsBook{};
    outbox_.clear();
    book_command_ = next_id_++;
    std::vector<std::string> out{kalshi_ws_book_subscription(book_command_, ticker_),
                                 kalshi_ws_lifecycle_subscription(next_id_++)};
    return out;
  }

  // One text frame; true when the book was written.
  bool on_text(std::string_view text) {
    boost::system::error_code ec;
    const json::value doc = json::parse(text, ec);
    if (ec || !doc.is_object()) return false;
    const std::string_view type = text_of(member(doc, "type"));
    const json::value* body = member(doc, "msg");
    if (type == "orderbook_delta") return body && delta(doc, *body);
    if (type == "orderbook_snapshot") return body && snapshot(doc, *body);
    if (type == "market_lifecycle_v2") {
      if (body) lifecycle(*body);
    } else if (type == "error") {
      venue_error(doc, body);
    }
    return false;
  }

 private:
  bool snapshot(const json::value& doc, const json::value& msg) {
    if (text_of(member(msg, "market_ticker")) != ticker_) return false;
    const auto sid = integer_of(member(doc, "sid"));
    const auto seq = integer_of(member(doc, "seq"));
    // The subscription a gap left may still send what was under way.
    if (!sid || !seq || *sid == book_.abandoned_sid) return false;
    KalshiWsBook next;
    if (!read_side(msg, "yes", next.yes) || !read_side(msg, "no", next.no)) {
      ZV_LOG(log::Level::Warn, kTarget, "kalshi_ws feed: unreadable order-book snapshot, book not taken",
             log::text("ticker", ticker_));
      ctx_.record_error("unreadable order-book snapshot");
      return false;
    }
    next.sid = *sid;
    next.seq = *seq;
    next.live = true;
    next.abandoned_sid = book_.abandoned_sid;
    book_ = std::move(next);
    const double now = std::max(0.0, now_unix());
    const std::vector<Level> bids = kalshi_ws_bids(book_), asks = kalshi_ws_asks(book_);
    if (TapHub* tap = ctx_.tap()) [[unlikely]] {
      TapMessage m;
      m.market = ticker_;
      m.ts_venue = venue_seconds(msg);
      m.ts_recv = now;
      m.has_book = true;
      m.kind = BookKind::Snapshot;
      m.bids = bids;
      m.asks = asks;
      tap->take(m);
    }
    publish(now, bids, asks);
    return true;
  }

  bool delta(const json::value& doc, const json::value& msg) {
    if (text_of(member(msg, "market_ticker")) != ticker_ || !book_.live) return false;
    const auto sid = integer_of(member(doc, "sid"));
    if (!sid || *sid != book_.sid) return false;  // another (an abandoned) subscription
    const auto seq = integer_of(member(doc, "seq"));
    if (!seq || *seq != book_.seq + 1) {
      resubscribe("sequence gap: expected " + std::to_string(book_.seq + 1) + ", got " +
                  (seq ? std::to_string(*seq) : std::string("none")));
      return false;
    }
    const std::string_view side = text_of(member(msg, "side"));
    const json::value* p = member(msg, "price_dollars");
    const auto price = p ? units_of(p, kKalshiPriceUnits, kPerCent) : units_of(member(msg, "price"), kPerCent, kPerCent);
    const json::value* d = member(msg, "delta_fp");
    const auto change = units_of(d ? d : member(msg, "delta"), kKalshiSizeUnits, kKalshiSizeUnits);
    if ((side != "yes" && side != "no") || !price || *price <= 0 || *price >= kKalshiPriceUnits || !change) {
      resubscribe("unreadable order-book delta");
      return false;
    }
    auto& levels = side == "yes" ? book_.yes : book_.no;
    const auto at = levels.find(*price);
    const std::int64_t size = (at == levels.end() ? 0 : at->second) + *change;
    if (size < 0) {
      // The venue takes away more than the book holds: the book is not the venue's.
      resubscribe("order-book delta below zero at " + std::to_string(dollars(*price)));
      return false;
    }
    if (size == 0) {
      if (at != levels.end()) levels.erase(at);
    } else {
      levels[*price] = size;
    }
    book_.seq = *seq;
    const double now = std::max(0.0, now_unix());
    if (TapHub* tap = ctx_.tap()) [[unlikely]] {
      // The changed level with its new size (0 removes it): a NO bid at p is a YES ask at 1 - p.
      const TapLevel level{side == "yes" ? dollars(*price) : dollars(kKalshiPriceUnits - *price), contracts(size)};
      TapMessage m;
      m.market = ticker_;
      m.ts_venue = venue_seconds(msg);
      m.ts_recv = now;
      m.has_book = true;
      m.kind = BookKind::Delta;
      if (side == "yes") {
        m.bids = std::span<const TapLevel>(&level, 1);
      } else {
        m.asks = std::span<const TapLevel>(&level, 1);
      }
      tap->take(m);
    }
    publish(now, kalshi_ws_bids(book_), kalshi_ws_asks(book_));
    return true;
  }

  // The book as the engine reads it: the snapshot's prices and the whole book.
  void publish(double now, const std::vector<Level>& bids, const std::vector<Level>& asks) {
    const double bid = bids.empty() ? 0.0 : bids.front().first;
    const double ask = asks.empty() ? 0.0 : asks.front().first;
    double mid = 0.0;
    if (bid > 0.0)
      mid = ask > 0.0 && ask < 1.0 ? (bid + ask) * 0.5 : bid;
    else if (ask > 0.0)
      mid = ask;
    bool wrote = false;
    if (mid > 0.0) {
      FeedSnapshot s;
      s.price = mid;
      s.bid = bid;
      s.ask = ask;
      s.source = source_;
      s.timestamp = now;
      wrote = ctx_.put_snapshot(s);
    }
    // An emptied book is written too: the engine's book is the venue's.
    OrderbookSnapshot ob;
    ob.timestamp = now;
    ob.source = source_;
    ob.bids = bids;
    ob.asks = asks;
    ctx_.put_orderbook(std::move(ob));
    if (wrote) ctx_.record_update(now);
  }

  // Drops the subscription the book followed and asks for a new one, whose
  // first message is a fresh snapshot; deltas are not applied until it comes.
  void resubscribe(const std::string& why) {
    ZV_LOG(log::Level::Warn, kTarget, "kalshi_ws feed: book out of step, resubscribing", log::text("ticker", ticker_),
           log::text("reason", why));
    ctx_.record_error(why);
    book_.live = false;
    book_.abandoned_sid = book_.sid;
    if (book_.sid >= 0) outbox_.push_back(kalshi_ws_unsubscribe(next_id_++, book_.sid));
    book_command_ = next_id_++;
    outbox_.push_back(kalshi_ws_book_subscription(book_command_, ticker_));
  }

  void lifecycle(const json::value& msg) {
    const bool settled = kalshi_lifecycle_settled(msg, ticker_);
    auto e = kalshi_lifecycle_event(msg, ticker_);
    if (!e) {
      // Settled without a result: the one told stands for good.
      if (settled && seen_.resolved) seen_.final = true;
      return;
    }
    if (e->kind == MarketEventKind::Resolution) {
      if (!kalshi_result_is_news(seen_, *e)) {
        if (settled) seen_.final = true;
        return;
      }
      ZV_LOG(seen_.resolved ? log::Level::Warn : log::Level::Info, kTarget,
             seen_.resolved ? "kalshi_ws feed: market result amended" : "kalshi_ws feed: market resolved",
             log::text("ticker", ticker_), log::text("result", e->outcome), log::num("payout", e->payout),
             log::num("was", seen_.payout));
    }
    TapHub* tap = ctx_.tap();
    if (!tap) return;
    e->ts_recv = std::max(0.0, now_unix());
    if (e->kind == MarketEventKind::Resolution) {
      if (tap->take_event(*e)) kalshi_result_told(seen_, *e, settled);
    } else if (!seen_.terms || !same_terms(*seen_.terms, *e)) {
      if (tap->take_event(*e)) seen_.terms = e;
    }
  }

  void venue_error(const json::value& doc, const json::value* body) {
    const std::string text = body ? std::string(text_of(member(*body, "msg"))) : std::string();
    const auto code = body ? integer_of(member(*body, "code")) : std::nullopt;
    const auto id = integer_of(member(doc, "id"));
    ZV_LOG(log::Level::Warn, kTarget, "kalshi_ws feed: the venue refused a command", log::text("ticker", ticker_),
           log::num("code", code ? static_cast<double>(*code) : -1.0), log::text("message", text),
           log::num("command", id ? static_cast<double>(*id) : -1.0));
    ctx_.record_error("venue error" + (code ? " " + std::to_string(*code) : std::string()) +
                      (text.empty() ? std::string() : ": " + text));
  }

  FeedTaskContext& ctx_;
  std::string ticker_;
  std::string source_;
  std::vector<std::string>& outbox_;
  KalshiWsBook book_;
  KalshiMarketSeen seen_;
  std::int64_t next_id_ = 1;
  std::int64_t book_command_ = 0;
};

}  // namespace

std::vector<Level> kalshi_ws_bids(const KalshiWsBook& book) {
  std::vector<Level> out;
  out.reserve(book.yes.size());
  for (auto it = book.yes.rbegin(); it != book.yes.rend(); ++it) out.emplace_back(dollars(it->first), contracts(it->second));
  return out;
}

std::vector<Level> kalshi_ws_asks(const KalshiWsBook& book) {
  // The highest NO bid is the lowest YES ask.
  std::vector<Level> out;
  out.reserve(book.no.size());
  for (auto it = book.no.rbegin(); it != book.no.rend(); ++it)
    out.emplace_back(dollars(kKalshiPriceUnits - it->first), contracts(it->second));
  return out;
}

std::string kalshi_ws_book_subscription(std::int64_t id, const std::string& ticker) {
  json::object params;
  params["channels"] = json::array{"orderbook_delta"};
  params["market_ticker"] = ticker;
  return command(id, "subscribe", std::move(params));
}

std::string kalshi_ws_lifecycle_subscription(std::int64_t id) {
  json::object params;
  params["channels"] = json::array{"market_lifecycle_v2"};
  return command(id, "subscribe", std::move(params));
}

std::string kalshi_ws_unsubscribe(std::int64_t id, std::int64_t sid) {
  json::object params;
  params["sids"] = json::array{sid};
  return command(id, "unsubscribe", std::move(params));
}

boost::asio::awaitable<void> run_kalshi_ws_feed(FeedTaskContext ctx, FeedConfig config) {
  const auto* cfg = config.get<feedcfg::KalshiWS>();
  if (!cfg) co_return;
  std::shared_ptr<const crypto::RsaPrivateKey> key;
  StreamSpec spec;
  try {
    key = crypto::RsaPrivateKey::from_pem(cfg->private_key);
    spec.url = stream_base(kKalshiWsEndpointName) + kKalshiWsPath;
  } catch (const std::exception& e) {
    ZV_LOG(log::Level::Warn, kTarget, "kalshi_ws feed: cannot start", log::text("ticker", cfg->ticker),
           log::text("error", e.what()));
    ctx.record_error(e.what());
    co_return;
  }
  std::vector<std::string> outbox;
  KalshiStream stream(ctx, cfg->ticker, outbox);
  const net::HttpClient client = polling::make_poll_client(std::chrono::seconds(10));
  const std::string market_url = net::endpoint("kalshi_feed") + "/markets/" + cfg->ticker;

  spec.idle_timeout = std::chrono::milliseconds(30000);
  spec.backoff_cap_ms = 30000;
  spec.log_target = kTarget;
  spec.identity_name = "ticker";
  spec.identity_value = cfg->ticker;
  set_stream_texts(spec, "kalshi_ws", ctx.name());
  spec.outbox = &outbox;
  // Signed afresh for every opening: the venue refuses an old timestamp.
  spec.upgrade_headers = [&key, cfg] {
    try {
      return kalshi::access_headers(*key, cfg->api_key, "GET", kKalshiWsPath);
    } catch (const SdkError& e) {
      throw std::runtime_error("handshake signing failed: " + e.detail());
    }
  };
  spec.handshake = [&ctx, &stream, &client, &market_url](WsChannel& ch) -> boost::asio::awaitable<Handshake> {
    // A recorded feed keeps the market's rules (and a result given already)
    // from its record; a failed read is tried again at the next connection.
    if (ctx.tap() && !stream.seen().terms) {
      net::Request req;
      req.url = market_url;
      const net::HttpResult r = co_await polling::send(ctx, client, std::move(req));
      if (ctx.stopping()) co_return Handshake::Stopped;
      if (const long status = polling::answer_status(r); status >= 200 && status <= 299) {
        boost::system::error_code ec;
        const json::value doc = json::parse(r.response().body, ec);
        const json::value* record = &doc;
        if (const json::value* inner = member(doc, "market")) record = inner;
        if (TapHub* t = ctx.tap(); t && !ec) record_kalshi_market(*t, *record, stream.ticker(), stream.seen());
      }
    }
    for (const std::string& text : stream.subscriptions()) {
      std::string error;
      if (!co_await ch.send_text(text, error)) {
        // Told by the loop with the stream's other failures, bounded.
        ch.failed("kalshi_ws feed: subscribe failed for " + stream.ticker() + ": " + error);
        ctx.record_error(error);
        co_return Handshake::Retry;
      }
    }
    ZV_LOG(log::Level::Debug, kTarget, "kalshi_ws feed: subscribed", log::text("ticker", stream.ticker()));
    co_return Handshake::Done;
  };
  spec.on_text = [&stream](std::string_view text) { return stream.on_text(text); };
  co_await run_stream(ctx, spec);
  ctx.set_connected(false);
}

}  // namespace zv::feeds::streaming
