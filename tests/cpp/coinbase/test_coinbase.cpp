// The Coinbase client where C++ reaches what the Python tests cannot: the
// token's exact bytes, checks before any request, short retry waits and the
// number and time texts outside the engine's price range.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/factory.hpp"
#include "exchanges/live/brokerage.hpp"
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

const std::string& pem() {
  static const std::string p = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* d = nullptr;
    const long n = BIO_get_mem_data(b, &d);
    std::string out(d, static_cast<std::size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(key);
    return out;
  }();
  return p;
}

CoinbaseClient client(const std::string& base, std::string key_name = "organizations/o/apiKeys/k") {
  CoinbaseOptions o;
  o.submit_retry.first_backoff = net::Duration(1);
  o.submit_retry.max_backoff = net::Duration(4);
  return CoinbaseClient(std::move(key_name), pem(), base, net::make_venue_runtime(), o);
}

std::string decode_part(const std::string& part) {
  const auto raw = crypto::base64_decode(part, crypto::Base64Alphabet::UrlSafe, crypto::Base64Padding::None);
  return raw ? std::string(raw->begin(), raw->end()) : "(bad base64)";
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Takes `text` off the front of `rest` when it starts so.
bool take(std::string_view& rest, std::string_view text) {
  if (!rest.starts_with(text)) return false;
  rest.remove_prefix(text.size());
  return true;
}

// Takes a run of decimal digits (one at least) off the front of `rest`.
std::optional<long long> take_digits(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && n < 18 && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
  if (n == 0) return std::nullopt;
  const long long v = std::stoll(std::string(rest.substr(0, n)));
  rest.remove_prefix(n);
  return v;
}

TEST(CoinbaseToken, HeaderAndClaimsExactly) {
  auto c = client("https://other.example/api/v3/brokerage");
  const std::string t = c.make_token("GET", "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=100");
  const auto d1 = t.find('.'), d2 = t.rfind('.');
  const std::string header = decode_part(t.substr(0, d1));
  const std::string claims = decode_part(t.substr(d1 + 1, d2 - d1 - 1));
  // The header and claims byte for byte, the nonce and times aside.
  const std::string kid = R"({"typ":"JWT","alg":"ES256","kid":"organizations/o/apiKeys/k","nonce":")";
  ASSERT_EQ(header.size(), kid.size() + 32 + 2) << header;
  EXPECT_EQ(header.substr(0, kid.size()), kid);
  EXPECT_TRUE(std::all_of(header.begin() + kid.size(), header.end() - 2, is_lower_hex)) << header;
  EXPECT_EQ(header.substr(header.size() - 2), "\"}");
  std::string_view rest = claims;
  ASSERT_TRUE(take(rest, R"({"sub":"organizations/o/apiKeys/k","iss":"cdp","nbf":)")) << claims;
  const auto nbf = take_digits(rest);
  ASSERT_TRUE(nbf && take(rest, R"(,"exp":)")) << claims;
  const auto exp = take_digits(rest);
  ASSERT_TRUE(exp && take(rest, R"(,"uri":"GET api.coinbase.com/api/v3/brokerage/orders/historical/batch"})"))
      << claims;
  EXPECT_TRUE(rest.empty()) << claims;
  EXPECT_EQ(*exp - *nbf, 120);
  EXPECT_NE(t.substr(0, d1), c.make_token("GET", "/api/v3/brokerage/orders/historical/batch").substr(0, d1));
}

