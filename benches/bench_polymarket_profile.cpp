// Where a Polymarket order's time goes: each step of the client's format-2
// order path on its own (one Keccak-f[1600] permutation, the struct hash,
// the digest, a salt, the JSON body, our recoverable signature), bare
// libsecp256k1 signatures, and the whole path with and without the body.
// Timed in this thread's CPU time, interleaved in short slices so a change
// of load falls on all alike; prints the median and the fastest round of
// each, in nanoseconds per call, then bare sign / whole path per round:
//   <step> median=... min=...
//   bare_over_order median=... min=... max=...
//
//   bench_polymarket_profile [rounds]
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "crypto/keccak.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/polymarket/client.hpp"
#include "exchanges/polymarket/signing.hpp"
#include "net/runtime.hpp"

namespace {

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kToken = "71321045679252212594626385532706912750332728571942532289631379312455583992563";
constexpr int kSlices = 20;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Step {
  const char* name;
  int calls_per_slice;
  std::function<void(int)> run;
  std::vector<double> ns;  // per round
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using zv::crypto::PolymarketOrderFormat;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  zv::PolymarketClient client("bench-key", "c2VjcmV0LXNlY3JldC1zZWNyZXQ=", "pass", std::string(kKey),
                              std::string("http://127.0.0.1:1"), zv::net::make_venue_runtime(), std::nullopt, 0);
  const zv::OrderRequest request = zv::OrderRequest::make(kToken, zv::Side::Yes, zv::OrderSide::Buy, 10.0, 0.5,
                                                          zv::OrderType::Limit, zv::TimeInForce::GTC, true,
                                                          std::string(kToken));
  zv::polymarket::SignedOrder order = client.sign_order(request, PolymarketOrderFormat::V2);
  const zv::crypto::EthSigningKey key = zv::crypto::parse_signing_key(kKey);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<unsigned char, 32> secret{};
  zv::crypto::hex_decode_to(kKey, secret);
  std::array<std::uint64_t, 25> lanes{};
  zv::crypto::Bytes32 digest = order.digest;
  std::size_t sink = 0;

  std::vector<Step> steps = {
      {"keccak_f1600", 2000, [&](int) { zv::crypto::keccak_f1600(lanes); sink += lanes[0]; }, {}},
      {"struct_hash", 1000,
       [&](int i) {
         order.salt = static_cast<std::uint64_t>(i);
         sink += zv::polymarket::order_struct_hash(order)[0];
       },
       {}},
      {"digest", 1000,
       [&](int i) {
         digest[0] = static_cast<std::uint8_t>(i);
         sink += zv::polymarket::order_digest(digest, digest)[0];
       },
       {}},
      {"salt", 1000, [&](int) { sink += zv::polymarket::fresh_salt(); }, {}},
      {"body", 1000, [&](int) { sink += client.order_body(order, request).size(); }, {}},
      {"sign_ours", 100,
       [&](int i) {
         digest[1] = static_cast<std::uint8_t>(i);
         sink += zv::crypto::sign_digest_recoverable(key, digest)[0];
       },
       {}},
      {"sign_bare", 100,
       [&](int i) {
         digest[1] = static_cast<std::uint8_t>(i);
         secp256k1_ecdsa_recoverable_signature sig;
         sink += static_cast<std::size_t>(
             secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr));
         sink += sig.data[0];
       },
       {}},
      {"order_no_body", 100,
       [&](int) { sink += client.sign_order(request, PolymarketOrderFormat::V2).signature[0]; }, {}},
      {"order_with_body", 100,
       [&](int) {
         const auto o = client.sign_order(request, PolymarketOrderFormat::V2);
         sink += client.order_body(o, request).size();
       },
       {}},
  };
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : steps) s.ns.push_back(0);
    for (int slice = 0; slice < kSlices; ++slice)
      for (auto& s : steps) {
        const double t0 = cpu_seconds();
        for (int i = 0; i < s.calls_per_slice; ++i) s.run(i);
        s.ns.back() += (cpu_seconds() - t0) * 1e9 / s.calls_per_slice / kSlices;
      }
  }
  secp256k1_context_destroy(ctx);
  for (const auto& s : steps)
    std::printf("%-16s median=%.1f min=%.1f\n", s.name, median(s.ns), *std::min_element(s.ns.begin(), s.ns.end()));
  std::vector<double> ratio;
  const auto& bare = steps[6].ns;
  const auto& whole = steps[8].ns;
  for (std::size_t r = 0; r < bare.size(); ++r) ratio.push_back(bare[r] / whole[r]);
  std::printf("bare_over_order  median=%.3f min=%.3f max=%.3f\n", median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  std::printf("checksum=%zu\n", sink);
  return 0;
}
