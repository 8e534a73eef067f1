// Robinhood crypto quotes: one request per pair per cycle, a doubling
// back-off after 429 answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "feeds/records.hpp"

namespace zv::feeds::polling {

// The pair upper-cased, or empty when it holds anything but [A-Z0-9-]
// afterwards (it goes into the URL path).
std::optional<std::string> robinhood_symbol(std::string_view symbol);

// The wait after a 429: 2000, 4000, ... capped at 30000 ms.
std::uint64_t robinhood_backoff_ms(std::uint64_t current_ms);

// Price, bid, ask and volume of a parsed quote (source and timestamp left
// to the caller); empty when it has no usable positive price.
std::optional<FeedSnapshot> read_robinhood_quote(const boost::json::value& doc);

}  // namespace zv::feeds::polling
