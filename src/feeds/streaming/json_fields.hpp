// Reading the JSON texts of the streams without building a tree: a whole
// text is parsed once into simdjson's flat tape (validated in full, numbers
// and strings read in place) and the decoders walk it, picking the few
// members each record needs. Members are visited in order with repeats
// kept, so a record can refuse a repeated member or let the last one win.
//
// Boost.JSON stays the judge of what is valid JSON and of number values: a
// text that simdjson refuses for a number out of its range (1e400, integers
// past 64 bits, which Boost.JSON reads as infinity or a double) or for its
// nesting is read again by Boost.JSON's event parser into a small tape of
// the same shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <simdjson.h>

#include "feeds/same_bytes.hpp"

namespace zv::feeds::streaming::detail {

enum class JsonType : std::uint8_t { Null, Bool, Number, String, Array, Object, Key };

// Member names are short: compared in place rather than through a library
// call per member.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) { return same_bytes(a, b); }

// A first test of member names against a record's list, by the lengths and
// first bytes of its names: most members a record steps over fail it with
// two bit tests rather than a comparison per listed name.
class NameFilter {
 public:
  template <std::size_t N>
  explicit NameFilter(const std::array<std::string_view, N>& names) {
    for (const std::string_view n : names) {
      lengths_ |= std::uint64_t{1} << (n.size() < 63 ? n.size() : 63);
      if (n.empty()) continue;
      const auto c = static_cast<unsigned char>(n[0]);
      first_[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  bool may_match(std::string_view key) const {
    if (!((lengths_ >> (key.size() < 63 ? key.size() : 63)) & 1)) return false;
    if (key.empty()) return true;
    const auto c = static_cast<unsigned char>(key[0]);
    return (first_[c >> 6] >> (c & 63)) & 1;
  }

 private:
  std::uint64_t lengths_ = 0;  // bit n: a name of n bytes (63: of 63 or more)
  std::array<std::uint64_t, 4> first_{};
};

// A tape built by Boost.JSON's event parser, for the texts simdjson refuses.
struct JsonTape {
  struct Token {
    JsonType type = JsonType::Null;
    bool flag = false;        // Bool
    std::uint32_t end = 0;    // index past this value (containers: past their last member)
    std::uint32_t count = 0;  // Array elements, Object members
    double number = 0.0;      // Number, as a 64-bit float
    std::int64_t integer = 0;  // Number written as an integer (int64, or uint64 bits)
    std::uint8_t integral = 0;  // 0: not an integer, 1: int64, 2: uint64
    std::uint32_t off = 0, len = 0;  // String and Key text in `text`
  };
  std::vector<Token> tokens;
  std::string text;
};

// The decoders are written once for the node of either tape (templates on
// the node type): SimdNode, a value of simdjson's tape, and TapeNode, a value
// of the Boost.JSON tape. Both offer:
//   type(), is_object() ... is_null()
//   number()   a number as a 64-bit float (integers converted as Boost.JSON
//              does); nothing for any other type
//   int64(), uint64()  a number written as an integer, as Boost.JSON keeps it
//   boolean(), text()  (a string's text with its escapes undone)
//   size()     elements of an array (0 for any other type)
//   each(f)    f(element) for each element of an array while f returns true
//   members(f) f(key, value) for each member of an object in order, repeats
//              included, while f returns true
//   find(key)  the last member named `key` (the one a generic reader keeps)
// Nodes are valid while their JsonDoc lives.

// A value of simdjson's tape, read from the tape's own words (its format is
// simdjson's documented one: a type letter in the top byte and a payload
// below it; a container holds the index past its closing word, a string the
// offset of its length and bytes in the string buffer, a number its value
// in the next word). Reading them directly spares a library call for every
// member a record steps over.
class SimdNode {
 public:
  SimdNode(const std::uint64_t* tape, const std::uint8_t* strings, std::uint32_t index)
      : tape_(tape), strings_(strings), index_(index) {}

  JsonType type() const {
    switch (tag()) {
      case '[': return JsonType::Array;
      case '{': return JsonType::Object;
      case 'l':
      case 'u':
      case 'd': return JsonType::Number;
      case '"': return JsonType::String;
      case 't':
      case 'f': return JsonType::Bool;
      default: return JsonType::Null;
    }
  }
  bool is_object() const { return tag() == '{'; }
  bool is_array() const { return tag() == '['; }
  bool is_string() const { return tag() == '"'; }
  bool is_number() const { return type() == JsonType::Number; }
  bool is_bool() const { return type() == JsonType::Bool; }
  bool is_null() const { return tag() == 'n'; }

  std::optional<double> number() const {
    switch (tag()) {
      case 'l': return static_cast<double>(next<std::int64_t>());
      case 'u': return static_cast<double>(next<std::uint64_t>());
      case 'd': return next<double>();
      default: return std::nullopt;
    }
  }
  std::optional<std::int64_t> int64() const {
    if (tag() != 'l') return std::nullopt;
    return next<std::int64_t>();
  }
  std::optional<std::uint64_t> uint64() const {
    if (tag() != 'u') return std::nullopt;
    return next<std::uint64_t>();
  }
  std::optional<bool> boolean() const {
    const char t = tag();
    if (t != 't' && t != 'f') return std::nullopt;
    return t == 't';
  }
  std::optional<std::string_view> text() const {
    if (tag() != '"') return std::nullopt;
    return string_at(index_);
  }
  std::size_t size() const {
    if (tag() != '[') return 0;
    const auto count = static_cast<std::size_t>((tape_[index_] >> 32) & simdjson::internal::JSON_COUNT_MASK);
    if (count < simdjson::internal::JSON_COUNT_MASK) return count;
    std::size_t n = 0;  // the count saturates: count the elements
    each([&n](SimdNode) {
      ++n;
      return true;
    });
    return n;
  }
  template <class F>
  void each(F&& f) const {
    if (tag() != '[') return;
    const std::uint32_t close = end_of(index_) - 1;
    for (std::uint32_t i = index_ + 1; i < close; i = end_of(i))
      if (!f(SimdNode(tape_, strings_, i))) return;
  }
  template <class F>
  void members(F&& f) const {
    if (tag() != '{') return;
    const std::uint32_t close = end_of(index_) - 1;
    for (std::uint32_t i = index_ + 1; i < close; i = end_of(i + 1))
      if (!f(string_at(i), SimdNode(tape_, strings_, i + 1))) return;
  }
  std::optional<SimdNode> find(std::string_view key) const {
    std::optional<SimdNode> out;
    members([&](std::string_view k, SimdNode v) {
      if (same_name(k, key)) out = v;
      return true;
    });
    return out;
  }

 private:
  char tag() const { return static_cast<char>(tape_[index_] >> 56); }
  template <class T>
  T next() const {
    T x;
    std::memcpy(&x, &tape_[index_ + 1], sizeof x);
    return x;
  }
  // The index past the value at i.
  std::uint32_t end_of(std::uint32_t i) const {
    switch (static_cast<char>(tape_[i] >> 56)) {
      case '[':
      case '{': return static_cast<std::uint32_t>(tape_[i]);
      case 'l':
      case 'u':
      case 'd': return i + 2;
      default: return i + 1;
    }
  }
  std::string_view string_at(std::uint32_t i) const {
    const std::size_t off = static_cast<std::size_t>(tape_[i] & simdjson::internal::JSON_VALUE_MASK);
    std::uint32_t len;
    std::memcpy(&len, strings_ + off, sizeof len);
    return {reinterpret_cast<const char*>(strings_ + off + sizeof len), len};
  }

  const std::uint64_t* tape_;
  const std::uint8_t* strings_;
  std::uint32_t index_;
};

class TapeNode {
 public:
  TapeNode(const JsonTape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

  JsonType type() const { return tok().type; }
  bool is_object() const { return type() == JsonType::Object; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_string() const { return type() == JsonType::String; }
  bool is_number() const { return type() == JsonType::Number; }
  bool is_bool() const { return type() == JsonType::Bool; }
  bool is_null() const { return type() == JsonType::Null; }

  std::optional<double> number() const {
    return type() == JsonType::Number ? std::optional<double>(tok().number) : std::nullopt;
  }
  std::optional<std::int64_t> int64() const {
    return tok().integral == 1 ? std::optional<std::int64_t>(tok().integer) : std::nullopt;
  }
  std::optional<std::uint64_t> uint64() const {
    if (tok().integral != 2) return std::nullopt;
    return static_cast<std::uint64_t>(tok().integer);
  }
  std::optional<bool> boolean() const {
    return type() == JsonType::Bool ? std::optional<bool>(tok().flag) : std::nullopt;
  }
  std::optional<std::string_view> text() const {
    return type() == JsonType::String ? std::optional<std::string_view>(text_of(tok())) : std::nullopt;
  }
  std::size_t size() const { return type() == JsonType::Array ? tok().count : 0; }
  template <class F>
  void each(F&& f) const {
    if (type() != JsonType::Array) return;
    for (std::uint32_t i = index_ + 1; i < tok().end; i = tape_->tokens[i].end)
      if (!f(TapeNode(tape_, i))) return;
  }
  template <class F>
  void members(F&& f) const {
    if (type() != JsonType::Object) return;
    for (std::uint32_t i = index_ + 1; i < tok().end; i = tape_->tokens[i + 1].end)
      if (!f(text_of(tape_->tokens[i]), TapeNode(tape_, i + 1))) return;
  }
  std::optional<TapeNode> find(std::string_view key) const {
    std::optional<TapeNode> out;
    members([&](std::string_view k, TapeNode v) {
      if (same_name(k, key)) out = v;
      return true;
    });
    return out;
  }

 private:
  const JsonTape::Token& tok() const { return tape_->tokens[index_]; }
  std::string_view text_of(const JsonTape::Token& t) const { return {tape_->text.data() + t.off, t.len}; }

  const JsonTape* tape_;
  std::uint32_t index_;
};

// simdjson's DOM parse of `size` bytes at `data` (copied first when
// `copy`), started near the top of a stack page. simdjson copies each text's
// last block into a buffer on the stack; where that buffer straddles a page
// boundary, every text pays a page-split store and load (some 40 ns of a
// Binance trade's 200 ns parse), and where it lies depends on how deep the
// caller's stack stands. From the top of a page, the few hundred bytes the
// parse uses stay in that page.
simdjson::error_code parse_at_page_top(simdjson::dom::parser& parser, const char* data, std::size_t size, bool copy,
                                       simdjson::dom::element& root);

// One whole text, parsed: blanks around the value are allowed, anything else
// after it makes the text invalid. The parser belongs to the calling thread
// and is reused from text to text; a JsonDoc keeps it until it is dropped.
class JsonDoc {
 public:
  explicit JsonDoc(std::string_view text) : JsonDoc(text, false) {}
  // `padded`: the text may be read simdjson::SIMDJSON_PADDING bytes past its
  // end, so it is parsed where it lies rather than copied first.
  JsonDoc(std::string_view text, bool padded);
  // A string's spare capacity counts as such room.
  explicit JsonDoc(const std::string& text)
      : JsonDoc(std::string_view(text), text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING) {}
  // Hands the thread's parser back; a parser of its own, or one grown past
  // what is kept between texts, is seen to apart.
  ~JsonDoc() {
    if (release_) {
      *release_ = false;
      return;
    }
    if (slot_) release();
  }
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;

  // The per-thread parser state (defined with the parser).
  struct Slot;

  bool ok() const { return ok_; }
  // Why the text is not JSON (empty when it is).
  const std::string& error() const { return error_; }
  // f(root) with the root node of whichever tape holds the text (ok() only).
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (tape_) return f(TapeNode(tape_, 0));
    return f(SimdNode(simd_->tape.get(), simd_->string_buf.get(), 1));
  }

 private:
  // The text simdjson refused: Boost.JSON decides on a number or a depth
  // simdjson cannot take, else the text is no JSON.
  void refused(simdjson::error_code err, const char* data, std::size_t size);
  void release();

  Slot* slot_ = nullptr;
  // The thread's parser's busy flag, when dropping this text only has to
  // clear it (the usual case: the thread's parser, not grown).
  bool* release_ = nullptr;
  bool owned_ = false;
  bool ok_ = false;
  std::string error_;
  const simdjson::dom::document* simd_ = nullptr;  // simdjson's tape, when it holds the text
  const JsonTape* tape_ = nullptr;                  // else the Boost.JSON tape
};

// How a record treats a listed member given more than once.
enum class Repeats { Invalid, LastWins };

// The listed members of a record given as an object (by name) or as an
// array of exactly `names.size()` elements (by position). False when the
// value is neither, or when a listed member is repeated and `rule` is
// Invalid (then `repeated`, when given, names it); otherwise the last of
// repeated members wins. Absent members stay empty; members not listed are
// passed over.
template <class Node, std::size_t N>
bool record_fields(Node v, const std::array<std::string_view, N>& names, Repeats rule,
                   std::array<std::optional<Node>, N>& out, std::string_view* repeated = nullptr) {
  const JsonType t = v.type();
  if (t == JsonType::Object) {
    bool ok = true;
    const NameFilter filter(names);
    v.members([&](std::string_view key, Node value) {
      if (!filter.may_match(key)) return true;
      for (std::size_t i = 0; i < N; ++i) {
        if (!same_name(key, names[i])) continue;
        if (out[i] && rule == Repeats::Invalid) {
          if (repeated) *repeated = names[i];
          ok = false;
          return false;
        }
        out[i] = value;
        break;
      }
      return true;
    });
    return ok;
  }
  if (t == JsonType::Array && v.size() == N) {
    std::size_t i = 0;
    v.each([&](Node e) {
      out[i++] = e;
      return true;
    });
    return true;
  }
  return false;
}

// A JSON number as a 64-bit float; nothing when absent or of another type.
template <class Node>
std::optional<double> json_number(const std::optional<Node>& v) {
  return v ? v->number() : std::nullopt;
}
template <class Node>
std::optional<std::string_view> json_text(const std::optional<Node>& v) {
  return v ? v->text() : std::nullopt;
}
template <class Node>
bool absent_or_null(const std::optional<Node>& v) {
  return !v || v->is_null();
}

// The Boost.JSON value of a node (repeated members: the last one wins), for
// the interfaces that hand parsed values around.
template <class Node>
boost::json::value to_boost(Node v) {
  namespace json = boost::json;
  switch (v.type()) {
    case JsonType::Null:
    case JsonType::Key:
      return nullptr;
    case JsonType::Bool:
      return *v.boolean();
    case JsonType::Number:
      if (const auto i = v.int64()) return *i;
      if (const auto u = v.uint64()) return *u;
      return *v.number();
    case JsonType::String: {
      const std::string_view s = *v.text();
      return json::string(s.data(), s.size());
    }
    case JsonType::Array: {
      json::array a;
      a.reserve(v.size());
      v.each([&](Node e) {
        a.push_back(to_boost(e));
        return true;
      });
      return a;
    }
    case JsonType::Object: {
      json::object o;
      v.members([&](std::string_view k, Node e) {
        o[json::string_view(k.data(), k.size())] = to_boost(e);
        return true;
      });
      return o;
    }
  }
  return nullptr;
}
// The text of a Boost.JSON value, parsed.
std::string boost_text(const boost::json::value& v);

}  // namespace zv::feeds::streaming::detail
