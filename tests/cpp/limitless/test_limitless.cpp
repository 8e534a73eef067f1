// Limitless: order amounts, identifiers, salts, and the client against a
// scripted loopback server where retry waits can be short.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "crypto/eip712.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/limitless/client.hpp"
#include "live/venue_client_kit.hpp"
#include "net/fake_server.hpp"
#include "net/runtime.hpp"

namespace {

using namespace zv;
using zvtest::venue_runtime;
using zvtest::error_of;
using zvtest::FakeServer;
using zvtest::Recorded;
using zvtest::respond;
namespace json = boost::json;

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr crypto::Address kContract = crypto::address_literal("a4409d988ca2218d956beefd3874100f444f0dc3");

std::string dec(crypto::uint128 v) { return crypto::uint256_to_decimal(crypto::word_from_u128(v)); }

TEST(LimitlessSigning, AmountsInMillionthsRoundedOnce) {
  struct Case {
    double price, size;
    OrderSide side;
    const char* maker;
    const char* taker;
  };
  const std::vector<Case> cases = {
      {0.55, 10, OrderSide::Buy, "5500000", "10000000"},
      {0.55, 10, OrderSide::Sell, "10000000", "5500000"},
      {0.333, 3, OrderSide::Buy, "999000", "3000000"},
      {0.5, 0.0000005, OrderSide::Buy, "0", "1"},  // halves away from zero
  };
  for (const auto& c : cases) {
    const auto [m, t] = limitless::order_amounts(c.price, c.size, c.side);
    EXPECT_EQ(dec(m), c.maker) << c.price << " x " << c.size;
    EXPECT_EQ(dec(t), c.taker) << c.price << " x " << c.size;
  }
  EXPECT_EQ(error_of([] { limitless::order_amounts(1e30, 1e20, OrderSide::Buy); }),
            "validation error: Order price*size amount overflow");
  EXPECT_EQ(error_of([] { limitless::order_amounts(1e-30, 1e33, OrderSide::Buy); }),
            "validation error: Order size amount overflow");
}

TEST(LimitlessSigning, IdentifiersStayOnePathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc-1.2_X", "no error"},
      {"", "exchange error: limitless: slug is empty"},
      {"a/b", "exchange error: limitless: invalid characters in slug"},
      {"a b", "exchange error: limitless: invalid characters in slug"},
      {"caf\xc3\xa9", "exchange error: limitless: invalid characters in slug"},
      {".", "exchange error: limitless: slug may not be '.' or '..'"},
      {"..", "exchange error: limitless: slug may not be '.' or '..'"},
      {"...", "no error"},
  };
  for (const auto& [id, want] : cases)
    EXPECT_EQ(error_of([&] { limitless::check_identifier(id, "slug"); }), want) << id;
}

TEST(LimitlessSigning, SaltsFitADouble) {
  for (int i = 0; i < 2000; ++i) EXPECT_LT(limitless::fresh_salt(), std::uint64_t{1} << 53);
}

TEST(LimitlessSigning, DigestDependsOnTheContract) {
  limitless::Order o;
  o.salt = 7;
  const auto a = crypto::eip712_domain_separator("Limitless CTF Exchange", 8453, kContract);
  const auto b = crypto::eip712_domain_separator("Limitless CTF Exchange", 8453, crypto::Address{});
  EXPECT_EQ(limitless::order_digest(o, a), limitless::order_digest(o, a));
  EXPECT_NE(limitless::order_digest(o, a), limitless::order_digest(o, b));
}

// ---------------------------------------------------------------------------
// The client against a scripted server

LimitlessOptions quick() {
  LimitlessOptions o;
  o.submit_retry.first_backoff = net::Duration{1};
  o.submit_retry.max_backoff = net::Duration{4};
  return o;
}

OrderRequest order(std::optional<std::string> token = std::string("123")) {
  return OrderRequest::make("btc-100k", Side::No, OrderSide::Buy, 10.0, 0.55, OrderType::Limit, TimeInForce::Day,
                            true, std::move(token));
}

