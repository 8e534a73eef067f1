// The JSON-RPC feeds: a Chainlink price contract read through eth_call and
// a watcher of an Ethereum node's pending block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace zv::feeds::polling {

// {"jsonrpc":"2.0","id":1,"method":...,"params":...}
std::string json_rpc_body(std::string_view method, const boost::json::array& params);

// A hexadecimal word (either case, leading zeros ignored) that fits the
// width; empty otherwise.
std::optional<std::uint64_t> hex_u64(std::string_view digits);
// Two halves of a 128-bit value: (high, low).
std::optional<std::pair<std::uint64_t, std::uint64_t>> hex_u128(std::string_view digits);
double u128_to_double(std::uint64_t hi, std::uint64_t lo);

// The "0x"-prefixed lower-case form of a contract address.
std::string chainlink_call_address(std::string_view contract_address);

struct RoundData {
  double answer = 0.0;      // signed, unscaled
  double updated_at = 0.0;  // Unix seconds
};
// Words 1 (answer, from its low 128 bits and its sign digit) and 3
// (updatedAt, its low 64 bits) of latestRoundData's result text.
std::optional<RoundData> decode_latest_round(std::string_view result);

// What one poll of the chainlink feed makes of an answer body: the round,
// or the error text.
struct ChainlinkReading {
  std::optional<RoundData> round;
  std::string error;
};
ChainlinkReading read_chainlink_answer(std::string_view body);

struct MempoolSummary {
  double count = 0.0;
  double max_buy = 0.0;
  double max_sell = 0.0;
  double total = 0.0;
  double largest = 0.0;
  bool last_is_buy = false;
};
// The watched calls of a pending-block answer (never fails: anything
// unreadable gives fewer matches).
MempoolSummary summarise_pending_block(std::string_view body, const std::vector<std::string>& watched);

}  // namespace zv::feeds::polling
