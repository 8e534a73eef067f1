// The engine's order table: re-keys, fills and the open count.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/orders.hpp"

namespace {

using namespace zv;

Order open_order(const std::string& id, double size = 10.0) {
  Order o;
  o.id = id;
  o.market_id = std::string("m");
  o.size = size;
  o.remaining_size = size;
  o.status = OrderStatus::New;
  return o;
}

const std::string kClientId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// "p<i>", a paper-style venue id (built without `"p" + ...`, on which GCC 12 warns falsely).
std::string venue_id(int i) {
  std::string s = std::to_string(i);
  s.insert(s.begin(), 'p');
  return s;
}

// New ids shorter and longer than the client id's buffer, and the same id.
class Rekey : public ::testing::TestWithParam<std::string> {};

TEST_P(Rekey, MovesTheOrderWithItsId) {
  OrderManager m;
  m.insert(kClientId, open_order(kClientId));
  const std::string venue_id = GetParam();
  const auto row = m.rekey(kClientId, venue_id, OrderStatus::Submitted);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, venue_id);
  EXPECT_EQ(row->status, OrderStatus::Submitted);
  EXPECT_EQ(m.contains(kClientId), venue_id == kClientId);
  ASSERT_TRUE(m.get(venue_id));
  EXPECT_EQ(m.get(venue_id)->id, venue_id);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.open_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(OrderTable, Rekey,
                         ::testing::Values(std::string("p1"), std::string(200, 'v'), kClientId, std::string()));

TEST(OrderTable, RekeyQuietMatchesRekey) {
  OrderManager m;
  m.insert("a", open_order("a"));
  EXPECT_TRUE(m.rekey_quiet("a", "b", OrderStatus::Submitted));
  EXPECT_FALSE(m.rekey_quiet("a", "c", OrderStatus::Submitted));
  EXPECT_EQ(m.get("b")->status, OrderStatus::Submitted);
  EXPECT_FALSE(m.contains("c"));
}

TEST(OrderTable, RekeyNeverStepsTheStatusBack) {
  OrderManager m;
  m.insert("a", open_order("a"));
  m.apply_fill("a", 10.0);
  const auto row = m.rekey("a", "b", OrderStatus::Submitted);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, OrderStatus::Filled);
  EXPECT_EQ(m.open_count(), 0u);
}

TEST(OrderTable, RekeyOntoAHeldIdReplacesThatOrder) {
  OrderManager m;
  m.insert("a", open_order("a", 1.0));
  m.insert("b", open_order("b", 2.0));
  ASSERT_TRUE(m.rekey("a", "b", OrderStatus::Submitted));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.get("b")->size, 1.0);
  EXPECT_FALSE(m.contains("a"));
}

// An order a venue took in the same call, put straight under the venue's
// id, leaves the table as a client id and its re-key would: ids used again
// (an open order under one is replaced, finished ones shadowed), some
// orders filled into the finished store, rows and counts compared after
// each step and after an eviction. The row handed back is the order as
// stored.
TEST(OrderTable, APlacementUnderTheVenuesIdDoesWhatAClientIdAndItsRekeyDo) {
  OrderManager rekeyed;
  OrderManager placed;
  constexpr int kIds = 7;  // fewer ids than orders: each comes back
  const auto same = [&](int step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(rekeyed.open_count(), placed.open_count());
    ASSERT_EQ(rekeyed.size(), placed.size());
    for (int k = 0; k < kIds; ++k) {
      const auto a = rekeyed.get(venue_id(k));
      const auto b = placed.get(venue_id(k));
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) continue;
      EXPECT_EQ(a->id, b->id);
      EXPECT_EQ(a->size, b->size);
      EXPECT_EQ(a->filled_size, b->filled_size);
      EXPECT_EQ(a->status, b->status);
      EXPECT_EQ(a->created_at, b->created_at);
      EXPECT_EQ(a->exchange, b->exchange);
    }
    std::vector<std::string> open_a;
    std::vector<std::string> open_b;
    for (const Order& o : rekeyed.open_orders()) open_a.push_back(o.id + "/" + std::to_string(o.size));
    for (const Order& o : placed.open_orders()) open_b.push_back(o.id + "/" + std::to_string(o.size));
    std::sort(open_a.begin(), open_a.end());
    std::sort(open_b.begin(), open_b.end());
    EXPECT_EQ(open_a, open_b);
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const std::string id = venue_id(static_cast<int>(rng() % kIds));
    const OrderRequest r = OrderRequest::make("m", Side::Yes, OrderSide::Buy, 1.0 + i, 0.5);
    const std::string client = kClientId + std::to_string(i);
    rekeyed.insert_new(client, r, i, "venue");
    ASSERT_TRUE(rekeyed.rekey_quiet(client, id, OrderStatus::Submitted));
    std::optional<Order> row;
    placed.insert_placed(id, r, i, "venue", OrderStatus::Submitted, &row);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, id);
    EXPECT_EQ(row->status, OrderStatus::Submitted);
    EXPECT_EQ(row->size, 1.0 + i);
    if (rng() % 3 == 0) {  // filled: into the finished store
      rekeyed.apply_fill(id, 1.0 + i);
      placed.apply_fill(id, 1.0 + i);
    }
    same(i);
  }
  EXPECT_EQ(rekeyed.evict_terminal(100.0), placed.evict_terminal(100.0));
  same(-1);
}

