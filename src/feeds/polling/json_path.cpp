#include "feeds/polling/json_path.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zv::feeds::polling {

namespace json = boost::json;

namespace {

std::optional<std::uint64_t> index_segment(std::string_view seg) {
  if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
  if (seg.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;  // 2^64 and beyond
    v = v * 10 + d;
  }
  return v;
}

double to_number(const json::value& v) {
  double out = 0.0;
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else if (v.is_string()) {
    const auto& s = v.get_string();
    out = parse_decimal(std::string_view(s.data(), s.size())).value_or(0.0);
  }
  return std::isfinite(out) ? out : 0.0;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars takes no leading "+" but does take "inf" and "nan": the sign
  // is handled here and the text must start with a digit or a point.
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) return std::nullopt;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
  if (!text.empty() && text.front() == '-') v = -v;
  return v;
}

double json_path_number(const json::value& doc, std::optional<std::string_view> path, std::string_view default_key) {
  const json::value* cur = &doc;
  if (!path) {
    const auto* obj = doc.if_object();
    if (!obj) return 0.0;
    cur = obj->if_contains(default_key);
    return cur ? to_number(*cur) : 0.0;
  }
  std::string_view rest = *path;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string_view seg = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    if (seg.empty()) continue;
    if (const auto* arr = cur->if_array()) {
      if (auto i = index_segment(seg); i && *i < arr->size()) {
        cur = &(*arr)[static_cast<std::size_t>(*i)];
        continue;
      }
    }
    const auto* obj = cur->if_object();
    if (!obj) return 0.0;
    cur = obj->if_contains(seg);
    if (!cur) return 0.0;
  }
  return to_number(*cur);
}

}  // namespace zv::feeds::polling
