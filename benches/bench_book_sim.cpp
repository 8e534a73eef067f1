// Ticks per second of BookSim with 100,000 resting orders spread over 1,000
// markets (100 per market, none crossing), each market holding a ten-level
// book per side. Prints the median of several timed runs.
//
// Built by `make bench` (benches/CMakeLists.txt).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exchanges/sim/book_sim.hpp"

namespace {

constexpr int kMarkets = 1000;
constexpr int kOrdersPerMarket = 100;
constexpr int kRuns = 7;
constexpr int kTicksPerRun = 200000;

std::vector<std::string> market_ids() {
  std::vector<std::string> ids;
  ids.reserve(kMarkets);
  for (int m = 0; m < kMarkets; ++m) ids.push_back("market-" + std::to_string(m));
  return ids;
}

void load(zv::BookSim& venue, const std::vector<std::string>& ids) {
  std::vector<zv::Level> bids, asks;
  for (int l = 0; l < 10; ++l) {
    bids.emplace_back(0.48 - 0.01 * l, 50.0 + l);
    asks.emplace_back(0.52 + 0.01 * l, 50.0 + l);
  }
  for (const auto& id : ids) {
    venue.set_book(id, bids, asks, 1.0);
    for (int k = 0; k < kOrdersPerMarket; ++k) {
      zv::OrderRequest r;
      r.market_id = id;
      const bool buy = k % 2 == 0;
      r.order_side = buy ? zv::OrderSide::Buy : zv::OrderSide::Sell;
      // Below the best ask for buys, above the best bid for sells: they rest.
      r.price = buy ? 0.51 - 0.0001 * k : 0.49 + 0.0001 * k;
      r.size = 10.0;
      venue.submit_order(r);
    }
  }
}

}  // namespace

int main() {
  const auto ids = market_ids();
  zv::BookSim venue(0.0, 0.001, zv::FillModel::deterministic(), 0.0, 0.0, 0);
  load(venue, ids);

  std::uint64_t fills = 0;
  for (int i = 0; i < kMarkets; ++i) fills += venue.tick(ids[i]);  // warm-up

  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTicksPerRun; ++i) fills += venue.tick(ids[i % kMarkets]);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates.push_back(kTicksPerRun / secs);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("book_sim: %d resting orders over %d markets, %d runs of %d ticks\n", kMarkets * kOrdersPerMarket,
              kMarkets, kRuns, kTicksPerRun);
  std::printf("median %.0f ticks/s (min %.0f, max %.0f), fills %llu\n", rates[rates.size() / 2], rates.front(),
              rates.back(), static_cast<unsigned long long>(fills));
  return 0;
}
