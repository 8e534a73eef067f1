// Fill polling (the trades window) and positions of the IBKR client.
#include "exchanges/ibkr/client.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/fill_paging.hpp"

namespace zv {

namespace {

using log::Level;
namespace json = live::json;
using ibkr::conid_text;
using ibkr::first_id;
using ibkr::multiplier_of;
using ibkr::other_account;
constexpr const char* T = IbkrClient::kTarget;

}  // namespace

std::optional<double> ibkr_parse_trade_time(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash != 8) return std::nullopt;
  const auto date = text.substr(0, 8);
  for (char c : date)
    if (c < '0' || c > '9') return std::nullopt;
  const auto y = brokerage::parse_i64(date.substr(0, 4)), m = brokerage::parse_i64(date.substr(4, 2)),
             d = brokerage::parse_i64(date.substr(6, 2));
  std::string_view time = text.substr(dash + 1);
  if (const auto more = time.find('-'); more != std::string_view::npos) time = time.substr(0, more);
  std::int64_t hms[3];
  for (int i = 0; i < 3; ++i) {
    const auto colon = time.find(':');
    if (i < 2 && colon == std::string_view::npos) return std::nullopt;
    const auto v = brokerage::parse_i64(time.substr(0, colon));
    if (!v || *v < 0) return std::nullopt;
    hms[i] = *v;
    time = colon == std::string_view::npos ? std::string_view() : time.substr(colon + 1);
  }
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31 || hms[0] > 23 || hms[1] > 59 || hms[2] > 59)
    return std::nullopt;
  const auto days = brokerage::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
  return static_cast<double>(days * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2]);
}

std::optional<Fill> IbkrClient::read_trade(const json::value& el, bool& named, bool& has_commission) const {
  named = has_commission = false;
  if (other_account(el, {"account", "acctId", "acct"}, account_id_)) return std::nullopt;
  const double price = brokerage::read_number(live::member(el, "price")).value_or(0.0);
  const double size = brokerage::read_number(live::first_member(el, {"size", "shares"})).value_or(0.0);
  if (!(std::isfinite(price) && price > 0 && std::isfinite(size) && size > 0)) return std::nullopt;
  double ts = 0.0;
  if (const auto* ms = live::member(el, "trade_time_r"); ms && ms->is_number()) {
    ts = brokerage::read_number(ms).value_or(0.0) / 1000.0;
  } else if (const auto t = live::as_text(live::first_member(el, {"trade_time", "tradeTime"}))) {
    ts = ibkr_parse_trade_time(*t).value_or(0.0);
  }
  // The trades window reaches days back: executions from before this
  // client (or of unknown time) are history, not news, unless they may be
  // of an order taken over at a restart (after_start tells, once the
  // trade's order is known).
  if (!(ts >= std::min(start_time_, taken_over_.earliest().value_or(start_time_)))) return std::nullopt;
  Fill f;
  f.market_id = conid_text(live::member(el, "conid"));
  const auto side = live::as_text(live::member(el, "side"));
  f.order_side = !side || ascii_iequals(*side, "B") || ascii_iequals(*side, "BUY") || ascii_iequals(*side, "BOT")
                     ? OrderSide::Buy
                     : OrderSide::Sell;
  f.order_id = first_id(el, {"order_ref", "orderRef", "orderId", "order_id"}).value_or("");
  const auto exec = live::as_text(live::first_member(el, {"execution_id", "executionId"}));
  named = exec && !exec->empty();
  // Without an execution id the trade's own members name it, so a repeat
  // in a later poll's window, or after a restart, is still recognised
  // (a running number would start over and meet the journal's ids).
  f.fill_id = named ? std::string(*exec) : live::hashed_fill_id("ibkr_fill_", el);
  f.side = Side::Long;
  f.price = price;
  f.size = size;
  double fee = 0.0;
  if (const auto* c = live::member(el, "commission")) {
    has_commission = true;
    if (auto t = live::as_text(c)) {
      std::string_view s = *t;
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      fee = live::parse_decimal(s.substr(0, s.find_first_of(" \t"))).value_or(0.0);
    } else {
      fee = brokerage::read_number(c).value_or(0.0);
    }
  }
  f.fee = std::isfinite(fee) ? std::fabs(fee) : 0.0;
  f.timestamp = ts;
  f.exchange = "ibkr";
  f.multiplier = multiplier_of(el, {"sec_type", "secType"});
  return f;
}

