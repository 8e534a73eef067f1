// What Hyperliquid hashes and signs: the MessagePack form of an action, the
// connection id, the EIP-712 Agent digest, the /exchange body, and the
// decimal texts that prices and sizes take inside a signed action.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/live/json.hpp"

namespace zv::hyperliquid {

// ---- The actions the client sends, as flat records
//
// They hold views of the caller's texts (nothing is copied on the way to the
// hash and the body), so the texts must outlive the calls below. Each writes
// its members in the venue's order, every text as given.

enum class Tif : std::uint8_t { Gtc, Ioc, Alo };
std::string_view tif_text(Tif tif);  // "Gtc", "Ioc", "Alo"

// {"a": asset, "b": buy, "p": price, "s": size, "r": reduce_only,
//  "t": {"limit": {"tif": tif}}, "c": cloid (only when not empty)}
struct OrderWire {
  std::uint32_t asset = 0;
  bool buy = false;
  std::string_view price;
  std::string_view size;
  bool reduce_only = false;
  Tif tif = Tif::Gtc;
  std::string_view cloid;
};
// {"type": "order", "orders": [...], "grouping": "na"}
struct OrderAction {
  std::span<const OrderWire> orders;
};

// {"a": asset, "o": oid}
struct CancelWire {
  std::uint32_t asset = 0;
  std::uint64_t oid = 0;
};
// {"type": "cancel", "cancels": [...]}
struct CancelAction {
  std::span<const CancelWire> cancels;
};

// {"asset": asset, "cloid": cloid}
struct CancelByCloidWire {
  std::uint32_t asset = 0;
  std::string_view cloid;
};
// {"type": "cancelByCloid", "cancels": [...]}
struct CancelByCloidAction {
  std::span<const CancelByCloidWire> cancels;
};

// {"type": "scheduleCancel", "time": ms}: the venue cancels every open order
// of the account at that time unless it is scheduled again; without a time,
// {"type": "scheduleCancel"}, it removes the schedule.
struct ScheduleCancelAction {
  std::optional<std::uint64_t> time;
};

using L1Action = std::variant<OrderAction, CancelAction, CancelByCloidAction, ScheduleCancelAction>;

// ---- Hashing and signing

// The action as MessagePack: maps in member order, each value in its
// shortest form, every float as float64. Throws SdkError exchange
// "hyperliquid: msgpack serialize failed: {}" for what cannot be encoded.
std::vector<std::uint8_t> pack_action(const live::json::value& action);
std::vector<std::uint8_t> pack_action(const L1Action& action);

// keccak256(msgpack(action) || nonce (8 bytes, big-endian) || 0x00, or 0x01
// and the 20 vault bytes). The MessagePack bytes are hashed as they are
// written, never held whole.
crypto::Bytes32 action_connection_id(const live::json::value& action, std::uint64_t nonce,
                                     const std::optional<crypto::Address>& vault);
crypto::Bytes32 action_connection_id(const L1Action& action, std::uint64_t nonce,
                                     const std::optional<crypto::Address>& vault);

// The EIP-712 digest of the Agent message {source: "a" (mainnet) or "b",
// connectionId} in the domain "Exchange", version "1", chain 1337.
crypto::Bytes32 agent_digest(const crypto::Bytes32& connection_id, bool mainnet);

// The action as compact JSON, appended to out: the same text Boost.JSON
// writes for the equivalent document.
void append_action_json(std::string& out, const L1Action& action);

// The signed /exchange body, compact JSON in this member order:
// {"action": ..., "nonce": n, "signature": {"r": "0x..", "s": "0x..", "v": v},
//  "vaultAddress": "0x.." (only with a vault)}.
std::string signed_exchange_body(const L1Action& action, std::uint64_t nonce, const crypto::EthSigningKey& key,
                                 bool mainnet, const std::optional<crypto::Address>& vault);

// ---- Texts

// The value with eight decimals (exact value rounded, ties to even), trailing
// zeros and a bare point dropped, "-0" written "0".
std::string format_decimal_text(double value);
// The same text into out (its storage is reused).
void assign_decimal_text(std::string& out, double value);

}  // namespace zv::hyperliquid
