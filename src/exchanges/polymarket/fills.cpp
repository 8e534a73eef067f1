// Fill polling: the account's trades from GET /data/trades, page by page,
// turned into fills once each.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/client.hpp"
#include "exchanges/sim/fees.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";
constexpr std::uint32_t kMaxPages = 50;
// Trade times further ahead of the clock than this are not believed: one
// such time would move the watermark past every later trade.
constexpr double kFutureSlackSecs = 86'400.0;
// What an order may lack and still count as fully filled (sizes carry six
// decimals at the venue).
constexpr double kFilledTolerance = 1e-9;
// With the user channel up, fills are still listed over REST this often,
// in case the channel missed one.
constexpr double kSafetyPollSecs = 60.0;
// A booked trade the venue has neither confirmed nor failed after this long
// is no longer followed (the listing would otherwise reach back forever).
constexpr double kUnsettledForSecs = 86'400.0;

bool is_failed(const live::json::value& trade) {
  const auto status = live::as_text(live::member(trade, "status"));
  return status && ascii_iequals(*status, "failed");
}

// CONFIRMED and FAILED are the venue's final word on a trade; MATCHED,
// MINED, RETRYING (or none given) may still end either way.
bool is_confirmed(const live::json::value& trade) {
  const auto status = live::as_text(live::member(trade, "status"));
  return status && ascii_iequals(*status, "confirmed");
}

namespace json = live::json;

// When a trade was matched (unix seconds), as the listing and the channel give it.
double trade_time(const json::value& trade) {
  return live::number_or_zero(live::first_member(trade, {"match_time", "matchTime", "timestamp"}));
}

std::string after_param(double watermark) {
  // Whole seconds below the watermark, saturating, never below zero.
  std::uint64_t whole;
  if (!(watermark > 0.0))
    whole = 0;
  else if (watermark >= 18446744073709551616.0)
    whole = std::numeric_limits<std::uint64_t>::max();
  else
    whole = static_cast<std::uint64_t>(watermark);
  return std::to_string(whole == 0 ? 0 : whole - 1);
}

// The fee rate a trade reports: "fee_rate_bps" as a number or a numeric
// text, in basis points; 0 when it has none that reads.
double fee_rate_bps(const json::value* bps) {
  if (!bps) return 0.0;
  if (bps->is_number()) return live::number_or_zero(bps);
  if (const auto t = live::as_text(bps))
    if (const auto v = live::parse_decimal(*t)) return *v;
  return 0.0;
}

}  // namespace

namespace polymarket {

namespace {
// The venue's schedule from the one table of them.
const FeeModel& fee_schedule() {
  static const FeeModel schedule = [] {
    for (const VenueFeeModel& v : venue_fee_models())
      if (std::string_view(v.venue) == "polymarket") return v.model;
    throw std::logic_error("no polymarket fee schedule");
  }();
  return schedule;
}
}  // namespace

double default_fee_exponent() { return fee_schedule().exponent; }

double taker_fee(double size, double price, double rate, double exponent) {
  if (!(rate > 0.0) || !(size > 0.0) || !(price > 0.0 && price < 1.0)) return 0.0;
  if (!std::isfinite(exponent) || exponent < 0.0) return 0.0;
  // At the rate the trade reports and the market's exponent.
  FeeModel model = fee_schedule();
  model.taker = rate;
  model.exponent = exponent;
  const double fee = model.rounded(model.raw(price, size, false));
  return std::isfinite(fee) ? fee : 0.0;
}

std::string canonical_token(std::string_view text) {
  try {
    return crypto::uint256_to_decimal(crypto::parse_uint256_decimal_strict(text));
  } catch (const std::exception&) {
    return std::string(text);
  }
}

}  // namespace polymarket

struct PolymarketClient::PollOutcome {
  std::vector<Fill> fills;
  // The key of the trade each fill came from.
  std::vector<std::string> fill_trades;
  // The key of every trade the listing showed, in the order they happened.
  std::vector<std::string> met;
};

struct PolymarketClient::TradeContext {
  double watermark = 0.0;
  double max_ts = 0.0;
  double latest_believable = 0.0;
  // The user channel's trade: its taker fee rate may be missing.
  bool pushed = false;
  // Something pushed is left to a listing, which is due now.
  bool list_due = false;
  std::vector<Fill> fills;
  std::vector<std::string> fill_trades;  // the key of each fill's trade
  std::vector<std::string> met;          // the key of every trade read, in reading order
};

