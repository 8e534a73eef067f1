// Polymarket's request authentication and order encoding, as pure functions:
// the L2 HMAC headers of every authenticated CLOB request, the integer
// amounts of an order, salts, and the signed order's JSON body in the order
// formats the venue has spoken (format 1, retired by the venue in April 2026,
// format 2, and format 3 on its own exchange), signed by a key (signature
// types 0-2) or for a deposit wallet (type 3, POLY_1271).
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
#include "exchanges/live/json.hpp"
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

// The signature type of a deposit wallet (py-clob-client-v2 1.2.1
// order_utils/model/signature_type_v2.py: POLY_1271, "EIP1271 signatures
// signed by smart contracts"), the type new API users sign with (docs:
// https://docs.polymarket.com/trading/deposit-wallets).
inline constexpr std::uint8_t kPoly1271 = 3;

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
  std::uint64_t timestamp_ms = 0;  // formats 2 and 3
  std::uint64_t fee_rate_bps = 0;  // format 1 only: the market's base fee, as the venue gives it
  // The order's EIP-712 digest: its hash and the venue's id.
  crypto::Bytes32 digest{};
  crypto::Signature65 signature{};
  // A deposit wallet's signature (type 3): the wallet's ERC-1271 envelope
  // around `signature`, which then signs the envelope's digest; empty for
  // the other types.
  std::vector<std::uint8_t> wallet_signature;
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

// A deposit wallet's (type 3) order signature, as py-clob-client-v2 1.2.1
// order_utils/exchange_order_builder_v2.py `_build_poly_1271_order_signature`
// builds it (Solady's ERC-7739 nested typed data, which the wallet's
// isValidSignature checks): the owner key signs
//   keccak256(0x1901 || exchange domain separator || keccak256(TYPEHASH ||
//     order struct hash || keccak256("DepositWallet") || keccak256("1") ||
//     chainId || wallet || bytes32(0)))
// with TYPEHASH = keccak256("TypedDataSign(Order contents,string name,string
// version,uint256 chainId,address verifyingContract,bytes32 salt)" + the
// order's type string), and the signature sent is that 65-byte signature ||
// the exchange domain separator || the order struct hash || the order's type
// string || its length as two big-endian bytes.
crypto::Bytes32 wallet_order_digest(const crypto::Bytes32& exchange_domain, const crypto::Bytes32& order_struct_hash,
                                    const crypto::Address& wallet);
std::vector<std::uint8_t> wallet_signature(const crypto::Signature65& inner, const crypto::Bytes32& exchange_domain,
                                           const crypto::Bytes32& order_struct_hash);

// Canonical decimal text of 128- and 256-bit integers (no sign, no leading
// zeros), appended to out: the same text as crypto::uint256_to_decimal.
void append_decimal(std::string& out, crypto::uint128 v);
void append_decimal(std::string& out, const crypto::Word256& w);

// The POST /order body, compact, members in the venue's order. The token id
// is the canonical decimal that was signed.
std::string order_body(const SignedOrder& order, std::string_view owner, const OrderRequest& request);

// Whether a 400 reply's body is the venue's {"error":"order_version_mismatch"}.
bool is_version_mismatch(std::string_view body);

inline const char* format_name(PolymarketOrderFormat f) {
  return f == PolymarketOrderFormat::V1 ? "1" : f == PolymarketOrderFormat::V2 ? "2" : "3";
}

// The order version a GET /version reply names ({"version": 2}), as
// py-clob-client-v2 1.2.1 client.py `get_version` reads it: the number, or
// nothing when the reply names none.
std::optional<long long> version_from_reply(const live::json::value& reply);
// The format of a version this client builds (1, 2 or 3), or nothing.
std::optional<PolymarketOrderFormat> format_of_version(long long version);

}  // namespace zv::polymarket
