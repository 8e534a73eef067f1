// What Hyperliquid hashes and signs: the MessagePack form of an action, the
// connection id, the EIP-712 Agent digest, and the decimal texts that prices
// and sizes take inside a signed action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "exchanges/live/json.hpp"

namespace zv::hyperliquid {

// The action as MessagePack: maps in member order, each value in its
// shortest form, every float as float64. Throws SdkError exchange
// "hyperliquid: msgpack serialize failed: {}" for what cannot be encoded.
std::vector<std::uint8_t> pack_action(const live::json::value& action);

// keccak256(msgpack(action) || nonce (8 bytes, big-endian) || 0x00, or 0x01
// and the 20 vault bytes).
crypto::Bytes32 action_connection_id(const live::json::value& action, std::uint64_t nonce,
                                     const std::optional<crypto::Address>& vault);

// The EIP-712 digest of the Agent message {source: "a" (mainnet) or "b",
// connectionId} in the domain "Exchange", version "1", chain 1337.
crypto::Bytes32 agent_digest(const crypto::Bytes32& connection_id, bool mainnet);

// The value with eight decimals (exact value rounded, ties to even), trailing
// zeros and a bare point dropped, "-0" written "0".
std::string format_decimal_text(double value);

}  // namespace zv::hyperliquid