// One execution of ours a trade names.
struct PolymarketClient::Candidate {
  std::string order_id;
  std::string token;  // as the trade names it, canonical decimal when it reads as one
  double price = 0.0;
  double size = 0.0;
  // What the size may not exceed besides the order's own remainder (an
  // order of the account this client does not know: the trade's size).
  double bound = HUGE_VAL;
  bool maker = false;
  bool known = false;  // placed or resumed by this client
  bool other_market = false;  // the ledger's order, of another asset than the trade names
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  const json::value* fee_bps = nullptr;  // the taker's fee rate, when the trade gives one
};

namespace {

// What a taker paid a share: the size-weighted price of the maker orders it
// matched (a taker walking the book meets several at different prices, the
// trade's top level gives one of them). A maker on the complementary token
// (a mint or a merge) states its own token's price p, the taker's being
// 1 - p. NaN when an entry's price is not in (0, 1) or its amount not a
// positive finite number; the top-level price when the trade lists no maker.
double taker_price(const json::value& trade, const std::string& trade_token) {
  const json::value* makers = live::member(trade, "maker_orders");
  if (!makers || !makers->is_array() || makers->get_array().empty())
    return live::number_or_zero(live::member(trade, "price"));
  constexpr double kUnreadable = std::numeric_limits<double>::quiet_NaN();
  double shares = 0.0, paid = 0.0;
  for (const json::value& e : makers->get_array()) {
    const double p = live::number_or_zero(live::member(e, "price"));
    const double n = live::number_or_zero(live::member(e, "matched_amount"));
    if (!(std::isfinite(p) && p > 0.0 && p < 1.0 && std::isfinite(n) && n > 0.0)) return kUnreadable;
    const std::string token =
        polymarket::canonical_token(live::text_or_empty(live::first_member(e, {"asset_id", "asset"})));
    const bool complement = !token.empty() && !trade_token.empty() && token != trade_token;
    shares += n;
    paid += n * (complement ? 1.0 - p : p);
  }
  const double price = paid / shares;
  return std::isfinite(price) ? price : kUnreadable;
}

}  // namespace

std::vector<PolymarketClient::Candidate> PolymarketClient::our_executions(const json::value& trade,
                                                                           const std::string& trade_id) {
  std::vector<Candidate> out;
  const std::string trade_token =
      polymarket::canonical_token(live::text_or_empty(live::first_member(trade, {"asset_id", "asset", "tokenID"})));
  const std::string taker_id = live::text_or_empty(live::first_member(trade, {"taker_order_id", "orderID"}));
  const double trade_size = live::number_or_zero(live::member(trade, "size"));
  const json::value* makers = live::member(trade, "maker_orders");
  // An order this client did not place or resume is ours only when the
  // engine's ledger holds it (an earlier run's, closed since): held to its
  // market and to what it has left there. The account's other orders
  // (another program's on the same key) are theirs to book.
  const live::OwnOrders* ledger = own_orders();
  const auto from_ledger = [&](Candidate& c) {
    const std::optional<live::OwnOrder> own = ledger ? ledger->find(c.order_id) : std::nullopt;
    if (!own) return false;
    c.other_market = !own->market.empty() && own->market != c.token;
    c.side = own->side;
    c.order_side = own->order_side;
    // What it has left for this fill, its other fills counted once (the
    // fill's own id as read_trade names it).
    const std::string fill_id = c.maker ? trade_id + ":" + c.order_id : trade_id;
    c.bound = std::min(c.bound, ledger->left(c.order_id, fill_id).value_or(own->size - own->booked));
    return true;
  };
  order_sides_.with([&](const auto& m) {
    if (!taker_id.empty()) {
      Candidate c;
      c.order_id = taker_id;
      c.token = trade_token;
      c.price = taker_price(trade, trade_token);
      c.size = trade_size;
      c.fee_bps = live::member(trade, "fee_rate_bps");
      if (const PlacedOrder* p = m.find(taker_id)) {
        c.known = true;
        c.side = p->side;
        c.order_side = p->order_side;
        out.push_back(std::move(c));
      } else if (from_ledger(c)) {
        out.push_back(std::move(c));
      }
    }
    if (!makers || !makers->is_array()) return;
    for (const json::value& e : makers->get_array()) {
      Candidate c;
      c.order_id = live::text_or_empty(live::member(e, "order_id"));
      if (c.order_id.empty()) continue;
      c.maker = true;
      c.token = polymarket::canonical_token(live::text_or_empty(live::first_member(e, {"asset_id", "asset"})));
      c.price = live::number_or_zero(live::member(e, "price"));
      c.size = live::number_or_zero(live::member(e, "matched_amount"));
      if (const PlacedOrder* p = m.find(c.order_id)) {
        // The maker's side is its own order's: the trade's top level is the taker's, and a maker on the
        // complementary token (a mint or a merge) trades on the same side as the taker, not the other.
        c.known = true;
        c.side = p->side;
        c.order_side = p->order_side;
      } else if (from_ledger(c)) {
        c.bound = std::min(c.bound, trade_size);
      } else {
        continue;
      }
      out.push_back(std::move(c));
    }
  });
  return out;
}

