// What a restarted strategy asks of the brokerage clients, built the way the
// engine builds them (the venue table): fill history that starts at the
// engine's fills_since, or at construction without it, and the venue's own
// list of open orders.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "exchanges/factory.hpp"
#include "exchanges/live/brokerage.hpp"
#include "live/venue_client_kit.hpp"
#include "net/endpoints.hpp"
#include "net/fake_server.hpp"

namespace {

using namespace zv;
using zvtest::FakeServer;
using zvtest::respond;

// 32 zero bytes: a usable Ed25519 seed (the fake does not check signatures).
constexpr const char* kSeed = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::unique_ptr<Exchange> build(const std::string& type, const std::string& base, std::optional<double> since,
                                std::string key = "U1", std::string secret = "tok") {
  VenueSettings s;
  s.exchange_type = type;
  s.exchange_key = std::move(key);
  s.exchange_secret = std::move(secret);
  s.api_url = base;
  const VenueKind* kind = find_venue_kind(type);
  EXPECT_NE(kind, nullptr);
  return build_venue(*kind, s, VenueContext([] { return zvtest::venue_runtime(); }, since));
}

std::string iso(double t) { return brokerage::format_iso_millis(t); }

std::vector<std::string> fill_ids(const std::vector<Fill>& fills) {
  std::vector<std::string> out;
  for (const auto& f : fills) out.push_back(f.fill_id);
  return out;
}

// Two fills of the past: one before the engine's newest journalled fill, one
// after it (made while the strategy was down).
struct History {
  double now = now_unix();
  double before = now - 7200;
  double since = now - 3600;
  double down = now - 1800;
};

std::string ibkr_trades(const History& h) {
  const auto trade = [](const char* id, double t) {
    return std::string(R"({"execution_id":")") + id +
           R"(","account":"U1","conid":8314,"side":"B","size":1,"price":"2","order_ref":"zv-000000000001",)" +
           R"("trade_time_r":)" +
           std::to_string(static_cast<long long>(t * 1000)) + "}";
  };
  return "[" + trade("before", h.before) + "," + trade("down", h.down) + "]";
}

std::string alpaca_activities(const History& h) {
  const auto act = [](const char* id, double t) {
    return std::string(R"({"id":")") + id + R"(","activity_type":"FILL","transaction_time":")" + iso(t) +
           R"(","qty":"1","price":"2","side":"buy","symbol":"AAPL","order_id":"o-1","type":"fill"})";
  };
  return "[" + act("before", h.before) + "," + act("down", h.down) + "]";
}

std::string robinhood_orders(const History& h) {
  const auto order = [](const char* id, double t) {
    return std::string(R"({"id":")") + id + R"(","symbol":"BTC-USD","side":"buy","state":"filled",)" +
           R"("filled_asset_quantity":"1","average_price":"2","updated_at":")" + iso(t) +
           R"(","executions":[{"effective_price":"2","quantity":"1","timestamp":")" + iso(t) + R"("}]})";
  };
  return R"({"next":null,"previous":null,"results":[)" + order("before", h.before) + "," + order("down", h.down) +
         "]}";
}

TEST(BrokerageFillHistory, StartsAtFillsSinceOrAtConstruction) {
  const History h;
  struct Case {
    const char* type;
    std::string path;  // the base's path
    std::string body;
    std::string key;
    std::string secret;
    // The journal's open order the fills belong to (and the reference the
    // venue names it by), taken back as a restart does; none: not needed.
    std::string order_id, market, ref;
  };
  const Case cases[] = {
      {"ibkr", "/v1/api", ibkr_trades(h), "U1", "tok", "9", "8314", "zv-000000000001"},
      {"alpaca", "", alpaca_activities(h), "key", "secret", "o-1", "AAPL", ""},
      {"robinhood", "/api/v1", robinhood_orders(h), "key", kSeed, "", "", ""},
  };
  for (const auto& c : cases) {
    FakeServer server([&](const zvtest::Recorded&, int) { return respond(200, c.body); });
    // Built without fills_since: everything before the client is history.
    auto fresh = build(c.type, server.url(c.path), std::nullopt, c.key, c.secret);
    EXPECT_TRUE(fresh->poll_fills().empty()) << c.type;
    // Built with the journal's newest fill: what came after it is reported,
    // what came before is not.
    auto restarted = build(c.type, server.url(c.path), h.since, c.key, c.secret);
    if (!c.order_id.empty()) {
      Order o;
      o.id = c.order_id;
      o.market_id = c.market;
      o.side = Side::Long;
      o.size = o.remaining_size = 10.0;
      restarted->resume_orders({o});
      if (!c.ref.empty()) restarted->resume_order_references({{c.order_id, c.ref}});
    }
    EXPECT_EQ(fill_ids(restarted->poll_fills()), std::vector<std::string>{"down"}) << c.type;
    EXPECT_TRUE(restarted->poll_fills().empty()) << c.type;
  }
}

