// Races between an order's placement and the engine's other threads: fills and
// expiries that arrive before the order is in the table under the venue's id,
// and bulk cancels while an order is between the venue and the table. Latches
// in a test venue hold each race at its gap, so every run takes it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/venue_gate.hpp"
#include "exchanges/sim/paper.hpp"

namespace {

using namespace zv;
using namespace std::chrono_literals;

// Generous bound on a signal that must come: a broken gate fails the test
// instead of hanging the suite.
constexpr auto kMustArrive = 60s;

// A one-shot signal between threads.
class Signal {
 public:
  void set() {
    std::lock_guard lk(mu_);
    if (!set_) {
      set_ = true;
      promise_.set_value();
    }
  }
  bool wait() { return future_.wait_for(kMustArrive) == std::future_status::ready; }
  bool is_set() const { return future_.wait_for(0s) == std::future_status::ready; }

 private:
  std::mutex mu_;
  bool set_ = false;
  std::promise<void> promise_;
  std::shared_future<void> future_{promise_.get_future().share()};
};

// Spins (yielding) until `ready` holds; false if it never does.
bool spin_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kMustArrive;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A paper venue under any name, with hooks: after it accepted an order (before
// the engine hears the id) and before it cancels in bulk.
class HookedPaper : public SimulatedExchange {
 public:
  explicit HookedPaper(std::string name, double partial_fill_ratio = 1.0)
      : name_(std::move(name)), inner_(0.0, 0.0, partial_fill_ratio) {}

  std::function<void(const std::string&)> after_accept;
  std::function<void()> before_bulk_cancel;

  // Tokens the account holds from outside, so that sells are covered.
  void fund(const std::string& market_id, Side side, double size) { inner_.deposit(market_id, side, size); }

  ExchangeKind kind() const override { return ExchangeKind::Paper; }
  const char* name() const override { return name_.c_str(); }
  std::string submit_order(const OrderRequest& r) override {
    std::string id = inner_.submit_order(r);
    if (after_accept) after_accept(id);
    return id;
  }
  void cancel_order(const std::string& id) override { inner_.cancel_order(id); }
  CancelReport cancel_all() override {
    if (before_bulk_cancel) before_bulk_cancel();
    return inner_.cancel_all();
  }
  CancelReport cancel_for_market(const std::string& market_id) override {
    if (before_bulk_cancel) before_bulk_cancel();
    return inner_.cancel_for_market(market_id);
  }
  std::vector<Fill> poll_fills() override {
    std::vector<Fill> fills = inner_.poll_fills();
    for (Fill& f : fills) f.exchange = name_;
    return fills;
  }
  std::uint64_t match(const std::string& market_id, double mid) override {
    const std::uint64_t n = inner_.match(market_id, mid);
    std::vector<VenueClose> closed = inner_.take_closed();
    std::lock_guard lk(mu_);
    closed_buffer_.insert(closed_buffer_.end(), closed.begin(), closed.end());
    return n;
  }
  std::size_t prune_finished() override { return inner_.prune_finished(); }

  std::set<std::string> open_ids() const {
    std::set<std::string> out;
    for (const Order& o : inner_.orders())
      if (o.is_open()) out.insert(o.id);
    return out;
  }
  std::optional<Order> order(const std::string& id) const { return inner_.order(id); }

 private:
  std::string name_;
  PaperExchange inner_;
};

struct Rig {
  Engine engine;
  std::vector<HookedPaper*> venues;

  // A book-simulator primary (never traded here) and hooked paper venues.
  explicit Rig(std::vector<std::pair<std::string, double>> hooked, std::optional<RiskConfig> rc = std::nullopt)
      : engine(options(std::move(rc))) {
    for (auto& [name, ratio] : hooked) {
      auto v = std::make_unique<HookedPaper>(name, ratio);
      venues.push_back(v.get());
      engine.add_client(std::move(v));
    }
  }
  static EngineOptions options(std::optional<RiskConfig> rc) {
    EngineOptions o;
    o.exchange_type = "book_sim";
    o.db_path = ":memory:";
    if (!rc) {
      RiskConfig open;
      open.dedup_window_ms = 0;
      open.rate_limit_burst = 1'000'000;
      open.rate_limit_sustained = 1'000'000;
      open.max_position_per_market = 1e12;
      open.max_portfolio_notional = 1e12;
      rc = open;
    }
    o.risk_config = rc;
    return o;
  }

  std::set<std::string> engine_open_ids(const std::string& venue) const {
    std::set<std::string> out;
    for (const Order& o : engine.open_orders())
      if (o.exchange == venue) out.insert(o.id);
    return out;
  }
};

OrderRequest limit(const std::string& market, OrderSide side, double size, double price,
                   TimeInForce tif = TimeInForce::GTC) {
  OrderRequest r = OrderRequest::make(market, Side::Yes, side, size, price);
  r.time_in_force = tif;
  return r;
}

// The journal's last status and filled size of an order.
std::pair<std::string, double> last_row(Engine& e, const std::string& order_id) {
  std::pair<std::string, double> out{"", -1.0};
  e.with_database("test", [&](Database& db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(),
                       "SELECT status, filled_size FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, order_id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
      out = {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_double(st, 1)};
    sqlite3_finalize(st);
  });
  return out;
}

// Holds the next placement on `venue` between the venue's acceptance and the
// engine's table: `accepted` fires with the venue's id, `release` lets it go.
struct HeldPlacement {
  Signal accepted;
  Signal release;
  std::atomic<bool> used{false};
  std::string venue_id;
  std::thread submitter;
  std::string returned;
  std::string error;

  HeldPlacement(Engine& e, HookedPaper& venue, OrderRequest r) {
    venue.after_accept = [this](const std::string& id) {
      if (used.exchange(true)) return;  // only this one order
      venue_id = id;
      accepted.set();
      release.wait();
    };
    submitter = std::thread([this, &e, &venue, r] {
      try {
        returned = e.submit_order(r, std::string(venue.name()));
      } catch (const std::exception& ex) {
        error = ex.what();
      }
    });
  }
  void finish() {
    release.set();
    if (submitter.joinable()) submitter.join();
  }
  ~HeldPlacement() { finish(); }
};

// ---------------------------------------------------------------------------
// Fills and expiries in the gap

TEST(EngineRaces, FillsTickedBeforeTheRekeyReachTheirOrder) {
  Rig rig({{"paper", 0.5}});
  Engine& e = rig.engine;
  HeldPlacement held(e, *rig.venues[0], limit("m1", OrderSide::Buy, 10.0, 0.55));
  ASSERT_TRUE(held.accepted.wait());
  // The venue holds p1 and fills half of it; the engine still has it only
  // under its client id.
  EXPECT_EQ(e.tick("m1", 0.5, "paper"), 1u);
  held.finish();
  ASSERT_EQ(held.error, "");
  ASSERT_EQ(held.returned, "p1");
  auto o = e.orders().get("p1");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->filled_size, 5.0);
  EXPECT_EQ(o->status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(last_row(e, "p1"), (std::pair<std::string, double>{"partially_filled", 5.0}));

  // Later ticks build on the fill of the gap: half of what remains each time.
  EXPECT_EQ(e.tick("m1", 0.5, "paper"), 1u);
  o = e.orders().get("p1");
  EXPECT_EQ(o->filled_size, 7.5);
  EXPECT_EQ(o->remaining_size, 2.5);
  EXPECT_EQ(e.positions_for_market("m1").at(0).size, 7.5);
  EXPECT_EQ(last_row(e, "p1"), (std::pair<std::string, double>{"partially_filled", 7.5}));
  EXPECT_EQ(e.cancel_all(), 1u);  // the venue still holds the rest, and so does the engine
  EXPECT_EQ(e.orders().get("p1")->status, OrderStatus::Canceled);
  EXPECT_TRUE(e.db_open_order_ids().empty());
}

TEST(EngineRaces, ExpiryTickedBeforeTheRekeyClosesItsOrder) {
  Rig rig({{"paper", 1.0}});
  Engine& e = rig.engine;
  // Fill-or-kill below the mid: it expires unfilled at its market's tick.
  HeldPlacement held(e, *rig.venues[0], limit("m1", OrderSide::Buy, 10.0, 0.40, TimeInForce::FOK));
  ASSERT_TRUE(held.accepted.wait());
  EXPECT_EQ(e.tick("m1", 0.5, "paper"), 0u);
  held.finish();
  ASSERT_EQ(held.returned, "p1");
  auto o = e.orders().get("p1");
  EXPECT_EQ(o->status, OrderStatus::Canceled);
  EXPECT_EQ(o->status_reason, std::optional<std::string>("tif_expired"));
  EXPECT_EQ(e.orders().open_count(), 0u);
  EXPECT_TRUE(e.db_open_order_ids().empty());
}

TEST(EngineRaces, OnlyTheOrdersOwnFillsSettleAndStrayOnesAreDropped) {
  Rig rig({{"paper", 1.0}});
  Engine& e = rig.engine;
  HeldPlacement held(e, *rig.venues[0], limit("m1", OrderSide::Buy, 10.0, 0.55));
  ASSERT_TRUE(held.accepted.wait());
  auto fill = [](const std::string& id, const std::string& order_id, const std::string& market, double size) {
    Fill f;
    f.fill_id = id;
    f.order_id = order_id;
    f.market_id = market;
    f.exchange = "paper";
    f.price = 0.5;
    f.size = size;
    return f;
  };
  // Reported while p1 is in flight: one of p1's own, one claiming p1 in
  // another market, one for an id no placement is making.
  EXPECT_EQ(e.process_exchange_fills({fill("own", "p1", "m1", 3.0), fill("other", "p1", "m9", 2.0),
                                      fill("stray", "p2", "m1", 4.0)}),
            3u);
  held.finish();
  EXPECT_EQ(e.orders().get("p1")->filled_size, 3.0);
  // With nothing in flight the stray fill is gone: the venue's next order,
  // which happens to be p2, starts clean.
  EXPECT_EQ(e.submit_order(limit("m1", OrderSide::Buy, 10.0, 0.45), "paper"), "p2");
  EXPECT_EQ(e.orders().get("p2")->filled_size, 0.0);
  EXPECT_EQ(e.orders().get("p2")->status, OrderStatus::Submitted);
}

// ---------------------------------------------------------------------------
// Bulk cancels against placements

struct BulkCase {
  const char* name;
  std::function<std::uint32_t(Engine&)> cancel;
  const char* reason;
};

const std::vector<BulkCase>& bulk_cases() {
  static const std::vector<BulkCase> cases = {
      {"cancel_all", [](Engine& e) { return e.cancel_all(); }, "cancel_all"},
      {"cancel_market", [](Engine& e) { return e.cancel_market("m1"); }, "cancel_market"},
  };
  return cases;
}

TEST(EngineRaces, BulkCancelWaitsForAnOrderBetweenVenueAndTable) {
  for (const auto& c : bulk_cases()) {
    SCOPED_TRACE(c.name);
    Rig rig({{"paper", 1.0}});
    Engine& e = rig.engine;
    HookedPaper& venue = *rig.venues[0];
    HeldPlacement held(e, venue, limit("m1", OrderSide::Buy, 10.0, 0.45));
    ASSERT_TRUE(held.accepted.wait());
    std::atomic<std::uint32_t> count{99};
    std::thread canceller([&] { count = c.cancel(e); });
    // The cancel is queued behind the placement in the gap...
    ASSERT_TRUE(spin_until([&] { return e.venue_gate("paper").bulk_cancels_queued() == 1; }));
    EXPECT_EQ(count.load(), 99u);
    held.finish();  // ...and runs once the order stands under p1.
    canceller.join();
    EXPECT_EQ(count.load(), 1u);
    EXPECT_EQ(venue.order("p1")->status, OrderStatus::Canceled);
    auto o = e.orders().get("p1");
    EXPECT_EQ(o->status, OrderStatus::Canceled);
    EXPECT_EQ(o->status_reason, std::optional<std::string>(c.reason));
    EXPECT_TRUE(e.open_orders().empty());
    EXPECT_TRUE(e.db_open_order_ids().empty());
  }
}

TEST(EngineRaces, OrderPlacedOnAnotherVenueDuringTheWalkIsClosedWithIt) {
  // While the walk is at one venue, another thread places an order on the
  // other one; the walk then reaches that venue, which cancels the order, so
  // the engine must close it too, whichever venue the walk visits first.
  for (const auto& c : bulk_cases()) {
    SCOPED_TRACE(c.name);
    Rig rig({{"paper", 1.0}, {"alpaca", 1.0}});
    Engine& e = rig.engine;
    std::string placed_on, placed_id;
    std::atomic<bool> fired{false};
    for (HookedPaper* v : rig.venues) {
      const std::string other = std::string(v == rig.venues[0] ? rig.venues[1]->name() : rig.venues[0]->name());
      v->before_bulk_cancel = [&, other] {
        if (fired.exchange(true)) return;
        std::thread placer([&, other] {
          placed_id = e.submit_order(limit("m1", OrderSide::Buy, 10.0, 0.45), other);
          placed_on = other;
        });
        placer.join();
      };
    }
    c.cancel(e);
    ASSERT_FALSE(placed_id.empty());
    for (HookedPaper* v : rig.venues) EXPECT_EQ(rig.engine_open_ids(v->name()), v->open_ids()) << v->name();
    EXPECT_EQ(e.orders().get(placed_id)->status, OrderStatus::Canceled);
    EXPECT_EQ(e.orders().get(placed_id)->status_reason, std::optional<std::string>(c.reason));
  }
}

TEST(EngineRaces, OpenOrdersMatchTheVenueUnderThreads) {
  // Submitters race cancel-alls, cancel-markets and ticks; afterwards the
  // engine's open orders are exactly the venue's, and every order's filled
  // size is what its fills add up to.
  Rig rig({{"paper", 0.5}});
  Engine& e = rig.engine;
  HookedPaper& venue = *rig.venues[0];
  const std::string markets[2] = {"m0", "m1"};
  venue.fund("m0", Side::Yes, 1e6);  // the paper venue refuses uncovered sells
  std::atomic<bool> stop{false};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 3; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i)
        e.submit_order(limit(markets[i % 2], i % 2 ? OrderSide::Buy : OrderSide::Sell, 2.0,
                             0.40 + 0.01 * ((i + t) % 20)),
                       "paper");
    });
  std::vector<std::thread> others;
  others.emplace_back([&] {
    while (!stop) e.cancel_all();
  });
  others.emplace_back([&] {
    int i = 0;
    while (!stop) e.cancel_market(markets[i++ % 2]);
  });
  others.emplace_back([&] {
    int i = 0;
    while (!stop) e.tick(markets[i++ % 2], 0.5, "paper");
  });
  for (auto& t : submitters) t.join();
  stop = true;
  for (auto& t : others) t.join();

  EXPECT_EQ(rig.engine_open_ids("paper"), venue.open_ids());
  std::map<std::string, double> filled;
  e.with_database("test", [&](Database& db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT order_id, SUM(size) FROM fills GROUP BY order_id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      filled[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_double(st, 1);
    sqlite3_finalize(st);
  });
  EXPECT_FALSE(filled.empty());
  for (const auto& [id, size] : filled) EXPECT_NEAR(e.orders().get(id)->filled_size, size, 1e-9) << id;
}