bool PolymarketClient::admit(const Candidate& c, const std::string& trade_id) {
  std::string why;
  if (!std::isfinite(c.price) || !(c.price > 0.0 && c.price < 1.0)) {
    why = "price outside (0, 1)";
  } else if (!std::isfinite(c.size) || !(c.size > 0.0)) {
    why = "size not a finite positive number";
  } else if (c.token.empty()) {
    why = "no asset_id";
  } else if (c.other_market) {
    why = "asset is not its order's";
  } else if (c.size > c.bound + kFilledTolerance) {
    why = "size beyond the trade's or what its order has left";
  } else {
    order_sides_.with([&](auto& m) {
      PlacedOrder* p = m.find(c.order_id);
      if (!p) {
        if (c.known) why = "order no longer known";
        return;
      }
      if (!p->token.empty() && p->token != c.token) {
        why = "asset is not its order's";
        return;
      }
      if (c.size > p->size - p->filled + kFilledTolerance) {
        why = "size beyond what is left of its order";
        return;
      }
      p->filled += c.size;
    });
  }
  if (why.empty()) return true;
  const std::string told = trade_id + "\n" + c.order_id + "\n" + why;
  const bool first = refused_told_.with([&](live::SeenIdSet& s) { return s.insert(told); });
  ZV_LOG(first ? log::Level::Warn : log::Level::Debug, kTarget,
         "polymarket: execution not booked (" + why + "); left to the reconciliation", log::text("trade_id", trade_id),
         log::text("order_id", c.order_id), log::text("asset_id", c.token), log::num("price", c.price),
         log::num("size", c.size));
  return false;
}

void PolymarketClient::release(const Candidate& c) {
  order_sides_.with([&](auto& m) {
    if (PlacedOrder* p = m.find(c.order_id)) p->filled = std::max(0.0, p->filled - c.size);
  });
}

