// Decoding and applying streaming-feed messages, the back-off schedule and
// stream URL rules, without a network.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "feeds/streaming/alpaca.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/coinbase.hpp"
#include "feeds/streaming/polymarket_book.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "stream_harness.hpp"

using namespace zv;
using namespace zv::feeds;
using namespace zv::feeds::streaming;

namespace {

using Harness = zv::feeds::testing::StreamHarness;

}  // namespace

TEST(StreamingLoop, BackoffDoublesToTheCapFromEveryStart) {
  struct Case {
    std::uint64_t cap;
    std::vector<std::uint64_t> waits;
  };
  for (const Case& c : {Case{30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
                        Case{60000, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}}}) {
    std::uint64_t b = 1000;
    for (std::uint64_t expected : c.waits) {
      EXPECT_EQ(b, expected);
      b = next_backoff(b, c.cap);
    }
  }
  EXPECT_EQ(next_backoff(UINT64_MAX, 60000), 60000u);  // no overflow
}

TEST(StreamingLoop, UrlsPlainOnlyToLoopback) {
  auto u = parse_ws_url("wss://stream.binance.com:9443/stream?streams=a@trade");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "stream.binance.com");
  EXPECT_EQ(u->port, "9443");
  EXPECT_EQ(u->target, "/stream?streams=a@trade");
  auto l = parse_ws_url("http://127.0.0.1:8080/ws/market");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->tls);
  EXPECT_EQ(l->port, "8080");
  auto d = parse_ws_url("https://example.com");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, "443");
  EXPECT_EQ(d->target, "/");
  for (const char* bad : {"ws://example.com/x", "http://10.0.0.1/", "ftp://127.0.0.1/", "wss://u:p@host/",
                          "wss://host:0/", "wss://host:70000/", "wss:///x", "no-scheme", "wss://h/x#f"})
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
}

TEST(BinanceDecode, DecimalTextsAndSymbols) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  for (const Case& c : {Case{"1.5", 1.5}, Case{"-2", -2.0}, Case{"+3e2", 300.0}, Case{".5", 0.5}, Case{"1e400", HUGE_VAL},
                        Case{"", std::nullopt}, Case{" 1", std::nullopt}, Case{"1 ", std::nullopt},
                        Case{"0x10", std::nullopt}, Case{"1,5", std::nullopt}, Case{"--1", std::nullopt},
                        Case{"abc", std::nullopt}}) {
    auto v = parse_decimal(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  for (const char* t : {"inf", "INFINITY", "-Inf"}) EXPECT_TRUE(std::isinf(*parse_decimal(t))) << t;
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));

  EXPECT_TRUE(valid_binance_symbol("BTCUSDT"));
  EXPECT_TRUE(valid_binance_symbol("1000pepeusdt"));
  for (const char* s : {"", "btc/usdt", "btc usdt", "a@trade", "x?y", "b\xc3\xa7"}) EXPECT_FALSE(valid_binance_symbol(s)) << s;
  EXPECT_EQ(binance_target("btcusdt"), "/stream?streams=btcusdt@trade/btcusdt@bookTicker/btcusdt@ticker");
}

// Short decimals take an inline path; every value must be the general
// reader's, bit for bit (the nearest double, ties to even), at every length
// and digit count around the path's limits.
TEST(BinanceDecode, DecimalsReadInlineMatchTheGeneralReader) {
  const auto general = [](const std::string& t) {
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << t;
    return v;
  };
  std::vector<std::string> texts{"0", "0.0", "00.10", "0.1", "0.3", "0.7", "1.005", "43012.34", "999999999999999",
                                 "9999999999999999", "99999999.9999999", "9007199254740993", "0.000000000000001",
                                 "0.0000000000000001", "123456789012345.6", "1.7976931348623157", "4.35", "2.675"};
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int digits = 1 + static_cast<int>(x % 18);
    const int point = static_cast<int>((x >> 8) % (digits + 1));
    std::string t;
    std::uint64_t y = x >> 16;
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) t += '.';
      t += static_cast<char>('0' + y % 10);
      y = y / 10 ^ (y << 7);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const auto v = parse_decimal(t);
    ASSERT_TRUE(v) << t;
    const double g = general(t);
    EXPECT_EQ(std::memcmp(&*v, &g, sizeof g), 0) << t << " " << *v << " " << g;
  }
  // Shapes the inline path leaves to the general rules.
  for (const char* t : {"5.", ".5", "1.2.3", "1e5", "-0.5", "+1.5", "1.5x", "0x1p3", "1_0"}) {
    const auto v = parse_decimal(t);
    const auto w = parse_decimal_text(t);
    ASSERT_EQ(v.has_value(), w.has_value()) << t;
    if (v) {
      EXPECT_EQ(*v, *w) << t;
    }
  }
}