// The reads an order's fee rate takes, as the venue answers them: the market
// on a legacy venue (no feeModuleType), and the profile's rank. Each handler
// answers them first; they are not the requests its test counts.
std::optional<zvtest::Reply> fee_reads(const Recorded& r) {
  if (r.target == "/markets/btc-100k")
    return respond(200, R"({"slug":"btc-100k","venue":{"exchange":"0xa4409D988CA2218d956BeEFD3874100F444f0DC3"}})");
  if (r.target.rfind("/profiles/", 0) == 0) return respond(200, R"({"id":12345,"rank":{"feeRateBps":150}})");
  return std::nullopt;
}

// Fill history from the epoch unless given: the scripted trades carry small times.
std::unique_ptr<LimitlessClient> client(const FakeServer& s, std::string owner = "12345",
                                        std::optional<double> fills_since = 0.0) {
  auto c = std::make_unique<LimitlessClient>("the-api-key", owner, std::string(kKey), s.url(""), venue_runtime(),
                                             fills_since, quick());
  c->register_exchange_address("btc-100k", kContract);
  return c;
}

TEST(LimitlessClient, SubmitRepliesTable) {
  struct Case {
    std::vector<std::pair<int, std::string>> replies;
    const char* result;  // the id, or the error text
    int requests;
  };
  const std::vector<Case> cases = {
      {{{200, R"({"orderId":"abc"})"}}, "abc", 1},
      {{{200, R"({"order":{"id":"nested-1"}})"}}, "nested-1", 1},
      {{{429, "slow"}, {429, "slow"}, {429, "slow"}, {429, "slow"}, {200, R"({"id":"late"})"}}, "late", 5},
      {{{429, "a"}, {429, "b"}, {429, "c"}, {429, "d"}, {429, "e"}},
       "exchange error: limitless order rejected (429 Too Many Requests): e", 5},
      {{{403, "nope"}}, "exchange error: limitless: forbidden (403) -- check API key: nope", 1},
      {{{401, ""}}, "exchange error: limitless: forbidden (401) -- check API key: ", 1},
      {{{500, "boom"}}, "exchange error: limitless order rejected (500 Internal Server Error): boom", 1},
      {{{200, "<html>"}}, "exchange error: limitless parse error: ", 1},
      {{{200, R"({"orderId":7,"id":"x"})"}}, R"(exchange error: limitless: response missing order ID: {"orderId":7,"id":"x"})", 1},
      {{{200, R"({"orderId":""})"}}, R"(exchange error: limitless: response missing order ID: {"orderId":""})", 1},
  };
  for (const auto& c : cases) {
    std::atomic<int> n{0};
    FakeServer s([&](const Recorded& r, int) {
      if (auto fee = fee_reads(r)) return *fee;
      // an unreadable answer has the order looked up: the venue does not know it
      if (r.target == "/orders/status/batch") return respond(200, R"({"results":[{"index":0,"status":"not_found"}]})");
      const int i = n++;
      const auto& [status, body] = c.replies[std::min<std::size_t>(i, c.replies.size() - 1)];
      return respond(status, body);
    });
    auto lm = client(s);
    std::string got;
    try {
      got = lm->submit_order(order());
    } catch (const SdkError& e) {
      got = e.message();
    }
    if (std::string(c.result).find("parse error") != std::string::npos)
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.result);
    EXPECT_EQ(n.load(), c.requests) << c.result;
  }
}

TEST(LimitlessClient, BodyCarriesTheSignedCanonicalToken) {
  std::vector<Recorded> seen;
  std::mutex mu;
  FakeServer s([&](const Recorded& r, int) {
    if (auto fee = fee_reads(r)) return *fee;
    std::lock_guard lk(mu);
    seen.push_back(r);
    return respond(200, R"({"orderId":"o1"})");
  });
  auto lm = client(s);
  lm->submit_order(order(std::string("+0042")));
  ASSERT_EQ(seen.size(), 1u);
  const auto body = json::parse(seen[0].body).as_object();
  std::vector<std::string> keys;
  for (const auto& m : body) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "ownerId", "orderType", "marketSlug", "clientOrderId"}));
  const std::string cid(body.at("clientOrderId").as_string());
  EXPECT_EQ(cid.size(), 35u);
  EXPECT_EQ(cid.rfind("zv-", 0), 0u);
  EXPECT_EQ(body.at("order").at("tokenId").as_string(), "42");
  EXPECT_EQ(body.at("order").at("feeRateBps").as_string(), "150");  // the profile's rank
  EXPECT_EQ(body.at("ownerId").as_int64(), 12345);
  EXPECT_EQ(body.at("orderType").as_string(), "GTC");  // Day
  EXPECT_EQ(body.at("marketSlug").as_string(), "btc-100k");
  EXPECT_EQ(lm->known_order_side("o1"), Side::No);
  EXPECT_EQ(lm->tracked_orders("btc-100k"), std::vector<std::string>{"o1"});
}

