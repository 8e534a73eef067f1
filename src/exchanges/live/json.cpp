#include "exchanges/live/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace zv::live {

namespace {

// For a decimal text whose value is out of a double's range: whether it is
// too large (else it is too small), from the position of its first
// significant digit and its exponent.
bool overflows(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool neg = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      neg = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000L);
    if (neg) exponent = -exponent;
  }
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const long magnitude = first < dot ? static_cast<long>(dot - first) : -static_cast<long>(first - dot - 1);
  return magnitude + exponent > 0;
}

}  // namespace

std::optional<json::value> parse_json(std::string_view text, std::string* error) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return v;
}

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) return nullptr;
  return o->if_contains(key);
}

const json::value* first_member(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::object* o = v.if_object();
  if (!o) return nullptr;
  for (auto k : keys)
    if (const json::value* m = o->if_contains(k)) return m;
  return nullptr;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars also reads words such as "nan(...)" and hexadecimal-looking
  // forms are refused by chars_format::general; a stray character anywhere
  // refuses the whole text.
  for (char c : body) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  double out = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    out = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

double number_or_zero(const json::value* v) {
  if (!v) return 0.0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (const json::string* s = v->if_string()) return parse_decimal(std::string_view(*s)).value_or(0.0);
  return 0.0;
}

std::string text_or_empty(const json::value* v) {
  if (!v) return {};
  if (const json::string* s = v->if_string()) return std::string(*s);
  return {};
}

std::optional<std::string_view> as_text(const json::value* v) {
  if (!v) return std::nullopt;
  if (const json::string* s = v->if_string()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<bool> as_bool(const json::value* v) {
  if (v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

std::string compact(const json::value& v) { return json::serialize(v); }

}  // namespace zv::live
