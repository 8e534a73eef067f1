#include "feeds/streaming/json_fields.hpp"
#include "feeds/streaming/utf8.hpp"
#include "feeds/streaming/ws_loop.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>

namespace zv::feeds::streaming::detail {

// The streams hand their texts over with this much room to read past.
static_assert(kTextSlack >= simdjson::SIMDJSON_PADDING);

namespace {

namespace json = boost::json;

// Boost.JSON's limit of nesting (arrays and objects inside each other).
// simdjson, held to the same number, refuses a little more (any value inside
// the 32nd level): those texts go to Boost.JSON, which decides.
constexpr std::size_t kMaxDepth = 32;
// A parser that grew past this for one large text gives the memory back.
constexpr std::size_t kKeptCapacity = 256u << 10;
constexpr std::size_t kStartCapacity = 16u << 10;

// Fills a JsonTape from Boost.JSON's parse events.
class TapeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit TapeBuilder(JsonTape& tape) : tape_(tape) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(JsonType::Object); }
  bool on_object_end(std::size_t n, json::error_code&) { return close(n); }
  bool on_array_begin(json::error_code&) { return open(JsonType::Array); }
  bool on_array_end(std::size_t n, json::error_code&) { return close(n); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) { return text(JsonType::Key, s); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return text(JsonType::String, s); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    JsonTape::Token& t = number(static_cast<double>(v));
    t.integer = v;
    t.integral = 1;
    return true;
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) {
    JsonTape::Token& t = number(static_cast<double>(v));
    t.integer = static_cast<std::int64_t>(v);
    t.integral = 2;
    return true;
  }
  bool on_double(double v, json::string_view, json::error_code&) {
    number(v);
    return true;
  }
  bool on_bool(bool v, json::error_code&) {
    JsonTape::Token& t = push(JsonType::Bool);
    t.flag = v;
    return true;
  }
  bool on_null(json::error_code&) {
    push(JsonType::Null);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  JsonTape::Token& push(JsonType type) {
    JsonTape::Token t;
    t.type = type;
    t.end = static_cast<std::uint32_t>(tape_.tokens.size() + 1);
    tape_.tokens.push_back(t);
    return tape_.tokens.back();
  }
  bool open(JsonType type) {
    open_.push_back(static_cast<std::uint32_t>(tape_.tokens.size()));
    push(type);
    return true;
  }
  bool close(std::size_t n) {
    JsonTape::Token& t = tape_.tokens[open_.back()];
    open_.pop_back();
    t.end = static_cast<std::uint32_t>(tape_.tokens.size());
    t.count = static_cast<std::uint32_t>(n);
    return true;
  }
  bool part(json::string_view s) {
    if (!in_text_) {
      in_text_ = true;
      start_ = tape_.text.size();
    }
    tape_.text.append(s.data(), s.size());
    return true;
  }
  bool text(JsonType type, json::string_view s) {
    part(s);
    in_text_ = false;
    JsonTape::Token& t = push(type);
    t.off = static_cast<std::uint32_t>(start_);
    t.len = static_cast<std::uint32_t>(tape_.text.size() - start_);
    return true;
  }
  JsonTape::Token& number(double v) {
    JsonTape::Token& t = push(JsonType::Number);
    t.number = v;
    return t;
  }

  JsonTape& tape_;
  std::vector<std::uint32_t> open_;
  bool in_text_ = false;
  std::size_t start_ = 0;
};

}  // namespace

struct JsonDoc::Slot {
  simdjson::dom::parser parser;
  JsonTape tape;
  ParsedText parsed;  // the thread's latest valid text (kept in the shared slot)
  bool busy = false;
  bool ready = false;  // the parser holds its first buffers and the depth limit

  Slot() { reset(); }
  void reset() {
    parser = simdjson::dom::parser();
    ready = parser.allocate(kStartCapacity, kMaxDepth) == simdjson::SUCCESS;
  }
};