void PolymarketClient::read_trade(const json::value& trade, TradeContext& ctx) {
  const double t = trade_time(trade);
  const std::string trade_id = live::text_or_empty(live::first_member(trade, {"id", "tradeID"}));
  const std::string key =
      trade_id.empty() ? fmt_float(t) + "_" + live::text_or_empty(live::first_member(trade, {"asset_id", "asset"}))
                       : trade_id;
  ctx.met.push_back(key);
  std::optional<std::vector<Candidate>> taken_over;
  if (ctx.watermark > t) {
    // Listed only because the listing reaches back to the trades still
    // awaiting their final status: such a trade's status is all that is read.
    if (!trade_id.empty() && unsettled_.with([&](const auto& m) { return m.contains(trade_id); }))
      settle_trade(trade_id, trade);
    // Or to the placing of orders taken over at a restart: their own
    // executions in it are news.
    const std::optional<double> earliest = taken_over_.earliest();
    if (!earliest || !(t >= *earliest)) return;
    std::vector<Candidate> old = our_executions(trade, trade_id);
    std::erase_if(old, [&](const Candidate& c) { return !taken_over_.admits(c.order_id, t); });
    if (old.empty()) return;
    taken_over = std::move(old);
  }
  std::vector<Candidate> ours = taken_over ? std::move(*taken_over) : our_executions(trade, trade_id);
  // Each execution of ours is a fill of its own: the taker's under the trade's id, each maker order's
  // under the trade's and the order's ids, the same whichever of the channel and the listing gives it.
  const auto key_of = [&](const Candidate& c) { return c.maker ? key + ":" + c.order_id : key; };
  const bool failed_before = !trade_id.empty() && never_applied_.with([&](const live::SeenIdSet& s) {
    return s.contains(trade_id);
  });
  bool seen = failed_before;
  seen_fills_.with([&](const live::SeenIdSet& s) {
    for (const Candidate& c : ours) seen = seen || s.contains(key_of(c));
  });
  const auto move_watermark = [&] {
    if (std::isfinite(t) && t <= ctx.latest_believable && t > ctx.max_ts) ctx.max_ts = t;
  };
  // A trade listed again (the user channel gave it first) still moves the
  // watermark: later listings need not carry it.
  if (seen) move_watermark();
  // A failed trade moved nothing on chain: never a fill; one booked before (its
  // FAILED status missed on the stream) is booked back.
  if (is_failed(trade)) {
    if (!trade_id.empty())
      trade_failed(trade_id);
    else
      seen_fills_.with([&](live::SeenIdSet& s) { s.insert(key); });
    return;
  }
  if (failed_before) return;
  if (ours.empty()) {
    const bool first = refused_told_.with([&](live::SeenIdSet& s) { return s.insert(key); });
    // The maker orders it names too (the account's other orders among them), cut short.
    std::string makers;
    if (const json::value* m = live::member(trade, "maker_orders"); m && m->is_array())
      for (const json::value& e : m->get_array()) {
        if (makers.size() > 400) break;
        if (!makers.empty()) makers += ",";
        makers += live::text_or_empty(live::member(e, "order_id")).substr(0, 100);
      }
    ZV_LOG(first ? log::Level::Warn : log::Level::Debug, kTarget,
           "polymarket: trade names none of our orders; not booked", log::text("trade_id", trade_id),
           log::text("taker_order_id", live::text_or_empty(live::member(trade, "taker_order_id"))),
           log::text("maker_order_ids", makers));
    return;
  }

  bool booked = false;
  for (const Candidate& c : ours) {
    const std::string fill_key = key_of(c);
    if (seen_fills_.with([&](const live::SeenIdSet& s) { return s.contains(fill_key); })) continue;
    double fee = 0.0;
    if (!c.maker) {
      // The venue reports a taker's fee rate, not its fee: the fee is the
      // venue's own charge on that rate. A push without the rate is taken
      // from the listing, which carries it, under the same id.
      const auto rate = live::as_text(c.fee_bps);
      if (ctx.pushed && !(c.fee_bps && (c.fee_bps->is_number() || (rate && live::parse_decimal(*rate))))) {
        ctx.list_due = true;
        ZV_LOG(log::Level::Debug, kTarget, "polymarket: pushed taker trade without its fee rate; listed instead",
               log::text("trade_id", trade_id));
        continue;
      }
      const double charged_rate = fee_rate_bps(c.fee_bps) / 10'000.0;
      std::optional<double> exponent = charged_rate > 0.0 ? fee_exponent(c.token) : std::nullopt;
      if (charged_rate > 0.0 && !exponent) {
        // The market's curve is learnt outside the booking lock: a push waits
        // for the listing, which learns it first.
        if (ctx.pushed) {
          ctx.list_due = true;
          continue;
        }
        ZV_LOG(log::Level::Warn, kTarget, "polymarket: the market's fee exponent is unknown; the fee table's is taken",
               log::text("trade_id", trade_id), log::text("token", c.token));
        exponent = polymarket::default_fee_exponent();
      }
      fee = polymarket::taker_fee(c.size, c.price, charged_rate, exponent.value_or(1.0));
    }
    if (!std::isfinite(fee)) {
      ZV_LOG(log::Level::Warn, kTarget, "polymarket: skipping fill with non-finite value",
             log::text("fill_id", trade_id), log::num("price", c.price), log::num("size", c.size),
             log::num("fee", fee));
      continue;
    }
    if (!admit(c, trade_id)) continue;

    Fill f;
    if (trade_id.empty())
      f.fill_id = "poly_fill_" + std::to_string(fill_counter_.with([](std::uint64_t& n) { return n++; }));
    else
      f.fill_id = c.maker ? trade_id + ":" + c.order_id : trade_id;
    f.order_id = c.order_id;
    f.market_id = c.token;
    f.exchange = "polymarket";
    f.token_id = c.token;
    f.price = c.price;
    f.size = c.size;
    f.fee = fee;
    f.timestamp = t;
    f.multiplier = 1.0;
    f.order_side = c.order_side;
    f.is_maker = c.maker;
    f.side = c.side;
    // Two polls running at once can both meet a trade; only the one that
    // remembers it first reports it.
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_key); })) {
      release(c);
      continue;
    }
    if (!trade_id.empty())
      trade_fills_.with([&](auto& m) {
        std::vector<BookedFill> list;
        if (const auto* had = m.find(trade_id)) list = *had;
        list.push_back(BookedFill{f.fill_id, c.order_id, c.size});
        m.put(trade_id, std::move(list));
      });
    booked = true;
    ctx.fills.push_back(std::move(f));
    ctx.fill_trades.push_back(key);
  }
  if (booked) move_watermark();
  if (!trade_id.empty() && is_confirmed(trade) && seen) settle_trade(trade_id, trade);
  if (booked && !trade_id.empty() && !is_confirmed(trade)) follow_unsettled(trade_id, t);
}

