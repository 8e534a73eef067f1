// EIP-712 typed-data hashing driven by data: a struct type is a schema (its
// name and ordered fields), so each venue's order or message type is a value
// rather than code, and one hashing and signing path serves them all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1.hpp"

namespace zv::crypto {

// The field types in use. Static types encode as one 32-byte word; string
// and bytes encode as the keccak256 of their bytes.
enum class Eip712Type : std::uint8_t { Uint8, Uint64, Uint256, Address, Bytes32, String, Bytes };
std::string_view eip712_type_name(Eip712Type t);

struct Eip712Field {
  std::string name;
  Eip712Type type;
};

// An immutable struct type; its type text and type hash are computed once at
// construction, so a schema can be shared by every thread. Names must be
// identifiers ([A-Za-z_$][A-Za-z0-9_$]*) and field names distinct; anything
// else is a validation error.
class Eip712Schema {
 public:
  Eip712Schema(std::string name, std::vector<Eip712Field> fields);

  const std::string& name() const { return name_; }
  const std::vector<Eip712Field>& fields() const { return fields_; }
  // "Name(type1 field1,type2 field2,...)"
  const std::string& type_string() const { return type_string_; }
  const Bytes32& type_hash() const { return type_hash_; }

 private:
  std::string name_;
  std::vector<Eip712Field> fields_;
  std::string type_string_;
  Bytes32 type_hash_{};
};

inline const std::string& type_string(const Eip712Schema& s) { return s.type_string(); }
inline const Bytes32& type_hash(const Eip712Schema& s) { return s.type_hash(); }

// One field's value. Integers and bytes32 are words, addresses are 20 bytes,
// string and bytes hold their raw bytes.
class Eip712Value {
 public:
  enum class Kind : std::uint8_t { Word, Address, Dynamic };

  static Eip712Value uint(std::uint64_t v);
  static Eip712Value word(const Word256& w);  // uint256 or bytes32
  static Eip712Value address(const Address& a);
  static Eip712Value text(std::string_view s);  // string, UTF-8
  static Eip712Value bytes(std::span<const std::uint8_t> b);

  Kind kind() const { return kind_; }
  const Word256& word_value() const { return word_; }  // Word and Address (right-aligned) kinds
  std::string_view dynamic_value() const { return dynamic_; }

 private:
  Eip712Value() = default;
  Kind kind_ = Kind::Word;
  Word256 word_{};
  std::string dynamic_;
};

// keccak256(type hash || encoded fields). The values follow the schema's
// field order one for one; a missing or surplus value, a value of the wrong
// kind, or an integer too wide for its field is a validation error naming
// the type and field.
Bytes32 hash_struct(const Eip712Schema& schema, std::span<const Eip712Value> values);

struct Eip712Domain {
  std::string name;
  std::string version = "1";
  std::uint64_t chain_id = 0;
  Address verifying_contract{};
};

// keccak256 of the type hash of "EIP712Domain(string name,string version,
// uint256 chainId,address verifyingContract)", keccak256(name),
// keccak256(version), the chain id word and the contract word.
Bytes32 domain_separator(const Eip712Domain& domain);
// The same in version "1".
Bytes32 eip712_domain_separator(std::string_view name, std::uint64_t chain_id, const Address& verifying_contract);

// keccak256(0x19 0x01 || domain separator || struct hash): the digest to sign.
Bytes32 typed_data_digest(const Bytes32& domain_separator, const Bytes32& struct_hash);

// hash_struct, typed_data_digest and sign_digest_recoverable in one call.
Signature65 sign_typed_data(const EthSigningKey& key, const Bytes32& domain_separator, const Eip712Schema& schema,
                            std::span<const Eip712Value> values);

// ---- Venue types ------------------------------------------------------------

inline constexpr std::uint64_t kPolygonChainId = 137;
inline constexpr std::string_view kPolymarketDomainName = "Polymarket CTF Exchange";
// Exchange contracts of the first order format (domain version "1").
inline constexpr Address kPolymarketExchangeV1 = address_literal("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E");
inline constexpr Address kPolymarketNegRiskExchangeV1 = address_literal("C5d563A36AE78145C45a50134d48A1215220f80a");
// Exchange contracts of the second order format (domain version "2").
inline constexpr Address kPolymarketExchangeV2 = address_literal("E111180000d2663C0091e4f400237545B87B996B");
inline constexpr Address kPolymarketNegRiskExchangeV2 = address_literal("e2222d279d744050d28e00520010520000310F59");
// The exchange of the third order format (domain version "3", the V2 order
// struct; no negative-risk twin): py-clob-client-v2 1.2.1 config.py
// `exchange_v3`, order_builder/builder.py.
inline constexpr Address kPolymarketExchangeV3 = address_literal("e3333700cA9d93003F00f0F71f8515005F6c00Aa");

enum class PolymarketOrderFormat : std::uint8_t { V1, V2, V3 };

// V1: Order(uint256 salt,address maker,address signer,address taker,
//   uint256 tokenId,uint256 makerAmount,uint256 takerAmount,uint256 expiration,
//   uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)
// V2: Order(uint256 salt,address maker,address signer,uint256 tokenId,
//   uint256 makerAmount,uint256 takerAmount,uint8 side,uint8 signatureType,
//   uint256 timestamp,bytes32 metadata,bytes32 builder)
// V3: the V2 struct.
const Eip712Schema& polymarket_order_schema(PolymarketOrderFormat format);
// "Polymarket CTF Exchange" on chain 137, version "1", "2" or "3" by format,
// the standard or the negative-risk exchange as verifying contract (V3 has
// one exchange for both).
Eip712Domain polymarket_exchange_domain(PolymarketOrderFormat format, bool neg_risk);

// Agent(string source,bytes32 connectionId), the message behind every
// Hyperliquid exchange action.
const Eip712Schema& hyperliquid_agent_schema();
// "Exchange", version "1", chain 1337, the zero address.
Eip712Domain hyperliquid_agent_domain();

// "Limitless CTF Exchange", version "1", chain 8453 (Base); the contract is
// registered per market. Limitless orders use the V1 Polymarket schema.
Eip712Domain limitless_exchange_domain(const Address& verifying_contract);

}  // namespace zv::crypto
