// The Polymarket client's order road against a loopback server that answers
// by method and path: orders sent without a readable answer (looked up by
// their hash), the market rules fetched, kept and refreshed, and the listing
// of open orders page by page.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/client.hpp"
#include "live/venue_client_kit.hpp"
#include "net/fake_server.hpp"
#include "net/runtime.hpp"

namespace {

using namespace zv;
using zvtest::error_of;
using zvtest::FakeServer;
using zvtest::Recorded;
using zvtest::Reply;
using zvtest::respond;
using zvtest::venue_runtime;

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQ=";
constexpr const char* kLookup = "/data/order/";

PolymarketOptions quick(bool rules = false) {
  PolymarketOptions o;
  o.submit_retry.first_backoff = net::Duration{1};
  o.submit_retry.max_backoff = net::Duration{4};
  o.request_timeout = net::Duration{300};
  o.connect_timeout = net::Duration{2000};
  o.market_rules = rules;
  o.user_stream = false;  // fills are listed: the scripted server answers REST only
  return o;
}

std::unique_ptr<PolymarketClient> client(const FakeServer& s, PolymarketOptions o = quick()) {
  return std::make_unique<PolymarketClient>("api-key", kSecret, "pass", std::string(kKey), s.url(""), venue_runtime(),
                                            std::nullopt, 0, 0.0, o);
}

OrderRequest order(double price = 0.5, double size = 10.0, TimeInForce tif = TimeInForce::GTC,
                   OrderType type = OrderType::Limit, OrderSide side = OrderSide::Buy) {
  return OrderRequest::make("m1", Side::Yes, side, size, price, type, tif, true, std::string("123"));
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// How a submission ended: "id:<id>", "unknown:<message>" or "error:<message>".
std::string outcome(PolymarketClient& c, const OrderRequest& r) {
  try {
    return "id:" + c.submit_order(r);
  } catch (const OrderOutcomeUnknown& e) {
    return "unknown:" + e.message();
  } catch (const SdkError& e) {
    return "error:" + e.message();
  }
}

// The hash the client looked up (the order's id at the venue).
std::string looked_up(const FakeServer& s) {
  for (const auto& r : s.requests())
    if (starts_with(r.target, kLookup)) return r.target.substr(std::char_traits<char>::length(kLookup));
  return "";
}

int count(const FakeServer& s, const std::string& method, const std::string& prefix) {
  int n = 0;
  for (const auto& r : s.requests()) n += r.method == method && starts_with(r.target, prefix);
  return n;
}

std::string venue_order(const std::string& id, const char* status, const char* matched) {
  return R"({"id":")" + id + R"(","status":")" + status + R"(","asset_id":"123","side":"BUY","original_size":"10",)" +
         R"("size_matched":")" + matched + R"(","price":"0.5","outcome":"Yes"})";
}

// ---------------------------------------------------------------------------
// Orders sent without a readable answer

TEST(PolymarketUnknownOutcome, TheLookUpSettlesWhatTheAnswerLeftOpen) {
  struct Case {
    const char* name;
    std::function<Reply(int post)> post;                     // the answer to each POST
    std::function<Reply(const std::string& hash)> lookup;    // GET /data/order/{hash}
    std::function<Reply(const std::string& hash)> open;      // GET /data/orders
    const char* expect;  // prefix of the outcome ("id:" alone: the hash)
    const char* detail;  // a further part of the message
    int posts = 1;       // one signed order, sent again only after a gateway status
  } cases[] = {
      {"no reply, found live", [](int) { return zvtest::stall(); },
       [](const std::string& h) { return respond(200, venue_order(h, "LIVE", "0")); }, nullptr, "id:", ""},
      {"no reply, found matched", [](int) { return zvtest::stall(); },
       [](const std::string& h) { return respond(200, venue_order(h, "MATCHED", "10")); }, nullptr, "id:", ""},
      {"no reply, not found yet: may still be in flight", [](int) { return zvtest::stall(); },
       [](const std::string&) { return respond(404, R"({"error":"order not found"})"); }, nullptr,
       "unknown:exchange error: polymarket: order outcome unknown for market m1",
       "may still be in flight (possible phantom order, check polymarket.com manually)"},
      {"no reply, look-up and open orders fail", [](int) { return zvtest::stall(); },
       [](const std::string&) { return respond(500, "down"); },
       [](const std::string&) { return respond(500, "down too"); },
       "unknown:exchange error: polymarket: order outcome unknown",
       "the order look-up was answered 500 Internal Server Error: down; the open orders could not be read either"},
      {"no reply, look-up fails, open orders show it", [](int) { return zvtest::stall(); },
       [](const std::string&) { return zvtest::close_now(); },
       [](const std::string& h) {
         return respond(200, R"({"data":[)" + venue_order(h, "LIVE", "4") + R"(],"next_cursor":"LTE="})");
       },
       "id:", ""},
      {"no reply, found cancelled with nothing filled", [](int) { return zvtest::stall(); },
       [](const std::string& h) { return respond(200, venue_order(h, "CANCELED", "0")); }, nullptr,
       "error:exchange error: polymarket order rejected: the venue holds order", "as cancelled with nothing filled"},
      {"500, not found: rejected", [](int) { return respond(500, "boom"); },
       [](const std::string&) { return respond(404, ""); }, nullptr,
       "error:exchange error: polymarket order rejected (500 Internal Server Error): boom", ""},
      {"500, found", [](int) { return respond(500, "boom"); },
       [](const std::string& h) { return respond(200, venue_order(h, "LIVE", "0")); }, nullptr, "id:", ""},
      {"504 on every resend, not found: a gateway leaves it open", [](int) { return respond(504, "gw"); },
       [](const std::string&) { return respond(404, ""); }, nullptr,
       "unknown:exchange error: polymarket: order outcome unknown", "HTTP 504 Gateway Timeout: gw", 5},
      {"502 then no reply, found", [](int i) { return i == 0 ? respond(502, "gw") : zvtest::stall(); },
       [](const std::string& h) { return respond(200, venue_order(h, "LIVE", "0")); }, nullptr, "id:", "", 2},
      {"504 then the resend is a duplicate: the first landed", [](int i) {
         return i == 0 ? respond(504, "gw") : respond(400, R"({"error":"order 0xab is invalid. Duplicated."})");
       },
       [](const std::string& h) { return respond(200, venue_order(h, "LIVE", "0")); }, nullptr, "id:", "", 2},
      {"duplicate, look-up fails: the hash is its id", [](int) {
         return respond(200, R"({"success":false,"errorMsg":"order is invalid. Duplicated."})");
       },
       [](const std::string&) { return respond(503, "busy"); }, [](const std::string&) { return respond(503, "busy"); },
       "id:", ""},
      {"200 that does not read, found", [](int) { return respond(200, "<html>"); },
       [](const std::string& h) { return respond(200, venue_order(h, "LIVE", "0")); }, nullptr, "id:", ""},
      {"200 that does not read, look-up says null: rejected", [](int) { return respond(200, "<html>"); },
       [](const std::string&) { return respond(200, "null"); }, nullptr,
       "error:exchange error: polymarket: 200 OK but unparseable response, and the venue does not know the order", ""},
      {"200 without an id, look-up unreadable", [](int) { return respond(200, R"({"status":"live"})"); },
       [](const std::string&) { return respond(200, "{"); }, [](const std::string&) { return respond(200, "[]"); },
       "unknown:exchange error: polymarket: order outcome unknown",
       "reply without an order ID: {\"status\":\"live\"}; the order look-up's reply does not read"},
  };
  for (const auto& cs : cases) {
    std::atomic<int> posts{0};
    std::mutex mu;
    std::string hash_seen;
    FakeServer s([&](const Recorded& r, int) {
      if (r.method == "POST") return cs.post(posts++);
      if (starts_with(r.target, kLookup)) {
        std::lock_guard lk(mu);
        hash_seen = r.target.substr(std::char_traits<char>::length(kLookup));
        return cs.lookup(hash_seen);
      }
      if (starts_with(r.target, "/data/orders") && cs.open) {
        std::lock_guard lk(mu);
        return cs.open(hash_seen);
      }
      return respond(404, "");
    });
    auto c = client(s);
    const std::string got = outcome(*c, order());
    const std::string hash = looked_up(s);
    ASSERT_EQ(hash.size(), 66u) << cs.name;  // every case looks the order up by its hash
    if (std::string(cs.expect) == "id:") {
      EXPECT_EQ(got, "id:" + hash) << cs.name;
      EXPECT_EQ(c->tracked_orders("m1"), std::vector<std::string>{hash}) << cs.name;
    } else {
      EXPECT_TRUE(starts_with(got, cs.expect)) << cs.name << ": " << got;
      EXPECT_NE(got.find(cs.detail), std::string::npos) << cs.name << ": " << got;
      EXPECT_TRUE(c->tracked_orders("m1").empty()) << cs.name;
    }
    EXPECT_EQ(count(s, "POST", "/order"), cs.posts) << cs.name;
    // every attempt carried the same signed order
    std::string first;
    for (const auto& r : s.requests()) {
      if (r.method == "POST") {
        if (first.empty()) first = r.body;
        EXPECT_EQ(r.body, first) << cs.name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Market rules, fetched once per token and refreshed when the tick moves

// A venue whose tick size the test moves; it refuses off-tick prices the
// venue's way.
struct RulesVenue {
  std::mutex mu;
  std::string tick = "0.01";
  bool book_up = true;
  FakeServer server{[this](const Recorded& r, int) {
    std::lock_guard lk(mu);
    if (starts_with(r.target, "/book?token_id=123"))
      return book_up ? respond(200, R"({"tick_size":")" + tick + R"(","min_order_size":"5","neg_risk":false})")
                     : respond(404, R"({"error":"No orderbook exists for the requested token id"})");
    if (starts_with(r.target, "/tick-size?token_id=123"))
      return book_up ? respond(200, R"({"minimum_tick_size":)" + tick + "}") : respond(500, "down");
    if (starts_with(r.target, "/neg-risk")) return respond(200, R"({"neg_risk":false})");
    if (r.method == "POST") {
      const double price = boost_price(r.body);
      const double t = std::stod(tick);
      if (std::abs(price / t - std::round(price / t)) > 1e-9)
        return respond(400, R"({"error":"order 0x1 is invalid. Price ()" + std::to_string(price) +
                                R"() breaks minimum tick size rule: )" + tick + "\"}");
      return respond(200, R"({"success":true,"orderID":"O)" + std::to_string(++orders) + "\"}");
    }
    return respond(404, "");
  }};
  int orders = 0;

  // The price of a buy order's body: maker (collateral) over taker (shares).
  static double boost_price(const std::string& body) {
    const auto doc = live::parse_json(body);
    const auto& o = *live::member(*doc, "order");
    return live::number_or_zero(live::member(o, "makerAmount")) / live::number_or_zero(live::member(o, "takerAmount"));
  }
  void set_tick(const char* t) {
    std::lock_guard lk(mu);
    tick = t;
  }
};

TEST(PolymarketRulesRoad, FetchedOnceRefreshedWhenTheTickMovesAndRefusedLocally) {
  RulesVenue v;
  auto c = client(v.server, quick(true));
  const auto gets = [&](const char* prefix) { return count(v.server, "GET", prefix); };

  EXPECT_EQ(outcome(*c, order(0.5)), "id:O1");
  EXPECT_EQ(outcome(*c, order(0.51)), "id:O2");
  EXPECT_EQ(gets("/book"), 1);  // fetched once, kept
  ASSERT_TRUE(c->market_rules("123"));
  EXPECT_EQ(c->market_rules("123")->min_order_size, 5.0);

  // refused here, the rule named, nothing sent
  EXPECT_EQ(outcome(*c, order(0.5, 4)),
            "error:validation error: polymarket: size 4 is below the market's minimum order size of 5 shares");
  EXPECT_EQ(count(v.server, "POST", "/order"), 2);

  // the book went one-sided: a finer tick. The price off the kept tick is
  // checked again against the venue's before it is refused.
  v.set_tick("0.001");
  EXPECT_EQ(outcome(*c, order(0.975)), "id:O3");
  EXPECT_EQ(gets("/tick-size"), 1);
  EXPECT_EQ(c->market_rules("123")->tick_size, 0.001);

  // back to a coarser tick: the kept one lets the order through, the venue
  // refuses it; the tick is read again, and the refusal is the venue's (the
  // order left: never the check before sending), its words first, then the
  // rule it broke; nothing is resent
  v.set_tick("0.01");
  EXPECT_EQ(outcome(*c, order(0.975)),
            "error:exchange error: polymarket order rejected (400 Bad Request): {\"error\":\"order 0x1 is invalid. "
            "Price (0.975000) breaks minimum tick size rule: 0.01\"} (polymarket: price 0.975 is not on the "
            "market's tick size 0.01; the order was not resent)");
  EXPECT_EQ(count(v.server, "POST", "/order"), 4);
  EXPECT_EQ(c->market_rules("123")->tick_size, 0.01);
  // now refused before it leaves
  EXPECT_EQ(outcome(*c, order(0.975)),
            "error:validation error: polymarket: price 0.975 is not on the market's tick size 0.01");
  EXPECT_EQ(count(v.server, "POST", "/order"), 4);

  // a book stream reports the change: the next order follows it
  v.set_tick("0.001");
  c->note_tick_size("123", 0.001);
  EXPECT_EQ(outcome(*c, order(0.975)), "id:O4");
}

TEST(PolymarketRulesRoad, WithoutTheRulesTheOrderGoesUncheckedAndTheyAreAskedForAgain) {
  RulesVenue v;
  v.book_up = false;
  auto c = client(v.server, quick(true));
  EXPECT_EQ(outcome(*c, order(0.5, 4)), "id:O1");  // the venue still checks it
  EXPECT_FALSE(c->market_rules("123"));
  v.book_up = true;
  EXPECT_EQ(outcome(*c, order(0.5, 4)),
            "error:validation error: polymarket: size 4 is below the market's minimum order size of 5 shares");
  EXPECT_EQ(count(v.server, "GET", "/book"), 2);
}

// ---------------------------------------------------------------------------
// Open orders

TEST(PolymarketOpenOrders, EveryPageMapped) {
  FakeServer s([](const Recorded& r, int) {
    if (starts_with(r.target, "/data/orders?next_cursor=MA%3D%3D"))
      return respond(200, R"({"data":[{"id":"0xa","asset_id":"123","side":"BUY","outcome":"No","price":"0.4",)"
                          R"("original_size":"10","size_matched":"2.5"}],"next_cursor":"MQ=="})");
    if (starts_with(r.target, "/data/orders?next_cursor=MQ%3D%3D"))
      return respond(200, R"({"data":[{"id":"0xb","asset_id":"9","side":"SELL","price":0.6,"original_size":5,)"
                          R"("size_matched":0},{"asset_id":"9"}],"next_cursor":"LTE="})");
    return respond(404, "");
  });
  auto c = client(s);
  const auto list = c->list_open_orders();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);  // an entry without an id is no order
  const VenueOpenOrder& a = (*list)[0];
  EXPECT_EQ(a.order_id, "0xa");
  EXPECT_EQ(a.market_id, "123");
  EXPECT_EQ(a.side, Side::No);
  EXPECT_EQ(a.order_side, OrderSide::Buy);
  EXPECT_EQ(a.price, 0.4);
  EXPECT_EQ(a.size, 10.0);
  EXPECT_EQ(a.filled_size, 2.5);
  const VenueOpenOrder& b = (*list)[1];
  EXPECT_EQ(b.order_id, "0xb");
  EXPECT_EQ(b.order_side, OrderSide::Sell);
  EXPECT_EQ(b.side, Side::Yes);
  EXPECT_EQ(s.request_count(), 2);
}

TEST(PolymarketOpenOrders, AnIncompleteListIsAnError) {
  struct Case {
    const char* name;
    std::function<Reply(int)> page;
    const char* error;
  } cases[] = {
      {"second page fails",
       [](int i) {
         return i == 0 ? respond(200, R"({"data":[{"id":"0xa"}],"next_cursor":"MQ=="})") : respond(500, "down");
       },
       "exchange error: polymarket: open orders HTTP 500 Internal Server Error: down"},
      {"no data list", [](int) { return respond(200, R"({"error":"nope"})"); },
       R"(exchange error: polymarket: open orders reply without a data list: {"error":"nope"})"},
      {"not JSON", [](int) { return respond(200, "<html>"); },
       "exchange error: polymarket: open orders JSON parse failed"},
      {"endless pages", [](int i) {
         return respond(200, R"({"data":[{"id":"0x)" + std::to_string(i) + R"("}],"next_cursor":"Tg=="})");
       },
       "exchange error: polymarket: open orders run past 100 pages; the list would be incomplete"},
  };
  for (const auto& cs : cases) {
    FakeServer s([&](const Recorded&, int i) { return cs.page(i); });
    auto c = client(s);
    const std::string err = error_of([&] { c->list_open_orders(); });
    EXPECT_TRUE(starts_with(err, cs.error)) << cs.name << ": " << err;
  }
}

}  // namespace