TEST(BinanceDecode, RecordsAsObjectsOrArrays) {
  auto env = decode_combined(R"({"stream":"x@trade","data":{"p":"1","q":"2","T":5,"m":true}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->stream, "x@trade");
  auto t = decode_trade(env->data);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->p, "1");
  EXPECT_EQ(*t->T, 5.0);
  EXPECT_TRUE(*t->m);
  EXPECT_TRUE(decode_combined(R"(["x@ticker",{"v":"1"}])"));
  EXPECT_TRUE(decode_trade(std::string_view(R"(["1","2",1.5,null])")));
  EXPECT_TRUE(decode_trade(std::string_view(R"({"p":"1","q":"2","extra":[1]})")));
  for (const char* bad : {R"({"p":1,"q":"2"})", R"({"p":"1"})", R"({"p":"1","q":"2","T":"5"})",
                          R"({"p":"1","q":"2","m":1})", R"(["1","2"])", R"({"p":"1","q":"2"} x)", "[]", "7"})
    EXPECT_FALSE(decode_trade(std::string_view(bad))) << bad;
  EXPECT_FALSE(decode_combined(R"({"stream":1,"data":{}})"));
  EXPECT_FALSE(decode_combined(R"({"stream":"s"})"));
  EXPECT_FALSE(decode_book_ticker(boost::json::parse(R"({"b":"1","a":2})")));
  EXPECT_FALSE(decode_ticker(boost::json::parse(R"({"v":null})")));
}