void PolymarketClient::settle_trade(const std::string& id, const json::value& trade) {
  if (is_failed(trade)) {
    trade_failed(id);
  } else if (is_confirmed(trade)) {
    unsettled_.with([&](auto& m) { m.erase(id); });
  }
}

void PolymarketClient::follow_unsettled(const std::string& id, double match_time) {
  // Without a usable time no listing can be bounded to reach it.
  if (!std::isfinite(match_time) || !(match_time > 0.0)) return;
  std::string evicted;
  unsettled_.with([&](auto& m) {
    if (!m.contains(id) && m.size() >= m.capacity() && !m.keys().empty()) evicted = m.keys().front();
    m.put(id, Unsettled{match_time, now_unix()});
  });
  if (!evicted.empty())
    ZV_LOG(log::Level::Warn, kTarget,
           "polymarket: too many booked trades awaiting confirmation; the oldest is no longer followed",
           log::text("trade_id", evicted));
}

double PolymarketClient::listing_start(double watermark) {
  const double now = now_unix();
  double start = watermark;
  std::vector<std::string> stale;
  unsettled_.with([&](auto& m) {
    for (const std::string& id : m.keys()) {
      const Unsettled* u = m.find(id);
      if (!u) continue;
      if (now - u->booked_at > kUnsettledForSecs)
        stale.push_back(id);
      else if (u->match_time < start)
        start = u->match_time;
    }
    for (const std::string& id : stale) m.erase(id);
  });
  for (const std::string& id : stale)
    ZV_LOG(log::Level::Warn, kTarget,
           "polymarket: booked trade still not CONFIRMED by the venue a day on; no longer followed",
           log::text("trade_id", id));
  return start;
}

void PolymarketClient::run_poll() {
  TradeContext ctx;
  ctx.watermark = fill_watermark();
  ctx.max_ts = ctx.watermark;
  ctx.latest_believable = now_unix() + kFutureSlackSecs;
  // The listing reaches back to the oldest booked trade not yet final; the
  // watermark still decides which trades are new.
  double start = listing_start(ctx.watermark);
  // And to the placing of orders taken over since the last complete listing.
  const std::optional<double> unread = taken_over_.unread();
  if (unread) start = std::min(start, *unread);
  std::string cursor = "MA==";
  std::uint32_t pages = 0;
  bool completed = false;
  // The pages are kept until the listing ends, then read oldest first: the
  // venue lists the newest first.
  std::deque<json::value> docs;
  std::vector<const json::value*> listed;
  const auto cut_short = [&](const char* what, auto&&... fields) {
    ZV_LOG(log::Level::Warn, kTarget, what, fields..., log::num("page", pages),
           log::num("accumulated", static_cast<std::uint64_t>(listed.size())));
  };

  for (;;) {
    ++pages;
    std::string path = "/data/trades?next_cursor=" + net::percent_encode(cursor);
    if (start > 0.0) path += "&after=" + after_param(start);
    net::HttpResult r = http_->send(authed(net::Method::Get, path, "", false));
    if (!r.ok()) {
      const net::HttpError& e = r.error();
      cut_short(live::failed_reading_body(e) ? "polymarket: fill poll parse error mid-pagination, returning partial"
                                             : "polymarket: fill poll network error mid-pagination, returning partial",
                log::display("error", live::http_error_text(e)));
      break;
    }
    const net::Response& resp = r.response();
    if (!resp.success()) {
      ZV_LOG(log::Level::Debug, kTarget, "polymarket: fill poll returned non-200", log::num("status", resp.status));
      break;
    }
    std::string error;
    auto parsed = live::parse_json(resp.body, &error);
    if (!parsed) {
      cut_short("polymarket: fill poll parse error mid-pagination, returning partial", log::display("error", error));
      break;
    }
    const json::value& doc = docs.emplace_back(std::move(*parsed));
    const json::array* trades = nullptr;
    if (const json::value* d = live::member(doc, "data"); d && d->is_array())
      trades = &d->get_array();
    else if (const json::value* t = live::member(doc, "trades"); t && t->is_array())
      trades = &t->get_array();
    else if (doc.is_array())
      trades = &doc.get_array();
    if (!trades) {
      ZV_LOG(log::Level::Debug, kTarget, "polymarket: /data/trades response had no data array");
      break;
    }
    for (const json::value& trade : *trades) listed.push_back(&trade);

    const std::string next = live::text_or_empty(live::member(doc, "next_cursor"));
    if (next.empty() || next == "LTE=") {
      completed = true;
      break;
    }
    cursor = next;
    if (pages >= kMaxPages) {
      ZV_LOG(log::Level::Warn, kTarget, "polymarket: hit max pagination cap on /data/trades", log::num("pages", pages));
      completed = true;
      break;
    }
  }
  // The fee curves of the markets our taker trades charged a fee in, learnt
  // before the trades are read (never under the booking lock).
  for (const json::value* trade : listed) {
    const std::string token = live::text_or_empty(live::member(*trade, "asset_id"));
    if (token.empty() || fee_rate_bps(live::member(*trade, "fee_rate_bps")) <= 0.0) continue;
    if (!known_order_side(live::text_or_empty(live::member(*trade, "taker_order_id")))) continue;
    const std::string key = polymarket::canonical_token(token);
    if (!fee_exponent(key)) learn_fee_curve(key);
  }
  // A listing cut short still hands over what it read (the newer trades;
  // older ones on the pages it missed come at a later listing, which the
  // unmoved watermark reaches back for).

  // Read in the order they happened: by match time, the trades of one
  // second in the reverse of the listing's (newest first) order. An order's
  // remainder thus goes to its earlier executions first.
  std::reverse(listed.begin(), listed.end());
  const auto when = [](const json::value* trade) {
    const double t = trade_time(*trade);
    return std::isfinite(t) ? t : -HUGE_VAL;
  };
  std::stable_sort(listed.begin(), listed.end(),
                   [&](const json::value* a, const json::value* b) { return when(a) < when(b); });
  // The channel books nothing meanwhile: a fill it booked between this
  // reading and the queueing would be placed after the listing's, whatever
  // the listing shows.
  std::lock_guard booking(booking_mu_);
  for (const json::value* trade : listed) read_trade(*trade, ctx);

  if (completed) {
    if (unread) taken_over_.read_through(*unread);
    if (ctx.max_ts > ctx.watermark) last_fill_ts_.with([&](double& w) { w = std::max(w, ctx.max_ts); });
    if (!ctx.fills.empty())
      ZV_LOG(log::Level::Info, kTarget, "polymarket: polled new fills",
             log::num("count", static_cast<std::uint64_t>(ctx.fills.size())), log::num("pages", pages));
  }
  if (!ctx.fills.empty()) settle_filled_orders(ctx.fills);
  queue_listed(PollOutcome{std::move(ctx.fills), std::move(ctx.fill_trades), std::move(ctx.met)});
}

