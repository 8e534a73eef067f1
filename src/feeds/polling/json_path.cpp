#include "feeds/polling/json_path.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "feeds/config.hpp"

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

// "an array of 3", "a string", ... for the texts of a failed walk.
std::string kind_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: return "an object";
    case json::kind::array: return "an array of " + std::to_string(v.get_array().size());
    case json::kind::string: return "a string";
    case json::kind::bool_: return "a boolean";
    case json::kind::null: return "null";
    default: return "a number";
  }
}

// A piece of the user's path or of the document, quoted and kept short.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return debug_text(text);
  return debug_text(text.substr(0, kShown)) + "...";
}

std::string where(std::string_view walked) {
  return walked.empty() ? "at the top level" : "at " + quoted(walked);
}

PathValue converted(const json::value& v) {
  PathValue out;
  out.matched = true;
  double n = 0.0;
  if (v.is_double()) {
    n = v.get_double();
  } else if (v.is_int64()) {
    n = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    n = static_cast<double>(v.get_uint64());
  } else if (v.is_string()) {
    const auto& s = v.get_string();
    const auto parsed = parse_decimal(std::string_view(s.data(), s.size()));
    if (!parsed) {
      out.problem = "leads to a string that is not a finite number";
      return out;
    }
    n = *parsed;
  } else {
    out.problem = "leads to " + kind_of(v) + ", not a number";
    return out;
  }
  if (!std::isfinite(n)) {
    out.problem = "leads to a number that is not finite";
    return out;
  }
  out.number = n;
  return out;
}

PathValue nothing(std::string problem) {
  PathValue out;
  out.problem = "matches nothing: " + std::move(problem);
  return out;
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

PathValue json_path_value(const json::value& doc, std::optional<std::string_view> path, std::string_view default_key) {
  if (!path) {
    const auto* obj = doc.if_object();
    if (!obj) return nothing("the response is " + kind_of(doc) + ", not an object");
    const json::value* v = obj->if_contains(default_key);
    if (!v) return nothing("no member " + quoted(default_key) + " at the top level");
    return converted(*v);
  }
  const json::value* cur = &doc;
  std::string_view rest = *path;
  std::string walked;  // the segments taken so far, for the texts
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string_view seg = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    if (seg.empty()) continue;
    if (const auto* arr = cur->if_array()) {
      const auto i = index_segment(seg);
      if (i && *i < arr->size()) {
        cur = &(*arr)[static_cast<std::size_t>(*i)];
      } else if (i) {
        return nothing("index " + std::string(seg) + " " + where(walked) + " is past the end of " + kind_of(*cur));
      } else {
        return nothing("no member " + quoted(seg) + " " + where(walked) + " (" + kind_of(*cur) + " there)");
      }
    } else if (const auto* obj = cur->if_object()) {
      cur = obj->if_contains(seg);
      if (!cur) return nothing("no member " + quoted(seg) + " " + where(walked));
    } else {
      return nothing("no member " + quoted(seg) + " " + where(walked) + " (" + kind_of(*cur) + " there)");
    }
    if (!walked.empty()) walked += '.';
    walked += seg;
  }
  return converted(*cur);
}

double json_path_number(const json::value& doc, std::optional<std::string_view> path, std::string_view default_key) {
  return json_path_value(doc, path, default_key).number.value_or(0.0);
}

}  // namespace zv::feeds::polling
