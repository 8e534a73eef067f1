#include "feeds/config.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <boost/json.hpp>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "crypto/rsa.hpp"
#include "feeds/polling/kalshi_book.hpp"
#include "feeds/polling/nws.hpp"
#include "feeds/polling/robinhood.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr std::array<std::string_view, kFeedKindCount> kKindNames = {
    "BinanceWS", "PolymarketBook", "KalshiBook", "REST",      "PredictIt", "Manifold", "ESPN",     "NWS",     "RESTJsonPath",
    "Chainlink", "Mempool",        "Alpaca",     "Coinbase",  "Robinhood", "IBKR",     "Calendar", "Treasury",
    "KalshiWS"};
constexpr std::array<std::string_view, kFeedKindCount> kTypeTexts = {
    "binance_ws", "polymarket_book", "kalshi_book", "rest",     "predictit", "manifold", "espn",     "nws",     "rest_json_path",
    "chainlink",  "mempool",         "alpaca",      "coinbase", "robinhood", "ibkr",     "calendar", "treasury",
    "kalshi_ws"};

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
// The settings table

namespace {

using S = FeedSettingInfo;

constexpr const char* kIntervalArg = "interval argument (5.0)";
constexpr const char* kPollSeconds = "seconds between polls";
// Kinds whose floor lies above the argument's default 5.0.
constexpr const char* kIntervalAtFloor = "the floor, 60.0";

constexpr S kBinanceSettings[] = {
    {"symbol", "symbol argument", "string", "required",
     "the Binance symbol, letters and digits only (BTCUSDT); its trade, best bid/ask and 24-hour ticker streams "
     "are read"},
};
constexpr S kPolymarketBookSettings[] = {
    {"symbol", "symbol argument", "string", "\"\"", "the token id of the outcome whose order book is read"},
};
constexpr S kKalshiBookSettings[] = {
    {"symbol", "symbol argument", "string", "\"\"",
     "the market ticker: letters, digits, -, _ and . (KXBTC-25DEC31-B100000, KXHIGHNY-25DEC14-T45.5)"},
};
constexpr S kRestSettings[] = {
    {"url", "url argument", "string", "required", "the JSON endpoint, fetched with GET; must pass the URL guard"},
    {"interval", "interval argument", "number", "5.0", kPollSeconds},
};
constexpr S kPredictItSettings[] = {
    {"market_id", "config_json", "integer", "required", "the market polled"},
    {"contract_id", "config_json", "integer", "the market's first contract", "the contract whose prices are taken"},
    {"interval", "config_json or interval argument", "number", kIntervalArg,
     "seconds between polls; each 429 answer adds a back-off (up to 60 s)"},
};
constexpr S kManifoldSettings[] = {
    {"slug", "config_json", "string", "required", "the market's slug: lower-case letters, digits and - (will-it-rain)"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kEspnSettings[] = {
    {"sport", "config_json", "string", "required", "the scoreboard's sport: letters, digits and - (football)"},
    {"league", "config_json", "string", "required", "the scoreboard's league: letters, digits and - (nfl)"},
    {"event_id", "config_json", "string", "the first event in progress, else the first listed",
     "the id of the event followed"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kNwsSettings[] = {
    {"mode", "config_json", "string", "\"forecast\"",
     "\"alerts\" reads the active alerts of state; any other value the gridpoint forecast of office, grid_x, grid_y"},
    {"office", "config_json", "string", "\"\"", "the forecast office: three upper-case letters (OKX); forecast mode"},
    {"grid_x", "config_json", "integer", "0", "the forecast grid cell's x"},
    {"grid_y", "config_json", "integer", "0", "the forecast grid cell's y"},
    {"state", "config_json", "string", "\"\"", "the alerts area: two upper-case letters (CA); alerts mode"},
    {"user_agent", "config_json", "string", "\"Zorvane-SDK/0.5.0\"",
     "the User-Agent header sent (the service asks for contact details in it); no control characters"},
    {"interval", "config_json or interval argument", "number", kIntervalAtFloor, kPollSeconds},
};
constexpr S kRestJsonPathSettings[] = {
    {"url", "config_json or url argument", "string", "required",
     "the JSON endpoint, fetched with GET; must pass the URL guard; given in both places, the two must be equal"},
    {"price_path", "config_json", "string", "the top-level member price",
     "dot path of the price; must lead to a number or a numeric string"},
    {"bid_path", "config_json", "string", "the top-level member bid (0.0 when missing)",
     "dot path of the best bid; when given, must lead to a number or a numeric string"},
    {"ask_path", "config_json", "string", "the top-level member ask (0.0 when missing)",
     "dot path of the best ask; when given, must lead to a number or a numeric string"},
    {"volume_path", "config_json", "string", "the top-level member volume (0.0 when missing)",
     "dot path of the volume; when given, must lead to a number or a numeric string"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kChainlinkSettings[] = {
    {"contract_address", "config_json", "string", "required", "the price feed's contract address (0x...)"},
    {"rpc_url", "config_json", "string", "required", "the Ethereum JSON-RPC endpoint; must pass the URL guard"},
    {"decimals", "config_json", "integer", "8", "decimal places of the feed's answer"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kMempoolSettings[] = {
    {"rpc_url", "config_json", "string", "required", "the Ethereum JSON-RPC endpoint; must pass the URL guard"},
    {"ctf_addresses", "config_json", "array of strings", "Polymarket's two exchange contracts",
     "contract addresses whose pending transactions are counted (compared in lower case)"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kAlpacaSettings[] = {
    {"symbols", "config_json", "array of strings", "required",
     "the symbols whose trades and quotes are streamed (SPY)"},
    {"api_key", "config_json", "string", "\"\"", "the market-data API key id"},
    {"api_secret", "config_json", "string", "\"\"", "the market-data API secret key"},
    {"data_source", "config_json", "string", "\"iex\"", "the data feed named in the stream path: lower-case letters"},
};
constexpr S kCoinbaseSettings[] = {
    {"product_ids", "config_json", "array of strings", "required", "the products streamed (BTC-USD)"},
    {"api_key", "config_json", "string", "\"\"", "the API key that signs the subscription"},
    {"api_secret", "config_json", "string", "\"\"", "the API secret that signs the subscription"},
};
constexpr S kRobinhoodSettings[] = {
    {"symbols", "config_json", "array of strings", "required",
     "the crypto pairs quoted: letters, digits and -, upper-cased (BTC-USD)"},
    {"api_key", "config_json", "string", "\"\"", "the bearer token sent with each request"},
    {"api_url", "config_json", "string", "the robinhood endpoint (ZORVANE_ENDPOINTS)",
     "the API base; https, or http to a loopback host"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kIbkrSettings[] = {
    {"conids", "config_json", "array of strings", "required", "the contract ids quoted: digits only (265598)"},
    {"access_token", "config_json", "string", "\"\"", "the bearer token sent with each request"},
    {"api_url", "config_json", "string", "\"https://localhost:5000/v1/api\"",
     "the Client Portal gateway's API base; https, or http to a loopback host"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kCalendarSettings[] = {
    {"events_json", "config_json", "string", "\"[]\"",
     "the events as JSON text: an array of objects with name (string), timestamp (Unix seconds, number) and type "
     "(fomc, cpi, nfp, jobs, gdp, earnings, ppi, pce; anything else is other)"},
    {"api_url", "config_json", "string", "\"\" (none)",
     "an endpoint answering such an array, fetched at each poll (a failed fetch keeps the last list); must pass "
     "the URL guard"},
    {"interval", "config_json or interval argument", "number", kIntervalArg, kPollSeconds},
};
constexpr S kTreasurySettings[] = {
    {"api_key", "config_json", "string", "\"\"", "the FRED API key"},
    {"series_ids", "config_json", "array of strings", "DGS1MO, DGS3MO, DGS6MO, DGS1, DGS2, DGS5, DGS10, DGS20, DGS30",
     "the FRED series fetched at each poll, one request each"},
    {"primary_series", "config_json", "string", "\"DGS10\"", "the series whose yield (percent / 100) is the price"},
    {"interval", "config_json or interval argument", "number", kIntervalAtFloor, kPollSeconds},
};
constexpr S kKalshiWsSettings[] = {
    {"symbol", "symbol argument", "string", "required",
     "the market ticker: letters, digits, -, _ and . (KXHIGHNY-25DEC14-T45.5)"},
    {"api_key", "config_json", "string", "required", "the API key id the connection is signed with"},
    {"private_key", "config_json", "string", "required",
     "the API key's RSA private key, PEM text (the key the kalshi venue takes as password)"},
};

// The floors: 0.01 s where the user names the endpoint (the load is theirs
// to choose; a task has one request in flight at a time anyway); the venues'
// own rate limits where they have one.
constexpr FeedKindInfo kKindInfos[] = {
    {FeedKind::BinanceWS, "Binance trades, best bid/ask and 24-hour ticker of one symbol (WebSocket)", 0, 0,
     "the ZORVANE_ENDPOINTS entry binance_ws", kBinanceSettings},
    {FeedKind::PolymarketBook, "a Polymarket order book (WebSocket market channel)", 0, 0,
     "the ZORVANE_ENDPOINTS entry polymarket_ws", kPolymarketBookSettings},
    {FeedKind::KalshiBook, "a Kalshi order book, polled every 2 s (up to 30 s after failures)", 0, 0,
     "the ZORVANE_ENDPOINTS entry kalshi_feed", kKalshiBookSettings},
    {FeedKind::REST, "a JSON endpoint's top-level numbers price (required, above 0), bid, ask and volume", 0.01, 5.0,
     "the url argument", kRestSettings},
    {FeedKind::PredictIt, "a PredictIt contract's last trade and best Yes buy and sell", 1.0, 5.0,
     "the ZORVANE_ENDPOINTS entry predictit", kPredictItSettings},
    {FeedKind::Manifold, "a Manifold market's probability and volume", 1.0, 5.0,
     "the ZORVANE_ENDPOINTS entry manifold", kManifoldSettings},
    {FeedKind::ESPN, "an ESPN scoreboard event's scores and period", 5.0, 10.0,
     "the ZORVANE_ENDPOINTS entry espn", kEspnSettings},
    {FeedKind::NWS, "a National Weather Service gridpoint forecast or a state's active alerts", 60.0, 60.0,
     "the ZORVANE_ENDPOINTS entry nws", kNwsSettings},
    {FeedKind::RESTJsonPath, "numbers read out of a JSON endpoint by dot paths", 0.01, 5.0,
     "'url' in config_json or the url argument", kRestJsonPathSettings},
    {FeedKind::Chainlink, "a Chainlink price feed's latest answer over JSON-RPC", 0.01, 10.0,
     "'rpc_url' in config_json", kChainlinkSettings},
    {FeedKind::Mempool, "pending transactions to watched contracts over JSON-RPC", 0.01, 2.0,
     "'rpc_url' in config_json", kMempoolSettings},
    {FeedKind::Alpaca, "Alpaca market-data trades and quotes (WebSocket)", 0, 0,
     "the ZORVANE_ENDPOINTS entry alpaca_stream", kAlpacaSettings},
    {FeedKind::Coinbase, "Coinbase Advanced Trade tickers (WebSocket)", 0, 0,
     "the ZORVANE_ENDPOINTS entry coinbase_ws", kCoinbaseSettings},
    {FeedKind::Robinhood, "Robinhood crypto quotes", 1.0, 5.0, "'api_url' in config_json", kRobinhoodSettings},
    {FeedKind::IBKR, "IBKR Client Portal market-data snapshots", 1.0, 5.0, "'api_url' in config_json",
     kIbkrSettings},
    {FeedKind::Calendar, "the next event of an economic calendar (inline or fetched)", 0.01, 300.0,
     "'api_url' in config_json", kCalendarSettings},
    {FeedKind::Treasury, "Treasury yields from FRED series observations", 60.0, 300.0,
     "the ZORVANE_ENDPOINTS entry fred", kTreasurySettings},
    {FeedKind::KalshiWS,
     "a Kalshi order book and market lifecycle by the signed WebSocket stream (a snapshot, then deltas checked by "
     "sequence number; a gap resubscribes)",
     0, 0, "the ZORVANE_ENDPOINTS entry kalshi_ws", kKalshiWsSettings},
};
static_assert(std::size(kKindInfos) == kFeedKindCount);

constexpr bool infos_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kKindInfos); ++i)
    if (static_cast<std::size_t>(kKindInfos[i].kind) != i) return false;
  return true;
}
static_assert(infos_in_kind_order());

}  // namespace

std::span<const FeedKindInfo> feed_kind_infos() { return kKindInfos; }
const FeedKindInfo& feed_kind_info(FeedKind k) { return kKindInfos[static_cast<std::size_t>(k)]; }

std::string feed_type_list() {
  std::string out;
  for (std::string_view t : kTypeTexts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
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
  if (text.empty()) throw ArgError::config(feed_type + " feed requires config_json parameter");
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
  throw ArgError::config("invalid config_json for " + feed_type + " feed: " + ec.message() + " at line " +
                        std::to_string(line) + " column " + std::to_string(col));
}

[[noreturn]] void missing(const std::string& feed_type, const char* key, const char* what) {
  throw ArgError::config(feed_type + " feed requires '" + key + "' (" + what + ") in config_json");
}

// A refused feed URL reads as the URL guard's refusals do ("validation
// error: ..."), whichever check refused it.
[[noreturn]] void refuse_url(const SdkError& e) { throw ArgError::config(e.message()); }

// A base URL that is sent a bearer token: https, or http to a loopback host.
void check_token_url(const std::string& feed_type, const std::string& url) {
  try {
    net::check_credential_url(url, feed_type + " feed 'api_url'");
  } catch (const SdkError& e) {
    refuse_url(e);
  }
}

// What the kind does take, for the refusals of what it does not.
std::string takes(const FeedKindInfo& info) {
  std::string keys, args;
  for (const FeedSettingInfo& row : info.settings) {
    if (row.in_config_json()) {
      keys += keys.empty() ? "" : ", ";
      keys += row.key;
    } else {
      args += args.empty() ? "the " : " and the ";
      args += row.given_as;
    }
  }
  if (!keys.empty()) return "valid config_json keys: " + keys;
  return "this feed type takes no config_json keys (it reads " + args + ")";
}

// A key as the user wrote it, quoted and escaped, cut short when long.
std::string shown_key(std::string_view key) {
  constexpr std::size_t kShown = 64;
  if (key.size() <= kShown) return debug_text(key);
  return debug_text(key.substr(0, kShown)) + "...";
}

// Every key of the settings object must be one the kind lists: a key it
// would not read is refused, never dropped.
void refuse_unknown_keys(const std::string& feed_type, const FeedKindInfo& info, const json::value& root) {
  const json::object* obj = root.if_object();
  if (!obj) return;
  for (const auto& member : *obj) {
    const std::string_view key(member.key().data(), member.key().size());
    const bool known = std::any_of(info.settings.begin(), info.settings.end(), [&](const FeedSettingInfo& row) {
      return row.in_config_json() && row.key == key;
    });
    if (!known)
      throw ArgError::config(feed_type + " feed: unknown config_json key " + shown_key(key) + "; " + takes(info));
  }
}

// The three plain arguments are read only by the kinds that list them; any
// other kind refuses a value rather than ignoring it. The interval argument
// cannot be told from its default 5.0, so only another value is refused.
void refuse_unread_arguments(const std::string& feed_type, const FeedKindInfo& info, const std::string& symbol,
                             const std::string& url, double interval) {
  auto reads = [&](std::string_view arg) {
    return std::any_of(info.settings.begin(), info.settings.end(), [&](const FeedSettingInfo& row) {
      return row.key == arg && row.given_as.find("argument") != std::string_view::npos;
    });
  };
  if (!symbol.empty() && !reads("symbol"))
    throw ArgError::config(feed_type + " feed does not read the symbol argument; " + takes(info));
  if (!url.empty() && !reads("url"))
    throw ArgError::config(feed_type + " feed does not read the url argument; its endpoint comes from " +
                          std::string(info.url_source));
  if (!info.takes_interval() && !(interval == 5.0))
    throw ArgError::config(feed_type + " feed takes no interval; it reads " + std::string(info.reads));
}

// An interval the task will keep to: finite, at least the kind's floor and
// short enough for a timer. Nothing is stretched or replaced in silence.
void check_interval(const std::string& feed_type, const FeedKindInfo& info, double secs) {
  const std::string floor = fmt_float(info.interval_floor);
  if (!std::isfinite(secs))
    throw ArgError::config(feed_type + " feed interval must be a finite number of seconds, at least " + floor +
                          " (got " + fmt_float(secs) + ")");
  if (secs < info.interval_floor)
    throw ArgError::config(feed_type + " feed interval " + fmt_float(secs) + " s is below its floor of " + floor +
                          " s");
  if (secs > kMaxIntervalSecs)
    throw ArgError::config(feed_type + " feed interval " + fmt_float(secs) + " s is above the longest wait, " +
                          fmt_float(kMaxIntervalSecs) + " s");
}

FeedConfig build_config(FeedKind kind, const std::string& t, const Settings& s, const std::string& url, double iv) {
  using namespace feedcfg;
  switch (kind) {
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
        throw ArgError::config(t + " feed 'user_agent' must not contain control characters");
      c.interval_secs = iv;
      return FeedConfig(std::move(c));
    }
    case FeedKind::RESTJsonPath: {
      RESTJsonPath c;
      // The endpoint may come from either place, never two different ones.
      auto u = s.text("url");
      if (u && !url.empty() && *u != url)
        throw ArgError::config(t + " feed got two different URLs, the url argument and 'url' in config_json; "
                                  "give one of them");
      if (!u && !url.empty()) u = url;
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
          throw ArgError::config(t + " feed symbol " + debug_text(sym) + " must match [A-Z0-9-] after upper-casing");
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
        refuse_url(e);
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
  throw ArgError::config("unknown feed type: " + t);
}

// A Kalshi market ticker as the stream and the market's record take it: the
// polled feed's check, and never empty.
bool kalshi_ws_ticker_ok(std::string_view ticker) { return !ticker.empty() && feeds::polling::kalshi_ticker_ok(ticker); }

// The ticker from the symbol argument, the key id and the PEM key from
// config_json; the key is read here so a bad one is refused at the start,
// not found at the first connection.
FeedConfig kalshi_ws_config(const std::string& t, const FeedKindInfo& info, const std::string& symbol,
                            const std::string& config_json) {
  const json::value root = parse_settings(t, config_json);
  refuse_unknown_keys(t, info, root);
  const Settings s(root);
  auto key_id = s.text("api_key");
  if (!key_id || key_id->empty()) missing(t, "api_key", "string");
  auto pem = s.text("private_key");
  if (!pem || pem->empty()) missing(t, "private_key", "string");
  if (symbol.empty()) throw ArgError::config(t + " feed requires the market ticker as its symbol argument");
  if (!kalshi_ws_ticker_ok(symbol))
    throw ArgError::config(t + " feed symbol " + shown_key(symbol) +
                          " is not a market ticker (letters, digits, -, _ and .)");
  try {
    (void)crypto::RsaPrivateKey::from_pem(*pem);
  } catch (const SdkError& e) {
    throw ArgError::config(t + " feed 'private_key' is not a usable RSA private key: " + e.detail());
  }
  return FeedConfig(feedcfg::KalshiWS{symbol, std::move(*key_id), std::move(*pem)});
}

}  // namespace

FeedConfig parse_feed_config(const std::string& feed_type, const std::string& symbol, const std::string& url,
                             double interval, const std::string& config_json) {
  using namespace feedcfg;
  const std::optional<FeedKind> kind = feed_kind_from_type(feed_type);
  if (!kind) throw ArgError::config("unknown feed type: " + feed_type + " (valid feed types: " + feed_type_list() + ")");
  const FeedKindInfo& info = feed_kind_info(*kind);
  const std::string& t = feed_type;
  refuse_unread_arguments(t, info, symbol, url, interval);

  if (*kind == FeedKind::KalshiWS) return kalshi_ws_config(t, info, symbol, config_json);

  // The kinds built from the plain arguments alone take no settings object;
  // one with keys in it is refused like any unknown key.
  const bool plain = *kind == FeedKind::BinanceWS || *kind == FeedKind::PolymarketBook ||
                     *kind == FeedKind::KalshiBook || *kind == FeedKind::REST;
  if (plain) {
    if (!config_json.empty()) refuse_unknown_keys(t, info, parse_settings(t, config_json));
    switch (*kind) {
      case FeedKind::BinanceWS: return FeedConfig(BinanceWS{symbol});
      case FeedKind::PolymarketBook: return FeedConfig(PolymarketBook{symbol});
      case FeedKind::KalshiBook: return FeedConfig(KalshiBook{symbol});
      default: break;
    }
    check_interval(t, info, interval);
    return FeedConfig(REST{url, interval});
  }

  // With its URL given as the url argument, the JSON-path feed can do
  // without a settings object (every value then has its default path).
  const bool url_alone = *kind == FeedKind::RESTJsonPath && config_json.empty() && !url.empty();
  const json::value root = url_alone ? json::value(json::object()) : parse_settings(t, config_json);
  refuse_unknown_keys(t, info, root);
  const Settings s(root);
  const std::optional<double> given = s.number("interval");
  if (given && info.takes_interval() && !(interval == 5.0) && !(*given == interval))
    throw ArgError::config(t + " feed got two different intervals, the interval argument and 'interval' in "
                              "config_json; give one of them");
  double iv = given.value_or(interval);
  // No interval given (the argument's default cannot be told from a chosen
  // 5.0): a kind whose floor lies above it waits its floor.
  if (!given && interval == 5.0 && info.interval_floor > iv) iv = info.interval_floor;
  FeedConfig config = build_config(*kind, t, s, url, iv);
  if (info.takes_interval()) check_interval(t, info, iv);
  return config;
}

}  // namespace zv
