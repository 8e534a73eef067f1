// Reading one JSON document from a live venue, and the pieces of client
// set-up every live venue repeats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "exchanges/live/json.hpp"
#include "exchanges/live/venue_http.hpp"
#include "net/http.hpp"

namespace zv::live {

// The document of a finished exchange. A failed exchange or a body that is
// not JSON is an exchange error ("<venue>: <what> fetch failed: ...",
// "<venue>: <what> parse error: ..."); a non-2xx answer is logged at DEBUG
// ("<venue>: <what> fetch returned non-200") and gives nothing.
std::optional<json::value> fetch_document(net::HttpResult res, std::string_view venue, std::string_view what,
                                          std::string_view target);

// The INFO line of a position fetch that found positions.
void log_positions_fetched(std::string_view venue, std::string_view target, std::size_t count);

// The client's connection with its request and connect timeouts.
std::unique_ptr<VenueHttp> make_venue_http(std::shared_ptr<net::Runtime> runtime, net::Duration request_timeout,
                                           net::Duration connect_timeout);

}  // namespace zv::live
