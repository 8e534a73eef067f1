#include "feeds/config.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <boost/json.hpp>

#include "core/errors.hpp"
#include "feeds/polling/nws.hpp"
#include "feeds/polling/robinhood.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr std::array<std::string_view, kFeedKindCount> kKindNames = {
    "BinanceWS", "PolymarketBook", "KalshiBook", "REST",      "PredictIt", "Manifold", "ESPN",     "NWS",     "RESTJsonPath",
    "Chainlink", "Mempool",        "Alpaca",     "Coinbase",  "Robinhood", "IBKR",     "Calendar", "Treasury"};
constexpr std::array<std::string_view, kFeedKindCount> kTypeTexts = {
    "binance_ws", "polymarket_book", "kalshi_book", "rest",     "predictit", "manifold", "espn",     "nws",     "rest_json_path",
    "chainlink",  "mempool",         "alpaca",      "coinbase", "robinhood", "ibkr",     "calendar", "treasury"};

// The whole buffer, not just the current text: a string that was moved from
// or shortened keeps old characters beyond its size.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.capacity()); }

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Renders one field value of the debug form.
template <class V>
std::string render(const V& v, FieldRole role) {
  if constexpr (std::is_same_v<V, std::string>) {
    if (role == FieldRole::Secret) return v.empty() ? debug_text("") : debug_text("***");
    if (role == FieldRole::Url) return debug_text(redact_url(v));
    return debug_text(v);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += render(v[i], role);
    }
    return out + "]";
  } else if constexpr (is_optional<V>::value) {
    if (!v) return "None";
    return "Some(" + render(*v, role) + ")";
  } else if constexpr (std::is_same_v<V, double>) {
    return debug_float(v);
  } else {
    return std::to_string(static_cast<std::uint64_t>(v));
  }
}

}  // namespace

std::string_view feed_kind_name(FeedKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view feed_type_text(FeedKind k) { return kTypeTexts[static_cast<std::size_t>(k)]; }

std::optional<FeedKind> feed_kind_from_type(std::string_view feed_type) {
  for (std::size_t i = 0; i < kTypeTexts.size(); ++i)
    if (kTypeTexts[i] == feed_type) return static_cast<FeedKind>(i);
  return std::nullopt;
}

FeedConfig::~FeedConfig() {
  std::visit(
      [](auto& s) {
        s.fields([](const char*, auto& v, FieldRole) {
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            wipe(v);
          } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
            if (v) wipe(*v);
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            for (auto& x : v) wipe(x);
          }
        });
      },
      settings_);
}

std::string FeedConfig::debug(bool expanded) const {
  std::string out(feed_kind_name(kind()));
  out += expanded ? " {\n" : " { ";
  bool first = true;
  std::visit(
      [&](const auto& s) {
        // fields() is non-const so the wipe can share it; reading only here.
        auto& m = const_cast<std::remove_cvref_t<decltype(s)>&>(s);
        m.fields([&](const char* name, const auto& v, FieldRole role) {
          if (expanded) {
            out += "    ";
            out += name;
            out += ": ";
            out += render(v, role);
            out += ",\n";
          } else {
            if (!first) out += ", ";
            out += name;
            out += ": ";
            out += render(v, role);
          }
          first = false;
        });
      },
      settings_);
  out += expanded ? "}" : " }";
  return out;
}

std::optional<std::string> FeedConfig::guarded_url() const {
  using namespace feedcfg;
  if (auto* r = get<REST>()) return r->url;
  if (auto* r = get<RESTJsonPath>()) return r->url;
  if (auto* c = get<Chainlink>()) return c->rpc_url;
  if (auto* m = get<Mempool>()) return m->rpc_url;
  if (auto* c = get<Calendar>(); c && !c->api_url.empty()) return c->api_url;
  return std::nullopt;
}

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const double a = std::fabs(v);
  if (a >= 1e16 || a < 1e-4) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    const int exp = std::atoi(s.c_str() + e + 1);
    return mant + "e" + std::to_string(exp);
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string redact_url(std::string_view url) {
  std::string out(url);
  // User information: everything between "//" and the last "@" of the authority.
  if (auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
    const std::size_t auth_start = scheme_end + 3;
    std::size_t auth_end = out.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = out.size();
    const std::size_t at = out.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_start) out.replace(auth_start, at - auth_start, "***");
  }
  const std::size_t q = out.find('?');
  if (q == std::string::npos) return out;
  std::size_t frag = out.find('#', q);
  std::string tail = frag == std::string::npos ? "" : out.substr(frag);
  std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string red;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!red.empty() || pos > 0) red += '&';
    const std::size_t eq = part.find('=');
    red += eq == std::string::npos ? part : part.substr(0, eq) + "=***";
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + red + tail;
}

