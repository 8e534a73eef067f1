// Fill polling and positions of the Kalshi client.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/kalshi/kalshi.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::kalshi";
// What an order may lack and still count as fully filled.
constexpr double kFilledTolerance = 1e-9;

namespace json = live::json;

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (9223372036854775808ULL - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!neg && v > 9223372036854775807ULL) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

double iso_time(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return 0.0;
  const auto date = split(text.substr(0, t), '-');
  std::string_view clock = text.substr(t + 1);
  double fraction = 0.0;
  if (const auto dot = clock.find('.'); dot != std::string_view::npos) {
    fraction = live::parse_decimal("0." + std::string(clock.substr(dot + 1))).value_or(0.0);
    clock = clock.substr(0, dot);
  }
  const auto hms = split(clock, ':');
  if (date.size() < 3 || hms.size() < 3) return 0.0;
  const auto y = parse_int(date[0]), mo = parse_int(date[1]), d = parse_int(date[2]);
  const auto h = parse_int(hms[0]), mi = parse_int(hms[1]), s = parse_int(hms[2]);
  if (!y || !mo || !d || !h || !mi || !s) return 0.0;
  if (*y < -1'000'000 || *y > 1'000'000) return 0.0;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > month_days(*y, *mo)) return 0.0;
  if (*h < 0 || *h > 23 || *mi < 0 || *mi > 59 || *s < 0 || *s > 59) return 0.0;
  const std::int64_t secs = days_from_civil(*y, *mo, *d) * 86'400 + *h * 3'600 + *mi * 60 + *s;
  return static_cast<double>(secs) + fraction;
}

// Dollars under `dollars` when above 0, else cents under the first present key.
double dollars_or_cents(const json::value& f, std::string_view dollars, std::initializer_list<std::string_view> cents) {
  const double d = live::number_or_zero(live::member(f, dollars));
  if (d > 0.0) return d;
  return live::number_or_zero(live::first_member(f, cents)) / 100.0;
}

std::string status_text(long status) { return net::status_line(status); }

std::string lower_hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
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

}  // namespace kalshi

bool KalshiClient::read_fill(const json::value& f, std::vector<Fill>& out) {
  std::string fill_id = live::text_or_empty(live::first_member(f, {"fill_id", "id"}));
  if (fill_id.empty()) {
    // A fill without an id is named by its content, so a later poll that
    // meets it again recognises it.
    const crypto::Bytes32 h = crypto::sha256(live::compact(f));
    fill_id = "kalshi_fill_" + lower_hex(h.data(), 16);
  }
  if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) return false;
  Fill fill;
  fill.fill_id = std::move(fill_id);
  fill.order_id = live::text_or_empty(live::member(f, "order_id"));
  fill.market_id = live::text_or_empty(live::member(f, "ticker"));
  const auto side = live::as_text(live::member(f, "side"));
  fill.side = !side || (side->size() == 3 && ascii_iequals(*side, "yes")) ? Side::Yes : Side::No;
  const auto action = live::as_text(live::member(f, "action"));
  fill.order_side = !action || (action->size() == 3 && ascii_iequals(*action, "buy")) ? OrderSide::Buy : OrderSide::Sell;
  fill.price = fill.side == Side::Yes ? dollars_or_cents(f, "yes_price_dollars", {"yes_price", "price"})
                                      : dollars_or_cents(f, "no_price_dollars", {"no_price", "price"});
  const double fp = live::number_or_zero(live::member(f, "count_fp"));
  const double c = live::number_or_zero(live::member(f, "count"));
  fill.size = std::isnan(fp) ? (std::isnan(c) ? 0.0 : c) : (std::isnan(c) ? fp : std::max(fp, c));
  fill.timestamp = kalshi::fill_time(live::first_member(f, {"created_time", "ts"}));
  fill.fee = dollars_or_cents(f, "fee_cost", {"fee", "taker_fee"});
  const auto taker = live::as_bool(live::member(f, "is_taker"));
  fill.is_maker = taker ? !*taker : false;
  fill.exchange = "kalshi";
  fill.multiplier = 1.0;
  out.push_back(std::move(fill));
  return true;
}