// ---------------------------------------------------------------------------
// The gate on its own

TEST(VenueGate, CallersAreServedInArrivalOrderBetweenKinds) {
  VenueGate gate;
  std::optional<VenueGate::Placement> a, b;
  a.emplace(gate);
  b.emplace(gate);  // placements run side by side
  Signal first_in, first_out, late_in, late_out, second_in;
  std::thread first([&] {
    VenueGate::BulkCancel alone(gate);
    first_in.set();
    first_out.wait();
  });
  ASSERT_TRUE(spin_until([&] { return gate.bulk_cancels_queued() == 1; }));
  // A placement that arrives after the waiting cancel queues behind it...
  std::thread late([&] {
    VenueGate::Placement p(gate);
    late_in.set();
    late_out.wait();
  });
  ASSERT_TRUE(spin_until([&] { return gate.placements_queued() == 3; }));
  // ...and a second cancel behind that placement.
  std::thread second([&] {
    VenueGate::BulkCancel alone(gate);
    second_in.set();
  });
  ASSERT_TRUE(spin_until([&] { return gate.bulk_cancels_queued() == 2; }));

  a.reset();
  EXPECT_FALSE(first_in.is_set());  // b, which came before it, is still inside
  b.reset();
  ASSERT_TRUE(first_in.wait());
  EXPECT_FALSE(late_in.is_set());  // the cancel runs alone
  first_out.set();
  first.join();
  ASSERT_TRUE(late_in.wait());
  EXPECT_FALSE(second_in.is_set());  // the placement that came first goes first
  late_out.set();
  late.join();
  ASSERT_TRUE(second_in.wait());
  second.join();
  EXPECT_EQ(gate.placements_queued(), 0u);
  EXPECT_EQ(gate.bulk_cancels_queued(), 0u);
}

