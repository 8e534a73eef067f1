// Fill polling (account activities) and positions of the Alpaca client.
#include "exchanges/alpaca/client.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/json.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

using log::Level;
constexpr const char* T = AlpacaClient::kTarget;

bool ieq(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// Quantities closer than this are the same (the venue's carry at most 9 decimals).
constexpr double kQuantityTolerance = 1e-9;

}  // namespace

std::vector<Fill> AlpacaClient::request_fills() {
  const double w = last_fill_time_.with([](double v) { return v; });
  const std::string after = net::percent_encode(brokerage::format_iso_millis(std::max(w - kWatermarkMargin, 1.0)));
  // The poll after a restart's adoption reads on past the usual pages until
  // every adopted order's listed filled quantity is handed out: the engine
  // books those fills beside the venue's figure, and one read later is
  // booked to positions only as the order's unread part.
  const bool catching_up = catching_up_.exchange(false);
  const auto caught_up = [&] {
    return catch_up_.with([](const live::BoundedMap<std::string, CatchUp>& m) {
      for (const auto& id : m.keys())
        if (const CatchUp* c = m.find(id); c && !c->short_read && c->handed < c->listed - kQuantityTolerance)
          return false;
      return true;
    });
  };
  // Counts a read fill of an adopted order still catching up: fresh, or
  // handed out before by the stream.
  const auto count_catch_up = [&](const std::string& order_id, double qty) {
    if (!catching_up) return;
    catch_up_.with([&](live::BoundedMap<std::string, CatchUp>& m) {
      if (CatchUp* c = m.find(order_id); c && !c->short_read) c->handed += qty;
    });
  };
  const live::RetryLog retry_log{T, "alpaca: rate limited (429), retrying"};
  std::vector<Fill> fills;
  std::vector<bool> complete;
  double newest = w;
  std::string page_token;
  bool read_through = false;  // the activities ran out: nothing more to read now
  for (int page = 0; page < (catching_up ? kMaxCatchUpPages : kMaxPagesPerPoll); ++page) {
    if (page >= kMaxPagesPerPoll && caught_up()) break;
    std::string path = "/v2/account/activities/FILL?direction=asc&page_size=" + std::to_string(kPageSize) +
                       "&after=" + after;
    if (!page_token.empty()) path += "&page_token=" + net::percent_encode(page_token);
    std::optional<live::json::value> doc;
    try {
      // Pages of a catch-up wait out the venue's rate limit: a stop there
      // leaves an adopted order's history unread.
      net::HttpResult res = catching_up ? http_.send_with_retry([&](int) { return make(net::Method::Get, path); },
                                                                net::RetryPolicy::rate_limited(), &retry_log)
                                              .result
                                        : http_.send(make(net::Method::Get, path));
      doc = brokerage::optional_json(res, T, "alpaca", "fill poll", "fill", true);
    } catch (const SdkError&) {
      // A later page's failure keeps what was read; the first page's is the
      // poll's, and a catch-up it ends read nothing.
      if (page == 0) {
        if (catching_up) settle_catch_up(false);
        throw;
      }
      ZV_LOG(Level::Warn, T, "alpaca: fill poll stopped at a page that failed", log::num("page", page + 1));
      break;
    }
    if (!doc || !doc->is_array()) break;
    const auto& arr = doc->get_array();
    for (const auto& el : arr) {
      const auto type = live::as_text(live::member(el, "activity_type"));
      if (!type || !ieq(*type, "fill")) continue;
      const std::string id = live::text_or_empty(live::member(el, "id"));
      const double qty = live::number_or_zero(live::member(el, "qty"));
      if (id.empty() || !(qty > 0)) continue;
      const double ts = brokerage::parse_iso_time(live::member(el, "transaction_time"));
      std::string order_id(live::as_text(live::member(el, "order_id")).value_or(""));
      std::string symbol(live::as_text(live::member(el, "symbol")).value_or(""));
      if (seen_fills_.with([&](const live::SeenIdSet& s) { return s.contains(id); })) {
        count_catch_up(order_id, qty);
        continue;
      }
      if (!markets_.knows(order_id)) {
        // Another session's or program's order on the account: theirs to
        // book. It still moves the watermark, so that their trading never
        // crowds ours out of the pages read.
        if (!(ts >= start_time_)) {
          if (std::isfinite(ts)) newest = std::max(newest, ts);
          continue;
        }
        markets_.admits_ours("alpaca", T, id, order_id, symbol);
        if (std::isfinite(ts)) newest = std::max(newest, ts);
        continue;
      }
      bool ours = false;
      if (!markets_.admits("alpaca", T, id, order_id, symbol, &ours)) continue;
      // Orders here are sized in shares ("qty"; this client sends no
      // notional orders), as their fills are: one the stream booked already
      // (same cumulative count) is not held again, the others are held to
      // what the ledger says is left.
      {
        const double cum = live::number_or_zero(live::member(el, "cum_qty"));
        const bool repeat = !order_id.empty() && std::isfinite(cum) && cum > 0 &&
                            seen_cumulative_.with([&](const live::SeenIdSet& s) {
                              return s.contains(alpaca::cumulative_key(order_id, cum));
                            });
        if (!repeat && !markets_.within_left("alpaca", T, id, order_id, qty)) continue;
      }
      // History from before this client existed (or of unknown time) is not
      // news; a fill of an order this run placed is, whatever its stamp, and
      // one of an order taken over at a restart from that order's start.
      if (!ours && !(ts >= start_time_) && !taken_over_.admits(order_id, ts)) {
        // Read in time order: the watermark may pass it.
        if (std::isfinite(ts)) newest = std::max(newest, ts);
        continue;
      }
      if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(id); })) continue;
      // Handed out already by the trade stream: it still moves the watermark.
      if (std::isfinite(ts)) newest = std::max(newest, ts);
      count_catch_up(order_id, qty);
      const double cumulative = live::number_or_zero(live::member(el, "cum_qty"));
      if (!order_id.empty() && std::isfinite(cumulative) && cumulative > 0) {
        const std::string key = alpaca::cumulative_key(order_id, cumulative);
        if (!seen_cumulative_.with([&](live::SeenIdSet& s) { return s.insert(key); })) continue;
      }
      note_counted(order_id, id, qty, cumulative);
      Fill f;
      f.fill_id = id;
      f.order_id = std::move(order_id);
      f.market_id = std::move(symbol);
      f.side = Side::Long;
      const auto side = live::as_text(live::member(el, "side"));
      f.order_side = !side || ieq(*side, "buy") ? OrderSide::Buy : OrderSide::Sell;
      f.price = live::number_or_zero(live::member(el, "price"));
      f.size = qty;
      f.fee = 0.0;
      f.timestamp = ts;
      f.exchange = "alpaca";
      f.multiplier = 1.0;
      const auto kind = live::as_text(live::member(el, "type"));
      const auto* leaves = live::member(el, "leaves_qty");
      complete.push_back((kind && ieq(*kind, "fill")) || (leaves && live::number_or_zero(leaves) <= 0));
      fills.push_back(std::move(f));
    }
    if (arr.size() < static_cast<std::size_t>(kPageSize)) {
      read_through = true;
      break;
    }
    page_token = live::text_or_empty(live::member(arr.back(), "id"));
    if (page_token.empty()) break;
  }
  if (newest > w) last_fill_time_.with([&](double& v) { v = std::max(v, newest); });
  if (!fills.empty())
    ZV_LOG(Level::Info, T, "alpaca: polled new fills", log::num("count", static_cast<std::uint64_t>(fills.size())));
  note_filled(fills, complete);
  if (catching_up) settle_catch_up(read_through);
  return fills;
}