std::vector<Fill> KalshiClient::fetch_fills() {
  if (!api_key_id_ || !key_) {
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: skipping fill poll (no auth configured)");
    return {};
  }
  // Each poll starts from the newest page and pages back until it meets a
  // fill it has already handed out: a stored cursor would point into
  // history and hide every later fill.
  std::vector<Fill> out;
  std::string cursor;
  for (std::uint32_t page = 1; page <= options_.max_fill_pages; ++page) {
    std::string path = "/portfolio/fills";
    if (!cursor.empty()) {
      path.push_back('?');
      path += live::form_query({{"cursor", cursor}});
    }
    net::HttpResult res = http_->send(signed_request(net::Method::Get, path, "/trade-api/v2/portfolio/fills", {}));
    if (!res.ok()) {
      const std::string text = "kalshi: fill poll failed: " + live::http_error_text(res.error());
      if (page == 1) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, kTarget, "kalshi: fill polling error", log::text("error", text));
      break;
    }
    const net::Response& resp = res.response();
    if (!resp.success()) {
      ZV_LOG(log::Level::Debug, kTarget, "kalshi: fill poll returned non-200", log::text("status", status_text(resp.status)));
      break;
    }
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    if (!doc) {
      const std::string text = "kalshi: fill parse error: " + err;
      if (page == 1) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, kTarget, "kalshi: fill polling error", log::text("error", text));
      break;
    }
    const json::value* fills = live::member(*doc, "fills");
    if (!fills || !fills->is_array() || fills->get_array().empty()) break;
    bool met_known = false;
    for (const auto& f : fills->get_array())
      if (!read_fill(f, out)) met_known = true;
    cursor = live::text_or_empty(live::member(*doc, "cursor"));
    if (met_known || cursor.empty()) break;
  }
  if (!out.empty())
    ZV_LOG(log::Level::Info, kTarget, "kalshi: polled new fills", log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

std::vector<Fill> KalshiClient::poll_fills() {
  std::vector<Fill> fresh;
  try {
    fresh = fetch_fills();
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, "kalshi: fill polling error", log::text("error", e.message()));
  }
  if (!fresh.empty()) {
    // An order leaves the tracker only once its fills cover its size: a
    // partly filled order is still live and must stay cancellable.
    std::vector<std::string> done;
    placed_.with([&](auto& m) {
      for (auto& f : fresh) {
        Placed* p = m.find(f.order_id);
        if (!p) continue;
        if (p->side == Side::No && f.side == Side::Yes) {
          // A NO order placed as its YES mirror: report the fill in the
          // order's own terms (buying NO at p is selling YES at 1 - p).
          f.side = Side::No;
          // Venue prices are whole ten-thousandths of a dollar.
          f.price = std::round((1.0 - f.price) * 10'000.0) / 10'000.0;
          f.order_side = f.order_side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
        }
        if (std::isfinite(f.size) && f.size > 0.0) p->filled += f.size;
        if (p->filled >= p->size - kFilledTolerance) done.push_back(f.order_id);
      }
    });
    forget(done);
    pending_fills_.with([&](std::vector<Fill>& v) { v.insert(v.end(), fresh.begin(), fresh.end()); });
  }
  return pending_fills_.with([](std::vector<Fill>& v) { return std::exchange(v, {}); });
}

std::vector<Position> KalshiClient::fetch_positions() {
  if (!api_key_id_ || !key_) {
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: skipping position fetch (no auth configured)");
    return {};
  }
  net::HttpResult res = http_->send(
      signed_request(net::Method::Get, "/portfolio/positions", "/trade-api/v2/portfolio/positions", {}));
  if (!res.ok()) throw SdkError::exchange("kalshi: position fetch failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: position fetch returned non-200", log::text("status", status_text(resp.status)));
    return {};
  }
  std::string err;
  const auto doc = live::parse_json(resp.body, &err);
  if (!doc) throw SdkError::exchange("kalshi: position parse error: " + err);
  const json::value* list = live::first_member(*doc, {"market_positions", "positions"});
  std::vector<Position> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->get_array()) {
    std::string ticker = live::text_or_empty(live::member(e, "ticker"));
    if (ticker.empty()) continue;
    double q = 0.0;
    const json::value* fp = live::member(e, "position_fp");
    const double fpv = live::number_or_zero(fp);
    if (std::isnan(fpv)) continue;
    if (fpv != 0.0) {
      q = fpv;
    } else {
      q = live::number_or_zero(live::member(e, "position"));
      if (q == 0.0 || std::isnan(q)) continue;
    }
    Position p;
    p.market_id = std::move(ticker);
    p.side = q < 0.0 ? Side::No : Side::Yes;
    p.size = std::fabs(q);
    const double traded = live::number_or_zero(live::member(e, "total_traded_dollars"));
    p.avg_entry_price = traded > 0.0 ? traded / p.size : 0.0;
    p.realized_pnl = live::number_or_zero(live::member(e, "realized_pnl_dollars"));
    p.unrealized_pnl = live::number_or_zero(live::member(e, "market_exposure_dollars")) - p.size * p.avg_entry_price;
    p.exchange = "kalshi";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(log::Level::Info, kTarget, "kalshi: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
