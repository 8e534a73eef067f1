// The Kalshi client where C++ reaches what the Python tests cannot: the
// checks before any request, the signer alone, short retry waits and the
// readers' edge rules.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/factory.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/kalshi/rules.hpp"
#include "net/endpoints.hpp"
#include "live/raw_order_request.hpp"
#include "live/venue_client_kit.hpp"
#include "net/fake_server.hpp"
#include "net/runtime.hpp"

namespace {

using namespace zv;
using zvtest::FakeServer;
using zvtest::error_of;
using zvtest::raw_request;
using zvtest::respond;

struct KeyPair {
  std::string pkcs8, pub;
  KeyPair() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    pkcs8 = text(key, true);
    pub = text(key, false);
    EVP_PKEY_free(key);
  }
  static std::string text(EVP_PKEY* key, bool is_private) {
    BIO* b = BIO_new(BIO_s_mem());
    if (is_private)
      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(b, key);
    char* d = nullptr;
    const long n = BIO_get_mem_data(b, &d);
    std::string out(d, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

const KeyPair& keys() {
  static const KeyPair k;
  return k;
}

KalshiOptions fast() {
  KalshiOptions o;
  o.submit_retry.first_backoff = net::Duration(1);
  o.submit_retry.max_backoff = net::Duration(4);
  // These scripts answer the order requests alone (the grid check has its own tests).
  o.check_market_rules = false;
  // ... and count every request: no stream opens on them.
  o.user_stream = false;
  return o;
}

KalshiClient client(const std::string& base, std::optional<std::string> key_id = "kid",
                    std::optional<std::string> pem = keys().pkcs8) {
  return KalshiClient(std::nullopt, std::move(pem), std::move(key_id), base, net::make_venue_runtime(), fast());
}

bool verify(const std::string& pub, const std::string& msg, const std::string& sig_b64) {
  const auto sig = crypto::base64_decode(sig_b64, crypto::Base64Alphabet::Standard, crypto::Base64Padding::Required);
  BIO* b = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok = sig && EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
                  EVP_DigestVerify(md, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                   msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

TEST(KalshiClient, ChecksBeforeAnyRequest) {
  FakeServer server([](const zvtest::Recorded&, int) { return respond(500); });
  auto k = client(server.url("/trade-api/v2"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double price, size;
    const char* text;
  } cases[] = {
      // every price strictly between 0 and 1 on the venue's resolution may be
      // some market's; the market's own grid is checked by the venue's reply
      {0.0, 1, "validation error: kalshi: price 0 is outside the venue's prices (above 0 and below 1)"},
      {1.0, 1, "validation error: kalshi: price 1 is outside the venue's prices (above 0 and below 1)"},
      {-0.5, 1, "validation error: kalshi: price -0.5 is outside the venue's prices (above 0 and below 1)"},
      {nan, 1, "validation error: kalshi: price NaN is outside the venue's prices (above 0 and below 1)"},
      {0.03125, 1, "validation error: kalshi: price 0.03125 is finer than the venue's price resolution of 0.0001"},
      {0.5, 0, "exchange error: invalid size for Kalshi: 0"},
      {0.5, -1, "exchange error: invalid size for Kalshi: -1"},
      {0.5, nan, "exchange error: invalid size for Kalshi: NaN"},
      // never rounded: the venue would hold another order than the caller's
      {0.5, 0.4, "validation error: kalshi: size 0.4 is not a whole number of contracts (fractions of a contract "
                 "only on markets with fractional trading enabled)"},
      {0.5, 10.5, "validation error: kalshi: size 10.5 is not a whole number of contracts (fractions of a contract "
                  "only on markets with fractional trading enabled)"},
      {0.5, 1e17, "validation error: kalshi: size 100000000000000000 is too large to send as an exact count"},
      {0.5, std::numeric_limits<double>::infinity(),
       "validation error: kalshi: size inf is too large to send as an exact count"},
  };
  for (const auto& c : cases) {
    const auto r = raw_request("T", Side::Yes, OrderSide::Buy, c.size, c.price);
    EXPECT_EQ(error_of([&] { k.submit_order(r); }), c.text);
  }
  EXPECT_EQ(error_of([&] { k.cancel_order(""); }), "exchange error: kalshi: order_id is empty");
  EXPECT_EQ(error_of([&] { k.cancel_order("a/b"); }), "exchange error: kalshi: invalid characters in order_id");
  EXPECT_EQ(error_of([&] { k.cancel_order("a b"); }), "exchange error: kalshi: invalid characters in order_id");
  EXPECT_EQ(server.request_count(), 0);
}

TEST(KalshiClient, SignerHeadersAndSignedPath) {
  auto k = client("https://elsewhere.example/v9");
  const auto h = k.sign_request("GET", "/trade-api/v2/portfolio/fills?cursor=abc");
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"KALSHI-ACCESS-KEY", "kid"}));
  EXPECT_EQ(h[1].first, "KALSHI-ACCESS-TIMESTAMP");
  EXPECT_EQ(h[1].second.size(), 13u);  // unix milliseconds
  EXPECT_TRUE(std::all_of(h[1].second.begin(), h[1].second.end(), [](char c) { return c >= '0' && c <= '9'; }))
      << h[1].second;
  EXPECT_EQ(h[2].first, "KALSHI-ACCESS-SIGNATURE");
  EXPECT_EQ(h[2].second.size(), 344u);
  EXPECT_EQ(h[2].second.substr(342), "==");
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_TRUE(verify(keys().pub, h[1].second + "GET/trade-api/v2/portfolio/fills", h[2].second));
  EXPECT_NE(h[2].second, k.sign_request("GET", "/trade-api/v2/portfolio/fills")[2].second);

  EXPECT_EQ(error_of([&] { client("https://x.example", std::nullopt, std::nullopt).sign_request("GET", "/"); }),
            "exchange error: kalshi: api_key (key_id) required for authenticated requests");
  const std::string no_key = error_of([&] { client("https://x.example", "kid", "junk").sign_request("GET", "/"); });
  EXPECT_EQ(no_key.size(), std::string("exchange error: ").size() + 191);
}

TEST(KalshiClient, RateLimitRetriesThenGivesUp) {
  for (const int limited : {4, 5}) {
    FakeServer server([&](const zvtest::Recorded&, int i) {
      return i < limited ? respond(429, "slow") : respond(201, R"({"order_id":"o-1","remaining_count":"3.00"})");
    });
    auto k = client(server.url("/trade-api/v2"));
    const auto r = OrderRequest::make("T", Side::Yes, OrderSide::Buy, 3, 0.5);
    if (limited == 4) {
      EXPECT_EQ(k.submit_order(r), "o-1");
      EXPECT_EQ(k.tracked_orders("T"), std::vector<std::string>{"o-1"});
    } else {
      EXPECT_EQ(error_of([&] { k.submit_order(r); }),
                "exchange error: kalshi order rejected (429 Too Many Requests): slow");
      EXPECT_TRUE(k.tracked_orders("T").empty());
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (const auto& q : reqs) {
      EXPECT_EQ(q.target, "/trade-api/v2/portfolio/events/orders");
      int content_types = 0;
      for (const auto& [name, value] : q.headers) content_types += name == "Content-Type" || name == "content-type";
      EXPECT_EQ(content_types, 1);
    }
    EXPECT_NE(reqs[0].headers, reqs[1].headers);  // signed afresh
    EXPECT_EQ(reqs[0].body, reqs[4].body);        // one client order id throughout
  }
}

TEST(KalshiClient, OrdersTheVenueReportsFinishedAreNotTracked) {
  FakeServer server([](const zvtest::Recorded&, int i) {
    return i == 0 ? respond(201, R"({"order_id":"filled","fill_count":"2.00","remaining_count":"0.00"})")
                  : respond(404, "{}");
  });
  auto k = client(server.url("/trade-api/v2"));
  EXPECT_EQ(k.submit_order(OrderRequest::make("T", Side::Yes, OrderSide::Buy, 2, 0.5)), "filled");
  EXPECT_TRUE(k.tracked_orders("T").empty());
  EXPECT_EQ(k.cancel_all().canceled, 0u);
}

TEST(KalshiBodies, MemberOrderAndNumberTexts) {
  auto r = OrderRequest::make("T", Side::Long, OrderSide::Buy, 10, 0.55);
  EXPECT_EQ(kalshi::order_body_legacy(r, 1000),
            R"({"ticker":"T","action":"buy","side":"yes","count":10,"time_in_force":"good_till_canceled","yes_price_dollars":"0.5500"})");
  r.order_type = OrderType::Market;
  EXPECT_EQ(kalshi::order_body_legacy(r, 1000),
            R"({"ticker":"T","action":"buy","side":"yes","count":10,"time_in_force":"fill_or_kill"})");
  // a fraction of a contract only as the fixed-point text, in the count's place
  EXPECT_EQ(kalshi::order_body_legacy(r, 1050),
            R"({"ticker":"T","action":"buy","side":"yes","count_fp":"10.50","time_in_force":"fill_or_kill"})");
  auto n = OrderRequest::make("T", Side::No, OrderSide::Sell, 1, 0.1, OrderType::Limit, TimeInForce::FAK);
  EXPECT_EQ(kalshi::order_body_v2(n, 100, "c"),
            R"({"ticker":"T","client_order_id":"c","side":"bid","count":"1.00","price":"0.9000","time_in_force":"immediate_or_cancel","self_trade_prevention_type":"taker_at_cross"})");
  auto d = OrderRequest::make("T", Side::Yes, OrderSide::Buy, 0.07, 0.005);
  EXPECT_EQ(kalshi::order_body_v2(d, 7, "c"),
            R"({"ticker":"T","client_order_id":"c","side":"bid","count":"0.07","price":"0.0050","time_in_force":"good_till_canceled","self_trade_prevention_type":"taker_at_cross"})");
}

TEST(KalshiRules, SizesAreWholeContractsOrHundredthsNeverRounded) {
  struct Case {
    double size;
    bool fractional;
    std::int64_t hundredths;  // 0: refused
  } cases[] = {
      {1, false, 100},      {10, false, 1000},       {0.7 * 10, false, 700},  // float noise of a whole size
      {0.5, false, 0},      {10.5, false, 0},        {10.4, false, 0},       {0.999999, false, 0},
      {0.5, true, 50},      {10.5, true, 1050},      {0.29, true, 29},       {0.01, true, 1},
      {0.005, true, 0},     {10.555, true, 0},       {0.001, true, 0},       {3, true, 300},
  };
  for (const auto& c : cases) {
    if (c.hundredths) {
      EXPECT_EQ(kalshi::contract_hundredths(c.size, c.fractional), c.hundredths) << c.size;
    } else {
      const std::string err = error_of([&] { kalshi::contract_hundredths(c.size, c.fractional); });
      EXPECT_EQ(err.rfind("validation error: kalshi: size ", 0), 0u) << c.size << " " << err;
      EXPECT_NE(err.find(c.fractional ? "not a whole number of hundredths" : "not a whole number of contracts"),
                std::string::npos)
          << err;
    }
  }
  EXPECT_TRUE(kalshi::whole_contracts(7.000000000000001));
  EXPECT_FALSE(kalshi::whole_contracts(7.001));
  EXPECT_FALSE(kalshi::whole_contracts(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(kalshi::count_text(1), "0.01");
  EXPECT_EQ(kalshi::count_text(1050), "10.50");
  EXPECT_EQ(kalshi::count_text(100), "1.00");
}

TEST(KalshiFills, TimeReading) {
  namespace json = boost::json;
  struct Case {
    json::value v;
    double want;
  } cases[] = {
      {json::value("2024-03-01T12:30:45.25Z"), 1709296245.25},
      {json::value("2024-02-29T00:00:00Z"), 1709164800.0},
      {json::value("2023-02-29T00:00:00Z"), 0.0},
      {json::value("2024-13-01T00:00:00Z"), 0.0},
      {json::value("2024-03-01"), 0.0},
      {json::value("2024-03-01T10:00:00+05:00"), 0.0},
      {json::value("1700000000.5"), 1700000000.5},
      {json::value(1700000000), 1700000000.0},
      {json::value(nullptr), 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(kalshi::fill_time(&c.v), c.want) << json::serialize(c.v);
  EXPECT_EQ(kalshi::fill_time(nullptr), 0.0);
}

// Direction and price as Kalshi's "Order direction (outcome_side and book_side)" page gives them
// (docs.kalshi.com/getting_started/order_direction; kalshi_python_sync 3.34.0 models/fill.py): the current
// fields first, on the YES leg; the deprecated ones only without them; nothing assumed, and a dollars text
// that does not read is never passed over for another field.
struct DirectionCase {
  const char* fields;
  bool read;  // whether a direction reads
  Side side;
  OrderSide order_side;
  double price;  // NaN: refused
};

class KalshiDirection : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(KalshiDirection, ReadNeverAssumed) {
  const DirectionCase& c = GetParam();
  const boost::json::value v = boost::json::parse(c.fields);
  std::string why;
  const auto d = kalshi::read_direction(v, &why);
  ASSERT_EQ(d.has_value(), c.read) << c.fields;
  if (!d) {
    EXPECT_FALSE(why.empty());
    return;
  }
  EXPECT_EQ(d->side, c.side) << c.fields;
  EXPECT_EQ(d->order_side, c.order_side) << c.fields;
  const double p = kalshi::price_on(v, d->side, &why);
  if (std::isnan(c.price)) {
    EXPECT_TRUE(std::isnan(p)) << c.fields << " " << p;
    EXPECT_FALSE(why.empty());
  } else {
    EXPECT_DOUBLE_EQ(p, c.price) << c.fields;
  }
}

constexpr double kRefused = std::numeric_limits<double>::quiet_NaN();
INSTANTIATE_TEST_SUITE_P(
    Cases, KalshiDirection,
    ::testing::Values(
        // a NO buy: long NO, an ask on the YES leg at the YES price
        DirectionCase{R"({"outcome_side":"no","book_side":"ask","yes_price_dollars":"0.6000","no_price_dollars":"0.4000"})",
                      true, Side::Yes, OrderSide::Sell, 0.6},
        DirectionCase{R"({"outcome_side":"yes","yes_price_dollars":"0.5600"})", true, Side::Yes, OrderSide::Buy, 0.56},
        DirectionCase{R"({"book_side":"ask","no_price_dollars":"0.4000"})", true, Side::Yes, OrderSide::Sell, 0.6},
        // the current fields win over the deprecated ones
        DirectionCase{R"({"outcome_side":"no","side":"yes","action":"buy","yes_price_dollars":"0.6"})", true,
                      Side::Yes, OrderSide::Sell, 0.6},
        DirectionCase{R"({"outcome_side":"yes","book_side":"ask","yes_price_dollars":"0.5"})", false, Side::Yes,
                      OrderSide::Buy, 0.0},
        DirectionCase{R"({"outcome_side":"maybe","yes_price_dollars":"0.5"})", false, Side::Yes, OrderSide::Buy, 0.0},
        // the deprecated fields, in the order's own terms
        DirectionCase{R"({"side":"no","action":"buy","no_price_dollars":"0.4000"})", true, Side::No, OrderSide::Buy,
                      0.4},
        DirectionCase{R"({"side":"no","action":"sell","no_price":44})", true, Side::No, OrderSide::Sell, 0.44},
        DirectionCase{R"({"purchased_side":"no","yes_price_dollars":"0.3"})", true, Side::Yes, OrderSide::Sell, 0.3},
        // nothing said: nothing assumed
        DirectionCase{R"({"yes_price_dollars":"0.6000"})", false, Side::Yes, OrderSide::Buy, 0.0},
        DirectionCase{R"({"side":"yes","yes_price_dollars":"0.6000"})", false, Side::Yes, OrderSide::Buy, 0.0},
        // a dollars text that does not read refuses, never the integer cents beside it
        DirectionCase{R"({"outcome_side":"yes","yes_price_dollars":"NaN","yes_price":40})", true, Side::Yes,
                      OrderSide::Buy, kRefused},
        DirectionCase{R"({"outcome_side":"yes","yes_price_dollars":"abc","no_price_dollars":"0.6"})", true,
                      Side::Yes, OrderSide::Buy, kRefused},
        DirectionCase{R"({"outcome_side":"yes","yes_price":40})", true, Side::Yes, OrderSide::Buy, 0.4},
        DirectionCase{R"({"outcome_side":"yes"})", true, Side::Yes, OrderSide::Buy, kRefused}));

TEST(KalshiBodies, TheOlderEndpointCarriesTheClientOrderId) {
  const auto r = OrderRequest::make("T", Side::No, OrderSide::Buy, 2, 0.3);
  EXPECT_EQ(kalshi::order_body_legacy(r, 200, "cid-1"),
            R"({"ticker":"T","action":"buy","side":"no","count":2,"time_in_force":"good_till_canceled","no_price_dollars":"0.3000","client_order_id":"cid-1"})");
}

TEST(KalshiRules, GridsFromTheMarketReply) {
  namespace json = boost::json;
  struct Case {
    const char* reply;
    std::vector<std::pair<double, bool>> prices;  // YES price, on the grid
  };
  const std::vector<Case> cases = {
      {R"({"market":{"price_level_structure":"linear_cent","price_ranges":[{"start":"0.0000","end":"1.0000","step":"0.0100"}]}})",
       {{0.55, true}, {0.555, false}, {0.01, true}}},
      // the structure's name alone
      {R"({"market":{"price_level_structure":"tapered_deci_cent"}})",
       {{0.055, true}, {0.0555, false}, {0.105, false}, {0.11, true}, {0.905, true}, {0.9, true}, {0.1, true}}},
      {R"({"market":{"price_level_structure":"deci_cent"}})", {{0.555, true}, {0.5555, false}}},
      // older replies: tick_size in cents
      {R"({"market":{"tick_size":5}})", {{0.55, true}, {0.56, false}}},
      // ranges win over the name
      {R"({"market":{"price_level_structure":"linear_cent","price_ranges":[{"start":"0.00","end":"1.00","step":"0.001"}]}})",
       {{0.555, true}}},
  };
  for (const auto& c : cases) {
    const auto rules = kalshi::read_market_rules(json::parse(c.reply));
    ASSERT_TRUE(rules.has_value()) << c.reply;
    for (const auto& [price, ok] : c.prices) {
      const auto ticks = static_cast<std::int64_t>(std::llround(price * 10'000));
      const std::string err = error_of([&] { kalshi::check_price("T", Side::Yes, ticks, *rules); });
      EXPECT_EQ(err == "no error", ok) << c.reply << " " << price << " " << err;
      // A NO order at 1 - p is held to the same grid, seen from its side.
      const std::string no = error_of([&] { kalshi::check_price("T", Side::No, 10'000 - ticks, *rules); });
      EXPECT_EQ(no == "no error", ok) << c.reply << " NO at " << 1 - price << " " << no;
    }
  }
  EXPECT_FALSE(kalshi::read_market_rules(json::parse(cases[0].reply))->fractional);
  EXPECT_TRUE(kalshi::read_market_rules(json::parse(
                  R"({"market":{"price_level_structure":"deci_cent","fractional_trading_enabled":true}})"))
                  ->fractional);
  // Prices are taken exactly: the tails of the finer grids included.
  for (const auto& [price, ticks] : std::vector<std::pair<double, std::int64_t>>{
           {0.005, 50}, {0.995, 9950}, {0.001, 10}, {0.0001, 1}, {0.9999, 9999}, {0.555, 5550}, {0.1 + 0.2, 3000}})
    EXPECT_EQ(kalshi::price_ticks(price), ticks) << price;
  for (const char* none : {R"({"market":{}})", R"({"market":{"price_level_structure":"new_kind"}})",
                           R"({"market":{"price_ranges":[{"start":"0.5","end":"0.1","step":"0.01"}]}})", "[]"})
    EXPECT_FALSE(kalshi::read_market_rules(json::parse(none)).has_value()) << none;
}

// A scripted venue: order creation as `on_order` says, and the order listing
// from `orders` (every order the venue took, with its client order id).
struct ScriptedKalshi {
  std::mutex mu;
  std::vector<std::string> cids;
  std::function<zvtest::Reply()> on_order;
  std::function<zvtest::Reply(const std::string& query)> on_list;

  zvtest::Reply serve(const zvtest::Recorded& r) {
    std::lock_guard lk(mu);
    if (r.method == "POST") {
      cids.push_back(std::string(boost::json::parse(r.body).at("client_order_id").as_string()));
      return on_order();
    }
    if (r.target.rfind("/trade-api/v2/portfolio/orders", 0) == 0) return on_list(r.target);
    return respond(404, "{}");
  }
};

KalshiOptions quick() {
  KalshiOptions o = fast();
  o.request_timeout = net::Duration(400);
  return o;
}

TEST(KalshiClient, ATimeOutAfterSendingIsSettledByTheClientOrderId) {
  ScriptedKalshi v;
  v.on_order = [] { return zvtest::stall(); };
  v.on_list = [&](const std::string& query) {
    EXPECT_NE(query.find("ticker=T&min_ts="), std::string::npos) << query;
    return respond(200, R"({"orders":[{"order_id":"other","client_order_id":"x"},{"order_id":"found-1","client_order_id":")" +
                            v.cids.at(0) + R"(","status":"resting","remaining_count_fp":"3.00"}],"cursor":""})");
  };
  FakeServer server([&](const zvtest::Recorded& r, int) { return v.serve(r); });
  KalshiClient k(std::nullopt, keys().pkcs8, "kid", server.url("/trade-api/v2"), net::make_venue_runtime(), quick());
  EXPECT_EQ(k.submit_order(OrderRequest::make("T", Side::Yes, OrderSide::Buy, 3, 0.5)), "found-1");
  EXPECT_EQ(k.tracked_orders("T"), std::vector<std::string>{"found-1"});
}

TEST(KalshiClient, AnOrderNotListedAfterATimeOutIsUnknownNotRejected) {
  ScriptedKalshi v;
  v.on_order = [] { return zvtest::stall(); };
  v.on_list = [](const std::string&) { return respond(200, R"({"orders":[],"cursor":""})"); };
  FakeServer server([&](const zvtest::Recorded& r, int) { return v.serve(r); });
  KalshiClient k(std::nullopt, keys().pkcs8, "kid", server.url("/trade-api/v2"), net::make_venue_runtime(), quick());
  try {
    k.submit_order(OrderRequest::make("T", Side::Yes, OrderSide::Buy, 3, 0.5));
    ADD_FAILURE() << "no error";
  } catch (const OrderOutcomeUnknown& e) {
    EXPECT_NE(e.message().find("timed out after the request was sent"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("order outcome unknown (client_order_id " + v.cids.at(0) + ")"), std::string::npos);
  }
  EXPECT_EQ(v.cids.size(), 1u);  // never resent
  EXPECT_TRUE(k.tracked_orders("T").empty());
}

TEST(KalshiClient, ListsEveryRestingOrderInItsOwnTerms) {
  std::vector<std::string> listings;
  std::mutex mu;
  FakeServer server([&](const zvtest::Recorded& r, int) {
    std::lock_guard lk(mu);
    if (r.method == "POST") return respond(201, R"({"order_id":"n-1","remaining_count":"2.00"})");
    listings.push_back(r.target);
    if (r.target.find("cursor=") == std::string::npos)
      return respond(200, R"({"orders":[
        {"order_id":"a","ticker":"T1","side":"no","action":"sell","no_price_dollars":"0.4400","initial_count_fp":"10.00","fill_count_fp":"4.00","remaining_count_fp":"6.00"},
        {"order_id":"b","ticker":"T2","side":"yes","action":"buy","yes_price":56,"initial_count":3,"fill_count":0},
        {"order_id":"c","ticker":"T5","outcome_side":"no","book_side":"ask","yes_price_dollars":"0.6100","no_price_dollars":"0.3900","initial_count_fp":"4.00","fill_count_fp":"0.00"},
        {"order_id":"d","ticker":"T6","yes_price_dollars":"0.5000","initial_count_fp":"1.00"}
      ],"cursor":"p 2"})");
    return respond(200, R"({"orders":[
        {"order_id":"n-1","ticker":"T3","outcome_side":"no","book_side":"ask","yes_price_dollars":"0.7000","no_price_dollars":"0.3000","fill_count_fp":"0.00","remaining_count_fp":"2.00"},
        {"order_id":"","ticker":"T4"}
      ],"cursor":""})");
  });
  KalshiClient k(std::nullopt, keys().pkcs8, "kid", server.url("/trade-api/v2"), net::make_venue_runtime(), fast());
  // A NO order goes out as its YES mirror; it is listed as the NO order it is.
  EXPECT_EQ(k.submit_order(OrderRequest::make("T3", Side::No, OrderSide::Buy, 2, 0.3)), "n-1");
  const auto listed = k.list_open_orders();
  ASSERT_TRUE(listed.has_value());
  // "d" states no direction: left out, never taken for a YES buy.
  ASSERT_EQ(listed->size(), 4u);
  const auto& a = (*listed)[0];
  EXPECT_EQ(a.order_id, "a");
  EXPECT_EQ(a.market_id, "T1");
  EXPECT_EQ(a.side, Side::No);
  EXPECT_EQ(a.order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ(a.price, 0.44);
  EXPECT_DOUBLE_EQ(a.size, 10.0);
  EXPECT_DOUBLE_EQ(a.filled_size, 4.0);
  const auto& b = (*listed)[1];
  EXPECT_EQ(b.side, Side::Yes);
  EXPECT_EQ(b.order_side, OrderSide::Buy);
  EXPECT_DOUBLE_EQ(b.price, 0.56);
  EXPECT_DOUBLE_EQ(b.size, 3.0);
  // the current shape: outcome_side no is an ask on the YES leg, at its YES price
  const auto& c = (*listed)[2];
  EXPECT_EQ(c.order_id, "c");
  EXPECT_EQ(c.side, Side::Yes);
  EXPECT_EQ(c.order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ(c.price, 0.61);
  EXPECT_DOUBLE_EQ(c.size, 4.0);
  const auto& n = (*listed)[3];
  EXPECT_EQ(n.side, Side::No);
  EXPECT_EQ(n.order_side, OrderSide::Buy);
  EXPECT_DOUBLE_EQ(n.price, 0.3);
  EXPECT_DOUBLE_EQ(n.size, 2.0);
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0], "/trade-api/v2/portfolio/orders?status=resting");
  EXPECT_EQ(listings[1], "/trade-api/v2/portfolio/orders?status=resting&cursor=p+2");
}

TEST(KalshiClient, AnUnreadableListingIsAnError) {
  FakeServer server([](const zvtest::Recorded&, int) { return respond(200, R"({"orders":"nope"})"); });
  auto k = client(server.url("/trade-api/v2"));
  EXPECT_EQ(error_of([&] { k.list_open_orders(); }).rfind("exchange error: kalshi: order listing without an orders list", 0), 0u);
}

TEST(KalshiClient, FillHistoryStartsWhereTheFactoryIsTold) {
  const double since = 1'765'000'000.0;
  std::vector<std::string> targets;
  std::mutex mu;
  FakeServer server([&](const zvtest::Recorded& r, int) {
    std::lock_guard lk(mu);
    targets.push_back(r.target);
    // Newest first; the venue would page on into older fills.
    return respond(200, R"({"fills":[
      {"fill_id":"after","order_id":"o","ticker":"T","outcome_side":"yes","book_side":"bid","count_fp":"1.00","yes_price_dollars":"0.5000","ts":1765000100},
      {"fill_id":"at","order_id":"o","ticker":"T","outcome_side":"yes","book_side":"bid","count_fp":"1.00","yes_price_dollars":"0.5000","ts":1765000000},
      {"fill_id":"before","order_id":"o","ticker":"T","outcome_side":"yes","book_side":"bid","count_fp":"1.00","yes_price_dollars":"0.5000","ts":1764999999}
    ],"cursor":"more"})");
  });
  VenueSettings settings;
  settings.exchange_type = "kalshi";
  settings.exchange_key = "kid";
  settings.password = keys().pkcs8;
  settings.api_url = server.url("/trade-api/v2");
  // The script answers the fill listing alone: no stream opens on it.
  ::setenv("ZORVANE_KALSHI_USER_STREAM", "0", 1);
  const auto k = build_venue(*find_venue_kind("kalshi"), settings,
                             VenueContext([] { return zvtest::venue_runtime(); }, since));
  ::unsetenv("ZORVANE_KALSHI_USER_STREAM");
  // The fills' order is the journal's own (a fill of no order of ours is another program's).
  Order o;
  o.id = "o";
  o.market_id = "T";
  o.size = 10.0;
  o.status = OrderStatus::Submitted;
  k->resume_orders({o});
  const auto fills = k->poll_fills();
  ASSERT_EQ(fills.size(), 2u);  // at and after the given time, not before, in the order they happened
  EXPECT_EQ(fills[0].fill_id, "at");
  EXPECT_EQ(fills[1].fill_id, "after");
  EXPECT_EQ(targets.size(), 1u);  // the older fill ends the poll

  // Without it, the history starts when the client is made: all three are older.
  auto fresh = client(server.url("/trade-api/v2"));
  EXPECT_GE(fresh.history_start(), since);
  EXPECT_TRUE(fresh.poll_fills().empty());
}

}  // namespace

namespace {

TEST(KalshiCoinbaseHosts, FixedHostsComeFromTheEndpointTable) {
  const char* before = std::getenv("ZORVANE_ENDPOINTS");
  const std::string saved = before ? before : "";
  ::setenv("ZORVANE_ENDPOINTS", "kalshi=http://127.0.0.1:9/trade-api/v2,coinbase=http://127.0.0.1:9/api/v3/brokerage", 1);
  zv::net::reset_endpoints();
  const auto rt = zv::net::make_venue_runtime();
  EXPECT_EQ(zv::KalshiClient(std::nullopt, std::nullopt, std::nullopt, std::nullopt, rt).base_url(),
            "http://127.0.0.1:9/trade-api/v2");
  EXPECT_EQ(zv::CoinbaseClient("", "", std::nullopt, rt).base_url(), "http://127.0.0.1:9/api/v3/brokerage");
  if (before)
    ::setenv("ZORVANE_ENDPOINTS", saved.c_str(), 1);
  else
    ::unsetenv("ZORVANE_ENDPOINTS");
  zv::net::reset_endpoints();
  if (!before) {
    EXPECT_EQ(zv::KalshiClient(std::nullopt, std::nullopt, std::nullopt, std::nullopt, rt).base_url(),
              zv::KalshiClient::kDefaultBase);
  }
}

}  // namespace

namespace {

// The private stream's host: the venue's own base keeps the kalshi_ws host, another base has its stream on
// its own host, and a kalshi_ws host named in ZORVANE_ENDPOINTS wins over both.
TEST(KalshiUserStream, UrlFollowsTheBase) {
  const char* before = std::getenv("ZORVANE_ENDPOINTS");
  const std::string saved = before ? before : "";
  struct Case {
    const char* endpoints;  // nullptr: none named
    std::string base;
    std::string url;
  };
  const Case cases[] = {
      {nullptr, zv::KalshiClient::kDefaultBase, "wss://external-api-ws.kalshi.com/trade-api/ws/v2"},
      // the shared host the venue also supports keeps its own stream
      {nullptr, "https://api.elections.kalshi.com/trade-api/v2", "https://api.elections.kalshi.com/trade-api/ws/v2"},
      {nullptr, "https://demo-api.kalshi.co/trade-api/v2", "https://demo-api.kalshi.co/trade-api/ws/v2"},
      {nullptr, "http://127.0.0.1:9/prefix/trade-api/v2/", "http://127.0.0.1:9/prefix/trade-api/ws/v2"},
      {"kalshi_ws=http://127.0.0.1:9", "https://demo-api.kalshi.co/trade-api/v2", "http://127.0.0.1:9/trade-api/ws/v2"},
      {"kalshi_ws=http://127.0.0.1:9", zv::KalshiClient::kDefaultBase, "http://127.0.0.1:9/trade-api/ws/v2"},
  };
  for (const Case& c : cases) {
    if (c.endpoints)
      ::setenv("ZORVANE_ENDPOINTS", c.endpoints, 1);
    else
      ::unsetenv("ZORVANE_ENDPOINTS");
    zv::net::reset_endpoints();
    EXPECT_EQ(zv::kalshi::user_stream_url(c.base), c.url) << c.base;
  }
  if (before)
    ::setenv("ZORVANE_ENDPOINTS", saved.c_str(), 1);
  else
    ::unsetenv("ZORVANE_ENDPOINTS");
  zv::net::reset_endpoints();
}

}  // namespace
