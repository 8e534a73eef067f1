// Venue reply text for error messages and log fields: decoded leniently and
// capped, so an error never carries megabytes of HTML or a split character.
// The logging layer escapes control characters itself (core/log.hpp).
//
//   throw SdkError::exchange("polymarket order rejected (" + status_line(s) + "): " +
//                            zv::net::reply_excerpt(resp.body, 500));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::net {

// Usual caps for reply text in errors.
inline constexpr std::size_t kShortExcerpt = 200;
inline constexpr std::size_t kLongExcerpt = 500;

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of at most max_bytes bytes that ends on a character
// boundary: a multi-byte character straddling the cap is dropped whole.
std::string cap_utf8(std::string_view text, std::size_t max_bytes);

// cap_utf8(lossy_utf8(bytes), max_bytes), without decoding more than needed.
std::string reply_excerpt(std::string_view bytes, std::size_t max_bytes);

}  // namespace zv::net
