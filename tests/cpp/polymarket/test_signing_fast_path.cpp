// The direct order encoding (struct hash from the fields, body written in
// place, decimal text by limbs) against the general EIP-712 encoding and a
// JSON document built member by member: same hashes, digests, signatures and
// body bytes over a table of orders.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "crypto/eip712.hpp"
#include "crypto/secp256k1.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/client.hpp"
#include "live/venue_client_kit.hpp"

namespace {

using namespace zv;
using crypto::PolymarketOrderFormat;
using zvtest::venue_runtime;
namespace pm = zv::polymarket;

// One fixed key on both sides: the client signs with it and the test signs the same data again
// through sign_typed_data, so the two signatures can be compared byte for byte.
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kSecret = "c2GfygT2ZNViX9OdfW5aBZMbDRG=";

// The body as a JSON document, member by member, serialised by the library.
std::string document_body(const pm::SignedOrder& o, std::string_view owner, const OrderRequest& request) {
  namespace json = boost::json;
  // A zero bytes32 in hex: 64 digits for 32 bytes, after the 0x prefix.
  const std::string zero_word = "0x" + std::string(64, '0');
  const bool v1 = o.format == PolymarketOrderFormat::V1;
  // Amounts are 128-bit, so they are widened to a 256-bit word and take the general decimal
  // conversion, which keeps this expected text independent of append_decimal.
  auto dec128 = [](crypto::uint128 v) { return crypto::uint256_to_decimal(crypto::word_from_u128(v)); };
  json::object order;
  order["salt"] = o.salt;
  order["maker"] = crypto::address_hex(o.maker);
  order["signer"] = crypto::address_hex(o.signer);
  // Boost.JSON objects serialise in insertion order, so the order of these assignments is the byte
  // order being checked. This V1 member has to go in between signer and tokenId.
  if (v1) order["taker"] = crypto::address_hex(crypto::Address{});
  order["tokenId"] = crypto::uint256_to_decimal(o.token_id);
  order["makerAmount"] = dec128(o.amounts.maker);
  order["takerAmount"] = dec128(o.amounts.taker);
  const char* side = o.side == OrderSide::Buy ? "BUY" : "SELL";
  // The formats differ in order as well as in members: V1 puts side after feeRateBps, V2 puts it
  // before expiration. Merging the common lines of the two branches would change the expected
  // bytes.
  if (v1) {
    order["expiration"] = "0";
    order["nonce"] = "0";
    order["feeRateBps"] = "0";
    order["side"] = side;
    order["signatureType"] = o.signature_type;
  } else {
    order["side"] = side;
    order["expiration"] = "0";
    order["signatureType"] = o.signature_type;
    order["timestamp"] = std::to_string(o.timestamp_ms);
    order["metadata"] = zero_word;
    order["builder"] = zero_word;
  }
  order["signature"] = crypto::hex_encode(o.signature, true);
  json::object body;
  body["order"] = std::move(order);
  body["owner"] = json::string(owner);
  body["orderType"] = pm::order_type_text(request);
  // Only V2 has this member, and it sits between orderType and postOnly.
  if (!v1) body["deferExec"] = false;
  body["postOnly"] = request.post_only;
  return live::compact(body);
}

// One row of the order table. The token is text because ids run up to 256 bits, and funder only
// says whether a funder address is given to the client.
struct Case {
  PolymarketOrderFormat format;
  OrderSide side;
  bool neg_risk;
  std::uint8_t signature_type;
  bool funder;
  double price, size;
  const char* token;
  OrderType type;
  TimeInForce tif;
  bool post_only;
};

class PolymarketFastPath : public ::testing::TestWithParam<Case> {};

// Everything expected is computed from the signed order, not from the request, so the salt and
// timestamp chosen while signing need no prediction. The struct hash, digest, signature and body
// are checked separately, which shows at which stage the two encodings part.
TEST_P(PolymarketFastPath, MatchesTheGeneralEncoding) {
  const Case& c = GetParam();
  std::optional<std::string> funder;
  if (c.funder) funder = "0x" + std::string(40, 'c');
  // The second owner holds a quote, a backslash, a newline, a control byte, 0x7f and a two-byte
  // UTF-8 character, so the escaping in the client's body has to agree with the library's.
  for (const char* owner : {"api-key", "we\"ird\\ key\n\x01\x7f \xc3\xa9"}) {
    PolymarketClient client(owner, kSecret, "pass", std::string(kKey), std::string("http://127.0.0.1:1"),
                            venue_runtime(), funder, c.signature_type);
    const OrderRequest r = OrderRequest::make(c.token, Side::Yes, c.side, c.size, c.price, c.type, c.tif,
                                              c.post_only, std::string(c.token), c.neg_risk);
    const pm::SignedOrder o = client.sign_order(r, c.format);
    const auto values = pm::order_values(o);
    const crypto::Bytes32 general = crypto::hash_struct(crypto::polymarket_order_schema(c.format), values);
    EXPECT_EQ(pm::order_struct_hash(o), general);
    // The domain depends on both the format and neg_risk, so an order signed for the wrong
    // exchange domain fails here even when its struct hash is right.
    const crypto::Bytes32 digest = crypto::typed_data_digest(
        crypto::domain_separator(crypto::polymarket_exchange_domain(c.format, c.neg_risk)), general);
    EXPECT_EQ(o.digest, digest);
    // Feeds order_digest the general struct hash, so this check can fail only through how the
    // digest is put together, not through order_struct_hash.
    EXPECT_EQ(pm::order_digest(crypto::domain_separator(crypto::polymarket_exchange_domain(c.format, c.neg_risk)),
                               general),
              digest);
    // Comparing for equality requires signing to be deterministic: the same key and digest must
    // give the same bytes on each call.
    EXPECT_EQ(o.signature, crypto::sign_typed_data(crypto::parse_signing_key(kKey),
                                                   crypto::domain_separator(
                                                       crypto::polymarket_exchange_domain(c.format, c.neg_risk)),
                                                   crypto::polymarket_order_schema(c.format), values));
    EXPECT_EQ(client.order_body(o, r), document_body(o, owner, r));
  }
}

constexpr auto V1 = PolymarketOrderFormat::V1;
constexpr auto V2 = PolymarketOrderFormat::V2;
constexpr auto Buy = OrderSide::Buy;
constexpr auto Sell = OrderSide::Sell;
// Lies above 2^255, so the top bit of the 256-bit word is set.
constexpr const char* kBig = "71321045679252212594626385532706912750332728571942532289631379312455583992563";
// 2^256 - 1, the largest value a 256-bit word can hold.
constexpr const char* kMax = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

// Besides mixing formats, sides and signature types, the rows pick token ids at edges: 0, 2^64,
// 10^19, 2^128 and 2^256 - 1. The sizes 3.3e25 and 1.7e32 are already beyond 2^64, which calls for
// more than one 64-bit limb in the amounts.
INSTANTIATE_TEST_SUITE_P(
    Orders, PolymarketFastPath,
    ::testing::Values(Case{V2, Buy, false, 0, false, 0.5, 10, kBig, OrderType::Limit, TimeInForce::GTC, true},
                      Case{V2, Sell, true, 1, true, 0.37, 123.45, kBig, OrderType::Limit, TimeInForce::GTD, false},
                      Case{V2, Buy, true, 2, true, 0.999, 1e9, "0", OrderType::Market, TimeInForce::GTC, false},
                      Case{V2, Sell, false, 2, true, 0.01, 0.000001, kMax, OrderType::Limit, TimeInForce::FAK,
                           false},
                      Case{V1, Buy, false, 0, false, 0.5, 10, kBig, OrderType::Limit, TimeInForce::Day, true},
                      Case{V1, Sell, true, 1, true, 0.42, 7, "18446744073709551616", OrderType::Limit,
                           TimeInForce::FOK, false},
                      Case{V1, Buy, true, 2, true, 0.73, 3.3e25, "340282366920938463463374607431768211456",
                           OrderType::Limit, TimeInForce::GTC, true},
                      Case{V1, Sell, false, 0, true, 0.2, 1.7e32, "10000000000000000000", OrderType::Market,
                           TimeInForce::GTC, false}));

// Orders for one token after another, and refused ids in between, each
// sign and write their own token.
TEST(PolymarketTokenIds, EachOrderSignsItsOwnToken) {
  // A single client signs the whole sequence, so anything it carried over from one token to the
  // next would show up.
  PolymarketClient client("k", kSecret, "pass", std::string(kKey), std::string("http://127.0.0.1:1"),
                          venue_runtime(), std::nullopt, 0);
  auto token_of = [&](const std::string& token) {
    const OrderRequest r = OrderRequest::make(token, Side::Yes, OrderSide::Buy, 1, 0.5, OrderType::Limit,
                                              TimeInForce::GTC, false, token);
    const pm::SignedOrder o = client.sign_order(r, PolymarketOrderFormat::V2);
    // The body names the token just signed, in canonical decimal.
    const std::string want = "\"tokenId\":\"" + crypto::uint256_to_decimal(o.token_id) + "\"";
    // The closing quote is part of the search text, so an id of 7 cannot match a body that names
    // 70.
    EXPECT_NE(client.order_body(o, r).find(want), std::string::npos) << token;
    return o.token_id;
  };
  // Covers an immediate repeat, a change, another spelling of the same number ("+0007" is 7), a
  // return to an earlier id and one that needs more than 64 bits.
  for (const char* t : {"7", "7", "8", "+0007", "7", "18446744073709551616", "8"})
    EXPECT_EQ(token_of(t), crypto::parse_uint256_decimal_strict(t)) << t;
  // "7x" starts with a valid id, so stopping at the first bad character would wrongly accept it.
  // It is tried again after a good "7" to show that neither outcome affects the next order.
  EXPECT_THROW(token_of("7x"), SdkError);
  EXPECT_EQ(token_of("7"), crypto::word_from_u64(7));
  EXPECT_THROW(token_of("7x"), SdkError);
}

// Salts are drawn ahead in batches: a forked child must not hand out the
// parent's next salts.
TEST(PolymarketSalts, AForkedChildDrawsItsOwn) {
  (void)pm::fresh_salt();  // the parent now holds a batch
  // After fork the processes no longer share ordinary memory, so the child's salts come back
  // through this pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child gets a copy of the parent's memory, batch included. The parent draws nothing more
  // until the comparison, so its next four salts are the ones a copied batch would hand out.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::uint64_t salts[4];
    for (auto& x : salts) x = pm::fresh_salt();
    const bool ok = write(fds[1], salts, sizeof salts) == static_cast<ssize_t>(sizeof salts);
    // _exit ends the child at once, without running exit handlers, flushing copied stdio buffers
    // or going on to the remaining tests.
    _exit(ok ? 0 : 1);
  }
  // With the parent's write end closed, read reports end of file if the child dies early; left
  // open, it would block forever.
  close(fds[1]);
  std::uint64_t child[4] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until all 32 have arrived, or
  // stops at end of file or an error.
  while (got < sizeof child) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(child) + got, sizeof child - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child before the assertion, which may leave the test early.
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, sizeof child);
  for (std::uint64_t c : child) {
    const std::uint64_t mine = pm::fresh_salt();
    EXPECT_NE(c, mine);
    // Below 2^53 every integer has an exact double, so a JSON reader that keeps numbers as doubles
    // does not alter the salt.
    EXPECT_LT(c, std::uint64_t{1} << 53);
  }
}

