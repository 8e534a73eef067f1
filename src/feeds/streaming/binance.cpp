#include "feeds/streaming/binance.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "feeds/streaming/ws_loop.hpp"

namespace zv::feeds::streaming {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_zorvane::feeds::binance";

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);  // trailing non-blank text is an error
  if (ec) return std::nullopt;
  return v;
}

// Fields of a record given as an object (by name) or an array (by position).
class Fields {
 public:
  Fields(const json::value& v, std::size_t count) {
    if (v.is_object()) {
      obj_ = &v.get_object();
      ok_ = true;
    } else if (v.is_array() && v.get_array().size() == count) {
      arr_ = &v.get_array();
      ok_ = true;
    }
  }
  bool ok() const { return ok_; }
  // nullptr when absent.
  const json::value* at(const char* name, std::size_t index) const {
    if (obj_) return obj_->if_contains(name);
    return &(*arr_)[index];
  }

 private:
  const json::object* obj_ = nullptr;
  const json::array* arr_ = nullptr;
  bool ok_ = false;
};

bool get_string(const Fields& f, const char* name, std::size_t i, std::string& out) {
  const json::value* v = f.at(name, i);
  if (!v || !v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double value = 0.0;
  // Only the plain decimal grammar (digits, one point, an exponent) goes to
  // the number reader; read in place, a venue's many prices cost no copy.
  const bool plain = std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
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
  auto v = parse_json(text);
  if (!v) return std::nullopt;
  Fields f(*v, 2);
  if (!f.ok()) return std::nullopt;
  CombinedMessage m;
  if (!get_string(f, "stream", 0, m.stream)) return std::nullopt;
  const json::value* data = f.at("data", 1);
  if (!data) return std::nullopt;
  m.data = *data;
  return m;
}

std::optional<BinanceTrade> decode_trade(const json::value& v) {
  Fields f(v, 4);
  if (!f.ok()) return std::nullopt;
  BinanceTrade t;
  if (!get_string(f, "p", 0, t.p) || !get_string(f, "q", 1, t.q)) return std::nullopt;
  if (const json::value* T = f.at("T", 2); T && !T->is_null()) {
    if (T->is_int64()) t.T = static_cast<double>(T->get_int64());
    else if (T->is_uint64()) t.T = static_cast<double>(T->get_uint64());
    else if (T->is_double()) t.T = T->get_double();
    else return std::nullopt;
  }
  if (const json::value* m = f.at("m", 3); m && !m->is_null()) {
    if (!m->is_bool()) return std::nullopt;
    t.m = m->get_bool();
  }
  return t;
}

std::optional<BinanceTrade> decode_trade(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::nullopt;
  return decode_trade(*v);
}

std::optional<BinanceBookTicker> decode_book_ticker(const json::value& v) {
  Fields f(v, 2);
  if (!f.ok()) return std::nullopt;
  BinanceBookTicker t;
  if (!get_string(f, "b", 0, t.b) || !get_string(f, "a", 1, t.a)) return std::nullopt;
  return t;
}

std::optional<BinanceTicker> decode_ticker(const json::value& v) {
  Fields f(v, 1);
  if (!f.ok()) return std::nullopt;
  BinanceTicker t;
  if (!get_string(f, "v", 0, t.v)) return std::nullopt;
  return t;
}

void apply_binance_trade(FeedTaskContext& ctx, const std::string& source, const BinanceTrade& t) {
  const auto price = parse_decimal(t.p);
  if (!price || !std::isfinite(*price) || !(*price > 0.0)) return;
  auto size = parse_decimal(t.q);
  const double qty = size && std::isfinite(*size) ? *size : 0.0;
  // The change captures one reference: small enough for std::function to
  // hold without a heap block.
  const struct {
    double price, when, qty;
    bool is_buy;
    const std::string& source;
  } u{*price, t.T ? *t.T / 1000.0 : 0.0, qty, !(t.m && *t.m), source};
  const bool stored = ctx.update_snapshot(ctx.name(), [&u](FeedSnapshot& s) {
    s.price = u.price;
    s.timestamp = u.when;
    s.source = u.source;
    s.last_trade_size = u.qty;
    s.last_trade_is_buy = u.is_buy;
    if (s.bid <= 0.0) s.bid = u.price;
    if (s.ask <= 0.0) s.ask = u.price;
  });
  if (stored) ctx.record_update(u.when);
}

void apply_binance_book_ticker(FeedTaskContext& ctx, const BinanceBookTicker& t) {
  const auto bid = parse_decimal(t.b);
  const auto ask = parse_decimal(t.a);
  const auto good = [](const std::optional<double>& x) { return x && std::isfinite(*x) && *x >= 0.0; };
  if (!good(bid) || !good(ask)) return;
  const struct {
    double bid, ask, mid;
  } u{*bid, *ask, (*bid + *ask) * 0.5};
  const bool stored = ctx.update_snapshot(ctx.name(), [&u](FeedSnapshot& s) {
    s.bid = u.bid;
    s.ask = u.ask;
    if (s.price <= 0.0) s.price = u.mid;
  });
  if (stored) ctx.record_update(std::nan(""));
}

void apply_binance_ticker(FeedTaskContext& ctx, const std::string& volume) {
  const auto v = parse_decimal(volume);
  if (!v || !std::isfinite(*v) || *v < 0.0) return;
  const bool stored = ctx.update_snapshot(ctx.name(), [&](FeedSnapshot& s) { s.volume_24h = *v; });
  if (stored) ctx.record_update(std::nan(""));
}

void handle_binance_text(FeedTaskContext& ctx, const std::string& s, const std::string& text) {
  const std::string source = "binance:" + s;
  // One parse per frame into a stack arena: the envelope and its payload are
  // read in place, nothing is copied.
  unsigned char arena[4096];
  json::monotonic_resource mr(arena, sizeof arena);
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec, &mr);
  if (ec) return;
  Fields env(v, 2);
  const json::value* data = env.ok() ? env.at("data", 1) : nullptr;
  const json::value* name = data ? env.at("stream", 0) : nullptr;
  if (name && name->is_string()) {
    // "<symbol>@<kind>", compared in place without regard to case.
    const std::string_view stream(name->get_string().data(), name->get_string().size());
    const auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
             });
    };
    const bool ours = stream.size() > s.size() && same(stream.substr(0, s.size()), s);
    const std::string_view kind = ours ? stream.substr(s.size()) : std::string_view();
    if (same(kind, "@trade")) {
      if (auto t = decode_trade(*data)) apply_binance_trade(ctx, source, *t);
    } else if (same(kind, "@bookticker")) {
      if (auto t = decode_book_ticker(*data)) apply_binance_book_ticker(ctx, *t);
    } else if (same(kind, "@ticker")) {
      if (auto t = decode_ticker(*data)) apply_binance_ticker(ctx, t->v);
    }
    return;
  }
  if (auto t = decode_trade(v)) apply_binance_trade(ctx, source, *t);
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
    spec.url = stream_base(kBinanceEndpointName, kBinanceDefaultBase) + binance_target(s);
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
  spec.on_text = [&ctx, &s](const std::string& text) {
    handle_binance_text(ctx, s, text);
    return true;  // any text frame counts as data, decodable or not
  };
  co_await run_stream(ctx, spec);
}

}  // namespace zv::feeds::streaming
