#include "crypto/eip712.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/errors.hpp"
#include "crypto/keccak.hpp"
#include "crypto/uint256.hpp"

namespace zv::crypto {

namespace {

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  if (s[0] >= '0' && s[0] <= '9') return false;
  return std::all_of(s.begin(), s.end(), word_char);
}

// Leading zero bytes a value of this type must have in its word.
std::size_t zero_prefix(Eip712Type t) {
  switch (t) {
    case Eip712Type::Uint8: return 31;
    case Eip712Type::Uint64: return 24;
    default: return 0;
  }
}

SdkError field_error(const Eip712Schema& schema, const Eip712Field& f, std::string_view what) {
  return SdkError::validation("EIP-712 " + schema.name() + "." + f.name + " (" + std::string(eip712_type_name(f.type)) +
                              "): " + std::string(what));
}

}  // namespace

std::string_view eip712_type_name(Eip712Type t) {
  switch (t) {
    case Eip712Type::Uint8: return "uint8";
    case Eip712Type::Uint64: return "uint64";
    case Eip712Type::Uint256: return "uint256";
    case Eip712Type::Address: return "address";
    case Eip712Type::Bytes32: return "bytes32";
    case Eip712Type::String: return "string";
    case Eip712Type::Bytes: return "bytes";
  }
  return "?";
}

Eip712Schema::Eip712Schema(std::string name, std::vector<Eip712Field> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {
  if (!is_identifier(name_)) throw SdkError::validation("EIP-712 type name is not an identifier: " + name_);
  std::unordered_set<std::string_view> seen;
  type_string_ = name_ + "(";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Eip712Field& f = fields_[i];
    if (!is_identifier(f.name))
      throw SdkError::validation("EIP-712 field name of " + name_ + " is not an identifier: " + f.name);
    if (!seen.insert(f.name).second) throw SdkError::validation("EIP-712 field repeated in " + name_ + ": " + f.name);
    if (i > 0) type_string_ += ',';
    type_string_ += eip712_type_name(f.type);
    type_string_ += ' ';
    type_string_ += f.name;
  }
  type_string_ += ')';
  type_hash_ = keccak256(type_string_);
}

Eip712Value Eip712Value::uint(std::uint64_t v) { return word(word_from_u64(v)); }

Eip712Value Eip712Value::word(const Word256& w) {
  Eip712Value v;
  v.kind_ = Kind::Word;
  v.word_ = w;
  return v;
}

Eip712Value Eip712Value::address(const Address& a) {
  Eip712Value v;
  v.kind_ = Kind::Address;
  v.word_ = word_from_address(a);
  return v;
}

Eip712Value Eip712Value::text(std::string_view s) {
  Eip712Value v;
  v.kind_ = Kind::Dynamic;
  v.dynamic_.assign(s);
  return v;
}

Eip712Value Eip712Value::bytes(std::span<const std::uint8_t> b) {
  Eip712Value v;
  v.kind_ = Kind::Dynamic;
  if (!b.empty()) v.dynamic_.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return v;
}

Bytes32 hash_struct(const Eip712Schema& schema, std::span<const Eip712Value> values) {
  const auto& fields = schema.fields();
  if (values.size() != fields.size())
    throw SdkError::validation("EIP-712 " + schema.name() + ": expected " + std::to_string(fields.size()) +
                               " values, got " + std::to_string(values.size()));
  Keccak256 h;
  h.update(schema.type_hash());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Eip712Field& f = fields[i];
    const Eip712Value& v = values[i];
    switch (f.type) {
      case Eip712Type::Uint8:
      case Eip712Type::Uint64:
      case Eip712Type::Uint256:
      case Eip712Type::Bytes32: {
        if (v.kind() != Eip712Value::Kind::Word) throw field_error(schema, f, "expected an integer or word value");
        const Word256& w = v.word_value();
        const std::size_t zeros = zero_prefix(f.type);
        if (std::any_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(zeros), [](std::uint8_t b) { return b != 0; }))
          throw field_error(schema, f, "value out of range");
        h.update(w);
        break;
      }
      case Eip712Type::Address:
        if (v.kind() != Eip712Value::Kind::Address) throw field_error(schema, f, "expected an address value");
        h.update(v.word_value());
        break;
      case Eip712Type::String:
      case Eip712Type::Bytes:
        if (v.kind() != Eip712Value::Kind::Dynamic) throw field_error(schema, f, "expected a text or bytes value");
        h.update(keccak256(v.dynamic_value()));
        break;
    }
  }
  return h.finish();
}

