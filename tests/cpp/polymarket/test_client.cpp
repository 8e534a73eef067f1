// The Polymarket client against a scripted loopback server, where the C++
// level can do what the Python tests cannot: short retry waits and time
// limits, and the per-trade rules of fill polling one by one.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <string>
#include <string_view>
#include <cstdlib>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "exchanges/polymarket/client.hpp"
#include "live/venue_client_kit.hpp"
#include "net/fake_server.hpp"
#include "net/retry.hpp"
#include "net/runtime.hpp"

namespace {

using namespace zv;
using zvtest::venue_runtime;
using zvtest::error_of;
using zvtest::FakeServer;
using zvtest::Recorded;
using zvtest::Reply;
using zvtest::respond;

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQ=";

PolymarketOptions quick() {
  PolymarketOptions o;
  o.submit_retry.first_backoff = net::Duration{1};
  o.submit_retry.max_backoff = net::Duration{4};
  o.request_timeout = net::Duration{2000};
  o.connect_timeout = net::Duration{2000};
  o.market_rules = false;  // these scripted servers answer orders only (rules: test_orders.cpp)
  o.user_stream = false;  // fills are listed: the scripted server answers REST only
  return o;
}

// Fill history from the epoch: the scripted trades carry small times.
std::unique_ptr<PolymarketClient> client(const FakeServer& s, PolymarketOptions o = quick(),
                                         std::optional<double> fills_since = 0.0) {
  return std::make_unique<PolymarketClient>("api-key", kSecret, "pass", std::string(kKey), s.url(""), venue_runtime(),
                                            std::nullopt, 0, fills_since, o);
}

OrderRequest order(Side side = Side::No, std::string token = "123", double size = 10.0) {
  return OrderRequest::make("m1", side, OrderSide::Buy, size, 0.5, OrderType::Limit, TimeInForce::GTC, true, token);
}

std::string header(const Recorded& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(PolymarketRetry, BackoffScheduleOfTheVenue) {
  const net::RetryPolicy p = net::RetryPolicy::rate_limited_or_gateway();
  EXPECT_EQ(net::backoff_schedule(p),
            (std::vector<net::Duration>{net::Duration{1000}, net::Duration{2000}, net::Duration{4000},
                                        net::Duration{8000}}));
  net::RetryPolicy longer = p;
  longer.max_attempts = 8;
  EXPECT_EQ(net::backoff_schedule(longer).back(), net::Duration{30000});
  for (long s : {429L, 502L, 503L, 504L}) EXPECT_TRUE(p.retries_status(s)) << s;
  for (long s : {400L, 500L, 501L, 505L}) EXPECT_FALSE(p.retries_status(s)) << s;
}

TEST(PolymarketRetry, ExhaustedRetriesRejectWithTheLastReply) {
  std::atomic<int> posts{0};
  FakeServer s([&](const Recorded& r, int) {
    // The look-ups before an order (its version, its market's fee curve) find nothing.
    if (r.method != "POST") return respond(404, "");
    return respond(429, "slow " + std::to_string(posts++));
  });
  auto c = client(s);
  EXPECT_EQ(error_of([&] { c->submit_order(order()); }),
            "exchange error: polymarket order rejected (429 Too Many Requests): slow 4");
  std::vector<Recorded> reqs;
  for (const auto& r : s.requests())
    if (r.method == "POST") reqs.push_back(r);
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, reqs[0].body);  // one body, fresh headers each time
    EXPECT_FALSE(header(r, "POLY_SIGNATURE").empty());
  }
  EXPECT_EQ(c->tracked_orders("m1"), std::vector<std::string>{});
}

