// The Hyperliquid client's fills: the userFillsByTime poll and the mapping
// of each venue fill to a Fill.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/live/fill_polling.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::hyperliquid";
// The share of an order's size its fills may lack and still use it up
// (sizes are sums of decimal texts).
constexpr double kFilledTolerance = 1e-9;
constexpr const char* kNotOurs = "it names no order of this client's (another session's or program's)";

namespace json = live::json;
using hyperliquid::id_text;
using hyperliquid::non_negative_integer;
using hyperliquid::text_number;

}  // namespace

// ---------------------------------------------------------------------------
// Fills

HyperliquidClient::FillRead HyperliquidClient::read_fill(const json::value& e, live::ContentFillIds* content_ids,
                                                         Fill& out, double& time_ms) {
  const json::value* side_v = live::member(e, "side");
  const auto side_text = live::as_text(side_v);
  // "B" buys, "A" sells; anything else names no direction and is refused below.
  const bool buy = side_text && *side_text == "B";
  const bool sided = buy || (side_text && *side_text == "A");
  const double px = text_number(live::member(e, "px"));
  const double sz = text_number(live::member(e, "sz"));
  time_ms = 0.0;
  if (const json::value* t = live::member(e, "time")) {
    if (auto n = non_negative_integer(t)) {
      time_ms = static_cast<double>(*n);
    } else if (auto tt = live::as_text(t)) {
      const double v = live::parse_decimal(*tt).value_or(0.0);
      time_ms = v > 1e12 ? v : v * 1000.0;
    }
  }
  const std::string oid = id_text(live::member(e, "oid")).value_or("");
  // A venue that answers with older fills all the same: they stay out, but
  // for those of an order taken over at a restart, since its placing.
  if (time_ms > 0.0 && time_ms < history_start_ms_ && !taken_over_.admits(oid, time_ms / 1000.0))
    return FillRead::Skipped;
  const std::string coin = live::text_or_empty(live::member(e, "coin"));

  const auto tid = id_text(live::member(e, "tid"));
  if (!tid && !content_ids) return FillRead::NoId;
  std::string fill_id = tid ? *tid : content_ids->next(oid, time_ms, px, sz, buy);
  if (seen_fills_.with([&](const live::SeenIdSet& s) { return s.contains(fill_id); })) return FillRead::Skipped;
  // Nothing the venue sends is booked on trust: a fill that no order of ours
  // could have made is told and left out (not marked seen, so a listing that
  // gives it right still books it).
  if (!sided) {
    refuse_fill(fill_id, oid, coin, "its side is neither B nor A", e);
    return FillRead::Refused;
  }
  if (const std::string why = fill_problem(oid, coin, sz, px, fill_id); !why.empty()) {
    // A pushed fill may beat its placement's answer: the listing, asked at
    // once, books it then (the WARN stays the only one for this fill).
    refuse_fill(fill_id, oid, coin, why, e);
    return FillRead::Refused;
  }
  if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) return FillRead::Skipped;
  // Counted against its order at once, so the next fill of the same batch
  // is held to what is left after this one.
  orders_.with([&](OrderIndex& ix) {
    if (auto it = ix.by_oid.find(oid); it != ix.by_oid.end()) it->second.filled += sz;
  });

  Fill f;
  f.fill_id = std::move(fill_id);
  f.order_id = oid;
  f.market_id = coin;
  f.side = Side::Long;
  f.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
  f.price = px;
  f.size = sz;
  // A rebate is a negative fee and stays one.
  f.fee = fee_in_quote(coin, e, px, f.fill_id);
  f.timestamp = time_ms / 1000.0;
  f.exchange = "hyperliquid";
  const auto crossed = live::as_bool(live::member(e, "crossed"));
  f.is_maker = crossed ? !*crossed : false;
  f.multiplier = 1.0;
  out = std::move(f);
  return FillRead::Taken;
}

