// Pieces of the date-time texts venues send with their fills: a signed
// decimal integer, a text split at a separator, and the proleptic Gregorian
// calendar in UTC. Each venue keeps its own reading of the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace zv::live {

// An optional sign and at least one digit; nothing when anything else shows,
// when the value leaves int64, or past `max_digits` digits.
std::optional<std::int64_t> parse_int(std::string_view s,
                                      std::size_t max_digits = std::numeric_limits<std::size_t>::max());

// The parts between the separators (an empty text is one empty part).
std::vector<std::string_view> split(std::string_view s, char sep);

// Whether month `m` (1-12) of year `y` has a day `d`.
bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d);

// Days from 1970-01-01 to the date (any proleptic Gregorian date).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);

}  // namespace zv::live