// The REST requests a server got: Alpaca's trade stream asks the API's host
// for its upgrade (at /stream) as soon as the client is built.
std::vector<zvtest::Recorded> rest_requests(const FakeServer& server) {
  auto reqs = server.requests();
  std::erase_if(reqs, [](const zvtest::Recorded& r) { return r.target == "/stream"; });
  return reqs;
}

TEST(BrokerageFillHistory, WindowsAskTheVenueFromTheStart) {
  const History h;
  FakeServer server([](const zvtest::Recorded& r, int) {
    return respond(200, r.target.find("/crypto/") != std::string::npos ? R"({"next":null,"results":[]})" : "[]");
  });
  build("alpaca", server.url(""), h.since, "key", "secret")->poll_fills();
  build("robinhood", server.url("/api/v1"), h.since, "key", kSeed)->poll_fills();
  const auto reqs = rest_requests(server);
  ASSERT_EQ(reqs.size(), 2u);
  // Both ask from the start less their five-second margin.
  const std::string from = net::percent_encode(iso(h.since - 5.0));
  EXPECT_NE(reqs[0].target.find("&after=" + from), std::string::npos) << reqs[0].target;
  EXPECT_NE(reqs[1].target.find("updated_at_start=" + from), std::string::npos) << reqs[1].target;
}

// ---- open orders

TEST(BrokerageOpenOrders, IbkrListsTheAccountsWorkingOrders) {
  FakeServer server([](const zvtest::Recorded& r, int) {
    EXPECT_EQ(r.target, "/v1/api/iserver/account/orders");
    return respond(200, R"({"orders":[
      {"acct":"U1","orderId":11,"conid":8314,"status":"Submitted","side":"BUY","totalSize":10,
       "filledQuantity":4,"remainingQuantity":6,"price":"150.25","order_ref":"zv-1"},
      {"acct":"U1","orderId":12,"conid":8314,"status":"Filled","side":"BUY","totalSize":1,"filledQuantity":1},
      {"acct":"U2","orderId":13,"conid":8314,"status":"Submitted","side":"BUY","totalSize":1},
      {"acct":"U1","orderId":"14","conid":9000,"status":"PreSubmitted","side":"SELL","filledQuantity":0,
       "remainingQuantity":3,"price":1.5},
      {"acct":"U1","orderId":15,"conid":9000,"status":"Cancelled","side":"SELL"}],"snapshot":true})");
  });
  auto c = build("ibkr", server.url("/v1/api"), std::nullopt);
  const auto open = c->list_open_orders();
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 2u);
  const auto& a = (*open)[0];
  EXPECT_EQ(std::tie(a.order_id, a.market_id), std::make_tuple(std::string("11"), std::string("8314")));
  EXPECT_EQ(a.order_side, OrderSide::Buy);
  EXPECT_DOUBLE_EQ(a.price, 150.25);
  EXPECT_DOUBLE_EQ(a.size, 10.0);
  EXPECT_DOUBLE_EQ(a.filled_size, 4.0);
  const auto& b = (*open)[1];
  EXPECT_EQ(std::tie(b.order_id, b.market_id), std::make_tuple(std::string("14"), std::string("9000")));
  EXPECT_EQ(b.order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ(b.size, 3.0);
  EXPECT_DOUBLE_EQ(b.price, 1.5);
}

