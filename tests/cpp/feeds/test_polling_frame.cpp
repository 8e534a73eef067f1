#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "feeds/polling/frame.hpp"
#include "feeds/polling/json_path.hpp"
#include "feeds/polling/rest.hpp"
#include "feeds/polling/kalshi_book.hpp"
#include "feeds/polling/markets.hpp"
#include "feeds/polling/rpc.hpp"
#include "feeds/polling/calendar.hpp"
#include "feeds/polling/ibkr.hpp"
#include "feeds/polling/robinhood.hpp"
#include "feeds/polling/espn.hpp"
#include "feeds/polling/treasury.hpp"

namespace {

using zv::feeds::polling::json_path_number;
using zv::feeds::polling::parse_decimal;
using zv::feeds::polling::poll_interval;

TEST(PollingJsonPath, Table) {
  struct Case {
    const char* body;
    std::optional<const char*> path;
    double want;
  };
  const Case cases[] = {
      {R"({"data":[{"last":0.4},{"last":0.5}]})", "data.0.last", 0.4},
      {R"({"data":{"0":{"last":0.7}}})", "data.0.last", 0.7},
      {R"({"data":{"last":0.3}})", "data..last.", 0.3},
      {R"({"data":[1,2,3]})", "data.5", 0.0},
      {R"({"data":[1,2,3]})", "data.+2", 3.0},
      {R"({"data":[1,2,3]})", "data.x", 0.0},
      {R"({"data":[1,2,3]})", "data.18446744073709551616", 0.0},
      {R"({"price":"0.61"})", std::nullopt, 0.61},
      {R"({"price":" 0.61"})", std::nullopt, 0.0},
      {R"({"price":"NaN"})", std::nullopt, 0.0},
      {R"({"price":"inf"})", std::nullopt, 0.0},
      {R"({"price":"1e999"})", std::nullopt, 0.0},
      {R"({"price":"+1.5e2"})", std::nullopt, 150.0},
      {R"({"price":"-.5"})", std::nullopt, -0.5},
      {R"({"price":true})", std::nullopt, 0.0},
      {R"({"price":null})", std::nullopt, 0.0},
      {R"({"price":18446744073709551615})", std::nullopt, 18446744073709551615.0},
      {R"([{"price":1}])", std::nullopt, 0.0},
      {"0.42", "", 0.42},
      {"0.42", "...", 0.42},
      {R"({"a":{"b":"x1"}})", "a.b", 0.0},
      {R"({"a":5})", "a.b", 0.0},
  };
  for (const auto& c : cases) {
    const auto doc = boost::json::parse(c.body);
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    EXPECT_EQ(json_path_number(doc, path, "price"), c.want) << c.body << " path " << (c.path ? *c.path : "(none)");
  }
}

TEST(PollingJsonPath, DecimalTextShapes) {
  for (const char* bad : {"", "+", "-", ".", "1e", "0x10", "1.5 ", "--1", "+-1", "infinity", "1,5"})
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
  EXPECT_EQ(parse_decimal("5."), 5.0);
  EXPECT_EQ(parse_decimal("-2E-1"), -0.2);
}

TEST(PollingFrame, IntervalRules) {
  using std::chrono::nanoseconds;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double bad : {nan, inf, -inf, 0.0, -1.0, 1e300})
    EXPECT_EQ(poll_interval(bad, 5.0, 1.0), nanoseconds(5'000'000'000)) << bad;
  EXPECT_EQ(poll_interval(0.25, 5.0, 1.0), nanoseconds(1'000'000'000));
  EXPECT_EQ(poll_interval(0.2, 5.0), nanoseconds(200'000'000));
  EXPECT_EQ(poll_interval(2.5, 5.0, 1.0), nanoseconds(2'500'000'000));
}

TEST(PollingJsonPath, WhyAPathYieldsNoNumber) {
  struct Case {
    const char* body;
    std::optional<const char*> path;
    const char* problem;
  };
  const Case cases[] = {
      {R"({"price":1})", "$.price", "matches nothing: no member \"$\" at the top level"},
      {R"({"bids":[{"price":1}]})", "bids[0].price", "matches nothing: no member \"bids[0]\" at the top level"},
      {R"({"data":[1,2,3]})", "data.5", "matches nothing: index 5 at \"data\" is past the end of an array of 3"},
      {R"({"data":[1,2,3]})", "data.x", "matches nothing: no member \"x\" at \"data\" (an array of 3 there)"},
      {R"({"q":{"a":5}})", "q.a.b", "matches nothing: no member \"b\" at \"q.a\" (a number there)"},
      {R"({"a":{"b":"x1"}})", "a.b", "leads to a string that is not a finite number"},
      {R"({"a":null})", "a", "leads to null, not a number"},
      {R"({"a":{}})", "a", "leads to an object, not a number"},
      {R"({"a":[true]})", "a.0", "leads to a boolean, not a number"},
      {R"({"price":"NaN"})", std::nullopt, "leads to a string that is not a finite number"},
      {R"([1])", std::nullopt, "matches nothing: the response is an array of 1, not an object"},
      {R"({})", std::nullopt, "matches nothing: no member \"price\" at the top level"},
  };
  for (const auto& c : cases) {
    const auto doc = boost::json::parse(c.body);
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    const auto v = zv::feeds::polling::json_path_value(doc, path, "price");
    EXPECT_FALSE(v.number) << c.body;
    EXPECT_EQ(v.problem, c.problem) << c.body;
  }
  const auto found = zv::feeds::polling::json_path_value(boost::json::parse(R"({"d":[{"p":"0.61"}]})"), "d.0.p", "x");
  EXPECT_EQ(found.number, 0.61);
  EXPECT_TRUE(found.matched && found.problem.empty());
}

TEST(PollingJsonPath, ReadingAnAnswer) {
  using zv::feedcfg::RESTJsonPath;
  using zv::feeds::polling::read_path_values;
  auto cfg = [](std::optional<std::string> price, std::optional<std::string> bid = std::nullopt) {
    RESTJsonPath c;
    c.url = "https://x.example/";
    c.price_path = std::move(price);
    c.bid_path = std::move(bid);
    return c;
  };
  struct Case {
    const char* name;
    RESTJsonPath config;
    const char* body;
    const char* error;  // "" when read
    double price, bid, ask;
  };
  const Case cases[] = {
      {"defaults", cfg(std::nullopt), R"({"price":"0.5","bid":0.4,"ask":"x"})", "", 0.5, 0.4, 0.0},
      {"default price missing", cfg(std::nullopt), R"({"last":0.5})",
       "price (no price_path given) matches nothing: no member \"price\" at the top level", 0, 0, 0},
      {"jsonpath habit", cfg("$.price"), R"({"price":0.5})",
       "price_path \"$.price\" matches nothing: no member \"$\" at the top level (a path is member names and array "
       "indexes joined by dots, e.g. data.0.last; no $ or [])",
       0, 0, 0},
      {"brackets", cfg("bids[0].price"), R"({"bids":[{"price":0.5}]})",
       "price_path \"bids[0].price\" matches nothing: no member \"bids[0]\" at the top level (a path is member names "
       "and array indexes joined by dots, e.g. data.0.last; no $ or [])",
       0, 0, 0},
      {"dot path", cfg("bids.0.price"), R"({"bids":[{"price":0.5}]})", "", 0.5, 0.0, 0.0},
      {"price not a number", cfg("p"), R"({"p":null})", "price_path \"p\" leads to null, not a number", 0, 0, 0},
      {"given bid missing", cfg("p", "b"), R"({"p":1})", "bid_path \"b\" matches nothing: no member \"b\" at the top "
                                                          "level",
       0, 0, 0},
      {"zero and negative are values", cfg("p", "b"), R"({"p":0,"b":-1})", "", 0.0, -1.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto v = read_path_values(boost::json::parse(c.body), c.config);
    EXPECT_EQ(v.error, c.error) << c.name;
    if (*c.error) continue;
    EXPECT_EQ(v.price, c.price) << c.name;
    EXPECT_EQ(v.bid, c.bid) << c.name;
    EXPECT_EQ(v.ask, c.ask) << c.name;
  }
}

TEST(PollingFrame, KindIntervalsFollowTheSettingsTable) {
  using std::chrono::duration;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const zv::FeedKindInfo& info : zv::feed_kind_infos()) {
    if (!info.takes_interval()) continue;
    const auto secs = [&](double v) {
      return duration<double>(zv::feeds::polling::kind_interval(info.kind, v)).count();
    };
    EXPECT_DOUBLE_EQ(secs(info.interval_floor), info.interval_floor) << zv::feed_type_text(info.kind);
    EXPECT_DOUBLE_EQ(secs(info.interval_floor * 3), info.interval_floor * 3) << zv::feed_type_text(info.kind);
    EXPECT_DOUBLE_EQ(secs(nan), info.interval_fallback) << zv::feed_type_text(info.kind);
  }
}

TEST(PollingFrame, StatusText) {
  EXPECT_EQ(zv::feeds::polling::http_status_text(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(zv::feeds::polling::http_status_text(429), "HTTP 429 Too Many Requests");
}

}  // namespace

namespace {

using zv::Level;
using namespace zv::feeds::polling;

std::vector<Level> side(const char* book, const char* name) {
  return kalshi_side_levels(boost::json::parse(book), name);
}

TEST(PollingKalshi, LevelReading) {
  using V = std::vector<Level>;
  EXPECT_EQ(side(R"({"yes":[[30,1],[45,2],[45,3]]})", "yes"), (V{{0.45, 2}, {0.45, 3}, {0.30, 1}}));
  EXPECT_EQ(side(R"({"yes":[[20],["20",5],{"price":20},[0,5],[-10,5],[],7,[150,1]]})", "yes"),
            (V{{1.5, 1}, {0.2, 0}}));
  EXPECT_EQ(side(R"({"yes":[[40,"x"],[40,-3]]})", "yes"), (V{{0.4, 0}, {0.4, -3}}));
  EXPECT_EQ(side(R"({"yes":null})", "yes"), V{});
  EXPECT_EQ(side(R"([[40,1]])", "yes"), V{});
  std::size_t dropped = 0;
  EXPECT_EQ(kalshi_side_levels(boost::json::parse(R"({"no":[[1e999,1],[30,1]]})"), "no", &dropped), (V{{0.3, 1}}));
  EXPECT_EQ(dropped, 1u);
}

TEST(PollingKalshi, PricesAndAsks) {
  struct Case {
    std::vector<Level> yes, no;
    double bid, ask, mid;
  };
  const Case cases[] = {
      {{{0.40, 10}}, {{0.50, 5}}, 0.40, 0.50, 0.45},
      {{}, {{0.30, 1}}, 0.0, 0.70, 0.70},
      {{{0.40, 1}}, {}, 0.40, 0.0, 0.40},
      {{}, {{1.0, 1}}, 0.0, 0.0, 0.0},
      {{}, {}, 0.0, 0.0, 0.0},
      {{{0.40, 1}}, {{1.5, 1}}, 0.40, 0.0, 0.40},
  };
  for (const auto& c : cases) {
    const auto p = kalshi_prices(c.yes, c.no);
    EXPECT_DOUBLE_EQ(p.bid, c.bid);
    EXPECT_DOUBLE_EQ(p.ask, c.ask);
    EXPECT_DOUBLE_EQ(p.mid, c.mid);
  }
  const auto asks = kalshi_yes_asks({{0.5, 1}, {0.3, 2}, {0.3, 3}});
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_DOUBLE_EQ(asks[0].first, 0.5);
  EXPECT_DOUBLE_EQ(asks[1].first, 0.7);
  EXPECT_EQ(asks[1].second, 2);
  EXPECT_EQ(asks[2].second, 3);
}

TEST(PollingKalshi, BackoffScheduleAndTicker) {
  std::uint64_t ms = kKalshiBaseIntervalMs;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(ms = kalshi_backoff_ms(ms));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{4000, 8000, 16000, 30000, 30000, 30000}));
  for (const char* ok : {"", "KXBTC-25DEC_31", "abc", "A.B", "KXHIGHNY-25DEC14-T45.5"})
    EXPECT_TRUE(kalshi_ticker_ok(ok)) << ok;
  for (const char* bad : {".", "..", "A..B", "A/B", "A B", "A\xc3\xa9", "A?x=1"})
    EXPECT_FALSE(kalshi_ticker_ok(bad)) << bad;
}

}  // namespace

namespace {

using namespace zv::feeds::polling;

std::string word(const std::string& tail, char fill = '0') {
  return std::string(64 - tail.size(), fill) + tail;
}

TEST(PollingRpc, HexWords) {
  EXPECT_EQ(hex_u64(word("ff")), 255u);
  EXPECT_EQ(hex_u64(word("FfFf")), 65535u);
  EXPECT_FALSE(hex_u64(word("1" + std::string(16, '0'))));  // 2^64
  EXPECT_FALSE(hex_u64(word("0g")));
  EXPECT_EQ(hex_u128(word("1" + std::string(16, '0'))), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_FALSE(hex_u128(word("1" + std::string(32, '0'))));  // 2^128
  EXPECT_EQ(u128_to_double(1, 0), 18446744073709551616.0);
}

TEST(PollingRpc, LatestRoundDecoding) {
  const std::string five = word("1") + word("5f5e100") + word("0") + word("65f0a1b2") + word("1");
  auto r = decode_latest_round("0x" + five);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer, 100000000.0);
  EXPECT_EQ(r->updated_at, 1710268850.0);
  // A negative answer: all f's is -1.
  auto neg = decode_latest_round(word("1") + word("", 'f') + word("0") + word("0") + word("1"));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->answer, -1.0);
  EXPECT_EQ(neg->updated_at, 0.0);
  EXPECT_FALSE(decode_latest_round("0x"));
  EXPECT_FALSE(decode_latest_round("0x" + five.substr(1)));
  // "0X" is not a prefix: the text is read from its first character, so the
  // words sit two digits later.
  auto shifted = decode_latest_round("0X" + five);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->answer, double(0x5f5e1));
  std::string bad = five;
  bad[127] = 'z';
  EXPECT_FALSE(decode_latest_round(bad));

  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {"nope", "invalid JSON: syntax error"},
      {R"({"error":{"code":-32000,"message":"execution reverted"}})", "RPC error: execution reverted"},
      {R"({"error":null,"result":"0x"})", "RPC error: unknown RPC error"},
      {R"({"result":5})", "missing 'result' field"},
      {R"({"result":"0x"})", "failed to decode latestRoundData"},
      {R"({"result":"0x)" + five + "\"}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_chainlink_answer(c.body).error, c.error) << c.body;
  EXPECT_EQ(chainlink_call_address("0XAbCd"), "0xabcd");
  EXPECT_EQ(chainlink_call_address("AbCd"), "0xabcd");
  EXPECT_EQ(chainlink_call_address("0"), "0x0");
}

}  // namespace

namespace {

using namespace zv::feeds::polling;

TEST(PollingMarkets, PredictItContractsAndBackoff) {
  const char* two = R"({"contracts":[{"id":5,"lastTradePrice":0.3},{"id":7,"lastTradePrice":0.6,"bestBuyYesCost":0.61,"bestSellYesCost":0.59}]})";
  auto v = read_predictit(two, 7);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->price, 0.6);
  EXPECT_EQ(v->bid, 0.61);
  EXPECT_EQ(v->ask, 0.59);
  EXPECT_EQ(read_predictit(two, std::nullopt)->price, 0.3);
  for (const char* bad : {R"({"contracts":[]})", R"({"contracts":[{"id":"7","lastTradePrice":0.5}]})",
                          R"({"contracts":[{"id":7.5,"lastTradePrice":0.5}]})",
                          R"({"contracts":[{"id":7,"lastTradePrice":null}]})",
                          R"({"contracts":[{"id":7,"lastTradePrice":0}]})",
                          R"({"contracts":[{"id":7,"lastTradePrice":0.5,"bestSellYesCost":-0.1}]})", "nope", "[]"})
    EXPECT_FALSE(read_predictit(bad, 7)) << bad;
  double b = 0;
  std::vector<double> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(b = predictit_backoff(b));
  EXPECT_EQ(waits, (std::vector<double>{1, 3, 7, 15, 31, 60, 60}));
}

TEST(PollingMarkets, ManifoldSlugAndProbability) {
  for (const char* ok : {"will-it-rain-2025", "abc"}) EXPECT_TRUE(manifold_slug_ok(ok)) << ok;
  for (const char* bad : {"", "Abc", "a_b", "a.b", "a b", "caf\xc3\xa9", "../x"}) EXPECT_FALSE(manifold_slug_ok(bad)) << bad;
  EXPECT_EQ(read_manifold(R"({"probability":0,"volume":-3})"), (std::pair<double, double>{0.0, -3.0}));
  EXPECT_EQ(read_manifold(R"({"probability":1})"), (std::pair<double, double>{1.0, 0.0}));
  for (const char* bad : {R"({"probability":1.0000001})", R"({"probability":-0.2})", R"({"probability":"0.5"})",
                          R"({"volume":1})", "x"})
    EXPECT_FALSE(read_manifold(bad)) << bad;
}

}  // namespace

namespace {

using namespace zv::feeds::polling;

TEST(PollingTreasury, RequestsObservationsAndSnapshot) {
  EXPECT_EQ(treasury_series_url("https://f", "DGS10&x=1", "k y"),
            "https://f/fred/series/observations?series_id=DGS10%26x%3D1&file_type=json&sort_order=desc&limit=1"
            "&api_key=k%20y");
  EXPECT_EQ(treasury_observation(R"({"observations":[{"value":"4.25"},{"value":"1"}]})"), 4.25);
  EXPECT_EQ(treasury_observation(R"({"observations":[{"value":"-0.05"}]})"), -0.05);
  for (const char* bad : {R"({"observations":[{"value":"."}]})", R"({"observations":[]})",
                          R"({"observations":[{"value":4.25}]})", R"({"observations":[{"value":" 4"}]})", "x"})
    EXPECT_FALSE(treasury_observation(bad)) << bad;

  auto s = treasury_snapshot({{"DGS1MO", 5.30}, {"DGS10", 4.25}, {"DGS30", 4.40}}, "DGS10");
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->price, 0.0425);
  EXPECT_DOUBLE_EQ(s->bid, 0.053);
  EXPECT_DOUBLE_EQ(s->ask, 0.044);
  EXPECT_NEAR(s->volume_24h, -90.0, 1e-9);
  EXPECT_FALSE(s->last_trade_is_buy);
  EXPECT_EQ(s->source, "treasury:DGS10");
  // Without the primary the price is the first series, labelled as itself.
  auto fallback = treasury_snapshot({{"DGS1MO", 5.30}, {"DGS30", 4.40}}, "DGS10");
  EXPECT_DOUBLE_EQ(fallback->price, 0.053);
  EXPECT_EQ(fallback->source, "treasury:DGS1MO");
  EXPECT_FALSE(treasury_snapshot({}, "DGS10"));
}

}  // namespace

namespace {

using namespace zv::feeds::polling;

TEST(PollingEspn, StatusIdentifiersAndMapping) {
  struct S {
    const char* event;
    const char* want;
  };
  for (const S& c : {S{R"({"status":{"type":{"name":"STATUS_FINAL"}}})", "final"},
                     S{R"({"status":{"type":{"name":"STATUS_IN_PROGRESS"}}})", "in_progress"},
                     S{R"({"status":{"type":{"name":"STATUS_IN"}}})", "in"}, S{R"({})", "unknown"},
                     S{R"({"status":{"type":{"name":5}}})", "unknown"}})
    EXPECT_EQ(espn_status_text(boost::json::parse(c.event)), c.want) << c.event;
  for (const char* ok : {"football", "nfl", "college-football", "NBA", ""}) EXPECT_TRUE(espn_identifier_ok(ok));
  for (const char* bad : {"a.b", "a/b", "a b", "a_b", "caf\xc3\xa9"}) EXPECT_FALSE(espn_identifier_ok(bad)) << bad;

  const std::string board = R"({"events":[
    {"id":"1","status":{"type":{"name":"STATUS_FINAL"},"period":4},
     "competitions":[{"competitors":[{"homeAway":"home","score":"24"},{"homeAway":"away","score":"17"}]}]},
    {"id":"2","status":{"type":{"name":"STATUS_IN"},"period":2},
     "competitions":[{"competitors":[{"homeAway":"home","score":7},{"score":"x3"},{"score":"10"}]}]},
    {"id":3,"competitions":[]}]})";
  auto live = map_espn_scoreboard(board, "football", "nfl", std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->price, 0.0);  // a numeric score counts as 0
  EXPECT_EQ(live->bid, 10.0);   // the last non-home competitor
  EXPECT_EQ(live->volume_24h, 2.0);
  EXPECT_EQ(live->source, "espn:football:nfl:2:in");
  auto first = map_espn_scoreboard(board, "football", "nfl", std::string("1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->price, 24.0);
  EXPECT_EQ(first->bid, 17.0);
  EXPECT_EQ(first->source, "espn:football:nfl:1:final");
  EXPECT_FALSE(map_espn_scoreboard(board, "f", "l", std::string("3")));  // numeric id never matches
  EXPECT_FALSE(map_espn_scoreboard(R"({"events":[]})", "f", "l", std::nullopt));
  EXPECT_FALSE(map_espn_scoreboard(R"({"events":[{"competitions":[{}]}]})", "f", "l", std::nullopt));
  auto bare = map_espn_scoreboard(R"({"events":[{"competitions":[{"competitors":[]}]}]})", "f", "l", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->source, "espn:f:l:unknown:unknown");
}

}  // namespace

