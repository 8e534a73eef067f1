// The shared pieces of the polling venue clients on their own: the integer
// and calendar reading of fill times, order id screening, one-by-one cancels
// and the placed-order book.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "exchanges/live/bulk_cancel.hpp"
#include "exchanges/live/civil_time.hpp"
#include "exchanges/live/placed_orders.hpp"

namespace {

using namespace zv;

TEST(LiveCivilTime, ParseIntKeepsToInt64AndDigitLimit) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::size_t max_digits;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", 19, 42},
      {"+7", 19, 7},
      {"-0", 19, 0},
      {"9223372036854775807", 19, kMax},
      {"-9223372036854775808", 19, kMin},
      {"9223372036854775808", 19, std::nullopt},
      {"-9223372036854775809", 19, std::nullopt},
      {"00000000000000000000001", std::numeric_limits<std::size_t>::max(), 1},
      {"0000000000000000001", 18, std::nullopt},
      {"123456789012345678", 18, 123456789012345678},
      {"", 19, std::nullopt},
      {"-", 19, std::nullopt},
      {"1e3", 19, std::nullopt},
      {" 1", 19, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live::parse_int(c.text, c.max_digits), c.want) << c.text;
}

TEST(LiveCivilTime, CalendarDaysAndDates) {
  EXPECT_EQ(live::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(live::days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(live::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(live::days_from_civil(-1, 1, 1), -719'893);
  EXPECT_TRUE(live::valid_date(2024, 2, 29));
  EXPECT_TRUE(live::valid_date(2000, 2, 29));
  EXPECT_FALSE(live::valid_date(1900, 2, 29));
  EXPECT_FALSE(live::valid_date(2023, 4, 31));
  EXPECT_FALSE(live::valid_date(2023, 0, 1));
  EXPECT_FALSE(live::valid_date(2023, 13, 1));
  EXPECT_FALSE(live::valid_date(2023, 1, 0));
  EXPECT_EQ(live::split("a--b", '-'), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(live::split("", ':'), (std::vector<std::string_view>{""}));
}

TEST(LiveBulkCancel, PlainOrderIds) {
  EXPECT_TRUE(live::plain_order_id("Ab-9_z"));
  EXPECT_TRUE(live::plain_order_id(""));
  for (const char* bad : {"a/b", "a b", "a?b", "a%2F", "\xC3\xA9"}) EXPECT_FALSE(live::plain_order_id(bad)) << bad;
}

TEST(LiveBulkCancel, FailedCancelsStayLiveUnlessTheVenueLostThem) {
  const CancelReport t = live::cancel_each(
      {"ok1", "lost", "busy", "ok2"},
      [](const std::string& id, bool& not_found) {
        if (id == "lost") {
          not_found = true;
          throw SdkError::exchange("404");
        }
        if (id == "busy") throw SdkError::exchange("500");
      },
      "test", "cancel failed");
  EXPECT_EQ(t.canceled, 2u);
  EXPECT_EQ(t.confirmed, (std::vector<std::string>{"ok1", "lost", "ok2"}));
  EXPECT_EQ(t.not_canceled, (std::vector<std::string>{"busy"}));
}

struct Placed {
  std::string market;
  double size = 0.0;
  double filled = 0.0;
};

Fill fill_of(const std::string& order_id, double size) {
  Fill f;
  f.order_id = order_id;
  f.size = size;
  return f;
}

TEST(LivePlacedOrders, OnlyFullyFilledOrdersLeaveAndFillsAreHandedOutOnce) {
  live::PlacedOrders<Placed> book("test");
  book.track("a", Placed{"M1", 2.0});
  book.track("b", Placed{"M2", 1.0});
  book.track("c", Placed{"M1", 1.0});
  EXPECT_EQ(book.all_tracked(), (std::vector<std::string>{"a", "c", "b"}));
  auto apply = [](Placed& p, Fill& f) {
    p.filled += f.size;
    return p.filled >= p.size;
  };
  auto out = book.settle({fill_of("a", 1.0), fill_of("b", 1.0), fill_of("unknown", 5.0)}, apply);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(book.tracked_orders("M1"), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(book.tracked_orders("M2").empty());
  EXPECT_TRUE(book.settle({}, apply).empty());
  book.settle({fill_of("a", 1.0)}, apply);
  EXPECT_EQ(book.tracked_orders("M1"), (std::vector<std::string>{"c"}));

  const live::json::value fill = *live::parse_json(R"({"price":"0.5"})");
  const auto id = book.first_sighting("", "test_fill_", fill);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), std::string("test_fill_").size() + 32);
  EXPECT_FALSE(book.first_sighting("", "test_fill_", fill));
  EXPECT_EQ(book.first_sighting("x", "test_fill_", fill), std::optional<std::string>("x"));
  EXPECT_FALSE(book.first_sighting("x", "test_fill_", fill));
}

TEST(LivePlacedOrders, CancelForMarketKeepsWhatFailed) {
  live::PlacedOrders<Placed> book("test");
  book.track("a", Placed{"M", 1.0});
  book.track("b", Placed{"M", 1.0});
  book.track("c", Placed{"M", 1.0});
  book.track("d", Placed{"N", 1.0});
  const CancelReport r = book.cancel_for_market(
      "M",
      [](const std::string& id, bool& not_found) {
        if (id == "b") throw SdkError::exchange("busy");
        if (id == "c") {
          not_found = true;
          throw SdkError::exchange("gone");
        }
      },
      "test");
  EXPECT_EQ(r.canceled, 1u);
  EXPECT_EQ(r.confirmed, (std::vector<std::string>{"a", "c"}));  // c: gone, confirmed but not counted
  EXPECT_EQ(r.not_canceled, (std::vector<std::string>{"b"}));
  EXPECT_EQ(book.tracked_orders("M"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(book.all_tracked(), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(book.cancel_for_market("none", [](const std::string&, bool&) {}, "test").canceled, 0u);
}

}  // namespace
