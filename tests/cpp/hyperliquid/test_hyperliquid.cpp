// Hyperliquid: the MessagePack bytes an action hashes to, the decimal texts,
// the price grid, and the client against a scripted loopback server (nonces,
// cancel confirmation, fills).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "crypto/keccak.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/hyperliquid/rules.hpp"
#include "exchanges/hyperliquid/signing.hpp"
#include "live/venue_client_kit.hpp"
#include "net/fake_server.hpp"
#include "net/runtime.hpp"

namespace {

using namespace zv;
using zvtest::venue_runtime;
using zvtest::FakeServer;
using zvtest::Recorded;
using zvtest::Reply;
using zvtest::respond;
namespace json = boost::json;

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

std::string hex(const std::vector<std::uint8_t>& b) { return crypto::hex_encode(b); }

TEST(HyperliquidMsgpack, ShortestFormsInMemberOrder) {
  struct Case {
    json::value v;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {json::object{{"type", "order"}}, "81a474797065a56f72646572"},
      {json::value(std::uint64_t{0}), "00"},
      {json::value(std::uint64_t{127}), "7f"},
      {json::value(std::uint64_t{128}), "cc80"},
      {json::value(std::uint64_t{65535}), "cdffff"},
      {json::value(std::uint64_t{65536}), "ce00010000"},
      {json::value(std::uint64_t{1} << 32), "cf0000000100000000"},
      {json::value(std::int64_t{5}), "05"},
      {json::value(std::int64_t{-1}), "ff"},
      {json::value(std::int64_t{-32}), "e0"},
      {json::value(std::int64_t{-33}), "d0df"},
      {json::value(std::int64_t{-129}), "d1ff7f"},
      {json::value(std::int64_t{-40000}), "d2ffff63c0"},
      {json::value(0.5), "cb3fe0000000000000"},
      {json::value(true), "c3"},
      {json::value(false), "c2"},
      {json::value(nullptr), "c0"},
      {json::value(std::string(32, 'x')), [] {
        std::string h = "d920";
        for (int i = 0; i < 32; ++i) h += "78";
        return h;
      }()},
      {json::array{std::uint64_t{1}, "a"}, "9201a161"},
      // members stay in insertion order, not sorted
      {json::object{{"b", 1}, {"a", 2}}, "82a16201a16102"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(hex(hyperliquid::pack_action(cases[i].v)), cases[i].bytes) << i;
  // 16 members switch to map 16, 16 elements to array 16.
  json::object wide;
  json::array long_array;
  for (int i = 0; i < 16; ++i) {
    wide[std::string(1, static_cast<char>('a' + i))] = i;
    long_array.push_back(i);
  }
  EXPECT_EQ(hex(hyperliquid::pack_action(wide)).substr(0, 6), "de0010");
  EXPECT_EQ(hex(hyperliquid::pack_action(long_array)).substr(0, 6), "dc0010");
}

TEST(HyperliquidMsgpack, ConnectionIdHashesNonceAndVault) {
  const json::value action = json::object{{"type", "order"}};
  const std::vector<std::uint8_t> packed = hyperliquid::pack_action(action);
  std::vector<std::uint8_t> plain = packed;
  for (std::uint8_t b : {0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}) plain.push_back(b);  // 1.7e12
  std::vector<std::uint8_t> with_vault = plain;
  plain.push_back(0x00);
  crypto::Address vault{};
  vault.fill(0xAB);
  with_vault.push_back(0x01);
  with_vault.insert(with_vault.end(), vault.begin(), vault.end());
  EXPECT_EQ(hyperliquid::action_connection_id(action, 1'700'000'000'000ULL, std::nullopt), crypto::keccak256(plain));
  EXPECT_EQ(hyperliquid::action_connection_id(action, 1'700'000'000'000ULL, vault), crypto::keccak256(with_vault));
  // The source letter is part of what is signed.
  const auto id = crypto::keccak256(plain);
  EXPECT_NE(hyperliquid::agent_digest(id, true), hyperliquid::agent_digest(id, false));
}

TEST(HyperliquidText, FormatDecimalText) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0.5, "0.5"},           {100.0, "100"},       {0.987654321, "0.98765432"}, {2.675, "2.675"},
      {0.1 + 0.2, "0.3"},     {1e-9, "0"},          {-1e-9, "0"},                {-0.0, "0"},
      {-2.5, "-2.5"},         {0.001953125, "0.00195312"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(hyperliquid::format_decimal_text(v), want) << v;
}

TEST(HyperliquidText, PricesLandOnTheVenueGrid) {
  struct Case {
    double price;
    unsigned sz_decimals;
    bool spot;
    const char* want;
  };
  const std::vector<Case> cases = {
      {67543.5 * 1.05, 5, false, "70921"},  // 70920.675: five figures, whole
      {67543.5 * 0.95, 5, false, "64166"},
      {1234.56, 0, false, "1234.6"},        // five significant figures
      {123456.7, 0, false, "123457"},       // whole prices are always allowed
      {0.00123456, 0, false, "0.001235"},   // six decimals for perpetuals
      {0.012345, 1, false, "0.01235"},      // 6 - szDecimals
      {0.0001234567, 0, true, "0.00012346"},  // eight decimals for spot
      {0.0001234567, 3, true, "0.00012"},   // 8 - 3
      {2.1, 2, false, "2.1"},
      {99999.7, 0, false, "100000"},
  };
  for (const auto& c : cases) {
    auto p = hyperliquid::round_price_to_grid(c.price, c.sz_decimals, c.spot);
    ASSERT_TRUE(p.has_value()) << c.price;
    EXPECT_EQ(hyperliquid::format_decimal_text(*p), c.want) << c.price;
  }
  EXPECT_FALSE(hyperliquid::round_price_to_grid(0.0000001, 5, false).has_value());  // rounds to zero
  EXPECT_FALSE(hyperliquid::round_price_to_grid(std::nan(""), 0, false).has_value());
}

TEST(HyperliquidText, FallbackFillIdsComeFromTheTrade) {
  const auto a = hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, true, 0);
  EXPECT_EQ(a, hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, true, 0));
  EXPECT_EQ(a.rfind("hl_fill_", 0), 0u);
  for (const auto& other : {hyperliquid::content_fill_id("hl_fill_", "8", 1000.0, 2.5, 1.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1001.0, 2.5, 1.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.6, 1.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 2.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, false, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, true, 1)})
    EXPECT_NE(a, other);
}

