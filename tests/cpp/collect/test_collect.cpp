#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collect/collector.hpp"
#include "collect/fetch.hpp"
#include "exchanges/live/json.hpp"

namespace {

using namespace zv;
using namespace zv::collect;

boost::json::value parse(const char* text) { return *live::parse_json(text); }

TEST(CollectFetch, IdentifierCheck) {
  const std::string bad = "ticker contains invalid characters (only alphanumeric, -, _, . allowed)";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"KX-ABC_1.5", std::nullopt}, {"...", std::nullopt}, {"", "ticker must not be empty"},
      {"a b", bad},  {"a/b", bad},  {"a\x01", bad},  {"\xc3\xa9", bad},
      {".", "ticker must not be '.' or '..'"},  {"..", "ticker must not be '.' or '..'"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(validate_identifier(value, "ticker"), want) << value;
}

TEST(CollectFetch, NumberOrText) {
  auto doc = parse(R"({"a":"0.55","b":120,"c":" 1","d":"NaN","e":null,"f":"1e3","g":-2.5})");
  EXPECT_EQ(read_number_or_text(live::member(doc, "a")), 0.55);
  EXPECT_EQ(read_number_or_text(live::member(doc, "b")), 120.0);
  EXPECT_FALSE(read_number_or_text(live::member(doc, "c")));
  EXPECT_TRUE(std::isnan(*read_number_or_text(live::member(doc, "d"))));
  EXPECT_FALSE(read_number_or_text(live::member(doc, "e")));
  EXPECT_FALSE(read_number_or_text(live::member(doc, "missing")));
  EXPECT_EQ(read_number_or_text(live::member(doc, "f")), 1000.0);
  EXPECT_EQ(read_number_or_text(live::member(doc, "g")), -2.5);
}

TEST(CollectFetch, SortBookPutsBestFirstAndNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  OrderbookSnapshot b;
  b.bids = {{0.4, 1}, {nan, 9}, {0.5, 2}, {0.4, 3}};
  b.asks = {{0.7, 1}, {0.6, 2}, {nan, 9}, {0.6, 3}};
  sort_book(b);
  ASSERT_EQ(b.bids.size(), 4u);
  EXPECT_EQ(b.bids[0], Level(0.5, 2));
  EXPECT_EQ(b.bids[1], Level(0.4, 1));  // equal prices keep their order
  EXPECT_EQ(b.bids[2], Level(0.4, 3));
  EXPECT_TRUE(std::isnan(b.bids[3].first));
  EXPECT_EQ(b.asks[0], Level(0.6, 2));
  EXPECT_EQ(b.asks[1], Level(0.6, 3));
  EXPECT_EQ(b.asks[2], Level(0.7, 1));
  EXPECT_TRUE(std::isnan(b.asks[3].first));
}

TEST(CollectFetch, KalshiLevels) {
  auto ob = parse(R"({"yes":[[45,10],[1],["4",1],[30,2,9],7],"no":"x"})");
  auto yes = kalshi_side_levels(ob, "yes");
  ASSERT_EQ(yes.size(), 2u);
  EXPECT_EQ(yes[0], Level(0.45, 10));
  EXPECT_EQ(yes[1], Level(0.30, 2));
  EXPECT_TRUE(kalshi_side_levels(ob, "no").empty());
  EXPECT_TRUE(kalshi_side_levels(parse("null"), "yes").empty());
}

TEST(CollectFetch, TradesKeepTheVenueId) {
  auto items = parse(R"([{"id":"x1","match_time":"5","price":"0.5","size":2,"side":"SELL"},{"id":7},3])");
  auto t = read_trades(items, false, "tok");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].trade_id, "x1");
  EXPECT_EQ(t[0].timestamp, 5.0);
  EXPECT_EQ(t[0].side, "SELL");
  EXPECT_EQ(t[1].trade_id, "");
  EXPECT_EQ(t[2].side, "buy");
  EXPECT_EQ(t[2].market_id, "tok");
}

TEST(CollectRecorder, Texts) {
  EXPECT_EQ(synthetic_trade_id(1700000000.4, 0.55, 100), "1700000000_0.5500_100.0");
  EXPECT_EQ(levels_json({}), "[]");
  EXPECT_EQ(levels_json({{0.55, 100}, {std::numeric_limits<double>::infinity(), 1e21}}),
            "[[0.55,100.0],[null,1e+21]]");
  EXPECT_EQ(json_double(std::nan("")), "null");
  EXPECT_EQ(json_double(-3), "-3.0");
}

TEST(CollectRecorder, EffectiveInterval) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> cases[] = {{0.2, 1.0}, {42.5, 42.5}, {-3, 5.0}, {0.0, 5.0},
                                             {-0.0, 5.0}, {inf, 5.0}, {std::nan(""), 5.0}};
  for (const auto& [in, want] : cases) EXPECT_EQ(effective_interval(in), want) << in;
}

TEST(CollectRecorder, StopSignalEndsAWait) {
  StopSignal s;
  EXPECT_FALSE(s.wait_for(0.0));
  s.stop();
  EXPECT_TRUE(s.wait_for(1e300));
  EXPECT_TRUE(s.stopped());
}

}  // namespace