Bytes32 domain_separator(const Eip712Domain& domain) {
  static const Bytes32 kDomainTypeHash =
      keccak256(std::string_view("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)"));
  Keccak256 h;
  h.update(kDomainTypeHash);
  h.update(keccak256(domain.name));
  h.update(keccak256(domain.version));
  h.update(word_from_u64(domain.chain_id));
  h.update(word_from_address(domain.verifying_contract));
  return h.finish();
}

Bytes32 eip712_domain_separator(std::string_view name, std::uint64_t chain_id, const Address& verifying_contract) {
  return domain_separator(Eip712Domain{std::string(name), "1", chain_id, verifying_contract});
}

Bytes32 typed_data_digest(const Bytes32& domain_sep, const Bytes32& struct_hash) {
  static constexpr std::uint8_t kPrefix[2] = {0x19, 0x01};
  return Keccak256().update(kPrefix, sizeof kPrefix).update(domain_sep).update(struct_hash).finish();
}

Signature65 sign_typed_data(const EthSigningKey& key, const Bytes32& domain_sep, const Eip712Schema& schema,
                            std::span<const Eip712Value> values) {
  return sign_digest_recoverable(key, typed_data_digest(domain_sep, hash_struct(schema, values)));
}

const Eip712Schema& polymarket_order_schema(PolymarketOrderFormat format) {
  using T = Eip712Type;
  static const Eip712Schema v1("Order", {{"salt", T::Uint256},
                                         {"maker", T::Address},
                                         {"signer", T::Address},
                                         {"taker", T::Address},
                                         {"tokenId", T::Uint256},
                                         {"makerAmount", T::Uint256},
                                         {"takerAmount", T::Uint256},
                                         {"expiration", T::Uint256},
                                         {"nonce", T::Uint256},
                                         {"feeRateBps", T::Uint256},
                                         {"side", T::Uint8},
                                         {"signatureType", T::Uint8}});
  static const Eip712Schema v2("Order", {{"salt", T::Uint256},
                                         {"maker", T::Address},
                                         {"signer", T::Address},
                                         {"tokenId", T::Uint256},
                                         {"makerAmount", T::Uint256},
                                         {"takerAmount", T::Uint256},
                                         {"side", T::Uint8},
                                         {"signatureType", T::Uint8},
                                         {"timestamp", T::Uint256},
                                         {"metadata", T::Bytes32},
                                         {"builder", T::Bytes32}});
  return format == PolymarketOrderFormat::V1 ? v1 : v2;
}

Eip712Domain polymarket_exchange_domain(PolymarketOrderFormat format, bool neg_risk) {
  switch (format) {
    case PolymarketOrderFormat::V1:
      return Eip712Domain{std::string(kPolymarketDomainName), "1", kPolygonChainId,
                          neg_risk ? kPolymarketNegRiskExchangeV1 : kPolymarketExchangeV1};
    case PolymarketOrderFormat::V2:
      return Eip712Domain{std::string(kPolymarketDomainName), "2", kPolygonChainId,
                          neg_risk ? kPolymarketNegRiskExchangeV2 : kPolymarketExchangeV2};
    case PolymarketOrderFormat::V3: break;
  }
  return Eip712Domain{std::string(kPolymarketDomainName), "3", kPolygonChainId, kPolymarketExchangeV3};
}

const Eip712Schema& hyperliquid_agent_schema() {
  static const Eip712Schema agent("Agent", {{"source", Eip712Type::String}, {"connectionId", Eip712Type::Bytes32}});
  return agent;
}

Eip712Domain hyperliquid_agent_domain() { return Eip712Domain{"Exchange", "1", 1337, Address{}}; }

Eip712Domain limitless_exchange_domain(const Address& verifying_contract) {
  return Eip712Domain{"Limitless CTF Exchange", "1", 8453, verifying_contract};
}

}  // namespace zv::crypto