// Many placements under way at once (more than wait in the small table of
// new orders), one put in again under the same id (it replaces the first),
// and one stored under a key other than its record's id: each is found
// under its key until its re-key, then under the new id only. The open
// count follows replacements and removals.
TEST(OrderTable, ManyPlacementsUnderWayStayFoundUntilTheirRekeys) {
  OrderManager m;
  constexpr int kOrders = 40;
  std::vector<std::string> clients;
  for (int i = 0; i < kOrders; ++i) {
    clients.push_back(kClientId + std::to_string(i));
    m.insert_new(clients.back(), open_order(clients.back()));
  }
  m.insert(clients[3], open_order(clients[3], 7.0));  // replaces the first
  m.insert("key", open_order("record"));
  EXPECT_EQ(m.open_count(), static_cast<std::uint32_t>(kOrders + 1));
  EXPECT_EQ(m.get(clients[3])->size, 7.0);
  EXPECT_EQ(m.get("key")->id, "record");
  EXPECT_FALSE(m.contains("record"));
  std::vector<int> order(kOrders);
  for (int i = 0; i < kOrders; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (int i : order) {
    for (int j = 0; j < kOrders; ++j) ASSERT_TRUE(m.contains(clients[j]) != m.contains(venue_id(j))) << i << " " << j;
    ASSERT_TRUE(m.rekey_quiet(clients[i], venue_id(i), OrderStatus::Submitted));
    EXPECT_FALSE(m.contains(clients[i]));
    EXPECT_EQ(m.get(venue_id(i))->id, venue_id(i));
  }
  ASSERT_TRUE(m.rekey_quiet("key", "p-key", OrderStatus::Submitted));
  EXPECT_EQ(m.get("p-key")->id, "p-key");
  EXPECT_EQ(m.get(venue_id(3))->size, 7.0);
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kOrders + 1));
  EXPECT_EQ(m.open_orders().size(), static_cast<std::size_t>(kOrders + 1));
  EXPECT_EQ(m.open_count(), static_cast<std::uint32_t>(kOrders + 1));
  // Re-keyed onto a held id, the order there is replaced: one open order less.
  ASSERT_TRUE(m.rekey_quiet(venue_id(1), venue_id(2), OrderStatus::Submitted));
  EXPECT_EQ(m.open_count(), static_cast<std::uint32_t>(kOrders));
  ASSERT_TRUE(m.remove(venue_id(0)));
  EXPECT_EQ(m.open_count(), static_cast<std::uint32_t>(kOrders - 1));
  EXPECT_EQ(m.open_orders().size(), static_cast<std::size_t>(kOrders - 1));
}

// Re-keys across the table's growth: every order stays under exactly its new id.
TEST(OrderTable, RekeysThroughGrowthKeepEveryOrder) {
  OrderManager m;
  constexpr int kOrders = 5000;
  for (int i = 0; i < kOrders; ++i) {
    const std::string client = kClientId + std::to_string(i);
    m.insert(client, open_order(client));
    ASSERT_TRUE(m.rekey_quiet(client, venue_id(i), OrderStatus::Submitted));
  }
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kOrders));
  EXPECT_EQ(m.open_count(), static_cast<std::uint32_t>(kOrders));
  for (int i = 0; i < kOrders; ++i) {
    const auto o = m.get(venue_id(i));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->id, venue_id(i));
    EXPECT_FALSE(m.contains(kClientId + std::to_string(i)));
  }
}