// Decimal text of integers around every limb and chunk boundary.
TEST(PolymarketDecimal, MatchesTheGeneralConversion) {
  std::vector<crypto::Word256> words;
  crypto::Word256 w{};
  words.push_back(w);
  // Words are big-endian, with byte 31 the lowest. The first pass adds 255 and 1, the next 65535
  // and 256, and the last 2^256 - 1 and 2^248.
  for (int byte = 31; byte >= 0; --byte) {
    w[static_cast<std::size_t>(byte)] = 0xff;
    words.push_back(w);  // 2^k - 1
    crypto::Word256 p{};
    p[static_cast<std::size_t>(byte)] = 1;
    words.push_back(p);  // 2^k
  }
  // The first two lie on either side of 10^19, the largest power of ten that fits 64 bits; the
  // next two do the same for its square.
  for (const char* d : {"9999999999999999999", "10000000000000000000", "99999999999999999999999999999999999999",
                        "100000000000000000000000000000000000000", kBig, kMax})
    words.push_back(crypto::parse_uint256_decimal_strict(d));
  for (const auto& x : words) {
    std::string out = "x";  // appends after what is there
    pm::append_decimal(out, x);
    EXPECT_EQ(out.substr(0, 1), "x");
    EXPECT_EQ(out.substr(1), crypto::uint256_to_decimal(x));
    // Sixteen leading zero bytes mean the value fits 128 bits, so the uint128 overload must print
    // the same text.
    if (std::all_of(x.begin(), x.begin() + 16, [](std::uint8_t b) { return b == 0; })) {
      crypto::uint128 v = 0;
      // Rebuilds the number from its low half, highest byte first: bytes 30 and 31 holding 1 and 0
      // give 256.
      for (std::size_t i = 16; i < 32; ++i) v = v << 8 | x[i];
      std::string small;
      pm::append_decimal(small, v);
      EXPECT_EQ(small, crypto::uint256_to_decimal(x));
    }
  }
}

}  // namespace