// Rounds of placements and cancels: a cancel waits for every placement that
// came before it however it was let in, and once the last cancel has left,
// placements are let in at once again (and counted).
TEST(VenueGate, EachRoundOfCancelsWaitsForTheEarlierPlacementsOnly) {
  VenueGate gate;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::optional<VenueGate::Placement> before;
    before.emplace(gate);  // let in at once: no cancel is waiting
    EXPECT_EQ(gate.placements_queued(), 1u);
    Signal in, out;
    std::thread cancel([&] {
      VenueGate::BulkCancel alone(gate);
      in.set();
      out.wait();
    });
    ASSERT_TRUE(spin_until([&] { return gate.bulk_cancels_queued() == 1; }));
    EXPECT_FALSE(in.is_set());  // the earlier placement is still inside
    before.reset();
    ASSERT_TRUE(in.wait());
    Signal after_in;
    std::thread after([&] {
      VenueGate::Placement p(gate);
      after_in.set();
    });
    ASSERT_TRUE(spin_until([&] { return gate.placements_queued() == 1; }));
    EXPECT_FALSE(after_in.is_set());  // the cancel runs alone
    out.set();
    cancel.join();
    ASSERT_TRUE(after_in.wait());
    after.join();
    EXPECT_EQ(gate.placements_queued(), 0u);
    EXPECT_EQ(gate.bulk_cancels_queued(), 0u);
  }
}

}  // namespace
