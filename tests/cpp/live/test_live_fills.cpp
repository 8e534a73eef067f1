// Fill ids made from a trade's content, and the fill-polling frame the
// one-request venue clients share.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "exchanges/live/fill_ids.hpp"
#include "exchanges/live/fill_polling.hpp"

namespace {

using namespace zv;

TEST(LiveContentFillIds, AlikeTradesRankedWithinOneReplyAndRepeatedOnTheNext) {
  const auto ids_of_reply = [] {
    live::ContentFillIds ids("x_fill_");
    return std::vector<std::string>{ids.next("7", 1.0, 0.5, 2.0, true), ids.next("7", 1.0, 0.5, 2.0, true),
                                    ids.next("7", 1.0, 0.5, 2.0, false), ids.next("7", 1.0, 0.5, 2.0, true)};
  };
  const auto first = ids_of_reply();
  EXPECT_EQ(first[0], live::content_fill_id("x_fill_", "7", 1.0, 0.5, 2.0, true, 0));
  EXPECT_EQ(first[1], first[0] + "_1");
  EXPECT_EQ(first[2], live::content_fill_id("x_fill_", "7", 1.0, 0.5, 2.0, false, 0));
  EXPECT_EQ(first[3], first[0] + "_2");
  EXPECT_EQ(first[0].rfind("x_fill_", 0), 0u);
  EXPECT_EQ(first[0].size(), std::string("x_fill_").size() + 16);
  // A later poll of the same trades names them the same.
  EXPECT_EQ(ids_of_reply(), first);
}

Fill fill(std::string id, std::string order) {
  Fill f;
  f.fill_id = std::move(id);
  f.order_id = std::move(order);
  return f;
}

TEST(LiveFillPolling, SettlesNewFillsAndHandsOutPendingOnceEvenWhenAPollFails) {
  live::Guarded<std::vector<Fill>> pending;
  pending.with([](std::vector<Fill>& p) { p.push_back(fill("old", "o0")); });
  std::vector<std::string> settled;
  const auto settle = [&](const std::vector<std::string>& ids) {
    settled.insert(settled.end(), ids.begin(), ids.end());
  };

  auto out = live::drain_polled_fills(pending, "test", "test: fill polling error",
                                      [] { return std::vector<Fill>{fill("a", "o1"), fill("b", "o2")}; }, settle);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].fill_id, "old");
  EXPECT_EQ(out[2].fill_id, "b");
  EXPECT_EQ(settled, (std::vector<std::string>{"o1", "o2"}));

  // Failures of either kind are logged, settle nothing and lose nothing pending.
  pending.with([](std::vector<Fill>& p) { p.push_back(fill("kept", "o3")); });
  out = live::drain_polled_fills(
      pending, "test", "test: fill polling error",
      []() -> std::vector<Fill> { throw SdkError::exchange("venue down"); }, settle);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].fill_id, "kept");
  out = live::drain_polled_fills(
      pending, "test", "test: fill polling error",
      []() -> std::vector<Fill> { throw std::runtime_error("bad"); }, settle);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(settled.size(), 2u);
}

}  // namespace
