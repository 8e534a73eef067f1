// ESPN scoreboard: one event of one sport and league, its scores and period.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "feeds/records.hpp"

namespace zv::feeds::polling {

// Letters, digits and "-" (empty passes).
bool espn_identifier_ok(std::string_view text);

// The event's status type name, lower-cased, "status_" removed; "unknown"
// without one.
std::string espn_status_text(const boost::json::value& event);

// The snapshot of the chosen event (timestamp left 0), or empty when the
// scoreboard does not map.
std::optional<FeedSnapshot> map_espn_scoreboard(std::string_view body, const std::string& sport,
                                                const std::string& league,
                                                const std::optional<std::string>& event_id);

}  // namespace zv::feeds::polling
