// Fill polling (the executions of orders in every state) and positions
// (holdings) of the Robinhood client.
#include "exchanges/robinhood/client.hpp"

#include <algorithm>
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
namespace json = live::json;
constexpr const char* T = RobinhoodClient::kTarget;

}  // namespace

void RobinhoodClient::read_order_fills(const json::value& el, std::uint64_t& seq, std::vector<Fill>& out) {
  const std::string id(live::as_text(live::member(el, "id")).value_or(""));
  const std::string symbol(live::as_text(live::member(el, "symbol")).value_or(""));
  const auto side = live::as_text(live::member(el, "side"));
  const auto add = [&](std::string fill_id, double q, double p, double t) {
    Fill f;
    f.fill_id = std::move(fill_id);
    f.order_id = id;
    f.market_id = symbol;
    f.side = Side::Long;
    f.order_side = !side || ascii_iequals(*side, "buy") ? OrderSide::Buy : OrderSide::Sell;
    f.price = p;
    f.size = q;
    f.timestamp = t;
    f.exchange = "robinhood";
    f.multiplier = 1.0;
    out.push_back(std::move(f));
  };
  const auto* executions = live::member(el, "executions");
  if (!id.empty() && executions && executions->is_array() && !executions->get_array().empty()) {
    // One fill per execution. The first keeps the order's id as its fill id
    // (an order filled at once reads as it always did); later ones are
    // numbered after it, so a later poll or a restart names them alike.
    const auto& list = executions->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& ex = list[i];
      const double q = brokerage::read_number(live::member(ex, "quantity")).value_or(0.0);
      const double p = brokerage::read_number(live::member(ex, "effective_price")).value_or(0.0);
      if (!(std::isfinite(q) && q > 0 && std::isfinite(p) && p > 0)) continue;
      const double t = brokerage::parse_iso_time(live::member(ex, "timestamp"));
      if (!(t >= start_time_)) continue;  // history from before this client, or of unknown time
      std::string fill_id = i == 0 ? id : id + ":" + std::to_string(i);
      if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) continue;
      add(std::move(fill_id), q, p, t);
    }
    return;
  }
  // No executions listed: the order's filled quantity and average price,
  // reported as it grows (a partly filled order, later cancelled, included).
  const double q = brokerage::read_number(live::first_member(el, {"filled_asset_quantity", "filled_quantity"}))
                       .value_or(0.0);
  const double p =
      brokerage::read_number(live::first_member(el, {"average_price", "filled_avg_price"})).value_or(0.0);
  if (!(std::isfinite(q) && q > 0 && std::isfinite(p) && p > 0)) return;
  const double t = brokerage::parse_iso_time(live::first_member(el, {"updated_at", "created_at"}));
  if (!(t >= start_time_)) return;
  if (id.empty()) {
    // An order without an id is named by its own members, so a later poll
    // that lists it again is still recognised.
    const std::string key =
        "robinhood-order:" + symbol + "|" + fmt_float(t) + "|" + fmt_float(q) + "|" + fmt_float(p);
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(key); })) return;
    add("robinhood_fill_" + std::to_string(seq++), q, p, t);
    return;
  }
  struct Step {
    double size = 0.0, price = 0.0;
    std::string fill_id;
  };
  const auto step = reported_.with([&](auto& m) -> std::optional<Step> {
    const auto before = m.get(id).value_or(std::pair<double, double>{0.0, 0.0});
    const double more = q - before.first;
    if (!(more > q * 1e-12)) return std::nullopt;
    m.put(id, {q, p});
    Step st;
    st.size = more;
    st.fill_id = before.first > 0 ? id + ":" + fmt_float(q) : id;
    // The new part's price from the two averages, when they tell it.
    const double part = (p * q - before.second * before.first) / more;
    st.price = std::isfinite(part) && part > 0 ? part : p;
    return st;
  });
  if (!step || !seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(step->fill_id); })) return;
  add(step->fill_id, step->size, step->price, t);
}

std::vector<Fill> RobinhoodClient::request_fills() {
  const double mark = last_fill_time_.with([](double v) { return v; });
  // Orders by their last update, in every state: an old resting order that
  // fills now is news, and so is the part of an order filled before it was
  // cancelled.
  const std::string query =
      "updated_at_start=" + net::percent_encode(brokerage::format_iso_millis(std::max(mark - kWatermarkMargin, 1.0)));
  const std::vector<json::value> orders = list_orders(query, "fill poll", true);
  std::vector<Fill> out;
  std::vector<std::string> finished;
  double newest = mark;
  fill_seq_.with([&](std::uint64_t& seq) {
    for (const auto& el : orders) {
      read_order_fills(el, seq, out);
      const double t = brokerage::parse_iso_time(live::first_member(el, {"updated_at", "created_at"}));
      if (std::isfinite(t) && t >= start_time_) newest = std::max(newest, t);
      const auto state = live::as_text(live::member(el, "state"));
      const auto id = live::as_text(live::member(el, "id"));
      if (id && state &&
          (ascii_iequals(*state, "filled") || ascii_iequals(*state, "canceled") || ascii_iequals(*state, "failed")))
        finished.emplace_back(*id);
    }
  });
  if (newest > mark) last_fill_time_.with([&](double& v) { v = std::max(v, newest); });
  // A finished order (filled, cancelled, failed) leaves the tracker; a partly
  // filled one stays, cancellable by market.
  if (!finished.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(finished); });
  if (!out.empty())
    ZV_LOG(Level::Info, T, "robinhood: polled new fills", log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

std::vector<Fill> RobinhoodClient::poll_fills() {
  return brokerage::drain_fills(pending_fills_, T, "robinhood", [this] { return request_fills(); });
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

void RobinhoodClient::resume_orders(const std::vector<Order>& orders) {
  // An order listed with its filled total only is reported by what its total
  // grew since the last report: an earlier run reported what the journal
  // holds. The earlier parts' price is taken as the order's own (a resting
  // limit order's fills).
  reported_.with([&](auto& m) {
    for (const Order& o : orders)
      if (!o.id.empty() && o.filled_size > 0.0 && !m.contains(o.id)) m.put(o.id, {o.filled_size, o.price});
  });
  // Cancels by market reach them even when the venue's list cannot be read.
  brokerage::track_resumed(tracker_, orders);
}

}  // namespace zv
