// Limitless order signing: the EIP-712 order (the Polymarket first-format
// Order type) under the "Limitless CTF Exchange" domain of a market's
// exchange contract, its integer amounts and its salt. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.hpp"
#include "crypto/bytes.hpp"
#include "crypto/uint256.hpp"

namespace zv {

namespace limitless {

inline constexpr std::uint64_t kChainId = 8453;
inline constexpr std::string_view kDomainName = "Limitless CTF Exchange";

// The signed order, members in the EIP-712 type's order.
struct Order {
  std::uint64_t salt = 0;
  crypto::Address maker{};
  crypto::Address signer{};
  crypto::Address taker{};
  crypto::Word256 token_id{};
  crypto::Word256 maker_amount{};
  crypto::Word256 taker_amount{};
  std::uint64_t expiration = 0;
  std::uint64_t nonce = 0;
  std::uint64_t fee_rate_bps = 0;
  std::uint8_t side = 0;  // 0 BUY, 1 SELL
  std::uint8_t signature_type = 0;
};

// The EIP-712 digest of the order under the domain separator.
crypto::Bytes32 order_digest(const Order& order, const crypto::Bytes32& domain_separator);

// (maker amount, taker amount) in millionths: notional = price * size and
// quantity = size, each rounded once (halves away from zero). Validation
// errors "Order price*size amount overflow" / "Order size amount overflow".
std::pair<crypto::uint128, crypto::uint128> order_amounts(double price, double size, OrderSide side);

// The map key of an exchange contract's domain separator.
std::string address_key(const crypto::Address& a);

// A random salt below 2^53, so a server reading JSON numbers as doubles
// gets it exactly.
std::uint64_t fresh_salt();

}  // namespace limitless

}  // namespace zv