TEST(LimitlessClient, RefusalsBeforeAnyRequest) {
  std::atomic<int> n{0};
  FakeServer s([&](const Recorded&, int) {
    ++n;
    return respond(200, R"({"orderId":"x"})");
  });
  auto lm = client(s);
  LimitlessClient keyless("k", "o", std::string("zz"), s.url(""), venue_runtime(), std::nullopt, quick());
  OrderRequest unregistered = order();
  unregistered.market_id = "eth-5k";
  OrderRequest bad_token = order(std::nullopt);  // the slug is no decimal
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { keyless.submit_order(order()); },
       "exchange error: limitless: cannot submit signed orders without a private key"},
      {[&] { lm->submit_order(unregistered); },
       "exchange error: limitless: no exchange address registered for slug 'eth-5k'. "
       "Call register_limitless_exchange_address() first."},
      {[&] { lm->submit_order(bad_token); }, "validation error: Token ID contains non-digit character: b"},
      {[&] { lm->cancel_order(".."); }, "exchange error: limitless: order_id may not be '.' or '..'"},
      {[&] { lm->cancel_order("a/b"); }, "exchange error: limitless: invalid characters in order_id"},
  };
  for (const auto& [fn, want] : cases) EXPECT_EQ(error_of(fn), want);
  EXPECT_EQ(n.load(), 0);
}

TEST(LimitlessClient, RefusedReadsAreErrorsNotEmptyLists) {
  FakeServer s([](const Recorded&, int) { return respond(401, R"({"message":"bad key"})"); });
  auto lm = client(s);
  EXPECT_EQ(error_of([&] { lm->fetch_positions(); }),
            R"(exchange error: limitless: position fetch failed (401 Unauthorized): {"message":"bad key"})");
  EXPECT_TRUE(lm->poll_fills().empty());  // logged, never thrown
}

TEST(LimitlessClient, IdlessTradesKeepTheirIdAcrossPolls) {
  const std::string trades =
      R"([{"matchTime":100,"price":0.4,"size":5,"side":"BUY","orderId":"o1","slug":"m"},
          {"matchTime":100,"price":0.4,"size":5,"side":"BUY","orderId":"o1","slug":"m"},
          {"tradeId":"t1","matchTime":90,"price":0.4,"size":5,"side":"sell","orderId":"o2","slug":"m"}])";
  FakeServer s([&](const Recorded&, int) { return respond(200, trades); });
  auto lm = client(s);
  const auto first = lm->poll_fills();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0].fill_id, first[1].fill_id);
  EXPECT_EQ(first[0].fill_id.rfind("limitless_fill_", 0), 0u);
  EXPECT_EQ(first[2].order_side, OrderSide::Sell);
  EXPECT_TRUE(lm->poll_fills().empty());
  EXPECT_DOUBLE_EQ(lm->fill_watermark(), 100.0);
}

TEST(LimitlessClient, HistoryStartsAtConstructionOrAtFillsSince) {
  const double now = std::floor(now_unix());
  const auto secs = [](double t) { return std::to_string(static_cast<long long>(t)); };
  // The same moments as seconds, milliseconds and ISO 8601 texts.
  const std::string trades = std::string("[") +
      R"({"tradeId":"old-s","matchTime":)" + secs(now - 3600) + R"(,"price":0.4,"size":1,"orderId":"o"},)" +
      R"({"tradeId":"old-ms","timestamp":)" + secs((now - 3600) * 1000) + R"(,"price":0.4,"size":1,"orderId":"o"},)" +
      R"({"tradeId":"old-iso","blockTimestamp":"2001-09-09T01:46:40.000Z","price":0.4,"size":1,"orderId":"o"},)" +
      R"({"tradeId":"new-s","matchTime":")" + secs(now + 1) + R"(","price":0.4,"size":1,"orderId":"o"},)" +
      R"({"tradeId":"no-time","price":0.4,"size":1,"orderId":"o"}])";
  struct Case {
    const char* name;
    std::optional<double> since;
    std::vector<std::string> ids;
  } cases[] = {
      {"construction time", std::nullopt, {"new-s", "no-time"}},
      {"from the old fills on", now - 3600, {"old-s", "old-ms", "new-s", "no-time"}},
      {"from 2001-09-09T01:46:40Z (1e9) on", 1e9, {"old-s", "old-ms", "old-iso", "new-s", "no-time"}},
  };
  for (const auto& cs : cases) {
    FakeServer s([&](const Recorded&, int) { return respond(200, trades); });
    auto lm = client(s, "12345", cs.since);
    std::vector<std::string> ids;
    for (const auto& f : lm->poll_fills()) ids.push_back(f.fill_id);
    EXPECT_EQ(ids, cs.ids) << cs.name;
    EXPECT_DOUBLE_EQ(lm->fill_watermark(), now + 1) << cs.name;
  }
}