TEST(BinanceApply, GuardsAndFieldRules) {
  Harness h;
  handle_binance_text(h.ctx, "btc", R"({"stream":"BTC@BOOKTICKER","data":{"b":"0","a":"0"}})");
  EXPECT_EQ(h.metrics().update_count, 1u);  // zero of both sides passes
  EXPECT_EQ(h.snap().price, 0.0);
  handle_binance_text(h.ctx, "btc", R"({"stream":"btc@bookTicker","data":{"b":"10","a":"12"}})");
  EXPECT_EQ(h.snap().price, 11.0);
  handle_binance_text(h.ctx, "btc", R"({"stream":"btc@bookTicker","data":{"b":"20","a":"22"}})");
  EXPECT_EQ(h.snap().price, 11.0);  // price does not follow the mid
  EXPECT_EQ(h.snap().bid, 20.0);
  for (const char* p : {"0", "-5", "nan", "inf"})
    handle_binance_text(h.ctx, "btc", std::string(R"({"stream":"btc@trade","data":{"p":")") + p + R"(","q":"1"}})");
  EXPECT_EQ(h.metrics().update_count, 3u);
  EXPECT_EQ(h.snap().source, "");
  handle_binance_text(h.ctx, "btc", R"({"stream":"btc@trade","data":{"p":"15","q":"inf","T":1700000000123}})");
  auto s = h.snap();
  EXPECT_EQ(s.price, 15.0);
  EXPECT_EQ(s.bid, 20.0);  // set by the book ticker: trades leave it
  EXPECT_EQ(s.last_trade_size, 0.0);
  EXPECT_TRUE(s.last_trade_is_buy);
  EXPECT_DOUBLE_EQ(s.timestamp, 1700000000.123);
  EXPECT_DOUBLE_EQ(h.metrics().last_update_time, 1700000000.123);
  EXPECT_EQ(s.source, "binance:btc");
  handle_binance_text(h.ctx, "btc", R"({"stream":"btc@ticker","data":{"v":"-1"}})");
  handle_binance_text(h.ctx, "btc", R"({"stream":"eth@ticker","data":{"v":"9"}})");
  EXPECT_EQ(h.snap().volume_24h, 0.0);
  handle_binance_text(h.ctx, "btc", R"({"stream":"btc@ticker","data":{"v":"9"}})");
  EXPECT_EQ(h.snap().volume_24h, 9.0);
  EXPECT_DOUBLE_EQ(h.metrics().last_update_time, 1700000000.123);  // tickers leave it
  EXPECT_EQ(h.metrics().update_count, 5u);
}

// A trade's snapshot, history entry and count are published together from
// the first message on, and nothing more once the task is retired (a newer
// start of the name owns the entries). Symbols of every length class tell the
// trade stream's own name from one differing in a single byte.
TEST(BinanceApply, TradesPublishTogetherUntilRetired) {
  for (const std::string sym : {"b", "bt", "btc", "btcu", "btcusdt", "btcusdte", "btcusdtxyz1234567"}) {
    boost::asio::io_context io;
    auto state = std::make_shared<FeedState>();
    state->snapshots.put("f", SnapshotEntry{});
    state->metrics.put("f", FeedMetrics{});
    auto retired = std::make_shared<std::atomic<bool>>(false);
    FeedTaskContext ctx("f", state, std::make_shared<ShutdownSignal>(io.get_executor()),
                        std::make_shared<ShutdownSignal>(io.get_executor()), retired, false, io.get_executor());
    const auto trade = [&](const std::string& stream, int price, long long ms) {
      handle_binance_text(ctx, sym,
                          R"({"stream":")" + stream + R"(","data":{"p":")" + std::to_string(price) +
                              R"(","q":"1","T":)" + std::to_string(ms) + "}}");
    };
    for (int i = 0; i < 5; ++i) {
      trade(sym + "@trade", 100 + i, 1700000000000LL + 1000 * i);
      ASSERT_EQ(state->metrics.get("f")->update_count, static_cast<std::uint64_t>(i + 1)) << sym;
      EXPECT_EQ(state->snapshots.get("f")->snapshot.price, 100.0 + i);
      EXPECT_EQ(state->history.size("f"), static_cast<std::size_t>(i + 1));
      EXPECT_EQ(state->history.price_at("f", 1700000000.0 + i), 100.0 + i);
    }
    // One byte off, first or last, in the symbol: another stream.
    std::string other = sym;
    other.back() = other.back() == 'x' ? 'y' : 'x';
    trade(other + "@trade", 7, 1700000009000LL);
    other = sym;
    other.front() = other.front() == 'x' ? 'y' : 'x';
    trade(other + "@trade", 7, 1700000009000LL);
    EXPECT_EQ(state->metrics.get("f")->update_count, 5u) << sym;
    std::string upper = sym;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    trade(upper + "@TRADE", 200, 1700000010000LL);  // the name in other case still counts
    EXPECT_EQ(state->metrics.get("f")->update_count, 6u) << sym;
    retired->store(true);
    trade(sym + "@trade", 300, 1700000020000LL);
    EXPECT_EQ(state->metrics.get("f")->update_count, 6u) << sym;
    EXPECT_EQ(state->snapshots.get("f")->snapshot.price, 200.0);
    EXPECT_EQ(state->history.size("f"), 6u);
    EXPECT_EQ(state->history.price_at("f", 1700000030.0), 200.0);
  }
}

// Decodes `text` with the caller's stack standing `depth` bytes lower.
[[gnu::noinline]] std::optional<BinanceTrade> decode_at_depth(std::size_t depth, std::string_view text) {
  auto* room = static_cast<volatile char*>(__builtin_alloca(depth + 1));
  room[depth] = 0;
  auto t = decode_trade(text);
  room[0] = 1;
  return t;
}

TEST(StreamingDecode, TextsReadTheSameWhereverTheStackStands) {
  // The parse moves itself to the top of a stack page: every depth across
  // a page, in 16-byte steps, reads the same trade (and text at any length
  // around a block's end).
  for (const std::string& pad : {std::string(), std::string(10, ' '), std::string(53, ' ')}) {
    const std::string text = R"({"e":"trade","p":"43000.25","q":"0.5","T":1700000000000,"m":true})" + pad;
    for (std::size_t depth = 0; depth <= 4096 + 64; depth += 16) {
      const auto t = decode_at_depth(depth, text);
      ASSERT_TRUE(t) << depth;
      EXPECT_EQ(t->p, "43000.25");
      EXPECT_EQ(t->q, "0.5");
      EXPECT_EQ(t->T, 1700000000000.0);
      EXPECT_EQ(t->m, true);
    }
  }
}

