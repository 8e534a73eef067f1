// Polymarket's request authentication and order encoding, as pure functions:
// the L2 HMAC headers of every authenticated CLOB request, the integer
// amounts of an order, salts, and the signed order's JSON body in both order
// formats the venue has spoken (format 1, retired by the venue in April 2026,
// and format 2, its current one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "crypto/bytes.hpp"
#include "crypto/eip712.hpp"
#include "crypto/uint256.hpp"
#include "net/http.hpp"

namespace zv::polymarket {

using crypto::PolymarketOrderFormat;

// The five header names, in the order they are sent. The venue reads the
// underscore forms; hyphenated names are not authenticated.
inline constexpr const char* kApiKeyHeader = "POLY_API_KEY";
inline constexpr const char* kSignatureHeader = "POLY_SIGNATURE";
inline constexpr const char* kTimestampHeader = "POLY_TIMESTAMP";
inline constexpr const char* kPassphraseHeader = "POLY_PASSPHRASE";
inline constexpr const char* kAddressHeader = "POLY_ADDRESS";

// The L2 headers of one request: key, signature, timestamp, passphrase, and
// the signer's address when there is one. The signature is HMAC-SHA256,
// keyed with the base64-decoded secret, over timestamp + method + the path
// without its query + body, in URL-safe base64 with padding. An undecodable
// secret is the exchange error "polymarket: invalid api_secret (not valid
// base64 or URL-safe base64)". `unix_seconds` below zero signs as 0.
net::Headers l2_headers(std::string_view api_key, std::string_view api_secret, std::string_view passphrase,
                        const crypto::Address* signer, std::string_view method, std::string_view path,
                        std::string_view body, std::int64_t unix_seconds);
// The wall clock in whole Unix seconds (0 before the epoch).
std::int64_t unix_seconds_now();

// Amounts in millionths: collateral = round(price * size * 1e6), tokens =
// round(size * 1e6), halves away from zero. A buy pays collateral for
// tokens, a sell the reverse. Products that are not finite or exceed 2^128
// are the validation errors "Order price*size amount overflow" and "Order
// size amount overflow".
struct Amounts {
  crypto::uint128 maker = 0;
  crypto::uint128 taker = 0;
};
Amounts order_amounts(double price, double size, OrderSide side);

// A fresh random salt below 2^53 (the venue refuses larger ones): eight
// random bytes read as a UUID version 4 prefix, big-endian, cut to 53 bits.
std::uint64_t fresh_salt();

// "FOK" for a market order; otherwise by time in force (Day rests as "GTC").
const char* order_type_text(const OrderRequest& request);

// One signed order with what its body needs.
struct SignedOrder {
  PolymarketOrderFormat format = PolymarketOrderFormat::V2;
  std::uint64_t salt = 0;
  crypto::Address maker{};
  crypto::Address signer{};
  crypto::Word256 token_id{};
  Amounts amounts;
  OrderSide side = OrderSide::Buy;
  std::uint8_t signature_type = 0;
  std::uint64_t timestamp_ms = 0;  // format 2 only
  crypto::Bytes32 digest{};
  crypto::Signature65 signature{};
};

// The order's hash as the venue writes it ("0x" and 64 lower-case hex
// digits): its EIP-712 digest, which is also the venue's order id.
std::string order_hash(const SignedOrder& order);

// The order's EIP-712 field values in its format's schema order: the
// general, data-driven encoding.
std::vector<crypto::Eip712Value> order_values(const SignedOrder& order);

// The order's EIP-712 struct hash written straight from its fields into one
// fixed buffer; the same bytes as hash_struct over order_values, without
// building the values.
crypto::Bytes32 order_struct_hash(const SignedOrder& order);
// keccak256(0x19 0x01 || domain separator || struct hash), as
// crypto::typed_data_digest, from one buffer.
crypto::Bytes32 order_digest(const crypto::Bytes32& domain_separator, const crypto::Bytes32& struct_hash);

// Canonical decimal text of 128- and 256-bit integers (no sign, no leading
// zeros), appended to out: the same text as crypto::uint256_to_decimal.
void append_decimal(std::string& out, crypto::uint128 v);
void append_decimal(std::string& out, const crypto::Word256& w);

// The POST /order body, compact, members in the venue's order. The token id
// is the canonical decimal that was signed.
std::string order_body(const SignedOrder& order, std::string_view owner, const OrderRequest& request);

// Whether a 400 reply's body is the venue's {"error":"order_version_mismatch"}.
bool is_version_mismatch(std::string_view body);

inline PolymarketOrderFormat other_format(PolymarketOrderFormat f) {
  return f == PolymarketOrderFormat::V1 ? PolymarketOrderFormat::V2 : PolymarketOrderFormat::V1;
}
inline const char* format_name(PolymarketOrderFormat f) { return f == PolymarketOrderFormat::V1 ? "1" : "2"; }

}  // namespace zv::polymarket