void PolymarketClient::queue_listed(PollOutcome&& listed) {
  // The place of each trade the listing showed, in the order they happened.
  std::unordered_map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < listed.met.size(); ++i) place.emplace(listed.met[i], i);
  pending_fills_.with([&](PendingQueue& q) {
    std::vector<PendingFill> all = std::exchange(q.fills, {});
    const std::size_t held = all.size();
    for (std::size_t i = 0; i < listed.fills.size(); ++i)
      all.push_back(PendingFill{std::move(listed.fills[i]), std::move(listed.fill_trades[i]), 0});
    // Shown by the listing: at its trade's place (a pushed one before a
    // listed one of the same trade, as it was booked first). Not shown: it
    // came after the listing was made, in the order it came.
    struct Rank {
      bool after;
      std::size_t place;
      bool listed;
      std::uint64_t seq;
    };
    std::vector<Rank> rank(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto it = place.find(all[i].trade);
      const bool mine = i >= held;
      rank[i] = it == place.end() ? Rank{true, 0, mine, all[i].seq}
                                  : Rank{false, it->second, mine, mine ? i : all[i].seq};
    }
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Rank& x = rank[a];
      const Rank& y = rank[b];
      return std::tie(x.after, x.place, x.listed, x.seq) < std::tie(y.after, y.place, y.listed, y.seq);
    });
    for (std::size_t i : order) {
      all[i].seq = q.next_seq++;
      q.fills.push_back(std::move(all[i]));
    }
  });
}

std::vector<Fill> PolymarketClient::take_pending() {
  std::vector<PendingFill> taken = pending_fills_.with([](PendingQueue& q) { return std::exchange(q.fills, {}); });
  const auto when = [](const PendingFill& p) { return std::isfinite(p.fill.timestamp) ? p.fill.timestamp : -HUGE_VAL; };
  std::sort(taken.begin(), taken.end(), [&](const PendingFill& a, const PendingFill& b) {
    return when(a) != when(b) ? when(a) < when(b) : a.seq < b.seq;
  });
  std::vector<Fill> out;
  out.reserve(taken.size());
  for (PendingFill& p : taken) out.push_back(std::move(p.fill));
  // Their fills reach the engine now, which ends the orders they fill.
  if (!out.empty()) {
    std::vector<std::string> ids;
    ids.reserve(out.size());
    for (const Fill& f : out) ids.push_back(f.order_id);
    filled_.with([&](live::OrderTracker& t) { t.untrack_filled(ids); });
  }
  return out;
}

