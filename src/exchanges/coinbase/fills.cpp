// Fill polling and positions (account balances) of the Coinbase client.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/coinbase/coinbase.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::coinbase";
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
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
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

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower_hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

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
  const auto date = split(text.substr(0, t), '-');
  if (date.size() < 3) return 0.0;
  const auto y = parse_int(date[0]), mo = parse_int(date[1]), d = parse_int(date[2]);
  if (!y || !mo || !d) return 0.0;
  std::string_view clock = text.substr(t + 1);
  double fraction = 0.0;
  if (const auto dot = clock.find('.'); dot != std::string_view::npos) {
    fraction = live::parse_decimal("0." + std::string(clock.substr(dot + 1))).value_or(0.0);
    clock = clock.substr(0, dot);
  }
  const auto hms = split(clock, ':');
  auto clock_field = [&](std::size_t i) -> std::int64_t {
    if (i >= hms.size()) return 0;
    return parse_int(hms[i]).value_or(0);
  };
  const std::int64_t h = clock_field(0), mi = clock_field(1), s = clock_field(2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*y < -1'000'000 || *y > 1'000'000) return 0.0;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > (*mo == 2 && leap(*y) ? 29 : kDays[*mo - 1])) return 0.0;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return 0.0;
  const std::int64_t secs = days_from_civil(*y, *mo, *d) * 86'400 + h * 3'600 + mi * 60 + s - offset_secs;
  return static_cast<double>(secs) + fraction;
}

}  // namespace coinbase

bool CoinbaseClient::read_fill(const json::value& f, std::vector<Fill>& out) {
  const double price = live::number_or_zero(live::member(f, "price"));
  const double size = live::number_or_zero(live::member(f, "size"));
  if (!(std::isfinite(price) && price > 0.0 && std::isfinite(size) && size > 0.0)) return true;
  std::string fill_id = live::text_or_empty(live::member(f, "trade_id"));
  if (fill_id.empty()) {
    // Named by its content, so a later poll that meets it again recognises it.
    const crypto::Bytes32 h = crypto::sha256(live::compact(f));
    fill_id = "coinbase_fill_" + lower_hex(h.data(), 16);
  }
  if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) return false;
  Fill fill;
  fill.fill_id = std::move(fill_id);
  fill.order_id = live::text_or_empty(live::member(f, "order_id"));
  fill.market_id = live::text_or_empty(live::member(f, "product_id"));
  fill.side = Side::Long;
  const auto side = live::as_text(live::member(f, "side"));
  fill.order_side = !side || (side->size() == 3 && ascii_iequals(*side, "buy")) ? OrderSide::Buy : OrderSide::Sell;
  fill.price = price;
  fill.size = size;
  fill.fee = live::number_or_zero(live::member(f, "commission"));
  const auto when = live::as_text(live::member(f, "trade_time"));
  fill.timestamp = when ? coinbase::parse_trade_time(*when) : 0.0;
  fill.is_maker = false;
  fill.exchange = "coinbase";
  fill.multiplier = 1.0;
  out.push_back(std::move(fill));
  return true;
}

std::vector<Fill> CoinbaseClient::fetch_fills() {
  // Each poll starts from the newest page and pages back until it meets a
  // fill it has already handed out (a stored cursor would point into history).
  std::vector<Fill> out;
  std::string cursor;
  for (std::uint32_t page = 1; page <= options_.max_pages; ++page) {
    std::string path = "/orders/historical/fills?limit=100";
    if (!cursor.empty()) path += "&cursor=" + net::percent_encode(cursor);
    net::HttpResult res = http_->send(authed(net::Method::Get, path, {}));
    if (!res.ok()) {
      const std::string text = "coinbase: fill poll failed: " + live::http_error_text(res.error());
      if (page == 1) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: fill polling error", log::text("error", text));
      break;
    }
    const net::Response& resp = res.response();
    if (!resp.success()) {
      ZV_LOG(log::Level::Debug, kTarget, "coinbase: fill poll returned non-200",
             log::text("status", net::status_line(resp.status)));
      break;
    }
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    if (!doc) {
      const std::string text = "coinbase: fill parse error: " + err;
      if (page == 1) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: fill polling error", log::text("error", text));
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
    ZV_LOG(log::Level::Info, kTarget, "coinbase: polled new fills", log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

std::vector<Fill> CoinbaseClient::poll_fills() {
  std::vector<Fill> fresh;
  try {
    fresh = fetch_fills();
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, "coinbase: fill polling error", log::text("error", e.message()));
  }
  if (!fresh.empty()) {
    // Only a fully filled order leaves the tracker; a partly filled one is live.
    std::vector<std::string> done;
    placed_.with([&](auto& m) {
      for (const auto& f : fresh) {
        Placed* p = m.find(f.order_id);
        if (!p) continue;
        p->filled += f.size;
        if (p->filled >= p->size * (1.0 - kFilledTolerance)) done.push_back(f.order_id);
      }
    });
    forget(done);
    pending_fills_.with([&](std::vector<Fill>& v) { v.insert(v.end(), fresh.begin(), fresh.end()); });
  }
  return pending_fills_.with([](std::vector<Fill>& v) { return std::exchange(v, {}); });
}

std::vector<Position> CoinbaseClient::fetch_positions() {
  net::HttpResult res = http_->send(authed(net::Method::Get, "/accounts", {}));
  if (!res.ok()) throw SdkError::exchange("coinbase: account fetch failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "coinbase: account fetch returned non-200",
           log::text("status", net::status_line(resp.status)));
    return {};
  }
  std::string err;
  const auto doc = live::parse_json(resp.body, &err);
  if (!doc) throw SdkError::exchange("coinbase: account parse error: " + err);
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
  if (!out.empty())
    ZV_LOG(log::Level::Info, kTarget, "coinbase: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