// How a submission ended: "id:<id>", "unknown:<message>" or "error:<message>".
std::string outcome(LimitlessClient& c, const OrderRequest& r) {
  try {
    return "id:" + c.submit_order(r);
  } catch (const OrderOutcomeUnknown& e) {
    return "unknown:" + e.message();
  } catch (const SdkError& e) {
    return "error:" + e.message();
  }
}

TEST(LimitlessClient, AnUnreadableAnswerIsSettledByTheClientOrderId) {
  struct Case {
    const char* name;
    std::function<zvtest::Reply(int)> post;
    std::function<zvtest::Reply(const std::string& cid)> lookup;
    const char* expect;  // prefix of the outcome
    int posts = 1;
  } cases[] = {
      {"no reply, found", [](int) { return zvtest::stall(); },
       [](const std::string& cid) {
         return respond(200, R"({"results":[{"index":0,"status":"found","orderId":"o-9","clientOrderId":")" + cid +
                                 R"("}]})");
       },
       "id:o-9"},
      {"no reply, found by the nested order", [](int) { return zvtest::stall(); },
       [](const std::string&) {
         return respond(200, R"({"results":[{"index":0,"status":"found","data":{"order":{"id":"o-8"}}}]})");
       },
       "id:o-8"},
      {"no reply, not found yet", [](int) { return zvtest::stall(); },
       [](const std::string&) { return respond(200, R"({"results":[{"index":0,"status":"not_found"}]})"); },
       "unknown:exchange error: limitless: order outcome unknown for market btc-100k (client order id zv-"},
      {"no reply, look-up refused", [](int) { return zvtest::stall(); },
       [](const std::string&) { return respond(503, "busy"); },
       "unknown:exchange error: limitless: order outcome unknown for market btc-100k"},
      {"504, not found: a gateway leaves it open", [](int) { return respond(504, "gw"); },
       [](const std::string&) { return respond(200, R"({"results":[{"index":0,"status":"NOT_FOUND"}]})"); },
       "unknown:exchange error: limitless: order outcome unknown"},
      {"502, found", [](int) { return respond(502, "gw"); },
       [](const std::string&) { return respond(200, R"({"results":[{"status":"found","orderId":"o-7"}]})"); },
       "id:o-7"},
      {"500, not found: rejected", [](int) { return respond(500, "boom"); },
       [](const std::string&) { return respond(200, R"({"results":[{"status":"not_found"}]})"); },
       "error:exchange error: limitless order rejected (500 Internal Server Error): boom"},
      {"429 then 409: the first landed", [](int i) { return i == 0 ? respond(429, "slow") : respond(409, "dup"); },
       [](const std::string&) { return respond(200, R"({"results":[{"status":"found","orderId":"o-6"}]})"); },
       "id:o-6", 2},
      {"409 and the look-up does not show it", [](int) { return respond(409, "dup"); },
       [](const std::string&) { return respond(200, R"({"results":[{"status":"not_found"}]})"); },
       "unknown:exchange error: limitless: order outcome unknown", 1},
      {"201 that does not read, look-up unreadable", [](int) { return respond(201, "<html>"); },
       [](const std::string&) { return respond(200, "[]"); },
       "unknown:exchange error: limitless: order outcome unknown"},
  };
  for (const auto& cs : cases) {
    std::atomic<int> posts{0};
    std::mutex mu;
    std::string cid_sent, cid_looked_up;
    FakeServer s([&](const Recorded& r, int) {
      if (auto fee = fee_reads(r)) return *fee;
      std::lock_guard lk(mu);
      if (r.target == "/orders") {
        cid_sent = std::string(json::parse(r.body).at("clientOrderId").as_string());
        return cs.post(posts++);
      }
      if (r.target == "/orders/status/batch") {
        cid_looked_up = std::string(json::parse(r.body).at("items").at(0).at("clientOrderId").as_string());
        return cs.lookup(cid_looked_up);
      }
      return respond(404, "");
    });
    LimitlessOptions o = quick();
    o.request_timeout = net::Duration{300};
    auto lm = std::make_unique<LimitlessClient>("the-api-key", "12345", std::string(kKey), s.url(""), venue_runtime(),
                                                0.0, o);
    lm->register_exchange_address("btc-100k", kContract);
    const std::string got = outcome(*lm, order());
    EXPECT_EQ(got.rfind(cs.expect, 0), 0u) << cs.name << ": " << got;
    EXPECT_EQ(posts.load(), cs.posts) << cs.name;
    std::lock_guard lk(mu);
    EXPECT_EQ(cid_looked_up, cid_sent) << cs.name;
    EXPECT_EQ(lm->tracked_orders("btc-100k").size(), got.rfind("id:", 0) == 0 ? 1u : 0u) << cs.name;
  }
}

