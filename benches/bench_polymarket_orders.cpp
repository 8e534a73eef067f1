// Orders per second through the Polymarket client's own order path (checks,
// salt, amounts, EIP-712 hashing, recoverable signature and the JSON body),
// in both order formats, against a bare libsecp256k1 recoverable signature
// of one fixed digest as the floor. No network: the client is built against
// a loopback base it never contacts. Prints the median of several runs in a
// form benches/bench_polymarket_signing.py reads:
//   format=2 orders_per_sec=...
//   format=1 orders_per_sec=...
//   bare_sign orders_per_sec=...
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "crypto/uint256.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/runtime.hpp"

#include "bench_util.hpp"

namespace {

using zv::bench::median_rate;

constexpr int kRuns = 7;
constexpr int kOrdersPerRun = 5000;
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kToken = "71321045679252212594626385532706912750332728571942532289631379312455583992563";

}  // namespace

int main() {
  using zv::crypto::PolymarketOrderFormat;
  zv::PolymarketClient client("bench-key", "c2VjcmV0LXNlY3JldC1zZWNyZXQ=", "pass", std::string(kKey),
                              std::string("http://127.0.0.1:1"), zv::net::make_venue_runtime(), std::nullopt, 0);
  const zv::OrderRequest request = zv::OrderRequest::make(kToken, zv::Side::Yes, zv::OrderSide::Buy, 10.0, 0.5,
                                                          zv::OrderType::Limit, zv::TimeInForce::GTC, true,
                                                          std::string(kToken));
  std::size_t sink = 0;
  for (auto format : {PolymarketOrderFormat::V2, PolymarketOrderFormat::V1}) {
    const double rate = median_rate(kRuns, kOrdersPerRun, [&] {
      for (int i = 0; i < kOrdersPerRun; ++i)
        sink += client.order_body(client.sign_order(request, format), request).size();
    });
    std::printf("format=%s orders_per_sec=%.0f\n", format == PolymarketOrderFormat::V2 ? "2" : "1", rate);
  }

  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<unsigned char, 32> secret{};
  zv::crypto::hex_decode_to(kKey, secret);
  const auto digest = client.sign_order(request, PolymarketOrderFormat::V2).digest;
  const double bare = median_rate(kRuns, kOrdersPerRun, [&] {
    for (int i = 0; i < kOrdersPerRun; ++i) {
      secp256k1_ecdsa_recoverable_signature sig;
      sink += static_cast<std::size_t>(
          secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr));
      sink += sig.data[0];
    }
  });
  secp256k1_context_destroy(ctx);
  std::printf("bare_sign orders_per_sec=%.0f\n", bare);
  std::printf("checksum=%zu\n", sink);
  return 0;
}