// ---------------------------------------------------------------------------
// The client against a scripted server

const char* kMeta = R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4}]})";
const char* kSpot = R"({"tokens":[],"universe":[]})";

json::value body_of(const Recorded& r) { return json::parse(r.body); }

TEST(HyperliquidClient, NoncesStrictlyIncrease) {
  FakeServer s([](const Recorded&, int) { return respond(500); });
  HyperliquidClient c(kKey, false, s.url(""), std::nullopt, venue_runtime());
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t n = c.next_nonce();
    EXPECT_GT(n, last);
    last = n;
  }
}

TEST(HyperliquidClient, CancelSucceedsOnlyOnTheVenuesConfirmation) {
  struct Case {
    const char* reply;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})", nullptr},
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"Order was never placed, already canceled, or filled."}]}}})",
       "exchange error: hyperliquid: cancel rejected: Order was never placed, already canceled, or filled."},
      {R"({"status":"err","response":"User or API Wallet does not exist."})",
       "exchange error: hyperliquid: cancel rejected: User or API Wallet does not exist."},
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[]}}})",
       "exchange error: hyperliquid: cancel rejected: "
       R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[]}}})"},
  };
  for (const auto& c : cases) {
    std::atomic<int> exchange_posts{0};
    FakeServer s([&](const Recorded& r, int) {
      if (r.target == "/info") {
        const auto b = body_of(r);
        return respond(200, b.at("type").as_string() == "meta" ? kMeta : kSpot);
      }
      const int n = exchange_posts++;
      if (n == 0)
        return respond(200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":42}}]}}})");
      return respond(200, c.reply);
    });
    HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime());
    const std::string oid = client.submit_order(OrderRequest::make("BTC", Side::Long, OrderSide::Buy, 0.01, 60000.0));
    EXPECT_EQ(oid, "42");
    std::string err = "none";
    try {
      client.cancel_order(oid);
    } catch (const SdkError& e) {
      err = e.message();
    }
    if (c.error) {
      EXPECT_EQ(err, c.error);
      // A refused cancel leaves the order known and tracked.
      EXPECT_EQ(client.tracked_orders("BTC"), std::vector<std::string>{"42"});
      EXPECT_EQ(client.market_of("42"), "BTC");
    } else {
      EXPECT_EQ(err, "none");
      EXPECT_TRUE(client.tracked_orders("BTC").empty());
      EXPECT_FALSE(client.market_of("42").has_value());
    }
  }
}

