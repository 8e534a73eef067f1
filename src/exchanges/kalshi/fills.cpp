// Fill polling and fill mapping of the Kalshi client.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/kalshi/netting.hpp"
#include "exchanges/live/civil_time.hpp"
#include "exchanges/live/fill_paging.hpp"
#include "exchanges/live/json_fetch.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::kalshi";
// What an order may lack and still count as fully filled.
constexpr double kFilledTolerance = 1e-9;

namespace json = live::json;

double iso_time(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return 0.0;
  const auto date = live::split(text.substr(0, t), '-');
  std::string_view clock = text.substr(t + 1);
  double fraction = 0.0;
  if (const auto dot = clock.find('.'); dot != std::string_view::npos) {
    fraction = live::parse_decimal("0." + std::string(clock.substr(dot + 1))).value_or(0.0);
    clock = clock.substr(0, dot);
  }
  const auto hms = live::split(clock, ':');
  if (date.size() < 3 || hms.size() < 3) return 0.0;
  const auto y = live::parse_int(date[0]), mo = live::parse_int(date[1]), d = live::parse_int(date[2]);
  const auto h = live::parse_int(hms[0]), mi = live::parse_int(hms[1]), s = live::parse_int(hms[2]);
  if (!y || !mo || !d || !h || !mi || !s) return 0.0;
  if (*y < -1'000'000 || *y > 1'000'000) return 0.0;
  if (!live::valid_date(*y, *mo, *d)) return 0.0;
  if (*h < 0 || *h > 23 || *mi < 0 || *mi > 59 || *s < 0 || *s > 59) return 0.0;
  const std::int64_t secs = live::days_from_civil(*y, *mo, *d) * 86'400 + *h * 3'600 + *mi * 60 + *s;
  return static_cast<double>(secs) + fraction;
}

// Dollars under `dollars` when above 0, else cents under the first present key.
double dollars_or_cents(const json::value& f, std::string_view dollars, std::initializer_list<std::string_view> cents) {
  const double d = live::number_or_zero(live::member(f, dollars));
  if (d > 0.0) return d;
  return live::number_or_zero(live::first_member(f, cents)) / 100.0;
}

