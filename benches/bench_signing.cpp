// Orders per second through the signing path of a second-format Polymarket
// order (building the EIP-712 values, struct hash, typed-data digest and a
// recoverable signature), against a bare libsecp256k1 recoverable signature
// of one fixed digest: the difference is what the data-driven encoding costs.
// Prints the median of several timed runs of each.
//
// Built by `make bench` (benches/CMakeLists.txt).
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "crypto/eip712.hpp"
#include "crypto/secp256k1.hpp"
#include "crypto/uint256.hpp"

#include "bench_util.hpp"

namespace {

using zv::bench::median_rate;

using namespace zv::crypto;

constexpr int kRuns = 7;
constexpr int kOrdersPerRun = 20000;
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

}  // namespace

int main() {
  const EthSigningKey key = parse_signing_key(kKey);
  const Bytes32 domain = domain_separator(polymarket_exchange_domain(PolymarketOrderFormat::V2, false));
  const Eip712Schema& schema = polymarket_order_schema(PolymarketOrderFormat::V2);
  const Word256 token =
      parse_uint256_decimal_strict("71321045679252212594626385532706912750332728571942532289631379312455583992563");
  const Address funder = address_literal("1111111111111111111111111111111111111111");
  std::uint64_t sink = 0;

  // Full path: a fresh order (varying salt) every time.
  std::uint64_t salt = 1;
  const double full = median_rate(kRuns, kOrdersPerRun, [&] {
    for (int i = 0; i < kOrdersPerRun; ++i) {
      const std::array<Eip712Value, 11> values = {
          Eip712Value::uint(salt++),        Eip712Value::address(funder), Eip712Value::address(key.address()),
          Eip712Value::word(token),         Eip712Value::uint(10000000),  Eip712Value::uint(5000000),
          Eip712Value::uint(1),             Eip712Value::uint(2),         Eip712Value::uint(1714000000000),
          Eip712Value::word(Word256{}),     Eip712Value::word(Word256{})};
      const Signature65 sig = sign_digest_recoverable(key, typed_data_digest(domain, hash_struct(schema, values)));
      sink += sig[64];
    }
  });

  // Bare library signature of one digest with the same secret.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<unsigned char, 32> secret{};
  hex_decode_to(kKey, secret);
  const std::array<Eip712Value, 11> fixed = {
      Eip712Value::uint(1),         Eip712Value::address(funder), Eip712Value::address(key.address()),
      Eip712Value::word(token),     Eip712Value::uint(10000000),  Eip712Value::uint(5000000),
      Eip712Value::uint(1),         Eip712Value::uint(2),         Eip712Value::uint(1714000000000),
      Eip712Value::word(Word256{}), Eip712Value::word(Word256{})};
  const Bytes32 digest = typed_data_digest(domain, hash_struct(schema, fixed));
  const double bare = median_rate(kRuns, kOrdersPerRun, [&] {
    for (int i = 0; i < kOrdersPerRun; ++i) {
      secp256k1_ecdsa_recoverable_signature sig;
      sink += static_cast<std::uint64_t>(
          secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr));
      sink += sig.data[0];
    }
  });
  secp256k1_context_destroy(ctx);

  std::printf("v2 order build + struct hash + digest + sign: %.0f orders/s\n", full);
  std::printf("bare libsecp256k1 recoverable sign:           %.0f orders/s\n", bare);
  std::printf("encoding overhead: %.1f%%  (checksum %llu)\n", 100.0 * (bare / full - 1.0),
              static_cast<unsigned long long>(sink));
  return 0;
}
