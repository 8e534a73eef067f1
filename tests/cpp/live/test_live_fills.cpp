// Fill ids made from a trade's content, the fill-polling frame the
// one-request venue clients share, and the walks through a fill listing
// sorted newest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "exchanges/live/fill_ids.hpp"
#include "exchanges/live/fill_paging.hpp"
#include "exchanges/live/fill_polling.hpp"
#include "exchanges/live/json.hpp"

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

// A venue's fill listing, newest first, paged by an offset cursor as text
// (the harder case: fills listed meanwhile move every offset), and a reader
// that knows the ids it read before and where history starts.
struct Listing {
  struct Row {
    std::string id;
    double ts = 0.0;
  };
  std::vector<Row> rows;  // newest first
  std::size_t page_size = 10;
  std::optional<int> pages_served;  // set: later pages fail with 500
  int fetches = 0;
  std::set<std::string> read;
  double reach = 0.0;

  static net::Response reply(long status, std::string body) {
    net::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  void list(const std::string& id, double ts, std::size_t at = 0) {
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), Row{id, ts});
  }
  net::HttpResult fetch(const std::string& cursor) {
    ++fetches;
    if (pages_served && (*pages_served)-- <= 0) return reply(500, "busy");
    const std::size_t start = cursor.empty() ? 0 : std::stoul(cursor);
    live::json::array fills;
    for (std::size_t i = start; i < std::min(rows.size(), start + page_size); ++i) {
      live::json::object f;
      f["id"] = rows[i].id;
      f["ts"] = rows[i].ts;
      fills.emplace_back(std::move(f));
    }
    live::json::object doc;
    const std::size_t next = start + fills.size();
    doc["fills"] = std::move(fills);
    doc["cursor"] = next < rows.size() ? std::to_string(next) : "";
    return reply(200, live::compact(doc));
  }
  live::Listed sort(const live::json::value& f, std::vector<Fill>& out, double& ts) {
    ts = live::number_or_zero(live::member(f, "ts"));
    const std::string id = live::text_or_empty(live::member(f, "id"));
    if (ts < reach) return live::Listed::Past;
    if (!read.insert(id).second) return live::Listed::Known;
    if (id.rfind("ours", 0) == 0) {
      Fill fill;
      fill.fill_id = id;
      out.push_back(fill);
    }
    return live::Listed::New;
  }
  std::vector<std::string> poll(live::FillWalks& walks, bool reach_back = false, bool* through = nullptr) {
    return poll(walks, {"venue", "test", 20}, reach_back, through);
  }
  std::vector<std::string> poll(live::FillWalks& walks, const live::FillPaging& paging, bool reach_back = false,
                                bool* through = nullptr) {
    auto got = walks.poll(
        paging, [&](const std::string& c) { return fetch(c); },
        [&](const live::json::value& f, std::vector<Fill>& out, double& ts) { return sort(f, out, ts); },
        reach_back);
    if (through) *through = got.read_through;
    std::vector<std::string> ids;
    for (const Fill& f : got.fills) ids.push_back(f.fill_id);
    return ids;
  }
};

TEST(LiveFillWalks, FillsReadBeforeEndTheNextWalkHoweverManyTheyAre) {
  for (const int others : {100, 190}) {
    live::FillWalks walks(30.0);
    Listing l;
    // Ten seconds apart: a page spans more than the margin.
    for (int i = 0; i < others; ++i) l.list("theirs-" + std::to_string(i), 1000.0 + 10.0 * i);
    EXPECT_TRUE(l.poll(walks).empty());
    EXPECT_EQ(l.fetches, others / 10);
    // Nothing new, then one of ours on top: the newest page each time.
    EXPECT_TRUE(l.poll(walks).empty());
    l.list("ours-1", 1000.0 + 10.0 * others);
    EXPECT_EQ(l.poll(walks), std::vector<std::string>{"ours-1"});
    EXPECT_EQ(l.fetches, others / 10 + 2);
  }
}

TEST(LiveFillWalks, AFillListedLateAmongFillsOfItsTimeIsMetWithinTheMargin) {
  live::FillWalks walks(30.0);
  Listing l;
  for (int i = 0; i < 100; ++i) l.list("theirs-" + std::to_string(i), 1000.0 + i);
  l.poll(walks);
  const int before = l.fetches;
  // Made at 1074 (25 s before the newest), listed at the 26th place: page 3.
  l.list("ours-late", 1074.0, 25);
  EXPECT_EQ(l.poll(walks), std::vector<std::string>{"ours-late"});
  // Pages 1-3 hold fills within 30 s of the newest; page 4 ends the walk.
  EXPECT_EQ(l.fetches - before, 4);
}

