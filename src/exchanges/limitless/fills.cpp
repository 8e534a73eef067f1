// Limitless fills: the account's trades from GET /portfolio/trades, each
// reported once.
#include <cmath>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "exchanges/limitless/client.hpp"
#include "exchanges/limitless/signing.hpp"
#include "exchanges/live/civil_time.hpp"
#include "exchanges/live/fill_ids.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::limitless";
// What an order may lack and still count as fully filled (sizes carry six
// decimals at the venue).
constexpr double kFilledTolerance = 1e-9;

namespace json = live::json;

// Times above this are milliseconds: as seconds they would lie past the
// year 5000.
constexpr double kMillisecondTimes = 1e11;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z", "+00:00" or nothing
// (all UTC), as unix seconds.
std::optional<double> iso_utc_seconds(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  const auto y = live::parse_int(s.substr(0, 4), 4), mo = live::parse_int(s.substr(5, 2), 2),
             d = live::parse_int(s.substr(8, 2), 2), h = live::parse_int(s.substr(11, 2), 2),
             mi = live::parse_int(s.substr(14, 2), 2), se = live::parse_int(s.substr(17, 2), 2);
  if (!y || !mo || !d || !h || !mi || !se || !live::valid_date(*y, *mo, *d) || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  std::string_view rest = s.substr(19);
  double fraction = 0.0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    double scale = 0.1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      fraction += (rest[n] - '0') * scale;
      scale /= 10.0;
      ++n;
    }
    if (n == 1) return std::nullopt;
    rest = rest.substr(n);
  }
  if (!(rest.empty() || rest == "Z" || rest == "z" || rest == "+00:00")) return std::nullopt;
  const double days = static_cast<double>(live::days_from_civil(*y, *mo, *d));
  return days * 86'400.0 + static_cast<double>(*h * 3600 + *mi * 60 + *se) + fraction;
}

// A trade's time in unix seconds, for where fill history starts: its
// "matchTime" or "timestamp" (a number or numeric text, in seconds or
// milliseconds), else its "blockTimestamp" or "createdAt" (the same, or an
// ISO 8601 UTC text); nothing when none reads.
std::optional<double> trade_seconds(const json::value& tr) {
  for (const auto* v : {live::first_member(tr, {"matchTime", "timestamp"}),
                        live::first_member(tr, {"blockTimestamp", "createdAt"})}) {
    if (!v) continue;
    std::optional<double> t;
    if (v->is_number()) {
      t = live::number_or_zero(v);
    } else if (const auto text = live::as_text(v)) {
      t = live::parse_decimal(*text);
      if (!t) t = iso_utc_seconds(*text);
    }
    if (!t || !std::isfinite(*t) || *t <= 0.0) continue;
    return *t > kMillisecondTimes ? *t / 1000.0 : *t;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fills

std::vector<Fill> LimitlessClient::query_trades() {
  // A refused poll (bad key, venue failure) must not read as "no trades".
  const json::array trades =
      fetch_list(request(net::Method::Get, "/portfolio/trades"), "fill poll", "fill", "trades");

  const double watermark = fill_watermark();
  double newest = watermark;
  std::vector<Fill> fills;
  live::ContentFillIds content_ids("limitless_fill_");
  for (const auto& tr : trades) {
    const double t = live::number_or_zero(live::first_member(tr, {"matchTime", "timestamp"}));
    // A trade whose time does not read cannot be placed before the start:
    // it is reported (once, by its id) rather than lost.
    const std::optional<double> when = trade_seconds(tr);
    if (when && watermark > *when) continue;
    const std::string order_id = limitless::text_member(live::first_member(tr, {"orderId", "orderID"})).value_or("");
    const double price = live::number_or_zero(live::member(tr, "price"));
    const double size = live::number_or_zero(live::member(tr, "size"));
    const auto side_text = live::as_text(live::member(tr, "side"));
    const bool buy = !side_text || ascii_iequals(*side_text, "buy");

    const auto trade_id = live::as_text(live::first_member(tr, {"tradeId", "tradeID", "id"}));
    // Made from the trade itself when it has no id, so the next poll names it the same.
    std::string fill_id = trade_id && !trade_id->empty() ? std::string(*trade_id)
                                                         : content_ids.next(order_id, t, price, size, buy);
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) continue;
    if (when && *when > newest) newest = *when;
    if (!(std::isfinite(size) && size > 0.0 && std::isfinite(price) && price > 0.0)) continue;

    Fill f;
    f.fill_id = std::move(fill_id);
    f.order_id = order_id;
    f.market_id = limitless::text_member(live::first_member(tr, {"slug", "asset_id", "tokenID"})).value_or("");
    f.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
    f.price = price;
    f.size = size;
    f.fee = live::number_or_zero(live::member(tr, "fee"));
    f.timestamp = t != 0.0 ? t : when.value_or(0.0);
    f.token_id = limitless::text_member(live::first_member(tr, {"asset_id", "tokenID"}));
    f.exchange = "limitless";
    f.is_maker = live::as_bool(live::first_member(tr, {"isMaker", "is_maker"})).value_or(false);
    f.multiplier = 1.0;
    f.side = placed_.with([&](const auto& m) {
      const Placed* p = m.find(f.order_id);
      return p ? p->side : Side::Yes;
    });
    fills.push_back(std::move(f));
  }
  if (newest > watermark) last_fill_time_.with([&](double& w) { w = std::max(w, newest); });
  if (!fills.empty())
    ZV_LOG(log::Level::Info, kTarget, "limitless: polled new fills",
           log::num("count", static_cast<std::uint64_t>(fills.size())));
  return fills;
}

void LimitlessClient::settle_filled_orders(const std::vector<Fill>& fills) {
  // A partly filled order is still live: only a fully filled one leaves the
  // books, or bulk cancels and the kill switch would miss its remainder.
  std::vector<std::string> done;
  placed_.with([&](auto& m) {
    for (const Fill& f : fills) {
      Placed* p = m.find(f.order_id);
      if (!p) continue;
      p->filled += f.size;
      if (p->size - p->filled <= kFilledTolerance) {
        done.push_back(f.order_id);
        m.erase(f.order_id);
      }
    }
  });
  if (done.empty()) return;
  tracked_.with([&](Tracked& t) {
    t.tracker.untrack_filled(done);
    std::erase_if(t.markets, [&](const std::string& m) { return t.tracker.orders_for_market(m).empty(); });
  });
}

std::vector<Fill> LimitlessClient::poll_fills() {
  std::vector<Fill> fresh;
  try {
    fresh = query_trades();
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, "limitless: fill polling error", log::display("error", e.message()));
  } catch (const std::exception& e) {
    ZV_LOG(log::Level::Warn, kTarget, "limitless: fill polling error", log::display("error", e.what()));
  }
  if (!fresh.empty()) {
    settle_filled_orders(fresh);
    pending_fills_.with([&](std::vector<Fill>& p) {
      for (Fill& f : fresh) p.push_back(std::move(f));
    });
  }
  return pending_fills_.with([](std::vector<Fill>& p) { return std::exchange(p, {}); });
}

}  // namespace zv
