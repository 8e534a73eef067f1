// The engine's side of a live venue across a restart: where a client's fill
// history resumes, an order whose outcome the venue left unknown, and the
// reconciliation of the journal with the venue in recover_state, up to a
// trading process killed with SIGKILL while its venue keeps trading.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/clock.hpp"
#include "engine/engine.hpp"

namespace {

using namespace zv;

// ---------------------------------------------------------------------------
// A venue whose whole state lives in one block of plain memory, so that a
// forked trading process and the test share it. Only one process writes at a
// time: the child while it lives, the parent after it is dead. Each record is
// written before the count that publishes it, so a kill mid-write leaves at
// most an unpublished record behind.

constexpr std::size_t kMaxOrders = 4096;
constexpr std::size_t kMaxFills = 65536;
constexpr double kClockBase = 1.7e9;  // venue fill times, well in the past

struct OrderSlot {
  char id[24];
  char market[8];
  Side side;
  OrderSide order_side;
  double price;
  double size;
  double filled;
  bool open;
};

struct FillSlot {
  char id[24];
  char order_id[24];
  char market[8];
  Side side;
  OrderSide order_side;
  double price;
  double size;
  double ts;
};

struct VenueBook {
  std::atomic<std::uint32_t> n_orders{0};
  std::atomic<std::uint32_t> n_fills{0};
  double clock = kClockBase;  // the venue's fill time; several fills share one
  OrderSlot orders[kMaxOrders];
  FillSlot fills[kMaxFills];

  OrderSlot* find(const std::string& id) {
    const std::uint32_t n = n_orders.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < n; ++i)
      if (id == orders[i].id) return &orders[i];
    return nullptr;
  }

  std::string place(const char* market, Side side, OrderSide os, double size, double price) {
    const std::uint32_t i = n_orders.load(std::memory_order_relaxed);
    if (i >= kMaxOrders) throw SdkError::exchange("venue book full");
    OrderSlot& o = orders[i];
    std::snprintf(o.id, sizeof o.id, "o%u", i);
    std::snprintf(o.market, sizeof o.market, "%s", market);
    o.side = side;
    o.order_side = os;
    o.price = price;
    o.size = size;
    o.filled = 0.0;
    o.open = true;
    n_orders.store(i + 1, std::memory_order_release);
    return o.id;
  }

  void fill(OrderSlot& o, double q) {
    const std::uint32_t i = n_fills.load(std::memory_order_relaxed);
    if (i >= kMaxFills) return;
    FillSlot& f = fills[i];
    std::snprintf(f.id, sizeof f.id, "f%u", i);
    std::memcpy(f.order_id, o.id, sizeof f.order_id);
    std::memcpy(f.market, o.market, sizeof f.market);
    f.side = o.side;
    f.order_side = o.order_side;
    f.price = o.price;
    f.size = q;
    f.ts = clock;
    // The order first: a kill in between leaves an order that moved on
    // without its fill, which neither side then counts.
    o.filled += q;
    if (o.filled >= o.size) o.open = false;
    n_fills.store(i + 1, std::memory_order_release);
  }

  // One round of the venue's own trading: some open orders fill in part or in
  // full (in quarter units, so every sum is exact); the clock moves on every
  // other round, so fills share times.
  void match(std::mt19937_64& rng) {
    const std::uint32_t n = n_orders.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < n; ++i) {
      OrderSlot& o = orders[i];
      if (!o.open || rng() % 3 != 0) continue;
      const double left = o.size - o.filled;
      const double q = std::min(left, static_cast<double>(1 + rng() % 8) / 4.0);
      fill(o, q);
    }
    if (rng() % 2 == 0) clock += 1.0;
  }

  std::map<std::string, double> open_ids() const {
    std::map<std::string, double> out;
    const std::uint32_t n = n_orders.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < n; ++i)
      if (orders[i].open) out.emplace(orders[i].id, orders[i].filled);
    return out;
  }
};