TEST(HyperliquidClient, CancelAllSendsOneCancelPerOrderAndKeepsFailures) {
  std::atomic<int> placed{0};
  std::vector<std::string> cancel_bodies;
  std::mutex mu;
  FakeServer s([&](const Recorded& r, int) {
    if (r.target == "/info") {
      const auto b = body_of(r);
      return respond(200, b.at("type").as_string() == "meta" ? kMeta : kSpot);
    }
    const auto b = body_of(r);
    const auto& action = b.at("action").as_object();
    if (action.at("type").as_string() == "order") {
      const int n = ++placed;
      return respond(200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":)" +
                              std::to_string(100 + n) + "}}]}}}");
    }
    std::lock_guard lk(mu);
    cancel_bodies.push_back(json::serialize(action));
    const auto o = action.at("cancels").as_array()[0].as_object().at("o").to_number<std::uint64_t>();
    if (o == 102)
      return respond(200, R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"already filled"}]}}})");
    return respond(200, R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})");
  });
  HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime());
  for (int i = 0; i < 3; ++i)
    client.submit_order(OrderRequest::make(i == 2 ? "ETH" : "BTC", Side::Long, OrderSide::Buy, 1.0, 10.0));
  EXPECT_EQ(client.cancel_all(), 2u);
  EXPECT_EQ(cancel_bodies.size(), 3u);  // one per order, by its venue id
  EXPECT_EQ(client.market_of("102"), "BTC");
  EXPECT_EQ(client.tracked_orders("BTC"), std::vector<std::string>{"102"});
  EXPECT_FALSE(client.market_of("101").has_value());
  EXPECT_FALSE(client.market_of("103").has_value());
}

TEST(HyperliquidClient, IdlessFillsKeepTheirIdAcrossPollsAndRebatesStayNegative) {
  const std::string fills = R"([
    {"coin":"BTC","px":"100.5","sz":"0.1","side":"B","time":1700000000000,"oid":7,"fee":"-0.01","crossed":false},
    {"coin":"BTC","px":"100.5","sz":"0.1","side":"B","time":1700000000000,"oid":7,"fee":"0.02","crossed":true}
  ])";
  std::vector<std::uint64_t> starts;
  std::mutex mu;
  FakeServer s([&](const Recorded& r, int) {
    const auto b = body_of(r);
    std::lock_guard lk(mu);
    starts.push_back(b.at("startTime").to_number<std::uint64_t>());
    return respond(200, fills);
  });
  HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime());
  const auto first = client.poll_fills();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].fill_id, first[1].fill_id);
  EXPECT_DOUBLE_EQ(first[0].fee, -0.01);
  EXPECT_TRUE(first[0].is_maker);
  EXPECT_FALSE(first[1].is_maker);
  EXPECT_DOUBLE_EQ(first[0].timestamp, 1'700'000'000.0);
  // The venue repeats both (their time is the watermark): nothing new.
  EXPECT_TRUE(client.poll_fills().empty());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], 1'700'000'000'000ULL);
}

}  // namespace
