// Market events: the Polymarket stream's tick-size changes and resolutions
// as a tap takes them (numbered with the messages, counted apart from them,
// dropped and counted when the buffer is full), and the readers of the
// venues' REST answers (Polymarket's book, Kalshi's market record).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "feeds/market_events.hpp"
#include "feeds/record_tap.hpp"
#include "feeds/streaming/polymarket_book.hpp"
#include "stream_harness.hpp"

namespace zv::feeds {
namespace {

RecordTap::SeqCounter counter(std::int64_t first = 0) { return std::make_shared<std::atomic<std::int64_t>>(first); }

TEST(MarketEvents, PolymarketStreamEventsAsTheTapTakesThem) {
  testing::StreamHarness h;
  auto tap = std::make_shared<RecordTap>(1000, counter());
  h.state->taps.attach("f", tap);
  const char* texts[] = {
      R"({"event_type":"tick_size_change","asset_id":"123","old_tick_size":"0.01","new_tick_size":"0.001",)"
      R"("timestamp":"1700000000500"})",
      R"({"event_type":"tick_size_change","asset_id":"9","new_tick_size":"0.001"})",        // another asset
      R"({"event_type":"tick_size_change","asset_id":"123","new_tick_size":"-1"})",         // no tick
      R"({"event_type":"market_resolved","assets_ids":["9","123"],"winning_asset_id":"9",)"
      R"("winning_outcome":"No","timestamp":"1700000001000"})",
      R"({"event_type":"market_resolved","assets_ids":["9","8"],"winning_asset_id":"9"})",  // not this market
      R"([{"event_type":"market_resolved","winning_asset_id":"123","winning_outcome":"Yes"}])",
  };
  for (const char* t : texts) EXPECT_FALSE(streaming::handle_polymarket_text(h.ctx, "123", t));
  std::vector<EventRow> rows;
  tap->drain_events(rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].seq, 0);
  EXPECT_EQ(rows[0].event.kind, MarketEventKind::TickSize);
  EXPECT_EQ(rows[0].event.tick_size, 0.001);
  EXPECT_DOUBLE_EQ(rows[0].event.ts_venue, 1700000000.5);
  EXPECT_EQ(rows[1].event.kind, MarketEventKind::Resolution);
  EXPECT_EQ(rows[1].event.payout, 0.0);
  EXPECT_EQ(rows[1].event.outcome, "No");
  EXPECT_EQ(rows[2].event.payout, 1.0);
  EXPECT_EQ(rows[2].seq, 2);
  for (const auto& r : rows) EXPECT_EQ(r.event.market, "123");
  const TapCounts c = tap->counts();
  EXPECT_EQ(c.events, 3u);
  EXPECT_EQ(c.messages, 0u);  // the feed's messages are its books and trades
  EXPECT_EQ(c.pending_rows, 0u);
  h.state->taps.detach("f");
}

TEST(MarketEvents, AFullBufferDropsAnEventAndCountsIt) {
  RecordTap tap(1, counter(5));
  MarketEvent e;
  e.market = "m";
  EXPECT_TRUE(tap.take_event(e));
  EXPECT_FALSE(tap.take_event(e));
  EXPECT_EQ(tap.counts().dropped, 1u);
  EXPECT_EQ(tap.counts().next_seq, 7);
}

boost::json::value json(const char* text) { return boost::json::parse(text); }

TEST(MarketEvents, VenueAnswersRead) {
  auto pm = polymarket_book_rules(json(R"({"tick_size":"0.001","min_order_size":"5","bids":[]})"), "t");
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->tick_size, 0.001);
  EXPECT_EQ(pm->min_size, 5.0);
  EXPECT_FALSE(polymarket_book_rules(json(R"({"tick_size":"x","bids":[]})"), "t"));

  auto k = kalshi_market_rules(json(R"({"price_level_structure":"tapered_deci_cent",)"
                                    R"("price_ranges":[{"start":"0","end":"0.1","step":"0.001"},)"
                                    R"({"start":"0.1","end":"0.9","step":"0.01"},)"
                                    R"({"start":"0.9","end":"1","step":"0.001"}],)"
                                    R"("fractional_trading_enabled":true})"),
                               "K");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->tick_size, 0.01);
  EXPECT_EQ(k->min_size, 0.01);
  EXPECT_EQ(k->outcome, "tapered_deci_cent");
  EXPECT_FALSE(kalshi_market_rules(json(R"({"title":"x"})"), "K"));

  const std::pair<const char*, double> results[] = {
      {R"({"result":"yes"})", 1.0},
      {R"({"result":"no","settlement_ts":"2025-12-14T20:00:00Z"})", 0.0},
      {R"({"result":"scalar","settlement_value_dollars":"0.3700"})", 0.37},
      {R"({"result":"scalar","settlement_value":42})", 0.42},
  };
  for (const auto& [text, payout] : results) {
    SCOPED_TRACE(text);
    auto r = kalshi_market_resolution(json(text), "K");
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->payout, payout);
  }
  EXPECT_DOUBLE_EQ(kalshi_market_resolution(json(results[1].first), "K")->ts_venue, 1765742400.0);
  for (const char* open : {R"({"result":""})", R"({"status":"active"})", R"({"result":"scalar"})",
                           R"({"result":"scalar","settlement_value_dollars":"1.5"})"})
    EXPECT_FALSE(kalshi_market_resolution(json(open), "K")) << open;
}

TEST(MarketEvents, PolymarketMarketRecordsResolve) {
  const auto clob = polymarket_market_resolutions(json(
      R"({"closed":true,"tokens":[{"token_id":"a","outcome":"Yes","winner":false},)"
      R"({"token_id":"b","outcome":"No","winner":true}]})"));
  ASSERT_EQ(clob.size(), 2u);
  EXPECT_EQ(clob[0].market, "a");
  EXPECT_EQ(clob[0].payout, 0.0);
  EXPECT_EQ(clob[1].payout, 1.0);
  EXPECT_EQ(clob[1].outcome, "No");
  const auto listed = polymarket_market_resolutions(json(
      R"({"closed":true,"clobTokenIds":"[\"a\",\"b\"]","outcomePrices":"[\"1\",\"0\"]",)"
      R"("outcomes":"[\"Yes\",\"No\"]"})"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].payout, 1.0);
  EXPECT_EQ(listed[0].outcome, "Yes");
  for (const char* open : {R"({"closed":false,"tokens":[{"token_id":"a","winner":true}]})",
                           R"({"closed":true,"tokens":[{"token_id":"a","winner":false}]})",
                           R"({"closed":true,"clobTokenIds":"[\"a\",\"b\"]","outcomePrices":"[\"0.6\",\"0.4\"]"})"})
    EXPECT_TRUE(polymarket_market_resolutions(json(open)).empty()) << open;
}

}  // namespace
}  // namespace zv::feeds