// The table grows by moving its entries a few at a time: every change made
// while entries still wait in the old table (re-keys onto ids there, removals
// of the next entry to move, replacements) keeps it equal to a plain map.
TEST(OrderTable, ChangesDuringGrowthMatchAPlainMap) {
  OrderManager m;
  std::map<std::string, double> model;  // id -> size
  std::mt19937 rng(7);
  int next = 0;
  auto some_id = [&]() -> std::string {
    if (model.empty()) return "none";
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % std::min<std::size_t>(model.size(), 64)));
    return it->first;
  };
  for (int step = 0; step < 160'000; ++step) {
    switch (rng() % 8) {
      case 0: case 1: case 2: {  // a new order
        const std::string id = venue_id(next++);
        m.insert(id, open_order(id, next));
        model[id] = next;
        break;
      }
      case 3: {  // placed: a client id, then the venue's
        const std::string client = kClientId + std::to_string(next);
        const std::string id = venue_id(next++);
        m.insert(client, open_order(client, 0.5));
        ASSERT_TRUE(m.rekey_quiet(client, id, OrderStatus::Submitted));
        model[id] = 0.5;
        break;
      }
      case 4: {  // re-keyed onto an id already held: that order is replaced
        const std::string from = some_id(), onto = some_id();
        if (from == "none" || from == onto) break;
        ASSERT_TRUE(m.rekey_quiet(from, onto, OrderStatus::Submitted));
        model[onto] = model[from];
        model.erase(from);
        break;
      }
      case 5: {
        const std::string id = some_id();
        EXPECT_EQ(m.remove(id).has_value(), model.erase(id) == 1);
        break;
      }
      case 6: {  // inserted again under a held id: replaced
        const std::string id = some_id();
        if (id == "none") break;
        m.insert(id, open_order(id, 3.0));
        model[id] = 3.0;
        break;
      }
      default: {
        const std::string id = some_id();
        const auto o = m.get(id);
        ASSERT_EQ(o.has_value(), model.count(id) == 1) << id;
        if (o) {
          EXPECT_EQ(o->size, model[id]);
        }
      }
    }
    if (step % 1'000 == 0) {
      // The visit reaches every order wherever growth has left it (a moved
      // table being emptied into the new one, most steps past 16k).
      std::size_t visits = 0;
      m.for_each_open([&](const Order&) { ++visits; });
      ASSERT_EQ(visits, model.size()) << step;
    }
    if (step % 20'000 == 0 || step == 159'999) {
      ASSERT_EQ(m.size(), model.size());
      ASSERT_EQ(m.open_orders().size(), model.size());
      std::map<std::string, double> visited;
      std::size_t visits = 0;
      m.for_each_open([&](const Order& o) {
        visited.emplace(o.id, o.size);
        ++visits;
      });
      ASSERT_EQ(visits, model.size());
      ASSERT_EQ(visited, model);
      for (const auto& [id, size] : model) {
        const auto o = m.get(id);
        ASSERT_TRUE(o) << id;
        ASSERT_EQ(o->id, id);
        ASSERT_EQ(o->size, size);
      }
    }
  }
  EXPECT_GT(model.size(), 35'000u);  // past the size where the table starts growing piece by piece
}

TEST(OrderTable, FillStatusMatchesTheFullRow) {
  OrderManager a, b;
  a.insert("x", open_order("x"));
  b.insert("x", open_order("x"));
  for (double size : {4.0, 5.0, 1.0, 3.0}) {
    bool open_a = false, open_b = false;
    const auto row = a.apply_fill("x", size, &open_a);
    const auto status = b.apply_fill_status("x", size, &open_b);
    ASSERT_TRUE(row && status);
    EXPECT_EQ(row->status, *status);
    EXPECT_EQ(open_a, open_b);
    EXPECT_EQ(a.open_count(), b.open_count());
  }
  EXPECT_FALSE(b.apply_fill_status("missing", 1.0));
  EXPECT_EQ(b.open_count(), 0u);
}

