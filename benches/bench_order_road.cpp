// Order-road round trips per second driven from C++: submit + tick + fill on
// one market through the engine, with no journal, ":memory:" and a file,
// measured over growing histories (the rate must not fall as history grows),
// next to a bare loop doing the same bookkeeping by hand (order table with
// re-key, the risk comparisons, position update, fill de-duplication). Also
// counts the journal's commits per round trip in file mode.
//
// Output lines are "key value" pairs, read by benches/bench_order_road.py.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "engine/engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

zv::EngineOptions options(const std::string& db) {
  zv::EngineOptions o;
  zv::RiskConfig rc;
  rc.max_position_per_market = 1e12;
  rc.max_portfolio_notional = 1e15;
  rc.max_order_size = 1e12;
  rc.rate_limit_sustained = 4'000'000'000;
  rc.rate_limit_burst = 4'000'000'000;
  rc.dedup_window_ms = 0;
  o.risk_config = rc;
  if (!db.empty()) o.db_path = db;
  return o;
}

// Round trips per second over consecutive windows of `window` trips.
std::vector<double> engine_rates(const std::string& db, int trips, int window, double* commits_per_trip) {
  zv::Engine e(options(db));
  const auto buy = zv::OrderRequest::make("bench", zv::Side::Yes, zv::OrderSide::Buy, 1.0, 0.6);
  const auto sell = zv::OrderRequest::make("bench", zv::Side::Yes, zv::OrderSide::Sell, 1.0, 0.4);
  std::uint64_t commits0 = 0, commits1 = 0;
  e.with_database("bench", [&](zv::Database& d) { commits0 = d.commit_count(); });
  std::vector<double> rates;
  auto t0 = Clock::now();
  for (int i = 0; i < trips; ++i) {
    e.submit_order(i % 2 == 0 ? buy : sell, std::nullopt);
    e.tick("bench", 0.5, std::nullopt);
    if ((i + 1) % window == 0) {
      const auto t1 = Clock::now();
      rates.push_back(window / std::chrono::duration<double>(t1 - t0).count());
      t0 = t1;
    }
  }
  e.with_database("bench", [&](zv::Database& d) { commits1 = d.commit_count(); });
  if (commits_per_trip) *commits_per_trip = static_cast<double>(commits1 - commits0) / trips;
  if (!e.open_orders().empty()) std::abort();
  return rates;
}

// The same bookkeeping written directly: what the engine costs over it.
double bare_rate(int trips) {
  struct Ord {
    std::string id, market;
    double size, price, filled = 0;
    int status = 0;
    bool buy;
  };
  std::unordered_map<std::string, Ord> table;
  std::unordered_map<std::string, std::pair<double, double>> positions;  // size, avg
  std::unordered_set<std::string> seen;
  std::deque<std::string> seen_order;
  std::uint64_t next_venue = 1, next_fill = 1;
  const double max_pos = 1e12, max_size = 1e12;
  double notional = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < trips; ++i) {
    const bool buy = i % 2 == 0;
    const double size = 1.0, price = buy ? 0.6 : 0.4;
    // risk comparisons
    auto& pos = positions["bench"];
    if (!(size > 0 && size <= max_size) || pos.first + size > max_pos || notional > 1e15) std::abort();
    // order table with re-key
    std::string client = zv::uuid_v4();
    table.emplace(client, Ord{client, "bench", size, price, 0, 1, buy});
    auto node = table.extract(client);
    std::string venue = std::to_string(next_venue++);
    venue.insert(venue.begin(), 'p');
    node.key() = venue;
    node.mapped().id = venue;
    table.insert(std::move(node));
    // fill at the tick, de-duplicated, applied
    std::string fill_id = std::to_string(next_fill++);
    fill_id.insert(0, "paper_fill_");
    if (seen.insert(fill_id).second) {
      seen_order.push_back(fill_id);
      if (seen.size() > 50'000)
        for (int k = 0; k < 10'000; ++k) {
          seen.erase(seen_order.front());
          seen_order.pop_front();
        }
      Ord& o = table[venue];
      o.filled += size;
      o.status = 4;
      if (buy) {
        pos.second = (pos.second * pos.first + price * size) / (pos.first + size);
        pos.first += size;
      } else {
        pos.first = std::max(pos.first - size, 0.0);
      }
      notional = pos.first * pos.second;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (table.size() != static_cast<std::size_t>(trips)) std::abort();
  return trips / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int long_trips = argc > 1 ? std::atoi(argv[1]) : 200'000;
  const int window = 5'000;
  if (argc > 2 && std::string(argv[2]) == "bare") {  // one run of the bare limit, for interleaved rounds
    std::printf("bare_loop %.0f\n", bare_rate(long_trips));
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "engine-only") {  // for profiling the road alone
    std::printf("engine_none_steady %.0f\n", median(engine_rates("", long_trips, window, nullptr)));
    return 0;
  }
  // No journal, over a long history: the first window against the last.
  const auto rates = engine_rates("", long_trips, window, nullptr);
  std::printf("engine_none_first_%d %.0f\n", window, rates.front());
  std::printf("engine_none_at_50000 %.0f\n", rates[std::min<std::size_t>(50'000 / window, rates.size()) - 1]);
  std::printf("engine_none_last_%d %.0f\n", window, rates.back());
  std::printf("engine_none_steady %.0f\n", median(rates));
  // Over as long a history as the engine's run: both keep every order.
  std::printf("bare_loop %.0f\n", median({bare_rate(long_trips), bare_rate(long_trips), bare_rate(long_trips)}));
  double commits = 0;
  std::printf("engine_memory %.0f\n", median(engine_rates(":memory:", 20'000, window, &commits)));
  const auto path = std::filesystem::temp_directory_path() / ("zv_bench_" + std::to_string(::getpid()) + ".db");
  std::printf("engine_file %.0f\n", median(engine_rates(path.string(), 2'000, 500, &commits)));
  std::printf("file_commits_per_trip %.2f\n", commits);
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + ext);
  return 0;
}