void PolymarketClient::settle_filled_orders(const std::vector<Fill>& fills) {
  // An order fully filled is no longer cancelled; a partly filled one stays
  // cancellable. Both stay known (their fills were reserved as they were
  // read), so a trade listed again or failing later still finds its order.
  std::vector<std::string> done;
  order_sides_.with([&](const auto& m) {
    for (const Fill& f : fills) {
      const PlacedOrder* p = m.find(f.order_id);
      if (p && p->size - p->filled <= kFilledTolerance) done.push_back(f.order_id);
    }
  });
  if (done.empty()) return;
  // Kept apart until a cancel names them: the engine may hold them open
  // until their fills reach it, and the venue's cancel names them no more.
  const auto taken = tracker_.with([&](live::OrderTracker& t) { return t.take(done); });
  filled_.with([&](live::OrderTracker& t) {
    for (const auto& [market, id] : taken) t.track(market, id);
  });
}

bool PolymarketClient::rest_poll_due() {
  if (!user_stream_ || !user_stream_->connected()) return true;
  const double now = now_unix();
  const bool subscribed = reconcile_due_.exchange(false);
  const bool followup = followup_reconcile_at_.with([&](double& at) {
    if (!(at > 0.0) || now < at) return false;
    at = 0.0;
    return true;
  });
  const bool safety = last_rest_poll_.with([&](const double& last) { return now - last >= kSafetyPollSecs; });
  return subscribed || followup || safety;
}

void PolymarketClient::notify_push() {
  std::function<void()> wake = push_listener_.with([](const std::function<void()>& f) { return f; });
  if (wake) wake();
}

void PolymarketClient::set_push_listener(std::function<void()> wake) {
  push_listener_.with([&](std::function<void()>& f) { f = std::move(wake); });
}

bool PolymarketClient::streaming() const { return user_stream_ && user_stream_->connected(); }

std::vector<PushedOrderState> PolymarketClient::take_order_states() {
  return pushed_states_.with([](std::vector<PushedOrderState>& v) { return std::exchange(v, {}); });
}

std::vector<ReversedFill> PolymarketClient::take_reversed_fills() {
  return reversed_fills_.with([](std::vector<ReversedFill>& v) { return std::exchange(v, {}); });
}

void PolymarketClient::on_user_order(const json::value& event) {
  // The channel's `order` event: "type" PLACEMENT (the book holds it),
  // UPDATE (part of it matched: the fill comes as a trade) or CANCELLATION.
  const std::string id = live::text_or_empty(live::first_member(event, {"id", "order_id"}));
  const std::string what = live::text_or_empty(live::member(event, "type"));
  const std::string status = live::text_or_empty(live::member(event, "status"));
  if (id.empty()) return;
  PushedOrderState st;
  st.order_id = id;
  st.timestamp = live::number_or_zero(live::first_member(event, {"timestamp", "last_update"}));
  if (!std::isfinite(st.timestamp)) st.timestamp = 0.0;
  if (ascii_iequals(what, "placement")) {
    st.kind = PushedOrderState::Kind::Accepted;
  } else if (ascii_iequals(what, "cancellation")) {
    const bool expired = ascii_iequals(status, "expired");
    st.kind = expired ? PushedOrderState::Kind::Expired : PushedOrderState::Kind::Cancelled;
    st.reason = expired ? "expired at the venue" : "cancelled at the venue";
    // Nothing of it rests: a later bulk cancel need not name it.
    forget_orders({id});
  } else {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: user stream order update", log::text("order_id", id),
           log::text("type", what));
    return;
  }
  pushed_states_.with([&](std::vector<PushedOrderState>& v) { v.push_back(std::move(st)); });
  notify_push();
}

