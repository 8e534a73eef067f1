// Orders per second through the Polymarket client's own order path (checks,
// salt, amounts, EIP-712 hashing, recoverable signature and the JSON body),
// in both order formats, against bare libsecp256k1 recoverable signatures of
// the same stream of digests the client path produced (the limit). No
// network: the client is built against a loopback base it never contacts.
// The three are timed interleaved, round by round; each round prints
//   round=R format=2 orders_per_sec=... format=1 orders_per_sec=... bare_sign orders_per_sec=...
// and the medians follow in the form benches/bench_polymarket_signing.py reads:
//   format=2 orders_per_sec=...
//   format=1 orders_per_sec=...
//   bare_sign orders_per_sec=...
//
//   bench_polymarket_orders [rounds]
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/uint256.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/runtime.hpp"

namespace {

constexpr int kRuns = 7;
constexpr int kOrdersPerRun = 5000;
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kToken = "71321045679252212594626385532706912750332728571942532289631379312455583992563";

double rate_of(int items, const std::chrono::steady_clock::time_point& t0) {
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return items / dt.count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using zv::crypto::PolymarketOrderFormat;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRuns;
  zv::PolymarketClient client("bench-key", "c2VjcmV0LXNlY3JldC1zZWNyZXQ=", "pass", std::string(kKey),
                              std::string("http://127.0.0.1:1"), zv::net::make_venue_runtime(), std::nullopt, 0);
  const zv::OrderRequest request = zv::OrderRequest::make(kToken, zv::Side::Yes, zv::OrderSide::Buy, 10.0, 0.5,
                                                          zv::OrderType::Limit, zv::TimeInForce::GTC, true,
                                                          std::string(kToken));
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<unsigned char, 32> secret{};
  zv::crypto::hex_decode_to(kKey, secret);
  std::vector<zv::crypto::Bytes32> digests(kOrdersPerRun);
  std::vector<double> v2, v1, bare;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kOrdersPerRun; ++i) {
      const auto o = client.sign_order(request, PolymarketOrderFormat::V2);
      sink += client.order_body(o, request).size();
      digests[static_cast<std::size_t>(i)] = o.digest;
    }
    v2.push_back(rate_of(kOrdersPerRun, t0));
    t0 = std::chrono::steady_clock::now();
    for (const auto& d : digests) {
      secp256k1_ecdsa_recoverable_signature sig;
      sink += static_cast<std::size_t>(
          secp256k1_ecdsa_sign_recoverable(ctx, &sig, d.data(), secret.data(), nullptr, nullptr));
      sink += sig.data[0];
    }
    bare.push_back(rate_of(kOrdersPerRun, t0));
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kOrdersPerRun; ++i)
      sink += client.order_body(client.sign_order(request, PolymarketOrderFormat::V1), request).size();
    v1.push_back(rate_of(kOrdersPerRun, t0));
    std::printf("round=%d format=2 orders_per_sec=%.0f format=1 orders_per_sec=%.0f bare_sign orders_per_sec=%.0f\n",
                r, v2.back(), v1.back(), bare.back());
  }
  secp256k1_context_destroy(ctx);
  std::printf("format=2 orders_per_sec=%.0f\n", median(v2));
  std::printf("format=1 orders_per_sec=%.0f\n", median(v1));
  std::printf("bare_sign orders_per_sec=%.0f\n", median(bare));
  std::printf("checksum=%zu\n", sink);
  return 0;
}
