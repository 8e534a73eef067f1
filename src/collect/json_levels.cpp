#include "collect/json_levels.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <simdjson.h>

namespace zv::collect {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool digit(char c) { return c >= '0' && c <= '9'; }

// A price or size as float() reads the value json.loads made of it: a JSON
// number (an integer rounded to the nearest double, as float(int) rounds it)
// or plain decimal text. Anything else is the Python reading's to judge.
bool number_of(simdjson::dom::element v, double& out) {
  using T = simdjson::dom::element_type;
  switch (v.type()) {
    case T::DOUBLE: return !v.get_double().get(out);
    case T::INT64: {
      std::int64_t i = 0;
      if (v.get_int64().get(i)) return false;
      out = static_cast<double>(i);
      return true;
    }
    case T::UINT64: {
      std::uint64_t u = 0;
      if (v.get_uint64().get(u)) return false;
      out = static_cast<double>(u);
      return true;
    }
    case T::STRING: {
      std::string_view s;
      return !v.get_string().get(s) && plain_decimal(s, out);
    }
    default: return false;  // true and false (float() takes them), null, lists, objects
  }
}

enum class Got : std::uint8_t { Empty, Levels, Undecided };

// One side's levels of text i, appended to `levels` (left as they were when undecided).
Got read_side(simdjson::dom::parser& parser, const TextColumn& col, std::size_t i, std::string& scratch,
              std::vector<std::pair<double, double>>& levels) {
  if (col.null(i)) return Got::Empty;
  const std::int64_t begin = col.offsets[col.offset + i];
  const std::int64_t end = col.offsets[col.offset + i + 1];
  if (begin < 0 || end < begin || static_cast<std::size_t>(end) > col.data_size)
    throw std::invalid_argument("a text's offsets lie outside the column's bytes");
  const auto len = static_cast<std::size_t>(end - begin);
  if (len == 0) return Got::Empty;
  const char* text = col.data + begin;
  // simdjson reads a little past a text's end: in place while the column's
  // bytes go on that far, else from a padded copy.
  if (static_cast<std::size_t>(end) + simdjson::SIMDJSON_PADDING > col.data_size) {
    scratch.assign(text, len);
    scratch.resize(len + simdjson::SIMDJSON_PADDING, ' ');
    text = scratch.data();
  }
  simdjson::dom::element root;
  if (parser.parse(text, len, false).get(root)) return Got::Undecided;
  if (root.type() == simdjson::dom::element_type::NULL_VALUE) return Got::Empty;
  simdjson::dom::array list;
  if (root.get_array().get(list)) return Got::Undecided;
  const std::size_t before = levels.size();
  for (simdjson::dom::element lv : list) {
    double price = kNaN, size = kNaN;
    bool ok = false;
    switch (lv.type()) {
      case simdjson::dom::element_type::OBJECT: {
        simdjson::dom::object o;
        if (lv.get_object().get(o)) break;
        // json.loads keeps a repeated member's last value: the last one read wins here too.
        bool has_price = false, has_size = false, numbers = true;
        for (simdjson::dom::key_value_pair kv : o) {
          if (kv.key == "price") {
            has_price = true;
            numbers = number_of(kv.value, price);
          } else if (kv.key == "size") {
            has_size = true;
            numbers = number_of(kv.value, size);
          } else {
            continue;
          }
          if (!numbers) break;
        }
        ok = numbers && has_price && has_size;
        break;
      }
      case simdjson::dom::element_type::ARRAY: {
        simdjson::dom::array pair;
        if (lv.get_array().get(pair) || pair.size() < 2) break;
        simdjson::dom::element p, s;
        ok = !pair.at(0).get(p) && !pair.at(1).get(s) && number_of(p, price) && number_of(s, size);
        break;
      }
      default: break;
    }
    if (!ok) {
      levels.resize(before);
      return Got::Undecided;
    }
    levels.emplace_back(price, size);
  }
  return levels.size() == before ? Got::Empty : Got::Levels;
}

void check(const TextColumn& col) {
  if (col.length != 0 && (col.offsets == nullptr || (col.data == nullptr && col.data_size != 0)))
    throw std::invalid_argument("a text column without its offsets or bytes");
}

}  // namespace