std::vector<Fill> IbkrClient::request_fills() {
  const auto doc = brokerage::optional_json(http_.send(make(net::Method::Get, ibkr::trades_path(account_id_))), T,
                                            "ibkr", "fill poll", "fill");
  std::vector<Fill> out;
  if (!doc || !doc->is_array()) return out;
  std::vector<Fill> fresh;
  for (const auto& el : doc->get_array()) {
    bool named = false, has_commission = false;
    auto f = read_trade(el, named, has_commission);
    if (!f) continue;
    if (seen_fills_.with([&](const live::SeenIdSet& s) { return s.contains(f->fill_id); })) continue;
    fresh.push_back(std::move(*f));
  }
  map_order_refs(fresh);
  for (Fill& f : fresh) {
    if (!after_start(f)) continue;
    // Refused ones stay unseen: a later listing that gives them right books
    // them. Another session's or program's order on the account is theirs.
    if (!markets_.admits_ours("ibkr", T, f.fill_id, f.order_id, f.market_id)) continue;
    // Orders here are sized in shares, as their executions are ("size" of
    // GET /iserver/account/trades): held to what the ledger says is left.
    if (!markets_.within_left("ibkr", T, f.fill_id, f.order_id, f.size)) continue;
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(f.fill_id); })) continue;
    out.push_back(std::move(f));
  }
  if (!out.empty())
    ZV_LOG(Level::Info, T, "ibkr: polled new fills", log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

bool IbkrClient::after_start(const Fill& f) const {
  return f.timestamp >= start_time_ || taken_over_.admits(f.order_id, f.timestamp);
}

void IbkrClient::map_order_refs(std::vector<Fill>& fills) {
  // The trades name an order by its order_ref, which for this client's
  // orders is the cOID: the engine knows the order by the venue's id.
  bool unmapped = false;
  coids_.with([&](CoidIndex& m) {
    for (auto& f : fills) {
      if (!f.order_id.starts_with(kCoidPrefix)) continue;
      if (const std::string* id = m.order_of.find(f.order_id)) f.order_id = *id;
      else unmapped = true;
    }
  });
  if (!unmapped) return;
  // Neither placed nor journalled by this client: the session's order list
  // may name it (it keeps finished orders of the session only).
  json::value doc;
  try {
    doc = request_order_list();
  } catch (const SdkError& e) {
    ZV_LOG(Level::Debug, T, "ibkr: order list for trade references failed", log::text("error", e.detail()));
    return;
  }
  const json::value* list = ibkr::listed_orders(doc);
  if (!list || !list->is_array()) return;
  coids_.with([&](CoidIndex& m) {
    for (const auto& el : list->get_array()) {
      const auto ref = live::as_text(live::first_member(el, {"order_ref", "orderRef", "cOID"}));
      const auto id = ibkr::id_text(live::first_member(el, {"orderId", "order_id"}));
      if (ref && id && ref->starts_with(kCoidPrefix) && !m.order_of.contains(std::string(*ref)))
        m.put(std::string(*ref), *id);
    }
    for (auto& f : fills)
      if (f.order_id.starts_with(kCoidPrefix))
        if (const std::string* id = m.order_of.find(f.order_id)) f.order_id = *id;
  });
}

std::optional<std::string> IbkrClient::order_reference(const std::string& order_id) const {
  return coids_.with([&](const CoidIndex& m) { return m.coid_of.get(order_id); });
}

void IbkrClient::resume_order_references(const std::vector<std::pair<std::string, std::string>>& refs) {
  held_at_restart_.hold(held_, refs);
  coids_.with([&](CoidIndex& m) {
    for (const auto& [order_id, coid] : refs)
      if (coid.starts_with(kCoidPrefix) && !m.order_of.contains(coid)) m.put(coid, order_id);
  });
}

bool IbkrClient::rest_poll_due() {
  if (!streaming()) return true;
  const double now = now_unix();
  return reconcile_due_.exchange(false) ||
         last_rest_poll_.with([&](const double& last) { return now - last >= kSafetyPollSecs; });
}

std::vector<Fill> IbkrClient::poll_fills() {
  ensure_stream();
  if (!rest_poll_due()) return pending_fills_.with([](std::vector<Fill>& p) { return std::exchange(p, {}); });
  last_rest_poll_.with([](double& t) { t = now_unix(); });
  return brokerage::drain_fills(
      pending_fills_, T, "ibkr", [this] { return request_fills(); },
      [this](const std::vector<Fill>& fills) {
        // An order stays tracked until its whole size has filled.
        const auto done = open_size_.settle(fills);
        if (!done.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(done); });
      });
}

