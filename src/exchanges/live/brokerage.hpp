// Pieces the three brokerage clients (Alpaca, IBKR, Robinhood) share: venue
// time texts, path-segment checks, the runtime-timer pause and the request
// body reading rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/json.hpp"
#include "net/http.hpp"

namespace zv::net {
class Runtime;
}

namespace zv::brokerage {

// ISO 8601 date-time (optional fraction; "Z", "+hh:mm" or "-hh:mm", the
// offset applied) or a decimal text of Unix seconds; 0 when unreadable.
double parse_iso_time(const live::json::value* v);
double parse_iso_text(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of W floored to the millisecond (W > 0, finite).
std::string format_iso_millis(double seconds);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12; the day
// may run past its month's end).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Empty or non [A-Za-z0-9_-] values fail with "<venue>: <label> is empty" /
// "<venue>: invalid characters in <label>" before anything is sent.
void check_path_segment(std::string_view venue, std::string_view value, std::string_view label);

// 30 s per request, 10 s to connect; redirects are never followed.
net::ClientOptions http_options();

// Waits on the runtime's timer from an outside thread.
void pause_on(net::Runtime& runtime, std::chrono::milliseconds wait);

// "403 Forbidden" style status text.
std::string status_text(long status);
// A reply body for an error text or log field, lossy UTF-8 and capped.
std::string body_text(const net::Response& r);

// A signed 64-bit decimal integer: optional sign, digits only, in range.
std::optional<std::int64_t> parse_i64(std::string_view text);

// An integer JSON value (either sign, up to the unsigned 64-bit range) as
// decimal text; nothing for any other value.
std::optional<std::string> integer_text(const live::json::value* v);

// A JSON number, or a string parsed whole as a decimal number; nothing otherwise.
std::optional<double> read_number(const live::json::value* v);

}  // namespace zv::brokerage