struct SharedBook {
  VenueBook* book;
  SharedBook() {
    void* p = mmap(nullptr, sizeof(VenueBook), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    book = new (p) VenueBook();
  }
  ~SharedBook() {
    book->~VenueBook();
    munmap(book, sizeof(VenueBook));
  }
  SharedBook(const SharedBook&) = delete;
  SharedBook& operator=(const SharedBook&) = delete;
};

Fill to_fill(const FillSlot& s) {
  Fill f;
  f.fill_id = s.id;
  f.order_id = s.order_id;
  f.market_id = s.market;
  f.side = s.side;
  f.order_side = s.order_side;
  f.price = s.price;
  f.size = s.size;
  f.timestamp = s.ts;
  f.exchange = "kalshi";
  return f;
}

// The client of that venue, honouring a fill-history start the way every
// live client must: from its construction, or from `since` when given.
class BookVenue : public Exchange {
 public:
  BookVenue(VenueBook* book, std::optional<double> since) : book_(book) {
    const std::uint32_t n = book->n_fills.load(std::memory_order_acquire);
    cursor_ = n;
    if (since) {
      cursor_ = 0;
      while (cursor_ < n && book->fills[cursor_].ts < *since) ++cursor_;
    }
  }

  enum class Listing { Lists, Cannot, Fails };
  Listing listing = Listing::Lists;
  bool cancels_fail = false;    // a process that dies cancels nothing
  bool outcome_unknown = false; // every submit times out after sending
  int die_at_submit = 0;        // the process is killed the moment the venue has taken that submit
  int submits = 0;
  int cancel_alls = 0;

  ExchangeKind kind() const override { return ExchangeKind::Kalshi; }
  const char* name() const override { return "kalshi"; }

  std::string submit_order(const OrderRequest& r) override {
    ++submits;
    if (outcome_unknown)
      throw OrderOutcomeUnknown(SdkError::exchange("no answer after sending; order outcome unknown, it may be live"));
    std::string id = book_->place(r.market_id.c_str(), r.side, r.order_side, r.size, r.price);
    if (submits == die_at_submit) raise(SIGKILL);
    return id;
  }
  void cancel_order(const std::string& id) override {
    if (cancels_fail) throw SdkError::exchange("venue down");
    OrderSlot* o = book_->find(id);
    if (!o || !o->open) throw SdkError::order("order not found: " + id);
    o->open = false;
  }
  CancelReport cancel_all() override {
    ++cancel_alls;
    if (cancels_fail) throw SdkError::exchange("venue down");
    return close_where([](const OrderSlot&) { return true; });
  }
  CancelReport cancel_for_market(const std::string& market) override {
    if (cancels_fail) throw SdkError::exchange("venue down");
    return close_where([&](const OrderSlot& o) { return market == o.market; });
  }
  std::vector<Fill> poll_fills() override {
    std::vector<Fill> out;
    const std::uint32_t n = book_->n_fills.load(std::memory_order_acquire);
    for (; cursor_ < n; ++cursor_) out.push_back(to_fill(book_->fills[cursor_]));
    return out;
  }
  std::optional<std::vector<VenueOpenOrder>> list_open_orders() override {
    if (listing == Listing::Fails) throw SdkError::exchange("open orders: 503");
    if (listing == Listing::Cannot) return std::nullopt;
    std::vector<VenueOpenOrder> out;
    const std::uint32_t n = book_->n_orders.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < n; ++i) {
      const OrderSlot& o = book_->orders[i];
      if (!o.open) continue;
      out.push_back({o.id, o.market, o.side, o.order_side, o.price, o.size, o.filled});
    }
    return out;
  }

 private:
  template <class P>
  CancelReport close_where(P&& pred) {
    CancelReport report;
    const std::uint32_t count = book_->n_orders.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < count; ++i) {
      OrderSlot& o = book_->orders[i];
      if (o.open && pred(o)) {
        o.open = false;
        report.confirm(o.id);
      }
    }
    return report;
  }

  VenueBook* book_;
  std::uint32_t cursor_ = 0;
};

RiskConfig roomy_risk() {
  RiskConfig rc;
  rc.max_position_per_market = 1e9;
  rc.max_portfolio_notional = 1e12;
  rc.rate_limit_sustained = 1'000'000;
  rc.rate_limit_burst = 1'000'000;
  rc.dedup_window_ms = 0;
  return rc;
}