TEST(PolymarketDecode, SubscriptionFrame) {
  EXPECT_EQ(polymarket_subscription("123"), R"({"assets_ids":["123"],"type":"market"})");
  EXPECT_EQ(polymarket_subscription("a\"b"), R"({"assets_ids":["a\"b"],"type":"market"})");
}

TEST(PolymarketDecode, BookSidesFromEveryLevelForm) {
  using Levels = std::vector<std::pair<double, double>>;
  const Levels bids{{0.45, 5}, {0.40, 100}};
  for (const char* msg : {R"({"bids":[{"price":"0.40","size":"100"},{"price":"0.45","size":"5"}]})",
                          R"({"bids":[["0.40","100"],["0.45","5"]]})", R"({"bids":[[0.40,100],[0.45,5]]})"})
    EXPECT_EQ(read_book_side(boost::json::parse(msg), "bids"), bids) << msg;
  auto asks = read_book_side(
      boost::json::parse(
          R"({"asks":[{"price":"0.55","size":"7"},{"price":"0"},{"price":"-1"},{"price":"abc"},{"price":"0.3"},)"
          R"({"price":"0.2","size":"nan"},{"price":"0.2","size":"-3"},{"price":"0.2","size":"inf"},{"price":"0.55","size":"1"}]})"),
      "asks");
  EXPECT_EQ(asks, (Levels{{0.3, 0.0}, {0.55, 7}, {0.55, 1}}));  // stable for equal prices
  EXPECT_TRUE(read_book_side(boost::json::parse(R"({"bids":{}})"), "bids").empty());
  EXPECT_TRUE(read_book_side(boost::json::parse(R"([1])"), "bids").empty());
}

