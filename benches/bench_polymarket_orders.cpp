// Orders per second through the Polymarket client's own order path (checks,
// salt, amounts, EIP-712 hashing, recoverable signature and the JSON body),
// in both order formats, against bare libsecp256k1 recoverable signatures of
// the same stream of digests the client path produced (the limit). No
// network: the client is built against a loopback base it never contacts.
// The three are timed in this thread's CPU time, interleaved in slices of
// 250 orders; each round prints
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "crypto/uint256.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/runtime.hpp"

namespace {

constexpr int kRuns = 7;
constexpr int kOrdersPerRun = 5000;
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kToken = "71321045679252212594626385532706912750332728571942532289631379312455583992563";

// This thread's CPU seconds: a busy machine (others build beside the bench)
// then slows the paths it compares less unevenly than wall time would.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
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
  std::vector<zv::crypto::Bytes32> digests(250);
  std::vector<double> v2, v1, bare;
  std::size_t sink = 0;
  // Each round alternates short slices of the three, so a change of load
  // falls on all of them alike.
  constexpr int kSlice = 250;
  for (int r = 0; r < rounds; ++r) {
    double t2 = 0, t1 = 0, tb = 0;
    for (int done = 0; done < kOrdersPerRun; done += kSlice) {
      double t0 = cpu_seconds();
      for (int i = 0; i < kSlice; ++i) {
        const auto o = client.sign_order(request, PolymarketOrderFormat::V2);
        sink += client.order_body(o, request).size();
        digests[static_cast<std::size_t>(i)] = o.digest;
      }
      double t = cpu_seconds();
      t2 += t - t0;
      t0 = t;
      for (int i = 0; i < kSlice; ++i) {
        secp256k1_ecdsa_recoverable_signature sig;
        sink += static_cast<std::size_t>(secp256k1_ecdsa_sign_recoverable(
            ctx, &sig, digests[static_cast<std::size_t>(i)].data(), secret.data(), nullptr, nullptr));
        sink += sig.data[0];
      }
      t = cpu_seconds();
      tb += t - t0;
      t0 = t;
      for (int i = 0; i < kSlice; ++i)
        sink += client.order_body(client.sign_order(request, PolymarketOrderFormat::V1), request).size();
      t1 += cpu_seconds() - t0;
    }
    v2.push_back(kOrdersPerRun / t2);
    v1.push_back(kOrdersPerRun / t1);
    bare.push_back(kOrdersPerRun / tb);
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