TEST(OrderTable, OpenCountFollowsEveryChange) {
  OrderManager m;
  for (const char* id : {"a", "b", "c", "d"}) m.insert(id, open_order(id));
  EXPECT_EQ(m.open_count(), 4u);
  EXPECT_TRUE(m.mark_rejected("b", "no"));
  EXPECT_TRUE(m.cancel_if_open("c", "gone"));
  EXPECT_FALSE(m.cancel_if_open("c", "again"));
  m.apply_fill("d", 10.0);
  EXPECT_EQ(m.open_count(), 1u);
  EXPECT_TRUE(m.update("a", [](Order&) { return -1; }));
  EXPECT_EQ(m.open_count(), 0u);
  EXPECT_TRUE(m.update("a", [](Order&) { return 1; }));
  EXPECT_EQ(m.open_count(), 1u);
}

// Finished orders leave the open tables for the cold store, segment by
// segment. Through far more finishes than one segment holds, with re-keys
// onto ids held open or finished (replacing that order), re-keys and late
// fills of finished orders, inserts over held ids, removals and evictions,
// the table answers every id as a plain map does.
TEST(OrderTable, FinishedOrdersStayFoundAsAPlainMapAcrossTheColdStore) {
  struct Model {
    double size;
    bool open;
    double created;
  };
  OrderManager m;
  std::map<std::string, Model> model;
  std::mt19937 rng(11);
  int next = 0;
  auto placed = [&](const std::string& id, double size, double created) {
    Order o = open_order(id, size);
    o.created_at = created;
    return o;
  };
  auto some_id = [&]() -> std::string {
    if (model.empty()) return "none";
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % std::min<std::size_t>(model.size(), 64)));
    return it->first;
  };
  auto check_all = [&] {
    std::size_t open = 0;
    for (const auto& [id, want] : model) {
      const auto o = m.get(id);
      ASSERT_TRUE(o) << id;
      ASSERT_EQ(o->id, id);
      ASSERT_EQ(o->size, want.size) << id;
      ASSERT_EQ(o->is_open(), want.open) << id;
      open += want.open;
    }
    ASSERT_EQ(m.size(), model.size());
    ASSERT_EQ(m.open_orders().size(), open);
    for (const Order& o : m.open_orders()) ASSERT_TRUE(model.at(o.id).open);
    // The visit sees the open orders only, each once, as stored.
    std::size_t visits = 0;
    m.for_each_open([&](const Order& o) {
      ++visits;
      const Model& want = model.at(o.id);
      EXPECT_TRUE(want.open) << o.id;
      EXPECT_EQ(o.size, want.size) << o.id;
    });
    ASSERT_EQ(visits, open);
  };
  constexpr int kSteps = 400'000;
  std::size_t finishes = 0;
  for (int step = 0; step < kSteps; ++step) {
    const double now = step;
    switch (rng() % 12) {
      case 0: case 1: case 2: case 3: {  // placed and finished at once: the bulk of a long run
        const std::string client = kClientId + std::to_string(next);
        const std::string id = venue_id(next++);
        m.insert(client, placed(client, 2.0, now));
        ASSERT_TRUE(m.rekey_quiet(client, id, OrderStatus::Submitted));
        if (step % 3 == 0) {
          ASSERT_TRUE(m.cancel_if_open(id, "gone"));
        } else {
          bool was_open = false;
          ASSERT_EQ(m.apply_fill_status(id, 2.0, &was_open), OrderStatus::Filled);
          ASSERT_TRUE(was_open);
        }
        model[id] = {2.0, false, now};
        ++finishes;
        break;
      }
      case 4: {  // placed, left open
        const std::string id = venue_id(next++);
        m.insert(id, placed(id, 1.0 + next, now));
        model[id] = {1.0 + next, true, now};
        break;
      }
      case 5: {  // an order that was there finishes (or, finished, takes a late fill)
        const std::string id = some_id();
        if (id == "none") break;
        Model& want = model[id];
        switch (rng() % 3) {
          case 0:
            EXPECT_EQ(m.cancel_if_open(id, "x").has_value(), want.open);
            break;
          case 1:
            EXPECT_EQ(m.mark_rejected(id, "x").has_value(), want.open);
            break;
          default: {
            bool was_open = false;
            ASSERT_TRUE(m.apply_fill(id, want.size, &was_open));
            EXPECT_EQ(was_open, want.open);
          }
        }
        want.open = false;
        break;
      }
      case 6: case 7: {  // re-keyed onto an id already held, open or finished: that order is replaced
        const std::string from = some_id(), onto = some_id();
        if (from == "none" || from == onto) break;
        const auto row = m.rekey(from, onto, OrderStatus::Submitted);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->id, onto);
        model[onto] = model[from];
        model.erase(from);
        EXPECT_FALSE(m.contains(from));
        break;
      }
      case 8: {  // a finished order under an id never held: re-keyed all the same
        const std::string from = some_id();
        if (from == "none") break;
        const std::string onto = venue_id(next++);
        ASSERT_TRUE(m.rekey_quiet(from, onto, OrderStatus::Submitted));
        model[onto] = model[from];
        model.erase(from);
        break;
      }
      case 9: {
        const std::string id = some_id();
        EXPECT_EQ(m.remove(id).has_value(), model.erase(id) == 1);
        EXPECT_FALSE(m.contains(id));
        break;
      }
      case 10: {  // inserted again under a held id, open or finished: replaced
        const std::string id = some_id();
        if (id == "none") break;
        m.insert(id, placed(id, 3.0, now));
        model[id] = {3.0, true, now};
        break;
      }
      default: {
        const std::string id = some_id();
        const auto o = m.get(id);
        ASSERT_EQ(o.has_value(), model.count(id) == 1) << id;
        if (o) {
          EXPECT_EQ(o->size, model[id].size);
          EXPECT_EQ(o->is_open(), model[id].open);
        }
      }
    }
    if (step % 50'000 == 49'999) {
      check_all();
      if (step == 249'999) {  // the finished orders of the first half go, the open ones stay
        const double cutoff = now / 2;
        std::size_t stale = 0;
        for (auto it = model.begin(); it != model.end();)
          if (!it->second.open && it->second.created < cutoff) {
            it = model.erase(it);
            ++stale;
          } else {
            ++it;
          }
        ASSERT_EQ(m.stale_terminal_ids(cutoff).size(), stale);
        ASSERT_EQ(m.evict_terminal(cutoff), stale);
        ASSERT_EQ(m.stale_terminal_ids(cutoff).size(), 0u);
        check_all();
      }
    }
  }
  EXPECT_GT(finishes, 2u * 65'536);  // the cold store through more than two segments
  for (auto it = model.begin(); it != model.end();) it = it->second.open ? std::next(it) : model.erase(it);
  const std::size_t finished = m.size() - model.size();
  EXPECT_EQ(m.evict_terminal(kSteps), finished);
  check_all();
}