void PolymarketClient::on_user_event(const json::value& event) {
  const std::string type = live::text_or_empty(live::first_member(event, {"event_type", "type"}));
  if (ascii_iequals(type, "order")) {
    on_user_order(event);
    return;
  }
  if (!ascii_iequals(type, "trade")) {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: user stream event", log::text("event_type", type),
           log::text("id", live::text_or_empty(live::member(event, "id"))));
    return;
  }
  const std::string id = live::text_or_empty(live::member(event, "id"));
  if (is_failed(event)) {
    trade_failed(id);
    return;
  }
  // The channel's trade has no match_time: it says matchtime.
  json::value trade = event;
  json::object& o = trade.as_object();
  if (!o.contains("match_time"))
    if (const json::value* mt = live::first_member(event, {"matchtime", "last_update"})) o["match_time"] = *mt;

  TradeContext ctx;
  ctx.latest_believable = now_unix() + kFutureSlackSecs;  // the watermark stays the REST listing's
  ctx.pushed = true;
  {
    // Booked and queued in one step, in the order the channel brings them.
    std::lock_guard booking(booking_mu_);
    read_trade(trade, ctx);
    if (!ctx.fills.empty()) {
      settle_filled_orders(ctx.fills);
      pending_fills_.with([&](PendingQueue& q) {
        for (std::size_t i = 0; i < ctx.fills.size(); ++i)
          q.fills.push_back(PendingFill{std::move(ctx.fills[i]), std::move(ctx.fill_trades[i]), q.next_seq++});
      });
    }
  }
  if (ctx.list_due) {
    reconcile_due_.store(true);
    notify_push();
  }
  if (ctx.fills.empty()) return;
  ZV_LOG(log::Level::Debug, kTarget, "polymarket: fill pushed by the user stream", log::text("trade_id", id));
  notify_push();
}

void PolymarketClient::trade_failed(const std::string& id) {
  unsettled_.with([&](auto& m) { m.erase(id); });
  // Reported before it was applied: it never becomes a fill. After: the
  // engine books each of its fills' reverse.
  const std::vector<BookedFill> booked = id.empty() ? std::vector<BookedFill>{} : trade_fills_.with([&](auto& m) {
    const auto* had = m.find(id);
    return had ? *had : std::vector<BookedFill>{};
  });
  if (booked.empty()) {
    if (!id.empty() && !never_applied_.with([&](live::SeenIdSet& s) { return s.insert(id); })) return;
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: trade FAILED at the venue before it was applied; dropped",
           log::text("trade_id", id));
    return;
  }
  auto listed = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), id) != v.end(); };
  if (failed_trades_.with(listed)) return;  // the venue said it again
  // Logged before the trade is listed as failed: whoever sees it listed finds the log line written.
  ZV_LOG(log::Level::Error, kTarget,
         "polymarket: trade FAILED at the venue after it was reported as a fill; its fill is reversed",
         log::text("trade_id", id));
  const bool first = failed_trades_.with([&](std::vector<std::string>& v) {
    if (listed(v)) return false;
    v.push_back(id);
    return true;
  });
  if (!first) return;
  // What the failed trade took from its orders is theirs to fill again.
  order_sides_.with([&](auto& m) {
    for (const BookedFill& b : booked)
      if (PlacedOrder* p = m.find(b.order_id)) p->filled = std::max(0.0, p->filled - b.size);
  });
  reversed_fills_.with([&](std::vector<ReversedFill>& v) {
    for (const BookedFill& b : booked) v.push_back({b.fill_id, "trade FAILED at the venue"});
  });
  notify_push();
}

std::optional<FeedMetrics> PolymarketClient::user_stream_metrics() const {
  if (!user_stream_) return std::nullopt;
  return user_stream_->metrics();
}

std::vector<std::string> PolymarketClient::failed_trades() const {
  return failed_trades_.with([](const std::vector<std::string>& v) { return v; });
}

std::vector<Fill> PolymarketClient::poll_fills() {
  try {
    if (!rest_poll_due()) return take_pending();
    last_rest_poll_.with([](double& t) { t = now_unix(); });
    run_poll();
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: fill polling error", log::text("error", e.message()));
  } catch (const std::exception& e) {
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: fill polling error", log::display("error", e.what()));
  }
  return take_pending();
}

void PolymarketClient::resume_orders(const std::vector<Order>& orders) {
  held_at_restart_.note(orders);
  // A trade names every maker order it matched: ours must be known to be
  // told from the others'.
  const double start = fill_watermark();
  std::vector<double> filled(orders.size(), 0.0);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const Order& o = orders[i];
    filled[i] = live::resumed_filled(o.filled_size, o.created_at, start, taken_over_.contains(o.id));
  }
  std::vector<const Order*> fresh;
  order_sides_.with([&](auto& m) {
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const Order& o = orders[i];
      if (o.id.empty() || m.contains(o.id)) continue;
      const std::string token = polymarket::canonical_token(o.token_id ? *o.token_id : o.market_id);
      m.put(o.id, PlacedOrder{o.side, o.order_side, o.size, filled[i], token});
      fresh.push_back(&o);
    }
  });
  tracker_.with([&](live::OrderTracker& t) {
    for (const Order* o : fresh) t.track(o->market_id, o->id);
  });
}

void PolymarketClient::adopt_orders(const std::vector<Order>& orders) {
  const double start = fill_watermark();
  for (const Order& o : orders) taken_over_.note(o.id, o.created_at, start);
  resume_orders(orders);
}

}  // namespace zv