TEST(PolymarketBook, SubmitCancelAndRejectionBookkeeping) {
  std::atomic<int> orders{0};
  FakeServer s([&](const Recorded& r, int) {
    if (r.method == "POST") {
      if (r.body.find("\"tokenId\":\"999\"") != std::string::npos) return respond(400, R"({"error":"no"})");
      return respond(200, R"({"success":true,"orderID":"O)" + std::to_string(++orders) + "\"}");
    }
    // A cancel by market also asks the venue for its own open orders there.
    if (r.method == "GET") return respond(200, R"({"data":[],"next_cursor":"LTE="})");
    const auto id = boost::json::parse(r.body).at("orderID").as_string();
    return respond(200, R"({"canceled":[")" + std::string(id) + R"("],"not_canceled":{}})");
  });
  auto c = client(s);
  EXPECT_EQ(c->submit_order(order(Side::No, "+0123")), "O1");
  EXPECT_EQ(c->submit_order(order(Side::Yes, "", 11.0)), "O2");
  EXPECT_EQ(c->tracked_orders("m1"), (std::vector<std::string>{"O1", "O2"}));
  EXPECT_EQ(c->known_order_side("O1"), Side::No);
  EXPECT_EQ(c->known_token_side("123"), Side::No);  // as the venue writes the token
  EXPECT_NE(error_of([&] { c->submit_order(order(Side::Yes, "999", 12.0)); }), "no error");
  EXPECT_EQ(c->tracked_orders("m1").size(), 2u);
  EXPECT_FALSE(c->known_token_side("999"));
  c->cancel_order("O1");
  EXPECT_EQ(c->tracked_orders("m1"), (std::vector<std::string>{"O2"}));
  EXPECT_EQ(c->known_order_side("O1"), Side::No);  // a trade matched before the cancel still finds it
  EXPECT_EQ(c->known_token_side("123"), Side::No);  // token sides stay
  EXPECT_EQ(c->cancel_for_market("m1").canceled, 1u);
  EXPECT_EQ(c->tracked_orders("m1"), std::vector<std::string>{});
  EXPECT_EQ(c->cancel_for_market("m1").canceled, 0u);
  // Two listings, one cancel: nothing but the listing for an empty market (besides the look-ups before
  // each order: the venue's order version once, the market's fee curve until it reads).
  int others = 0;
  for (const auto& r : s.requests())
    others += r.target != "/version" && r.target.rfind("/markets-by-token/", 0) != 0;
  EXPECT_EQ(others, 7);
}

TEST(PolymarketBook, ConcurrentSubmissionsDoNotWaitForEachOther) {
  // The server answers nothing until both orders have arrived: a client that
  // ran one request at a time could never get there (a watchdog opens the
  // gate after a while so that a failure ends instead of hanging).
  std::atomic<int> n{0};
  FakeServer s([&](const Recorded&, int) {
    Reply r = respond(200, R"({"orderID":"C)" + std::to_string(++n) + "\"}");
    r.wait_for_gate = true;
    return r;
  });
  auto c = client(s);
  std::atomic<bool> forced{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && s.request_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    forced = s.request_count() < 2;
    s.open_gate();
  });
  std::string a, b;
  std::thread ta([&] { a = c->submit_order(order(Side::Yes, "1", 10.0)); });
  std::thread tb([&] { b = c->submit_order(order(Side::Yes, "2", 11.0)); });
  ta.join();
  tb.join();
  watchdog.join();
  EXPECT_FALSE(forced);
  EXPECT_NE(a, b);
  EXPECT_EQ(c->tracked_orders("m1").size(), 2u);
}

TEST(PolymarketBook, CancelAllCounts) {
  struct Case {
    const char* body;
    std::uint64_t count;
  } cases[] = {{R"({"canceled":["a","b"]})", 2}, {R"({"canceled":3})", 3}, {R"({"canceled":3.0})", 0},
               {R"({"canceled":-1})", 0},        {R"({"canceled":"3"})", 0}, {"not json", 0},
               {"", 0},                          {R"([1,2])", 0}};
  for (const auto& cs : cases) {
    FakeServer s([&](const Recorded&, int) { return respond(200, cs.body); });
    auto c = client(s);
    EXPECT_EQ(c->cancel_all().canceled, cs.count) << cs.body;
    const auto r = s.requests().at(0);
    EXPECT_EQ(r.target, "/cancel-all");
    EXPECT_TRUE(r.body.empty());
  }
  FakeServer refused([](const Recorded&, int) { return respond(403, "nope"); });
  EXPECT_EQ(error_of([&] { client(refused)->cancel_all(); }),
            "exchange error: polymarket cancel-all failed (403 Forbidden): nope");
}