void AlpacaClient::settle_catch_up(bool read_through) {
  // What the restart's poll handed out of each adopted order is what the
  // engine books of its history beside the venue's filled size: an order
  // short of it is told, and the rest of its history, read later, is told
  // again fill by fill (note_counted()); the engine books it to positions
  // alone, not onto the order a second time.
  std::vector<std::pair<std::string, CatchUp>> short_read;
  catch_up_.with([&](live::BoundedMap<std::string, CatchUp>& m) {
    std::vector<std::string> done;
    for (const auto& id : m.keys()) {
      CatchUp* c = m.find(id);
      if (!c || c->short_read) continue;
      if (c->handed >= c->listed - kQuantityTolerance) {
        done.push_back(id);
        continue;
      }
      c->short_read = true;
      short_read.emplace_back(id, *c);
    }
    for (const auto& id : done) m.erase(id);
  });
  for (const auto& [id, c] : short_read)
    ZV_LOG(Level::Error, T,
           "alpaca: an adopted order's fills from before the restart could not all be read: its filled size is the "
           "venue's, positions and the journal lack the unread part until positions are synced from the venue",
           log::text("order_id", id), log::num("venue_filled", c.listed), log::num("booked", c.handed),
           log::num("unread", c.listed - c.handed),
           log::text("why", read_through ? "the venue lists fewer fills of it from its placing"
                                         : "the fill listing stopped before them"));
}

