#include <string>
#include <vector>

#include "crypto/eip712.hpp"
#include "crypto/keccak.hpp"
#include "crypto_test_util.hpp"

namespace zv::crypto::test {
namespace {

using V = Eip712Value;

const Word256 kToken =
    parse_uint256_decimal_strict("71321045679252212594626385532706912750332728571942532289631379312455583992563");

std::vector<V> order_v1(const Address& signer) {
  return {V::uint(479249096354),   V::address(signer), V::address(signer), V::address(Address{}),
          V::word(kToken),         V::uint(5000000),   V::uint(10000000),  V::uint(0),
          V::uint(0),              V::uint(0),         V::uint(0),         V::uint(0)};
}

std::vector<V> order_v2(const Address& signer) {
  return {V::uint(2915952280),
          V::address(parse_address("0x1111111111111111111111111111111111111111")),
          V::address(signer),
          V::word(kToken),
          V::uint(10000000),
          V::uint(5000000),
          V::uint(1),
          V::uint(2),
          V::uint(1714000000000),
          V::word(Word256{}),
          V::word(unhex_array<32>(kBuilder))};
}

TEST(CryptoEip712, TypeStrings) {
  const std::string v1 =
      "Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,uint256 makerAmount,"
      "uint256 takerAmount,uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)";
  EXPECT_EQ(v1.size(), 201u);
  EXPECT_EQ(polymarket_order_schema(PolymarketOrderFormat::V1).type_string(), v1);
  EXPECT_EQ(polymarket_order_schema(PolymarketOrderFormat::V1).type_hash(), keccak256(v1));
  EXPECT_EQ(polymarket_order_schema(PolymarketOrderFormat::V2).type_string(),
            "Order(uint256 salt,address maker,address signer,uint256 tokenId,uint256 makerAmount,uint256 takerAmount,"
            "uint8 side,uint8 signatureType,uint256 timestamp,bytes32 metadata,bytes32 builder)");
  EXPECT_EQ(hyperliquid_agent_schema().type_string(), "Agent(string source,bytes32 connectionId)");
}

// Domain separator, struct hash, digest and signature of each message equal
// eth-account's encode_typed_data / sign_typed_data for the same data.
TEST(CryptoEip712, MatchesReferenceTypedData) {
  const EthSigningKey key = parse_signing_key(kKeyVectors[0].key);
  const Address limitless = parse_address(kLimitlessContract);
  struct Case {
    const char* label;
    const TypedVector& expected;
    Eip712Domain domain;
    const Eip712Schema& schema;
    std::vector<V> values;
  };
  const std::vector<Case> cases = {
      {"v1", kOrderV1, polymarket_exchange_domain(PolymarketOrderFormat::V1, false),
       polymarket_order_schema(PolymarketOrderFormat::V1), order_v1(key.address())},
      {"v1 neg-risk", kOrderV1NegRisk, polymarket_exchange_domain(PolymarketOrderFormat::V1, true),
       polymarket_order_schema(PolymarketOrderFormat::V1), order_v1(key.address())},
      {"v2", kOrderV2, polymarket_exchange_domain(PolymarketOrderFormat::V2, false),
       polymarket_order_schema(PolymarketOrderFormat::V2), order_v2(key.address())},
      {"v2 neg-risk", kOrderV2NegRisk, polymarket_exchange_domain(PolymarketOrderFormat::V2, true),
       polymarket_order_schema(PolymarketOrderFormat::V2), order_v2(key.address())},
      {"agent", kAgentMainnet, hyperliquid_agent_domain(), hyperliquid_agent_schema(),
       {V::text("a"), V::word(unhex_array<32>(kConnectionId))}},
      {"limitless", kOrderLimitless, limitless_exchange_domain(limitless),
       polymarket_order_schema(PolymarketOrderFormat::V1), order_v1(key.address())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes32 sep = domain_separator(c.domain);
    const Bytes32 sh = hash_struct(c.schema, c.values);
    const Bytes32 digest = typed_data_digest(sep, sh);
    EXPECT_EQ(hex(sep), c.expected.domain_separator);
    EXPECT_EQ(hex(sh), c.expected.struct_hash);
    EXPECT_EQ(hex(digest), c.expected.digest);
    const Signature65 sig = sign_typed_data(key, sep, c.schema, c.values);
    EXPECT_EQ(hex(sig), c.expected.signature);
    EXPECT_EQ(recover_address(digest, sig), key.address());
  }
}

TEST(CryptoEip712, DomainSeparatorFields) {
  const Address c1 = kPolymarketExchangeV1;
  const Bytes32 base = eip712_domain_separator("Polymarket CTF Exchange", 137, c1);
  EXPECT_EQ(hex(base), kOrderV1.domain_separator);
  EXPECT_EQ(base, domain_separator(polymarket_exchange_domain(PolymarketOrderFormat::V1, false)));
  EXPECT_NE(base, eip712_domain_separator("Polymarket CTF Exchangf", 137, c1));
  EXPECT_NE(base, eip712_domain_separator("Polymarket CTF Exchange", 138, c1));
  EXPECT_NE(base, eip712_domain_separator("Polymarket CTF Exchange", 137, kPolymarketNegRiskExchangeV1));
  EXPECT_NE(base, domain_separator({"Polymarket CTF Exchange", "2", 137, c1}));
  // The zero-address domain of Hyperliquid through the fixed-version form.
  EXPECT_EQ(hex(eip712_domain_separator("Exchange", 1337, Address{})), kAgentMainnet.domain_separator);
}

TEST(CryptoEip712, RefusesValuesThatDoNotFitTheSchema) {
  using K = SdkError::Kind;
  const Eip712Schema& agent = hyperliquid_agent_schema();
  const Eip712Schema narrow("Narrow", {{"small", Eip712Type::Uint8}, {"mid", Eip712Type::Uint64},
                                       {"who", Eip712Type::Address}, {"blob", Eip712Type::Bytes}});
  const std::vector<std::uint8_t> blob = {1, 2, 3};
  const std::vector<V> good = {V::uint(255), V::uint(UINT64_MAX), V::address(Address{}), V::bytes(blob)};
  EXPECT_NO_THROW((void)hash_struct(narrow, good));

  expect_sdk_error([&] { (void)hash_struct(agent, std::vector<V>{V::text("a")}); }, K::ValidationError,
                   "EIP-712 Agent: expected 2 values, got 1");
  expect_sdk_error([&] { (void)hash_struct(agent, std::vector<V>{V::uint(1), V::word(Word256{})}); },
                   K::ValidationError, "EIP-712 Agent.source (string): expected a text or bytes value");
  auto with = [&](std::size_t i, V v) {
    std::vector<V> vals = good;
    vals[i] = std::move(v);
    return vals;
  };
  expect_sdk_error([&] { (void)hash_struct(narrow, with(0, V::uint(256))); }, K::ValidationError,
                   "EIP-712 Narrow.small (uint8): value out of range");
  expect_sdk_error([&] { (void)hash_struct(narrow, with(1, V::word(word_from_u128(uint128{1} << 64)))); },
                   K::ValidationError, "EIP-712 Narrow.mid (uint64): value out of range");
  expect_sdk_error([&] { (void)hash_struct(narrow, with(2, V::word(Word256{}))); }, K::ValidationError,
                   "EIP-712 Narrow.who (address): expected an address value");
  expect_sdk_error([&] { (void)hash_struct(narrow, with(0, V::address(Address{}))); }, K::ValidationError,
                   "EIP-712 Narrow.small (uint8): expected an integer or word value");
}

TEST(CryptoEip712, RefusesMalformedSchemas) {
  using K = SdkError::Kind;
  expect_sdk_error([] { Eip712Schema("", {}); }, K::ValidationError, "EIP-712 type name is not an identifier: ");
  expect_sdk_error([] { Eip712Schema("Order(", {}); }, K::ValidationError,
                   "EIP-712 type name is not an identifier: Order(");
  expect_sdk_error([] { Eip712Schema("Order", {{"a b", Eip712Type::Uint8}}); }, K::ValidationError,
                   "EIP-712 field name of Order is not an identifier: a b");
  expect_sdk_error([] { Eip712Schema("Order", {{"x", Eip712Type::Uint8}, {"x", Eip712Type::Uint256}}); },
                   K::ValidationError, "EIP-712 field repeated in Order: x");
  EXPECT_EQ(Eip712Schema("Empty", {}).type_string(), "Empty()");
}

}  // namespace
}  // namespace zv::crypto::test
