// The Hyperliquid client's fills: the userFillsByTime poll and the mapping
// of each venue fill to a Fill.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/live/fill_polling.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::hyperliquid";
// The share of an order's size its fills may lack and still use it up
// (sizes are sums of decimal texts).
constexpr double kFilledTolerance = 1e-9;

namespace json = live::json;
using hyperliquid::id_text;
using hyperliquid::non_negative_integer;
using hyperliquid::text_number;

}  // namespace

// ---------------------------------------------------------------------------
// Fills

std::vector<Fill> HyperliquidClient::query_user_fills() {
  const double watermark = fill_watermark();
  // From the newest fill handed out, never before the history's start (the
  // construction time or the journal's newest fill), so a new client does
  // not replay older fills.
  const double from = std::max(watermark, history_start_ms_);
  const std::uint64_t start = from >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(from);
  json::object q;
  q["type"] = "userFillsByTime";
  q["user"] = user_hex();
  q["startTime"] = start;
  const json::value reply = post_info(q);
  if (!reply.is_array()) return {};

  std::vector<Fill> fills;
  double newest = watermark;
  live::ContentFillIds content_ids("hl_fill_");  // for trades without a tid
  for (const auto& e : reply.get_array()) {
    const json::value* side_v = live::member(e, "side");
    const auto side_text = live::as_text(side_v);
    const bool buy = !side_text || *side_text == "B";
    const double px = text_number(live::member(e, "px"));
    const double sz = text_number(live::member(e, "sz"));
    double time_ms = 0.0;
    if (const json::value* t = live::member(e, "time")) {
      if (auto n = non_negative_integer(t)) {
        time_ms = static_cast<double>(*n);
      } else if (auto tt = live::as_text(t)) {
        const double v = live::parse_decimal(*tt).value_or(0.0);
        time_ms = v > 1e12 ? v : v * 1000.0;
      }
    }
    // A venue that answers with older fills all the same: they stay out.
    if (time_ms > 0.0 && time_ms < history_start_ms_) continue;
    const std::string oid = id_text(live::member(e, "oid")).value_or("");

    const auto tid = id_text(live::member(e, "tid"));
    std::string fill_id = tid ? *tid : content_ids.next(oid, time_ms, px, sz, buy);
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) continue;
    if (!(std::isfinite(sz) && sz > 0.0 && std::isfinite(px) && px > 0.0)) continue;

    Fill f;
    f.fill_id = std::move(fill_id);
    f.order_id = oid;
    if (auto c = live::as_text(live::member(e, "coin"))) f.market_id = std::string(*c);
    f.side = Side::Long;
    f.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
    f.price = px;
    f.size = sz;
    // A rebate is a negative fee and stays one.
    f.fee = text_number(live::member(e, "fee"));
    f.timestamp = time_ms / 1000.0;
    f.exchange = "hyperliquid";
    const auto crossed = live::as_bool(live::member(e, "crossed"));
    f.is_maker = crossed ? !*crossed : false;
    f.multiplier = 1.0;
    fills.push_back(std::move(f));
    if (time_ms > newest) newest = time_ms;
  }
  if (newest > watermark) last_fill_time_ms_.with([&](double& w) { w = std::max(w, newest); });
  if (!fills.empty())
    ZV_LOG(log::Level::Info, kTarget, "hyperliquid: polled new fills",
           log::num("count", static_cast<std::uint64_t>(fills.size())));
  return fills;
}

void HyperliquidClient::settle_fills(const std::vector<Fill>& fills) {
  // A partly filled order is still live: it leaves the tracker (and so the
  // bulk cancels' reach) only once its fills cover its size.
  std::vector<std::string> done;
  orders_.with([&](OrderIndex& ix) {
    for (const auto& f : fills) {
      auto it = ix.by_oid.find(f.order_id);
      if (it == ix.by_oid.end()) continue;
      auto& e = it->second;
      if (std::isfinite(f.size) && f.size > 0.0) e.filled += f.size;
      if (e.filled >= e.size * (1.0 - kFilledTolerance)) done.push_back(f.order_id);
    }
  });
  if (!done.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(done); });
}

std::vector<Fill> HyperliquidClient::poll_fills() {
  return live::drain_polled_fills(
      pending_fills_, kTarget, "hyperliquid: fill polling error",
      [&] {
        std::vector<Fill> fills = query_user_fills();
        settle_fills(fills);
        return fills;
      },
      [](const std::vector<std::string>&) {});
}

}  // namespace zv
