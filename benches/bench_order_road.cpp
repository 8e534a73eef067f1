// Order-road round trips per second driven from C++: submit + tick + fill on
// one market through the engine, with no journal, ":memory:" and a file,
// measured over growing histories (the rate must not fall as history grows),
// next to a bare loop doing the same observable work by hand and nothing more
// (see bare_rate). Also counts the journal's commits per round trip in file
// mode.
//
// Output lines are "key value" pairs, read by benches/bench_order_road.py.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "bench_util.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/records.hpp"
#include "engine/engine.hpp"
#include "exchanges/sim/paper.hpp"
#include "store/db.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZV_CALLGRIND 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The thread's CPU time: on a machine shared with other work, in-memory rates
// are measured on it, so time spent waiting for a core does not count. File
// journals wait on the disk and are measured on the wall clock.
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CpuClock>;
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};
bool g_cpu_clock = false;  // measure on CpuClock rather than Clock
bool g_count_loop = false;  // under callgrind, collect only the engine's loop

// Seconds since t0, on the clock chosen by g_cpu_clock.
struct Timer {
  Clock::time_point wall = Clock::now();
  CpuClock::time_point cpu = CpuClock::now();
  double secs() const {
    return g_cpu_clock ? std::chrono::duration<double>(CpuClock::now() - cpu).count()
                       : std::chrono::duration<double>(Clock::now() - wall).count();
  }
};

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

// Round trip `i` on the engine: a buy (even i) or a sell of 1 at a price the
// mid of 0.5 crosses, then the tick that fills it.
const zv::OrderRequest kBuy = zv::OrderRequest::make("bench", zv::Side::Yes, zv::OrderSide::Buy, 1.0, 0.6);
const zv::OrderRequest kSell = zv::OrderRequest::make("bench", zv::Side::Yes, zv::OrderSide::Sell, 1.0, 0.4);
inline void round_trip(zv::Engine& e, int i) {
  e.submit_order(i % 2 == 0 ? kBuy : kSell, std::nullopt);
  e.tick("bench", 0.5, std::nullopt);
}

// Round trips per second over consecutive windows of `window` trips.
// `group`: the journal's group commit (writes per commit; 0: off).
std::vector<double> engine_rates(const std::string& db, int trips, int window, double* commits_per_trip,
                                 std::uint32_t group = 0) {
  zv::Engine e(options(db));
  if (group > 0) e.set_journal_group_commit(group);
  std::uint64_t commits0 = 0, commits1 = 0;
  e.with_database("bench", [&](zv::Database& d) { commits0 = d.commit_count(); });
  std::vector<double> rates;
#ifdef ZV_CALLGRIND
  if (g_count_loop) CALLGRIND_TOGGLE_COLLECT;
#endif
  Timer t0;
  for (int i = 0; i < trips; ++i) {
    round_trip(e, i);
    if ((i + 1) % window == 0) {
      rates.push_back(window / t0.secs());
      t0 = Timer{};
    }
  }
#ifdef ZV_CALLGRIND
  if (g_count_loop) CALLGRIND_TOGGLE_COLLECT;
#endif
  e.with_database("bench", [&](zv::Database& d) { commits1 = d.commit_count(); });
  if (commits_per_trip) *commits_per_trip = static_cast<double>(commits1 - commits0) / trips;
  if (!e.open_orders().empty()) std::abort();
  return rates;
}

