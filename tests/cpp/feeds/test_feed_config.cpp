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
      {"REST", "", "unknown feed type: REST"},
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
    FeedConfig c = parse_feed_config("nws", "", "", 7.5, json);
    const NWS* n = c.get<NWS>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->mode, "forecast");
    EXPECT_EQ(n->user_agent, "Zorvane-SDK/0.5.0");
    EXPECT_EQ(n->grid_x, 0u);
    EXPECT_EQ(n->interval_secs, 7.5);
  }
  // A settings interval overrides the argument, except for rest; text is ignored.
  EXPECT_EQ(parse_feed_config("manifold", "", "", 5.0, R"({"slug":"a","interval":30})").get<Manifold>()->interval_secs,
            30.0);
  EXPECT_EQ(parse_feed_config("manifold", "", "", 5.0, R"({"slug":"a","interval":"30"})").get<Manifold>()->interval_secs,
            5.0);
  EXPECT_EQ(parse_feed_config("rest", "", "u", 5.0, R"({"interval":30})").get<REST>()->interval_secs, 5.0);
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
  EXPECT_EQ(parse_feed_config("binance_ws", "BTCUSDT", "", 5.0, "not json").get<BinanceWS>()->symbol, "BTCUSDT");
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

}  // namespace
