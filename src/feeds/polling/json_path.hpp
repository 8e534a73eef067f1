// Reading one number out of a JSON document by a dot path ("data.0.last").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace zv::feeds::polling {

// What a path found: a finite number, or why there is none.
struct PathValue {
  std::optional<double> number;
  bool matched = false;  // the path led to a value, which may not be a number
  // Without a number: "matches nothing: no member \"x\" at the top level",
  // "leads to a string that is not a number", ...
  std::string problem;
};

// Without a path the default key is read from the top-level object; an
// empty path (or dots only) is the top-level value. A segment of decimal
// digits (one leading "+" allowed) indexes an array; every other step is a
// member look-up. Numbers are taken as they are, strings read as decimal
// numbers; anything else, or a non-finite result, is no number.
PathValue json_path_value(const boost::json::value& doc, std::optional<std::string_view> path,
                          std::string_view default_key);

// The same reading with 0.0 standing for no number.
double json_path_number(const boost::json::value& doc, std::optional<std::string_view> path,
                        std::string_view default_key);

// A whole string read as a decimal floating-point number (sign, digits, an
// optional point and exponent; nothing around it). Empty when it does not
// read or is not finite.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace zv::feeds::polling