// One poll over one page of trades; the client has placed order "O1" (side No,
// size 10, token 123) unless `place` is false.
struct PollRun {
  std::vector<Fill> fills;
  std::vector<std::string> targets;
  double watermark = 0.0;
  std::vector<std::string> tracked;
};

// An order of the account this client resumes (placed before it started):
// `size` of token `token`, a YES buy.
Order resumed(const std::string& id, const std::string& token, double size = 1000.0) {
  Order o = order_from_request(order(Side::Yes, token, size));
  o.id = id;
  return o;
}

PollRun poll_once(const std::string& trades_json, bool place = true, const std::vector<Order>& known = {}) {
  FakeServer s([&](const Recorded& r, int) {
    if (r.method == "POST") return respond(200, R"({"orderID":"O1"})");
    return respond(200, R"({"data":)" + trades_json + R"(,"next_cursor":"LTE="})");
  });
  auto c = client(s);
  if (place) c->submit_order(order(Side::No, "123", 10.0));
  c->resume_orders(known);
  PollRun out;
  out.fills = c->poll_fills();
  for (const auto& r : s.requests())
    if (r.method == "GET") out.targets.push_back(r.target);
  out.watermark = c->fill_watermark();
  out.tracked = c->tracked_orders("m1");
  return out;
}

