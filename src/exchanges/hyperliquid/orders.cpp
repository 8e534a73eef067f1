// The Hyperliquid client's orders: the order action, submission, the order
// indexes and the cancels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/hyperliquid/rules.hpp"
#include "exchanges/hyperliquid/signing.hpp"
#include "exchanges/live/bulk_cancel.hpp"
#include "exchanges/live/lost_orders.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::hyperliquid";
constexpr std::size_t kOrderIndexCap = 10'000;

namespace json = live::json;
using hyperliquid::non_negative_integer;

// The element at /response/data/statuses/0, if any.
const json::value* first_status(const json::value& reply) {
  const json::value* data = live::member(reply, "response");
  data = data ? live::member(*data, "data") : nullptr;
  const json::value* statuses = data ? live::member(*data, "statuses") : nullptr;
  if (!statuses || !statuses->is_array() || statuses->get_array().empty()) return nullptr;
  return &statuses->get_array()[0];
}

bool status_ok(const json::value& reply) {
  const auto s = live::as_text(live::member(reply, "status"));
  return s && *s == "ok";
}

// "0x" then 32 hexadecimal digits of either case.
bool is_cloid(std::string_view id) {
  if (id.size() != 34 || id[0] != '0' || id[1] != 'x') return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An unsigned 64-bit decimal, one optional "+".
std::optional<std::uint64_t> parse_oid(std::string_view id) {
  if (!id.empty() && id[0] == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string new_cloid() {
  std::string u = uuid_v4();
  std::erase(u, '-');
  return "0x" + u;
}

// "rejected", "tickRejected", "minTradeNtlRejected", ...: never placed.
bool is_rejected_state(std::string_view state) { return state == "rejected" || state.ends_with("Rejected"); }

}  // namespace

// ---------------------------------------------------------------------------
// Orders

double HyperliquidClient::market_price(const OrderRequest& request, const AssetInfo& info) {
  const json::value mids = post_info(json::object{{"type", "allMids"}});
  std::optional<double> mid;
  if (const json::value* m = live::member(mids, request.market_id)) {
    if (auto t = live::as_text(m)) {
      auto v = live::parse_decimal(*t);
      if (v && std::isfinite(*v) && *v > 0.0) mid = *v;
    }
  }
  if (!mid) throw SdkError::exchange("hyperliquid: no mid price for '" + request.market_id + "' (market order)");
  const double bound = request.order_side == OrderSide::Buy ? 1.0 + hyperliquid::kMarketSlippage
                                                            : 1.0 - hyperliquid::kMarketSlippage;
  // The venue refuses prices off its grid; without known size decimals the
  // finest grid for the market kind is used.
  auto price = hyperliquid::round_price_to_grid(*mid * bound, info.sz_decimals.value_or(0), info.spot);
  if (!price) throw SdkError::exchange("hyperliquid: no mid price for '" + request.market_id + "' (market order)");
  return *price;
}

std::string HyperliquidClient::submit_order(const OrderRequest& request) {
  const OrderRequest r = request;
  ensure_stream();
  load_metadata();
  const bool market = r.order_type == OrderType::Market;
  if (!std::isfinite(r.size) || r.size <= 0.0) throw SdkError::exchange("hyperliquid: invalid size: " + fmt_float(r.size));
  // A market order is priced from the venue's mid; the price it carries
  // (0 from submit_market_order) plays no part.
  if (!market && (!std::isfinite(r.price) || r.price <= 0.0))
    throw SdkError::exchange("hyperliquid: invalid price: " + fmt_float(r.price));
  auto info = asset_info(r.market_id);
  if (!info) throw SdkError::exchange("hyperliquid: unknown coin '" + r.market_id + "'. Call load_metadata or check symbol.");

  double price = r.price;
  hyperliquid::Tif tif = hyperliquid::Tif::Gtc;
  if (market) {
    price = market_price(r, *info);
    tif = hyperliquid::Tif::Ioc;
  } else if (r.time_in_force == TimeInForce::FAK) {
    tif = hyperliquid::Tif::Ioc;
  }
  const bool buy = r.order_side == OrderSide::Buy;
  const std::string p = hyperliquid::format_decimal_text(price);
  const std::string s = hyperliquid::format_decimal_text(r.size);
  hyperliquid::check_order(r.market_id, p, s, info->sz_decimals, info->spot);
  const std::uint64_t nonce = next_nonce();
  const std::string cloid = new_cloid();

  const hyperliquid::OrderWire order{.asset = info->asset,
                                     .buy = buy,
                                     .price = p,
                                     .size = s,
                                     .reduce_only = false,
                                     .tif = tif,
                                     .cloid = cloid};

  ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: submitting order", log::text("coin", r.market_id),
         log::display("side", buy ? "buy" : "sell"), log::text("price", p), log::text("size", s),
         log::display("tif", hyperliquid::tif_text(tif)));
  const net::HttpResult res =
      post_raw("/exchange", signed_body(hyperliquid::OrderAction{std::span(&order, 1)}, nonce));
  if (!res.ok()) {
    const std::string failure = "hyperliquid exchange request failed: " + live::http_error_text(res.error());
    // Never sent: the venue cannot hold it.
    if (!res.error().outcome_unknown()) throw SdkError::exchange(failure);
    return settle_lost_reply(cloid, r, failure, false);
  }
  const net::Response& resp = res.response();
  if (!resp.success()) {
    const std::string failure = "hyperliquid exchange request failed (" + net::status_line(resp.status) +
                                "): " + net::reply_excerpt(resp.body, net::kLongExcerpt);
    // A 5xx may come after the venue took the action; other statuses refuse it.
    if (resp.status >= 500) return settle_lost_reply(cloid, r, failure, false);
    throw SdkError::refused(resp.status, failure);
  }
  std::string parse_error;
  const auto reply = live::parse_json(resp.body, &parse_error);
  if (!reply) return settle_lost_reply(cloid, r, "hyperliquid exchange parse error: " + parse_error, true);

  if (!status_ok(*reply)) {
    // An error-shaped answer does not prove the action was not applied: the
    // order is looked up by its cloid before it is called rejected.
    const auto text = live::as_text(live::member(*reply, "response"));
    return settle_lost_reply(cloid, r,
                             "hyperliquid: order rejected (top-level): " +
                                 (text ? std::string(*text) : live::compact(*reply)),
                             true);
  }
  const json::value* st = first_status(*reply);
  if (st) {
    if (auto err = live::as_text(live::member(*st, "error"))) {
      // A refusal for price, size or value may follow a change of the
      // asset's rules: they are read again before the next order.
      mark_metadata_stale();
      // The venue's answer (in a 200's body): a refusal of the order.
      throw SdkError::refused(resp.status, "hyperliquid: order rejected: " + std::string(*err));
    }
  }
  const json::value* oid_value = nullptr;
  bool open = true;
  if (st) {
    const json::value* resting = live::member(*st, "resting");
    oid_value = resting ? live::member(*resting, "oid") : nullptr;
    if (!oid_value) {
      // Filled at once: fully for a resting kind, and an IOC's rest is
      // cancelled, so nothing of it stays on the book.
      const json::value* filled = live::member(*st, "filled");
      oid_value = filled ? live::member(*filled, "oid") : nullptr;
      open = false;
    }
  }
  const auto oid = non_negative_integer(oid_value);
  if (!oid)
    return settle_lost_reply(cloid, r, "hyperliquid: order accepted but no oid in response: " + live::compact(*reply),
                             true);
  const std::string oid_text = std::to_string(*oid);
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: order accepted", log::text("order_id", oid_text));
  record_order(oid_text, cloid, r.market_id, r.size, open);
  return oid_text;
}

std::string HyperliquidClient::settle_lost_reply(const std::string& cloid, const OrderRequest& r,
                                                 const std::string& failure, bool venue_answered) {
  // Taken when the reply was found lost: the request left a little before.
  const auto sent = std::chrono::steady_clock::now();
  ZV_LOG(log::Level::Warn, kTarget, "hyperliquid: order reply lost, looking the order up by its cloid",
         log::text("cloid", cloid), log::text("coin", r.market_id), log::display("error", failure));
  return live::settle_lost_order({
      .lookup = [&] { return lookup_by_cloid(cloid); },
      .failed_lookup = "the look-up failed: ",
      .found =
          [&](const live::OrderLookup& found) {
            if (is_rejected_state(found.status))
              throw SdkError::exchange("hyperliquid: order rejected: " + found.status);
            ZV_LOG(log::Level::Info, kTarget, "hyperliquid: order accepted (found by its cloid after a lost reply)",
                   log::text("order_id", found.order_id), log::text("status", found.status));
            record_order(found.order_id, cloid, r.market_id, r.size,
                         found.status == "open" || found.status == "triggered");
            return found.order_id;
          },
      .absent_is_final = venue_answered,
      .not_placed =
          [&] {
            // The venue finished the request without placing the order.
            ZV_LOG(log::Level::Info, kTarget, "hyperliquid: order not placed (the venue does not know its cloid)",
                   log::text("cloid", cloid));
            return SdkError::exchange(failure);
          },
      .in_flight = "the venue does not list the cloid and may still place the order",
      .unknown =
          [&](const std::string& why) {
            orders_.with([&](OrderIndex& ix) {
              if (ix.unknown_by_cloid.size() >= kOrderIndexCap) ix.unknown_by_cloid.clear();
              ix.unknown_by_cloid[cloid] = r.market_id;
            });
            held_.hold(cloid, live::HeldOrder{.market_id = r.market_id,
                                              .size = r.size,
                                              .sent = sent,
                                              .venue_answered = venue_answered});
            ZV_LOG(log::Level::Error, kTarget, "hyperliquid: order outcome unknown, the order may be live",
                   log::text("cloid", cloid), log::text("coin", r.market_id), log::display("reason", why));
            return SdkError::exchange(failure + "; order outcome unknown (cloid " + cloid + "): " + why);
          },
      .reference = cloid,
  });
}

live::OrderLookup HyperliquidClient::lookup_by_cloid(const std::string& cloid) const {
  using live::OrderLookup;
  json::object q;
  q["type"] = "orderStatus";
  q["user"] = account_hex();
  q["oid"] = cloid;
  const json::value found = post_info(q);
  const auto status = live::as_text(live::member(found, "status"));
  if (status && *status == "order") {
    const json::value* outer = live::member(found, "order");
    const json::value* inner = outer ? live::member(*outer, "order") : nullptr;
    const auto state = outer ? live::as_text(live::member(*outer, "status")) : std::nullopt;
    const auto oid = inner ? non_negative_integer(live::member(*inner, "oid")) : std::nullopt;
    std::string state_text = state ? std::string(*state) : std::string();
    // A refused order is found whether or not it names an oid.
    if (oid || is_rejected_state(state_text))
      return OrderLookup::found(oid ? std::to_string(*oid) : std::string(), std::move(state_text));
    return OrderLookup::unknown("the venue lists the cloid without an oid: " +
                                net::reply_excerpt(live::compact(found), net::kLongExcerpt));
  }
  if (status && *status == "unknownOid") return OrderLookup::absent();
  return OrderLookup::unknown("unreadable order status: " + net::reply_excerpt(live::compact(found), net::kLongExcerpt));
}

live::OrderLookup HyperliquidClient::look_up_held(const std::string& cloid) {
  return live::look_up_held(
      held_, cloid,
      [&](const live::HeldOrder&) {
        live::OrderLookup found = lookup_by_cloid(cloid);
        if (found.outcome != live::OrderLookup::Outcome::Found) return found;
        const std::string& state = found.status;
        if (is_rejected_state(state)) {
          // Refused by the venue: never placed, whatever id it gave.
          found.order_id.clear();
          found.closed = true;
        } else {
          found.closed = state == "filled" || state.ends_with("anceled") || state == "scheduledCancel";
        }
        return found;
      },
      [&](const live::HeldOrder& held, const live::OrderLookup& found) {
        if (found.order_id.empty()) return;
        record_order(found.order_id, cloid, held.market_id, held.size, !found.closed);
      });
}

void HyperliquidClient::record_order(const std::string& oid, const std::string& cloid, const std::string& market,
                                     double size, bool open) {
  known_.note(oid, market);
  if (open) tracker_.with([&](live::OrderTracker& t) { t.track(market, oid); });
  orders_.with([&](OrderIndex& ix) {
    if (ix.by_oid.size() >= kOrderIndexCap && !ix.by_oid.count(oid)) {
      ZV_LOG(log::Level::Warn, kTarget, "hyperliquid: order_market tracking exceeds 10k, clearing stale entries");
      ix.by_oid.clear();
      ix.oid_by_cloid.clear();
    }
    // An order recorded again (found after a lost reply) keeps its fills counted.
    auto it = ix.by_oid.find(oid);
    const double filled = it != ix.by_oid.end() ? it->second.filled : 0.0;
    ix.by_oid[oid] = OrderIndex::Entry{market, cloid, size, filled};
    ix.oid_by_cloid[cloid] = oid;
    ix.unknown_by_cloid.erase(cloid);
  });
  // The stream may have told of the order before its placement answered.
  release_held_states(oid);
}

// ---------------------------------------------------------------------------
// Cancels

void HyperliquidClient::cancel_by_id(const std::string& order_id, const std::string& coin, bool* gone) {
  load_metadata();
  const std::uint32_t asset = asset_for_coin(coin);
  const std::uint64_t nonce = next_nonce();
  json::value reply;
  if (is_cloid(order_id)) {
    const hyperliquid::CancelByCloidWire cancel{.asset = asset, .cloid = order_id};
    reply = sign_and_post(hyperliquid::CancelByCloidAction{std::span(&cancel, 1)}, nonce);
  } else if (auto oid = parse_oid(order_id)) {
    const hyperliquid::CancelWire cancel{.asset = asset, .oid = *oid};
    reply = sign_and_post(hyperliquid::CancelAction{std::span(&cancel, 1)}, nonce);
  } else {
    throw SdkError::exchange("hyperliquid: order_id '" + order_id +
                             "' is neither a valid oid (u64) nor a cloid (0x+32hex)");
  }
  // Only the venue's own "success" for this order means it is gone.
  if (status_ok(reply)) {
    const json::value* st = first_status(reply);
    if (st && st->is_string() && st->get_string() == "success") {
      ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: order canceled", log::text("order_id", order_id));
      return;
    }
    if (st) {
      if (auto err = live::as_text(live::member(*st, "error"))) {
        // "Order was never placed, already canceled, or filled.": nothing is
        // left to cancel.
        if (gone && (err->find("already canceled") != std::string_view::npos ||
                     err->find("never placed") != std::string_view::npos))
          *gone = true;
        throw SdkError::exchange("hyperliquid: cancel rejected: " + std::string(*err));
      }
    }
  } else if (auto resp = live::as_text(live::member(reply, "response"))) {
    throw SdkError::exchange("hyperliquid: cancel rejected: " + std::string(*resp));
  }
  throw SdkError::exchange("hyperliquid: cancel rejected: " + live::compact(reply));
}

void HyperliquidClient::forget_order(const std::string& id) {
  std::vector<std::string> ids{id};
  orders_.with([&](OrderIndex& ix) {
    std::string oid = id;
    if (auto c = ix.oid_by_cloid.find(id); c != ix.oid_by_cloid.end()) {
      oid = c->second;
      ix.oid_by_cloid.erase(c);
    }
    if (auto o = ix.by_oid.find(oid); o != ix.by_oid.end()) {
      ix.oid_by_cloid.erase(o->second.cloid);
      ids.push_back(o->second.cloid);
      ix.by_oid.erase(o);
    }
    if (oid != id) ids.push_back(oid);
    ix.unknown_by_cloid.erase(id);
  });
  tracker_.with([&](live::OrderTracker& t) {
    for (const auto& i : ids) t.untrack(i);
  });
}

void HyperliquidClient::cancel_order(const std::string& order_id) {
  const auto market = market_of(order_id);
  if (!market || market->empty())
    throw SdkError::exchange("hyperliquid: unknown order_id '" + order_id + "' (no market mapping)");
  cancel_by_id(order_id, *market);
  forget_order(order_id);
}

CancelReport HyperliquidClient::cancel_each(const CancelList& orders, const char* failed_message) {
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::string> coin_of;
  for (const auto& [oid, market] : orders) {
    ids.push_back(oid);
    coin_of.emplace(oid, market);
  }
  CancelReport report = live::cancel_each(
      ids, [&](const std::string& oid, bool& gone) { cancel_by_id(oid, coin_of.at(oid), &gone); }, kTarget,
      failed_message);
  for (const auto& oid : report.confirmed) forget_order(oid);
  return report;
}

HyperliquidClient::CancelList HyperliquidClient::tracked_open_orders() const {
  // The markets the client placed into, then each market's open orders.
  std::vector<std::string> markets = orders_.with([](const OrderIndex& ix) {
    std::vector<std::string> out;
    for (const auto& [oid, e] : ix.by_oid) out.push_back(e.market);
    return out;
  });
  std::sort(markets.begin(), markets.end());
  markets.erase(std::unique(markets.begin(), markets.end()), markets.end());
  CancelList out;
  std::unordered_set<std::string> listed;
  tracker_.with([&](const live::OrderTracker& t) {
    for (const auto& m : markets)
      for (auto& id : t.orders_for_market(m))
        if (listed.insert(id).second) out.emplace_back(std::move(id), m);
  });
  return out;
}

void HyperliquidClient::add_venue_orders(CancelList& orders, const std::optional<std::string>& coin,
                                         const char* failed_message) {
  json::value listed;
  try {
    listed = query_open_orders();
  } catch (const SdkError& e) {
    // The orders the client tracks are still cancelled.
    ZV_LOG(log::Level::Warn, kTarget, failed_message, log::display("error", e.message()));
    return;
  }
  std::unordered_set<std::string> known;
  for (const auto& o : orders) known.insert(o.first);
  std::size_t added = 0;
  for (const auto& e : listed.get_array()) {
    const auto oid = non_negative_integer(live::member(e, "oid"));
    const auto c = live::as_text(live::member(e, "coin"));
    if (!oid || !c || (coin && *c != *coin)) continue;
    std::string id = std::to_string(*oid);
    if (!known.insert(id).second) continue;
    orders.emplace_back(std::move(id), std::string(*c));
    ++added;
  }
  if (added > 0)
    ZV_LOG(log::Level::Info, kTarget, "hyperliquid: the venue holds open orders the client did not track",
           log::num("count", static_cast<std::uint64_t>(added)));
}

CancelReport HyperliquidClient::cancel_all() {
  // Orders whose reply was lost, or placed before a restart, are open at the
  // venue without being tracked here: the venue's own list reaches them.
  CancelList entries = tracked_open_orders();
  add_venue_orders(entries, std::nullopt, "hyperliquid: cancel_all: could not list the venue's open orders");
  if (entries.empty()) return {};
  CancelReport report = cancel_each(entries, "hyperliquid: cancel_all: individual cancel failed");
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: canceled all orders", log::num("count", report.canceled));
  return report;
}

CancelReport HyperliquidClient::cancel_for_market(const std::string& market_id) {
  CancelList entries;
  std::unordered_set<std::string> listed;
  for (auto& id : tracked_orders(market_id))
    if (listed.insert(id).second) entries.emplace_back(std::move(id), market_id);
  add_venue_orders(entries, market_id, "hyperliquid: cancel_for_market: could not list the venue's open orders");
  if (entries.empty()) return {};
  CancelReport report = cancel_each(entries, "hyperliquid: cancel_for_market: order cancel failed");
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", report.canceled), log::num("total", static_cast<std::uint64_t>(entries.size())));
  return report;
}

}  // namespace zv
