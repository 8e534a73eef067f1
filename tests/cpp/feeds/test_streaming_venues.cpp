// Alpaca and Coinbase stream messages: frames sent, replies judged, items
// decoded and applied, without a network.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "feeds/streaming/alpaca.hpp"
#include "feeds/streaming/coinbase.hpp"
#include "stream_harness.hpp"

using namespace zv;
using namespace zv::feeds;
using namespace zv::feeds::streaming;

namespace {

struct Harness : zv::feeds::testing::StreamHarness {
  Harness() : StreamHarness(false) {}
};

}  // namespace

TEST(AlpacaStream, FramesAndDataSource) {
  EXPECT_EQ(alpaca_subscription({"SPY"}), R"({"action":"subscribe","trades":["SPY"],"quotes":["SPY"]})");
  EXPECT_EQ(alpaca_subscription({}), R"({"action":"subscribe","trades":[],"quotes":[]})");
  EXPECT_EQ(alpaca_auth_message("k\"", "s"), R"({"action":"auth","key":"k\"","secret":"s"})");
  EXPECT_EQ(alpaca_data_source(""), "iex");
  EXPECT_EQ(alpaca_data_source("abc"), "abc");
  for (const char* bad : {"IEX", "iex2", "ab_c", "a b", "a/b", "\xc3\xa9"}) EXPECT_FALSE(alpaca_data_source(bad)) << bad;
}

TEST(AlpacaStream, AuthRepliesJudgedByTypeAndMessage) {
  struct Case {
    const char* text;
    AlpacaReply want;
  };
  for (const Case& c : {
           Case{R"([{"T":"success","msg":"connected"}])", AlpacaReply::Welcome},
           Case{R"([{"T":"success","msg":"authenticated"}])", AlpacaReply::Authenticated},
           Case{R"({"T":"success","msg":"authenticated"})", AlpacaReply::Authenticated},
           Case{R"([{"T":"error","code":402,"msg":"auth failed"}])", AlpacaReply::Refused},
           Case{R"([{"T":"success","msg":"connected"},{"T":"error","code":401}])", AlpacaReply::Refused},
           Case{R"([{"x":"ok"}])", AlpacaReply::Unexpected},
           Case{R"([{"T":"SUCCESS","msg":"authenticated"}])", AlpacaReply::Unexpected},
           Case{R"([])", AlpacaReply::Unexpected},
           Case{"not json", AlpacaReply::Unexpected},
       })
    EXPECT_EQ(judge_alpaca_reply(c.text), c.want) << c.text;
}

TEST(AlpacaStream, ItemDecodingAndApplying) {
  Harness h;
  // Invalid items are skipped, valid ones in the same message still count.
  EXPECT_TRUE(handle_alpaca_text(h.ctx,
                                 R"([{"T":"Q","S":"SPY","bp":1,"ap":1},{"T":"q","S":"SPY","bp":"1","ap":1},
                                     {"T":"q","S":"SPY","bp":1,"ap":1,"as":"9"},
                                     {"T":"q","S":"SPY","bp":100,"ap":100.5}])",
                                 10.0));
  EXPECT_EQ(h.updates(), 1u);
  EXPECT_EQ(h.snap("f:SPY").price, 100.25);
  EXPECT_EQ(h.snap("f:SPY").timestamp, 10.0);
  EXPECT_EQ(h.snap("f").bid, 100.0);
  handle_alpaca_text(h.ctx, R"([{"T":"q","S":"SPY","bp":101,"ap":102}])", 11.0);
  EXPECT_EQ(h.snap("f:SPY").price, 100.25);  // quotes only seed the price
  // A decoded item whose values fail the guards still counts as data.
  EXPECT_TRUE(handle_alpaca_text(h.ctx, R"([{"T":"t","S":"SPY","p":0,"s":1},{"T":"q","S":"SPY","bp":-1,"ap":1}])", 12.0));
  EXPECT_EQ(h.updates(), 2u);
  EXPECT_FALSE(handle_alpaca_text(h.ctx, R"({"T":"t","S":"SPY","p":5,"s":1})", 12.0));
  EXPECT_TRUE(handle_alpaca_text(h.ctx, R"([["t","SPY",101.5,-5,null]])", 13.0));
  const auto spy = h.snap("f:SPY");
  EXPECT_EQ(spy.price, 101.5);
  EXPECT_EQ(spy.bid, 101.0);
  EXPECT_EQ(spy.last_trade_size, -5.0);
  EXPECT_EQ(spy.source, "alpaca:SPY");
  const auto plain = h.snap();
  EXPECT_EQ(plain.price, 101.5);
  EXPECT_EQ(plain.source, "");
  EXPECT_EQ(plain.timestamp, 13.0);
  EXPECT_EQ(h.state->metrics.get("f")->last_update_time, 13.0);
}

