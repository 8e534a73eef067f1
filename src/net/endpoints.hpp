// Fixed service hosts and the URL rules around them.
//
// ZORVANE_ENDPOINTS replaces fixed base URLs, for test set-ups and private
// deployments: comma-separated `name=base_url` pairs, for example
//   ZORVANE_ENDPOINTS="polymarket_clob=http://127.0.0.1:8080,kalshi=https://demo.example"
// Names are chosen by the clients. A base URL must be https, or http to a
// loopback host (127.0.0.0/8, ::1, localhost); an entry that breaks any rule
// is refused with an error naming it, never skipped.
//
//   std::string base = zv::net::endpoint("polymarket_clob");
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::net {

inline constexpr const char* kEndpointsVariable = "ZORVANE_ENDPOINTS";

using EndpointOverrides = std::vector<std::pair<std::string, std::string>>;  // name, base URL

// The base URL for `name`: its override, else default_url (returned as
// given). The variable is parsed and checked once per text it holds (read
// again when it changes); a bad value throws SdkError validation on every
// call until it is corrected.
std::string endpoint(std::string_view name, std::string_view default_url);

// Every fixed host a client reaches: its name, the base used when
// ZORVANE_ENDPOINTS does not replace it, and who uses it. The clients take
// their defaults from here, and the endpoint tables users read (`zorvane
// venues`, the README) are generated from it.
struct KnownEndpoint {
  std::string_view name;
  std::string_view default_url;
  std::string_view used_by;
};

// Kalshi's hosts are the ones its "API Environments and Endpoints" page
// recommends (docs.kalshi.com/getting_started/api_environments; the
// default of kalshi_python_sync 3.34.0 configuration.py): the shared
// api.elections.kalshi.com hosts it also supports are a setting away.
//
// Streams (a wss:// default) are used as ws(s)://; in ZORVANE_ENDPOINTS they
// may be written as ws(s):// or as http(s)://, under the same rule: TLS, or
// plain only to a loopback host.
inline constexpr KnownEndpoint kKnownEndpoints[] = {
    {"polymarket_clob", "https://clob.polymarket.com",
     "Polymarket order book API (`clob_url` overrides it per engine); also the Polymarket book, price-history, "
     "trade and reward-market fetches"},
    {"polymarket_data", "https://data-api.polymarket.com",
     "Polymarket positions (data API); also the trades `zorvane history polymarket` imports"},
    {"hyperliquid", "https://api.hyperliquid.xyz", "Hyperliquid mainnet (`api_url` overrides it)"},
    {"hyperliquid_testnet", "https://api.hyperliquid-testnet.xyz", "Hyperliquid testnet"},
    {"limitless", "https://api.limitless.exchange", "Limitless (`api_url` overrides it)"},
    {"kalshi", "https://external-api.kalshi.com/trade-api/v2",
     "Kalshi (`api_url` overrides it; `https://api.elections.kalshi.com/trade-api/v2` is also supported)"},
    {"coinbase", "https://api.coinbase.com/api/v3/brokerage", "Coinbase Advanced Trade (`api_url` overrides it)"},
    {"alpaca_live", "https://api.alpaca.markets", "Alpaca live trading"},
    {"alpaca_paper", "https://paper-api.alpaca.markets", "Alpaca paper trading (the default without `api_url`)"},
    {"robinhood", "https://trading.robinhood.com/api/v1",
     "Robinhood crypto trading (`api_url` overrides it); also the `robinhood` feed without `api_url`"},
    {"kalshi_data", "https://external-api.kalshi.com",
     "Kalshi market data for the fetch functions, the collector and `zorvane history kalshi`"},
    {"polymarket_gamma", "https://gamma-api.polymarket.com",
     "Polymarket market metadata for the collector and `zorvane history polymarket`"},
    {"binance_ws", "wss://stream.binance.com:9443",
     "Binance combined streams (`ws(s)://`, or `http(s)://` for the same)"},
    {"polymarket_ws", "wss://ws-subscriptions-clob.polymarket.com",
     "Polymarket market channel (`ws(s)://`, or `http(s)://` for the same)"},
    {"polymarket_user", "wss://ws-subscriptions-clob.polymarket.com",
     "Polymarket user channel: the account's order and fill pushes (unset: the venue's own, or the host of a "
     "`clob_url` that is not the venue's; `ws(s)://`, or `http(s)://` for the same; path `/ws/user`)"},
    {"alpaca_stream", "wss://stream.data.alpaca.markets",
     "Alpaca market-data stream (`ws(s)://`, or `http(s)://` for the same; path `/v2/<data_source>`)"},
    {"coinbase_ws", "wss://advanced-trade-ws.coinbase.com",
     "Coinbase Advanced Trade market data (`ws(s)://`, or `http(s)://` for the same)"},
    {"coinbase_user_ws", "wss://advanced-trade-ws-user.coinbase.com",
     "Coinbase Advanced Trade user channel: the account's order and fill pushes (`ws(s)://`, or `http(s)://` for "
     "the same)"},
    {"alpaca_trade_stream", "wss://paper-api.alpaca.markets",
     "Alpaca `trade_updates`: the account's order and fill pushes (unset: the client's own API base; `ws(s)://`, "
     "or `http(s)://` for the same; path `/stream`)"},
    {"kalshi_feed", "https://external-api.kalshi.com/trade-api/v2",
     "Kalshi order-book feed; also the market records a recorded `kalshi_ws` feed reads"},
    {"kalshi_ws", "wss://external-api-ws.kalshi.com",
     "Kalshi WebSocket API v2, the `kalshi_ws` feed (`ws(s)://`, or `http(s)://` for the same; path "
     "`/trade-api/ws/v2`)"},
    {"predictit", "https://www.predictit.org", "PredictIt feed"},
    {"manifold", "https://api.manifold.markets", "Manifold feed"},
    {"fred", "https://api.stlouisfed.org", "Treasury yields feed (FRED)"},
    {"espn", "https://site.api.espn.com", "ESPN scoreboard feed"},
    {"nws", "https://api.weather.gov", "National Weather Service feed"},
};

std::span<const KnownEndpoint> known_endpoints();

// The default base of a known name; a name that is not known does not compile
// where a constant is asked for.
consteval std::string_view endpoint_default(std::string_view name) {
  for (const auto& e : kKnownEndpoints)
    if (e.name == name) return e.default_url;
  throw "no fixed host is known by that name";
}

// endpoint() for a name of known_endpoints(), with its default; a name that is
// not there is a programming error (SdkError internal).
std::string endpoint(std::string_view name);

// Forgets what was read, so the next endpoint() reads the variable again.
void reset_endpoints();

// Parses a variable value (blank: no overrides). Throws SdkError validation
// naming the offending entry: no '=', an empty or badly formed name, a name
// given twice, a URL that is not absolute, carries user information, a query
// or a fragment, or breaks the https rule.
EndpointOverrides parse_endpoints(std::string_view value);

// The credential rule: `url` must be https, or http to a loopback host, and
// carry no user information (nor a backslash before its path). Throws SdkError
// validation "<what> ..." naming the rule and the URL's scheme and host
// (never its user information, path or query, which may carry keys).
void check_credential_url(std::string_view url, std::string_view what);

// The user-information part of that rule alone, for base URLs that carry no
// key (a URL that does not parse is left to the caller's own checks).
void check_no_user_info(std::string_view url, std::string_view what);

// True for localhost (any letter case), 127.0.0.0/8 and ::1 (bracketed or
// not). Numeric forms are judged by value.
bool is_loopback_host(std::string_view host);

// Percent-encodes everything outside the RFC 3986 unreserved set
// (A-Z a-z 0-9 - . _ ~), with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// "k1=v1&k2=v2" from ordered pairs, each name and value percent-encoded.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& params);

// base followed directly by path: venue bases are used verbatim, so a base
// ending in "/" gives "//" before a path that starts with "/".
std::string join_url(std::string_view base, std::string_view path);

}  // namespace zv::net
