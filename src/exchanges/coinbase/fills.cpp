// Fill polling and positions (account balances) of the Coinbase client.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/live/civil_time.hpp"
#include "exchanges/live/fill_paging.hpp"
#include "exchanges/live/json_fetch.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::coinbase";

namespace json = live::json;

// Digits past 18 are refused outright (no field of a time text is that long).
std::optional<std::int64_t> parse_int(std::string_view s) { return live::parse_int(s, 18); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

namespace coinbase {

double parse_trade_time(std::string_view text) {
  if (const auto n = live::parse_decimal(text)) return *n;
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::int64_t offset_secs = 0;
  if (!text.empty() && text.back() == 'Z') {
    text.remove_suffix(1);
  } else if (text.size() > 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
             text[text.size() - 3] == ':') {
    // The offset is applied: 10:00+05:00 is 05:00 UTC.
    const auto oh = parse_int(text.substr(text.size() - 5, 2));
    const auto om = parse_int(text.substr(text.size() - 2, 2));
    if (!oh || !om || *oh < 0 || *om < 0 || *oh > 23 || *om > 59) return 0.0;
    offset_secs = (*oh * 3600 + *om * 60) * (text[text.size() - 6] == '-' ? -1 : 1);
    text.remove_suffix(6);
  }
  const auto t = text.find('T');
  if (t == std::string_view::npos) return 0.0;
  const auto date = live::split(text.substr(0, t), '-');
  if (date.size() < 3) return 0.0;
  const auto y = parse_int(date[0]), mo = parse_int(date[1]), d = parse_int(date[2]);
  if (!y || !mo || !d) return 0.0;
  std::string_view clock = text.substr(t + 1);
  double fraction = 0.0;
  if (const auto dot = clock.find('.'); dot != std::string_view::npos) {
    fraction = live::parse_decimal("0." + std::string(clock.substr(dot + 1))).value_or(0.0);
    clock = clock.substr(0, dot);
  }
  const auto hms = live::split(clock, ':');
  auto clock_field = [&](std::size_t i) -> std::int64_t {
    if (i >= hms.size()) return 0;
    return parse_int(hms[i]).value_or(0);
  };
  const std::int64_t h = clock_field(0), mi = clock_field(1), s = clock_field(2);
  if (*y < -1'000'000 || *y > 1'000'000) return 0.0;
  if (!live::valid_date(*y, *mo, *d)) return 0.0;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return 0.0;
  const std::int64_t secs = live::days_from_civil(*y, *mo, *d) * 86'400 + h * 3'600 + mi * 60 + s - offset_secs;
  return static_cast<double>(secs) + fraction;
}

}  // namespace coinbase

live::Listed CoinbaseClient::read_fill(const json::value& f, std::vector<Fill>& out, double reach, double& ts) {
  const auto when = live::as_text(live::member(f, "trade_time"));
  ts = when ? coinbase::parse_trade_time(*when) : 0.0;
  const double price = live::number_or_zero(live::member(f, "price"));
  const double size = live::number_or_zero(live::member(f, "size"));
  if (!(std::isfinite(price) && price > 0.0 && std::isfinite(size) && size > 0.0)) return live::Listed::New;
  // Fills come newest first: one from before the history's start (or the
  // placing of an order taken over since the last listing), or of no
  // readable time, ends the paging.
  if (!(ts >= reach)) return live::Listed::Past;
  std::string order_id = live::text_or_empty(live::member(f, "order_id"));
  std::string product = live::text_or_empty(live::member(f, "product_id"));
  // A fill sent without an id is named by its content.
  std::string fill_id = live::text_or_empty(live::member(f, "trade_id"));
  if (fill_id.empty()) fill_id = live::hashed_fill_id("coinbase_fill_", f);
  // A refused fill, read once: met again, it is known.
  const auto read_once = [&] {
    std::string key = fill_id;
    key.append("|").append(order_id).append("|").append(product);
    return read_refused_.with([&](live::SeenIdSet& s) { return s.insert(key); }) ? live::Listed::New
                                                                                 : live::Listed::Known;
  };
  // Before the history's start only an order taken over has news.
  if (!(ts >= fills_since_) && !taken_over_.admits(order_id, ts)) return read_once();
  Fill fill;
  fill.fill_id = fill_id;
  fill.order_id = std::move(order_id);
  fill.market_id = std::move(product);
  fill.side = Side::Long;
  const auto side = live::as_text(live::member(f, "side"));
  fill.order_side = !side || (side->size() == 3 && ascii_iequals(*side, "buy")) ? OrderSide::Buy : OrderSide::Sell;
  fill.price = price;
  fill.size = size;
  fill.fee = live::number_or_zero(live::member(f, "commission"));
  fill.timestamp = ts;
  fill.is_maker = false;
  fill.exchange = "coinbase";
  fill.multiplier = 1.0;
  if (!markets_.knows(fill.order_id)) {
    const live::Listed met = read_once();
    switch (refuse_unknown(fill, met == live::Listed::New)) {
      case Unknown::Ours:  // its order became ours meanwhile: read as listed
        break;
      case Unknown::Parked:
        ZV_LOG(log::Level::Debug, kTarget, "coinbase: fill of an order not known parked while a placement is unanswered",
               log::text("fill_id", fill_id), log::text("order_id", fill.order_id));
        return met;
      case Unknown::Theirs:
        // Another session's or program's order on the account is theirs (told once).
        markets_.admits_ours("coinbase", kTarget, fill_id, fill.order_id, fill.market_id);
        return met;
    }
  }
  // Our order's id on another product: told, and not booked.
  if (!markets_.admits("coinbase", kTarget, fill_id, fill.order_id, fill.market_id)) return read_once();
  // Held to what the ledger says its order has left. This client sizes every
  // order in the base (base_size, market orders too), as fills are ("size"
  // of GET /orders/historical/fills); a listed order sized in the quote reads
  // as size 0 (list_open_orders) and is not held here.
  if (!markets_.within_left("coinbase", kTarget, fill_id, fill.order_id, size)) return read_once();
  // Nor on the other side than the order's, when that is known; one that
  // names no side takes the order's.
  if (const std::optional<OrderSide> placed = watched_side(fill.order_id)) {
    const char* want = *placed == OrderSide::Buy ? "BUY" : "SELL";
    if (side && !ascii_iequals(*side, want)) {
      const live::Listed met = read_once();
      if (met == live::Listed::New)
        ZV_LOG(log::Level::Warn, kTarget, "coinbase: fill names an order of this client's on the other side; refused",
               log::text("fill_id", fill_id), log::text("order_id", fill.order_id), log::text("side", *side),
               log::text("order_side", want));
      return met;
    }
    fill.order_side = *placed;
  }
  auto seen = book_.first_sighting(fill_id, "coinbase_fill_", f);
  if (!seen) return live::Listed::Known;
  out.push_back(std::move(fill));
  return live::Listed::New;
}

CoinbaseClient::Unknown CoinbaseClient::refuse_unknown(const Fill& fill, bool first) {
  std::size_t dropped = 0;
  const Unknown out = parked_.with([&](Parked& p) {
    // Under the parking lock, which own_order takes after noting the order:
    // a fill is either seen as ours here or found parked there.
    if (markets_.knows(fill.order_id)) return Unknown::Ours;
    if (placing_.load(std::memory_order_acquire) == 0 && held_.empty()) return Unknown::Theirs;
    std::vector<Fill>* kept = p.by_order.find(fill.order_id);
    if (!first) return kept ? Unknown::Parked : Unknown::Theirs;
    // Past the bound the oldest orders' fills go, told below.
    while (p.count >= kParkedFills && !p.by_order.keys().empty()) {
      const std::string oldest = p.by_order.keys().front();
      if (const std::vector<Fill>* gone = p.by_order.find(oldest)) {
        dropped += gone->size();
        p.count -= gone->size();
      }
      p.by_order.erase(oldest);
    }
    kept = p.by_order.find(fill.order_id);
    if (!kept) {
      p.by_order.put(fill.order_id, {});
      kept = p.by_order.find(fill.order_id);
    }
    kept->push_back(fill);
    ++p.count;
    return Unknown::Parked;
  });
  if (dropped > 0)
    ZV_LOG(log::Level::Warn, kTarget, "coinbase: parked fills of orders not known dropped past the bound",
           log::num("count", static_cast<std::uint64_t>(dropped)));
  return out;
}

void CoinbaseClient::own_order(const std::string& order_id, const std::string& market, bool this_run) {
  markets_.note(order_id, market, this_run);
  parked_.with([&](Parked& p) {
    std::vector<Fill>* kept = p.by_order.find(order_id);
    if (!kept) return;
    p.count -= kept->size();
    for (Fill& f : *kept) p.released.push_back(std::move(f));
    p.by_order.erase(order_id);
  });
}

std::vector<Fill> CoinbaseClient::released_fills() {
  std::size_t dropped = 0;
  std::vector<Fill> released = parked_.with([&](Parked& p) {
    // With nothing of ours unanswered, what is parked is another's.
    if (placing_.load(std::memory_order_acquire) == 0 && held_.empty() && p.by_order.size() > 0) {
      dropped = p.count;
      p.by_order.clear();
      p.count = 0;
    }
    return std::exchange(p.released, {});
  });
  if (dropped > 0)
    ZV_LOG(log::Level::Warn, kTarget,
           "coinbase: parked fills refused, their orders never became this client's (another session's or program's)",
           log::num("count", static_cast<std::uint64_t>(dropped)));
  std::vector<Fill> out;
  for (Fill& f : released) {
    if (!markets_.admits("coinbase", kTarget, f.fill_id, f.order_id, f.market_id)) continue;
    if (!book_.first_sighting(f.fill_id, "coinbase_fill_", live::json::value())) continue;
    ZV_LOG(log::Level::Info, kTarget, "coinbase: parked fill booked, its order is known now",
           log::text("fill_id", f.fill_id), log::text("order_id", f.order_id));
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Fill> CoinbaseClient::fetch_fills() {
  const std::optional<double> unread = taken_over_.unread();
  const double reach = unread ? std::min(*unread, fills_since_) : fills_since_;
  // In the venue's own order, newest created first, paged by its cursor
  // (limit=100, its default page): no sort_by, whose pages it calls unstable.
  // A fill stamped past the venue's time does not steer where walks end.
  live::FillWalks::Poll listed = walks_.poll(
      {"coinbase", kTarget, options_.max_pages, [this] { return latest_credible(); }},
      [&](const std::string& cursor) {
        std::string path = "/orders/historical/fills?limit=100";
        if (!cursor.empty()) path += "&cursor=" + net::percent_encode(cursor);
        net::HttpResult res = http_->send(authed(net::Method::Get, path, {}));
        note_venue_time(res);
        return res;
      },
      [&](const json::value& f, std::vector<Fill>& out, double& ts) { return read_fill(f, out, reach, ts); },
      unread.has_value());
  // Orders taken over count from their placing until a listing read back that far.
  if (unread && listed.read_through) taken_over_.read_through(*unread);
  for (Fill& f : released_fills()) listed.fills.push_back(std::move(f));
  return std::move(listed.fills);
}

std::vector<Position> CoinbaseClient::fetch_positions() {
  const auto doc =
      live::fetch_document(http_->send(authed(net::Method::Get, "/accounts", {})), "coinbase", "account", kTarget);
  if (!doc) return {};
  const json::value* accounts = live::member(*doc, "accounts");
  std::vector<Position> out;
  if (!accounts || !accounts->is_array()) return out;
  for (const auto& a : accounts->get_array()) {
    const auto currency = live::as_text(live::member(a, "currency"));
    const json::value* avail = live::member(a, "available_balance");
    const json::value* hold = live::member(a, "hold");
    const double sum = live::number_or_zero(avail ? live::member(*avail, "value") : nullptr) +
                       live::number_or_zero(hold ? live::member(*hold, "value") : nullptr);
    if (sum == 0.0 || std::isnan(sum) || (currency && *currency == "USD")) continue;
    Position p;
    p.market_id = currency ? std::string(*currency) : std::string();
    p.side = Side::Long;
    p.size = sum;
    p.exchange = "coinbase";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  live::log_positions_fetched("coinbase", kTarget, out.size());
  return out;
}

}  // namespace zv