TEST(CoinbaseStream, SignedSubscription) {
  const std::string sub = coinbase_subscription({"BTC-USD", "ETH-USD"}, "key", "secret", 1700000000);
  const auto v = boost::json::parse(sub).as_object();
  std::vector<std::string> names;
  for (const auto& kv : v) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"type", "product_ids", "channel", "api_key", "timestamp", "signature"}));
  EXPECT_EQ(v.at("timestamp").as_string(), "1700000000");
  // HMAC-SHA256("secret", "1700000000tickerBTC-USD,ETH-USD"), computed independently.
  EXPECT_EQ(v.at("signature").as_string(), "55b39495ac33c6bbbfff73f913f0d838312aa5b68dac6ba89077ee78b91962cb");
  EXPECT_EQ(coinbase_signature("key", "", {}).substr(0, 8), "5087d5d8");  // HMAC-SHA256("key", "ticker")
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000900))),
            1700000000u);
  EXPECT_FALSE(unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))));
}

TEST(CoinbaseStream, RepliesAndMessages) {
  std::string err;
  EXPECT_EQ(judge_coinbase_reply(R"({"error":null})", err), CoinbaseReply::Refused);
  EXPECT_EQ(judge_coinbase_reply(R"({"type":"unauthorized","x":1})", err), CoinbaseReply::Refused);
  EXPECT_EQ(judge_coinbase_reply(R"({"type":"ERROR"})", err), CoinbaseReply::Accepted);
  EXPECT_EQ(judge_coinbase_reply(R"("x")", err), CoinbaseReply::Accepted);
  EXPECT_EQ(judge_coinbase_reply("not json", err), CoinbaseReply::NotJson);
  EXPECT_FALSE(err.empty());

  EXPECT_FALSE(decode_coinbase_message(R"({"channel":"ticker","events":[{"tickers":[{"price":1.5}]}]})", err));
  EXPECT_FALSE(decode_coinbase_message(R"({"channel":5})", err));
  auto m = decode_coinbase_message(R"(["ticker",[[null,[["BTC-USD","1",null,null,null]]]]])", err);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->events->at(0).tickers->at(0).product_id, "BTC-USD");
}

TEST(CoinbaseStream, TickerGuardsAndNewVersusExistingEntries) {
  Harness h;
  const auto msg = [](const std::string& tickers) {
    return R"({"channel":"ticker","events":[{"type":"update","tickers":[)" + tickers + "]}]}";
  };
  EXPECT_TRUE(handle_coinbase_text(h.ctx, msg(R"({"product_id":"B","price":"10","best_bid":"0","volume_24_h":"-5"})"), 5.0));
  auto b = h.snap("f:B");
  EXPECT_EQ(std::make_tuple(b.price, b.bid, b.ask, b.volume_24h, b.source), std::make_tuple(10.0, 10.0, 10.0, -5.0, std::string("coinbase:B")));
  EXPECT_EQ(b.timestamp, 5.0);
  auto f = h.snap();
  EXPECT_EQ(std::make_tuple(f.price, f.bid, f.ask, f.volume_24h, f.source), std::make_tuple(10.0, 0.0, 0.0, 0.0, std::string()));
  handle_coinbase_text(h.ctx, msg(R"({"product_id":"B","price":"11","best_bid":"abc","best_ask":"12","volume_24_h":"-1"})"), 6.0);
  b = h.snap("f:B");
  EXPECT_EQ(std::make_tuple(b.price, b.bid, b.ask, b.volume_24h), std::make_tuple(11.0, 10.0, 12.0, -5.0));
  EXPECT_EQ(h.updates(), 2u);
  // Guards: nothing written, nothing counted, but still data.
  for (const char* t : {R"({"product_id":"B","price":"0"})", R"({"product_id":"B","price":"nan"})",
                        R"({"product_id":"B","price":"1","best_ask":"inf"})", R"({"price":"3"})"})
    EXPECT_TRUE(handle_coinbase_text(h.ctx, msg(t), 7.0)) << t;
  EXPECT_EQ(h.updates(), 2u);
  EXPECT_EQ(h.snap("f:B").price, 11.0);
  EXPECT_FALSE(handle_coinbase_text(h.ctx, R"({"channel":"Ticker","events":[{"tickers":[{"product_id":"B","price":"9"}]}]})", 8.0));
  EXPECT_FALSE(handle_coinbase_text(h.ctx, R"({"channel":"ticker"})", 8.0));
  EXPECT_EQ(h.updates(), 2u);
}