EngineOptions journal_options(const std::string& db, std::optional<RiskConfig> rc = roomy_risk()) {
  EngineOptions o;
  o.db_path = db;
  o.risk_config = std::move(rc);
  return o;
}

// A paper engine on the journal with the book's client added beside it, built
// the way the engine builds its own venues: from the context it gives.
struct Restarted {
  Engine engine;
  BookVenue* venue;
  Restarted(const std::string& db, VenueBook* book, std::optional<RiskConfig> rc = roomy_risk())
      : engine(journal_options(db, std::move(rc))) {
    auto v = std::make_unique<BookVenue>(book, engine.venue_context("kalshi").fills_since());
    venue = v.get();
    engine.add_client(std::move(v));
  }
};

class TempDir {
 public:
  TempDir() {
    // Under the temporary directory the environment names (TMPDIR).
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv_restart_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary directory: " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const char* name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

using Book = std::vector<std::tuple<std::string, int, double, double, double>>;

Book book_of(const std::vector<Position>& positions) {
  Book out;
  for (const Position& p : positions)
    out.emplace_back(p.market_id, static_cast<int>(p.side), p.size, p.avg_entry_price, p.realized_pnl);
  std::sort(out.begin(), out.end());
  return out;
}

// What the venue's own record of executions says the account holds.
Book venue_positions(const VenueBook& book) {
  PositionManager pm;
  const std::uint32_t n = book.n_fills.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < n; ++i) pm.apply_fill(to_fill(book.fills[i]));
  return book_of(pm.open_positions());
}

void expect_same_book(const Book& got, const Book& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i]));
    EXPECT_EQ(std::get<1>(got[i]), std::get<1>(want[i]));
    EXPECT_NEAR(std::get<2>(got[i]), std::get<2>(want[i]), 1e-9);
    EXPECT_NEAR(std::get<3>(got[i]), std::get<3>(want[i]), 1e-9);
    EXPECT_NEAR(std::get<4>(got[i]), std::get<4>(want[i]), 1e-9);
  }
}

std::map<std::string, double> engine_open(const Engine& e) {
  std::map<std::string, double> out;
  for (const Order& o : e.open_orders())
    if (o.exchange == "kalshi") out.emplace(o.id, o.filled_size);
  return out;
}