TEST(PolymarketFills, PerTradeRules) {
  // Our order O1: a NO buy of 10 on token 123 (poll_once).
  struct Case {
    const char* name;
    const char* trade;
    bool kept;
    double price = 0, size = 0, fee = 0;
    OrderSide order_side = OrderSide::Buy;
    Side side = Side::No;
    bool maker = false;
  } cases[] = {
      // A taker pays size * rate * p(1 - p) on the rate the trade reports, floored to 1e-5.
      {"taker, fee on the reported rate", R"({"id":"t","match_time":"5","asset_id":"123","price":"0.5","size":10,
          "side":"BUY","taker_order_id":"O1","fee_rate_bps":200,"outcome":"YES"})",
       true, 0.5, 10, 0.05, OrderSide::Buy, Side::No, false},
      {"taker, the rate as text, floored", R"({"id":"t","asset_id":"123","price":"0.37","size":"7.5",
          "fee_rate_bps":"300","taker_order_id":"O1"})",
       true, 0.37, 7.5, 0.05244, OrderSide::Buy, Side::No, false},
      {"a whole unit in binary noise stays whole", R"({"id":"t","asset_id":"123","price":"0.3","size":1,
          "fee_rate_bps":"100","taker_order_id":"O1"})",
       true, 0.3, 1, 0.0021, OrderSide::Buy, Side::No, false},
      {"bps text that does not parse charges nothing", R"({"id":"t","asset_id":"123","price":0.5,"size":10,
          "fee_rate_bps":"x","fee":100,"orderID":"O1"})",
       true, 0.5, 10, 0.0, OrderSide::Buy, Side::No, false},
      {"zero bps charges nothing", R"({"id":"t","asset_id":"123","price":0.5,"size":10,"fee_rate_bps":0,"fee":100,
          "taker_order_id":"O1"})",
       true, 0.5, 10, 0.0, OrderSide::Buy, Side::No, false},
      {"a maker pays nothing whatever the rate", R"({"id":"t","trader_side":"MAKER","asset_id":"123","price":"0.5",
          "size":"3","fee_rate_bps":"1000","maker_orders":[{"order_id":"O1","matched_amount":"3","price":"0.5",
          "outcome":"No","asset_id":"123","fee_rate_bps":"1000"}]})",
       true, 0.5, 3, 0.0, OrderSide::Buy, Side::No, true},
      // The side, the outcome and the token are our order's, whatever the trade's text says.
      {"the taker's side and outcome texts do not move ours", R"({"id":"t","asset_id":"123","price":0.5,"size":1,
          "side":"SELL","outcome":"YES","taker_order_id":"O1"})",
       true, 0.5, 1, 0, OrderSide::Buy, Side::No, false},
      {"maker: its own entry's price and size, its order's side (the top level is the taker's SELL)",
       R"({"id":"t","trader_side":"MAKER","asset_id":"123","price":"0.99","size":"30","side":"SELL",
          "outcome":"Yes","maker_orders":[
            {"order_id":"other","matched_amount":"1","price":"0.1","outcome":"Yes","asset_id":"123"},
            {"order_id":"O1","matched_amount":"4","price":"0.5","outcome":"No","asset_id":"123"}]})",
       true, 0.5, 4, 0, OrderSide::Buy, Side::No, true},
      {"maker on the complementary token (a mint): our buy, at our price", R"({"id":"t","asset_id":"456",
          "price":"0.5","size":"4","side":"BUY","outcome":"Yes","maker_orders":[
            {"order_id":"O1","matched_amount":"4","price":"0.5","outcome":"No","asset_id":"123"}]})",
       true, 0.5, 4, 0, OrderSide::Buy, Side::No, true},
      // A taker that walks the book pays each maker's price for what it matched: 6 @ 0.50 and 4 @ 0.52 is
      // 0.508 a share whatever the top level says, the fee 10 x 0.03 x 0.508 x 0.492 floored to 1e-5.
      {"a taker walking two levels, at the size-weighted maker prices", R"({"id":"t","asset_id":"123",
          "price":"0.5","size":"10","side":"BUY","taker_order_id":"O1","fee_rate_bps":"300","maker_orders":[
            {"order_id":"x1","matched_amount":"6","price":"0.5","asset_id":"123","outcome":"No"},
            {"order_id":"x2","matched_amount":"4","price":"0.52","asset_id":"123","outcome":"No"}]})",
       true, 0.508, 10, 0.07498, OrderSide::Buy, Side::No, false},
      {"a maker on the complementary token states its own price: 0.48 there is 0.52 here", R"({"id":"t",
          "asset_id":"123","price":"0.5","size":"10","side":"BUY","taker_order_id":"O1","fee_rate_bps":"300",
          "maker_orders":[{"order_id":"x1","matched_amount":"6","price":"0.5","asset_id":"123"},
            {"order_id":"x2","matched_amount":"4","price":"0.48","asset_id":"456"}]})",
       true, 0.508, 10, 0.07498, OrderSide::Buy, Side::No, false},
      {"a maker level whose price does not read", R"({"id":"t","asset_id":"123","price":"0.5","size":"10",
          "taker_order_id":"O1","maker_orders":[{"order_id":"x1","matched_amount":"6","price":"0.5"},
            {"order_id":"x2","matched_amount":"4","price":"NaN"}]})", false},
      {"a maker level of an infinite amount", R"({"id":"t","asset_id":"123","price":"0.5","size":"10",
          "taker_order_id":"O1","maker_orders":[{"order_id":"x1","matched_amount":"inf","price":"0.5"}]})", false},
      {"unparsable price", R"({"id":"t","asset_id":"123","price":"abc","size":1,"taker_order_id":"O1"})", false},
      {"price of 1.5", R"({"id":"t","asset_id":"123","price":1.5,"size":1,"taker_order_id":"O1"})", false},
      {"price of 1", R"({"id":"t","asset_id":"123","price":1,"size":1,"taker_order_id":"O1"})", false},
      {"non-finite size", R"({"id":"t","asset_id":"123","price":0.5,"size":"inf","taker_order_id":"O1"})", false},
      {"more than the order has left", R"({"id":"t","asset_id":"123","price":0.5,"size":10.5,"taker_order_id":"O1"})",
       false},
      {"a matched amount of 1e300", R"({"id":"t","asset_id":"123","price":0.5,"size":1e300,"maker_orders":[
            {"order_id":"O1","matched_amount":"1e300","price":"0.5","asset_id":"123"}]})", false},
      {"missing asset", R"({"id":"t","price":0.5,"size":1,"taker_order_id":"O1"})", false},
      {"another asset than our order's", R"({"id":"t","asset_id":"777","price":0.5,"size":1,"maker_orders":[
            {"order_id":"O1","matched_amount":"1","price":"0.5","asset_id":"777"}]})", false},
      {"none of our orders", R"({"id":"t","trader_side":"TAKER","asset_id":"123","price":0.5,"size":1,
          "taker_order_id":"theirs","maker_orders":[{"order_id":"x1","matched_amount":"1","price":"0.5",
          "asset_id":"123"}]})", false},
      {"a maker trade naming none of ours is not ours", R"({"id":"t","trader_side":"maker","asset_id":"7",
          "price":"0.9","size":"3","maker_orders":[{"order_id":"x1","matched_amount":"2","price":"0.4"}]})", false},
      {"maker without usable maker orders", R"({"id":"t","trader_side":"maker","asset_id":"7","price":"0.9",
          "size":"3","maker_orders":"none"})", false},
  };
  for (const auto& cs : cases) {
    const PollRun run = poll_once(std::string("[") + cs.trade + "]");
    if (!cs.kept) {
      EXPECT_TRUE(run.fills.empty()) << cs.name;
      continue;
    }
    ASSERT_EQ(run.fills.size(), 1u) << cs.name;
    const Fill& f = run.fills[0];
    EXPECT_DOUBLE_EQ(f.price, cs.price) << cs.name;
    EXPECT_DOUBLE_EQ(f.size, cs.size) << cs.name;
    EXPECT_DOUBLE_EQ(f.fee, cs.fee) << cs.name;
    EXPECT_EQ(f.order_side, cs.order_side) << cs.name;
    EXPECT_EQ(f.side, cs.side) << cs.name;
    EXPECT_EQ(f.is_maker, cs.maker) << cs.name;
    EXPECT_EQ(f.order_id, "O1") << cs.name;
    EXPECT_EQ(f.exchange, "polymarket");
    EXPECT_EQ(f.market_id, "123");
    EXPECT_EQ(f.token_id.value_or("?"), "123");
  }
}

