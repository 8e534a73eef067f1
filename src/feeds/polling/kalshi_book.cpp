// Kalshi order book: polls one market's public book; yes levels are the yes
// contract's bids, no levels at p its asks at 1 - p.
#include "feeds/polling/kalshi_book.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "feeds/market_events.hpp"
#include "feeds/polling/frame.hpp"
#include "feeds/polling/tasks.hpp"
#include "net/endpoints.hpp"

namespace zv::feeds {

namespace json = boost::json;

namespace polling {

bool kalshi_ticker_ok(std::string_view ticker) {
  // The ticker is one step of a URL path: "." and ".." would name another
  // resource (no ticker holds two dots in a row).
  if (ticker == "." || ticker.find("..") != std::string_view::npos) return false;
  return std::all_of(ticker.begin(), ticker.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::vector<Level> kalshi_side_levels(const json::value& book, std::string_view side, std::size_t* non_finite) {
  std::vector<Level> out;
  const auto* obj = book.if_object();
  if (!obj) return out;
  const json::value* member = obj->if_contains(side);
  const auto* arr = member ? member->if_array() : nullptr;
  if (!arr) return out;
  for (const json::value& el : *arr) {
    const auto* level = el.if_array();
    if (!level || level->empty() || !(*level)[0].is_number()) continue;
    const double price = (*level)[0].to_number<double>();
    const double qty = level->size() > 1 && (*level)[1].is_number() ? (*level)[1].to_number<double>() : 0.0;
    if (!std::isfinite(price) || !std::isfinite(qty)) {
      if (non_finite) ++*non_finite;
      continue;
    }
    const double dollars = price / 100.0;
    if (!(dollars > 0.0)) continue;
    out.emplace_back(dollars, qty);
  }
  std::stable_sort(out.begin(), out.end(), [](const Level& a, const Level& b) { return a.first > b.first; });
  return out;
}

KalshiPrices kalshi_prices(const std::vector<Level>& yes, const std::vector<Level>& no) {
  KalshiPrices p;
  p.bid = yes.empty() ? 0.0 : yes.front().first;
  const double best_no = no.empty() ? 0.0 : no.front().first;
  p.ask = (best_no > 0.0 && best_no <= 1.0) ? 1.0 - best_no : 0.0;
  if (p.bid > 0.0)
    p.mid = (p.ask > 0.0 && p.ask < 1.0) ? (p.bid + p.ask) * 0.5 : p.bid;
  else
    p.mid = p.ask > 0.0 ? p.ask : 0.0;
  return p;
}

std::vector<Level> kalshi_yes_asks(const std::vector<Level>& no) {
  std::vector<Level> asks;
  asks.reserve(no.size());
  for (const Level& l : no) asks.emplace_back(1.0 - l.first, l.second);
  std::stable_sort(asks.begin(), asks.end(), [](const Level& a, const Level& b) { return a.first < b.first; });
  return asks;
}

std::uint64_t kalshi_backoff_ms(std::uint64_t current_ms) {
  return current_ms >= kKalshiMaxIntervalMs / 2 ? kKalshiMaxIntervalMs : current_ms * 2;
}

}  // namespace polling

using namespace polling;

namespace {
constexpr const char* kTarget = "_zorvane::feeds::kalshi_book";

// A recorded feed reads the market's record every this many polls (the first
// included): its rules at the start, a change of them, and its result once
// it settles.
constexpr std::uint64_t kMarketEveryPolls = 15;

}  // namespace

boost::asio::awaitable<void> run_kalshi_book_feed(FeedTaskContext ctx, FeedConfig config) {
  const feedcfg::KalshiBook* cfg = config.get<feedcfg::KalshiBook>();
  if (!cfg) co_return;
  const std::string& ticker = cfg->ticker;
  if (!kalshi_ticker_ok(ticker)) {
    ZV_LOG(log::Level::Warn, kTarget, "kalshi feed: invalid ticker characters, aborting", log::text("ticker", ticker));
    co_return;
  }
  const net::HttpClient client = make_poll_client(std::chrono::seconds(10));
  const std::string url =
      net::endpoint("kalshi_feed") + "/markets/" + ticker + "/orderbook";
  const std::string source = "kalshi:" + ticker;
  const std::string market_url = net::endpoint("kalshi_feed") + "/markets/" + ticker;
  KalshiMarketSeen seen;
  std::uint64_t polls = 0;
  std::uint64_t interval_ms = kKalshiBaseIntervalMs;
  ZV_LOG(log::Level::Debug, kTarget, "kalshi feed: starting orderbook poll", log::text("ticker", ticker),
         log::text("url", url));
  const PollTexts texts{kTarget, {log::text("ticker", ticker)}, "kalshi feed: poll failed",
                        "kalshi feed: orderbook request failed", nullptr};

  for (;;) {
    bool stopped = co_await ctx.sleep(std::chrono::milliseconds(interval_ms));
    if (stopped) break;

    if (ctx.tap() && !seen.final && polls++ % kMarketEveryPolls == 0) {
      // The market's record for the recorder; a failure is tried again at the next turn.
      net::Request mreq;
      mreq.url = market_url;
      const net::HttpResult mr = co_await send(ctx, client, std::move(mreq));
      const long mstatus = answer_status(mr);
      if (mstatus >= 200 && mstatus <= 299) {
        boost::system::error_code mec;
        const json::value mdoc = json::parse(mr.response().body, mec);
        const json::value* record = &mdoc;
        if (const auto* obj = mdoc.if_object())
          if (const json::value* inner = obj->if_contains("market")) record = inner;
        if (TapHub* tap = ctx.tap(); tap && !mec) record_kalshi_market(*tap, *record, ticker, seen);
      }
      if (ctx.stopping()) break;
    }

    net::Request req;
    req.url = url;
    net::HttpResult r = co_await send(ctx, client, std::move(req));
    const long status = answer_status(r);
    if (status == 429) {
      interval_ms = kalshi_backoff_ms(interval_ms);
      ZV_LOG(log::Level::Warn, kTarget, "kalshi feed: rate limited (429), backing off", log::text("ticker", ticker),
             log::num("next_interval_ms", interval_ms));
      ctx.record_error("rate limited (429)");
      continue;
    }
    // A 2xx whose body did not arrive whole writes nothing and counts
    // nothing; every other failure lengthens the interval.
    const bool answered = status >= 200 && status <= 299;
    interval_ms = answered ? kKalshiBaseIntervalMs : kalshi_backoff_ms(interval_ms);
    const net::Response* answer = usable_answer(ctx, r, texts);
    if (!answer) continue;
    boost::system::error_code ec;
    const json::value doc = json::parse(answer->body, ec);
    if (ec) continue;
    const json::value* book = &doc;
    if (const auto* obj = doc.if_object())
      if (const json::value* inner = obj->if_contains("orderbook")) book = inner;
    std::size_t non_finite = 0;
    std::vector<Level> yes = kalshi_side_levels(*book, "yes", &non_finite);
    std::vector<Level> no = kalshi_side_levels(*book, "no", &non_finite);
    for (std::size_t i = 0; i < non_finite; ++i)
      ZV_LOG(log::Level::Warn, kTarget, "kalshi feed: skipping orderbook level with NaN/Inf price or qty");
    const KalshiPrices p = kalshi_prices(yes, no);
    if (!(p.mid > 0.0)) continue;

    const double now = now_unix();
    FeedSnapshot s;
    s.price = p.mid;
    s.bid = p.bid;
    s.ask = p.ask;
    s.source = source;
    s.timestamp = now;
    const bool wrote = ctx.put_snapshot(s);
    OrderbookSnapshot ob;
    ob.timestamp = now;
    ob.source = source;
    ob.bids = std::move(yes);
    ob.asks = kalshi_yes_asks(no);
    // The recorder takes each poll whole: a snapshot of the yes book.
    if (TapHub* tap = ctx.tap(); tap && wrote) [[unlikely]] {
      TapMessage m;
      m.market = ticker;
      m.ts_recv = now;
      m.has_book = true;
      m.kind = BookKind::Snapshot;
      m.bids = ob.bids;
      m.asks = ob.asks;
      tap->take(m);
    }
    ctx.put_orderbook(std::move(ob));
    if (wrote) ctx.record_update(now);
  }
  ctx.set_connected(false);
}

}  // namespace zv::feeds