// ---------------------------------------------------------------------------
// The settings reader

namespace {

namespace json = boost::json;

// Reads keys of the settings object by the documented rules; a value that is
// not an object has no keys.
class Settings {
 public:
  explicit Settings(const json::value& v) : obj_(v.if_object()) {}

  const json::value* find(const char* key) const {
    if (!obj_) return nullptr;
    return obj_->if_contains(key);
  }
  std::optional<std::string> text(const char* key) const {
    const json::value* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  }
  // Its string elements in order; others skipped.
  std::optional<std::vector<std::string>> list(const char* key) const {
    const json::value* v = find(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
    return out;
  }
  // A required list with no string element counts as absent.
  std::optional<std::vector<std::string>> required_list(const char* key) const {
    auto l = list(key);
    if (l && l->empty()) return std::nullopt;
    return l;
  }
  // A non-negative whole number written without sign, fraction or exponent.
  std::optional<std::uint64_t> integer(const char* key) const {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
  }
  std::optional<double> number(const char* key) const {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
  }

 private:
  const json::object* obj_;
};

json::value parse_settings(const std::string& feed_type, const std::string& text) {
  if (text.empty()) throw ArgError::value(feed_type + " feed requires config_json parameter");
  json::stream_parser p;
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (!ec) return p.release();
  // The parser's error with the line and column it stopped at.
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < used && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  throw ArgError::value("invalid config_json for " + feed_type + " feed: " + ec.message() + " at line " +
                        std::to_string(line) + " column " + std::to_string(col));
}

[[noreturn]] void missing(const std::string& feed_type, const char* key, const char* what) {
  throw ArgError::value(feed_type + " feed requires '" + key + "' (" + what + ") in config_json");
}

// A base URL that is sent a bearer token: https, or http to a loopback host.
void check_token_url(const std::string& feed_type, const std::string& url) {
  try {
    net::check_credential_url(url, feed_type + " feed 'api_url'");
  } catch (const SdkError& e) {
    throw ArgError::value(e.detail());
  }
}

}  // namespace

FeedConfig parse_feed_config(const std::string& feed_type, const std::string& symbol, const std::string& url,
                             double interval, const std::string& config_json) {
  using namespace feedcfg;
  const std::optional<FeedKind> kind = feed_kind_from_type(feed_type);
  if (!kind) throw ArgError::value("unknown feed type: " + feed_type);

  switch (*kind) {
    case FeedKind::BinanceWS: return FeedConfig(BinanceWS{symbol});
    case FeedKind::PolymarketBook: return FeedConfig(PolymarketBook{symbol});
    case FeedKind::KalshiBook: return FeedConfig(KalshiBook{symbol});
    case FeedKind::REST: return FeedConfig(REST{url, interval});
    default: break;
  }

  const json::value root = parse_settings(feed_type, config_json);
  const Settings s(root);
  const double iv = s.number("interval").value_or(interval);
  const std::string& t = feed_type;

  switch (*kind) {
    case FeedKind::PredictIt: {
      PredictIt c;
      auto id = s.integer("market_id");
      if (!id) missing(t, "market_id", "integer");
      c.market_id = *id;
      c.contract_id = s.integer("contract_id");
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::Manifold: {
      Manifold c;
      auto slug = s.text("slug");
      if (!slug) missing(t, "slug", "string");
      c.slug = std::move(*slug);
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::ESPN: {
      ESPN c;
      auto sport = s.text("sport");
      if (!sport) missing(t, "sport", "string");
      auto league = s.text("league");
      if (!league) missing(t, "league", "string");
      c.sport = std::move(*sport);
      c.league = std::move(*league);
      c.event_id = s.text("event_id");
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::NWS: {
      NWS c;
      if (auto v = s.text("mode")) c.mode = std::move(*v);
      if (auto v = s.text("office")) c.office = std::move(*v);
      // Narrow integer fields keep the low bits of the value.
      if (auto v = s.integer("grid_x")) c.grid_x = static_cast<std::uint32_t>(*v);
      if (auto v = s.integer("grid_y")) c.grid_y = static_cast<std::uint32_t>(*v);
      if (auto v = s.text("state")) c.state = std::move(*v);
      if (auto v = s.text("user_agent")) c.user_agent = std::move(*v);
      // Such a text is no header value: the client would be built without it.
      if (!feeds::polling::nws_user_agent_ok(c.user_agent))
        throw ArgError::value(t + " feed 'user_agent' must not contain control characters");
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::RESTJsonPath: {
      RESTJsonPath c;
      auto u = s.text("url");
      if (!u) missing(t, "url", "string");
      c.url = std::move(*u);
      c.price_path = s.text("price_path");
      c.bid_path = s.text("bid_path");
      c.ask_path = s.text("ask_path");
      c.volume_path = s.text("volume_path");
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::Chainlink: {
      Chainlink c;
      auto addr = s.text("contract_address");
      if (!addr) missing(t, "contract_address", "string");
      auto rpc = s.text("rpc_url");
      if (!rpc) missing(t, "rpc_url", "string");
      c.contract_address = std::move(*addr);
      c.rpc_url = std::move(*rpc);
      if (auto v = s.integer("decimals")) c.decimals = static_cast<std::uint8_t>(*v);
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::Mempool: {
      Mempool c;
      if (auto l = s.list("ctf_addresses")) {
        for (auto& a : *l)
          for (auto& ch : a)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        c.ctf_addresses = std::move(*l);
      }
      auto rpc = s.text("rpc_url");
      if (!rpc) missing(t, "rpc_url", "string");
      c.rpc_url = std::move(*rpc);
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::Alpaca: {
      Alpaca c;
      auto syms = s.required_list("symbols");
      if (!syms) missing(t, "symbols", "array of strings");
      c.symbols = std::move(*syms);
      if (auto v = s.text("api_key")) c.api_key = std::move(*v);
      if (auto v = s.text("api_secret")) c.api_secret = std::move(*v);
      if (auto v = s.text("data_source")) c.data_source = std::move(*v);
      return FeedConfig(std::move(c));
    }
    case FeedKind::Coinbase: {
      Coinbase c;
      auto ids = s.required_list("product_ids");
      if (!ids) missing(t, "product_ids", "array of strings");
      c.product_ids = std::move(*ids);
      if (auto v = s.text("api_key")) c.api_key = std::move(*v);
      if (auto v = s.text("api_secret")) c.api_secret = std::move(*v);
      return FeedConfig(std::move(c));
    }
    case FeedKind::Robinhood: {
      Robinhood c;
      auto syms = s.required_list("symbols");
      if (!syms) missing(t, "symbols", "array of strings");
      c.symbols = std::move(*syms);
      // Symbols go into the URL path.
      for (const auto& sym : c.symbols)
        if (!feeds::polling::robinhood_symbol(sym))
          throw ArgError::value(t + " feed symbol " + debug_text(sym) + " must match [A-Z0-9-] after upper-casing");
      if (auto v = s.text("api_key")) c.api_key = std::move(*v);
      c.api_url = s.text("api_url");
      if (c.api_url) check_token_url(t, *c.api_url);
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::IBKR: {
      IBKR c;
      auto ids = s.required_list("conids");
      if (!ids) missing(t, "conids", "array of strings");
      c.conids = std::move(*ids);
      if (auto v = s.text("access_token")) c.access_token = std::move(*v);
      if (auto v = s.text("api_url")) c.api_url = std::move(*v);
      check_token_url(t, c.api_url);
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::Calendar: {
      Calendar c;
      if (auto v = s.text("events_json")) c.events_json = std::move(*v);
      if (auto v = s.text("api_url")) c.api_url = std::move(*v);
      try {
        net::check_no_user_info(c.api_url, t + " feed 'api_url'");
      } catch (const SdkError& e) {
        throw ArgError::value(e.detail());
      }
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::Treasury: {
      Treasury c;
      if (auto l = s.list("series_ids")) c.series_ids = std::move(*l);
      if (auto v = s.text("api_key")) c.api_key = std::move(*v);
      if (auto v = s.text("primary_series")) c.primary_series = std::move(*v);
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    default: break;
  }
  throw ArgError::value("unknown feed type: " + feed_type);
}

}  // namespace zv
