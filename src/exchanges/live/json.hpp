// Reading venue replies and writing request bodies (Boost.JSON, which keeps
// object members in insertion order and serialises compactly).
//
// Venue replies are outside data: every reader here is total (absent keys,
// wrong types and unparsable text have a defined neutral answer) and never
// throws.
#pragma once

#include "core/ascii.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zv::live {

namespace json = boost::json;

// The parsed document, or nothing with the parser's message in *error.
std::optional<json::value> parse_json(std::string_view text, std::string* error = nullptr);

// The member under the first of `keys` that the object holds, whatever its
// type; later keys count only when the earlier ones are absent. Null for a
// value that is not an object or when none is present.
const json::value* first_member(const json::value& v, std::initializer_list<std::string_view> keys);
const json::value* member(const json::value& v, std::string_view key);

// Number rule: a JSON number as a double; a JSON string parsed whole as a
// decimal number (an optional sign, exponent forms, and the words inf,
// infinity and nan in any case; no blanks); anything else (absent included) 0.
double number_or_zero(const json::value* v);
// Parses text by the same rule; nothing when it does not parse.
std::optional<double> parse_decimal(std::string_view text);

// Text rule: a non-empty JSON string unchanged; anything else "".
std::string text_or_empty(const json::value* v);

// A JSON string's text when the value is one.
std::optional<std::string_view> as_text(const json::value* v);

// True for the JSON booleans; nothing for any other value.
std::optional<bool> as_bool(const json::value* v);

// Compact text of a document.
std::string compact(const json::value& v);

}  // namespace zv::live