TEST(CoinbaseClient, ChecksBeforeAnyRequest) {
  FakeServer server([](const zvtest::Recorded&, int) { return respond(500); });
  auto c = client(server.url("/api/v3/brokerage"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double size, price;
    const char* text;
  } cases[] = {
      {nan, 1, "exchange error: invalid size for Coinbase: NaN"},
      {-0.0, 1, "exchange error: invalid size for Coinbase: -0"},
      {INFINITY, 1, "exchange error: invalid size for Coinbase: inf"},
      {1, 0, "exchange error: invalid price for Coinbase limit order: 0"},
      {1, -INFINITY, "exchange error: invalid price for Coinbase limit order: -inf"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(error_of([&] { c.submit_order(raw_request("BTC-USD", Side::Long, OrderSide::Buy, k.size, k.price)); }),
              k.text);
  EXPECT_EQ(error_of([&] { c.cancel_order(""); }), "exchange error: coinbase: order_id is empty");
  EXPECT_EQ(error_of([&] { c.cancel_order("a/b"); }), "exchange error: coinbase: invalid characters in order_id");
  EXPECT_EQ(server.request_count(), 0);
}

TEST(CoinbaseClient, RateLimitRetriesThenGivesUp) {
  for (const int limited : {4, 5}) {
    FakeServer server([&](const zvtest::Recorded& r, int i) {
      // After retried 429s the order is looked up by its client id: none here.
      if (r.method == "GET") return respond(200, R"({"orders":[],"has_next":false,"cursor":""})");
      return i < limited ? respond(429, "slow") : respond(200, R"({"success_response":{"order_id":"x-1"}})");
    });
    auto c = client(server.url("/api/v3/brokerage"));
    const auto r = OrderRequest::make("BTC-USD", Side::Long, OrderSide::Sell, 0.1, 0.5);
    if (limited == 4)
      EXPECT_EQ(c.submit_order(r), "x-1");
    else
      EXPECT_EQ(error_of([&] { c.submit_order(r); }),
                "exchange error: coinbase order rejected (429 Too Many Requests): slow");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), limited == 4 ? 5u : 6u);
    EXPECT_EQ(reqs[0].body, reqs[4].body);
    EXPECT_EQ(reqs[0].target, "/api/v3/brokerage/orders");
    if (limited == 5) {
      EXPECT_EQ(reqs[5].target.rfind("/api/v3/brokerage/orders/historical/batch?", 0), 0u);
    }
  }
}

TEST(CoinbaseBodies, NumberTexts) {
  const auto body = [](double size, double price) {
    return coinbase::order_body(OrderRequest::make("BTC-USD", Side::Long, OrderSide::Buy, size, price), "c");
  };
  EXPECT_EQ(body(3.0, 0.125),
            R"({"client_order_id":"c","product_id":"BTC-USD","side":"BUY","order_configuration":{"limit_limit_gtc":{"base_size":"3","limit_price":"0.125"}}})");
  EXPECT_NE(body(1e-7, 0.004).find(R"("base_size":"0.0000001","limit_price":"0.004")"), std::string::npos);
  EXPECT_NE(body(0.5, 64123.37).find(R"("limit_price":"64123.37")"), std::string::npos);
}

TEST(CoinbaseFills, TradeTimeReading) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2024-03-01T12:30:45.25Z", 1709296245.25},
      {"  2024-02-29T00:00:00Z ", 1709164800.0},
      {"2024-03-01T17:30:45+05:00", 1709296245.0},
      {"2024-03-01T07:30:45-05:00", 1709296245.0},
      {"1700000000.5", 1700000000.5},
      {"2024-13-01T00:00:00Z", 0.0},
      {"2024-03-01", 0.0},
      {"", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(coinbase::parse_trade_time(c.text), c.want) << c.text;
}

// Built the way the engine builds it (the venue table), with or without the
// engine's fills_since.
std::unique_ptr<Exchange> built(const std::string& base, std::optional<double> since) {
  VenueSettings s;
  s.exchange_type = "coinbase";
  s.exchange_key = "organizations/o/apiKeys/k";
  s.exchange_secret = pem();
  s.api_url = base;
  return build_venue(*find_venue_kind("coinbase"), s,
                     VenueContext([] { return zvtest::venue_runtime(); }, since));
}

TEST(CoinbaseFillHistory, StartsAtFillsSinceOrAtConstruction) {
  const double now = now_unix(), before = now - 7200, since = now - 3600, down = now - 1800;
  const auto fill = [](const char* id, double t) {
    return std::string(R"({"trade_id":")") + id + R"(","order_id":"o","product_id":"BTC-USD","price":"2",)" +
           R"("size":"1","commission":"0","side":"BUY","trade_time":")" + brokerage::format_iso_millis(t) + R"("})";
  };
  // Newest first, as the venue lists them.
  const std::string body = R"({"fills":[)" + fill("down", down) + "," + fill("before", before) + R"(],"cursor":"more"})";
  FakeServer server([&](const zvtest::Recorded&, int) { return respond(200, body); });
  // The journal's open order the fills belong to, taken back as a restart
  // does (fills of an order the client never knew are not its to book).
  Order o;
  o.id = "o";
  o.market_id = "BTC-USD";
  o.side = Side::Long;
  o.size = o.remaining_size = 10.0;
  auto fresh = built(server.url("/api/v3/brokerage"), std::nullopt);
  fresh->resume_orders({o});
  EXPECT_TRUE(fresh->poll_fills().empty());
  auto restarted = built(server.url("/api/v3/brokerage"), since);
  restarted->resume_orders({o});
  const auto fills = restarted->poll_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].fill_id, "down");
  // A fill from before the start ends the paging: one page per poll here.
  EXPECT_EQ(server.request_count(), 2);
}