TEST(PolymarketFills, EachOfOurMakerOrdersInATradeIsAFillOfItsOwn) {
  // O1 (10 of token 123) is ours from poll_once; O2 (5 of it) the client resumes.
  FakeServer s([&](const Recorded& r, int) {
    if (r.method == "POST") return respond(200, R"({"orderID":"O1"})");
    return respond(200, R"({"data":[{"id":"t","trader_side":"MAKER","asset_id":"123","price":"0.6","size":"9",
        "side":"SELL","maker_orders":[
          {"order_id":"O1","matched_amount":"4","price":"0.4","asset_id":"123"},
          {"order_id":"theirs","matched_amount":"1","price":"0.4","asset_id":"123"},
          {"order_id":"O2","matched_amount":"5","price":"0.39","asset_id":"123"}]}],"next_cursor":"LTE="})");
  });
  auto c = client(s);
  c->submit_order(order(Side::No, "123", 10.0));
  Order o2 = order_from_request(order(Side::Yes, "123", 5.0));
  o2.id = "O2";
  c->resume_orders({o2});
  const std::vector<Fill> fills = c->poll_fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].fill_id, "t:O1");
  EXPECT_EQ(fills[1].fill_id, "t:O2");
  EXPECT_EQ((std::pair{fills[0].size, fills[0].price}), (std::pair{4.0, 0.4}));
  EXPECT_EQ((std::pair{fills[1].size, fills[1].price}), (std::pair{5.0, 0.39}));
  EXPECT_EQ(fills[0].side, Side::No);
  EXPECT_EQ(fills[1].side, Side::Yes);
  // O2 is filled and no longer tracked for cancels; O1 has 6 left
  EXPECT_EQ(c->tracked_orders("m1"), std::vector<std::string>{"O1"});
  EXPECT_TRUE(c->poll_fills().empty());  // listed again: nothing new
}