std::string HyperliquidClient::fill_problem(const std::string& oid, const std::string& coin, double sz,
                                            double px, const std::string& fill_id) const {
  if (!(std::isfinite(sz) && sz > 0.0)) return "its size is not a positive number";
  if (!(std::isfinite(px) && px > 0.0)) return "its price is not a positive number";
  if (coin.empty()) return "it names no market";
  const std::optional<std::string> market = known_.market_of(oid);
  if (!market) return kNotOurs;
  if (coin != *market) return "it names another market than its order's (" + *market + ")";
  const auto past = [&](double size, double left) -> std::string {
    if (sz > left + size * kFilledTolerance)
      return "it is larger than what is left of its order (" + fmt_float(std::max(left, 0.0)) + ")";
    return {};
  };
  std::optional<std::string> open = orders_.with([&](const OrderIndex& ix) -> std::optional<std::string> {
    auto it = ix.by_oid.find(oid);
    if (it == ix.by_oid.end()) return std::nullopt;
    return past(it->second.size, it->second.size - it->second.filled);
  });
  if (open) return *open;
  // No longer open here (cancelled, filled, or an earlier run's): held to
  // what the engine's ledger says is left of it. Every order here is sized
  // in the coin, as its fills are (the exchange endpoint's order "s" and the
  // fill's "sz"; hyperliquid-python-sdk hyperliquid/utils/types.py).
  if (const live::OwnOrders* ledger = own_orders())
    if (const std::optional<live::OwnOrder> own = ledger->find(oid))
      return past(own->size, ledger->left(oid, fill_id).value_or(own->size));
  return {};
}

double HyperliquidClient::fee_in_quote(const std::string& coin, const json::value& e, double px,
                                      const std::string& fill_id) {
  // A fill's fee is in its feeToken: USDC, or on a spot buy the token bought
  // (the info endpoint's "Retrieve a user's fills"; hyperliquid-python-sdk
  // 0.24.0 hyperliquid/utils/types.py, Fill). It includes builderFee, the
  // builder's share, which the docs list beside it. Fills are booked in the
  // quote their price is in: a fee in the bought token is worth px each.
  const double fee = text_number(live::member(e, "fee"));
  const std::optional<AssetInfo> info = asset_info(coin);
  const std::string quote = info && info->spot ? info->quote_token : std::string("USDC");
  const auto token = live::as_text(live::member(e, "feeToken"));
  if (token && !quote.empty() && *token == quote) return fee;
  if (token && info && info->spot && !info->base_token.empty() && *token == info->base_token) return fee * px;
  // No token named, or one this client cannot value against the quote: the
  // figure is booked as given, and told.
  const auto shown = [](std::string_view t) { return t.substr(0, 40); };
  ZV_LOG(log::Level::Warn, kTarget, "hyperliquid: fill fee booked as given, in a token not valued against the quote",
         log::text("fill_id", shown(fill_id)), log::text("coin", shown(coin)),
         log::text("fee_token", token ? shown(*token) : std::string_view("(none)")),
         log::text("quote", shown(quote.empty() ? std::string_view("(not known)") : std::string_view(quote))));
  return fee;
}

void HyperliquidClient::refuse_fill(const std::string& fill_id, const std::string& oid, const std::string& coin,
                                    const std::string& why, const json::value& e) {
  // Told once at WARN, whichever road (stream or listing) brings it first; a
  // listing that repeats it every minute says it at DEBUG.
  const bool first = refused_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); });
  const std::string message = "hyperliquid: fill refused, " + why;
  // The venue's texts, cut short: what it sends may be of any length.
  const auto shown = [](std::string_view t) { return t.substr(0, 100); };
  const std::string sz = live::text_or_empty(live::member(e, "sz"));
  const std::string px = live::text_or_empty(live::member(e, "px"));
  ZV_LOG(first ? log::Level::Warn : log::Level::Debug, kTarget, message, log::text("fill_id", shown(fill_id)),
         log::text("order_id", shown(oid)), log::text("coin", shown(coin)), log::text("sz", shown(sz)),
         log::text("px", shown(px)));
}