namespace {

// The calling thread's parser; nothing when it could not be made.
JsonDoc::Slot* thread_slot() {
  static thread_local std::unique_ptr<JsonDoc::Slot> slot(new (std::nothrow) JsonDoc::Slot());
  return slot.get();
}

}  // namespace

// Out of line: the stack drop lasts until this frame returns, and it must
// stand below every caller.
[[gnu::noinline]] simdjson::error_code parse_at_page_top(simdjson::dom::parser& parser, const char* data,
                                                         std::size_t size, bool copy, simdjson::dom::element& root) {
  constexpr std::uintptr_t kPage = 4096, kTop = kPage - 128;
  const auto at = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) & (kPage - 1);
  void* drop = __builtin_alloca(at >= kTop ? at - kTop : at + kPage - kTop);
  asm volatile("" : : "r"(drop));  // the drop stands: the parse's frames go below it
  return parser.parse(data, size, copy).get(root);
}

JsonDoc::JsonDoc(std::string_view text, bool padded) {
  const char* data = text.data();
  const std::size_t size = text.size();
  Slot* shared = thread_slot();
  // The thread's parser, unless a decoder is still reading an earlier text
  // with it.
  if (shared && !shared->busy) [[likely]] {
    slot_ = shared;
  } else {
    slot_ = new (std::nothrow) Slot();
    owned_ = true;
    if (!slot_) {
      error_ = "out of memory";
      if (shared) shared->parsed = ParsedText{};
      return;
    }
  }
  slot_->busy = true;
  if (!slot_->ready) [[unlikely]] slot_->reset();
  if (slot_->ready) [[likely]] {
    simdjson::dom::element root;
    const auto err = parse_at_page_top(slot_->parser, data, size, !padded, root);
    if (!err) [[likely]] {
      ok_ = true;
      // The text is the parser's own document; its root is the tape's second
      // word, after the root marker.
      simd_ = &slot_->parser.doc;
    } else {
      refused(err, data, size);
    }
  } else {
    error_ = "out of memory";
  }
  if (shared) shared->parsed = ok_ ? ParsedText{data, size} : ParsedText{};
  if (slot_ == shared && slot_->parser.capacity() <= kKeptCapacity &&
      slot_->tape.tokens.capacity() <= kKeptCapacity / sizeof(JsonTape::Token))
    release_ = &slot_->busy;
}

void JsonDoc::refused(simdjson::error_code err, const char* data, std::size_t size) {
  if (err != simdjson::NUMBER_ERROR && err != simdjson::DEPTH_ERROR) {
    error_ = simdjson::error_message(err);
    return;
  }
  // A number simdjson cannot hold (past the range of a double or of 64-bit
  // integers), a malformed one, or a value at the deepest level: Boost.JSON
  // decides.
  JsonTape& tape = slot_->tape;
  tape.tokens.clear();
  tape.text.clear();
  try {
    json::basic_parser<TapeBuilder> p(json::parse_options{}, tape);
    json::error_code ec;
    const std::size_t n = p.write_some(false, data, size, ec);
    if (!ec && n != size) ec = json::error::extra_data;
    if (ec) {
      error_ = ec.message();
      return;
    }
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    return;
  }
  ok_ = true;
  tape_ = &tape;
}

void JsonDoc::release() {
  slot_->busy = false;
  if (owned_) {
    delete slot_;
    return;
  }
  if (slot_->parser.capacity() > kKeptCapacity) slot_->reset();
  if (slot_->tape.tokens.capacity() > kKeptCapacity / sizeof(JsonTape::Token)) slot_->tape = JsonTape();
}

std::string boost_text(const json::value& v) { return json::serialize(v); }

bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

ParsedText* parsed_text_record() {
  JsonDoc::Slot* slot = thread_slot();
  return slot ? &slot->parsed : nullptr;
}

}  // namespace zv::feeds::streaming::detail
