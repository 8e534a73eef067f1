// The UTF-8 check of text frames read in place.
#pragma once

#include <string_view>

namespace zv::feeds::streaming::detail {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace zv::feeds::streaming::detail
