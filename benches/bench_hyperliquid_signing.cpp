// Hyperliquid order actions per second through the client's signing path:
// build the order action from the orders' numbers, write it as MessagePack,
// hash it with the nonce into the connection id, sign the EIP-712 Agent
// digest and write the /exchange body.
//
//   bench_hyperliquid_signing          median of several runs for 1 and 100
//                                      orders per action
//   bench_hyperliquid_signing --serve  one line per command on stdin:
//     "run N MODE MS"  actions/s over about MS milliseconds with N orders per
//                      action; MODE "sign": hash and sign an action built
//                      beforehand, "build": build it from the orders' numbers,
//                      hash and sign, "full": the same and write the body
//     "body N"         the body of one fixed action (nonce 1.7e12)
//
// bench_hyperliquid_signing.py drives --serve, interleaving rounds with the
// same work in Python and comparing the bodies first.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/secp256k1.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/hyperliquid/signing.hpp"

namespace {

using namespace zv;

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::uint64_t kFirstNonce = 1'700'000'000'000ULL;

// The numbers an order starts from; the texts are written per action, as the
// client does.
struct OrderInput {
  std::uint32_t asset;
  bool buy;
  double price;
  double size;
  std::string cloid;
};

std::vector<OrderInput> inputs(int n) {
  std::vector<OrderInput> out;
  for (int i = 0; i < n; ++i) {
    char cloid[35];
    std::snprintf(cloid, sizeof cloid, "0x%032x", 0x1234abcdu + static_cast<unsigned>(i));
    out.push_back({static_cast<std::uint32_t>(i % 3), i % 2 == 0, 67543.0 + (i % 100) + 0.5, 0.01 * (1 + i % 7),
                   cloid});
  }
  return out;
}

// The action as the client builds it from the orders' numbers: the decimal
// texts go into storage kept from one action to the next, the records view
// them.
struct Built {
  std::vector<std::string> texts;
  std::vector<hyperliquid::OrderWire> wire;

  hyperliquid::OrderAction build(const std::vector<OrderInput>& orders) {
    texts.resize(2 * orders.size());
    wire.clear();
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const OrderInput& o = orders[i];
      hyperliquid::assign_decimal_text(texts[2 * i], o.price);
      hyperliquid::assign_decimal_text(texts[2 * i + 1], o.size);
      wire.push_back({.asset = o.asset,
                      .buy = o.buy,
                      .price = texts[2 * i],
                      .size = texts[2 * i + 1],
                      .reduce_only = false,
                      .tif = hyperliquid::Tif::Gtc,
                      .cloid = o.cloid});
    }
    return hyperliquid::OrderAction{wire};
  }
};

crypto::Signature65 sign(const crypto::EthSigningKey& key, const hyperliquid::OrderAction& action,
                         std::uint64_t nonce) {
  const auto id = hyperliquid::action_connection_id(action, nonce, std::nullopt);
  return crypto::sign_digest_recoverable(key, hyperliquid::agent_digest(id, true));
}

// One signed action's /exchange body, from the orders' numbers.
std::string full_request(const crypto::EthSigningKey& key, Built& scratch, const std::vector<OrderInput>& orders,
                         std::uint64_t nonce) {
  return hyperliquid::signed_exchange_body(scratch.build(orders), nonce, key, true, std::nullopt);
}

// Actions per second over at least `ms` milliseconds, by mode (see above).
double run(const crypto::EthSigningKey& key, const std::vector<OrderInput>& orders, const std::string& mode,
           double ms, std::uint64_t& sink) {
  using clock = std::chrono::steady_clock;
  const bool full = mode == "full";
  const bool build = mode == "build";
  Built prebuilt, scratch;
  const hyperliquid::OrderAction built = prebuilt.build(orders);
  std::uint64_t nonce = kFirstNonce;
  std::uint64_t done = 0;
  const auto t0 = clock::now();
  std::chrono::duration<double, std::milli> dt{};
  do {
    for (int i = 0; i < 8; ++i)
      sink += full    ? full_request(key, scratch, orders, nonce++).size()
              : build ? sign(key, scratch.build(orders), nonce++)[64]
                      : sign(key, built, nonce++)[64];
    done += 8;
    dt = clock::now() - t0;
  } while (dt.count() < ms);
  return static_cast<double>(done) * 1000.0 / dt.count();
}

int serve(const crypto::EthSigningKey& key) {
  std::uint64_t sink = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, mode;
    int n = 0;
    double ms = 0;
    in >> cmd >> n >> mode >> ms;
    if (n <= 0 || n > 100000) {
      std::cout << "error: bad order count" << std::endl;
    } else if (cmd == "run" && (mode == "sign" || mode == "build" || mode == "full")) {
      std::cout << run(key, inputs(n), mode, ms, sink) << std::endl;
    } else if (cmd == "body") {
      Built scratch;
      std::cout << full_request(key, scratch, inputs(n), kFirstNonce) << std::endl;
    } else {
      std::cout << "error: unknown command" << std::endl;
    }
  }
  return sink == 42 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const crypto::EthSigningKey key = crypto::parse_signing_key(kKey);
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve(key);
  std::uint64_t sink = 0;
  for (const char* mode : {"sign", "build", "full"}) {
    for (int n : {1, 100}) {
      const auto orders = inputs(n);
      run(key, orders, mode, 100, sink);  // warm-up
      std::vector<double> rates;
      for (int r = 0; r < 7; ++r) rates.push_back(run(key, orders, mode, 200, sink));
      std::sort(rates.begin(), rates.end());
      std::printf("hyperliquid order action, %3d orders, %-5s: %10.0f actions/s\n", n, mode, rates[3]);
    }
  }
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink % 7));
  return 0;
}