TEST(PolymarketFills, PartialFillsKeepTheOrderUntilComplete) {
  const std::string part = R"({"id":"a","match_time":"5","asset_id":"123","price":0.5,"size":4,"taker_order_id":"O1"})";
  const std::string rest = R"({"id":"b","match_time":"6","asset_id":"123","price":0.5,"size":6,"taker_order_id":"O1"})";
  EXPECT_EQ(poll_once("[" + part + "]").tracked, std::vector<std::string>{"O1"});
  EXPECT_EQ(poll_once("[" + part + "," + rest + "]").tracked, std::vector<std::string>{});
}

TEST(PolymarketFills, SubstituteIdsWatermarkAndCursor) {
  const double now = std::floor(now_unix());
  const std::string t1 = std::to_string(static_cast<long long>(now - 10));
  std::string trades = "[";
  for (const char* asset : {"9", "8"}) {
    trades.append(R"({"match_time":")").append(t1).append(R"(","asset_id":")").append(asset);
    trades.append(R"(","price":0.5,"size":1,"taker_order_id":"O)").append(asset).append(R"("},)");
  }
  trades.append(R"({"id":"late","match_time":"1e300","asset_id":"9","price":0.5,"size":1,"taker_order_id":"O9"}])");
  const PollRun run = poll_once(trades, false, {resumed("O9", "9"), resumed("O8", "8")});
  ASSERT_EQ(run.fills.size(), 3u);
  EXPECT_EQ(run.fills[0].fill_id, "poly_fill_1");
  EXPECT_EQ(run.fills[1].fill_id, "poly_fill_2");
  EXPECT_EQ(run.watermark, now - 10);  // the implausible time did not move it
  EXPECT_EQ(run.targets, std::vector<std::string>{"/data/trades?next_cursor=MA%3D%3D"});
}

TEST(PolymarketFills, HistoryStartsAtConstructionOrAtFillsSince) {
  const double now = std::floor(now_unix());
  auto trade = [](const char* id, double t) {
    return std::string(R"({"id":")") + id + R"(","match_time":")" + std::to_string(static_cast<long long>(t)) +
           R"(","asset_id":"9","price":0.5,"size":1,"taker_order_id":"O9"})";
  };
  const std::string page =
      R"({"data":[)" + trade("old", now - 3600) + "," + trade("new", now + 1) + R"(],"next_cursor":"LTE="})";
  struct Case {
    const char* name;
    std::optional<double> since;
    std::vector<std::string> ids;
  } cases[] = {
      {"construction time", std::nullopt, {"new"}},
      {"at the journal's newest fill: that fill again, the engine drops it by id", now - 3600, {"old", "new"}},
      {"a fractional time counts from its whole second", now - 3600 + 0.7, {"old", "new"}},
      {"after the old fill", now - 1800, {"new"}},
  };
  for (const auto& cs : cases) {
    FakeServer s([&](const Recorded&, int) { return respond(200, page); });
    auto c = client(s, quick(), cs.since);
    c->resume_orders({resumed("O9", "9")});
    std::vector<std::string> ids;
    for (const auto& f : c->poll_fills()) ids.push_back(f.fill_id);
    EXPECT_EQ(ids, cs.ids) << cs.name;
    // the venue is asked only for trades from the start on
    const double start = cs.since ? std::floor(*cs.since) : now;
    EXPECT_NE(s.requests().at(0).target.find("&after=" + std::to_string(static_cast<long long>(start) - 1)),
              std::string::npos)
        << cs.name << ": " << s.requests().at(0).target;
  }
}

