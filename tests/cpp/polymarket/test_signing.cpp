// Polymarket request headers, order amounts, salts, order signatures and
// bodies, without the network.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "crypto/keccak.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/polymarket/client.hpp"
#include "live/venue_client_kit.hpp"
#include "net/runtime.hpp"

namespace {

using namespace zv;
using zvtest::venue_runtime;
using crypto::PolymarketOrderFormat;
namespace pm = zv::polymarket;

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQ=";
constexpr const char* kToken = "71321045679252212594626385532706912750332728571942532289631379312455583992563";

std::vector<std::string> names(const net::Headers& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) out.push_back(k);
  return out;
}

// HMACs computed independently with Python's hmac and base64 modules.
TEST(PolymarketAuth, HeadersMatchAnIndependentHmac) {
  const crypto::Address signer = crypto::parse_signing_key(kKey).address();
  struct Case {
    const char* secret;
    const char* method;
    const char* path;
    const char* body;
    std::int64_t ts;
    const char* signature;
  } cases[] = {
      // the query is not signed
      {kSecret, "GET", "/data/trades?next_cursor=MA%3D%3D&after=5", "", 1700000000,
       "PSx0KEWAT9QoEiYk86yLCEnKx1qowPSYKngqLQEwYJo="},
      {kSecret, "GET", "/data/trades", "", 1700000000, "PSx0KEWAT9QoEiYk86yLCEnKx1qowPSYKngqLQEwYJo="},
      {kSecret, "POST", "/order", R"({"a":1})", 1700000000, "UPcILEOcW9N1dYcB42keHjHwHCP4D8Ne3vYQEn8JmJg="},
      // standard, URL-safe padded and URL-safe unpadded secrets of one key
      {"ab+/cA==", "DELETE", "/cancel-all", "", 0, "tZLdKMCBHV6r54mkQ1vlmQ15EqmZh-Mxl7l1aZ5k-bY="},
      {"ab-_cA==", "DELETE", "/cancel-all", "", 0, "tZLdKMCBHV6r54mkQ1vlmQ15EqmZh-Mxl7l1aZ5k-bY="},
      {"ab-_cA", "DELETE", "/cancel-all", "", -5, "tZLdKMCBHV6r54mkQ1vlmQ15EqmZh-Mxl7l1aZ5k-bY="},
  };
  for (const auto& c : cases) {
    const net::Headers h = pm::l2_headers("key", c.secret, "pass", &signer, c.method, c.path, c.body, c.ts);
    ASSERT_EQ(names(h), (std::vector<std::string>{"POLY_API_KEY", "POLY_SIGNATURE", "POLY_TIMESTAMP",
                                                  "POLY_PASSPHRASE", "POLY_ADDRESS"}));
    EXPECT_EQ(h[0].second, "key");
    EXPECT_EQ(h[1].second, c.signature) << c.secret << " " << c.path;
    EXPECT_EQ(h[2].second, std::to_string(c.ts < 0 ? 0 : c.ts));
    EXPECT_EQ(h[3].second, "pass");
    EXPECT_EQ(h[4].second, "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  }
  // without a key: four headers
  EXPECT_EQ(pm::l2_headers("k", kSecret, "p", nullptr, "GET", "/x", "", 1).size(), 4u);
}

TEST(PolymarketAuth, UndecodableSecretsAreRefused) {
  for (const char* secret : {"ab+/cA", "abcd=", "ab-_cB==", "not base64!"}) {
    try {
      pm::l2_headers("k", secret, "p", nullptr, "GET", "/x", "", 1);
      ADD_FAILURE() << secret;
    } catch (const SdkError& e) {
      EXPECT_EQ(e.message(), "exchange error: polymarket: invalid api_secret (not valid base64 or URL-safe base64)");
      EXPECT_EQ(std::string(e.message()).find(secret), std::string::npos);
    }
  }
  EXPECT_NO_THROW(pm::l2_headers("k", "", "p", nullptr, "GET", "/x", "", 1));  // an empty key is a key
}

TEST(PolymarketOrders, Amounts) {
  struct Case {
    double price, size;
    OrderSide side;
    std::uint64_t maker, taker;
  } cases[] = {
      {0.5, 10, OrderSide::Buy, 5'000'000, 10'000'000},   {0.5, 10, OrderSide::Sell, 10'000'000, 5'000'000},
      {0.333, 3, OrderSide::Buy, 999'000, 3'000'000},     {0.25, 0.000002, OrderSide::Buy, 1, 2},
      {0.5, 0.0000001, OrderSide::Buy, 0, 0},  // rounds to nothing and is still signed
  };
  for (const auto& c : cases) {
    const pm::Amounts a = pm::order_amounts(c.price, c.size, c.side);
    EXPECT_EQ(a.maker, c.maker) << c.price << " " << c.size;
    EXPECT_EQ(a.taker, c.taker) << c.price << " " << c.size;
  }
  auto refusal = [](double price, double size) {
    try {
      pm::order_amounts(price, size, OrderSide::Buy);
    } catch (const SdkError& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal(1e30, 1e10), "validation error: Order price*size amount overflow");
  EXPECT_EQ(refusal(1e-30, 1e33), "validation error: Order size amount overflow");
  EXPECT_EQ(refusal(0.5, INFINITY), "validation error: Order price*size amount overflow");
  // exactly 2^128 is held as 2^128 - 1
  const double two128 = std::ldexp(1.0, 128);
  if (two128 / 1e6 * 1e6 == two128) {
    const pm::Amounts a = pm::order_amounts(1.0, two128 / 1e6, OrderSide::Buy);
    EXPECT_EQ(a.taker, ~crypto::uint128{0});
  }
}

TEST(PolymarketOrders, SaltsStayBelowTwoToThe53) {
  std::uint64_t seen_high = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t s = pm::fresh_salt();
    ASSERT_LT(s, std::uint64_t{1} << 53);
    EXPECT_EQ((s >> 12) & 0xf, 0x4u);  // the UUID version nibble
    seen_high |= s;
  }
  EXPECT_GE(seen_high, std::uint64_t{1} << 52);  // the whole range is used
}

TEST(PolymarketOrders, OrderTypeTexts) {
  auto text = [](OrderType type, TimeInForce tif) {
    OrderRequest r = OrderRequest::make("m", Side::Yes, OrderSide::Buy, 1, 0.5, type, tif);
    return std::string(pm::order_type_text(r));
  };
  EXPECT_EQ(text(OrderType::Market, TimeInForce::GTD), "FOK");
  EXPECT_EQ(text(OrderType::Market, TimeInForce::GTC), "FOK");
  EXPECT_EQ(text(OrderType::Limit, TimeInForce::GTC), "GTC");
  EXPECT_EQ(text(OrderType::Limit, TimeInForce::GTD), "GTD");
  EXPECT_EQ(text(OrderType::Limit, TimeInForce::FOK), "FOK");
  EXPECT_EQ(text(OrderType::Limit, TimeInForce::FAK), "FAK");
  EXPECT_EQ(text(OrderType::Limit, TimeInForce::Day), "GTC");
}

class PolymarketSigning : public ::testing::Test {
 protected:
  static std::unique_ptr<PolymarketClient> client(std::optional<std::string> funder = std::nullopt,
                                                  std::uint8_t sig_type = 0) {
    return std::make_unique<PolymarketClient>("api-key", kSecret, "pass", std::string(kKey),
                                              std::string("http://127.0.0.1:1"), venue_runtime(), funder, sig_type);
  }
  static OrderRequest request(std::optional<std::string> token = std::string(kToken), bool neg_risk = false) {
    return OrderRequest::make(kToken, Side::Yes, OrderSide::Buy, 10, 0.5, OrderType::Limit, TimeInForce::GTC, true,
                              token, neg_risk);
  }
};

TEST_F(PolymarketSigning, SignaturesRecoverToTheSignerInBothFormatsAndDomains) {
  auto c = client();
  for (auto format : {PolymarketOrderFormat::V1, PolymarketOrderFormat::V2}) {
    for (bool neg : {false, true}) {
      const pm::SignedOrder o = c->sign_order(request(kToken, neg), format);
      const auto values = pm::order_values(o);
      const crypto::Bytes32 digest = crypto::typed_data_digest(
          crypto::domain_separator(crypto::polymarket_exchange_domain(format, neg)),
          crypto::hash_struct(crypto::polymarket_order_schema(format), values));
      EXPECT_EQ(o.digest, digest);
      EXPECT_EQ(crypto::recover_address(o.digest, o.signature), c->signer_address());
      EXPECT_TRUE(o.signature[64] == 27 || o.signature[64] == 28);
    }
  }
  // the neg-risk flag changes the digest
  EXPECT_NE(c->sign_order(request(kToken, true), PolymarketOrderFormat::V1).digest,
            c->sign_order(request(kToken, false), PolymarketOrderFormat::V1).digest);
}

TEST_F(PolymarketSigning, FirstFormatStructHashIsTheThirteenWordEncoding) {
  auto c = client(std::string("0x" + std::string(40, 'b')), 1);
  pm::SignedOrder o = c->sign_order(request(), PolymarketOrderFormat::V1);
  std::vector<std::uint8_t> enc;
  auto word = [&](const crypto::Word256& w) { enc.insert(enc.end(), w.begin(), w.end()); };
  word(crypto::keccak256(std::string_view(
      "Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,uint256 makerAmount,"
      "uint256 takerAmount,uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)")));
  word(crypto::word_from_u64(o.salt));
  word(crypto::word_from_address(o.maker));
  word(crypto::word_from_address(o.signer));
  word(crypto::Word256{});
  word(crypto::parse_uint256_decimal(kToken));
  word(crypto::word_from_u64(5'000'000));
  word(crypto::word_from_u64(10'000'000));
  for (int i = 0; i < 3; ++i) word(crypto::Word256{});
  word(crypto::word_from_u64(0));  // buy
  word(crypto::word_from_u64(1));  // signature type
  ASSERT_EQ(enc.size(), 416u);
  const auto values = pm::order_values(o);
  EXPECT_EQ(crypto::hash_struct(crypto::polymarket_order_schema(PolymarketOrderFormat::V1), values),
            crypto::keccak256(enc));
  EXPECT_EQ(o.maker, crypto::parse_address("0x" + std::string(40, 'b')));
  EXPECT_EQ(o.signer, c->signer_address());
}

TEST_F(PolymarketSigning, BodiesKeepTheVenuesMemberOrder) {
  auto c = client();
  const OrderRequest r = request(std::string("+0042"));
  struct Case {
    PolymarketOrderFormat format;
    std::vector<std::string> top, order;
  } cases[] = {
      {PolymarketOrderFormat::V1,
       {"order", "owner", "orderType", "postOnly"},
       {"salt", "maker", "signer", "taker", "tokenId", "makerAmount", "takerAmount", "expiration", "nonce",
        "feeRateBps", "side", "signatureType", "signature"}},
      {PolymarketOrderFormat::V2,
       {"order", "owner", "orderType", "deferExec", "postOnly"},
       {"salt", "maker", "signer", "tokenId", "makerAmount", "takerAmount", "side", "expiration", "signatureType",
        "timestamp", "metadata", "builder", "signature"}},
  };
  for (const auto& cs : cases) {
    const pm::SignedOrder o = c->sign_order(r, cs.format);
    const std::string text = c->order_body(o, r);
    EXPECT_EQ(text.find(' '), std::string::npos);
    const boost::json::object body = boost::json::parse(text).as_object();
    std::vector<std::string> top, order;
    for (const auto& kv : body) top.emplace_back(kv.key());
    const boost::json::object& ord = body.at("order").as_object();
    for (const auto& kv : ord) order.emplace_back(kv.key());
    EXPECT_EQ(top, cs.top);
    EXPECT_EQ(order, cs.order);
    EXPECT_TRUE(ord.at("salt").is_uint64() || ord.at("salt").is_int64());
    EXPECT_TRUE(ord.at("signatureType").is_number());
    EXPECT_EQ(ord.at("tokenId").as_string(), "42");  // the decimal that was signed
    EXPECT_EQ(ord.at("signature").as_string().size(), 132u);
    EXPECT_EQ(body.at("owner").as_string(), "api-key");
    EXPECT_EQ(body.at("postOnly").as_bool(), true);
  }
}

TEST_F(PolymarketSigning, RefusalsComeBeforeAnything) {
  auto no_key = std::make_unique<PolymarketClient>("k", kSecret, "p", std::nullopt, std::string("http://127.0.0.1:1"),
                                                   venue_runtime(), std::nullopt, 0);
  auto c = client();
  auto refusal = [&](PolymarketClient& cl, OrderRequest r) {
    try {
      cl.sign_order(r, PolymarketOrderFormat::V2);
    } catch (const SdkError& e) {
      return e.message();
    }
    return std::string("signed");
  };
  OrderRequest r = request();
  EXPECT_EQ(refusal(*no_key, r), "exchange error: polymarket: cannot submit signed orders without a private key");
  r.price = NAN;
  EXPECT_EQ(refusal(*c, r), "exchange error: polymarket: price and size must be finite");
  r.price = 0.0;
  EXPECT_EQ(refusal(*c, r), "order error: polymarket: price and size must be positive");
  r = request(std::nullopt);
  r.market_id = "will-it-rain";
  EXPECT_EQ(refusal(*c, r), "validation error: Token ID contains non-digit character: w");
  r = request(std::string("115792089237316195423570985008687907853269984665640564039457584007913129639936"));
  EXPECT_EQ(refusal(*c, r).rfind("validation error: Token ID out of range", 0), 0u);
  // without a token id the market id is the token
  r = request(std::nullopt);
  r.market_id = "123";
  EXPECT_EQ(c->sign_order(r, PolymarketOrderFormat::V2).token_id, crypto::word_from_u64(123));
  // two builds differ only by salt (and so by signature)
  const auto a = c->sign_order(request(), PolymarketOrderFormat::V1);
  const auto b = c->sign_order(request(), PolymarketOrderFormat::V1);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.signature, b.signature);
  EXPECT_EQ(a.amounts.maker, b.amounts.maker);
}

TEST(PolymarketConstruction, ChecksInOrder) {
  auto rt = net::make_venue_runtime();
  auto refusal = [&](std::optional<std::string> key, std::optional<std::string> url, std::optional<std::string> funder,
                     std::uint8_t sig) {
    try {
      PolymarketClient c("k", "s", "p", key, url, rt, funder, sig);
    } catch (const SdkError& e) {
      return e.message();
    }
    return std::string("built");
  };
  const std::string loop = "http://127.0.0.1:1";
  EXPECT_EQ(refusal(std::string("zz"), std::string("http://x.example"), std::string("1"), 4),
            "exchange error: polymarket: invalid signature_type 4. Must be 0 (EOA), 1 (POLY_PROXY), 2 "
            "(POLY_GNOSIS_SAFE), or 3 (POLY_1271, a deposit wallet)");
  EXPECT_EQ(refusal(std::nullopt, std::string("http://x.example"), std::nullopt, 3),
            "exchange error: polymarket: signature_type=3 requires a funder address (the deposit wallet, maker and "
            "signer of its orders)");
  EXPECT_EQ(refusal(std::string("0x"), loop, std::string("1"), 0),
            "exchange error: polymarket: invalid private key: exchange error: invalid private key: signature error");
  EXPECT_EQ(refusal(std::nullopt, std::string("http://x.example"), std::string("1"), 0),
            "exchange error: polymarket: invalid funder address hex: Odd number of digits");
  EXPECT_EQ(refusal(std::nullopt, std::string("http://x.example"), std::nullopt, 0).rfind(
                "validation error: polymarket clob_url must use https", 0),
            0u);
  EXPECT_EQ(refusal(std::string(""), loop, std::string(""), 0), "built");
  EXPECT_EQ(refusal(std::nullopt, std::string("https://clob.example/"), std::string("0x" + std::string(40, '1')), 1),
            "built");
  PolymarketClient kept("k", "s", "p", std::nullopt, std::string("https://h.example/base/"), rt, std::nullopt, 0);
  EXPECT_EQ(kept.base_url(), "https://h.example/base/");  // taken as given
  EXPECT_FALSE(kept.has_signing_key());
  EXPECT_EQ(kept.signer_address(), crypto::Address{});
  EXPECT_STREQ(kept.name(), "polymarket");
  EXPECT_EQ(kept.order_format(), PolymarketOrderFormat::V2);
}

}  // namespace

namespace {

// A deposit wallet's (type 3, POLY_1271) order signature: the vectors are what py-clob-client-v2 1.2.1
// order_utils/exchange_order_builder_v2.py (build_order_signature, build_order_hash) gives for this order,
// key and wallet, on the standard and neg-risk exchanges of version 2 and on the version-3 exchange.
TEST(PolymarketDepositWallet, EnvelopeMatchesTheSdk) {
  const crypto::EthSigningKey key = crypto::parse_signing_key(kKey);
  crypto::Address wallet{};
  wallet.fill(0xd3);
  pm::SignedOrder o;
  o.salt = 12345;
  o.maker = o.signer = wallet;
  o.token_id = crypto::parse_uint256_decimal_strict(kToken);
  o.amounts = {5'000'000, 10'000'000};
  o.side = OrderSide::Buy;
  o.signature_type = pm::kPoly1271;
  o.timestamp_ms = 1797600000000ULL;
  const std::string contents =
      "4f726465722875696e743235362073616c742c61646472657373206d616b65722c61646472657373207369676e65722c75696e7432"
      "353620746f6b656e49642c75696e74323536206d616b6572416d6f756e742c75696e743235362074616b6572416d6f756e742c7569"
      "6e743820736964652c75696e7438207369676e6174757265547970652c75696e743235362074696d657374616d702c627974657333"
      "32206d657461646174612c62797465733332206275696c6465722900ba";
  const std::string struct_hash = "e87d1e8a972141408c4c2c59282b5651aa26f5ba1da2edabbd6d0d13455eb802";
  struct Case {
    PolymarketOrderFormat format;
    bool neg_risk;
    const char* hash;
    const char* head;  // inner signature and exchange domain separator
  } cases[] = {
      {PolymarketOrderFormat::V2, false, "0x83c6572391f4600339e05e0dc02a5ef88a206af185c4824520c4091330277388",
       "0x22f3a40ee068ae572faafb77811bf474492aca57bc24cf39d2606976b5241bdc0357369c7f8dc2fcbb564a502d6099d3dd943fea"
       "7898ed4c668fe9e2423dd30d1b3264e159346253e26a64e00b69032db0e7d32f94628de3e6eecb50304d7af3d2"},
      {PolymarketOrderFormat::V2, true, "0x2651dc723a15e3b247aabea3cc0e66a6b3b960bcd3795104af9a73c0f248a505",
       "0x7adcd5af54f4a250f9985ecb509a6d2d005b39f8dc64e311409f253e89b1e6e0777b00cefd0c9a88dc767d2d5e619298b823eec2"
       "86928077dfa01395256821fe1c9b858f53327b0bd13af8ec14cfb35234fb9eb7b0504d1a4e61f433840d30e81a"},
      {PolymarketOrderFormat::V3, false, "0xaa11ee574e516b56aa618465bbf9efe89e0d1eddefb37a419145c18ef2a5978f",
       "0x6b00e619219339b3ba98bc81cb8f7c1fe9bae2ca515dcc6a9ec5d3af4ebfd79d4ec42642b360e8d29d7c817bbee47e59b501a435"
       "0ebea4e1c1b8711635e461741c466c63910185bbd55e8679264200c4e0abdcbb0c6264eb3d41d13326022e095b"},
  };
  for (const auto& c : cases) {
    o.format = c.format;
    const crypto::Bytes32 exchange = crypto::domain_separator(crypto::polymarket_exchange_domain(c.format, c.neg_risk));
    const crypto::Bytes32 sh = pm::order_struct_hash(o);
    EXPECT_EQ(crypto::hex_encode(sh, false), struct_hash);
    pm::SignedOrder hashed = o;
    hashed.digest = pm::order_digest(exchange, sh);
    EXPECT_EQ(pm::order_hash(hashed), c.hash);
    const crypto::Signature65 inner =
        crypto::sign_digest_recoverable(key, pm::wallet_order_digest(exchange, sh, wallet));
    EXPECT_EQ(crypto::hex_encode(pm::wallet_signature(inner, exchange, sh), true),
              std::string(c.head) + struct_hash + contents)
        << pm::format_name(c.format) << (c.neg_risk ? " neg-risk" : "");
  }
}

TEST(PolymarketVersion, TheVersionsTheVenueNames) {
  struct Case {
    const char* reply;
    std::optional<long long> version;
    std::optional<PolymarketOrderFormat> format;
  } cases[] = {
      {R"({"version":2})", 2, PolymarketOrderFormat::V2}, {R"({"version":1})", 1, PolymarketOrderFormat::V1},
      {R"({"version":3})", 3, PolymarketOrderFormat::V3}, {R"({"version":"3"})", 3, PolymarketOrderFormat::V3},
      {R"({"version":4})", 4, std::nullopt},               {R"({"version":0})", 0, std::nullopt},
      {R"({"version":2.5})", std::nullopt, std::nullopt},  {R"({"v":2})", std::nullopt, std::nullopt},
      {R"([2])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = pm::version_from_reply(boost::json::parse(c.reply));
    EXPECT_EQ(v, c.version) << c.reply;
    if (v) {
      EXPECT_EQ(pm::format_of_version(*v), c.format) << c.reply;
    }
  }
}

// The venue's fee: shares * rate * (p (1 - p))^exponent, floored to 0.00001 (hand figures).
TEST(PolymarketFees, TakerFeeAtTheMarketsExponent) {
  struct Case {
    double size, price, rate, exponent, fee;
  } cases[] = {
      {10, 0.5, 0.03, 1, 0.075},      {7.5, 0.37, 0.072, 1, 0.12587}, {10, 0.4, 0.25, 2, 0.144},
      {7.5, 0.37, 0.072, 2, 0.02934}, {100, 0.5, 0.02, 2, 0.125},     {10, 0.5, 0.0, 2, 0.0},
      {10, 1.0, 0.25, 2, 0.0},        {10, 0.5, 0.25, -1, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(pm::taker_fee(c.size, c.price, c.rate, c.exponent), c.fee)
        << c.size << " @ " << c.price << " rate " << c.rate << " exponent " << c.exponent;
  EXPECT_EQ(pm::default_fee_exponent(), 1.0);
}

}  // namespace
