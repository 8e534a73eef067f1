// Hyperliquid order actions per second through the client's signing path:
// build the order action, write it as MessagePack, hash it with the nonce
// into the connection id, and sign the EIP-712 Agent digest. Prints the
// median of several timed runs; bench_hyperliquid_signing.py runs the same
// work in Python (msgpack + eth-account) and reports the ratio.
#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "crypto/secp256k1.hpp"
#include "exchanges/hyperliquid/signing.hpp"

#include "bench_util.hpp"

namespace {

constexpr int kRuns = 7;
constexpr int kActionsPerRun = 20000;
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

}  // namespace

int main() {
  namespace json = boost::json;
  using namespace zv;
  const crypto::EthSigningKey key = crypto::parse_signing_key(kKey);
  std::uint64_t nonce = 1'700'000'000'000ULL;
  std::uint64_t sink = 0;
  const double rate = bench::median_rate(kRuns, kActionsPerRun, [&] {
    for (int i = 0; i < kActionsPerRun; ++i) {
      json::object order;
      order["a"] = std::uint64_t{0};
      order["b"] = true;
      order["p"] = hyperliquid::format_decimal_text(67543.0 + (i % 100));
      order["s"] = hyperliquid::format_decimal_text(0.01);
      order["r"] = false;
      order["t"] = json::object{{"limit", json::object{{"tif", "Gtc"}}}};
      order["c"] = "0x1234567890abcdef1234567890abcdef";
      json::object action;
      action["type"] = "order";
      action["orders"] = json::array{std::move(order)};
      action["grouping"] = "na";
      const auto id = hyperliquid::action_connection_id(action, nonce++, std::nullopt);
      const auto sig = crypto::sign_digest_recoverable(key, hyperliquid::agent_digest(id, true));
      sink += sig[64];
    }
  });
  std::printf("hyperliquid order action hash + sign: %.0f actions/s (checksum %llu)\n", rate,
              static_cast<unsigned long long>(sink % 7));
  return 0;
}
