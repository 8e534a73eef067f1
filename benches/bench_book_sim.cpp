// Ticks per second of BookSim with 100,000 resting orders spread over 1,000
// markets (100 per market, none crossing), each market holding a ten-level
// book per side; and events per second of one market replayed event by event
// (prints, then the book they leave, then a tick) with a one-lot quote on
// each side of the touch, through set_trades, set_book and tick, and through
// replay_events (the native loop of Engine.replay_book) on the same events
// recorded as rows. Prints the median of several timed runs.
//
// Built by `make bench` (benches/CMakeLists.txt).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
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
    venue.deposit(id, zv::Side::Yes, 1e6);  // what the sells sell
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

// One market's events: the touch sizes wander, sellers and buyers print at
// the touch, and the quotes are replaced at the touch when they fill.
double replay_events_per_second(int events) {
  zv::BookSim venue(0.0, 0.0, zv::FillModel::queue(2.0), 0.0, 0.0, 0);
  venue.deposit("m", zv::Side::Yes, 1e9);
  std::vector<zv::Level> bids, asks;
  for (int l = 0; l < 10; ++l) {
    bids.emplace_back(0.48 - 0.01 * l, 50.0);
    asks.emplace_back(0.52 + 0.01 * l, 50.0);
  }
  venue.set_book("m", bids, asks, 1.0);
  auto quote = [&](zv::OrderSide side, double price) {
    zv::OrderRequest r;
    r.market_id = "m";
    r.order_side = side;
    r.price = price;
    r.size = 1.0;
    r.post_only = true;
    venue.submit_order(r);
  };
  quote(zv::OrderSide::Buy, 0.48);
  quote(zv::OrderSide::Sell, 0.52);
  std::uint64_t state = 88172645463325252ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<zv::Print> prints;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) {
    const double t = 2.0 + i * 0.001;
    prints.clear();
    const std::uint64_t r = next();
    const double size = 1.0 + static_cast<double>(r % 8);
    if (r % 3 == 0) prints.push_back({0.48, size, zv::OrderSide::Sell});
    if (r % 5 == 0) prints.push_back({0.52, size, zv::OrderSide::Buy});
    bids[0].second = std::max(5.0, bids[0].second + static_cast<double>((r >> 8) % 9) - 4.0);
    asks[0].second = std::max(5.0, asks[0].second + static_cast<double>((r >> 16) % 9) - 4.0);
    venue.set_trades("m", prints, t);
    venue.set_book("m", bids, asks, t);
    if (venue.tick("m") > 0) {
      for (const auto& f : venue.poll_fills()) quote(f.order_side, f.price);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return events / secs;
}

// The same events as replay_events_per_second, recorded first as a replay
// gives them (each book a row of (price, size) pairs side by side, the prints
// in event order), then run through replay_events, which stops at each fill:
// the native loop of Engine.replay_book, without the engine.
double replay_loop_per_second(int events) {
  zv::BookSim venue(0.0, 0.0, zv::FillModel::queue(2.0), 0.0, 0.0, 0);
  venue.deposit("m", zv::Side::Yes, 1e9);
  constexpr int kLevels = 10;
  std::vector<double> bids(static_cast<std::size_t>(events) * 2 * kLevels);
  std::vector<double> asks(bids.size());
  std::vector<zv::Print> prints;
  std::vector<std::size_t> print_ends;
  std::vector<double> times;
  double bid0 = 50.0, ask0 = 50.0;
  std::uint64_t state = 88172645463325252ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < events; ++i) {
    const std::uint64_t r = next();
    const double size = 1.0 + static_cast<double>(r % 8);
    if (r % 3 == 0) prints.push_back({0.48, size, zv::OrderSide::Sell});
    if (r % 5 == 0) prints.push_back({0.52, size, zv::OrderSide::Buy});
    print_ends.push_back(prints.size());
    bid0 = std::max(5.0, bid0 + static_cast<double>((r >> 8) % 9) - 4.0);
    ask0 = std::max(5.0, ask0 + static_cast<double>((r >> 16) % 9) - 4.0);
    for (int l = 0; l < kLevels; ++l) {
      const std::size_t at = static_cast<std::size_t>(i) * 2 * kLevels + 2 * static_cast<std::size_t>(l);
      bids[at] = 0.48 - 0.01 * l;
      bids[at + 1] = l == 0 ? bid0 : 50.0;
      asks[at] = 0.52 + 0.01 * l;
      asks[at + 1] = l == 0 ? ask0 : 50.0;
    }
    times.push_back(2.0 + i * 0.001);
  }
  auto quote = [&](zv::OrderSide side, double price) {
    zv::OrderRequest r;
    r.market_id = "m";
    r.order_side = side;
    r.price = price;
    r.size = 1.0;
    r.post_only = true;
    venue.submit_order(r);
  };
  const std::string market = "m";
  zv::BookEvents ev;
  ev.times = times;
  ev.bids.data = bids.data();
  ev.bids.width = 2 * kLevels;
  ev.asks.data = asks.data();
  ev.asks.width = 2 * kLevels;
  ev.prints = std::move(prints);
  ev.print_ends = std::move(print_ends);
  std::vector<zv::Fill> fills;
  std::vector<zv::VenueClose> closed;
  std::size_t at = 0;
  const double never = std::numeric_limits<double>::infinity();
  venue.replay_events(market, ev, 0, zv::BookSim::kNoEvent, 1, never, fills, closed, at);  // the opening book
  quote(zv::OrderSide::Buy, 0.48);
  quote(zv::OrderSide::Sell, 0.52);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i < times.size();) {
    fills.clear();
    closed.clear();
    i = venue.replay_events(market, ev, i, i - 1, times.size(), never, fills, closed, at);
    for (const auto& f : fills) quote(f.order_side, f.price);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return events / secs;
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

  std::vector<double> replay;
  for (int run = 0; run < kRuns; ++run) replay.push_back(replay_events_per_second(200000));
  std::sort(replay.begin(), replay.end());
  std::printf("book_sim replay: one market, prints + book + tick per event, one-lot quotes\n");
  std::printf("median %.0f events/s (min %.0f, max %.0f)\n", replay[replay.size() / 2], replay.front(),
              replay.back());

  std::vector<double> step;
  for (int run = 0; run < kRuns; ++run) step.push_back(replay_loop_per_second(200000));
  std::sort(step.begin(), step.end());
  std::printf("book_sim replay_events (Engine.replay_book's native loop): the same events recorded as rows\n");
  std::printf("median %.0f events/s (min %.0f, max %.0f)\n", step[step.size() / 2], step.front(), step.back());
  return 0;
}