namespace {

using namespace zv::feeds::polling;

TEST(PollingRobinhood, SymbolsBackoffAndQuotes) {
  EXPECT_EQ(robinhood_symbol("btc-usd"), "BTC-USD");
  for (const char* bad : {"", "BTC/USD", "BTC USD", "../x", "BTC?x", "BTC%2F", "b\xc3\xa9"})
    EXPECT_FALSE(robinhood_symbol(bad)) << bad;
  std::uint64_t ms = 0;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(ms = robinhood_backoff_ms(ms));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{2000, 4000, 8000, 16000, 30000, 30000}));

  auto q = [](const char* body) { return read_robinhood_quote(boost::json::parse(body)); };
  EXPECT_EQ(q(R"({"mark_price":"65000.5","bid_price":-1,"ask_price":"x","volume":"12"})")->price, 65000.5);
  auto full = q(R"({"mark_price":"65000.5","bid_price":-1,"ask_price":"x","volume":"12"})");
  EXPECT_EQ(full->bid, 0.0);
  EXPECT_EQ(full->ask, 0.0);
  EXPECT_EQ(full->volume_24h, 12.0);
  EXPECT_FALSE(q(R"({"mark_price":null,"last_trade_price":100})"));
  EXPECT_EQ(q(R"({"last_trade_price":100})")->price, 100.0);
  for (const char* bad : {R"({"mark_price":"inf"})", R"({"mark_price":"nan"})", R"({"mark_price":0})", R"([])", R"({})"})
    EXPECT_FALSE(q(bad)) << bad;
}

}  // namespace

