// The recorder's tap: whole messages in or dropped and counted, one number
// per message shared by a recorder's taps, drains that hand the rows over;
// the RFC 3339 venue times; a decoder's messages as the tap takes them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "feeds/record_tap.hpp"
#include "feeds/streaming/polymarket_book.hpp"
#include "stream_harness.hpp"

namespace zv::feeds {
namespace {

RecordTap::SeqCounter counter(std::int64_t first = 0) { return std::make_shared<std::atomic<std::int64_t>>(first); }

TapMessage trade(double price, std::string_view market = "m") {
  TapMessage m;
  m.market = market;
  m.has_trade = true;
  m.price = price;
  m.size = 1.0;
  return m;
}

TEST(RecordTap, FullBufferDropsWholeMessagesAndCountsThem) {
  RecordTap tap(3, counter(10));
  const std::vector<TapLevel> two{{0.4, 1.0}, {0.3, 2.0}};
  TapMessage book;
  book.market = "m";
  book.has_book = true;
  book.bids = two;
  EXPECT_TRUE(tap.take(book));          // seq 10: two rows
  EXPECT_TRUE(tap.take(trade(0.5)));    // seq 11: the third row
  EXPECT_FALSE(tap.take(trade(0.6)));   // seq 12: no room, dropped whole
  TapCounts c = tap.counts();
  EXPECT_EQ(c.messages, 2u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.next_seq, 13);
  EXPECT_EQ(c.pending_rows, 3u);

  BookRows b;
  TradeRows t;
  std::vector<std::string> markets;
  EXPECT_EQ(tap.drain(b, t, markets), 2u);
  EXPECT_EQ(b.seq, (std::vector<std::int64_t>{10, 10}));
  EXPECT_EQ(b.side, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(t.seq, (std::vector<std::int64_t>{11}));
  EXPECT_EQ(markets, (std::vector<std::string>{"m"}));
  EXPECT_EQ(tap.counts().pending_rows, 0u);

  // A message larger than the whole buffer still goes into an empty one.
  const std::vector<TapLevel> five(5, TapLevel{0.5, 1.0});
  book.bids = five;
  EXPECT_TRUE(tap.take(book));
  EXPECT_FALSE(tap.take(trade(0.7)));
  EXPECT_EQ(tap.drain(b, t, markets), 1u);
  EXPECT_EQ(b.rows(), 5u);
  EXPECT_EQ(t.rows(), 0u);
}

TEST(RecordTap, EmptySnapshotIsOneRowAndTapsShareNumbers) {
  const auto seq = counter(0);
  RecordTap a(100, seq), b(100, seq);
  TapMessage empty;
  empty.market = "x";
  empty.has_book = true;
  EXPECT_TRUE(a.take(empty));
  EXPECT_TRUE(b.take(trade(1.0, "y")));
  TapMessage both = trade(2.0, "x");
  both.trade_id = "abc";
  both.has_book = true;
  EXPECT_TRUE(a.take(both));  // a quote and a trade: two rows, one number
  BookRows rows;
  TradeRows trades;
  std::vector<std::string> markets;
  EXPECT_EQ(a.drain(rows, trades, markets), 2u);
  EXPECT_EQ(rows.seq, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(rows.side[0], 0);
  EXPECT_TRUE(std::isnan(rows.price[0]) && std::isnan(rows.size[0]));
  EXPECT_EQ(trades.seq, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(trades.id_offsets, (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(std::string(trades.id_chars.begin(), trades.id_chars.end()), "abc");
  EXPECT_EQ(b.counts().next_seq, 3);
}

// Two feeds share the numbers: a message of feed A can be numbered below
// one of feed B that was buffered first. A writer cuts every tap at one
// number, so what it holds is every message below it and nothing above.
TEST(RecordTap, DrainsBelowACutAcrossTaps) {
  auto seq = counter(0);
  RecordTap a(100, seq), b(100, seq);
  const std::vector<TapLevel> bid{{0.4, 1.0}};
  TapMessage book;
  book.market = "m";
  book.has_book = true;
  book.bids = bid;
  TapMessage both = trade(0.45, "t");
  both.has_book = true;
  both.bids = bid;
  TapMessage traded = trade(0.5, "t");
  traded.trade_id = "id-1";
  ASSERT_TRUE(a.take(book));    // 0
  ASSERT_TRUE(b.take(traded));  // 1
  ASSERT_TRUE(a.take(both));    // 2: one message, a book row and a trade
  MarketEvent e;
  e.market = "m";
  ASSERT_TRUE(a.take_event(e));  // 3
  TapMessage late = trade(0.55, "t");
  late.trade_id = "id-2";
  ASSERT_TRUE(b.take(late));  // 4

  const std::int64_t cut = 3;
  BookRows br;
  TradeRows tr;
  std::vector<std::string> markets;
  std::vector<EventRow> events;
  EXPECT_EQ(a.drain(br, tr, markets, cut), 2u);
  EXPECT_EQ(br.seq, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(tr.seq, (std::vector<std::int64_t>{2}));
  a.drain_events(events, cut);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(b.drain(br, tr, markets, cut), 1u);
  EXPECT_TRUE(br.seq.empty());
  EXPECT_EQ(tr.seq, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(tr.id_offsets, (std::vector<std::int32_t>{0, 4}));
  EXPECT_EQ(std::string(tr.id_chars.begin(), tr.id_chars.end()), "id-1");

  // What was left is whole: the event and the later trade with its id.
  a.drain_events(events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 3);
  EXPECT_EQ(b.drain(br, tr, markets), 1u);
  EXPECT_EQ(tr.seq, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(tr.id_offsets, (std::vector<std::int32_t>{0, 4}));
  EXPECT_EQ(std::string(tr.id_chars.begin(), tr.id_chars.end()), "id-2");
  EXPECT_EQ(a.counts().pending_rows + b.counts().pending_rows, 0u);
  EXPECT_EQ(a.counts().messages, 2u);
}

TEST(RecordTap, Rfc3339Times) {
  struct Case {
    const char* text;
    double want;  // NaN: refused
  };
  const double bad = std::nan("");
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0.0},
      {"2024-01-02T03:04:05Z", 1704164645.0},
      {"2024-01-02T03:04:05.5Z", 1704164645.5},
      {"2024-01-02T03:04:05.123456789Z", 1704164645.123456789},
      {"2024-01-02T04:04:05+01:00", 1704164645.0},
      {"2024-01-02T02:34:05-00:30", 1704164645.0},
      {"2024-02-29t03:04:05z", 1709175845.0},
      {"1969-12-31T23:59:59Z", -1.0},
      {"2024-01-02T03:04:05", bad},
      {"2024-01-02T03:04:05.Z", bad},
      {"2024-13-02T03:04:05Z", bad},
      {"2024-01-02T03:04:05Zx", bad},
      {"2024-01-02T03:04:05+0100", bad},
      {"", bad},
      {"1700000000", bad},
  };
  for (const Case& c : cases) {
    const double got = tap_rfc3339_seconds(c.text);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.text;
    } else {
      EXPECT_NEAR(got, c.want, 1e-6) << c.text;
    }
  }
}

TEST(RecordTap, PolymarketMessagesAsTheTapTakesThem) {
  testing::StreamHarness h;
  FeedTaskContext& ctx = h.ctx;
  EXPECT_EQ(ctx.tap(), nullptr);  // nothing attached: the decoders skip the tap
  // A task already running picks up taps attached after its start; each of
  // two taps gets every message into its own buffer, with its own room.
  auto tap = std::make_shared<RecordTap>(1000, counter());
  auto small = std::make_shared<RecordTap>(3, counter(100));
  h.state->taps.attach("f", tap);
  h.state->taps.attach("f", small);
  ASSERT_NE(ctx.tap(), nullptr);
  using streaming::handle_polymarket_text;
  EXPECT_TRUE(handle_polymarket_text(ctx, "123", R"({"event_type":"book","timestamp":"1700000000500",)"
                                                   R"("bids":[["0.4","10"],["0.45","1"]],"asks":[["0.6","5"]]})"));
  EXPECT_TRUE(handle_polymarket_text(
      ctx, "123",
      R"({"event_type":"price_change","price_changes":[{"asset_id":"9","price":"0.1","size":"1","side":"BUY",)"
      R"("best_bid":"0.1"},{"asset_id":"123","price":"0.6","size":"0","side":"SELL","best_bid":"0.45",)"
      R"("best_ask":"0.61"}]})"));
  EXPECT_TRUE(handle_polymarket_text(ctx, "123",
                                     R"({"event_type":"last_trade_price","price":"0.61","size":"7","side":"BUY"})"));
  EXPECT_FALSE(handle_polymarket_text(ctx, "123", R"({"price_changes":[{"asset_id":"9","best_bid":"0.1"}]})"));
  BookRows b;
  TradeRows t;
  std::vector<std::string> markets;
  EXPECT_EQ(tap->drain(b, t, markets), 3u);
  EXPECT_EQ(b.seq, (std::vector<std::int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(b.kind, (std::vector<std::uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(b.side, (std::vector<std::uint8_t>{1, 1, 2, 2}));
  EXPECT_EQ(b.price, (std::vector<double>{0.45, 0.4, 0.6, 0.6}));
  EXPECT_EQ(b.size, (std::vector<double>{1, 10, 5, 0}));
  EXPECT_DOUBLE_EQ(b.ts_venue[0], 1700000000.5);
  EXPECT_TRUE(std::isnan(b.ts_venue[3]));
  EXPECT_EQ(t.seq, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(t.price, (std::vector<double>{0.61}));
  EXPECT_EQ(t.size, (std::vector<double>{7}));
  EXPECT_EQ(t.aggressor, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(markets, (std::vector<std::string>{"123"}));
  EXPECT_EQ(h.updates(), 3u);  // the feed's own count: the rows are its messages
  // The small tap took the book (three rows) and dropped, counted, what did not fit.
  const TapCounts sc = small->counts();
  EXPECT_EQ(sc.messages, 1u);
  EXPECT_EQ(sc.dropped, 2u);
  EXPECT_EQ(sc.next_seq, 103);
  // Detached, a tap gets nothing more; the other still does.
  h.state->taps.detach("f", small.get());
  EXPECT_TRUE(handle_polymarket_text(ctx, "123",
                                     R"({"event_type":"last_trade_price","price":"0.62","size":"1","side":"SELL"})"));
  EXPECT_EQ(small->counts().next_seq, 103);
  EXPECT_EQ(tap->drain(b, t, markets), 1u);
  h.state->taps.detach("f");
  EXPECT_EQ(ctx.tap(), nullptr);
}

// A book the venue emptied gives the feed nothing to apply (no price), but
// the tap takes it as a snapshot without levels: one row, no side, NaN.
// Messages of other shapes that apply nothing leave no row.
TEST(RecordTap, AnEmptiedPolymarketBookIsOneRow) {
  testing::StreamHarness h;
  auto tap = std::make_shared<RecordTap>(1000, counter());
  h.state->taps.attach("f", tap);
  const std::pair<const char*, bool> cases[] = {
      {R"({"event_type":"book","asset_id":"123","timestamp":"1700000000500","bids":[],"asks":[]})", true},
      {R"({"bids":[["0","5"]],"asks":[]})", true},  // its one level dropped: empty as read
      {R"([{"asset_id":"9","bids":[],"asks":[]},{"asset_id":"123","bids":[],"asks":[]}])", true},
      {R"([{"asset_id":"9","bids":[],"asks":[]}])", false},
      {R"({"event_type":"tick_size_change","asset_id":"123"})", false},
      {R"([])", false},
      {R"({"event_type":"price_change","price_changes":[]})", false},
      {R"({"event_type":"last_trade_price","asset_id":"123"})", false},
      {R"({"event_type":"new_market","bids":[],"asks":[]})", false},
  };
  std::uint64_t taken = 0;
  for (const auto& [text, recorded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(streaming::handle_polymarket_text(h.ctx, "123", text));
    taken += recorded;
    EXPECT_EQ(tap->counts().messages, taken);
  }
  BookRows b;
  TradeRows t;
  std::vector<std::string> markets;
  EXPECT_EQ(tap->drain(b, t, markets), 3u);
  EXPECT_EQ(b.side, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(b.kind, (std::vector<std::uint8_t>{0, 0, 0}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(b.price[i]) && std::isnan(b.size[i]));
  EXPECT_DOUBLE_EQ(b.ts_venue[0], 1700000000.5);
  EXPECT_TRUE(std::isnan(b.ts_venue[1]));
  EXPECT_EQ(h.updates(), 0u);  // the feed itself applied none of them
}

}  // namespace
}  // namespace zv::feeds