TEST(PolymarketFills, PaginationCapAndEarlyEnds) {
  int page = 0;
  FakeServer capped([&](const Recorded&, int) {
    ++page;
    // settled trades: a listing reaches back only to trades the venue has not confirmed yet
    return respond(200, R"({"data":[{"id":"p)" + std::to_string(page) + R"(","match_time":")" +
                            std::to_string(100 + page) +
                            R"(","status":"CONFIRMED","asset_id":"9","price":0.5,"size":1,"taker_order_id":"O9"}],"next_cursor":"N=="})");
  });
  auto c = client(capped);
  c->resume_orders({resumed("O9", "9")});
  EXPECT_EQ(c->poll_fills().size(), 50u);
  EXPECT_EQ(capped.request_count(), 50);
  EXPECT_EQ(c->fill_watermark(), 150.0);
  // the next poll starts one second below the watermark, cursor encoded
  c->poll_fills();
  EXPECT_EQ(capped.requests()[50].target, "/data/trades?next_cursor=MA%3D%3D&after=149");
  EXPECT_EQ(capped.requests()[51].target, "/data/trades?next_cursor=N%3D%3D&after=149");

  // a failure on page two hands over page one and leaves the watermark; the next listing, read whole,
  // hands over page two's trade alone
  std::atomic<bool> mended{false};
  FakeServer broken([&](const Recorded& r, int) {
    if (r.target.find("next_cursor=B") == std::string::npos)
      return respond(200, R"({"data":[{"id":"x","match_time":"7","asset_id":"9","price":0.5,"size":1,
          "taker_order_id":"O9"}],"next_cursor":"B"})");
    if (!mended) return zvtest::close_now();
    return respond(200, R"({"data":[{"id":"w","match_time":"7","asset_id":"9","price":0.5,"size":1,
        "taker_order_id":"O9"}],"next_cursor":"LTE="})");
  });
  auto b = client(broken);
  b->resume_orders({resumed("O9", "9")});
  std::vector<std::string> ids;
  for (const auto& f : b->poll_fills()) ids.push_back(f.fill_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x"}));
  EXPECT_EQ(b->fill_watermark(), 0.0);
  EXPECT_TRUE(b->poll_fills().empty());  // page one again: already reported
  mended = true;
  ids.clear();
  for (const auto& f : b->poll_fills()) ids.push_back(f.fill_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w"}));
  EXPECT_EQ(b->fill_watermark(), 7.0);
  EXPECT_TRUE(b->poll_fills().empty());  // listed again: already reported
}

}  // namespace

namespace {

TEST(PolymarketUserStream, FollowsTheClobBaseOffTheVenue) {
  if (const char* e = std::getenv("ZORVANE_ENDPOINTS"); e && std::string_view(e).find("polymarket_user") !=
                                                                 std::string_view::npos)
    GTEST_SKIP() << "the user channel's endpoint is set in this environment";
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://clob.polymarket.com", "wss://ws-subscriptions-clob.polymarket.com/ws/user"},
      {"https://clob.polymarket.com/", "wss://ws-subscriptions-clob.polymarket.com/ws/user"},
      // a test server or a proxy: its own host, never the venue's
      {"http://127.0.0.1:8123", "ws://127.0.0.1:8123/ws/user"},
      {"http://127.0.0.1:8123/polymarket/", "ws://127.0.0.1:8123/polymarket/ws/user"},
      {"HTTPS://clob.example.test", "wss://clob.example.test/ws/user"},
  };
  for (const auto& cs : cases) EXPECT_EQ(polymarket::user_stream_url(cs.base), cs.url) << cs.base;
}

}  // namespace