TEST(LiveFillWalks, ABurstOfFillsIsReadAgainOnlyWhileItsNewestIsFresh) {
  // A hundred fills within 20 s: every one within the margin of the newest.
  live::FillWalks walks(30.0);
  Listing l;
  for (int i = 0; i < 100; ++i) l.list("theirs-" + std::to_string(i), 1000.0 + 0.2 * i);
  double clock = 5000.0;
  live::FillPaging paging{"venue", "test", 20};
  paging.now = [&] { return clock; };
  const auto poll = [&] { return l.poll(walks, paging); };
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(l.fetches, 10);
  // Fresh: the walk goes through them all, and meets one listed late among them.
  clock += 10.0;
  l.list("ours-late", 1010.0, 55);
  EXPECT_EQ(poll(), std::vector<std::string>{"ours-late"});
  EXPECT_EQ(l.fetches, 21);
  // Thirty seconds after the newest was met: the newest page alone, poll after poll.
  clock += 21.0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll().empty());
  EXPECT_EQ(l.fetches, 24);
  // A new fill on top is met, and the margin holds again below it while it is fresh.
  l.list("ours-new", 1030.0);
  EXPECT_EQ(poll(), std::vector<std::string>{"ours-new"});
  EXPECT_EQ(l.fetches, 25);
  clock += 1.0;
  l.list("ours-late-2", 1015.0, 80);
  EXPECT_EQ(poll(), std::vector<std::string>{"ours-late-2"});
}

TEST(LiveFillWalks, AFillStampedPastTheLatestCredibleTimeHidesNoFillListedLate) {
  // Another's fill stamped a day ahead (a venue clock's glitch), on top: taken
  // as the newest, every fill read before would end the walks at once.
  for (const bool bounded : {true, false}) {
    live::FillWalks walks(30.0);
    Listing l;
    for (int i = 0; i < 100; ++i) l.list("theirs-" + std::to_string(i), 1000.0 + i);
    l.list("theirs-ahead", 1000.0 + 86'400.0);
    live::FillPaging paging{"venue", "test", 20};
    if (bounded) paging.latest_credible = [] { return 1110.0; };
    const auto poll = [&] { return l.poll(walks, paging); };
    EXPECT_TRUE(poll().empty());
    l.list("ours-late", 1074.0, 26);
    EXPECT_EQ(poll(), bounded ? std::vector<std::string>{"ours-late"} : std::vector<std::string>{}) << bounded;
  }
}

TEST(LiveFillWalks, AWalkCutShortGoesOnWhereItStoppedAtTheNextPolls) {
  // A page that fails, or more new fills than one poll's 20 pages: the next
  // polls read the newest page, then go on from the place left.
  for (const bool fails : {true, false}) {
    live::FillWalks walks(30.0);
    Listing l;
    l.list("ours-old", 999.0);
    for (int i = 0; i < (fails ? 100 : 450); ++i) l.list("theirs-" + std::to_string(i), 1000.0 + i);
    if (fails) l.pages_served = 4;
    bool through = true;
    EXPECT_TRUE(l.poll(walks, false, &through).empty());
    EXPECT_FALSE(through);
    l.pages_served.reset();
    l.list("ours-new", 2000.0);
    std::vector<std::string> got = l.poll(walks, false, &through);
    for (int n = 0; n < 3 && !through; ++n)
      for (auto& id : l.poll(walks, false, &through)) got.push_back(id);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"ours-new", "ours-old"})) << (fails ? "page fails" : "page limit");
    EXPECT_TRUE(through);
    const int before = l.fetches;
    EXPECT_TRUE(l.poll(walks).empty());
    EXPECT_EQ(l.fetches - before, 1);
  }
}

TEST(LiveFillWalks, ReachingBackFillsReadBeforeEndNoWalkUntilTheStart) {
  live::FillWalks walks(30.0);
  Listing l;
  l.reach = 500.0;
  l.list("ours-older", 600.0);  // of an order taken over: before the usual start
  for (int i = 0; i < 300; ++i) l.list("theirs-" + std::to_string(i), 1000.0 + i);
  for (int i = 0; i < 300; i += 2) l.read.insert("theirs-" + std::to_string(i));  // read by an earlier run's walks
  bool through = false;
  std::vector<std::string> got = l.poll(walks, true, &through);
  EXPECT_FALSE(through);  // 31 pages: more than a poll's 20
  for (int n = 0; n < 3 && !through; ++n)
    for (auto& id : l.poll(walks, true, &through)) got.push_back(id);
  EXPECT_EQ(got, std::vector<std::string>{"ours-older"});
  EXPECT_TRUE(through);
}

TEST(LiveFillWalks, AFailedFirstPageIsAnErrorAndLeavesNothingBehind) {
  live::FillWalks walks(30.0);
  Listing l;
  for (int i = 0; i < 30; ++i) l.list("theirs-" + std::to_string(i), 1000.0 + i);
  l.poll(walks);
  l.list("ours-1", 1100.0);
  l.pages_served = 0;
  const auto transport = [&](const std::string&) -> net::HttpResult {
    return net::HttpError{net::ErrorKind::Connect, "refused", 0, false, false, 0, 0};
  };
  const auto sort = [&](const live::json::value& f, std::vector<Fill>& out, double& ts) { return l.sort(f, out, ts); };
  EXPECT_THROW(walks.poll({"venue", "test", 20}, transport, sort), SdkError);
  EXPECT_TRUE(l.poll(walks).empty());  // a 500 on the first page: quietly nothing
  l.pages_served.reset();
  EXPECT_EQ(l.poll(walks), std::vector<std::string>{"ours-1"});
}