void AlpacaClient::note_counted(const std::string& order_id, const std::string& fill_id, double qty,
                                double cumulative) {
  bool counted = false;
  CatchUp left;
  catch_up_.with([&](live::BoundedMap<std::string, CatchUp>& m) {
    CatchUp* c = m.find(order_id);
    if (!c || !c->short_read) return;
    // Within the listed filled quantity by the order's own count; a fill
    // that does not say comes within it while the unread part lasts.
    const bool within = std::isfinite(cumulative) && cumulative > 0 ? cumulative <= c->listed + kQuantityTolerance
                                                                     : c->handed < c->listed - kQuantityTolerance;
    if (!within) return;
    counted = true;
    c->handed += qty;
    left = *c;
    if (c->handed >= c->listed - kQuantityTolerance) m.erase(order_id);
  });
  // Handed out all the same: the engine books it to positions and the
  // journal, and not onto the order, while the order's unread part lasts.
  if (counted)
    ZV_LOG(Level::Warn, T,
           "alpaca: fill of an adopted order made before the restart read late: its order's filled size already "
           "counts it",
           log::text("fill_id", fill_id), log::text("order_id", order_id), log::num("qty", qty),
           log::num("unread", std::max(left.listed - left.handed, 0.0)));
}

void AlpacaClient::note_filled(const std::vector<Fill>& fills, const std::vector<bool>& complete) {
  if (fills.empty()) return;
  const auto done = open_size_.settle(fills, complete);
  if (!done.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(done); });
}

std::vector<Fill> AlpacaClient::poll_fills() {
  if (!rest_poll_due()) return pending_fills_.with([](std::vector<Fill>& p) { return std::exchange(p, {}); });
  last_rest_poll_.with([](double& t) { t = now_unix(); });
  return brokerage::drain_fills(pending_fills_, T, "alpaca", [this] {
    try {
      return request_fills();
    } catch (...) {
      // Asked again at the next poll rather than at the safety interval.
      if (stream_) reconcile_due_.store(true);
      throw;
    }
  });
}

std::vector<Position> AlpacaClient::fetch_positions() {
  const auto doc = brokerage::optional_json(http_.send(make(net::Method::Get, "/v2/positions")), T, "alpaca",
                                            "position fetch", "position");
  std::vector<Position> out;
  if (!doc || !doc->is_array()) return out;
  for (const auto& el : doc->get_array()) {
    const double qty = live::number_or_zero(live::member(el, "qty"));
    if (qty == 0 || std::isnan(qty)) continue;
    Position p;
    p.market_id = live::as_text(live::member(el, "symbol")).value_or("");
    if (qty < 0)
      ZV_LOG(Level::Debug, T, "alpaca: short position parsed as negative size", log::text("symbol", p.market_id),
             log::num("qty", qty));
    p.side = Side::Long;
    p.size = qty;
    p.avg_entry_price = live::number_or_zero(live::member(el, "avg_entry_price"));
    p.unrealized_pnl = live::number_or_zero(live::member(el, "unrealized_pl"));
    p.exchange = "alpaca";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(Level::Info, T, "alpaca: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