std::vector<Fill> HyperliquidClient::query_user_fills() {
  const double watermark = fill_watermark();
  // From the newest fill handed out, never before the history's start (the
  // construction time or the journal's newest fill), so a new client does
  // not replay older fills.
  double from = std::max(watermark, history_start_ms_);
  // Back to the placing of orders taken over since the last reply.
  const std::optional<double> reach = taken_over_.unread();
  if (reach) from = std::min(from, *reach * 1000.0);
  const std::uint64_t start = from >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(from);
  json::object q;
  q["type"] = "userFillsByTime";
  q["user"] = user_hex();
  q["startTime"] = start;
  const json::value reply = post_info(q);
  if (!reply.is_array()) return {};
  if (reach) taken_over_.read_through(*reach);

  std::vector<Fill> fills;
  double newest = watermark;
  live::ContentFillIds content_ids("hl_fill_");  // for trades without a tid
  for (const auto& e : reply.get_array()) {
    Fill f;
    double time_ms = 0.0;
    if (read_fill(e, &content_ids, f, time_ms) != FillRead::Taken) continue;
    fills.push_back(std::move(f));
    if (time_ms > newest) newest = time_ms;
  }
  if (newest > watermark) last_fill_time_ms_.with([&](double& w) { w = std::max(w, newest); });
  if (!fills.empty())
    ZV_LOG(log::Level::Info, kTarget, "hyperliquid: polled new fills",
           log::num("count", static_cast<std::uint64_t>(fills.size())));
  return fills;
}

void HyperliquidClient::resume_orders(const std::vector<Order>& orders) {
  held_at_restart_.note(orders);
  for (const Order& o : orders) {
    if (o.id.empty()) continue;
    known_.note(o.id, o.market_id, false);
    const double filled = live::resumed_filled(o.filled_size, o.created_at, history_start_ms_ / 1000.0,
                                               taken_over_.contains(o.id));
    // Held to what it has left, and cancellable by its id; the bulk cancels
    // reach it through the venue's list of open orders.
    orders_.with([&](OrderIndex& ix) {
      if (!ix.by_oid.count(o.id)) ix.by_oid[o.id] = OrderIndex::Entry{o.market_id, std::string(), o.size, filled};
    });
  }
}

void HyperliquidClient::adopt_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) taken_over_.note(o.id, o.created_at, history_start_ms_ / 1000.0);
  resume_orders(orders);
}

void HyperliquidClient::settle_fills(const std::vector<Fill>& fills) {
  // A partly filled order is still live: it leaves the tracker (and so the
  // bulk cancels' reach) only once its fills cover its size (read_fill
  // counted them).
  std::vector<std::string> done;
  orders_.with([&](OrderIndex& ix) {
    for (const auto& f : fills) {
      auto it = ix.by_oid.find(f.order_id);
      if (it == ix.by_oid.end()) continue;
      auto& e = it->second;
      if (e.filled >= e.size * (1.0 - kFilledTolerance)) done.push_back(f.order_id);
    }
  });
  if (!done.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(done); });
}

bool HyperliquidClient::rest_poll_due() {
  if (!streaming()) return true;
  const double now = static_cast<double>(hyperliquid::unix_millis_now()) / 1000.0;
  return reconcile_due_.exchange(false) ||
         last_rest_poll_.with([&](const double& last) { return now - last >= kSafetyPollSecs; });
}

std::vector<Fill> HyperliquidClient::poll_fills() {
  ensure_stream();
  if (!rest_poll_due()) return pending_fills_.with([](std::vector<Fill>& p) { return std::exchange(p, {}); });
  last_rest_poll_.with([](double& t) { t = static_cast<double>(hyperliquid::unix_millis_now()) / 1000.0; });
  return live::drain_polled_fills(
      pending_fills_, kTarget, "hyperliquid: fill polling error",
      [&] {
        std::vector<Fill> fills = query_user_fills();
        settle_fills(fills);
        return fills;
      },
      [](const std::vector<std::string>&) {});
}

// ---------------------------------------------------------------------------
// The account stream

void HyperliquidClient::on_stream_message(const json::value& msg) {
  const std::string channel = live::text_or_empty(live::member(msg, "channel"));
  const json::value* data = live::member(msg, "data");
  if (channel == "userFills" && data) {
    on_pushed_fills(*data);
  } else if (channel == "orderUpdates" && data) {
    on_order_updates(*data);
  } else if (channel == "error") {
    ZV_LOG(log::Level::Warn, kTarget, "hyperliquid: account stream error",
           log::text("error", data ? live::text_or_empty(data) : std::string()));
  }
}

