// Feed configurations: the closed set of eighteen feed kinds, each with
// exactly the settings its task reads, and the parser that builds one from
// start_feed's arguments.
//
// Each kind lists its fields once (`fields`), in declaration order; the debug
// form, the redaction of secrets and the wipe on release all walk that list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv {

enum class FeedKind : std::uint8_t {
  BinanceWS,
  PolymarketBook,
  KalshiBook,
  REST,
  PredictIt,
  Manifold,
  ESPN,
  NWS,
  RESTJsonPath,
  Chainlink,
  Mempool,
  Alpaca,
  Coinbase,
  Robinhood,
  IBKR,
  Calendar,
  Treasury,
  KalshiWS,
};
inline constexpr std::size_t kFeedKindCount = 18;

// The kind's name ("RESTJsonPath") and its feed_type text ("rest_json_path").
std::string_view feed_kind_name(FeedKind k);
std::string_view feed_type_text(FeedKind k);
std::optional<FeedKind> feed_kind_from_type(std::string_view feed_type);

// How a field is shown in the debug form: secrets never appear; URLs lose
// their user information and query values (where keys are often carried).
enum class FieldRole : std::uint8_t { Plain, Secret, Url };

namespace feedcfg {

struct BinanceWS {
  std::string symbol;
  template <class F> void fields(F&& f) { f("symbol", symbol, FieldRole::Plain); }
};
struct PolymarketBook {
  std::string market_slug;
  template <class F> void fields(F&& f) { f("market_slug", market_slug, FieldRole::Plain); }
};
struct KalshiBook {
  std::string ticker;
  template <class F> void fields(F&& f) { f("ticker", ticker, FieldRole::Plain); }
};
struct REST {
  std::string url;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("url", url, FieldRole::Url);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct PredictIt {
  std::uint64_t market_id = 0;
  std::optional<std::uint64_t> contract_id;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("market_id", market_id, FieldRole::Plain);
    f("contract_id", contract_id, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct Manifold {
  std::string slug;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("slug", slug, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct ESPN {
  std::string sport;
  std::string league;
  std::optional<std::string> event_id;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("sport", sport, FieldRole::Plain);
    f("league", league, FieldRole::Plain);
    f("event_id", event_id, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct NWS {
  std::string mode = "forecast";
  std::string office;
  std::uint32_t grid_x = 0;
  std::uint32_t grid_y = 0;
  std::string state;
  std::string user_agent = "Zorvane-SDK/0.5.0";
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("mode", mode, FieldRole::Plain);
    f("office", office, FieldRole::Plain);
    f("grid_x", grid_x, FieldRole::Plain);
    f("grid_y", grid_y, FieldRole::Plain);
    f("state", state, FieldRole::Plain);
    f("user_agent", user_agent, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct RESTJsonPath {
  std::string url;
  std::optional<std::string> price_path, bid_path, ask_path, volume_path;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("url", url, FieldRole::Url);
    f("price_path", price_path, FieldRole::Plain);
    f("bid_path", bid_path, FieldRole::Plain);
    f("ask_path", ask_path, FieldRole::Plain);
    f("volume_path", volume_path, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct Chainlink {
  std::string contract_address;
  std::string rpc_url;
  std::uint8_t decimals = 8;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("contract_address", contract_address, FieldRole::Plain);
    f("rpc_url", rpc_url, FieldRole::Url);
    f("decimals", decimals, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct Mempool {
  std::string rpc_url;
  std::vector<std::string> ctf_addresses{"0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e",
                                         "0xc5d563a36ae78145c45a50134d48a1215220f80a"};
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("rpc_url", rpc_url, FieldRole::Url);
    f("ctf_addresses", ctf_addresses, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct Alpaca {
  std::vector<std::string> symbols;
  std::string api_key;
  std::string api_secret;
  std::string data_source = "iex";
  template <class F> void fields(F&& f) {
    f("symbols", symbols, FieldRole::Plain);
    f("api_key", api_key, FieldRole::Secret);
    f("api_secret", api_secret, FieldRole::Secret);
    f("data_source", data_source, FieldRole::Plain);
  }
};
struct Coinbase {
  std::vector<std::string> product_ids;
  std::string api_key;
  std::string api_secret;
  template <class F> void fields(F&& f) {
    f("product_ids", product_ids, FieldRole::Plain);
    f("api_key", api_key, FieldRole::Secret);
    f("api_secret", api_secret, FieldRole::Secret);
  }
};
struct Robinhood {
  std::vector<std::string> symbols;
  std::string api_key;
  std::optional<std::string> api_url;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("symbols", symbols, FieldRole::Plain);
    f("api_key", api_key, FieldRole::Secret);
    f("api_url", api_url, FieldRole::Url);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
// The broker's web API base (the host is a deployment setting).
inline constexpr const char* kIbkrDefaultApiUrl = "https://localhost:5000/v1/api";
struct IBKR {
  std::vector<std::string> conids;
  std::string access_token;
  std::string api_url = kIbkrDefaultApiUrl;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("conids", conids, FieldRole::Plain);
    f("access_token", access_token, FieldRole::Secret);
    f("api_url", api_url, FieldRole::Url);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct Calendar {
  std::string events_json = "[]";
  std::string api_url;
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("events_json", events_json, FieldRole::Plain);
    f("api_url", api_url, FieldRole::Url);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};
struct Treasury {
  std::string api_key;
  std::vector<std::string> series_ids{"DGS1MO", "DGS3MO", "DGS6MO", "DGS1", "DGS2",
                                      "DGS5",   "DGS10",  "DGS20",  "DGS30"};
  std::string primary_series = "DGS10";
  double interval_secs = 5.0;
  template <class F> void fields(F&& f) {
    f("api_key", api_key, FieldRole::Secret);
    f("series_ids", series_ids, FieldRole::Plain);
    f("primary_series", primary_series, FieldRole::Plain);
    f("interval_secs", interval_secs, FieldRole::Plain);
  }
};

// Kalshi's order book by its WebSocket stream: the connection is signed
// with the account's API key (the venue streams books to signed connections only).
struct KalshiWS {
  std::string ticker;
  std::string api_key;
  std::string private_key;
  template <class F> void fields(F&& f) {
    f("ticker", ticker, FieldRole::Plain);
    f("api_key", api_key, FieldRole::Secret);
    f("private_key", private_key, FieldRole::Secret);
  }
};

}  // namespace feedcfg

// Alternatives in FeedKind order: index() is the kind's number.
using FeedSettings =
    std::variant<feedcfg::BinanceWS, feedcfg::PolymarketBook, feedcfg::KalshiBook, feedcfg::REST, feedcfg::PredictIt,
                 feedcfg::Manifold, feedcfg::ESPN, feedcfg::NWS, feedcfg::RESTJsonPath, feedcfg::Chainlink,
                 feedcfg::Mempool, feedcfg::Alpaca, feedcfg::Coinbase, feedcfg::Robinhood, feedcfg::IBKR,
                 feedcfg::Calendar, feedcfg::Treasury, feedcfg::KalshiWS>;

class FeedConfig {
 public:
  template <class S>
  explicit FeedConfig(S settings) : settings_(std::move(settings)) {}
  FeedConfig(const FeedConfig&) = default;
  FeedConfig(FeedConfig&&) = default;
  FeedConfig& operator=(const FeedConfig&) = default;
  FeedConfig& operator=(FeedConfig&&) = default;
  // Overwrites every text the configuration holds (credentials, URLs with
  // keys in them) before the memory is given back.
  ~FeedConfig();

  FeedKind kind() const { return static_cast<FeedKind>(settings_.index()); }
  const FeedSettings& settings() const { return settings_; }
  FeedSettings& settings() { return settings_; }
  template <class S>
  const S* get() const { return std::get_if<S>(&settings_); }

  // `Kind { field: value, ... }` with secrets and URL keys redacted;
  // `expanded` puts one field per line.
  std::string debug(bool expanded = false) const;

  // The URL the feed manager's guard checks before a start, if the kind has
  // one (REST, RESTJsonPath, Chainlink, Mempool; Calendar when not empty).
  std::optional<std::string> guarded_url() const;

 private:
  FeedSettings settings_;
};

// A float in the configuration's debug form: shortest round-trip text with at
// least one fractional digit ("5.0"), exponent form at 1e16 and above or
// below 1e-4 ("1e-5"), NaN / inf / -inf.
std::string debug_float(double v);
// A text in the debug form: quoted, with escapes.
std::string debug_text(std::string_view s);
// A URL with its user information and every query value replaced by "***".
std::string redact_url(std::string_view url);

// ---------------------------------------------------------------------------
// The settings of every kind, as one table: the parser refuses what it does
// not list, and the README's settings tables are checked against it (through
// the private helper _zorvane._feed_settings()).

// One setting a kind takes.
struct FeedSettingInfo {
  std::string_view key;            // the config_json key, or the start_feed argument's name
  std::string_view given_as;       // "config_json", "symbol argument", "config_json or url argument", ...
  std::string_view type;           // "string", "integer", "number", "array of strings"
  std::string_view default_value;  // "required", or what is taken when it is not given
  std::string_view meaning;
  bool in_config_json() const { return given_as.substr(0, 11) == "config_json"; }
};

struct FeedKindInfo {
  FeedKind kind;
  std::string_view reads;       // what the feed reads, in one line
  // Polled kinds with an interval: the shortest interval start_feed takes
  // (shorter ones are refused, never stretched) and the wait a task falls
  // back to should a stored interval be unusable. Both 0 for kinds without
  // an interval.
  double interval_floor;
  double interval_fallback;
  // Where the kind's endpoint comes from ("'rpc_url' in config_json"),
  // named when the url argument is refused.
  std::string_view url_source;
  std::span<const FeedSettingInfo> settings;
  bool takes_interval() const { return interval_floor > 0.0; }
};

// Every kind, in kind order.
std::span<const FeedKindInfo> feed_kind_infos();
const FeedKindInfo& feed_kind_info(FeedKind k);

// The longest interval a task can hold as a timer duration (about 285 years).
inline constexpr double kMaxIntervalSecs = 9.0e9;

// "binance_ws, polymarket_book, ..., treasury".
std::string feed_type_list();

// start_feed's arguments to a configuration. Throws ArgError::value with the
// exact refusal texts ("unknown feed type: X", "X feed requires config_json
// parameter", "invalid config_json for X feed: ...", the required-key texts)
// and refuses what the kind does not take: a config_json key it does not
// list, a url, symbol or interval argument it does not read, an interval
// below its floor.
FeedConfig parse_feed_config(const std::string& feed_type, const std::string& symbol, const std::string& url,
                             double interval, const std::string& config_json);

}  // namespace zv