// The fair limit: one thread doing by hand, with no locks, the observable
// work of a round trip and nothing more. Per trip:
// - the risk comparisons (size, the market's position, the notional);
// - a random (uuid) client id, the engine's order record (zv::Order) under it
//   in a hash table, re-keyed to the venue's id "p<n>" once the venue took it;
// - the venue's own record of the order (a second zv::Order) in its history,
//   a deque in submission order found by the number in the id;
// - at the tick, a zv::Fill with its id ("paper_fill_<token>_<n>"), the
//   order's id, market and venue, the clock read for it as for the order;
// - the fill id de-duplicated against the recent ones (a hash set with the
//   oldest forgotten in batches past a bound, as the engine's window);
// - the fill applied to the venue's record, the engine's record and the
//   market's position (average entry on buys, size down on sells);
// - the fill kept in a fill history of the last 1,000 fills (a ring).
// Afterwards every order is still found by its id. With valgrind's
// --collect-atstart=no, only the loop is counted.
double bare_rate(int trips) {
  std::unordered_map<std::string, zv::Order> table;
  std::deque<zv::Order> venue;  // the venue's history: "p<n>" at n - 1
  std::unordered_map<std::string, std::pair<double, double>> positions;  // size, avg
  std::unordered_set<std::string> seen;
  std::deque<std::string> seen_order;
  std::vector<zv::Fill> history;
  std::size_t history_head = 0;
  constexpr std::size_t kHistory = 1'000;
  history.reserve(kHistory);
  const std::string fill_prefix = "paper_fill_" + zv::instance_token() + "_";
  std::uint64_t next_venue = 1, next_fill = 1;
  const double max_pos = 1e12, max_size = 1e12;
  double notional = 0;
  const std::string market = "bench";
#ifdef ZV_CALLGRIND
  CALLGRIND_TOGGLE_COLLECT;
#endif
  const Timer t0;
  for (int i = 0; i < trips; ++i) {
    const bool buy = i % 2 == 0;
    const double size = 1.0, price = buy ? 0.6 : 0.4;
    // risk comparisons
    auto& pos = positions[market];
    if (!(size > 0 && size <= max_size) || pos.first + size > max_pos || notional > 1e15) std::abort();
    // the engine's record under a client id
    zv::Order o;
    o.id = zv::uuid_v4();
    o.market_id = market;
    o.order_side = buy ? zv::OrderSide::Buy : zv::OrderSide::Sell;
    o.price = price;
    o.size = o.remaining_size = size;
    o.created_at = zv::now_unix();
    o.exchange = "paper";
    std::string client = o.id;
    table.emplace(client, o);
    // the venue's record and id
    o.status = zv::OrderStatus::Accepted;
    o.created_at = zv::now_unix();
    const std::uint64_t number = next_venue++;
    o.id = std::to_string(number);
    o.id.insert(o.id.begin(), 'p');
    const std::string venue_id = o.id;
    venue.push_back(std::move(o));
    // re-keyed to the venue's id
    auto node = table.extract(client);
    node.key() = venue_id;
    node.mapped().id = venue_id;
    node.mapped().status = zv::OrderStatus::Submitted;
    table.insert(std::move(node));
    // the tick: a fill at the order's limit
    zv::Order& v = venue[number - 1];
    zv::Fill f;
    f.fill_id = fill_prefix + std::to_string(next_fill++);
    f.order_id = v.id;
    f.market_id = v.market_id;
    f.side = v.side;
    f.order_side = v.order_side;
    f.price = v.price;
    f.size = v.remaining_size;
    f.timestamp = zv::now_unix();
    f.exchange = "paper";
    v.filled_size += f.size;
    v.remaining_size = 0;
    v.status = zv::OrderStatus::Filled;
    // de-duplicated, applied
    if (seen.insert(f.fill_id).second) {
      seen_order.push_back(f.fill_id);
      if (seen.size() > 50'000)
        for (int k = 0; k < 10'000; ++k) {
          seen.erase(seen_order.front());
          seen_order.pop_front();
        }
      zv::Order& e = table.find(f.order_id)->second;
      e.filled_size += f.size;
      e.remaining_size = 0;
      e.status = zv::OrderStatus::Filled;
      if (buy) {
        pos.second = (pos.second * pos.first + f.price * f.size) / (pos.first + f.size);
        pos.first += f.size;
      } else {
        pos.first = std::max(pos.first - f.size, 0.0);
      }
      notional = pos.first * pos.second;
      // kept in the fill history
      if (history.size() < kHistory) {
        history.push_back(std::move(f));
      } else {
        history[history_head] = std::move(f);
        history_head = (history_head + 1) % kHistory;
      }
    }
  }
  const double secs = t0.secs();
#ifdef ZV_CALLGRIND
  CALLGRIND_TOGGLE_COLLECT;
#endif
  // every order found by its id, on both sides
  if (table.size() != static_cast<std::size_t>(trips) || venue.size() != static_cast<std::size_t>(trips)) std::abort();
  for (std::uint64_t n = 1; n < next_venue; n += 997) {
    const std::string id = "p" + std::to_string(n);
    auto it = table.find(id);
    if (it == table.end() || it->second.status != zv::OrderStatus::Filled || venue[n - 1].id != id) std::abort();
  }
  return trips / secs;
}

// The engine with no journal over `trips` round trips; under callgrind, the
// windows compared for flatness are collected and dumped one by one.
void window_counts(int trips, int window) {
  zv::Engine e(options(""));
  auto measured = [&](int start) { return start == 0 || start == 200'000 - window || start == trips - window; };
  std::vector<std::pair<int, double>> rates;
  auto t0 = Clock::now();
  for (int i = 0; i < trips; ++i) {
    if (i % window == 0 && measured(i)) {
#ifdef ZV_CALLGRIND
      CALLGRIND_TOGGLE_COLLECT;
#endif
      t0 = Clock::now();
    }
    round_trip(e, i);
    if ((i + 1) % window == 0 && measured(i + 1 - window)) {
      rates.emplace_back(i + 1, window / std::chrono::duration<double>(Clock::now() - t0).count());
#ifdef ZV_CALLGRIND
      CALLGRIND_TOGGLE_COLLECT;
      const std::string label = "window_ending_" + std::to_string(i + 1);
      CALLGRIND_DUMP_STATS_AT(label.c_str());
#endif
    }
  }
  for (const auto& [end, rate] : rates) std::printf("window_ending_%d %.0f\n", end, rate);
}

// The engine's paper venue's fee rate on a taker fill: the raw rows carry
// the fee the engine's fills do (a zero fee is stored in no bytes, which
// would make the limit's rows smaller than ours).
double paper_taker_fee_rate() {
  static const double rate = [] {
    zv::Engine e(options(""));
    const auto* paper = dynamic_cast<const zv::PaperExchange*>(e.resolve_exchange(std::nullopt).second);
    if (!paper) std::abort();
    return paper->taker_fee_rate();
  }();
  return rate;
}

// The journal's rows written straight through SQLite's C interface: the same
// schema and settings (the file is opened by the journal's own open), the same
// rows with the same values, the same commits per round trip (`group` round
// trips per commit; 0: the engine's two, the order's row on its own and the
// fill with its order's row in one transaction). No engine: the limit of a
// journal on this SQLite.
class RawJournal {
 public:
  RawJournal(const std::string& path, int group)
      : group_(group), fee_rate_(paper_taker_fee_rate()), db_(zv::Database::open(path)), run_(db_->run_id()) {
    sqlite3* h = db_->handle();
    auto prep = [&](const char* sql) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(h, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
      return s;
    };
    order_row_ = prep(
        "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, remaining_size, "
        "order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at, run_id) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
    fill_row_ = prep(
        "INSERT OR IGNORE INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
        "token_id, exchange, inserted_at, multiplier, is_maker, run_id) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)");
    begin_ = prep("BEGIN DEFERRED");
    commit_ = prep("COMMIT");
    // The ids are written into buffers kept from trip to trip, as the
    // engine's are: the limit allocates nothing of its own per trip.
    fill_id_ = "paper_fill_" + zv::instance_token() + "_";
    fill_prefix_ = fill_id_.size();
    fill_id_.reserve(fill_prefix_ + 24);
    id_.reserve(24);
  }
  ~RawJournal() {
    for (sqlite3_stmt* s : {order_row_, fill_row_, begin_, commit_}) sqlite3_finalize(s);
  }
  RawJournal(const RawJournal&) = delete;
  RawJournal& operator=(const RawJournal&) = delete;

  // `trips` more round trips.
  void run(int trips) {
    for (int i = 0; i < trips; ++i) trip();
  }
  // Commits a group left open (group commit only).
  void finish() {
    if (in_group_ > 0) step(commit_);
    in_group_ = 0;
  }

 private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  static void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  void put_order(bool buy, double price, double filled, const char* status, double created) {
    sqlite3_stmt* o = order_row_;
    sqlite3_bind_text(o, 1, id_.data(), static_cast<int>(id_.size()), SQLITE_STATIC);
    sqlite3_bind_text(o, 2, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_text(o, 3, "yes", 3, SQLITE_STATIC);
    sqlite3_bind_text(o, 4, buy ? "buy" : "sell", -1, SQLITE_STATIC);
    sqlite3_bind_double(o, 5, price);
    sqlite3_bind_double(o, 6, 1.0);
    sqlite3_bind_double(o, 7, filled);
    sqlite3_bind_double(o, 8, 1.0 - filled);
    sqlite3_bind_text(o, 9, "limit", 5, SQLITE_STATIC);
    sqlite3_bind_text(o, 10, "gtc", 3, SQLITE_STATIC);
    sqlite3_bind_text(o, 11, status, -1, SQLITE_STATIC);
    sqlite3_bind_null(o, 12);
    sqlite3_bind_text(o, 13, "paper", 5, SQLITE_STATIC);
    sqlite3_bind_double(o, 14, created);
    sqlite3_bind_double(o, 15, now());
    sqlite3_bind_text(o, 16, run_.data(), static_cast<int>(run_.size()), SQLITE_STATIC);
    step(o);
  }
  void trip() {
    const bool buy = next_ % 2 == 1;
    const double price = buy ? 0.6 : 0.4, created = now();
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, next_);
    (void)ec;  // 24 places hold any 64-bit number
    id_.assign(1, 'p').append(digits, end);
    fill_id_.resize(fill_prefix_);
    fill_id_.append(digits, end);
    ++next_;
    if (group_ > 0 && in_group_ == 0) step(begin_);
    put_order(buy, price, 0.0, "submitted", created);
    if (group_ == 0) step(begin_);
    sqlite3_stmt* f = fill_row_;
    sqlite3_bind_text(f, 1, fill_id_.data(), static_cast<int>(fill_id_.size()), SQLITE_STATIC);
    sqlite3_bind_text(f, 2, id_.data(), static_cast<int>(id_.size()), SQLITE_STATIC);
    sqlite3_bind_text(f, 3, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_text(f, 4, "yes", 3, SQLITE_STATIC);
    sqlite3_bind_text(f, 5, buy ? "buy" : "sell", -1, SQLITE_STATIC);
    sqlite3_bind_double(f, 6, price);
    sqlite3_bind_double(f, 7, 1.0);
    sqlite3_bind_double(f, 8, fee_rate_ * (1.0 * price));
    sqlite3_bind_double(f, 9, now());
    sqlite3_bind_null(f, 10);
    sqlite3_bind_text(f, 11, "paper", 5, SQLITE_STATIC);
    sqlite3_bind_double(f, 12, now());
    sqlite3_bind_double(f, 13, 1.0);
    sqlite3_bind_int(f, 14, 0);
    sqlite3_bind_text(f, 15, run_.data(), static_cast<int>(run_.size()), SQLITE_STATIC);
    step(f);
    put_order(buy, price, 1.0, "filled", created);
    if (group_ == 0 || ++in_group_ == group_) {
      step(commit_);
      in_group_ = 0;
    }
  }

  const int group_;
  const double fee_rate_;
  std::unique_ptr<zv::Database> db_;
  const std::string run_;
  sqlite3_stmt* order_row_ = nullptr;
  sqlite3_stmt* fill_row_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::string id_, fill_id_;
  std::size_t fill_prefix_ = 0;
  std::uint64_t next_ = 1;
  int in_group_ = 0;
};

double raw_sqlite_rate(const std::string& path, int trips, int group) {
  RawJournal raw(path, group);
  const Timer t0;
  raw.run(trips);
  raw.finish();
  return trips / t0.secs();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_spread(const char* key, const std::vector<double>& v) {
  std::printf("%s %.4g %.4g %.4g\n", key, median(v), *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()));
}

// Flatness with the machine's load taken out: after each `window`-trip window
// of one engine carrying the whole history, a fresh engine's first window is
// timed at once (its construction untimed), both on the thread's CPU time.
// A busy machine slows both alike, so their ratio is what the history
// costs. Prints, for the windows ending at `window`, 20,000, 200,000 and
// `trips`, the ratio there and the median ratio of the 5 windows ending
// there; then the median ratio of each tenth of the run.
void paired_windows(int trips, int window) {
  g_cpu_clock = true;
  zv::Engine e(options(""));
  auto run = [&](zv::Engine& engine, int from) {
    const Timer t0;
    for (int i = from; i < from + window; ++i) {
      round_trip(engine, i);
    }
    return window / t0.secs();
  };
  std::vector<double> ratio, ours;
  for (int start = 0; start + window <= trips; start += window) {
    const double long_rate = run(e, start);
    zv::Engine fresh(options(""));
    const double fresh_rate = run(fresh, 0);
    if (!fresh.open_orders().empty()) std::abort();
    ours.push_back(long_rate);
    ratio.push_back(long_rate / fresh_rate);
  }
  if (!e.open_orders().empty()) std::abort();
  for (int end : {window, 20'000, 200'000, trips}) {
    const int n = end / window;
    if (n < 1 || n > static_cast<int>(ratio.size())) continue;
    std::vector<double> around(ratio.begin() + std::max(0, n - 5), ratio.begin() + n);
    std::printf("window_ending_%d rate %.0f over_fresh %.3f median5 %.3f\n", end, ours[n - 1], ratio[n - 1],
                median(around));
  }
  const std::size_t tenth = std::max<std::size_t>(ratio.size() / 10, 1);
  std::printf("tenths_over_fresh");
  for (std::size_t at = 0; at + tenth <= ratio.size(); at += tenth)
    std::printf(" %.3f", median(std::vector<double>(ratio.begin() + at, ratio.begin() + at + tenth)));
  std::printf("\n");
}

std::string temp_db(const char* tag) {
  return (std::filesystem::temp_directory_path() / ("zv_bench_" + std::to_string(::getpid()) + "_" + tag + ".db"))
      .string();
}

void remove_db(const std::string& path) {
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
}

// The engine with a ":memory:" journal and raw SQLite in memory, both alive
// and run in turns of `slice` round trips (which goes first alternates turn
// by turn), each turn on the thread's CPU time, until each has made `trips`.
// A slow phase of the machine (they come and go within a second here) falls
// on both alike rather than on whichever ran in it. Returns the two rates.
std::pair<double, double> memory_in_turns(int trips, int slice) {
  g_cpu_clock = true;
  zv::Engine e(options(":memory:"));
  RawJournal raw(":memory:", 0);
  double ours_secs = 0, raw_secs = 0;
  int done = 0;
  auto run_ours = [&](int n) {
    const Timer t0;
    for (int i = done; i < done + n; ++i) {
      round_trip(e, i);
    }
    ours_secs += t0.secs();
  };
  auto run_raw = [&](int n) {
    const Timer t0;
    raw.run(n);
    raw_secs += t0.secs();
  };
  for (int turn = 0; done < trips; ++turn) {
    const int n = std::min(slice, trips - done);
    if (turn % 2 == 0) {
      run_ours(n);
      run_raw(n);
    } else {
      run_raw(n);
      run_ours(n);
    }
    done += n;
  }
  if (!e.open_orders().empty()) std::abort();
  g_cpu_clock = false;
  return {trips / ours_secs, trips / raw_secs};
}

// Rounds of: the engine with a ":memory:" journal and raw SQLite in memory
// (`trips` round trips each, in turns of kTurn: memory_in_turns), then both
// on a file (trips / 10, fsync-bound, wall clock) at two commits per round
// trip, then the engine with group commit (kGroupWrites writes,
// kGroupWrites / 2 round trips, per commit) and raw SQLite at the same
// commits. Printed as "key median min max", the ratios taken round by round.
constexpr std::uint32_t kGroupWrites = 32;
constexpr int kTurn = 500;

// The machine's load averages (1, 5, 15 minutes) as one output line.
void print_load(const char* key) {
  const auto a = zv::bench::load_averages();
  std::printf("%s %.2f %.2f %.2f\n", key, a[0], a[1], a[2]);
}

void journal_rounds(int trips, int rounds) {
  // The peer's version: every figure here is against this SQLite.
  std::printf("sqlite_version_number %d\n", sqlite3_libversion_number());
  print_load("load_before");
  std::vector<double> mem_ours, mem_raw, mem_ratio, file_ours, file_raw, file_ratio;
  std::vector<double> group_ours, group_raw, group_ratio, group_gain, group_commits;
  const int file_trips = std::max(trips / 10, 200);
  for (int r = 0; r < rounds; ++r) {
    const auto [o, w] = memory_in_turns(trips, kTurn);
    mem_ours.push_back(o);
    mem_raw.push_back(w);
    mem_ratio.push_back(o / w);
    const std::string a = temp_db("ours"), b = temp_db("raw");
    const double fo = median(engine_rates(a, file_trips, file_trips, nullptr));
    const double fw = raw_sqlite_rate(b, file_trips, 0);
    remove_db(a);
    remove_db(b);
    file_ours.push_back(fo);
    file_raw.push_back(fw);
    file_ratio.push_back(fo / fw);
    double commits = 0;
    const double go = median(engine_rates(a, file_trips * 4, file_trips * 4, &commits, kGroupWrites));
    const double gw = raw_sqlite_rate(b, file_trips * 4, kGroupWrites / 2);
    remove_db(a);
    remove_db(b);
    group_ours.push_back(go);
    group_raw.push_back(gw);
    group_ratio.push_back(go / gw);
    group_gain.push_back(go / fo);
    group_commits.push_back(commits);
  }
  print_spread("memory_ours", mem_ours);
  print_spread("memory_raw", mem_raw);
  print_spread("memory_ours_over_raw", mem_ratio);
  print_spread("file_ours", file_ours);
  print_spread("file_raw", file_raw);
  print_spread("file_ours_over_raw", file_ratio);
  std::printf("group_writes_per_commit %u\n", kGroupWrites);
  print_spread("group_commits_per_trip", group_commits);
  print_spread("file_group_ours", group_ours);
  print_spread("file_group_raw", group_raw);
  print_spread("file_group_ours_over_raw", group_ratio);
  print_spread("file_group_over_file", group_gain);
  print_load("load_after");
}


}  // namespace

int main(int argc, char** argv) {
  const int long_trips = argc > 1 ? std::atoi(argv[1]) : 200'000;
  const int window = 5'000;
  if (argc > 2 && std::string(argv[2]) == "bare") {  // one run of the bare limit, for interleaved rounds
    g_cpu_clock = argc > 3 && std::string(argv[3]) == "cpu";  // as the Python side measures
    std::printf("bare_loop %.0f\n", bare_rate(long_trips));
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "windows") {  // instructions per window, under callgrind
    // valgrind --tool=callgrind --collect-atstart=no bench_order_road 1000000 windows
    // collects only the first window, the one ending at 200,000 (when the
    // run is that long) and the last, each dumped apart: the counts are
    // repeatable where a busy machine's clock is not.
    window_counts(long_trips, window);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "journal") {  // ours against raw SQLite, interleaved rounds
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    journal_rounds(long_trips, rounds);
    return 0;
  }
  if (argc > 3 && std::string(argv[2]) == "journal-one") {  // one in-memory run, for profiling
    g_cpu_clock = true;
    const bool raw = std::string(argv[3]) == "raw";
    std::printf("%s %.0f\n", raw ? "memory_raw" : "memory_ours",
                raw ? raw_sqlite_rate(":memory:", long_trips, 0)
                    : median(engine_rates(":memory:", long_trips, long_trips, nullptr)));
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "every-window") {  // each window's rate, on CPU time
    g_cpu_clock = true;
    const auto rates = engine_rates("", long_trips, window, nullptr);
    for (std::size_t i = 0; i < rates.size(); ++i) std::printf("window_ending_%zu %.0f\n", (i + 1) * window, rates[i]);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "paired-windows") {  // flatness against a fresh engine, window by window
    paired_windows(long_trips, window);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "engine-cpu") {  // one run of the engine, for interleaved rounds
    g_cpu_clock = true;
    std::printf("engine_none %.0f\n", engine_rates("", long_trips, long_trips, nullptr).front());
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "engine-only") {  // for profiling the road alone
    // valgrind --tool=callgrind --collect-atstart=no bench_order_road 20000 engine-only
    // counts the loop alone, as "bare" does for the limit.
    g_count_loop = true;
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