TEST(LimitlessClient, OpenOrdersOfEveryKnownMarket) {
  std::mutex mu;
  std::vector<std::string> targets;
  FakeServer s([&](const Recorded& r, int) {
    if (auto fee = fee_reads(r)) return *fee;
    std::lock_guard lk(mu);
    targets.push_back(r.target);
    if (r.target == "/orders") return respond(201, R"({"order":{"id":"mine"}})");
    if (r.target.rfind("/markets/btc-100k/user-orders", 0) == 0)
      return respond(200, R"({"orders":[{"id":"mine","side":"BUY","price":"0.55","quantity":"10","status":"LIVE"},)"
                          R"({"id":"other","side":1,"price":0.6,"quantity":5,"outcome":"No"},{"price":"0.1"}]})");
    if (r.target.rfind("/markets/eth-5k/user-orders", 0) == 0) return respond(200, R"([])");
    return respond(404, "");
  });
  auto lm = client(s);
  lm->register_exchange_address("eth-5k", kContract);
  lm->submit_order(order());  // side No
  const auto list = lm->list_open_orders();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].order_id, "mine");
  EXPECT_EQ((*list)[0].market_id, "btc-100k");
  EXPECT_EQ((*list)[0].side, Side::No);  // as this client placed it
  EXPECT_EQ((*list)[0].order_side, OrderSide::Buy);
  EXPECT_EQ((*list)[0].price, 0.55);
  EXPECT_EQ((*list)[0].size, 10.0);
  EXPECT_EQ((*list)[1].order_id, "other");
  EXPECT_EQ((*list)[1].order_side, OrderSide::Sell);
  EXPECT_EQ((*list)[1].side, Side::No);
  std::lock_guard lk(mu);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/markets/btc-100k/user-orders?statuses=LIVE&limit=500"),
            targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/markets/eth-5k/user-orders?statuses=LIVE&limit=500"),
            targets.end());
}

TEST(LimitlessClient, AnIncompleteOpenOrderListIsAnError) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    const char* error;
  } cases[] = {
      {"refused", "down", 500,
       "exchange error: limitless: open orders of btc-100k failed (500 Internal Server Error): down"},
      {"unreadable", "<html>", 200, "exchange error: limitless: open order parse error: "},
      {"full", R"({"orders":[{"id":"a"},{"id":"b"}]})", 200,
       "exchange error: limitless: market btc-100k lists 2 open orders, as many as one listing returns; the list "
       "would be incomplete"},
  };
  for (const auto& cs : cases) {
    FakeServer s([&](const Recorded&, int) { return respond(cs.status, cs.reply); });
    LimitlessOptions o = quick();
    o.open_orders_limit = 2;
    LimitlessClient lm("k", "1", std::string(kKey), s.url(""), venue_runtime(), 0.0, o);
    lm.register_exchange_address("btc-100k", kContract);
    const std::string err = error_of([&] { lm.list_open_orders(); });
    EXPECT_EQ(err.rfind(cs.error, 0), 0u) << cs.name << ": " << err;
  }
}

}  // namespace
