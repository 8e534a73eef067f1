// The Hyperliquid client's fills: the userFillsByTime poll and the mapping
// of each venue fill to a Fill.
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/live/fill_polling.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::hyperliquid";

namespace json = live::json;
using hyperliquid::id_text;
using hyperliquid::non_negative_integer;
using hyperliquid::text_number;
using hyperliquid::unix_millis_now;

}  // namespace

// ---------------------------------------------------------------------------
// Fills

std::vector<Fill> HyperliquidClient::query_user_fills() {
  const double watermark = fill_watermark();
  std::uint64_t start = 0;
  if (watermark > 0.0) {
    start = watermark >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(watermark);
  } else {
    const std::uint64_t now = unix_millis_now();
    start = now > 3'600'000 ? now - 3'600'000 : 0;
  }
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

std::vector<Fill> HyperliquidClient::poll_fills() {
  return live::drain_polled_fills(
      pending_fills_, kTarget, "hyperliquid: fill polling error", [&] { return query_user_fills(); },
      [&](const std::vector<std::string>& ids) {
        tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(ids); });
      });
}

}  // namespace zv