void HyperliquidClient::on_pushed_fills(const json::value& data) {
  const json::value* list = live::member(data, "fills");
  if (!list || !list->is_array()) return;
  // The first message of a subscription lists the account's recent fills:
  // read as the REST listing reads its reply (the history's start and the
  // fills already taken hold), so it only adds what was missed.
  const bool snapshot = live::as_bool(live::member(data, "isSnapshot")).value_or(false);
  live::ContentFillIds content_ids("hl_fill_");
  std::vector<Fill> fills;
  bool unnamed = false;
  for (const auto& e : list->get_array()) {
    Fill f;
    double time_ms = 0.0;
    // A pushed fill without a trade id cannot be named as the listing names
    // it: the listing takes it.
    switch (read_fill(e, snapshot ? &content_ids : nullptr, f, time_ms)) {
      case FillRead::Taken:
        fills.push_back(std::move(f));
        break;
      case FillRead::NoId:
      case FillRead::Refused:
        // Left to the listing, which books it when it reads right there.
        unnamed = true;
        break;
      case FillRead::Skipped:
        break;
    }
  }
  if (unnamed) reconcile_due_.store(true);
  if (!fills.empty()) {
    settle_fills(fills);
    ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: fills pushed by the account stream",
           log::num("count", static_cast<std::uint64_t>(fills.size())), log::flag("snapshot", snapshot));
    pending_fills_.with([&](std::vector<Fill>& p) {
      for (Fill& f : fills) p.push_back(std::move(f));
    });
  }
  if (!fills.empty() || unnamed) pushed_.wake();
}

namespace {

// The venue's order statuses ("open", "filled", "canceled", "marginCanceled",
// "scheduledCancel", "rejected", "tickRejected", ...) as a pushed state;
// nothing for those that change nothing the engine keeps (filled: its fills
// tell; triggered: the order now works).
std::optional<PushedOrderState::Kind> pushed_kind(std::string_view status) {
  if (status == "open") return PushedOrderState::Kind::Accepted;
  if (status == "rejected" || status.ends_with("Rejected")) return PushedOrderState::Kind::Rejected;
  if (status == "canceled" || status.ends_with("Canceled") || status == "scheduledCancel")
    return PushedOrderState::Kind::Cancelled;
  return std::nullopt;
}

}  // namespace

bool HyperliquidClient::tell_order_state(PushedOrderState s) {
  // Only orders this client placed (or found by their cloid); one it does
  // not know yet may be one whose placement has not answered.
  const bool ours = orders_.with([&](const OrderIndex& ix) { return ix.by_oid.count(s.order_id) != 0; });
  const std::string oid = s.order_id;
  const PushedOrderState::Kind kind = s.kind;
  const std::string status = s.reason;
  if (!pushed_.push(std::move(s), ours)) return false;
  order_state_told(oid, kind, status);
  return true;
}

void HyperliquidClient::order_state_told(const std::string& oid, PushedOrderState::Kind kind,
                                         const std::string& status) {
  if (kind != PushedOrderState::Kind::Accepted) {
    // Nothing of it rests: bulk cancels leave it alone.
    tracker_.with([&](live::OrderTracker& t) { t.untrack(oid); });
  }
  ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: order state pushed", log::text("order_id", oid),
         log::text("status", status));
}

void HyperliquidClient::release_held_states(const std::string& oid) {
  const auto told = pushed_.placed(oid);
  for (const PushedOrderState& s : told) order_state_told(s.order_id, s.kind, s.reason);
  if (!told.empty()) pushed_.wake();
}

void HyperliquidClient::on_order_updates(const json::value& data) {
  if (!data.is_array()) return;
  bool any = false;
  for (const auto& u : data.get_array()) {
    const json::value* order = live::member(u, "order");
    const std::string status = live::text_or_empty(live::member(u, "status"));
    const auto oid = order ? id_text(live::member(*order, "oid")) : std::nullopt;
    const auto kind = pushed_kind(status);
    if (!oid || !kind) continue;
    PushedOrderState s;
    s.kind = *kind;
    s.order_id = *oid;
    s.reason = status;
    if (auto ms = non_negative_integer(live::member(u, "statusTimestamp")))
      s.timestamp = static_cast<double>(*ms) / 1000.0;
    any = tell_order_state(std::move(s)) || any;
  }
  if (any) pushed_.wake();
}

}  // namespace zv