TEST(BrokerageOpenOrders, AVenueThatCannotBeAskedIsAnError) {
  for (const auto& reply : {respond(500, "down"), respond(200, "<html>")}) {
    FakeServer server([&](const zvtest::Recorded&, int) { return reply; });
    EXPECT_THROW(build("ibkr", server.url("/v1/api"), std::nullopt)->list_open_orders(), SdkError);
    EXPECT_THROW(build("alpaca", server.url(""), std::nullopt, "k", "s")->list_open_orders(), SdkError);
    EXPECT_THROW(build("robinhood", server.url("/api/v1"), std::nullopt, "k", kSeed)->list_open_orders(), SdkError);
  }
}

TEST(BrokerageOpenOrders, AlpacaPagesOldestFirst) {
  const double t0 = now_unix() - 600;
  const auto order = [&](int n) {
    return R"({"id":"o-)" + std::to_string(n) + R"(","symbol":"AAPL","side":")" + (n % 2 ? "sell" : "buy") +
           R"(","qty":"10","filled_qty":"2","limit_price":"187.5","status":"partially_filled","submitted_at":")" +
           iso(t0 + n) + R"("})";
  };
  FakeServer server([&](const zvtest::Recorded& r, int) {
    // A full first page, then the rest (the first of which repeats the
    // last of the first page, as an inclusive boundary would).
    std::string body = "[";
    const bool second = r.target.find("&after=") != std::string::npos;
    const int from = second ? 499 : 0, to = second ? 502 : 500;
    for (int n = from; n < to; ++n) {
      if (n > from) body += ",";
      body += order(n);
    }
    return respond(200, body + "]");
  });
  const auto open = build("alpaca", server.url(""), std::nullopt, "k", "s")->list_open_orders();
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 502u);
  EXPECT_EQ(open->back().order_id, "o-501");
  EXPECT_EQ((*open)[1].order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ((*open)[0].filled_size, 2.0);
  EXPECT_DOUBLE_EQ((*open)[0].price, 187.5);
  const auto reqs = rest_requests(server);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v2/orders?status=open&direction=asc&limit=500");
  EXPECT_NE(reqs[1].target.find("&after=" + net::percent_encode(iso(t0 + 499 - 0.001))), std::string::npos);
}

TEST(BrokerageOpenOrders, RobinhoodListsOpenAndPartlyFilledOrders) {
  FakeServer server([](const zvtest::Recorded& r, int) {
    const auto has = [&](const char* s) { return r.target.find(s) != std::string::npos; };
    if (has("state=open") && !has("cursor="))
      return respond(200, R"({"next":"https://trading.robinhood.com/api/v1/crypto/trading/orders/?cursor=p2&state=open",
        "results":[{"id":"a","symbol":"BTC-USD","side":"buy","state":"open","filled_asset_quantity":"0",
        "limit_order_config":{"asset_quantity":"0.5","limit_price":"60000.00000000","time_in_force":"gtc"}}]})");
    if (has("state=open"))
      return respond(200, R"({"next":null,"results":[{"id":"b","symbol":"ETH-USD","side":"sell","state":"open",
        "market_order_config":{"asset_quantity":"2"}}]})");
    return respond(200, R"({"next":null,"results":[{"id":"c","symbol":"BTC-USD","side":"buy",
      "state":"partially_filled","filled_asset_quantity":"0.1",
      "limit_order_config":{"asset_quantity":"0.3","limit_price":"59000","time_in_force":"gtc"}}]})");
  });
  const auto open = build("robinhood", server.url("/api/v1"), std::nullopt, "k", kSeed)->list_open_orders();
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 3u);
  EXPECT_EQ((*open)[0].order_id, "a");
  EXPECT_DOUBLE_EQ((*open)[0].price, 60000.0);
  EXPECT_DOUBLE_EQ((*open)[0].size, 0.5);
  EXPECT_EQ((*open)[1].order_id, "b");
  EXPECT_EQ((*open)[1].order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ((*open)[1].size, 2.0);
  EXPECT_EQ((*open)[2].order_id, "c");
  EXPECT_DOUBLE_EQ((*open)[2].filled_size, 0.1);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/api/v1/crypto/trading/orders/?state=open&cursor=p2");
  EXPECT_EQ(reqs[2].target, "/api/v1/crypto/trading/orders/?state=partially_filled");
}

}  // namespace