TEST(PolymarketDecode, PriceChoiceTable) {
  struct Case {
    const char* msg;
    bool applied;
    double price, bid, ask;
    std::size_t levels;
  };
  const Case cases[] = {
      {R"({"asset_id":"123","bids":[{"price":"0.40","size":"100"},{"price":"0.45","size":"5"}],"asks":[{"price":"0.55","size":"7"},{"price":"0.50","size":"2"}]})",
       true, 0.475, 0.45, 0.50, 4},
      {R"({"bids":[["0.45","1"]]})", true, 0.45, 0.45, 0.0, 1},
      {R"({"asset_id":"123","price":"0.55"})", true, 0.55, 0.55, 0.55, 0},
      {R"({"last_trade_price":"0.6"})", true, 0.6, 0.6, 0.6, 0},
      {R"({"price":null,"last_trade_price":"0.6"})", false, 0, 0, 0, 0},
      {R"({"price":"0"})", false, 0, 0, 0, 0},   // no price at or below zero
      {R"({"price":"-1"})", false, 0, 0, 0, 0},
      {R"({"price":"0.9","bids":[["0.4","1"]],"asks":[["0.6","1"]]})", true, 0.5, 0.4, 0.6, 2},
      {R"({"price":"0.9","bids":[["0.4","1"]]})", true, 0.9, 0.4, 0.9, 1},
      {R"({"price_changes":[{"asset_id":"999","best_bid":"0.5"},{"asset_id":"123","best_bid":"0","best_ask":"0.6"}]})",
       true, 0.6, 0.0, 0.6, 0},
      {R"({"price_changes":[{"asset_id":"123","best_bid":"inf"}]})", false, 0, 0, 0, 0},
      {R"({"price_changes":[]})", false, 0, 0, 0, 0},
      {R"([{"asset_id":"999","bids":[["0.9","1"]]},{"asset_id":"123","bids":[],"asks":[]},{"bids":[{"price":"0.4","size":"1"}]}])",
       true, 0.4, 0.4, 0.0, 1},
      {"[]", false, 0, 0, 0, 0},
      {"PONG", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    BookSkip why;
    auto u = decode_book_message(c.msg, "123", why);
    ASSERT_EQ(u.has_value(), c.applied) << c.msg;
    if (!u) continue;
    EXPECT_DOUBLE_EQ(u->price, c.price) << c.msg;
    EXPECT_DOUBLE_EQ(u->bid, c.bid) << c.msg;
    EXPECT_DOUBLE_EQ(u->ask, c.ask) << c.msg;
    EXPECT_EQ(u->bids.size() + u->asks.size(), c.levels) << c.msg;
  }
  BookSkip why;
  EXPECT_FALSE(decode_book_message(R"({"bids":[["inf","1"]]})", "123", why));
  EXPECT_EQ(why, BookSkip::BadBidAsk);
  EXPECT_FALSE(decode_book_message(R"({"price":"nan"})", "123", why));
  EXPECT_EQ(why, BookSkip::BadDirectPrice);
}

TEST(PolymarketApply, WritesSnapshotMetricsAndBook) {
  Harness h;
  EXPECT_TRUE(handle_polymarket_text(h.ctx, "123", R"({"bids":[["0.4","10"]],"asks":[["0.6","5"]]})"));
  auto s = h.snap();
  EXPECT_EQ(s.price, 0.5);
  EXPECT_EQ(s.source, "polymarket:123");
  EXPECT_GT(s.timestamp, 1.6e9);
  EXPECT_EQ(h.metrics().update_count, 1u);
  EXPECT_EQ(h.metrics().last_update_time, s.timestamp);
  auto book = h.state->orderbooks.get("f");
  ASSERT_TRUE(book);
  EXPECT_EQ(book->bids.size(), 1u);
  EXPECT_EQ(book->source, "polymarket:123");
  // A trade replaces the snapshot whole but leaves the book.
  EXPECT_TRUE(handle_polymarket_text(h.ctx, "123", R"({"price":"0.55"})"));
  EXPECT_EQ(h.snap().bid, 0.55);
  EXPECT_EQ(h.state->orderbooks.get("f")->asks.size(), 1u);
  EXPECT_FALSE(handle_polymarket_text(h.ctx, "123", "not json"));
  EXPECT_EQ(h.metrics().update_count, 2u);
}

// Every book replaces the stored one whole, whether it has more levels or
// fewer than the one before (the stored book's buffers are reused); a book
// with a non-finite level leaves the stored one as it was.
TEST(PolymarketApply, EachBookReplacesTheStoredOneWhole) {
  Harness h;
  std::string big = R"({"bids":[)";
  for (int i = 1; i <= 30; ++i) {
    if (i > 1) big += ',';
    big.append(R"({"price":"0.)").append(std::to_string(10 + i)).append(R"(","size":")");
    big.append(std::to_string(i)).append(R"("})");
  }
  big += R"(],"asks":[{"price":"0.9","size":"1"},{"price":"0.8","size":"2"}]})";
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", big));
  auto book = h.state->orderbooks.get("f");
  ASSERT_TRUE(book);
  ASSERT_EQ(book->bids.size(), 30u);
  EXPECT_EQ(book->bids.front().first, 0.40);
  EXPECT_EQ(book->asks.front(), (Level{0.8, 2.0}));
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", R"({"bids":[["0.3","7"]],"asks":[]})"));
  book = h.state->orderbooks.get("f");
  EXPECT_EQ(book->bids, (std::vector<Level>{{0.3, 7.0}}));
  EXPECT_TRUE(book->asks.empty());
  const double stamped = book->timestamp;
  // A price of infinity behind the best is kept as a level by the reader, so
  // the book is refused; the snapshot, from the best levels, still counts.
  EXPECT_TRUE(handle_polymarket_text(h.ctx, "123", R"({"bids":[["0.35","1"]],"asks":[["inf","1"],["0.5","1"]]})"));
  book = h.state->orderbooks.get("f");
  EXPECT_EQ(book->bids, (std::vector<Level>{{0.3, 7.0}}));
  EXPECT_EQ(book->timestamp, stamped);
  EXPECT_EQ(h.snap().bid, 0.35);
  EXPECT_EQ(h.snap().ask, 0.5);
  EXPECT_EQ(h.metrics().update_count, 3u);
}

