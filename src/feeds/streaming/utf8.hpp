// The UTF-8 check of text frames read in place.
#pragma once

#include <cstddef>
#include <string_view>

namespace zv::feeds::streaming::detail {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// Where the calling thread's latest JsonDoc read valid JSON (which is valid
// UTF-8): the text's bytes where they lie; data is null after a parse that
// failed. Every parse on the thread rewrites it.
struct ParsedText {
  const char* data = nullptr;
  std::size_t size = 0;
  bool is(std::string_view text) const { return data != nullptr && data == text.data() && size == text.size(); }
};
// The calling thread's record (fetched once per run of frames: a thread-local
// look-up per frame would cost what it saves); nothing when the thread has
// no parser.
ParsedText* parsed_text_record();

}  // namespace zv::feeds::streaming::detail