// ---------------------------------------------------------------------------
// The account stream

void IbkrClient::on_stream_message(const json::value& msg) {
  const std::string topic = live::text_or_empty(live::member(msg, "topic"));
  if (topic == "sts") {
    const json::value* args = live::member(msg, "args");
    if (const auto a = args ? live::as_bool(live::member(*args, "authenticated")) : std::nullopt) {
      // A session that logged out pushes nothing: fills are read over REST
      // until it is back (and then reconciled once).
      if (!*a && !stream_unauthenticated_.exchange(true))
        ZV_LOG(Level::Warn, T, "ibkr: account stream session not authenticated; fills are polled");
      if (*a && stream_unauthenticated_.exchange(false)) reconcile_due_.store(true);
    }
    return;
  }
  const json::value* args = live::member(msg, "args");
  if (!args) return;
  if (topic == "str") {
    on_pushed_trades(*args);
  } else if (topic == "sor") {
    on_pushed_orders(*args);
  }
}

void IbkrClient::on_pushed_trades(const json::value& list) {
  if (!list.is_array()) return;
  std::vector<Fill> fills;
  bool deferred = false;
  for (const auto& el : list.get_array()) {
    bool named = false, has_commission = false;
    auto f = read_trade(el, named, has_commission);
    if (!f) continue;
    // The trades window names this trade as this one does only by its
    // execution id, and carries its commission: a trade without either is
    // left to it. So is one whose order reference only the order list
    // resolves.
    bool mapped = true;
    if (f->order_id.starts_with(kCoidPrefix))
      coids_.with([&](CoidIndex& m) {
        if (const std::string* id = m.order_of.find(f->order_id)) f->order_id = *id;
        else mapped = false;
      });
    if (mapped && !after_start(*f)) continue;
    if (!named || !has_commission || !mapped) {
      if (!seen_fills_.with([&](const live::SeenIdSet& s) { return s.contains(f->fill_id); })) deferred = true;
      continue;
    }
    // An order not known (yet: the push may beat its placement's answer) is
    // left to the trades window, which tells it when it is another's.
    if (!markets_.admits_ours("ibkr", T, f->fill_id, f->order_id, f->market_id, nullptr, true) ||
        !markets_.within_left("ibkr", T, f->fill_id, f->order_id, f->size, true)) {
      deferred = true;
      continue;
    }
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(f->fill_id); })) continue;
    fills.push_back(std::move(*f));
  }
  if (deferred) reconcile_due_.store(true);
  if (!fills.empty()) {
    const auto done = open_size_.settle(fills);
    if (!done.empty()) tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(done); });
    ZV_LOG(Level::Debug, T, "ibkr: fills pushed by the account stream",
           log::num("count", static_cast<std::uint64_t>(fills.size())));
    pending_fills_.with([&](std::vector<Fill>& p) {
      for (Fill& f : fills) p.push_back(std::move(f));
    });
  }
  if (!fills.empty() || deferred) pushed_.wake();
}

bool IbkrClient::tell_order_state(PushedOrderState s) {
  // Only orders this client placed (or was given back at a restart); one it
  // does not know yet may be one whose placement has not answered.
  const bool ours = coids_.with([&](const CoidIndex& m) { return m.coid_of.contains(s.order_id); });
  const std::string order_id = s.order_id;
  const PushedOrderState::Kind kind = s.kind;
  const std::string status = s.reason;
  if (!pushed_.push(std::move(s), ours)) return false;
  order_state_told(order_id, kind, status);
  return true;
}

