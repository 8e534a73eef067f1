// The economic calendar: the next scheduled event, how near it is, and its
// type code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/records.hpp"

namespace zv::feeds::polling {

struct CalendarEvent {
  std::string name;
  std::string type = "other";
  double timestamp = 0.0;
};

// Every usable element of a JSON array text, in order (an object with a
// text "name" and a numeric "timestamp"); empty for anything else.
std::vector<CalendarEvent> parse_calendar_events(std::string_view text);

// fomc 1, cpi 2, nfp/jobs 3, gdp 4, earnings 5, ppi 6, pce 7, else 99.
int calendar_type_code(std::string_view type);

// The snapshot of the next event strictly after `now` (earliest in the list
// among equal times); empty when none is ahead.
std::optional<FeedSnapshot> next_calendar_snapshot(const std::vector<CalendarEvent>& events, double now);

}  // namespace zv::feeds::polling