// With the feed's held book, price changes move the stored book, in order;
// a held book with a level that is not finite is not stored, nor is any
// change to it, until a whole book without one comes.
TEST(PolymarketApply, HeldBookChangesAndNonFiniteLevels) {
  Harness h;
  PolymarketBook held;
  const std::string src = "polymarket:123";
  const auto stored = [&] { return *h.state->orderbooks.get("f"); };
  const auto change = [](const char* price, const char* size, const char* side) {
    return std::string(R"({"price_changes":[{"asset_id":"123","best_bid":"0.4","best_ask":"0.6","price":")") + price +
           R"(","size":")" + size + R"(","side":")" + side + R"("}]})";
  };
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", R"({"bids":[["0.3","1"],["0.4","2"]],"asks":[["0.6","3"]]})", src,
                                     held));
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", change("0.35", "5", "BUY"), src, held));
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", change("0.6", "0", "SELL"), src, held));
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", change("0.7", "4", "SELL"), src, held));
  EXPECT_EQ(stored().bids, (std::vector<Level>{{0.4, 2.0}, {0.35, 5.0}, {0.3, 1.0}}));
  EXPECT_EQ(stored().asks, (std::vector<Level>{{0.7, 4.0}}));

  // An infinite price behind the best: held, not stored, and neither are the changes after it.
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", R"({"bids":[["0.45","1"]],"asks":[["inf","1"],["0.55","1"]]})",
                                     src, held));
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", change("0.44", "2", "BUY"), src, held));
  EXPECT_EQ(stored().bids, (std::vector<Level>{{0.4, 2.0}, {0.35, 5.0}, {0.3, 1.0}}));
  EXPECT_EQ(held.bids, (std::vector<Level>{{0.45, 1.0}, {0.44, 2.0}}));

  // A whole finite book is stored again, and so are the changes to it.
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", R"({"bids":[["0.2","1"]],"asks":[["0.8","1"]]})", src, held));
  ASSERT_TRUE(handle_polymarket_text(h.ctx, "123", change("0.25", "3", "BUY"), src, held));
  EXPECT_EQ(stored().bids, (std::vector<Level>{{0.25, 3.0}, {0.2, 1.0}}));
  EXPECT_EQ(stored().asks, (std::vector<Level>{{0.8, 1.0}}));
}

// A listed member given twice spoils a record read straight from the text
// (the envelope, a bare trade); inside `data`, a value of its own, the last
// one wins. Members not listed may repeat.
TEST(BinanceDecode, RepeatedMembers) {
  EXPECT_FALSE(decode_combined(R"({"stream":"x@trade","stream":"x@trade","data":{}})"));
  EXPECT_FALSE(decode_combined(R"({"stream":"x@trade","data":{},"data":{}})"));
  EXPECT_TRUE(decode_combined(R"({"stream":"x@trade","id":1,"id":2,"data":{}})"));
  for (const char* bad : {R"({"p":"1","q":"2","p":"1"})", R"({"p":"1","q":"2","m":true,"m":true})",
                          R"({"p":"1","q":"2","T":null,"T":5})", R"({"\u0070":"1","q":"2","p":"1"})"})
    EXPECT_FALSE(decode_trade(std::string_view(bad))) << bad;
  EXPECT_TRUE(decode_trade(std::string_view(R"({"\u0070":"1","q":"2","e":"x","e":"y"})")));

  Harness h;
  struct Case {
    const char* text;
    std::uint64_t updates;  // after this message
  };
  for (const Case& c : {
           Case{R"({"stream":"btc@ticker","data":{"v":"1","v":"9"}})", 1},                    // last wins
           Case{R"({"stream":"btc@ticker","stream":"btc@ticker","data":{"v":"5"}})", 1},      // no envelope
           Case{R"({"stream":"btc@ticker","data":{"v":"6"},"data":{"v":"6"}})", 1},
           Case{R"({"p":"5","q":"1","q":"1"})", 1},                                            // bare trade
           Case{R"({"stream":"btc@trade","data":{"p":"7","q":"1","p":"8"}})", 2},
           // Not an envelope, but a valid bare trade of its own.
           Case{R"({"stream":"btc@x","stream":"btc@x","data":{},"p":"4","q":"2"})", 3},
       }) {
    handle_binance_text(h.ctx, "btc", c.text);
    EXPECT_EQ(h.metrics().update_count, c.updates) << c.text;
  }
  EXPECT_EQ(h.snap().volume_24h, 9.0);
  EXPECT_EQ(h.snap().price, 4.0);
  EXPECT_EQ(h.snap().last_trade_size, 2.0);
  EXPECT_EQ(h.metrics().error_count, 0u);
}

