// The Kalshi client where C++ reaches what the Python tests cannot: the
// checks before any request, the signer alone, short retry waits and the
// readers' edge rules.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/kalshi/kalshi.hpp"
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
      {0.0099, 1, "exchange error: invalid price for Kalshi: 0.0099"},
      {0.991, 1, "exchange error: invalid price for Kalshi: 0.991"},
      {nan, 1, "exchange error: invalid price for Kalshi: NaN"},
      {0.5, 0, "exchange error: invalid size for Kalshi: 0"},
      {0.5, -1, "exchange error: invalid size for Kalshi: -1"},
      {0.5, nan, "exchange error: invalid size for Kalshi: NaN"},
      {0.5, 0.4, "exchange error: kalshi: order size 0.4 rounds to 0 contracts (minimum 1)"},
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
  EXPECT_TRUE(std::regex_match(h[1].second, std::regex("[0-9]{13}")));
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
  EXPECT_EQ(k.cancel_all(), 0u);
}

TEST(KalshiBodies, MemberOrderAndNumberTexts) {
  auto r = OrderRequest::make("T", Side::Long, OrderSide::Buy, 10, 0.55);
  EXPECT_EQ(kalshi::order_body_legacy(r, 10),
            R"({"ticker":"T","action":"buy","side":"yes","count":10,"time_in_force":"good_till_canceled","yes_price_dollars":"0.5500"})");
  r.order_type = OrderType::Market;
  EXPECT_EQ(kalshi::order_body_legacy(r, 10),
            R"({"ticker":"T","action":"buy","side":"yes","count":10,"time_in_force":"fill_or_kill"})");
  auto n = OrderRequest::make("T", Side::No, OrderSide::Sell, 1, 0.1, OrderType::Limit, TimeInForce::FAK);
  EXPECT_EQ(kalshi::order_body_v2(n, 1, "c"),
            R"({"ticker":"T","client_order_id":"c","side":"bid","count":"1.00","price":"0.9000","time_in_force":"immediate_or_cancel","self_trade_prevention_type":"taker_at_cross"})");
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
