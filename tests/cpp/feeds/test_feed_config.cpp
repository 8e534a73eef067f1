// Feed configurations: the start_feed parser's refusals and defaults, and
// the debug form (with secrets redacted).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "feeds/config.hpp"

namespace {

using namespace zv;

std::string refusal(const std::string& type, const std::string& json, const std::string& url = "") {
  try {
    parse_feed_config(type, "", url, 5.0, json);
  } catch (const ArgError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(FeedConfigParse, RefusalTexts) {
  struct Case {
    const char* type;
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"REST", "",
       "unknown feed type: REST (valid feed types: binance_ws, polymarket_book, kalshi_book, rest, predictit, "
       "manifold, espn, nws, rest_json_path, chainlink, mempool, alpaca, coinbase, robinhood, ibkr, calendar, "
       "treasury, kalshi_ws)"},
      {"nws", "", "nws feed requires config_json parameter"},
      {"predictit", "{}", "predictit feed requires 'market_id' (integer) in config_json"},
      {"predictit", R"({"market_id": 12.0})", "predictit feed requires 'market_id' (integer) in config_json"},
      {"predictit", R"({"market_id": -5})", "predictit feed requires 'market_id' (integer) in config_json"},
      {"predictit", R"({"market_id": "12"})", "predictit feed requires 'market_id' (integer) in config_json"},
      {"predictit", R"({"market_id": 18446744073709551616})",
       "predictit feed requires 'market_id' (integer) in config_json"},
      {"manifold", "[]", "manifold feed requires 'slug' (string) in config_json"},
      {"espn", R"({"league": "nfl"})", "espn feed requires 'sport' (string) in config_json"},
      {"espn", R"({"sport": "football"})", "espn feed requires 'league' (string) in config_json"},
      {"rest_json_path", "{}", "rest_json_path feed requires 'url' (string) in config_json"},
      {"chainlink", R"({"rpc_url": "https://x"})", "chainlink feed requires 'contract_address' (string) in config_json"},
      {"chainlink", R"({"contract_address": "0x1"})", "chainlink feed requires 'rpc_url' (string) in config_json"},
      {"mempool", "{}", "mempool feed requires 'rpc_url' (string) in config_json"},
      {"alpaca", R"({"symbols": [1, 2]})", "alpaca feed requires 'symbols' (array of strings) in config_json"},
      {"coinbase", R"({"product_ids": []})", "coinbase feed requires 'product_ids' (array of strings) in config_json"},
      {"robinhood", R"({"symbols": "BTC"})", "robinhood feed requires 'symbols' (array of strings) in config_json"},
      {"ibkr", "null", "ibkr feed requires 'conids' (array of strings) in config_json"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.type, c.json), c.message) << c.type << " " << c.json;
  EXPECT_EQ(refusal("nws", "{\n  \"mode\": ").rfind("invalid config_json for nws feed: ", 0), 0u);
  EXPECT_NE(refusal("nws", "{\n  \"mode\": ").find("line 2"), std::string::npos);
}

TEST(FeedConfigParse, DefaultsAndReadingRules) {
  using namespace feedcfg;
  // NWS from an empty object and from a non-object: the documented defaults.
  for (const char* json : {"{}", "[1]"}) {
    FeedConfig c = parse_feed_config("nws", "", "", 75.0, json);
    const NWS* n = c.get<NWS>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->mode, "forecast");
    EXPECT_EQ(n->user_agent, "Zorvane-SDK/0.5.0");
    EXPECT_EQ(n->grid_x, 0u);
    EXPECT_EQ(n->interval_secs, 75.0);
  }
  // A settings interval overrides the argument; a text interval counts as absent.
  EXPECT_EQ(parse_feed_config("manifold", "", "", 5.0, R"({"slug":"a","interval":30})").get<Manifold>()->interval_secs,
            30.0);
  EXPECT_EQ(parse_feed_config("manifold", "", "", 5.0, R"({"slug":"a","interval":"30"})").get<Manifold>()->interval_secs,
            5.0);
  // Narrow integers keep their low bits; a text value leaves the default.
  EXPECT_EQ(parse_feed_config("chainlink", "", "", 5.0, R"({"contract_address":"a","rpc_url":"b","decimals":300})")
                .get<Chainlink>()->decimals, 44);
  EXPECT_EQ(parse_feed_config("chainlink", "", "", 5.0, R"({"contract_address":"a","rpc_url":"b","decimals":"6"})")
                .get<Chainlink>()->decimals, 8);
  // Lists keep their string elements; mempool lower-cases; treasury keeps an empty list.
  EXPECT_EQ(parse_feed_config("alpaca", "", "", 5.0, R"({"symbols":["AAPL",3]})").get<Alpaca>()->symbols,
            std::vector<std::string>{"AAPL"});
  EXPECT_EQ(parse_feed_config("mempool", "", "", 5.0, R"({"rpc_url":"x","ctf_addresses":["0xABcD"]})")
                .get<Mempool>()->ctf_addresses, std::vector<std::string>{"0xabcd"});
  EXPECT_EQ(parse_feed_config("mempool", "", "", 5.0, R"({"rpc_url":"x"})").get<Mempool>()->ctf_addresses.size(), 2u);
  EXPECT_TRUE(parse_feed_config("treasury", "", "", 5.0, R"({"series_ids":[]})").get<Treasury>()->series_ids.empty());
  EXPECT_EQ(parse_feed_config("treasury", "", "", 5.0, "{}").get<Treasury>()->series_ids.size(), 9u);
  auto p = parse_feed_config("predictit", "", "", 5.0, R"({"market_id":12})");
  EXPECT_EQ(p.get<PredictIt>()->market_id, 12u);
  EXPECT_FALSE(p.get<PredictIt>()->contract_id);
  // Repeated keys keep the last value.
  EXPECT_EQ(parse_feed_config("manifold", "", "", 5.0, R"({"slug":"a","slug":"b"})").get<Manifold>()->slug, "b");
  EXPECT_EQ(parse_feed_config("binance_ws", "BTCUSDT", "", 5.0, "").get<BinanceWS>()->symbol, "BTCUSDT");
}

TEST(FeedConfigDebug, FormAndRedaction) {
  using namespace feedcfg;
  EXPECT_EQ(FeedConfig(REST{"", 5.0}).debug(), "REST { url: \"\", interval_secs: 5.0 }");
  EXPECT_EQ(FeedConfig(PredictIt{7, std::nullopt, 0.5}).debug(),
            "PredictIt { market_id: 7, contract_id: None, interval_secs: 0.5 }");
  EXPECT_EQ(FeedConfig(PredictIt{7, 9, 0.5}).debug(),
            "PredictIt { market_id: 7, contract_id: Some(9), interval_secs: 0.5 }");
  EXPECT_EQ(FeedConfig(Manifold{"a\"b\n", 1e-5}).debug(), "Manifold { slug: \"a\\\"b\\n\", interval_secs: 1e-5 }");
  EXPECT_EQ(FeedConfig(REST{"u", std::numeric_limits<double>::quiet_NaN()}).debug(), "REST { url: \"u\", interval_secs: NaN }");
  EXPECT_EQ(debug_float(1e16), "1e16");
  EXPECT_EQ(debug_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(debug_float(123.25), "123.25");

  // Secrets and URL keys never appear in the debug form (the log line).
  Alpaca a;
  a.symbols = {"AAPL"};
  a.api_key = "KEYID123";
  a.api_secret = "SECRET456";
  const std::string d = FeedConfig(a).debug();
  EXPECT_EQ(d.find("KEYID123"), std::string::npos);
  EXPECT_EQ(d.find("SECRET456"), std::string::npos);
  EXPECT_NE(d.find("api_key: \"***\""), std::string::npos);
  const std::string r = FeedConfig(REST{"https://user:pw@h.example/p?api_key=abc&x=1#f", 5.0}).debug();
  EXPECT_EQ(r.find("abc"), std::string::npos);
  EXPECT_EQ(r.find("pw"), std::string::npos);
  EXPECT_NE(r.find("https://***@h.example/p?api_key=***&x=***#f"), std::string::npos);
  EXPECT_EQ(FeedConfig(Manifold{"s", 2.0}).debug(true), "Manifold {\n    slug: \"s\",\n    interval_secs: 2.0,\n}");
}

// ---------------------------------------------------------------- what a kind does not take

TEST(FeedConfigParse, RefusesWhatTheKindDoesNotRead) {
  struct Case {
    const char* type;
    const char* symbol;
    const char* url;
    double interval;
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      // config_json keys a kind does not list, misspellings included
      {"espn", "", "", 5.0, R"({"sport":"football","league":"nfl","intervl":10})",
       "espn feed: unknown config_json key \"intervl\"; valid config_json keys: sport, league, event_id, interval"},
      {"predictit", "", "", 5.0, R"({"market_id":1,"contractId":2})",
       "predictit feed: unknown config_json key \"contractId\"; valid config_json keys: market_id, contract_id, "
       "interval"},
      {"alpaca", "", "", 5.0, R"({"symbols":["SPY"],"interval":1})",
       "alpaca feed: unknown config_json key \"interval\"; valid config_json keys: symbols, api_key, api_secret, "
       "data_source"},
      {"manifold", "", "", 5.0, R"({"Slug":"a"})",
       "manifold feed: unknown config_json key \"Slug\"; valid config_json keys: slug, interval"},
      // the kinds built from the plain arguments take no keys at all
      {"rest", "", "https://x.example/", 5.0, R"({"interval":30})",
       "rest feed: unknown config_json key \"interval\"; this feed type takes no config_json keys (it reads the url "
       "argument and the interval argument)"},
      {"binance_ws", "BTCUSDT", "", 5.0, R"({"symbol":"ETHUSDT"})",
       "binance_ws feed: unknown config_json key \"symbol\"; this feed type takes no config_json keys (it reads the "
       "symbol argument)"},
      {"binance_ws", "BTCUSDT", "", 5.0, "not json", "invalid config_json for binance_ws feed: syntax error at line 1 "
                                                     "column 1"},
      // the url argument, used by rest and rest_json_path only
      {"predictit", "", "https://x.example/", 5.0, R"({"market_id":1})",
       "predictit feed does not read the url argument; its endpoint comes from the ZORVANE_ENDPOINTS entry predictit"},
      {"chainlink", "", "https://x.example/", 5.0, R"({"contract_address":"0x1","rpc_url":"https://y.example/"})",
       "chainlink feed does not read the url argument; its endpoint comes from 'rpc_url' in config_json"},
      {"ibkr", "", "https://x.example/", 5.0, R"({"conids":["1"]})",
       "ibkr feed does not read the url argument; its endpoint comes from 'api_url' in config_json"},
      {"rest_json_path", "", "https://a.example/", 5.0, R"({"url":"https://b.example/"})",
       "rest_json_path feed got two different URLs, the url argument and 'url' in config_json; give one of them"},
      // the symbol argument, used by the three book and stream kinds only
      {"coinbase", "BTC-USD", "", 5.0, R"({"product_ids":["BTC-USD"]})",
       "coinbase feed does not read the symbol argument; valid config_json keys: product_ids, api_key, api_secret"},
      {"rest", "X", "https://x.example/", 5.0, "",
       "rest feed does not read the symbol argument; this feed type takes no config_json keys (it reads the url "
       "argument and the interval argument)"},
      // an interval where the kind has none, or two different ones
      {"kalshi_book", "T", "", 1.0, "",
       "kalshi_book feed takes no interval; it reads a Kalshi order book, polled every 2 s (up to 30 s after "
       "failures)"},
      {"coinbase", "", "", 2.0, R"({"product_ids":["BTC-USD"]})",
       "coinbase feed takes no interval; it reads Coinbase Advanced Trade tickers (WebSocket)"},
      {"manifold", "", "", 3.0, R"({"slug":"a","interval":2})",
       "manifold feed got two different intervals, the interval argument and 'interval' in config_json; give one of "
       "them"},
  };
  for (const Case& c : cases) {
    std::string got = "(accepted)";
    try {
      parse_feed_config(c.type, c.symbol, c.url, c.interval, c.json);
    } catch (const ArgError& e) {
      EXPECT_EQ(e.kind(), ArgError::Kind::Config);  // a refused setting
      got = e.message();
    }
    EXPECT_EQ(got, c.message) << c.type << " " << c.json;
  }
  // A key is quoted as written and cut short when long.
  const std::string long_key(200, 'k');
  const std::string got = refusal("manifold", "{\"" + long_key + "\":1,\"slug\":\"a\"}");
  EXPECT_NE(got.find("unknown config_json key \"" + std::string(64, 'k') + "\"..."), std::string::npos) << got;
  EXPECT_NE(refusal("manifold", R"({"a\nb":1})").find(R"("a\nb")"), std::string::npos);
}

TEST(FeedConfigParse, IntervalsWithinTheKindsFloors) {
  using namespace feedcfg;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* type;
    double interval;
    const char* json;
    const char* message;  // nullptr: accepted as given
  };
  const Case cases[] = {
      {"rest_json_path", 0.1, R"({"url":"https://x.example/"})", nullptr},
      {"rest_json_path", 0.5, R"({"url":"https://x.example/"})", nullptr},
      {"rest_json_path", 5.0, R"({"url":"https://x.example/","interval":0.01})", nullptr},
      {"rest_json_path", 5.0, R"({"url":"https://x.example/","interval":0.005})",
       "rest_json_path feed interval 0.005 s is below its floor of 0.01 s"},
      {"rest", 0.02, "", nullptr},
      {"rest", 0.0, "", "rest feed interval 0 s is below its floor of 0.01 s"},
      {"rest", -1.0, "", "rest feed interval -1 s is below its floor of 0.01 s"},
      {"rest", nan, "", "rest feed interval must be a finite number of seconds, at least 0.01 (got NaN)"},
      {"rest", inf, "", "rest feed interval must be a finite number of seconds, at least 0.01 (got inf)"},
      {"rest", 1e10, "", "rest feed interval 10000000000 s is above the longest wait, 9000000000 s"},
      {"chainlink", 0.1, R"({"contract_address":"a","rpc_url":"b"})", nullptr},
      {"mempool", 0.1, R"({"rpc_url":"b"})", nullptr},
      {"calendar", 1.0, "{}", nullptr},
      {"predictit", 0.5, R"({"market_id":1})", "predictit feed interval 0.5 s is below its floor of 1 s"},
      {"robinhood", 0.5, R"({"symbols":["BTC-USD"]})", "robinhood feed interval 0.5 s is below its floor of 1 s"},
      {"ibkr", 5.0, R"({"conids":["1"],"interval":0.5})", "ibkr feed interval 0.5 s is below its floor of 1 s"},
      {"espn", 1.0, R"({"sport":"a","league":"b"})", "espn feed interval 1 s is below its floor of 5 s"},
      {"nws", 30.0, "{}", "nws feed interval 30 s is below its floor of 60 s"},
      {"treasury", 5.0, R"({"interval":59.5})", "treasury feed interval 59.5 s is below its floor of 60 s"},
      {"manifold", 5.0, R"({"slug":"a","interval":0})", "manifold feed interval 0 s is below its floor of 1 s"},
  };
  for (const Case& c : cases) {
    std::string got = "(accepted)";
    try {
      parse_feed_config(c.type, "", c.type == std::string("rest") ? "https://x.example/" : "", c.interval, c.json);
    } catch (const ArgError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.message ? c.message : "(accepted)") << c.type << " " << c.interval << " " << c.json;
  }
  // Accepted intervals are kept exactly.
  EXPECT_EQ(parse_feed_config("rest_json_path", "", "", 0.1, R"({"url":"u"})").get<RESTJsonPath>()->interval_secs, 0.1);
  EXPECT_EQ(parse_feed_config("rest", "", "u", 0.02, "").get<REST>()->interval_secs, 0.02);
  // No interval given at all: kinds whose floor lies above the default 5.0
  // wait their floor; the others 5.0.
  EXPECT_EQ(parse_feed_config("nws", "", "", 5.0, "{}").get<NWS>()->interval_secs, 60.0);
  EXPECT_EQ(parse_feed_config("treasury", "", "", 5.0, "{}").get<Treasury>()->interval_secs, 60.0);
  EXPECT_EQ(parse_feed_config("espn", "", "", 5.0, R"({"sport":"a","league":"b"})").get<ESPN>()->interval_secs, 5.0);
  EXPECT_EQ(parse_feed_config("nws", "", "", 5.0, R"({"interval":90})").get<NWS>()->interval_secs, 90.0);
}

TEST(FeedConfigParse, JsonPathUrlFromEitherPlace) {
  using namespace feedcfg;
  // The url argument alone needs no settings object; equal URLs in both
  // places are one URL.
  EXPECT_EQ(parse_feed_config("rest_json_path", "", "https://a.example/", 5.0, "").get<RESTJsonPath>()->url,
            "https://a.example/");
  const FeedConfig c =
      parse_feed_config("rest_json_path", "", "https://a.example/", 5.0, R"({"price_path":"data.0.last"})");
  EXPECT_EQ(c.get<RESTJsonPath>()->url, "https://a.example/");
  EXPECT_EQ(c.get<RESTJsonPath>()->price_path, "data.0.last");
  EXPECT_EQ(parse_feed_config("rest_json_path", "", "https://a.example/", 5.0, R"({"url":"https://a.example/"})")
                .get<RESTJsonPath>()->url,
            "https://a.example/");
  // Neither: the settings object is still required, and then its url.
  EXPECT_EQ(refusal("rest_json_path", ""), "rest_json_path feed requires config_json parameter");
  EXPECT_EQ(refusal("rest_json_path", R"({"price_path":"p"})"),
            "rest_json_path feed requires 'url' (string) in config_json");
}

TEST(FeedConfigTable, EveryListedKeyIsReadAndEveryKindListed) {
  // A configuration holding every config_json key the table lists for its
  // kind is accepted, and the keys land in the configuration.
  using namespace feedcfg;
  ASSERT_EQ(feed_kind_infos().size(), kFeedKindCount);
  const std::pair<const char*, const char*> full[] = {
      {"predictit", R"({"market_id":1,"contract_id":2,"interval":3})"},
      {"manifold", R"({"slug":"a","interval":3})"},
      {"espn", R"({"sport":"a","league":"b","event_id":"c","interval":6})"},
      {"nws", R"({"mode":"alerts","office":"OKX","grid_x":1,"grid_y":2,"state":"CA","user_agent":"u","interval":61})"},
      {"rest_json_path",
       R"({"url":"u","price_path":"p","bid_path":"b","ask_path":"a","volume_path":"v","interval":3})"},
      {"chainlink", R"({"contract_address":"a","rpc_url":"r","decimals":6,"interval":3})"},
      {"mempool", R"({"rpc_url":"r","ctf_addresses":["0x1"],"interval":3})"},
      {"alpaca", R"({"symbols":["SPY"],"api_key":"k","api_secret":"s","data_source":"sip"})"},
      {"coinbase", R"({"product_ids":["BTC-USD"],"api_key":"k","api_secret":"s"})"},
      {"robinhood", R"({"symbols":["BTC-USD"],"api_key":"k","api_url":"https://r.example/","interval":3})"},
      {"ibkr", R"({"conids":["1"],"access_token":"t","api_url":"https://i.example/","interval":3})"},
      {"calendar", R"({"events_json":"[]","api_url":"https://c.example/","interval":3})"},
      {"treasury", R"({"api_key":"k","series_ids":["DGS2"],"primary_series":"DGS2","interval":61})"},
  };
  for (const auto& [type, json] : full) {
    const auto kind = feed_kind_from_type(type);
    ASSERT_TRUE(kind) << type;
    std::size_t listed = 0;
    for (const FeedSettingInfo& row : feed_kind_info(*kind).settings) {
      if (!row.in_config_json()) continue;
      ++listed;
      std::string needle(1, '"');
      needle.append(row.key).append("\":");
      EXPECT_NE(std::string(json).find(needle), std::string::npos)
          << type << " lists " << row.key << " but the case leaves it out";
    }
    EXPECT_GT(listed, 0u) << type;
    FeedConfig c = parse_feed_config(type, "", "", 5.0, json);
    EXPECT_EQ(c.kind(), *kind);
    // Every value given differs from its default, so each shows in the debug form.
    const std::string d = c.debug();
    EXPECT_EQ(d.find(": None"), std::string::npos) << d;
  }
  for (const FeedKindInfo& info : feed_kind_infos()) {
    EXPECT_FALSE(info.settings.empty()) << feed_type_text(info.kind);
    EXPECT_EQ(info.takes_interval(), info.interval_fallback > 0.0) << feed_type_text(info.kind);
    EXPECT_FALSE(info.reads.empty());
    EXPECT_FALSE(info.url_source.empty());
  }
}

}  // namespace