// The reader accepts exactly what Boost.JSON accepts, numbers included: a
// number past simdjson's range reads as Boost.JSON reads it (infinity, or a
// double for an integer past 64 bits), nesting stops at 32 levels, and
// anything malformed anywhere drops the message.
TEST(StreamingDecode, JsonGrammarAndNumbersAsBoostJson) {
  // The record's object is the first level.
  const auto nested = [](int levels, const char* inner) {
    return R"({"p":"1","q":"2","x":)" + std::string(levels - 1, '[') + inner + std::string(levels - 1, ']') + "}";
  };
  struct Inner {
    const char* text;
    int levels;
  };
  for (const Inner& in : {Inner{"", 0}, Inner{"1", 0}, Inner{"{}", 1}, Inner{R"({"a":[]})", 2}, Inner{R"({"a":[7]})", 2}})
    for (int levels = 29; levels <= 33; ++levels)
      EXPECT_EQ(decode_trade(std::string_view(nested(levels, in.text))).has_value(), levels + in.levels <= 32)
          << levels << " " << in.text;
  for (const char* ok : {R"({"p":"1","q":"2","t":18446744073709551616})", R"({"p":"1","q":"2","t":-1e400})",
                         R"({"p":"1","q":"2","t":123456789012345678901234567890})", R"( {"p":"1","q":"2"} )",
                         R"({"p":"1","q":"2","T":1e-400})"})
    EXPECT_TRUE(decode_trade(std::string_view(ok))) << ok;
  for (const char* bad : {R"({"p":"1","q":"2","t":01})", R"({"p":"1","q":"2","t":1.})", R"({"p":"1","q":"2","t":tru})",
                          R"({"p":"1","q":"2","t":[1,]})", R"({"p":"1","q":"2","t":"\x"})", R"({"p":"1","q":"2"} 1)",
                          "{\"p\":\"1\",\"q\":\"2\",\"t\":\"\xff\"}", R"({"p":"1","q":"2","t":1e400)"})
    EXPECT_FALSE(decode_trade(std::string_view(bad))) << bad;
  auto big = decode_trade(std::string_view(R"({"p":"1","q":"2","T":18446744073709551616})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(*big->T, 18446744073709551616.0);
  auto huge = decode_trade(std::string_view(R"({"p":"1","q":"2","T":1e400})"));
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(*huge->T));

  // The same through the stream handlers.
  Harness h;
  // Both decode: the first one's infinite bid fails the guard, the second's
  // infinite size is only type-checked.
  EXPECT_TRUE(handle_alpaca_text(h.ctx, R"([{"T":"q","S":"A","bp":1e400,"ap":1},{"T":"q","S":"A","bp":2,"ap":3,"bs":1e999}])", 1.0));
  EXPECT_EQ(h.metrics().update_count, 1u);
  EXPECT_TRUE(handle_alpaca_text(h.ctx, R"([{"T":"q","S":"A","bp":4,"ap":5,"c":18446744073709551616}])", 1.0));
  EXPECT_EQ(h.snap("f:A").bid, 4.0);
  BookSkip why;
  EXPECT_FALSE(decode_book_message(R"({"bids":[[1e400,"1"]]})", "123", why));
  EXPECT_EQ(why, BookSkip::BadBidAsk);
  auto u = decode_book_message(R"({"price":"0.5","seq":123456789012345678901234567890})", "123", why);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->price, 0.5);
}