// A price in dollars under `key`: nothing when absent, NaN when present but
// not a number (never read past: another field would book a price the venue
// did not say).
std::optional<double> dollars_member(const json::value& o, std::string_view key) {
  const json::value* v = live::member(o, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return live::number_or_zero(v);
  if (const auto text = live::as_text(v))
    if (const auto d = live::parse_decimal(*text); d && std::isfinite(*d)) return *d;
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

namespace kalshi {

double fill_time(const json::value* v) {
  if (!v) return 0.0;
  if (v->is_number()) return live::number_or_zero(v);
  const auto text = live::as_text(v);
  if (!text) return 0.0;
  if (const auto n = live::parse_decimal(*text)) return *n;
  return iso_time(*text);
}

std::optional<Direction> read_direction(const json::value& o, std::string* why) {
  const auto said = [&](const char* what) {
    if (why) *why = what;
    return std::nullopt;
  };
  // Kalshi's "Order direction (outcome_side and book_side)" page
  // (docs.kalshi.com/getting_started/order_direction; kalshi_python_sync
  // 3.34.0 models/fill.py, order.py): one bit in two words, outcome_side
  // yes|no and book_side bid|ask, bid being yes. A yes is a bid for YES
  // (a YES bought or a NO sold), a no an ask. Either is enough; two that
  // disagree tell nothing.
  const json::value* outcome = live::member(o, "outcome_side");
  const json::value* book = live::member(o, "book_side");
  if ((outcome && !outcome->is_null()) || (book && !book->is_null())) {
    std::optional<bool> bid;
    if (outcome && !outcome->is_null()) {
      const auto t = live::as_text(outcome);
      if (!t || !(ascii_iequals(*t, "yes") || ascii_iequals(*t, "no"))) return said("outcome_side is not yes or no");
      bid = ascii_iequals(*t, "yes");
    }
    if (book && !book->is_null()) {
      const auto t = live::as_text(book);
      if (!t || !(ascii_iequals(*t, "bid") || ascii_iequals(*t, "ask"))) return said("book_side is not bid or ask");
      if (bid && *bid != ascii_iequals(*t, "bid")) return said("outcome_side and book_side disagree");
      bid = ascii_iequals(*t, "bid");
    }
    return Direction{Side::Yes, *bid ? OrderSide::Buy : OrderSide::Sell};
  }
  // Older messages: the deprecated (action, side) pair in the order's own
  // terms, or the stream's purchased_side (the outcome bought).
  const auto side = live::as_text(live::member(o, "side"));
  const auto action = live::as_text(live::member(o, "action"));
  const auto is = [](const std::optional<std::string_view>& t, std::string_view word) {
    return t && ascii_iequals(*t, word);
  };
  if ((is(side, "yes") || is(side, "no")) && (is(action, "buy") || is(action, "sell")))
    return Direction{is(side, "yes") ? Side::Yes : Side::No, is(action, "buy") ? OrderSide::Buy : OrderSide::Sell};
  const auto purchased = live::as_text(live::member(o, "purchased_side"));
  if (is(purchased, "yes") || is(purchased, "no"))
    return Direction{Side::Yes, is(purchased, "yes") ? OrderSide::Buy : OrderSide::Sell};
  return said("no outcome_side, book_side or (action, side)");
}

double price_on(const json::value& o, Side side, std::string* why) {
  // yes_price_dollars / no_price_dollars (fixed-point texts), the other
  // side's as 1 - it, and only without either the older whole cents.
  const char* own = side == Side::Yes ? "yes_price_dollars" : "no_price_dollars";
  const char* other = side == Side::Yes ? "no_price_dollars" : "yes_price_dollars";
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  if (const auto d = dollars_member(o, own)) {
    if (!std::isfinite(*d) && why) *why = std::string(own) + " does not read as a number";
    return *d;
  }
  if (const auto d = dollars_member(o, other)) {
    if (!std::isfinite(*d)) {
      if (why) *why = std::string(other) + " does not read as a number";
      return nan;
    }
    return other_side_price(*d);
  }
  const json::value* cents = live::first_member(o, {side == Side::Yes ? "yes_price" : "no_price", "price"});
  if (!cents) {
    if (why) *why = "no price";
    return nan;
  }
  return live::number_or_zero(cents) / 100.0;
}

bool names_fee(const json::value& fill) {
  for (const char* key : {"fee_cost", "fee", "taker_fee"}) {
    const json::value* v = live::member(fill, key);
    if (v && (v->is_number() || (v->is_string() && live::parse_decimal(std::string_view(v->get_string())))))
      return true;
  }
  return false;
}

}  // namespace kalshi

bool KalshiClient::read_fill(const json::value& f, std::vector<Fill>& out, bool from_history) {
  // Fills come newest first: one older than the history's start (the
  // construction time or the journal's newest fill) ends the poll, so a new
  // client does not replay them. A pushed fill is new whatever its time
  // says (the stream's is in whole seconds).
  const double time = kalshi::fill_time(live::first_member(f, {"created_time", "ts"}));
  // But for those of an order adopted at a restart, since its placing.
  if (from_history && time > 0.0 && time < history_start_ &&
      !taken_over_.admits(live::text_or_empty(live::member(f, "order_id")), time))
    return false;
  // trade_id is the venue's older name of the same id, the one its stream gives.
  auto fill_id = book_.first_sighting(
      live::text_or_empty(live::first_member(f, {"fill_id", "trade_id", "id"})), "kalshi_fill_", f);
  if (!fill_id) return false;
  Fill fill;
  fill.fill_id = std::move(*fill_id);
  fill.order_id = live::text_or_empty(live::member(f, "order_id"));
  fill.market_id = live::text_or_empty(live::member(f, "ticker"));
  // Its direction and price are read, never assumed: a fill that does not
  // say them is left to the reconciliation with the venue's positions
  // (true: it was met, the walk through the listing goes on).
  std::string why;
  const auto direction = kalshi::read_direction(f, &why);
  if (direction) {
    fill.side = direction->side;
    fill.order_side = direction->order_side;
    fill.price = kalshi::price_on(f, fill.side, &why);
  }
  if (!direction || !std::isfinite(fill.price)) {
    ZV_LOG(log::Level::Warn, kTarget, "kalshi: fill refused, left to the reconciliation with the venue's positions",
           log::text("reason", why), log::text("fill_id", fill.fill_id), log::text("order_id", fill.order_id),
           log::text("market", fill.market_id));
    return true;
  }
  const double fp = live::number_or_zero(live::member(f, "count_fp"));
  const double c = live::number_or_zero(live::member(f, "count"));
  fill.size = std::isnan(fp) ? (std::isnan(c) ? 0.0 : c) : (std::isnan(c) ? fp : std::max(fp, c));
  fill.timestamp = time;
  fill.fee = dollars_or_cents(f, "fee_cost", {"fee", "taker_fee"});
  if (!kalshi::names_fee(f))
    ZV_LOG(log::Level::Warn, kTarget, "kalshi: listed fill names no fee; booked at fee 0, check the account's fees",
           log::text("fill_id", fill.fill_id), log::text("order_id", fill.order_id));
  const auto taker = live::as_bool(live::member(f, "is_taker"));
  fill.is_maker = taker ? !*taker : false;
  fill.exchange = "kalshi";
  fill.multiplier = 1.0;
  out.push_back(std::move(fill));
  return true;
}

std::vector<Fill> KalshiClient::fetch_fills(std::vector<std::string>* listed) {
  if (!api_key_id_ || !key_) {
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: skipping fill poll (no auth configured)");
    return {};
  }
  std::vector<Fill> fills = live::poll_fill_pages(
      {"kalshi", kTarget, options_.max_fill_pages},
      [&](const std::string& cursor) {
        std::string path = "/portfolio/fills";
        if (!cursor.empty()) {
          path.push_back('?');
          path += live::form_query({{"cursor", cursor}});
        }
        return http_->send(signed_request(net::Method::Get, path, "/trade-api/v2/portfolio/fills", {}));
      },
      [&](const json::value& f, std::vector<Fill>& out) {
        if (listed) {
          // named as read_fill names it, a fill without an id by its content
          std::string id = live::text_or_empty(live::first_member(f, {"fill_id", "trade_id", "id"}));
          listed->push_back(id.empty() ? live::hashed_fill_id("kalshi_fill_", f) : std::move(id));
        }
        return read_fill(f, out);
      });
  // The pages are read newest first.
  if (listed) std::reverse(listed->begin(), listed->end());
  return fills;
}

namespace {

// A NO order placed as its YES mirror: the fill in the order's own terms
// (buying NO at p is selling YES at 1 - p).
void as_no_fill(Fill& f) {
  f.side = Side::No;
  f.price = kalshi::other_side_price(f.price);
  f.order_side = f.order_side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
}

// The fills, oldest first, each told against what the engine holds when it
// reaches it: the holding read once per market, then moved by the fills
// before it in this batch.
std::vector<Fill> netted(std::vector<Fill> fills, const Exchange::HeldLookup& held) {
  struct Held {
    double yes, no;
    void apply(const Fill& f) {
      double& h = f.side == Side::Yes ? yes : no;
      h = f.order_side == OrderSide::Buy ? h + f.size : std::max(h - f.size, 0.0);
    }
  };
  std::unordered_map<std::string, Held> by_market;
  std::vector<Fill> out;
  out.reserve(fills.size());
  for (Fill& f : fills) {
    auto it = by_market.find(f.market_id);
    if (it == by_market.end())
      it = by_market.emplace(f.market_id, Held{held(f.market_id, Side::Yes), held(f.market_id, Side::No)}).first;
    std::optional<Fill> opening = kalshi::net_fill(f, it->second.yes, it->second.no);
    it->second.apply(f);
    out.push_back(std::move(f));
    if (opening) {
      it->second.apply(*opening);
      out.push_back(std::move(*opening));
    }
  }
  return out;
}

// Whether a fill the venue reported can be booked against `placed`, the
// order it names (null: an order this client does not track, whose market
// and size it cannot hold the fill to). A fill of another market than its
// order's, of a size that is not a finite amount within what the order has
// left, or at a price outside (0, 1) is refused with a WARN naming it; the
// venue's positions, read at reconciliation, say what it really holds.
// `order_market`: the market of an order finished on arrival (not tracked:
// its market is known, not what it has left).
template <class Placed>
bool bookable(const Placed* placed, const std::string* order_market, const Fill& f) {
  if (placed) order_market = &placed->market;
  const char* why = nullptr;
  if (!(std::isfinite(f.size) && f.size > 0.0)) {
    why = "size is not a positive finite number";
  } else if (!(std::isfinite(f.price) && f.price > 0.0 && f.price < 1.0)) {
    why = "price is not between 0 and 1";
  } else if (order_market && f.market_id != *order_market) {
    why = "market is not its order's";
  } else if (placed && f.size > placed->size - placed->filled + kFilledTolerance) {
    why = "size is more than its order has left";
  }
  if (!why) return true;
  ZV_LOG(log::Level::Warn, kTarget, "kalshi: fill refused, left to the reconciliation with the venue's positions",
         log::text("reason", why), log::text("fill_id", f.fill_id), log::text("order_id", f.order_id),
         log::text("market", f.market_id), log::text("order_market", order_market ? *order_market : std::string()),
         log::num("size", f.size), log::num("left", placed ? placed->size - placed->filled : -1.0),
         log::num("price", f.price));
  return false;
}

// Fills the listing found merged with fills the stream pushed meanwhile, in
// the order the venue made them: netting restates each fill against the
// holding before it, so a closing fill booked ahead of the opening one it
// closes would be told wrong. The listing's order rules for every fill it
// shows, a pushed one too (the stream got it first, the listing still places
// it); a pushed fill it does not show is newer than the listing, unless its
// second is before the oldest listed fill (beyond the pages read).
std::vector<Fill> in_venue_order(std::vector<Fill> listed_new, std::vector<Fill> pushed,
                                 const std::vector<std::string>& listed) {
  std::unordered_map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (!listed[i].empty()) rank.try_emplace(listed[i], i);
  const auto second = [](const Fill& f) { return std::isfinite(f.timestamp) ? std::floor(f.timestamp) : 0.0; };
  double oldest = 0.0;
  for (const Fill& f : listed_new) oldest = oldest == 0.0 ? second(f) : std::min(oldest, second(f));
  std::vector<Fill> older, placed, newer;
  for (Fill& f : listed_new) placed.push_back(std::move(f));
  for (Fill& f : pushed) {
    if (rank.contains(f.fill_id)) placed.push_back(std::move(f));
    else if (second(f) < oldest) older.push_back(std::move(f));
    else newer.push_back(std::move(f));
  }
  const auto where = [&](const Fill& f) {
    const auto it = rank.find(f.fill_id);
    return it == rank.end() ? listed.size() : it->second;
  };
  std::stable_sort(placed.begin(), placed.end(), [&](const Fill& a, const Fill& b) { return where(a) < where(b); });
  std::vector<Fill> out = std::move(older);
  out.insert(out.end(), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
  out.insert(out.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
  return out;
}

}  // namespace

std::vector<Fill> KalshiClient::poll_fills() {
  std::vector<Fill> fresh;
  std::vector<std::string> listed;
  if (rest_poll_due()) {
    last_rest_poll_.with([](double& t) { t = now_unix(); });
    try {
      fresh = fetch_fills(&listed);
      listing_seen(listed);
    } catch (const SdkError& e) {
      // A reconciliation that failed is made at the next poll.
      if (user_stream_) reconcile_due_.store(true);
      ZV_LOG(log::Level::Warn, kTarget, "kalshi: fill polling error", log::text("error", e.message()));
    }
  }
  if (std::vector<Fill> pushed = take_pushed_fills(); !pushed.empty()) {
    if (!fresh.empty()) fresh = in_venue_order(std::move(fresh), std::move(pushed), listed);
    else fresh.insert(fresh.end(), std::make_move_iterator(pushed.begin()), std::make_move_iterator(pushed.end()));
  }
  // A fill the engine already booked (the journal's, listed again after a
  // restart) is counted once: not again against what its order has left.
  if (const live::OwnOrders* ledger = own_orders())
    std::erase_if(fresh, [&](const Fill& f) { return ledger->booked(f.order_id, f.fill_id); });
  // An order leaves the tracker only once its fills cover its size: a
  // partly filled order is still live and must stay cancellable. What no
  // order of ours could have made is refused here, before it is booked.
  std::vector<Fill> fills = book_.settle_checked(
      std::move(fresh),
      [&](const Placed* p, const Fill& f) {
        if (p) return bookable(p, nullptr, f);
        std::optional<std::string> market = closed_markets_.with([&](const auto& m) { return m.get(f.order_id); });
        // Neither placed nor resumed here: ours only when the engine's
        // ledger holds it (another session's or program's otherwise).
        if (!market) {
          if (!owned_.admits_ours("kalshi", kTarget, f.fill_id, f.order_id, f.market_id)) return false;
          // Held to what the ledger says it has left, its other fills once.
          if (const live::OwnOrders* ledger = own_orders())
            if (const std::optional<live::OwnOrder> own = ledger->find(f.order_id)) {
              const Placed held{own->market, own->size,
                                own->size - ledger->left(f.order_id, f.fill_id).value_or(own->size), own->side};
              return bookable(&held, nullptr, f);
            }
          market = owned_.market_of(f.order_id);
        }
        return bookable(p, market ? &*market : nullptr, f);
      },
      [](Placed& p, Fill& f) {
    if (p.side == Side::No && f.side == Side::Yes) as_no_fill(f);
    if (std::isfinite(f.size) && f.size > 0.0) p.filled += f.size;
    return p.filled >= p.size - kFilledTolerance;
  });
  // A NO order the venue filled whole on arrival was never tracked: its
  // fills are told in its terms all the same.
  no_orders_.with([&](const auto& m) {
    for (Fill& f : fills)
      if (f.side == Side::Yes && m.contains(f.order_id)) as_no_fill(f);
  });
  if (holding_ && !fills.empty()) fills = netted(std::move(fills), holding_);
  return fills;
}

void KalshiClient::adopt_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) taken_over_.note(o.id, o.created_at, history_start_);
  resume_orders(orders);
}

void KalshiClient::resume_orders(const std::vector<Order>& orders) {
  held_at_restart_.note(orders);
  // A NO order went out as its YES mirror: its fills come back as YES and
  // are turned into its own terms only when the order is known as NO.
  for (const Order& o : orders) {
    if (o.id.empty() || book_.knows(o.id)) continue;
    if (o.side == Side::No) no_orders_.with([&](auto& m) { m.put(o.id, true); });
    book_.track(o.id, Placed{o.market_id, o.size, o.filled_size, o.side});
    record_ours(o.id);
  }
}

}  // namespace zv