// The open listings hold the open orders only, however many finished before.
TEST(OrderTable, OpenListingsAfterManyFinishedOrders) {
  OrderManager m;
  for (int i = 0; i < 100'000; ++i) {
    const std::string id = venue_id(i);
    Order o = open_order(id, 1.0);
    o.market_id = std::string(i % 2 ? "a" : "b");
    m.insert(id, o);
    if (i % 1000 != 7) m.apply_fill(id, 1.0);
  }
  EXPECT_EQ(m.open_count(), 100u);
  EXPECT_EQ(m.open_orders().size(), 100u);
  EXPECT_EQ(m.open_orders_for_market("a").size(), 100u);  // 7 is odd: every open one is in "a"
  EXPECT_TRUE(m.open_orders_for_market("b").empty());
  EXPECT_EQ(m.get(venue_id(0))->status, OrderStatus::Filled);
  EXPECT_EQ(m.size(), 100'000u);
}

}  // namespace

namespace {

// Tables one after another in a process reuse each other's record storage:
// a later table finds, lists and counts only its own orders, in records an
// earlier one filled and in records it never used.
TEST(OrderTable, ALaterTableStartsFromEmptyRecords) {
  constexpr int kOrders = 20'000;  // past the first block and a huge block of records
  {
    OrderManager first;
    for (int i = 0; i < kOrders; ++i) {
      Order o = open_order(venue_id(i));
      o.status_reason = "closed by the first table";
      o.token_id = "tok" + std::to_string(i);
      o.exchange = "venue_a";
      o.filled_size = 3.0;
      first.insert(o.id, std::move(o));
      if (i % 3 == 0) first.cancel_if_open(venue_id(i), "gone");
    }
  }
  OrderManager second;
  for (int i = 0; i < kOrders; ++i) {
    Order o;
    o.market_id = "m2";
    o.size = 1.0;
    o.remaining_size = 1.0;
    second.insert_new(kClientId.substr(0, 30) + std::to_string(100000 + i), std::move(o));
  }
  for (int i : {0, 1, 255, 256, 257, 7'000, kOrders - 1}) {
    const std::optional<Order> got = second.get(kClientId.substr(0, 30) + std::to_string(100000 + i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->market_id, "m2");
    EXPECT_EQ(got->exchange, "");
    EXPECT_FALSE(got->status_reason) << i;
    EXPECT_FALSE(got->token_id) << i;
    EXPECT_EQ(got->filled_size, 0.0);
    EXPECT_EQ(got->status, OrderStatus::New);
  }
  EXPECT_EQ(second.open_count(), static_cast<std::uint32_t>(kOrders));
  EXPECT_EQ(second.size(), static_cast<std::size_t>(kOrders));
  // Only the second table's orders are listed.
  for (const Order& o : second.open_orders()) ASSERT_EQ(o.market_id, "m2");
}

// The placement road as the engine drives it: a new order under a fresh
// client id, built from its request in the table, then re-keyed to the
// venue's id. Venue ids of every length, in turns, so that the buffers the
// client ids leave behind are handed on and given back in every order: each
// order keeps its own id and fields, and no old id is left behind.
TEST(OrderTable, PlacementsFromRequestsKeepTheirIdsThroughRekeys) {
  OrderManager m;
  const std::string lengths[] = {"p1", std::string(15, 's'), std::string(16, 'f'), std::string(36, 'c'),
                                 std::string(80, 'L'), std::string(3, 'x')};
  std::map<std::string, double> placed;  // venue id -> price
  for (int i = 0; i < 60; ++i) {
    OrderRequest r;
    r.market_id = i % 2 ? "m" : std::string(40, 'M');  // past the inline room too
    r.side = Side::No;
    r.order_side = OrderSide::Sell;
    r.size = 2.0 + i;
    r.price = 0.01 * (i + 1);
    r.time_in_force = TimeInForce::FAK;
    r.token_id = "tok" + std::to_string(i);
    r.neg_risk = i % 3 == 0;
    std::string client = kClientId;
    client[0] = static_cast<char>('a' + i % 26);
    client[1] = static_cast<char>('a' + i / 26);
    m.insert_new(client, r, 1000.0 + i, "venue");
    const auto fresh = m.get(client);
    ASSERT_TRUE(fresh);
    Order want = order_from_request(r);
    want.id = client;
    want.status = OrderStatus::New;
    want.created_at = 1000.0 + i;
    want.exchange = "venue";
    EXPECT_EQ(repr(*fresh), repr(want));
    EXPECT_EQ(fresh->market_id, want.market_id);
    EXPECT_EQ(fresh->token_id, want.token_id);
    EXPECT_EQ(fresh->neg_risk, want.neg_risk);
    EXPECT_EQ(fresh->remaining_size, want.size);
    EXPECT_EQ(fresh->exchange, "venue");
    EXPECT_FALSE(fresh->status_reason);

    std::string id = lengths[i % std::size(lengths)] + std::to_string(i);
    ASSERT_TRUE(m.rekey_quiet(client, id, OrderStatus::Submitted));
    EXPECT_FALSE(m.contains(client));
    placed[id] = r.price;
    if (i % 4 == 3) {  // some finish: their records go back to be reused
      ASSERT_TRUE(m.apply_fill_status(id, r.size));
    }
    for (const auto& [held, price] : placed) {
      const auto o = m.get(held);
      ASSERT_TRUE(o) << held;
      EXPECT_EQ(o->id, held);
      EXPECT_EQ(o->price, price);
    }
  }
  EXPECT_EQ(m.size(), placed.size());
  EXPECT_EQ(m.open_count(), 45u);
}

}  // namespace