// The book stream reads each message as a generic JSON value: of repeated
// members, at any level, the last one counts.
TEST(PolymarketDecode, RepeatedMembersLastOneCounts) {
  struct Case {
    const char* msg;
    bool applied;
    double price, bid, ask;
  };
  const Case cases[] = {
      {R"({"asset_id":"123","price":"0.3","price":"0.6"})", true, 0.6, 0.6, 0.6},
      {R"({"bids":[["0.1","1"]],"bids":[["0.4","1"]],"asks":[["0.6","1"]]})", true, 0.5, 0.4, 0.6},
      {R"({"bids":[{"price":"0.1","size":"1","price":"0.2"}]})", true, 0.2, 0.2, 0.0},
      {R"({"price_changes":[{"asset_id":"123","asset_id":"999","best_bid":"0.5"}]})", false, 0, 0, 0},
      {R"({"price_changes":[{"asset_id":"123","best_bid":"0.5","best_bid":"0.45"}]})", true, 0.45, 0.45, 0.0},
      {R"([{"asset_id":"999","asset_id":"123","bids":[["0.3","1"]]}])", true, 0.3, 0.3, 0.0},
      {R"({"price":null,"price":"0.7","last_trade_price":"0.1"})", true, 0.7, 0.7, 0.7},
  };
  for (const Case& c : cases) {
    BookSkip why;
    auto u = decode_book_message(c.msg, "123", why);
    ASSERT_EQ(u.has_value(), c.applied) << c.msg;
    if (!u) continue;
    EXPECT_DOUBLE_EQ(u->price, c.price) << c.msg;
    EXPECT_DOUBLE_EQ(u->bid, c.bid) << c.msg;
    EXPECT_DOUBLE_EQ(u->ask, c.ask) << c.msg;
  }
}

// Alpaca items and Coinbase messages are read from the text: a listed member
// given twice makes the item (Alpaca; the others still count) or the whole
// message (Coinbase, at any level) invalid. Members not listed may repeat.
TEST(StreamingDecode, AlpacaAndCoinbaseRefuseRepeatedMembers) {
  Harness h;
  EXPECT_FALSE(handle_alpaca_text(h.ctx,
                                  R"([{"T":"q","S":"A","bp":1,"bp":2,"ap":3},{"T":"q","T":"q","S":"A","bp":1,"ap":3},
                                      {"T":"t","S":"A","p":5,"s":1,"s":1},["q","A",1,2,null,null,7],
                                      {"T":"t","S":"A","p":5,"s":1,"t":null,"t":"x"}])",
                                  1.0));
  EXPECT_EQ(h.metrics().update_count, 0u);
  EXPECT_TRUE(handle_alpaca_text(h.ctx, R"([{"T":"q","S":"A","bp":1,"bp":2,"ap":3},{"T":"q","S":"A","bp":4,"ap":5,"x":1,"x":2}])", 1.0));
  EXPECT_EQ(h.metrics().update_count, 1u);
  EXPECT_EQ(h.snap("f:A").bid, 4.0);

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"channel":"ticker","channel":"ticker","events":[]})", "duplicate member 'channel'"},
           Case{R"({"channel":"ticker","events":[],"events":[]})", "duplicate member 'events'"},
           Case{R"({"channel":"ticker","events":[{"type":"u","type":"u"}]})", "duplicate member 'type'"},
           Case{R"({"channel":"ticker","events":[{"tickers":[],"tickers":[]}]})", "duplicate member 'tickers'"},
           Case{R"({"channel":"ticker","events":[{"tickers":[{"product_id":"B","price":"1","price":"2"}]}]})",
                "duplicate member 'price'"},
       }) {
    std::string error;
    EXPECT_FALSE(decode_coinbase_message(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_FALSE(handle_coinbase_text(h.ctx, c.text, 1.0)) << c.text;
  }
  EXPECT_EQ(h.metrics().update_count, 1u);
  std::string error;
  EXPECT_TRUE(decode_coinbase_message(R"({"channel":"ticker","x":1,"x":[],"events":[{"seq":1,"seq":2}]})", error));
  EXPECT_TRUE(handle_coinbase_text(
      h.ctx, R"({"channel":"ticker","events":[{"tickers":[{"product_id":"B","price":"3","px":"1","px":"2"}]}]})", 1.0));
  EXPECT_EQ(h.snap("f:B").price, 3.0);
  EXPECT_EQ(h.metrics().error_count, 0u);
}

