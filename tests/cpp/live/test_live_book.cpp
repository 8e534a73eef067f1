// The live venues' shared bookkeeping and reply readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exchanges/live/guarded.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/live/order_tracker.hpp"
#include "exchanges/live/venue_http.hpp"

namespace {

using zv::live::BoundedMap;
using zv::live::OrderTracker;
using zv::live::SeenIdSet;
using Ids = std::vector<std::string>;

TEST(LiveBookOrderTracker, TracksInOrderWithRepeats) {
  OrderTracker t("polymarket", 10'000);
  t.track("m1", "a");
  t.track("m1", "b");
  t.track("m1", "a");
  t.track("m2", "");  // the empty text is an id like any other
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"a", "b", "a"}));
  EXPECT_EQ(t.orders_for_market("m2"), (Ids{""}));
  EXPECT_EQ(t.orders_for_market("nope"), Ids{});
  t.untrack("a");  // every occurrence, every market
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"b"}));
  t.untrack("b");
  // an emptied list stays until the next track or untrack_filled
  EXPECT_EQ(t.market_count(), 2u);
  t.track("m3", "c");
  EXPECT_EQ(t.market_count(), 2u);
  EXPECT_EQ(t.orders_for_market("m1"), Ids{});
}

TEST(LiveBookOrderTracker, OverflowKeepsOnlyTheNewId) {
  OrderTracker t("polymarket", 10'000);
  const std::string markets[] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6"};
  for (int i = 0; i < 10'000; ++i) t.track(markets[i % 7], std::string("id").append(std::to_string(i)));
  EXPECT_EQ(t.total(), 10'000u);
  t.track("fresh", "last");
  EXPECT_EQ(t.total(), 1u);
  EXPECT_EQ(t.orders_for_market("fresh"), (Ids{"last"}));
  EXPECT_EQ(t.orders_for_market("m0"), Ids{});
}

TEST(LiveBookOrderTracker, RemoveAndUntrackFilledEdges) {
  OrderTracker t("v", 100);
  t.track("m1", "a");
  t.track("m1", "b");
  t.remove_for_market("m1", {});  // empty list: a non-empty list stays
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"a", "b"}));
  t.remove_for_market("absent", {"a"});
  t.remove_for_market("m1", {"a"});
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"b"}));
  t.remove_for_market("m1", {"b"});
  EXPECT_EQ(t.market_count(), 0u);

  t.track("m2", "x");
  t.track("m3", "y");
  t.untrack("x");                // m2 now empty but kept
  EXPECT_EQ(t.market_count(), 2u);
  t.untrack_filled({});          // removes only empty markets
  EXPECT_EQ(t.market_count(), 1u);
  t.untrack_filled({"y", "zz"});
  EXPECT_EQ(t.market_count(), 0u);
  t.track("m4", "q");
  t.untrack("q");
  t.remove_for_market("m4", {"other"});  // an empty list removes the market
  EXPECT_EQ(t.market_count(), 0u);
  t.track("m5", "r");
  t.clear();
  EXPECT_EQ(t.total(), 0u);
  EXPECT_EQ(t.venue(), "v");
}

TEST(LiveBookSeenIdSet, ForgetsOldestByFirstInsertion) {
  SeenIdSet s(10'000);
  EXPECT_TRUE(s.insert("first"));
  EXPECT_FALSE(s.insert("first"));
  for (int i = 0; i < 9'999; ++i) s.insert("id" + std::to_string(i));
  EXPECT_FALSE(s.insert("first"));  // no refresh: it keeps its place
  EXPECT_TRUE(s.insert("one more"));
  EXPECT_FALSE(s.contains("first"));
  EXPECT_EQ(s.size(), 10'000u);
  EXPECT_TRUE(s.insert("first"));
  EXPECT_TRUE(s.insert(""));
  EXPECT_TRUE(s.contains(""));
}

TEST(LiveBookBoundedMap, EvictsOldestAndKeepsPlaceOnReplace) {
  BoundedMap<std::string, int> m(3);
  m.put("a", 1);
  m.put("b", 2);
  m.put("a", 10);  // replaced value, same queue place
  m.put("c", 3);
  m.put("d", 4);   // evicts "a", the oldest inserted
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.get("b"), 2);
  EXPECT_EQ(m.keys(), (std::deque<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(m.erase("c"));
  EXPECT_FALSE(m.erase("c"));
  EXPECT_EQ(m.keys(), (std::deque<std::string>{"b", "d"}));
  m.clear();
  EXPECT_EQ(m.size(), 0u);
}

TEST(LiveBookJson, NumberRule) {
  namespace json = zv::live::json;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* doc;
    double want;  // NaN means NaN
  } cases[] = {
      {R"({"v": 0.45})", 0.45},     {R"({"v": "0.45"})", 0.45},      {R"({"v": "1e3"})", 1000.0},
      {R"({"v": "-2.5E-1"})", -0.25}, {R"({"v": "+7"})", 7.0},       {R"({"v": 12})", 12.0},
      {R"({"v": "inf"})", inf},     {R"({"v": "-Infinity"})", -inf}, {R"({"v": "NaN"})", NAN},
      {R"({"v": "1e999"})", inf},   {R"({"v": "1e-999"})", 0.0},     {R"({"v": " 1"})", 0.0},
      {R"({"v": "1 "})", 0.0},      {R"({"v": "0x10"})", 0.0},       {R"({"v": "abc"})", 0.0},
      {R"({"v": ""})", 0.0},        {R"({"v": true})", 0.0},         {R"({"v": null})", 0.0},
      {R"({"w": 1})", 0.0},         {R"([1])", 0.0},                 {R"({"v": "--1"})", 0.0},
      {R"({"v": "123456789012345678901234567890"})", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    const auto doc = zv::live::parse_json(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    const double got = zv::live::number_or_zero(zv::live::member(*doc, "v"));
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.doc;
    else
      EXPECT_EQ(got, c.want) << c.doc;
  }
}

TEST(LiveBookJson, TextRuleAndFirstMember) {
  const auto doc = zv::live::parse_json(R"({"a": 5, "b": "x", "c": "", "d": "y"})");
  ASSERT_TRUE(doc);
  // the first present key wins even with the wrong type
  EXPECT_EQ(zv::live::text_or_empty(zv::live::first_member(*doc, {"a", "b"})), "");
  EXPECT_EQ(zv::live::text_or_empty(zv::live::first_member(*doc, {"zz", "b"})), "x");
  EXPECT_EQ(zv::live::text_or_empty(zv::live::first_member(*doc, {"c", "d"})), "");
  EXPECT_EQ(zv::live::first_member(*doc, {"zz"}), nullptr);
  std::string err;
  EXPECT_FALSE(zv::live::parse_json("{", &err));
  EXPECT_FALSE(err.empty());
}

TEST(LiveBookForm, EncodesLikeAFormPost) {
  EXPECT_EQ(zv::live::form_encode("a b+c/d*-._~é"), "a+b%2Bc%2Fd*-._%7E%C3%A9");
  EXPECT_EQ(zv::live::form_query({{"asset_type", "CONDITIONAL"}, {"token_id", "1 2"}}),
            "asset_type=CONDITIONAL&token_id=1+2");
}

}  // namespace
