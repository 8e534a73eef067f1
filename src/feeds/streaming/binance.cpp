#include "feeds/streaming/binance.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/log.hpp"
#include "feeds/streaming/json_fields.hpp"
#include "feeds/streaming/ws_loop.hpp"

namespace zv::feeds::streaming {

namespace json = boost::json;
using detail::JsonDoc;
using detail::Repeats;

namespace {

constexpr const char* kTarget = "_zorvane::feeds::binance";

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A decoded trade whose texts still point into the parsed message.
struct TradeView {
  std::string_view p, q;
  std::optional<double> T;
  std::optional<bool> m;
};

constexpr std::array<std::string_view, 2> kEnvelope{"stream", "data"};
constexpr std::array<std::string_view, 4> kTrade{"p", "q", "T", "m"};
constexpr std::array<std::string_view, 2> kBookTicker{"b", "a"};
constexpr std::array<std::string_view, 1> kTicker{"v"};

// The envelope read straight from the text: a repeated member spoils it.
template <class Node>
bool read_envelope(Node v, std::string_view& stream, std::optional<Node>& data) {
  if (v.is_object()) {
    // Read as the members are met: the stream name's text, the payload's node.
    std::optional<std::string_view> name;
    bool named = false, ok = true;
    v.members([&](std::string_view key, Node value) {
      if (key.size() == 6 && detail::same_name(key, "stream")) {
        ok = !named;
        named = true;
        name = value.text();
      } else if (key.size() == 4 && detail::same_name(key, "data")) {
        ok = !data;
        data = value;
      }
      return ok;
    });
    if (!ok || !name || !data) return false;
    stream = *name;
    return true;
  }
  std::array<std::optional<Node>, 2> f;
  if (!detail::record_fields(v, kEnvelope, Repeats::Invalid, f)) return false;
  const auto name = detail::json_text(f[0]);
  if (!name || !f[1]) return false;
  stream = *name;
  data = f[1];
  return true;
}

// A trade object, the stream's busiest record: its four one-letter members
// told apart by one switch and read as they are met into plain values (the
// last of repeated members counts, or a repeat refuses the record), rather
// than kept as nodes and read afterwards.
template <class Node>
bool trade_object(Node v, Repeats rule, TradeView& out) {
  // T and m: absent (or null), a value of the right type, or anything else.
  enum class Got : std::uint8_t { Absent, Good, Bad };
  std::optional<std::string_view> p, q;
  Got t_got = Got::Absent, m_got = Got::Absent;
  unsigned seen = 0;
  bool ok = true;
  v.members([&](std::string_view key, Node value) {
    if (key.size() != 1) return true;
    unsigned bit = 0;
    switch (key[0]) {
      case 'p': bit = 1; break;
      case 'q': bit = 2; break;
      case 'T': bit = 4; break;
      case 'm': bit = 8; break;
      default: return true;
    }
    if ((seen & bit) && rule == Repeats::Invalid) {
      ok = false;
      return false;
    }
    seen |= bit;
    switch (bit) {
      case 1: p = value.text(); break;
      case 2: q = value.text(); break;
      case 4:
        out.T = value.is_null() ? std::nullopt : value.number();
        t_got = value.is_null() ? Got::Absent : out.T ? Got::Good : Got::Bad;
        break;
      default:
        out.m = value.is_null() ? std::nullopt : value.boolean();
        m_got = value.is_null() ? Got::Absent : out.m ? Got::Good : Got::Bad;
        break;
    }
    return true;
  });
  if (!ok || !p || !q || t_got == Got::Bad || m_got == Got::Bad) return false;
  out.p = *p;
  out.q = *q;
  return true;
}

// A trade as an object or an array of four; false when it is neither or
// not a trade. `t` starts empty.
template <class Node>
bool read_trade(Node v, Repeats rule, TradeView& t) {
  if (v.is_object()) return trade_object(v, rule, t);
  std::array<std::optional<Node>, 4> f;
  if (!detail::record_fields(v, kTrade, rule, f)) return false;
  const auto p = detail::json_text(f[0]);
  const auto q = detail::json_text(f[1]);
  if (!p || !q) return false;
  t.p = *p;
  t.q = *q;
  if (!detail::absent_or_null(f[2])) {
    t.T = f[2]->number();
    if (!t.T) return false;
  }
  if (!detail::absent_or_null(f[3])) {
    t.m = f[3]->boolean();
    if (!t.m) return false;
  }
  return true;
}
template <class Node>
std::optional<TradeView> read_trade(Node v, Repeats rule) {
  TradeView t;
  if (!read_trade(v, rule, t)) return std::nullopt;
  return t;
}

// The two texts of a book ticker, or the one text of a ticker.
template <class Node, std::size_t N>
bool read_texts(Node v, const std::array<std::string_view, N>& names, Repeats rule,
                std::array<std::string_view, N>& out) {
  std::array<std::optional<Node>, N> f;
  if (!detail::record_fields(v, names, rule, f)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const auto t = detail::json_text(f[i]);
    if (!t) return false;
    out[i] = *t;
  }
  return true;
}

BinanceTrade owned(const TradeView& t) { return BinanceTrade{std::string(t.p), std::string(t.q), t.T, t.m}; }

// A value that a caller parsed already, read again from its text; its
// members are unique by then.
std::string text_of(const json::value& v) { return detail::boost_text(v); }

bool apply_trade(FeedTaskContext& ctx, const std::string& source, const TradeView& t);
bool apply_book_ticker(FeedTaskContext& ctx, std::string_view b, std::string_view a);
void apply_ticker(FeedTaskContext& ctx, std::string_view volume);

}  // namespace

std::optional<double> parse_decimal_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double value = 0.0;
  // A text that starts as a decimal goes to the number reader, which must
  // take all of it (so any other character fails); read in place, a venue's
  // many prices cost no copy. Anything else can only be one of the words.
  const bool plain = (body[0] >= '0' && body[0] <= '9') || body[0] == '.';
  if (!plain) {
    const auto is = [&](std::string_view word) {
      return body.size() == word.size() && std::equal(body.begin(), body.end(), word.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
             });
    };
    if (is("inf") || is("infinity")) {
      value = HUGE_VAL;
    } else if (is("nan")) {
      value = std::nan("");
    } else {
      return std::nullopt;
    }
  } else {
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity (refused by the guards); underflow as 0.
      const auto e = body.find_first_of("eE");
      const bool big = e == std::string_view::npos || body.find('-', e) == std::string_view::npos;
      value = big ? HUGE_VAL : 0.0;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

bool valid_binance_symbol(const std::string& symbol) {
  if (symbol.empty()) return false;
  for (char c : lower_ascii(symbol))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string binance_target(const std::string& s) {
  return "/stream?streams=" + s + "@trade/" + s + "@bookTicker/" + s + "@ticker";
}

std::optional<CombinedMessage> decode_combined(std::string_view text) {
  const JsonDoc doc(text);
  if (!doc.ok()) return std::nullopt;
  return doc.visit([](auto root) -> std::optional<CombinedMessage> {
    std::string_view stream;
    std::optional<decltype(root)> data;
    if (!read_envelope(root, stream, data)) return std::nullopt;
    return CombinedMessage{std::string(stream), detail::to_boost(*data)};
  });
}

std::optional<BinanceTrade> decode_trade(const json::value& v) {
  const JsonDoc doc(text_of(v));
  if (!doc.ok()) return std::nullopt;
  const auto t = doc.visit([](auto root) { return read_trade(root, Repeats::LastWins); });
  if (!t) return std::nullopt;
  return owned(*t);
}

std::optional<BinanceTrade> decode_trade(std::string_view text) {
  const JsonDoc doc(text);
  if (!doc.ok()) return std::nullopt;
  const auto t = doc.visit([](auto root) { return read_trade(root, Repeats::Invalid); });
  if (!t) return std::nullopt;
  return owned(*t);
}

std::optional<BinanceBookTicker> decode_book_ticker(const json::value& v) {
  const JsonDoc doc(text_of(v));
  std::array<std::string_view, 2> ba;
  if (!doc.ok() || !doc.visit([&](auto root) { return read_texts(root, kBookTicker, Repeats::LastWins, ba); }))
    return std::nullopt;
  return BinanceBookTicker{std::string(ba[0]), std::string(ba[1])};
}

std::optional<BinanceTicker> decode_ticker(const json::value& v) {
  const JsonDoc doc(text_of(v));
  std::array<std::string_view, 1> vol;
  if (!doc.ok() || !doc.visit([&](auto root) { return read_texts(root, kTicker, Repeats::LastWins, vol); }))
    return std::nullopt;
  return BinanceTicker{std::string(vol[0])};
}

void apply_binance_trade(FeedTaskContext& ctx, const std::string& source, const BinanceTrade& t) {
  apply_trade(ctx, source, TradeView{t.p, t.q, t.T, t.m});
}

void apply_binance_book_ticker(FeedTaskContext& ctx, const BinanceBookTicker& t) { apply_book_ticker(ctx, t.b, t.a); }

void apply_binance_ticker(FeedTaskContext& ctx, const std::string& volume) { apply_ticker(ctx, volume); }

namespace {

bool apply_trade(FeedTaskContext& ctx, const std::string& source, const TradeView& t) {
  double price = 0.0, qty = 0.0;
  if (!read_decimal(t.p, price) || !std::isfinite(price) || !(price > 0.0)) return false;
  if (!read_decimal(t.q, qty) || !std::isfinite(qty)) qty = 0.0;
  const double when = t.T ? *t.T / 1000.0 : 0.0;
  // A change that would leave a non-finite number is dropped; the stored
  // numbers are finite, so checking the new ones is enough.
  if (!std::isfinite(when)) return false;
  const bool is_buy = !(t.m && *t.m);
  return ctx.change_own_snapshot_counted(
      [&](FeedSnapshot& s) {
        s.price = price;
        s.timestamp = when;
        set_source(s.source, source);
        s.last_trade_size = qty;
        s.last_trade_is_buy = is_buy;
        if (s.bid <= 0.0) s.bid = price;
        if (s.ask <= 0.0) s.ask = price;
      },
      when);
}

bool apply_book_ticker(FeedTaskContext& ctx, std::string_view b, std::string_view a) {
  const auto bid = parse_decimal(b);
  const auto ask = parse_decimal(a);
  const auto good = [](const std::optional<double>& x) { return x && std::isfinite(*x) && *x >= 0.0; };
  if (!good(bid) || !good(ask)) return false;
  const struct {
    double bid, ask, mid;
  } u{*bid, *ask, (*bid + *ask) * 0.5};
  return ctx.update_own_snapshot_counted(
      [&u](FeedSnapshot& s) {
        s.bid = u.bid;
        s.ask = u.ask;
        if (s.price <= 0.0) s.price = u.mid;
      },
      std::nan(""));
}

void apply_ticker(FeedTaskContext& ctx, std::string_view volume) {
  const auto v = parse_decimal(volume);
  if (!v || !std::isfinite(*v) || *v < 0.0) return;
  const double x = *v;
  ctx.update_own_snapshot_counted([x](FeedSnapshot& s) { s.volume_24h = x; }, std::nan(""));
}

// "<symbol>@<kind>" against the expected names, without regard to ASCII case.
bool same_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// ---- the recorder's view of an applied message

// A decimal text (or, for sizes given as numbers, the number); NaN otherwise.
template <class Node>
double tap_number(const std::optional<Node>& v) {
  double x = 0.0;
  if (!v) return std::nan("");
  if (const auto t = v->text()) return read_decimal(*t, x) ? x : std::nan("");
  return v->number().value_or(std::nan(""));
}

// A trade print: its id ("t") read from the record, the aggressor from "m"
// (the buyer was the maker: the seller hit the bid).
template <class Node>
void record_trade(TapHub& tap, const std::string& s, const TradeView& t, Node record) {
  TapMessage m;
  m.market = s;
  m.ts_recv = tap_now();
  m.has_trade = true;
  read_decimal(t.p, m.price);
  if (!read_decimal(t.q, m.size) || !std::isfinite(m.size)) m.size = std::nan("");
  if (t.T && std::isfinite(*t.T) && *t.T > 0.0) m.ts_venue = *t.T / 1000.0;
  m.aggressor = !t.m ? Aggressor::Unknown : *t.m ? Aggressor::Sell : Aggressor::Buy;
  char id[24];
  if (record.is_object()) {
    if (const auto n = record.find("t")) {
      if (const auto text = n->text()) {
        m.trade_id = *text;
      } else if (const auto i = n->int64()) {
        const auto r = std::to_chars(id, id + sizeof id, *i);
        m.trade_id = std::string_view(id, static_cast<std::size_t>(r.ptr - id));
      }
    }
  }
  tap.take(m);
}

// A book ticker: the best bid and ask with their sizes ("B", "A"), a
// snapshot of the top of the book.
template <class Node>
void record_book_ticker(TapHub& tap, const std::string& s, std::string_view b, std::string_view a, Node record) {
  std::optional<Node> bq, aq;
  if (record.is_object()) {
    bq = record.find("B");
    aq = record.find("A");
  }
  const TapLevel bid{*parse_decimal(b), tap_number(bq)};
  const TapLevel ask{*parse_decimal(a), tap_number(aq)};
  TapMessage m;
  m.market = s;
  m.ts_recv = tap_now();
  m.has_book = true;
  m.kind = BookKind::Snapshot;
  m.bids = std::span<const TapLevel>(&bid, 1);
  m.asks = std::span<const TapLevel>(&ask, 1);
  tap.take(m);
}

template <class Node>
void handle_root(FeedTaskContext& ctx, const std::string& s, Node root, const std::string& source) {
  std::string_view stream;
  std::optional<Node> data;
  if (read_envelope(root, stream, data)) {
    // The trade stream's name as subscribed (lower case) is told at once;
    // any other spelling goes through the case-blind compare.
    const bool trade_as_named = stream.size() == s.size() + 6 &&
                                same_bytes(std::string_view(stream.data(), s.size()), s) &&
                                std::memcmp(stream.data() + s.size(), "@trade", 6) == 0;
    std::string_view kind;
    if (!trade_as_named && stream.size() > s.size() && same_ascii(stream.substr(0, s.size()), s))
      kind = stream.substr(s.size());
    // The payload is a value of its own: a repeated member there is
    // overridden by the last one.
    if (trade_as_named || same_ascii(kind, "@trade")) {
      TradeView t;
      if (read_trade(*data, Repeats::LastWins, t) && apply_trade(ctx, source, t))
        if (TapHub* tap = ctx.tap()) [[unlikely]]
          record_trade(*tap, s, t, *data);
    } else if (same_ascii(kind, "@bookticker")) {
      std::array<std::string_view, 2> ba;
      if (read_texts(*data, kBookTicker, Repeats::LastWins, ba) && apply_book_ticker(ctx, ba[0], ba[1]))
        if (TapHub* tap = ctx.tap()) [[unlikely]]
          record_book_ticker(*tap, s, ba[0], ba[1], *data);
    } else if (same_ascii(kind, "@ticker")) {
      std::array<std::string_view, 1> v;
      if (read_texts(*data, kTicker, Repeats::LastWins, v)) apply_ticker(ctx, v[0]);
    }
    return;
  }
  // A bare trade, read straight from the text: a repeated member spoils it.
  TradeView t;
  if (read_trade(root, Repeats::Invalid, t) && apply_trade(ctx, source, t))
    if (TapHub* tap = ctx.tap()) [[unlikely]]
      record_trade(*tap, s, t, root);
}

// One text frame, parsed once; the records are read from it in place.
void handle_doc(FeedTaskContext& ctx, const std::string& s, const JsonDoc& doc, const std::string& source) {
  if (doc.ok()) doc.visit([&](auto root) { handle_root(ctx, s, root, source); });
}

}  // namespace

void handle_binance_text(FeedTaskContext& ctx, const std::string& s, const std::string& text) {
  handle_doc(ctx, s, JsonDoc(text), "binance:" + s);
}

void handle_binance_frame(FeedTaskContext& ctx, const std::string& s, std::string_view text,
                          const std::string& source) {
  handle_doc(ctx, s, JsonDoc(text, true), source);
}

boost::asio::awaitable<void> run_binance_feed(FeedTaskContext ctx, FeedConfig config) {
  const auto* cfg = config.get<feedcfg::BinanceWS>();
  const std::string symbol = cfg ? cfg->symbol : std::string();
  // The symbol becomes part of the URL: anything but letters and digits is
  // refused (the engine refuses it before a start; this guards other callers).
  if (!valid_binance_symbol(symbol)) {
    ZV_LOG(log::Level::Warn, kTarget, "binance feed: invalid symbol", log::text("symbol", symbol));
    ctx.record_error("invalid symbol");
    co_return;
  }
  const std::string s = lower_ascii(symbol);
  StreamSpec spec;
  try {
    spec.url = stream_base(kBinanceEndpointName) + binance_target(s);
  } catch (const std::exception& e) {
    // A malformed ZORVANE_ENDPOINTS: nothing to connect to until it is fixed.
    ZV_LOG(log::Level::Warn, kTarget, "binance feed: connection failed", log::text("symbol", s),
           log::text("error", e.what()));
    ctx.record_error(e.what());
    co_return;
  }
  spec.idle_timeout = std::chrono::milliseconds(30000);
  spec.backoff_cap_ms = 60000;
  spec.log_target = kTarget;
  spec.identity_name = "symbol";
  spec.identity_value = s;
  spec.connect_failed_text = "binance feed: connection failed";
  spec.read_error_text = "binance feed: connection error";
  spec.idle_text = "binance feed '" + ctx.name() + "': idle timeout, reconnecting";
  spec.reconnect_text = "binance feed: reconnecting";
  spec.still_failing_text = "binance feed: still failing";
  const std::string source = "binance:" + s;
  spec.on_text = [&ctx, &s, &source](std::string_view text) {
    handle_binance_frame(ctx, s, text, source);
    return true;  // any text frame counts as data, decodable or not
  };
  spec.text_parsed_first = true;  // the handler acts on parsed texts only
  co_await run_stream(ctx, spec);
}

}  // namespace zv::feeds::streaming
