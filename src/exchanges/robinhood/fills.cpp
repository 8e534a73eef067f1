// Fill polling (filled orders) and positions (holdings) of the Robinhood client.
#include "exchanges/robinhood/client.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/json.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

using log::Level;
constexpr const char* T = RobinhoodClient::kTarget;

}  // namespace

std::vector<Fill> RobinhoodClient::request_fills() {
  const double mark = last_fill_time_.with([](double v) { return v; });
  // Filled orders by when they filled (their last update), not when they were
  // placed: an old resting order that fills now is news.
  const std::string path = "/crypto/trading/orders/?state=filled&updated_at_start=" +
                           net::percent_encode(brokerage::format_iso_millis(std::max(mark - kWatermarkMargin, 1.0)));
  const auto doc =
      brokerage::optional_json(http_.send(make(net::Method::Get, path)), T, "robinhood", "fill poll", "fill");
  std::vector<Fill> out;
  if (!doc) return out;
  const auto* results = live::member(*doc, "results");
  if (!results || !results->is_array()) return out;
  double newest = mark;
  fill_seq_.with([&](std::uint64_t& seq) {
    for (const auto& el : results->get_array()) {
      const double q = brokerage::read_number(live::first_member(el, {"filled_asset_quantity", "filled_quantity"}))
                           .value_or(0.0);
      const double p =
          brokerage::read_number(live::first_member(el, {"average_price", "filled_avg_price"})).value_or(0.0);
      if (!(std::isfinite(q) && q > 0 && std::isfinite(p) && p > 0)) continue;
      const double t = brokerage::parse_iso_time(live::first_member(el, {"updated_at", "created_at"}));
      if (!(t >= start_time_)) continue;  // history from before this client, or of unknown time
      const std::string id(live::as_text(live::member(el, "id")).value_or(""));
      const std::string symbol(live::as_text(live::member(el, "symbol")).value_or(""));
      // An order without an id is named by its own members, so a later poll
      // that lists it again is still recognised.
      const std::string key = !id.empty() ? id
                                          : "robinhood-order:" + symbol + "|" + fmt_float(t) + "|" + fmt_float(q) +
                                                "|" + fmt_float(p);
      if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(key); })) continue;
      const std::string fill_id = !id.empty() ? id : "robinhood_fill_" + std::to_string(seq++);
      Fill f;
      f.fill_id = fill_id;
      f.order_id = id;
      f.market_id = symbol;
      f.side = Side::Long;
      const auto side = live::as_text(live::member(el, "side"));
      f.order_side = !side || ascii_iequals(*side, "buy") ? OrderSide::Buy : OrderSide::Sell;
      f.price = p;
      f.size = q;
      f.timestamp = t;
      f.exchange = "robinhood";
      f.multiplier = 1.0;
      newest = std::max(newest, t);
      out.push_back(std::move(f));
    }
  });
  if (newest > mark) last_fill_time_.with([&](double& v) { v = std::max(v, newest); });
  if (!out.empty())
    ZV_LOG(Level::Info, T, "robinhood: polled new fills", log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

std::vector<Fill> RobinhoodClient::poll_fills() {
  return brokerage::drain_fills(
      pending_fills_, T, "robinhood", [this] { return request_fills(); },
      [this](const std::vector<Fill>& fills) {
        // A filled order is whole and final: it leaves the tracker.
        std::vector<std::string> ids;
        for (const auto& f : fills) ids.push_back(f.order_id);
        tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(ids); });
      });
}

std::vector<Position> RobinhoodClient::fetch_positions() {
  const auto doc = brokerage::optional_json(http_.send(make(net::Method::Get, "/crypto/trading/holdings/")), T,
                                            "robinhood", "position fetch", "position");
  std::vector<Position> out;
  if (!doc) return out;
  const auto* results = live::member(*doc, "results");
  if (!results || !results->is_array()) return out;
  for (const auto& el : results->get_array()) {
    const double q = brokerage::read_number(live::member(el, "total_quantity")).value_or(0.0);
    if (q == 0 || !std::isfinite(q)) continue;
    Position p;
    p.market_id = live::text_or_empty(live::member(el, "asset_code"));
    p.side = Side::Long;
    p.size = q;
    p.avg_entry_price = brokerage::read_number(live::member(el, "average_cost")).value_or(0.0);
    p.exchange = "robinhood";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(Level::Info, T, "robinhood: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