std::string last_status(Engine& e, const std::string& order_id) {
  std::string status;
  e.with_database("test", [&](Database& db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT status FROM order_events WHERE order_id = ?1 ORDER BY id DESC LIMIT 1",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, order_id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  });
  return status;
}

Fill journal_fill(const std::string& id, const std::string& exchange, double ts) {
  Fill f;
  f.fill_id = id;
  f.order_id = "x-" + id;
  f.market_id = "m1";
  f.price = 0.5;
  f.size = 1.0;
  f.timestamp = ts;
  f.exchange = exchange;
  return f;
}

// ---------------------------------------------------------------------------
// Where a client's fill history resumes

TEST(VenueResume, EachVenueResumesAtItsNewestJournalledFill) {
  TempDir dir;
  const std::string db = dir.file("journal.db");
  {
    Engine e(journal_options(db));
    e.process_exchange_fills({journal_fill("k1", "kalshi", 100.0), journal_fill("k2", "kalshi", 200.0),
                              journal_fill("k3", "kalshi", 200.0), journal_fill("a1", "alpaca", 300.0),
                              // a stamp in the future would skip fills still to come,
                              // none would reach back to the venue's first fill
                              journal_fill("k4", "kalshi", now_unix() + 1e6), journal_fill("p0", "polymarket", 0.0)});
  }
  Engine e(journal_options(db));
  EXPECT_EQ(e.venue_context("kalshi").fills_since(), std::optional<double>(200.0));
  EXPECT_EQ(e.venue_context("alpaca").fills_since(), std::optional<double>(300.0));
  EXPECT_EQ(e.venue_context("polymarket").fills_since(), std::nullopt);
  // The fills at the start come again from the venue: only a new one counts.
  EXPECT_EQ(e.process_exchange_fills({journal_fill("k2", "kalshi", 200.0), journal_fill("k3", "kalshi", 200.0),
                                      journal_fill("k5", "kalshi", 200.0)}),
            1u);

  Engine bare{EngineOptions{}};
  EXPECT_EQ(bare.venue_context("kalshi").fills_since(), std::nullopt);
}

// An order the journal holds open may have been filled at any time since it
// was made: the history reaches back to the oldest one (less a minute for the
// venue's clock), also when no fill of that venue was journalled.
TEST(VenueResume, HistoryCoversEveryOrderTheJournalHoldsOpen) {
  TempDir dir;
  const std::string db = dir.file("journal.db");
  const double now = now_unix();
  {
    Engine e(journal_options(db));
    e.process_exchange_fills({journal_fill("k1", "kalshi", now - 500.0), journal_fill("k2", "kalshi", now - 100.0),
                              journal_fill("a1", "alpaca", now - 50.0)});
    e.with_database("test", [&](Database& d) {
      auto order = [&](const char* id, const char* venue, double created, OrderStatus status) {
        Order o;
        o.id = id;
        o.market_id = "m1";
        o.size = 10.0;
        o.remaining_size = 10.0;
        o.status = status;
        o.exchange = venue;
        o.created_at = created;
        d.insert_order_event(o);
      };
      order("k-open", "kalshi", now - 300.0, OrderStatus::Submitted);
      order("k-done", "kalshi", now - 2000.0, OrderStatus::Canceled);     // closed: no longer the venue's to fill
      order("k-later", "kalshi", now + 1e6, OrderStatus::Submitted);      // a time past the clock is not used
      order("p-open", "polymarket", now - 40.0, OrderStatus::PartiallyFilled);  // no fill journalled
      order("a-open", "alpaca", now - 10.0, OrderStatus::Submitted);      // its minute reaches past the newest fill
    });
  }
  Engine e(journal_options(db));
  EXPECT_EQ(e.venue_context("kalshi").fills_since(), std::optional<double>(now - 360.0));
  EXPECT_EQ(e.venue_context("polymarket").fills_since(), std::optional<double>(now - 100.0));
  EXPECT_EQ(e.venue_context("alpaca").fills_since(), std::optional<double>(now - 70.0));
  // From that start the journalled fills are known; the older one is not.
  EXPECT_EQ(e.process_exchange_fills({journal_fill("k2", "kalshi", now - 100.0),
                                      journal_fill("k1", "kalshi", now - 500.0),
                                      journal_fill("a1", "alpaca", now - 50.0)}),
            1u);
}

// The constructor and add_exchange build their venues from that context: the
// journalled fills at the start are known before anything is polled.
TEST(VenueResume, ConstructorAndAddExchangeUseTheJournal) {
  TempDir dir;
  const std::string db = dir.file("journal.db");
  {
    Engine e(journal_options(db));
    e.process_exchange_fills({journal_fill("k1", "kalshi", 100.0), journal_fill("h1", "hyperliquid", 50.0)});
  }
  EngineOptions primary = journal_options(db);
  primary.exchange_type = "kalshi";
  primary.api_url = "http://127.0.0.1:9";
  Engine live(primary);
  EXPECT_EQ(live.process_exchange_fills({journal_fill("k1", "kalshi", 100.0)}), 0u);

  Engine paper(journal_options(db));
  VenueSettings hl;
  hl.exchange_type = "hyperliquid";
  hl.private_key = "0x" + std::string(63, '0') + "1";
  hl.api_url = "http://127.0.0.1:9";
  paper.add_exchange(hl);
  EXPECT_EQ(paper.process_exchange_fills({journal_fill("h1", "hyperliquid", 50.0)}), 0u);
  EXPECT_EQ(paper.process_exchange_fills({journal_fill("k1", "kalshi", 100.0)}), 1u);  // kalshi not added here
}

// ---------------------------------------------------------------------------
// An order whose outcome the venue left unknown

TEST(VenueUnknownOutcome, OrderStaysOpenUnderItsClientIdAndIsJournalled) {
  SharedBook shared;
  Restarted t(":memory:", shared.book, RiskConfig{});  // the default duplicate window is on
  t.venue->outcome_unknown = true;
  const OrderRequest r = OrderRequest::make("m1", Side::Yes, OrderSide::Buy, 10.0, 0.5);
  std::string client_id;
  try {
    t.engine.submit_order(r, "kalshi");
    FAIL() << "expected an unknown outcome";
  } catch (const OrderOutcomeHeld& e) {
    client_id = e.client_id();
    EXPECT_NE(e.message().find("outcome unknown"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(client_id), std::string::npos) << e.message();
    EXPECT_EQ(e.kind(), SdkError::Kind::ExchangeError);  // RuntimeError in Python
  }
  const auto held = t.engine.orders().get(client_id);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, OrderStatus::Submitted);
  EXPECT_EQ(t.engine.orders().open_count(), 1u);
  EXPECT_EQ(last_status(t.engine, client_id), "submitted");
  EXPECT_EQ(t.engine.db_open_order_ids(), std::vector<std::string>{client_id});

  // Its duplicate-window entry stays: the same order is not sent again blindly.
  t.venue->outcome_unknown = false;
  EXPECT_THROW(t.engine.submit_order(r, "kalshi"), SdkError);
  EXPECT_EQ(t.venue->submits, 1);

  // Cancel-all still sweeps the venue, which cannot name the record (it
  // never knew its client id): the record stays open, its outcome unknown,
  // and the cancel's outcome says so.
  t.engine.cancel_all();
  EXPECT_EQ(t.venue->cancel_alls, 1);
  EXPECT_EQ(t.engine.orders().open_count(), 1u);
  EXPECT_EQ(last_status(t.engine, client_id), "submitted");
  EXPECT_EQ(t.engine.last_cancel_outcome().venues.at("kalshi").still_live, std::vector<std::string>{client_id});
}

TEST(VenueUnknownOutcome, ContingentOrderIsNotFiredTwice) {
  SharedBook shared;
  Restarted t(":memory:", shared.book);
  t.venue->outcome_unknown = true;
  t.engine.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 5.0, 0.4, "kalshi");
  t.engine.check_contingent_triggers("m1", 0.3);
  t.engine.check_contingent_triggers("m1", 0.3);
  EXPECT_EQ(t.venue->submits, 1);
  EXPECT_EQ(t.engine.orders().open_count(), 1u);
}

// ---------------------------------------------------------------------------
// Reconciliation at restart

// Three orders journalled open, then the process stops without cancelling
// anything; meanwhile the venue fills one in full and another in part,
// expires the third and holds an order the journal never saw.
struct DownedVenue {
  TempDir dir;
  std::string db = dir.file("journal.db");
  SharedBook shared;
  VenueBook& book = *shared.book;
  std::string filled, partial, expired, orphan;

  DownedVenue() {
    Restarted first(db, shared.book);
    partial = first.engine.submit_order(OrderRequest::make("m1", Side::Yes, OrderSide::Buy, 4.0, 0.5), "kalshi");
    filled = first.engine.submit_order(OrderRequest::make("m2", Side::No, OrderSide::Buy, 2.0, 0.25), "kalshi");
    expired = first.engine.submit_order(OrderRequest::make("m3", Side::Yes, OrderSide::Sell, 3.0, 0.75), "kalshi");
    book.fill(*book.find(partial), 1.0);
    first.engine.process_collected_fills(first.engine.collect_live_fills());
    first.engine.snapshot_positions();
    first.venue->cancels_fail = true;  // it dies: its shutdown cancels nothing

    book.clock += 1.0;
    book.fill(*book.find(partial), 1.0);
    book.fill(*book.find(filled), 2.0);
    book.find(expired)->open = false;
    orphan = book.place("m4", Side::Yes, OrderSide::Buy, 5.0, 0.5);
    book.fill(*book.find(orphan), 1.5);
  }
};

TEST(VenueReconcile, ClosesAdoptsAndAppliesWhatTheVenueDidMeanwhile) {
  DownedVenue v;
  Restarted t(v.db, v.shared.book);
  EXPECT_EQ(t.engine.recover_state(), 3u);
  expect_same_book(book_of(t.engine.positions()), venue_positions(v.book));

  const Reconciliation r = t.engine.last_reconciliation();
  EXPECT_EQ(r.restored, 3u);
  EXPECT_EQ(r.adopted, 1u);
  EXPECT_EQ(r.closed, 1u);
  EXPECT_EQ(r.fills, 3u);
  EXPECT_EQ(r.unlisted, 0u);

  EXPECT_EQ(engine_open(t.engine), v.book.open_ids());
  EXPECT_EQ(t.engine.orders().get(v.filled)->status, OrderStatus::Filled);
  EXPECT_EQ(t.engine.orders().get(v.expired)->status, OrderStatus::Canceled);
  EXPECT_EQ(last_status(t.engine, v.expired), "canceled");
  EXPECT_EQ(last_status(t.engine, v.filled), "filled");
  EXPECT_EQ(last_status(t.engine, v.orphan), "partially_filled");
  const auto open_ids = t.engine.db_open_order_ids();
  EXPECT_EQ(std::set<std::string>(open_ids.begin(), open_ids.end()), (std::set<std::string>{v.partial, v.orphan}));

  // Adopted orders are the engine's like any other: cancel-all closes them.
  // A second recovery changes nothing and finds nothing new.
  const Book before = book_of(t.engine.positions());
  EXPECT_EQ(t.engine.recover_state(), 3u);
  EXPECT_EQ(book_of(t.engine.positions()), before);
  const Reconciliation again = t.engine.last_reconciliation();
  EXPECT_EQ(std::tie(again.restored, again.adopted, again.closed, again.fills), std::make_tuple(0u, 0u, 0u, 0u));
  t.engine.cancel_all();
  EXPECT_TRUE(v.book.open_ids().empty());
  EXPECT_EQ(t.engine.orders().open_count(), 0u);
}

TEST(VenueReconcile, VenueThatCannotListIsTrustedAsTheJournalSays) {
  for (const auto listing : {BookVenue::Listing::Cannot, BookVenue::Listing::Fails}) {
    DownedVenue v;
    Restarted t(v.db, v.shared.book);
    t.venue->listing = listing;
    t.engine.recover_state();
    expect_same_book(book_of(t.engine.positions()), venue_positions(v.book));
    const Reconciliation r = t.engine.last_reconciliation();
    EXPECT_EQ(std::tie(r.restored, r.adopted, r.closed, r.fills, r.unlisted),
              std::make_tuple(3u, 0u, 0u, 3u, 1u));
    // The journal's open orders are open again, fills applied; nothing is
    // adopted or closed on a guess.
    EXPECT_EQ(engine_open(t.engine), (std::map<std::string, double>{{v.partial, 2.0}, {v.expired, 0.0}}));
    EXPECT_EQ(t.engine.orders().get(v.filled)->status, OrderStatus::Filled);
  }
}

TEST(VenueReconcile, OrderOfUnknownOutcomeIsSettledAtRestart) {
  TempDir dir;
  const std::string db = dir.file("journal.db");
  SharedBook shared;
  std::string client_id;
  {
    Restarted first(db, shared.book);
    first.venue->outcome_unknown = true;
    try {
      first.engine.submit_order(OrderRequest::make("m1", Side::Yes, OrderSide::Buy, 4.0, 0.5), "kalshi");
    } catch (const OrderOutcomeHeld& e) {
      client_id = e.client_id();
    }
    first.venue->cancels_fail = true;
  }
  ASSERT_FALSE(client_id.empty());
  // It had reached the venue after all, under the venue's id.
  const std::string live = shared.book->place("m1", Side::Yes, OrderSide::Buy, 4.0, 0.5);
  Restarted t(db, shared.book);
  t.engine.recover_state();
  EXPECT_EQ(t.engine.orders().get(client_id)->status, OrderStatus::Canceled);
  EXPECT_EQ(engine_open(t.engine), (std::map<std::string, double>{{live, 0.0}}));
}

// An order the venue took whose placement never reached the journal (the
// process died between the venue's answer and its row) fills while the
// engine is down, between fills of a journalled order in the same market and
// side. A sell among buys makes the order of the fills show in the average
// entry and the realized P&L: the restarted engine must hold what the fills
// give in the order the venue made them, on the first restart and on the next.
struct UnjournalledBetween {
  const char* name;
  bool sell_finishes;     // the unjournalled order fills in full: the venue no longer lists it
  bool another_unknown;   // a second unjournalled order rests open, unfilled, so one is adopted
};

class VenueReconcileOrder : public ::testing::TestWithParam<UnjournalledBetween> {};

TEST_P(VenueReconcileOrder, PositionsFollowTheVenuesOrderOfFills) {
  const UnjournalledBetween c = GetParam();
  TempDir dir;
  const std::string db = dir.file("journal.db");
  SharedBook shared;
  VenueBook& book = *shared.book;
  std::string buy_low, buy_high;
  {
    Restarted first(db, shared.book);
    buy_low = first.engine.submit_order(OrderRequest::make("m1", Side::Yes, OrderSide::Buy, 4.0, 0.4), "kalshi");
    buy_high = first.engine.submit_order(OrderRequest::make("m1", Side::Yes, OrderSide::Buy, 4.0, 0.5), "kalshi");
    book.fill(*book.find(buy_low), 2.0);
    first.engine.process_collected_fills(first.engine.collect_live_fills());
    first.engine.snapshot_positions();
    first.venue->cancels_fail = true;
  }
  // Placed at the venue by the process that died, never journalled.
  const std::string sell = book.place("m1", Side::Yes, OrderSide::Sell, c.sell_finishes ? 1.0 : 3.0, 0.6);
  if (c.another_unknown) book.place("m2", Side::No, OrderSide::Buy, 1.0, 0.3);
  book.clock += 1.0;
  book.fill(*book.find(sell), 1.0);
  book.clock += 1.0;
  book.fill(*book.find(buy_high), 2.0);
  book.fill(*book.find(buy_low), 1.0);
  const Book want = venue_positions(book);
  ASSERT_EQ(want.size(), 1u);

  for (int restart = 0; restart < 2; ++restart) {
    Restarted t(db, shared.book);
    t.engine.recover_state();
    expect_same_book(book_of(t.engine.positions()), want);
    const Reconciliation r = t.engine.last_reconciliation();
    EXPECT_EQ(r.adopted, restart == 0 ? (c.sell_finishes ? 0u : 1u) + (c.another_unknown ? 1u : 0u) : 0u);
    EXPECT_EQ(r.fills, restart == 0 ? 3u : 0u);
    if (!c.sell_finishes) {
      ASSERT_TRUE(t.engine.orders().get(sell));
      EXPECT_EQ(t.engine.orders().get(sell)->filled_size, 1.0);  // the venue's figure, not counted twice
    }
    t.venue->cancels_fail = true;
  }
}

INSTANTIATE_TEST_SUITE_P(Unjournalled, VenueReconcileOrder,
                         ::testing::Values(UnjournalledBetween{"adopted", false, false},
                                           UnjournalledBetween{"adopted_beside_another", false, true},
                                           UnjournalledBetween{"finished_beside_an_adopted_one", true, true},
                                           UnjournalledBetween{"finished", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A trading process killed without warning while its venue keeps trading

[[noreturn]] void trade_until_killed(const std::string& db, VenueBook* book, std::uint64_t seed, int ready_fd,
                                     int die_at_submit) {
  std::mt19937_64 rng(seed);
  Restarted t(db, book);
  t.venue->die_at_submit = die_at_submit;
  t.engine.start_run("crash");
  const char* markets[] = {"a", "b", "c"};
  std::vector<std::string> placed;
  for (int step = 1;; ++step) {
    const char* m = markets[rng() % 3];
    const Side side = rng() % 2 ? Side::Yes : Side::No;
    const OrderSide os = rng() % 5 < 3 ? OrderSide::Buy : OrderSide::Sell;
    const double size = static_cast<double>(1 + rng() % 40) / 4.0;
    const double price = static_cast<double>(20 + rng() % 60) / 100.0;
    placed.push_back(t.engine.submit_order(OrderRequest::make(m, side, os, size, price), "kalshi"));
    book->match(rng);
    t.engine.process_collected_fills(t.engine.collect_live_fills());
    if (step % 5 == 0) t.engine.snapshot_positions();
    if (step % 7 == 0) {
      try {
        t.engine.cancel(placed[rng() % placed.size()]);
      } catch (const SdkError&) {
        // finished meanwhile
      }
    }
    if (step == 300) {
      const char ready = 'r';
      if (write(ready_fd, &ready, 1) != 1) _exit(3);
    }
  }
}

// With `die_at_submit` the trader dies at that submit (after step 300),
// between the venue taking the order and the journal's row of it; otherwise
// it is killed a little after step 300, wherever it then is.
void restart_after_kill(std::uint64_t seed, int die_at_submit) {
  TempDir dir;
  const std::string db = dir.file("journal.db");
  SharedBook shared;
  VenueBook& book = *shared.book;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    try {
      trade_until_killed(db, shared.book, seed, fds[1], die_at_submit);
    } catch (...) {
      _exit(2);
    }
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const bool ready = poll(&p, 1, 120'000) == 1 && (p.revents & POLLIN);
  char c = 0;
  const bool got = ready && read(fds[0], &c, 1) == 1;
  if (die_at_submit == 0) {
    // Let it run on a little, so the kill lands mid-step.
    if (got) usleep(static_cast<useconds_t>(1000 + seed * 3000));
    kill(child, SIGKILL);
  } else if (!got) {
    kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(got) << "trader ended early, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The venue trades on while the strategy is down, and holds one order the
  // dead process sent but never journalled.
  std::mt19937_64 rng(seed + 1000);
  for (int i = 0; i < 5; ++i) book.match(rng);
  const std::string orphan = book.place("b", Side::No, OrderSide::Buy, 6.0, 0.4);
  book.match(rng);
  const std::uint32_t venue_fills = book.n_fills.load();
  ASSERT_GT(venue_fills, 100u);

  // Twice: a second restart on the same journal finds the same state.
  for (int restart = 0; restart < 2; ++restart) {
    Restarted t(db, shared.book);
    const std::uint32_t count = t.engine.recover_state();
    const Book want = venue_positions(book);
    expect_same_book(book_of(t.engine.positions()), want);
    EXPECT_EQ(count, want.size());
    const auto open = engine_open(t.engine);
    EXPECT_EQ(open.size(), book.open_ids().size());
    for (const auto& [id, filled] : book.open_ids()) EXPECT_TRUE(open.count(id)) << id;
    EXPECT_EQ(open.count(orphan), book.find(orphan)->open ? 1u : 0u);
    const Reconciliation r = t.engine.last_reconciliation();
    if (restart == 0) {
      EXPECT_GE(r.adopted, 1u);
      EXPECT_GT(r.fills, 0u);
    } else {
      EXPECT_EQ(std::tie(r.adopted, r.closed, r.fills), std::make_tuple(0u, 0u, 0u));
    }

    // Every venue fill is in the journal exactly once.
    std::int64_t journalled = 0;
    t.engine.with_database("test", [&](Database& d) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(d.handle(), "SELECT COUNT(*) FROM fills", -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) journalled = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    });
    EXPECT_EQ(journalled, static_cast<std::int64_t>(venue_fills));
    t.venue->cancels_fail = true;  // stopped again without cancelling anything
  }
}

class VenueKill : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(VenueKill, RestartEndsWithTheVenuesPositionsAndOrders) { restart_after_kill(GetParam(), 0); }

INSTANTIATE_TEST_SUITE_P(Seeds, VenueKill, ::testing::Values(1u, 2u, 3u));

// Killed where an order the venue holds is missing from the journal, whose
// fills while the engine is down fall between other orders' fills in the
// same market and side.
struct KillPoint {
  std::uint64_t seed;
  int submit;
};

class VenueKillAtPlacement : public ::testing::TestWithParam<KillPoint> {};

TEST_P(VenueKillAtPlacement, RestartEndsWithTheVenuesPositionsAndOrders) {
  restart_after_kill(GetParam().seed, GetParam().submit);
}

INSTANTIATE_TEST_SUITE_P(Points, VenueKillAtPlacement, ::testing::Values(KillPoint{1, 320}, KillPoint{2, 350}),
                         [](const auto& info) {
                           return "seed" + std::to_string(info.param.seed) + "_submit" +
                                  std::to_string(info.param.submit);
                         });

}  // namespace