namespace {

using namespace zv::feeds::polling;

TEST(PollingIbkr, FieldNumbersAndConids) {
  const auto el = boost::json::parse(R"({"a":"C187.50","b":"187.45","c":187,"d":"H","e":"","f":"CHch1.5",
    "g":"hC2","h":"inf","i":"NaN","j":"1,000","k":" 1","l":"+2.5","m":null,"n":"-1","o":"Infinity"})");
  struct C {
    const char* key;
    double want;
  };
  for (const C& c : {C{"a", 187.5}, C{"b", 187.45}, C{"c", 187}, C{"d", 0}, C{"e", 0}, C{"f", 1.5}, C{"g", 0},
                     C{"h", 0}, C{"i", 0}, C{"j", 0}, C{"k", 0}, C{"l", 2.5}, C{"m", 0}, C{"n", -1}, C{"o", 0},
                     C{"missing", 0}})
    EXPECT_EQ(ibkr_field_number(el, c.key), c.want) << c.key;
  EXPECT_TRUE(ibkr_conid_ok("4391"));
  for (const char* bad : {"", "43a1", "4 391", "-4391", "+1"}) EXPECT_FALSE(ibkr_conid_ok(bad)) << bad;
}

}  // namespace

namespace {

using namespace zv::feeds::polling;

TEST(PollingCalendar, EventsCodesAndNext) {
  const auto events = parse_calendar_events(R"([
    {"name":"old","type":"CPI","timestamp":100},
    {"name":"a","type":"Fomc","timestamp":1000.5},
    {"name":"b","type":"jobs","timestamp":1000.5},
    {"name":"x","timestamp":"2000"}, {"timestamp":3000}, 5,
    {"name":"far","type":7,"timestamp":100000000}])");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].type, "other");
  for (const char* bad : {"", "nope", "{}", "[1,2]"}) EXPECT_TRUE(parse_calendar_events(bad).empty()) << bad;
  for (auto [t, code] : std::vector<std::pair<const char*, int>>{{"fomc", 1}, {"CPI", 2}, {"nfp", 3}, {"Jobs", 3},
                                                                 {"gdp", 4}, {"earnings", 5}, {"ppi", 6},
                                                                 {"pce", 7}, {"other", 99}, {"", 99}})
    EXPECT_EQ(calendar_type_code(t), code) << t;

  auto s = next_calendar_snapshot(events, 100.0);  // an event at exactly now is past
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "calendar:a");  // the earlier of two at the same time
  EXPECT_DOUBLE_EQ(s->bid, 900.5);
  EXPECT_EQ(s->ask, 1.0);
  EXPECT_DOUBLE_EQ(s->volume_24h, 900.5 / 86400.0);
  EXPECT_DOUBLE_EQ(s->price, 1.0 - 900.5 / 86400.0 / 30.0);
  EXPECT_EQ(s->timestamp, 100.0);
  auto far = next_calendar_snapshot(events, 2000.0);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->price, 0.0);
  EXPECT_EQ(far->ask, 99.0);
  EXPECT_FALSE(next_calendar_snapshot(events, 1e9));
}

}  // namespace