void IbkrClient::order_state_told(const std::string& order_id, PushedOrderState::Kind kind,
                                  const std::string& status) {
  if (kind != PushedOrderState::Kind::Accepted) {
    // Nothing of it rests: bulk cancels leave it alone.
    tracker_.with([&](live::OrderTracker& t) { t.untrack(order_id); });
    open_size_.forget(order_id);
  }
  ZV_LOG(Level::Debug, T, "ibkr: order state pushed", log::text("order_id", order_id), log::text("status", status));
}

void IbkrClient::release_held_states(const std::string& order_id) {
  const auto told = pushed_.placed(order_id);
  for (const PushedOrderState& s : told) order_state_told(s.order_id, s.kind, s.reason);
  if (!told.empty()) pushed_.wake();
}

void IbkrClient::on_pushed_orders(const json::value& list) {
  if (!list.is_array()) return;
  bool any = false;
  for (const auto& el : list.get_array()) {
    if (other_account(el, {"acct", "acctId", "account"}, account_id_)) continue;
    const auto id = ibkr::id_text(live::first_member(el, {"orderId", "order_id"}));
    const auto status = live::as_text(live::member(el, "status"));
    // Updates carry what changed: one without a status changes no state.
    if (!id || !status) continue;
    PushedOrderState s;
    if (ascii_iequals(*status, "Submitted") || ascii_iequals(*status, "PreSubmitted")) {
      s.kind = PushedOrderState::Kind::Accepted;
    } else if (ascii_iequals(*status, "Cancelled") || ascii_iequals(*status, "ApiCancelled")) {
      s.kind = PushedOrderState::Kind::Cancelled;
    } else if (ascii_iequals(*status, "Inactive")) {
      // The broker or the exchange refused to work it.
      s.kind = PushedOrderState::Kind::Rejected;
    } else {
      continue;  // pending states; Filled is told by its trades
    }
    s.order_id = *id;
    s.reason = std::string(*status);
    if (const auto text = live::as_text(live::first_member(el, {"order_cancellation_reason", "text"})))
      if (!text->empty()) s.reason += ": " + std::string(*text);
    if (const auto* ms = live::member(el, "lastExecutionTime_r"); ms && ms->is_number())
      s.timestamp = brokerage::read_number(ms).value_or(0.0) / 1000.0;
    any = tell_order_state(std::move(s)) || any;
  }
  if (any) pushed_.wake();
}

std::vector<Position> IbkrClient::fetch_positions() {
  check_account();
  std::vector<Position> out;
  for (int page = 0; page < 100; ++page) {
    const auto doc = brokerage::optional_json(
        http_.send(make(net::Method::Get, "/portfolio/" + account_id_ + "/positions/" + std::to_string(page))), T,
        "ibkr", "position fetch", "position", false, {log::num("page", page)});
    if (!doc || !doc->is_array() || doc->get_array().empty()) break;
    for (const auto& row : doc->get_array()) {
      const double size = brokerage::read_number(live::member(row, "position")).value_or(0.0);
      if (size == 0 || std::isnan(size)) continue;
      Position p;
      p.market_id = conid_text(live::member(row, "conid"));
      p.side = Side::Long;
      p.size = size;
      const auto avg = brokerage::read_number(live::member(row, "avgPrice"));
      p.avg_entry_price = avg && std::isfinite(*avg) && *avg > 0
                              ? *avg
                              : brokerage::read_number(live::member(row, "avgCost")).value_or(0.0);
      p.unrealized_pnl = brokerage::read_number(live::member(row, "unrealizedPnl")).value_or(0.0);
      p.exchange = "ibkr";
      p.multiplier = multiplier_of(row, {"assetClass", "sec_type", "secType"});
      out.push_back(std::move(p));
    }
  }
  if (!out.empty())
    ZV_LOG(Level::Info, T, "ibkr: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
