#include "exchanges/live/brokerage.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/ascii.hpp"
#include "exchanges/live/civil_time.hpp"
#include "core/errors.hpp"
#include "net/runtime.hpp"
#include "net/text.hpp"

namespace zv::brokerage {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> digits_only(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  else if (body.front() == '-') return digits_only(text);  // from_chars reads the minus
  if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  return digits_only(body);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) { return live::days_from_civil(y, m, d); }

double parse_iso_text(std::string_view raw) {
  if (auto whole = live::parse_decimal(raw)) return *whole;
  std::string_view s = trim(raw);
  std::int64_t offset_seconds = 0;
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    s.remove_suffix(1);
  } else if (s.size() > 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':') {
    const auto hh = digits_only(s.substr(s.size() - 5, 2));
    const auto mm = digits_only(s.substr(s.size() - 2, 2));
    if (!hh || !mm || *hh > 23 || *mm > 59) return 0.0;
    // A clock ahead of UTC by the offset: subtract it to reach UTC.
    offset_seconds = (*hh * 3600 + *mm * 60) * (s[s.size() - 6] == '+' ? 1 : -1);
    s.remove_suffix(6);
  }
  const auto t = s.find('T');
  if (t == std::string_view::npos) return 0.0;
  std::string_view date = s.substr(0, t), time = s.substr(t + 1);
  std::int64_t ymd[3];
  for (int i = 0; i < 3; ++i) {
    const auto dash = i < 2 ? date.find('-', date.empty() || date.front() != '-' ? 0 : 1) : std::string_view::npos;
    if (i < 2 && dash == std::string_view::npos) return 0.0;
    const auto piece = i < 2 ? date.substr(0, dash) : date;
    const auto v = parse_i64(piece);
    if (!v) return 0.0;
    ymd[i] = *v;
    if (i < 2) date.remove_prefix(dash + 1);
  }
  double fraction = 0.0;
  if (const auto dot = time.find('.'); dot != std::string_view::npos) {
    const std::string frac = "0." + std::string(time.substr(dot + 1));
    fraction = live::parse_decimal(frac).value_or(0.0);
    if (!std::isfinite(fraction) || fraction < 0 || fraction >= 1) fraction = 0.0;
    time = time.substr(0, dot);
  }
  std::int64_t hms[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !time.empty(); ++i) {
    const auto colon = time.find(':');
    hms[i] = parse_i64(time.substr(0, colon)).value_or(0);
    time = colon == std::string_view::npos ? std::string_view() : time.substr(colon + 1);
  }
  if (ymd[1] < 1 || ymd[1] > 12 || ymd[2] < 1 || ymd[2] > 31 || hms[0] < 0 || hms[0] > 23 || hms[1] < 0 ||
      hms[1] > 59 || hms[2] < 0 || hms[2] > 59 || ymd[0] < -1000000 || ymd[0] > 1000000)
    return 0.0;
  const std::int64_t days =
      days_from_civil(ymd[0], static_cast<unsigned>(ymd[1]), static_cast<unsigned>(ymd[2]));
  const std::int64_t secs = days * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2] - offset_seconds;
  return static_cast<double>(secs) + fraction;
}

double parse_iso_time(const live::json::value* v) {
  const auto text = live::as_text(v);
  return text ? parse_iso_text(*text) : 0.0;
}

std::string format_iso_millis(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) seconds = 0;
  if (seconds > 253402300799.0) seconds = 253402300799.0;  // 9999-12-31T23:59:59
  const auto total_ms = static_cast<std::int64_t>(std::floor(seconds * 1000.0));
  std::int64_t secs = total_ms / 1000;
  const auto ms = static_cast<int>(total_ms % 1000);
  std::int64_t days = secs / 86400;
  const std::int64_t sod = secs % 86400;
  // civil-from-days
  days += 719468;
  const std::int64_t era = days / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03dZ", static_cast<long long>(y), m, d,
                static_cast<long long>(sod / 3600), static_cast<long long>(sod % 3600 / 60),
                static_cast<long long>(sod % 60), ms);
  return buf;
}

void check_path_segment(std::string_view venue, std::string_view value, std::string_view label) {
  if (value.empty()) throw SdkError::exchange(std::string(venue) + ": " + std::string(label) + " is empty");
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw SdkError::exchange(std::string(venue) + ": invalid characters in " + std::string(label));
  }
}

net::ClientOptions http_options() {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(10);
  o.follow_redirects = false;
  return o;
}

void pause_on(net::Runtime& runtime, std::chrono::milliseconds wait) {
  auto task = [](net::Runtime::Executor ex, std::chrono::milliseconds w) -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(ex, w);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return 0;
  };
  runtime.block_on(task(runtime.executor(), wait));
}

std::string status_text(long status) { return net::status_line(status); }

std::string body_text(const net::Response& r) { return net::reply_excerpt(r.body, net::kLongExcerpt); }

std::optional<std::string> integer_text(const live::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return std::nullopt;
}

std::optional<double> read_number(const live::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (const auto t = live::as_text(v)) return live::parse_decimal(*t);
  return std::nullopt;
}

}  // namespace zv::brokerage
