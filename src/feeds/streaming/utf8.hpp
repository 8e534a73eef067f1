// The UTF-8 check of text frames read in place.
#pragma once

#include <string_view>

namespace zv::feeds::streaming::detail {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// Whether the calling thread's latest JsonDoc read exactly `text` (the same
// bytes where they lie) as valid JSON, which is valid UTF-8; the record is
// cleared by forget_parsed_text() and by every later parse.
bool parsed_as_utf8(std::string_view text);
void forget_parsed_text();

}  // namespace zv::feeds::streaming::detail