bool plain_decimal(std::string_view s, double& out) {
  // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)? and nothing else:
  // what float() and from_chars read alike (float() also takes spaces, "_", "inf", "nan").
  const char* p = s.data();
  const char* const end = p + s.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const std::size_t num = p != s.data() && s[0] == '+' ? 1 : 0;  // from_chars takes no '+'
  // The significant digits as a whole number (exact while there are at most
  // 19 of them), and the power of ten that scales it.
  std::uint64_t mantissa = 0;
  const char* const whole_begin = p;
  while (p != end && *p == '0') ++p;
  const char* const sig_begin = p;
  while (p != end && digit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
  std::size_t significant = static_cast<std::size_t>(p - sig_begin);
  const auto whole = static_cast<std::size_t>(p - whole_begin);
  std::size_t frac = 0;
  if (p != end && *p == '.') {
    const char* const frac_begin = ++p;
    if (significant == 0)
      while (p != end && *p == '0') ++p;  // zeros before the first significant digit
    const char* const frac_sig = p;
    while (p != end && digit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
    significant += static_cast<std::size_t>(p - frac_sig);
    frac = static_cast<std::size_t>(p - frac_begin);
  }
  if (whole + frac == 0) return false;
  long scale = -static_cast<long>(frac);
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool minus = false;
    if (p != end && (*p == '+' || *p == '-')) minus = *p++ == '-';
    const char* const exp_begin = p;
    long exp = 0;
    while (p != end && digit(*p)) {
      if (exp < 100000) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (p == exp_begin) return false;
    scale += minus ? -exp : exp;
  }
  if (p != end) return false;
  const bool exact = significant <= 19;
  // The usual text (a few digits and a decimal point): a whole number of at
  // most 2^53 and a power of ten of at most 10^22 are both exact doubles, so
  // one division or product rounds once, as the correctly rounded reading does.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (exact && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    const auto m = static_cast<double>(mantissa);
    const double v = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
    out = negative ? -v : v;
    return true;
  }
  double v = 0;
  const auto [stop, ec] = std::from_chars(s.data() + num, end, v, std::chars_format::general);
  // Out of range (overflow, or underflow that from_chars reports) is left to float().
  if (ec != std::errc() || stop != end) return false;
  out = v;
  return true;
}

BookLevelRows read_book_levels(const TextColumn& bids, const TextColumn& asks) {
  if (bids.length != asks.length) throw std::invalid_argument("bids and asks are not of one length");
  check(bids);
  check(asks);
  BookLevelRows out;
  const std::size_t n = bids.length;
  // A level takes at least 8 bytes of text ([0,0], with its comma): room for
  // every level the texts can hold, so the rows are never moved as they grow.
  const auto bytes = [](const TextColumn& c) {
    return c.length == 0 ? std::size_t{0}
                         : static_cast<std::size_t>(c.offsets[c.offset + c.length] - c.offsets[c.offset]);
  };
  const std::size_t room = n + (bytes(bids) + bytes(asks)) / 8;
  out.book.reserve(room);
  out.side.reserve(room);
  out.price.reserve(room);
  out.size.reserve(room);
  simdjson::dom::parser parser;
  std::string scratch;
  std::vector<std::pair<double, double>> b, a;
  for (std::size_t i = 0; i < n; ++i) {
    b.clear();
    a.clear();
    const Got gb = read_side(parser, bids, i, scratch, b);
    const Got ga = gb == Got::Undecided ? Got::Undecided : read_side(parser, asks, i, scratch, a);
    if (ga == Got::Undecided) {
      out.undecided.push_back(static_cast<std::int64_t>(i));
      continue;
    }
    const auto book = static_cast<std::int64_t>(i);
    if (b.empty() && a.empty()) {  // an emptied book: one row without a level
      out.book.push_back(book);
      out.side.push_back(2);
      out.price.push_back(kNaN);
      out.size.push_back(kNaN);
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      for (const auto& [p, q] : side == 0 ? b : a) {
        out.book.push_back(book);
        out.side.push_back(side);
        out.price.push_back(p);
        out.size.push_back(q);
      }
    }
  }
  return out;
}

}  // namespace zv::collect