TEST(CoinbaseOpenOrders, ListsEveryPage) {
  FakeServer server([](const zvtest::Recorded& r, int) {
    if (r.target.find("order_status=PENDING&order_status=QUEUED&order_status=EDIT_QUEUED&order_status=CANCEL_QUEUED") !=
        std::string::npos)
      return respond(200, R"({"orders":[{"order_id":"c","product_id":"BTC-USD","side":"BUY","status":"QUEUED",
        "filled_size":"0","order_configuration":{"limit_limit_gtc":{"base_size":"1","limit_price":"59000"}}}],
        "has_next":false,"cursor":""})");
    if (r.target.find("cursor=") == std::string::npos)
      return respond(200, R"({"orders":[{"order_id":"a","product_id":"BTC-USD","side":"BUY","status":"OPEN",
        "filled_size":"0.1","order_configuration":{"limit_limit_gtc":{"base_size":"0.5","limit_price":"60000"}}}],
        "has_next":true,"cursor":"c2"})");
    return respond(200, R"({"orders":[{"order_id":"b","product_id":"ETH-USD","side":"SELL","status":"OPEN",
      "filled_size":"0","order_configuration":{"limit_limit_gtd":{"base_size":"2","limit_price":"3000.5",
      "end_time":"2030-01-01T00:00:00Z"}}}],"has_next":false,"cursor":""})");
  });
  const auto open = built(server.url("/api/v3/brokerage"), std::nullopt)->list_open_orders();
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 3u);
  EXPECT_EQ((*open)[0].order_id, "a");
  EXPECT_DOUBLE_EQ((*open)[0].size, 0.5);
  EXPECT_DOUBLE_EQ((*open)[0].price, 60000.0);
  EXPECT_DOUBLE_EQ((*open)[0].filled_size, 0.1);
  EXPECT_EQ((*open)[1].market_id, "ETH-USD");
  EXPECT_EQ((*open)[1].order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ((*open)[1].price, 3000.5);
  // An order not yet on the book (queued) is live too.
  EXPECT_EQ((*open)[2].order_id, "c");
  EXPECT_DOUBLE_EQ((*open)[2].size, 1.0);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=100");
  EXPECT_EQ(reqs[1].target, "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=100&cursor=c2");
  FakeServer down([](const zvtest::Recorded&, int) { return respond(503, "down"); });
  EXPECT_EQ(error_of([&] { built(down.url("/api/v3/brokerage"), std::nullopt)->list_open_orders(); }),
            "exchange error: coinbase open orders failed (503 Service Unavailable): down");
}

}  // namespace
